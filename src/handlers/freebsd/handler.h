#pragma once
// FreeBSD pkg repositories under /freebsd/<repository>/: the catalogue
// files (meta, packagesite, data) are cached documents, packages under a
// "Hashed" directory cached artifacts. Other package files are relayed
// uncached, or refused while a scanner judges FreeBSD packages: they have
// no stable identity to scan and cache under.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "handlers/system/repositories.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

inline constexpr std::string_view kDefaultFreeBSDRepositoryName = "freebsd";
inline constexpr std::string_view kDefaultFreeBSDRepository = "https://pkg.freebsd.org";

// The refusal of a package file outside Hashed/ while a scanner covers FreeBSD.
inline constexpr std::string_view kFreeBSDUnscannable =
    "package file can't be scanned: only packages under Hashed/ are cached and scanned; build the repository with "
    "pkg repo --hash";

class FreeBSDHandler : public std::enable_shared_from_this<FreeBSDHandler> {
 public:
  FreeBSDHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                 const std::map<std::string, std::string>& repos);

  net::Handler Routes();

  const repositoryTable& repositories() const { return repositories_; }

  void handleMetadata(net::ResponseWriter& w, net::Request& r, const repositoryPath& at);
  void handlePackageDownload(net::ResponseWriter& w, net::Request& r, const repositoryPath& at);
  void handleUncachedPackage(net::ResponseWriter& w, net::Request& r, const repositoryPath& at);
  void proxyFile(net::ResponseWriter& w, net::Request& r, const repositoryPath& at);

 private:
  void dispatch(net::ResponseWriter& w, net::Request& r);

  std::shared_ptr<Proxy> proxy_;
  std::string proxyURL_;
  repositoryTable repositories_;
};

std::shared_ptr<FreeBSDHandler> NewFreeBSDHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                  const std::map<std::string, std::string>& repositories);

bool isFreeBSDCatalogue(std::string_view path);
bool isFreeBSDHashedPackage(std::string_view path);
bool isFreeBSDPackageFile(std::string_view path);

// (name, version) of a file name; both empty when it does not parse.
// parseFreeBSDPackage reads the hashed form name-version~hash.pkg only,
// parseFreeBSDPackageFile also the plain name-version.pkg/.txz/.tzst.
std::pair<std::string, std::string> parseFreeBSDPackage(std::string_view filename);
std::pair<std::string, std::string> parseFreeBSDPackageFile(std::string_view filename);

}  // namespace tarnwick::handler
