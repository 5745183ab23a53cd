/*
 * Serves FreeBSD pkg repositories: dispatch picks a configured repository from the path, then
 * sorts the rest by its last element. Catalogue files go through the document cache, and
 * name-version~hash.pkg files under a Hashed directory become cached artifacts. Other package
 * files are checked against the denylist and the scanners before being relayed uncached, and
 * everything else is relayed. Routes captures a shared_ptr to the handler, so the handler must be
 * owned by one.
 */
#include "handlers/freebsd/handler.h"

#include <re2/re2.h>

#include "config/retention.h"
#include "core/artifacts/serve.h"
#include "core/policy/denylist.h"
#include "core/proxy.h"
#include "core/scanner/group.h"
#include "identity/purl/ecosystem.h"

namespace tarnwick::handler {
namespace {

constexpr std::string_view kEcosystem = "freebsd";

[[maybe_unused]] const bool registered = [] {
  retention::DefaultRegistry().MustRegister(retention::Spec{
      .Key = "freebsd",
      .ExtraDBEcosystems = {},
      .CanonicalPackage = systemRetentionKey("bsd", "freebsd", [](std::string_view ns) { return ns == "freebsd"; })});
  return true;
}();

const RE2& cataloguePattern() {
  // Accepts meta, meta.conf, meta.txz, meta.tzst and meta.pkg, and packagesite or data with .pkg,
  // .txz or .tzst.
  static const RE2 re(R"(^(?:meta(?:\.conf|\.txz|\.tzst|\.pkg)?|(?:packagesite|data)\.(?:pkg|txz|tzst))$)");
  return re;
}
const RE2& hashedPattern() {
  // Greedy name, then a version with no '-', '~' or '/', then ~hash.pkg: "py39-pip-23.0~abc1.pkg"
  // gives ("py39-pip", "23.0").
  static const RE2 re(R"(^(.+)-([^-~/]+)~[^~/]+\.pkg$)");
  return re;
}
const RE2& plainPattern() {
  // The same split without a hash, over three suffixes: "curl-8.5.0.txz" gives ("curl", "8.5.0").
  static const RE2 re(R"(^(.+)-([^-~/]+)\.(?:pkg|txz|tzst)$)");
  return re;
}
const RE2& packageSuffix() {
  // Used with PartialMatch, so only the end of the name is tested.
  static const RE2 re(R"(\.(?:pkg|txz|tzst)$)");
  return re;
}

}  // namespace

bool isFreeBSDCatalogue(std::string_view path) { return RE2::FullMatch(lastPathElement(path), cataloguePattern()); }

bool isFreeBSDHashedPackage(std::string_view path) {
  // A bare file name has no parent; the parent must be exactly "Hashed".
  if (path.find('/') == std::string_view::npos || parentPathElement(path) != "Hashed") return false;
  return RE2::FullMatch(lastPathElement(path), hashedPattern());
}

bool isFreeBSDPackageFile(std::string_view path) { return RE2::PartialMatch(lastPathElement(path), packageSuffix()); }

std::pair<std::string, std::string> parseFreeBSDPackage(std::string_view filename) {
  std::pair<std::string, std::string> out;
  if (!RE2::FullMatch(filename, hashedPattern(), &out.first, &out.second)) return {};
  return out;
}

std::pair<std::string, std::string> parseFreeBSDPackageFile(std::string_view filename) {
  auto out = parseFreeBSDPackage(filename);
  if (!out.first.empty()) return out;
  if (!RE2::FullMatch(filename, plainPattern(), &out.first, &out.second)) return {};
  return out;
}

FreeBSDHandler::FreeBSDHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                               const std::map<std::string, std::string>& repos)
    : proxy_(std::move(proxy)),
      proxyURL_(trimOneSlash(baseURL)),
      repositories_(makeRepositoryTable(repos, kDefaultFreeBSDRepositoryName, kDefaultFreeBSDRepository)) {}

std::shared_ptr<FreeBSDHandler> NewFreeBSDHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                  const std::map<std::string, std::string>& repositories) {
  return std::make_shared<FreeBSDHandler>(std::move(proxy), baseURL, repositories);
}

net::Handler FreeBSDHandler::Routes() {
  std::shared_ptr<FreeBSDHandler> self = shared_from_this();
  return [self](net::ResponseWriter& w, net::Request& r) { self->dispatch(w, r); };
}

void FreeBSDHandler::dispatch(net::ResponseWriter& w, net::Request& r) {
  auto path = openRepositoryRequest(w, r);
  if (!path) return;
  auto at = selectRepository(repositories_, *path);
  // A path matching no configured repository gets the not-found page.
  if (!at) return repositoryNotFoundPage(w);
  // Order matters: a hashed package also ends in .pkg, so it must be taken here before
  // isFreeBSDPackageFile would send it down the uncached path.
  if (isFreeBSDCatalogue(at->rest)) return handleMetadata(w, r, *at);
  if (isFreeBSDHashedPackage(at->rest)) return handlePackageDownload(w, r, *at);
  if (isFreeBSDPackageFile(at->rest)) return handleUncachedPackage(w, r, *at);
  proxyFile(w, r, *at);
}

void FreeBSDHandler::handleMetadata(net::ResponseWriter& w, net::Request& r, const repositoryPath& at) {
  serveRepositoryDocument(*proxy_, w, r, kEcosystem, at);
}

void FreeBSDHandler::handlePackageDownload(net::ResponseWriter& w, net::Request& r, const repositoryPath& at) {
  auto [name, version] = parseFreeBSDPackage(lastPathElement(at.rest));
  if (name.empty()) return proxyFile(w, r, at);
  // The cache file keeps the repository and the full path under it, so equal file names in
  // different repositories or directories stay apart.
  const std::string cacheFile = std::string(at.repository) + "/" + std::string(at.rest);
  proxy_->log().Info("freebsd package download",
                     {{"repository", at.repository}, {"name", name}, {"version", version}});
  serveRepositoryPackage(*proxy_, w, r,
                         {kEcosystem, name, version, cacheFile, repositoryFileURL(at.upstreamURL, at.rest),
                          "application/octet-stream"});
}

void FreeBSDHandler::handleUncachedPackage(net::ResponseWriter& w, net::Request& r, const repositoryPath& at) {
  auto [name, version] = parseFreeBSDPackageFile(lastPathElement(at.rest));
  // The denylist is consulted only when the name parses; a denied version is answered through
  // serveArtifactError with an error that wraps ErrVersionDenied and names the purl.
  if (!name.empty() && versionDenied(proxy_->Denylist.get(), kEcosystem, name, version)) {
    base::Error err = base::WrapMany(
        ErrVersionDenied.Message() + ": " + purl::MakePURLString(kEcosystem, name, version), {ErrVersionDenied});
    return proxy_->serveArtifactError(w, err, "failed to fetch package");
  }
  // While any scanner covers FreeBSD, the file is refused with a 403 rather than relayed
  // unscanned; with no scanners it is relayed.
  if (proxy_->Scanners && proxy_->Scanners->Covers(kEcosystem)) {
    proxy_->log().Warn("refusing unscannable freebsd package", {{"path", at.rest}});
    return JSONError(w, 403, kFreeBSDUnscannable);
  }
  proxyFile(w, r, at);
}

void FreeBSDHandler::proxyFile(net::ResponseWriter& w, net::Request& r, const repositoryPath& at) {
  proxy_->ProxyFile(w, r, repositoryFileURL(at.upstreamURL, at.rest));
}

}  // namespace tarnwick::handler
