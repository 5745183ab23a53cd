#pragma once
// Plain file downloads under /generic/<repository>/<path>: release archives,
// toolchains and release assets from configured web locations that follow
// no package protocol. A path that reads as a name, a version and a file
// (by a configured pattern, a built-in one for a few well-known download
// sites, or the release-asset form of source-hosting sites) is cached as an
// artifact, fetched once; any other path as a metadata document with the
// metadata TTL. Files pushed to the proxy are served under /generic/hosted/.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/artifacts/artifacts.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace re2 {
class RE2;
}

namespace tarnwick::handler {

class Proxy;

struct genericArtifact {
  std::string name, version, filename;
};

class GenericHandler {
 public:
  GenericHandler(std::shared_ptr<Proxy> proxy, const std::map<std::string, std::string>& repositories,
                 const std::map<std::string, std::vector<std::string>>* patterns);

  // The allowed path patterns per repository; a repository without an entry
  // allows every path.
  GenericHandler& WithPaths(std::map<std::string, std::vector<std::string>> paths);

  net::Handler Routes();
  void serve(net::ResponseWriter& w, net::Request& r);

  std::optional<genericArtifact> parseArtifact(std::string_view repository, std::string_view rest) const;
  std::string cacheKey(std::string_view repository, std::string_view baseURL, std::string_view rest,
                       std::string_view rawQuery) const;

 private:
  void addArtifactPatterns(const std::string& repository, const std::vector<std::string>& patterns);
  void handleArtifact(net::ResponseWriter& w, net::Request& r, const std::string& repository,
                      const std::string& baseURL, std::string_view rest, const genericArtifact& a);
  base::Result<std::optional<CacheResult>> legacyArtifact(const base::Context& ctx, std::string_view repository,
                                                          std::string_view upstreamURL, const genericArtifact& a);
  void handleMetadata(net::ResponseWriter& w, net::Request& r, const std::string& repository,
                      const std::string& baseURL, std::string_view rest);
  void handleHosted(net::ResponseWriter& w, net::Request& r, std::string_view rest);

  std::shared_ptr<Proxy> proxy_;
  std::map<std::string, std::string> repositories_;
  std::map<std::string, std::vector<std::shared_ptr<const re2::RE2>>> artifactPatterns_;
  std::map<std::string, std::vector<std::string>> paths_;
};

std::shared_ptr<GenericHandler> NewGenericHandler(
    std::shared_ptr<Proxy> proxy, const std::map<std::string, std::string>& repositories,
    const std::map<std::string, std::vector<std::string>>* patterns = nullptr);

// One artifact pattern over the path below a repository; the name is the
// repository's when the pattern has no "name" group or it matched nothing.
std::optional<genericArtifact> matchArtifactPattern(const re2::RE2& pattern, std::string_view repository,
                                                    std::string_view rest);
// owner/project/releases/download/tag/asset.
struct releaseAsset {
  std::string owner, project, tag, asset;
};
std::optional<releaseAsset> parseGitHubReleaseAsset(std::string_view path);

}  // namespace tarnwick::handler
