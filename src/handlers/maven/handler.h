#pragma once
// Maven repositories under /maven, in the Maven repository layout that Maven
// and Gradle clients ask: one primary repository whose misses fall back to
// the Gradle plugin portal's repository, and named repositories reached
// through a first path segment of their own.
//
// A file name decides the road: maven-metadata.xml and the files named after
// it go through the metadata cache (filtered by the release cooldown), the
// files of one artifact version through the artifact cache (fetched once,
// checked against the strongest checksum file the repository publishes
// beside them; relayed unstored when it publishes none, unless configured
// as a repository without checksums), anything else straight to the
// upstream, uncached.
//
// One handler serves every request at once and keeps no per-request state.
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "core/artifacts/artifacts.h"
#include "core/metadata/metadata.h"
#include "core/proxy.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::purl {
struct PURL;
}

namespace tarnwick::handler {

class Proxy;

// The public repositories asked when no upstream is configured.
inline constexpr std::string_view kDefaultMavenRepository = "https://repo1.maven.org/maven2";
inline constexpr std::string_view kDefaultGradlePluginPortal = "https://plugins.gradle.org/m2";

// The upstream that serves one request.
struct mavenSource {
  std::string name;         // empty for the primary repository
  std::string upstreamURL;  // without a trailing slash
  std::string fallbackURL;  // tried when upstreamURL has no such file; empty for a named repository
  std::string cachePrefix;  // put before every cached file name; empty for the primary repository
  // False for a repository configured as publishing no checksum files: its
  // files are stored unchecked rather than relayed unstored.
  bool publishesChecksums = true;
};

// The coordinates a repository path carries: group/path/artifact/version/file.
struct mavenPath {
  std::string group, artifact, version, filename;
};

class MavenHandler : public std::enable_shared_from_this<MavenHandler> {
 public:
  MavenHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL,
               std::string_view pluginPortalURL);

  // Replaces the named repositories (name -> URL); called once, before the
  // first request.
  MavenHandler& WithRepositories(const std::map<std::string, std::string>& repositories);
  // The repositories (by URL) that publish no checksum files; called once,
  // before the first request, after WithRepositories.
  MavenHandler& WithoutChecksums(const std::vector<std::string>& urls);
  // The dispatcher of every request below the mount prefix.
  net::Handler Routes();

  const std::string& upstreamURL() const { return upstreamURL_; }
  const std::string& pluginPortalURL() const { return pluginPortalURL_; }
  const std::string& proxyURL() const { return proxyURL_; }
  const std::map<std::string, mavenSource, std::less<>>& repositories() const { return repositories_; }

  mavenSource primarySource() const {
    return {"", upstreamURL_, pluginPortalURL_, "", !primaryWithoutChecksums_};
  }
  // The source a path (without its leading "/") selects, and the path below it.
  std::pair<mavenSource, std::string> selectSource(std::string_view path) const;

  void handleRequest(net::ResponseWriter& w, net::Request& r);
  void handleMetadata(net::ResponseWriter& w, net::Request& r, const std::string& path, const mavenSource& src);
  void handleDownload(net::ResponseWriter& w, net::Request& r, const std::string& path, const mavenSource& src);
  void proxyUpstream(net::ResponseWriter& w, net::Request& r, const std::string& path, const mavenSource& src);

  // The document, its content type and its cache key.
  struct fetchedMetadata {
    metadataResult doc;
    std::string key;
  };
  base::Result<fetchedMetadata> fetchMetadata(const base::Context& ctx, const std::string& path,
                                              const mavenSource& src);
  void writeMetadataError(net::ResponseWriter& w, const base::Error& err);

  // ---- the release cooldown ----

  // The context for the fetch of a pom or module file whose publish time is
  // not stored yet (it then learns the time from the fetch), and whether the
  // cooldown check waits until after that fetch.
  std::pair<base::Context, bool> cooldownFromDownload(const base::Context& ctx, std::string_view path,
                                                      std::string_view version, const mavenSource& src);
  // True when it answered the request: refused it, or could not decide.
  bool checkCooldown(net::ResponseWriter& w, net::Request& r, std::string_view path, std::string_view version,
                     const mavenSource& src);
  // True when it answered a metadata request with the filtered document or
  // one of its checksums; false when the file is to be served as fetched.
  bool serveCooldownMetadata(net::ResponseWriter& w, net::Request& r, const std::string& path,
                             const mavenSource& src);
  // The document without the versions in cooldown, latest and release
  // mended, with the versions it kept.
  base::Result<Proxy::rewriteOutput> filterMetadata(const base::Context& ctx, std::string_view artifactDir,
                                                    std::string_view doc, const mavenSource& src);
  // The publish time of a version (zero: unknown), from the database or the
  // Last-Modified of its pom, stored once learned.
  base::Result<base::Time> publishTime(const base::Context& ctx, std::string_view artifactDir,
                                       std::string_view version, const mavenSource& src);
  struct pomTime {
    base::Time modified{};
    bool exists = false;
  };
  base::Result<pomTime> pomLastModified(const base::Context& ctx, const std::string& url);

 private:
  // The artifact through the cache, from the source and then its fallback.
  base::Result<CacheResult> fetchArtifact(const base::Context& ctx, const std::string& path, const mavenSource& src,
                                          const mavenPath& coords, const std::string& cacheFile);
  base::Result<CacheResult> fetchFrom(const base::Context& ctx, const std::string& path, const mavenSource& src,
                                      const mavenPath& coords, const std::string& cacheFile,
                                      const std::string& integrity);
  // The checksum of the strongest checksum file the repository publishes
  // for the file ("sha512-<hex>", "sha256-<hex>" or "sha1-<hex>"), empty
  // when it publishes none; fetched (and kept) through the artifact cache.
  // A checksum file that does not parse is an error.
  base::Result<std::string> declaredChecksum(const base::Context& ctx, const std::string& path,
                                             const mavenSource& src, const mavenPath& coords);

  std::shared_ptr<Proxy> proxy_;
  std::string upstreamURL_;
  std::string pluginPortalURL_;
  std::string proxyURL_;
  std::map<std::string, mavenSource, std::less<>> repositories_;
  bool primaryWithoutChecksums_ = false;
};

std::shared_ptr<MavenHandler> NewMavenHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                              std::string_view upstreamURL, std::string_view pluginPortalURL);

// ---- the rules of paths and keys ----

// "" when the path is acceptable, else why not: a control byte, a "." or
// ".." segment, a backslash, or a segment longer than 255 bytes.
std::string_view invalidMavenPath(std::string_view path);
// Fewer than four segments give empty coordinates.
mavenPath parseMavenPath(std::string_view path);
bool isVersionListingFile(std::string_view base);
bool isArtifactFile(std::string_view base);
bool isChecksumFile(std::string_view base);
bool isCoordinateFile(std::string_view path);
// The upstream URL of a path: every segment escaped.
std::string mavenUpstreamURL(std::string_view base, std::string_view path);
std::string mavenCachePrefix(std::string_view name, std::string_view url);
std::string mavenMetadataCacheKey(const mavenSource& src, std::string_view path);
// The text before the first blank of a checksum file, lower-cased, when it
// is hexDigits hex digits; empty otherwise.
std::string parseChecksumFile(std::string_view body, size_t hexDigits);

// (group, artifact) of an artifact directory; none for a path without a
// "/" inside it.
std::optional<std::pair<std::string, std::string>> mavenCoordinates(std::string_view artifactDir);
bool usableMavenVersion(std::string_view version);
bool isMavenSnapshot(std::string_view version);
// The version key and the package key of a publish time.
std::pair<std::string, std::string> mavenTimeKey(std::string_view group, std::string_view artifact,
                                                 std::string_view version, const mavenSource& src);
std::string mavenPackagePURL(std::string_view group, std::string_view artifact);

// The retention registry's canonical package of a package URL, for groups
// without a "/".
std::optional<std::string> mavenRetentionKey(const purl::PURL& p);

}  // namespace tarnwick::handler
