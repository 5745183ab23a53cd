#pragma once
// Conda channels under /conda. Every path mirrors the upstream channel's
// layout (channel, platform subdirectory, file), so no document needs its
// links rewritten. Package files (.conda, .tar.bz2) are fetched once into
// the artifact cache; repodata documents, the sharded index and shards go
// through the metadata cache; other files of a channel are passed through.
//
// While the release cooldown is on, the indexes are where it applies:
// repodata documents are streamed with the records of young packages
// removed, the forms that cannot be filtered are refused, and the sharded
// index is served with its shard names masked so that shards are only
// reachable through the filter. Package downloads themselves are not held
// back; the denylist applies to them as to every artifact.
//
// One handler serves every request at once; its only mutable state is the
// memory of ETags given out for filtered repodata and of the documents the
// upstream answered 404 for.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/io.h"
#include "base/result.h"
#include "core/metadata/absent_documents.h"
#include "core/metadata/metadata.h"
#include "identity/purl/purl.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class withheldVersions;

class Proxy;

// The public channel host asked when none is configured.
inline constexpr std::string_view kDefaultCondaUpstream = "https://conda.anaconda.org";

inline constexpr std::string_view kCondaOnlyRepodata = "only repodata.json is served while cooldown is enabled";

// The ETag given out for one filtered repodata document: valid while the
// stored source keeps its digest and, when until is set, until then.
struct repodataState {
  std::string digest;
  std::string etag;
  base::Time until{};
};

class repodataFilter;

class CondaHandler {
 public:
  // baseURL loses one trailing "/", the upstream all of them; an empty
  // upstream selects the public channel host.
  CondaHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL);

  net::Handler Routes();

  const std::string& upstreamURL() const { return upstreamURL_; }
  const std::string& proxyURL() const { return proxyURL_; }

  void handleDownload(net::ResponseWriter& w, net::Request& r);
  void proxyCached(net::ResponseWriter& w, net::Request& r);

  // Repodata documents.
  void handleRepodata(net::ResponseWriter& w, net::Request& r);
  void handleRepodataVariant(net::ResponseWriter& w, net::Request& r);
  void streamRepodata(net::ResponseWriter& w, net::Request& r, const std::string& url);
  void writeFilteredRepodata(net::ResponseWriter& w, std::string_view url, std::string_view key,
                             std::string_view digest, base::Reader& body, std::string_view contentEncoding,
                             base::Time now);
  bool repodataNotModified(net::ResponseWriter& w, const net::Request& r, std::string_view key,
                           std::string_view digest, base::Time now);
  void rememberRepodata(std::string_view key, std::string_view digest, const repodataFilter& pass);

  // Sharded repodata.
  void handleShardIndex(net::ResponseWriter& w, net::Request& r);
  void handleShard(net::ResponseWriter& w, net::Request& r);
  void handleCooldownShard(net::ResponseWriter& w, net::Request& r);
  // path names the shard in the one info line that counts what it withheld.
  base::Result<std::string> filterCondaShard(std::string_view compressed, std::string_view path);
  bool recordInCooldown(std::string_view filename, std::string_view name, std::string_view version,
                        double timestamp, withheldVersions& cooled);

 private:
  friend class repodataFilter;
  bool cooldownActive() const;
  // The refusal of a path that cannot go upstream; true when it answered.
  bool refuseInput(net::ResponseWriter& w, const net::Request& r) const;
  // The upstream URL of a decoded request path, each segment escaped.
  std::string upstreamFor(std::string_view path) const;
  std::string cacheKey(std::string_view path) const;
  // With metadata caching on: a document the upstream answered 404 for
  // within the metadata TTL is answered 404 again at once (true when it
  // answered).
  bool answerAbsent(net::ResponseWriter& w, std::string_view key) const;
  // A metadata document through the cache, its 404s remembered: a
  // remembered 404 stands in for an upstream that cannot be reached.
  base::Result<metadataResult> fetchDocument(const net::Request& r, const std::string& key, const std::string& url,
                                             std::string_view acceptEncoding);

  std::shared_ptr<Proxy> proxy_;
  std::string upstreamURL_;
  std::string proxyURL_;
  std::mutex repodataMu_;
  std::unordered_map<std::string, repodataState> repodataStates_;
  absentDocuments absent_;
};

std::shared_ptr<CondaHandler> NewCondaHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                          std::string_view upstreamURL);

// The package name and version a package file name carries: name, version
// and build string joined by "-", with ".conda" or ".tar.bz2" after them.
// Both empty when the name is no package file's.
std::pair<std::string, std::string> CondaFilenameIdentity(std::string_view filename);

// The key retention keeps a Conda package under: channel/name, the name in
// lower case; none unless the package URL names exactly a channel and a
// package.
std::optional<std::string> condaRetentionKey(const purl::PURL& p);

}  // namespace tarnwick::handler
