/*
 * Routes Alpine apk repository requests three ways. Index files and signing files go through the
 * shared repository-document cache. An .apk whose file name parses becomes a cached package
 * artifact, keyed by name and version. Anything else is relayed to the upstream unchanged. Routes
 * calls shared_from_this, so the handler must already be owned by a shared_ptr, as NewAPKHandler
 * arranges, before Routes is called.
 */
#include "handlers/apk/handler.h"

#include <re2/re2.h>

#include "config/retention.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"

namespace tarnwick::handler {
namespace {

constexpr std::string_view kEcosystem = "alpine";

// Retention needs every ecosystem before the configuration is validated.
[[maybe_unused]] const bool registered = [] {
  // Runs during static initialization, before main. The namespace predicate accepts only an empty
  // namespace or "alpine".
  retention::DefaultRegistry().MustRegister(retention::Spec{
      .Key = "alpine",
      .ExtraDBEcosystems = {},
      .CanonicalPackage =
          systemRetentionKey("apk", "alpine", [](std::string_view ns) { return ns.empty() || ns == "alpine"; })});
  return true;
}();

const RE2& apkFilePattern() {
  // Compiled once, on first use, through a function-local static. The greedy name backtracks to
  // the last "-digit" segment that is followed by "-rN". For example, "py3-foo-2.0-r0.apk" gives
  // name "py3-foo" and version "2.0-r0".
  static const RE2 re(R"(^(.+)-(\d[^-]*-r\d+)\.apk$)");
  return re;
}

}  // namespace

bool isAPKIndex(std::string_view path) {
  std::string_view last = lastPathElement(path);
  // Only the last path element is compared, so these names match at any directory depth.
  return last == "APKINDEX.tar.gz" || last == "Packages.adb";
}

// A plain suffix test on the whole path, so it needs no parsing of the name.
bool isAPKSignature(std::string_view path) { return path.ends_with(".sig") || path.ends_with(".rsa.pub"); }

apkPackage parseAPKPath(std::string_view path) {
  apkPackage out;
  std::string name, version;
  // On a mismatch all three fields stay empty. Callers test name.empty() to tell a parsed name
  // from an unparsed one.
  if (!RE2::FullMatch(lastPathElement(path), apkFilePattern(), &name, &version)) return out;
  out.name = std::move(name);
  out.version = std::move(version);
  out.arch = std::string(parentPathElement(path));
  return out;
}

APKHandler::APKHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                       const std::map<std::string, std::string>& repos)
    : proxy_(std::move(proxy)),
      proxyURL_(trimOneSlash(baseURL)),
      repositories_(makeRepositoryTable(repos, kDefaultAPKRepositoryName, kDefaultAPKRepository)) {}

std::shared_ptr<APKHandler> NewAPKHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                          const std::map<std::string, std::string>& repositories) {
  return std::make_shared<APKHandler>(std::move(proxy), baseURL, repositories);
}

net::Handler APKHandler::Routes() {
  // The lambda holds self, which keeps the handler alive for as long as the returned net::Handler
  // exists.
  std::shared_ptr<APKHandler> self = shared_from_this();
  return rejectQueryChars([self](net::ResponseWriter& w, net::Request& r) { self->dispatch(w, r); });
}

void APKHandler::dispatch(net::ResponseWriter& w, net::Request& r) {
  auto path = openRepositoryRequest(w, r);
  // No path means openRepositoryRequest produced nothing to route, and dispatch writes nothing
  // more itself.
  if (!path) return;
  auto at = selectRepository(repositories_, *path);
  if (!at) return repositoryNotFoundPage(w);
  // Index and signature files are tested before the ".apk" suffix, so they always take the
  // document-cache path.
  if (isAPKIndex(at->rest) || isAPKSignature(at->rest)) return handleMetadata(w, r, *at);
  if (at->rest.ends_with(".apk")) return handlePackageDownload(w, r, *at);
  proxyFile(w, r, *at);
}

void APKHandler::handleMetadata(net::ResponseWriter& w, net::Request& r, const repositoryPath& at) {
  serveRepositoryDocument(*proxy_, w, r, kEcosystem, at);
}

void APKHandler::handlePackageDownload(net::ResponseWriter& w, net::Request& r, const repositoryPath& at) {
  apkPackage pkg = parseAPKPath(at.rest);
  // A file ending in .apk that does not fit name-version-rN is relayed without caching.
  if (pkg.name.empty()) return proxyFile(w, r, at);
  // The repository name prefixes the cache path, so the same file name in two repositories is
  // stored in two places.
  const std::string cacheFile = std::string(at.repository) + "/" + std::string(at.rest);
  proxy_->log().Info("apk package download", {{"repository", at.repository},
                                              {"name", pkg.name},
                                              {"version", pkg.version},
                                              {"arch", pkg.arch}});
  serveRepositoryPackage(*proxy_, w, r,
                         {kEcosystem, pkg.name, pkg.version, cacheFile, repositoryFileURL(at.upstreamURL, at.rest),
                          "application/octet-stream"});
}

void APKHandler::proxyFile(net::ResponseWriter& w, net::Request& r, const repositoryPath& at) {
  proxy_->ProxyFile(w, r, repositoryFileURL(at.upstreamURL, at.rest));
}

}  // namespace tarnwick::handler
