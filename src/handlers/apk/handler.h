#pragma once
// Alpine's apk repositories under /apk/<repository>/: APKINDEX.tar.gz,
// Packages.adb and the signing keys are cached documents, .apk packages
// cached artifacts, anything else is relayed.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "handlers/system/repositories.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

// The repository used when none is configured: the public Alpine CDN.
inline constexpr std::string_view kDefaultAPKRepositoryName = "alpine";
inline constexpr std::string_view kDefaultAPKRepository = "https://dl-cdn.alpinelinux.org/alpine";

class APKHandler : public std::enable_shared_from_this<APKHandler> {
 public:
  APKHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, const std::map<std::string, std::string>& repos);

  net::Handler Routes();

  const repositoryTable& repositories() const { return repositories_; }

  void handleMetadata(net::ResponseWriter& w, net::Request& r, const repositoryPath& at);
  void handlePackageDownload(net::ResponseWriter& w, net::Request& r, const repositoryPath& at);
  void proxyFile(net::ResponseWriter& w, net::Request& r, const repositoryPath& at);

 private:
  void dispatch(net::ResponseWriter& w, net::Request& r);

  std::shared_ptr<Proxy> proxy_;
  std::string proxyURL_;
  repositoryTable repositories_;
};

std::shared_ptr<APKHandler> NewAPKHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                          const std::map<std::string, std::string>& repositories);

bool isAPKIndex(std::string_view path);
bool isAPKSignature(std::string_view path);

// Name, version (with its "-r" release) and architecture (the directory
// holding the file) of an .apk path; the name is empty when the file name
// is not name-version-rN.apk.
struct apkPackage {
  std::string name, version, arch;
};
apkPackage parseAPKPath(std::string_view path);

}  // namespace tarnwick::handler
