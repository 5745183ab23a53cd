#pragma once
// dnf/yum repositories under /rpm, anywhere below one upstream root:
// repodata files are cached documents (those named by their own digest
// are kept for ever and never revalidated), .rpm files cached artifacts,
// anything else relayed.
#include <memory>
#include <string>
#include <string_view>

#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

inline constexpr std::string_view kDefaultRPMUpstream = "https://dl.fedoraproject.org/pub/fedora/linux";

class RPMHandler : public std::enable_shared_from_this<RPMHandler> {
 public:
  RPMHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL);

  net::Handler Routes();

  const std::string& upstreamURL() const { return upstreamURL_; }

  void handleMetadata(net::ResponseWriter& w, net::Request& r, std::string_view path);
  void handlePackageDownload(net::ResponseWriter& w, net::Request& r, std::string_view path);
  void proxyFile(net::ResponseWriter& w, net::Request& r, std::string_view path);
  std::string metadataCacheKey(std::string_view path) const;

 private:
  void dispatch(net::ResponseWriter& w, net::Request& r);

  std::shared_ptr<Proxy> proxy_;
  std::string upstreamURL_;
  std::string proxyURL_;
};

std::shared_ptr<RPMHandler> NewRPMHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL);
std::shared_ptr<RPMHandler> NewRPMHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                      std::string_view upstreamURL);

// name, version ("version-release") and architecture of an .rpm path;
// empty name when the file name is not name-version-release.arch.rpm.
struct rpmPackage {
  std::string name, version, arch;
};
rpmPackage parseRPMPath(std::string_view path);

// Whether a repodata file is named by its own digest (lower-case hex of a
// SHA-1, SHA-224, SHA-256, SHA-384 or SHA-512, "-", a name), and so can
// never change under that name.
bool rpmContentAddressed(std::string_view path);

}  // namespace tarnwick::handler
