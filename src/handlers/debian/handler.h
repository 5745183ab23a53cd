#pragma once
// APT archives under /debian: the default archive's "dists/" tree (release
// files, their signatures, indexes, by-hash files) as cached documents and
// its "pool/" .deb files as cached artifacts; further archives configured
// by name are reached as /debian/<name>/dists/... and /debian/<name>/pool/....
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "handlers/system/repositories.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

// The public archive redirector, used when no archive is configured.
inline constexpr std::string_view kDefaultDebianUpstream = "http://deb.debian.org/debian";

class DebianHandler : public std::enable_shared_from_this<DebianHandler> {
 public:
  DebianHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL,
                const std::map<std::string, std::string>& repositories);

  net::Handler Routes();

  const std::string& upstreamURL() const { return upstreamURL_; }
  const repositoryTable& repositories() const { return repositories_; }

  // repository is empty for the default archive.
  void handleMetadata(net::ResponseWriter& w, net::Request& r, std::string_view repository,
                      std::string_view upstreamURL, std::string_view path);
  void handlePackageDownload(net::ResponseWriter& w, net::Request& r, std::string_view repository,
                             std::string_view upstreamURL, std::string_view path);
  void proxyFile(net::ResponseWriter& w, net::Request& r, std::string_view upstreamURL, std::string_view path);
  void repositoryNotFound(net::ResponseWriter& w, std::string_view name) const;

 private:
  void dispatch(net::ResponseWriter& w, net::Request& r);

  std::shared_ptr<Proxy> proxy_;
  std::string upstreamURL_;
  std::string proxyURL_;
  repositoryTable repositories_;
};

std::shared_ptr<DebianHandler> NewDebianHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                std::string_view upstreamURL,
                                                const std::map<std::string, std::string>& repositories);

// The document key: hashedCacheKey(URL, path) for the default archive, the
// named-repository key otherwise.
std::string debianMetadataCacheKey(std::string_view repository, std::string_view upstreamURL, std::string_view path);

// name, version and architecture of a pool path's .deb; empty name when
// the file name is not name_version_arch.deb.
struct debianPackage {
  std::string name, version, arch;
};
debianPackage parsePoolPath(std::string_view path);

// The file name the artifact is cached under: named archives keep their
// files apart, since two archives may publish one name with other bytes.
std::string debianArtifactCacheFilename(std::string_view repository, std::string_view path);

}  // namespace tarnwick::handler
