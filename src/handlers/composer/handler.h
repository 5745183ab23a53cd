#pragma once
// The Composer 2 package repository under /composer: the root document
// (built here, never fetched), the per-package p2 metadata files and their
// "~dev" companions (fetched through the metadata cache, rewritten so that
// every archive comes through the proxy and young versions are hidden),
// release and dev-branch archives through the artifact cache, and pushed
// versions merged into the metadata.
//
// Metadata files are rewritten by scanning their bytes: untouched bytes go
// out as they came, and a minified list is minified again relative to what
// was actually written, so a version hidden from the middle of the list
// leaves a document Composer expands to exactly the kept versions.
//
// One handler serves every request at once and keeps no per-request state.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/policy/package_routes.h"
#include "identity/purl/purl.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;
class withheldVersions;

// The public site (search, package list, download notifications) and its
// metadata host, asked when no upstream is configured.
inline constexpr std::string_view kDefaultComposerSite = "https://packagist.org";
inline constexpr std::string_view kDefaultComposerRepository = "https://repo.packagist.org";

inline const base::Error errComposerNotJSON = base::Error::New("composer metadata is not valid JSON");

namespace composer {

// A version that names a branch: "dev-…" or "…-dev".
bool isDevVersion(std::string_view version);
// Exactly 40 or 64 lower-case hex digits.
bool isCommitID(std::string_view text);
// The file name the proxy advertises for an archive URL: its last segment
// (query and fragment included), with ".zip" added to an extensionless
// name of a zip archive.
std::string distFilename(std::string_view url, std::string_view type);
// The commit id in the "sha" query parameter of text.
std::optional<std::string> shaQueryCommit(std::string_view text);
// The upstream URL a requested file name stands for, given the listed
// archive URL; another commit of the same archive only when allowOther.
std::optional<std::string> upstreamDistURL(std::string_view listed, std::string_view type,
                                           std::string_view requested, bool allowOther);

// One member of a version object as the source holds it; value absent:
// the member is unset.
struct field {
  std::string name;
  size_t hash = 0;  // of name, so that a lookup compares names only on a likely match
  std::string_view key;
  std::string_view value;
  bool has = false;
  std::string owned;  // the value when it was produced here (a rewritten dist)
  bool isOwned = false;
  std::string_view val() const { return isOwned ? std::string_view(owned) : value; }
};

// The members of one version object in order of first appearance. Entries
// are never removed; an unset member keeps its slot. A version object has
// a score of members, so a scan of their hashes beats a hash table here.
class fields {
 public:
  void clear() { list_.clear(); }
  void set(std::string_view name, std::string_view key, std::optional<std::string_view> value);
  field* find(std::string_view name) { return find(name, hashName(name)); }
  const field* find(std::string_view name) const { return const_cast<fields*>(this)->find(name); }
  // The decoded text of a string member; "" otherwise.
  std::string string(std::string_view name) const;
  base::Status apply(std::string_view object, bool minified);
  std::vector<field>& list() { return list_; }
  const std::vector<field>& list() const { return list_; }

  static size_t hashName(std::string_view name) { return std::hash<std::string_view>{}(name); }
  field* find(std::string_view name, size_t hash) {
    for (field& f : list_) {
      if (f.hash == hash && f.name == name) return &f;
    }
    return nullptr;
  }

 private:
  void assign(field& f, std::string_view key, std::optional<std::string_view> value);
  std::vector<field> list_;
};

// One pushed version as it enters a metadata file.
struct localEntry {
  std::string version;
  std::string entry;  // the p2 version object, JSON
};
bool pushedComposerVersion(const std::vector<localEntry>& entries, std::string_view version);
// {"packages":{name:[entries…]}}.
base::Result<std::string> localComposerDocument(std::string_view name, const std::vector<localEntry>& entries);

// What a metadata rewrite needs to know of its handler.
struct rewriter {
  std::string proxyURL;
  // Whether a route serves the package (its versions then get an empty
  // notification URL).
  std::function<bool(std::string_view name)> routed;
  // Whether a version is to be hidden: (package URL, name, version, raw time).
  std::function<bool(std::string_view, std::string_view, std::string_view, std::string_view)> filter;

  struct output {
    std::string body;
    std::vector<std::string> kept;  // name NUL version
  };
  base::Result<output> rewrite(std::string_view body, std::string_view name,
                               const std::vector<localEntry>& entries) const;
  base::Status writeVersions(std::string& out, std::string_view name, std::string_view array, bool minified,
                             std::vector<std::string>& kept, const std::vector<localEntry>* entries) const;
  void writeVersion(std::string& out, std::string_view name, std::string_view version, fields& current,
                    fields& last) const;
  std::string rewriteDist(std::string_view name, std::string_view version, std::string_view dist) const;
  std::optional<std::string> proxyDistURL(std::string_view name, std::string_view version, std::string_view url,
                                          std::string_view type) const;
};

// What a metadata file lists for one version.
struct listedRelease {
  std::string url, type, shasum;
  std::string time;  // raw JSON value
};
// The listed release of version in a p2 document; an empty url when none.
base::Result<listedRelease> composerDistURL(std::string_view doc, std::string_view name, std::string_view version);
// The publish time of a raw "time" value when it is an RFC 3339 string.
std::optional<base::Time> composerPublishTime(std::string_view raw);

}  // namespace composer

class ComposerHandler : public std::enable_shared_from_this<ComposerHandler> {
 public:
  ComposerHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL,
                  std::string_view repoURL);
  ComposerHandler& WithPackageRoutes(packageRoutes routes);

  net::Handler Routes();

  const std::string& upstreamURL() const { return upstreamURL_; }
  const std::string& repoURL() const { return repoURL_; }

  void handleServiceIndex(net::ResponseWriter& w, net::Request& r);
  void handlePackageMetadata(net::ResponseWriter& w, net::Request& r);
  void handleDownload(net::ResponseWriter& w, net::Request& r);
  void proxyUpstream(net::ResponseWriter& w, net::Request& r);

  // (upstream base URL, cache key) of a metadata file name.
  std::pair<std::string, std::string> sourceFor(std::string_view name) const;
  // A rewriter for the metadata document of the package name.
  composer::rewriter rewriterFor(std::string_view name) const;
  // A withheld version is logged through cooled, the document's count,
  // when there is one; a single download's refusal is logged at info.
  bool shouldFilterVersion(std::string_view packagePURL, std::string_view name, std::string_view version,
                           std::string_view rawTime, withheldVersions* cooled = nullptr) const;
  base::Result<std::vector<composer::localEntry>> composerLocalEntries(std::string_view name, bool devFile) const;
  std::string localDistURL(std::string_view name, std::string_view version, std::string_view filename) const;

 private:
  struct metadataFile {
    std::string url, cacheKey;
  };
  std::vector<metadataFile> metadataFilesForVersion(std::string_view vendor, std::string_view package,
                                                    std::string_view version) const;
  bool releaseTimeStored(std::string_view name, std::string_view version) const;
  bool serveCachedRelease(net::ResponseWriter& w, net::Request& r, std::string_view name, std::string_view version,
                          std::string_view filename);
  void recordPublishTime(std::string_view name, std::string_view version, std::string_view rawTime);
  void discardOtherCommit(std::string_view name, std::string_view version, std::string_view cacheFilename,
                          std::string_view commit);
  std::optional<std::pair<composer::listedRelease, std::string>> cachedDist(const base::Context& ctx,
                                                                            const std::vector<metadataFile>& files,
                                                                            std::string_view name,
                                                                            std::string_view version,
                                                                            std::string_view requested);
  std::optional<std::pair<composer::listedRelease, std::string>> upstreamDist(net::ResponseWriter& w,
                                                                              net::Request& r,
                                                                              const std::vector<metadataFile>& files,
                                                                              std::string_view name,
                                                                              std::string_view version,
                                                                              std::string_view requested);
  base::Result<composer::listedRelease> findDownloadURLFromMetadata(const base::Context& ctx, std::string_view url,
                                                                    std::string_view name, std::string_view version);
  void serveMetadataWithLocal(net::ResponseWriter& w, net::Request& r, std::string_view name,
                              std::string_view upstreamURL, std::string_view key,
                              const std::vector<composer::localEntry>& entries);
  void serveHostedOnlyMetadata(net::ResponseWriter& w, net::Request& r, std::string_view name, std::string_view key,
                               const std::vector<composer::localEntry>& entries);

  std::shared_ptr<Proxy> proxy_;
  std::string upstreamURL_;
  std::string repoURL_;
  std::string proxyURL_;
  packageRoutes routes_;
};

std::shared_ptr<ComposerHandler> NewComposerHandlerWithUpstreams(std::shared_ptr<Proxy> proxy,
                                                                 std::string_view baseURL,
                                                                 std::string_view upstreamURL,
                                                                 std::string_view repoURL);

// What the mirror fetches for a release: the archive's file name (the one
// the rewritten metadata advertises) and the integrity its shasum declares.
// Branches are refused (they are fetched when asked for), as are releases
// without an archive and archive URLs with a query.
struct composerArchive {
  std::string filename, integrity;
};
base::Result<composerArchive> ComposerReleaseArchive(std::string_view version, std::string_view distURL,
                                                     std::string_view distType, std::string_view shasum);
// Keeps a release's publish time for the mirror, so that later downloads are
// judged without metadata; nothing for branches, without a database or
// without a time.
base::Status RecordComposerPublishTime(Proxy& proxy, std::string_view name, std::string_view version,
                                       std::optional<base::Time> published);

// The retention key of a Composer package: none without a vendor.
std::optional<std::string> composerRetentionKey(const purl::PURL& p);

}  // namespace tarnwick::handler
