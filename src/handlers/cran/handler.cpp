#include "handlers/cran/handler.h"

#include "config/retention.h"
#include "core/artifacts/cache_key.h"
#include "core/artifacts/serve.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "net/router.h"

namespace tarnwick::handler {
namespace {

constexpr std::string_view kEcosystem = "cran";

// Retention needs every ecosystem before the configuration is validated.
[[maybe_unused]] const bool registered = [] {
  retention::DefaultRegistry().MustRegister(
      retention::Spec{.Key = "cran", .ExtraDBEcosystems = {}, .CanonicalPackage = retention::DefaultCanonical("cran")});
  return true;
}();

std::string_view trimOne(std::string_view s) { return s.ends_with('/') ? s.substr(0, s.size() - 1) : s; }

std::pair<std::string, std::string> cutAtLastUnderscore(std::string_view stem) {
  const size_t cut = stem.rfind('_');
  if (cut == std::string_view::npos) return {};
  return {std::string(stem.substr(0, cut)), std::string(stem.substr(cut + 1))};
}

}  // namespace

std::pair<std::string, std::string> parseSourceFilename(std::string_view filename) {
  if (filename.ends_with(".tar.gz")) filename.remove_suffix(7);
  return cutAtLastUnderscore(filename);
}

std::pair<std::string, std::string> parseBinaryFilename(std::string_view filename) {
  if (filename.ends_with(".zip") || filename.ends_with(".tgz")) filename.remove_suffix(4);
  return cutAtLastUnderscore(filename);
}

bool isBinaryPackage(std::string_view filename) { return filename.ends_with(".zip") || filename.ends_with(".tgz"); }

CRANHandler::CRANHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL)
    : proxy_(std::move(proxy)),
      proxyURL_(trimOne(baseURL)),
      upstreamURL_(configuredUpstreamURL(upstreamURL, kDefaultCRANUpstream)) {}

std::shared_ptr<CRANHandler> NewCRANHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL) {
  return std::make_shared<CRANHandler>(std::move(proxy), baseURL, "");
}

std::shared_ptr<CRANHandler> NewCRANHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                        std::string_view upstreamURL) {
  return std::make_shared<CRANHandler>(std::move(proxy), baseURL, upstreamURL);
}

net::Handler CRANHandler::Routes() {
  net::Router r;
  auto bind = [this](void (CRANHandler::*fn)(net::ResponseWriter&, net::Request&)) {
    return [this, fn](net::ResponseWriter& w, net::Request& req) { (this->*fn)(w, req); };
  };
  for (std::string_view dir : {"/src/contrib/", "/bin/{platform}/contrib/{rversion}/"}) {
    for (std::string_view index : {"PACKAGES", "PACKAGES.gz", "PACKAGES.rds"}) {
      r.Get(std::string(dir) + std::string(index), bind(&CRANHandler::proxyCached));
    }
  }
  r.Get("/src/contrib/{filename}", bind(&CRANHandler::handleSourceDownload));
  r.Get("/src/contrib/Archive/{name}/{filename}", bind(&CRANHandler::handleSourceDownload));
  r.Get("/bin/{platform}/contrib/{rversion}/{filename}", bind(&CRANHandler::handleBinaryDownload));
  // Every segment names a directory or a file of the repository and goes
  // upstream as it stands (escaped): one that could climb out of the
  // upstream's tree, split a header line or hold an escaped "/" (which no
  // package or directory name has) never leaves here.
  return rejectQueryChars(rejectEncodedSlashes(rejectUnusablePaths(r.AsHandler())));
}

std::string CRANHandler::upstreamFor(std::string_view path) const { return upstreamURL_ + escapeUpstreamPath(path); }

std::string CRANHandler::metadataCacheKey(std::string_view path) const { return hashedCacheKey({upstreamURL_, path}); }

void CRANHandler::handleSourceDownload(net::ResponseWriter& w, net::Request& r) {
  const std::string_view filename = r.PathValue("filename");
  auto [name, version] = parseSourceFilename(filename);
  if (!filename.ends_with(".tar.gz") || name.empty()) return proxyUpstream(w, r);
  // A package's old versions live in the archive directory of its own name.
  // A file reached through any other directory is relayed, never cached: it
  // would otherwise fill the package's one cache entry with whatever that
  // directory holds.
  if (const std::string_view archive = r.PathValue("name"); !archive.empty() && archive != name) {
    return proxyUpstream(w, r);
  }
  proxy_->log().Info("cran source download",
                     {{"name", name}, {"version", version}, {"archive", std::string(r.PathValue("name"))}});
  serveArtifact(w, r, name, version, filename);
}

void CRANHandler::handleBinaryDownload(net::ResponseWriter& w, net::Request& r) {
  const std::string_view platform = r.PathValue("platform");
  const std::string_view rversion = r.PathValue("rversion");
  const std::string_view filename = r.PathValue("filename");
  auto [name, version] = parseBinaryFilename(filename);
  if (!isBinaryPackage(filename) || name.empty()) return proxyUpstream(w, r);
  proxy_->log().Info("cran binary download", {{"name", name},
                                              {"version", version},
                                              {"platform", std::string(platform)},
                                              {"rversion", std::string(rversion)}});
  serveArtifact(w, r, name, version + "_" + std::string(platform) + "_" + std::string(rversion), filename);
}

void CRANHandler::serveArtifact(net::ResponseWriter& w, net::Request& r, const std::string& name,
                                const std::string& version, std::string_view filename) {
  auto res = proxy_->GetOrFetchArtifactFromURL(r.Context(), kEcosystem, name, version, filename, upstreamFor(r.Path));
  if (!res) return proxy_->serveArtifactError(w, res.error(), "failed to fetch package");
  ServeArtifactRequest(w, &r, std::move(*res));
}

void CRANHandler::proxyCached(net::ResponseWriter& w, net::Request& r) {
  // PACKAGES.gz and PACKAGES.rds are compressed already and are kept as the
  // upstream sent them.
  proxy_->ProxyCached(w, r, upstreamFor(r.Path), kEcosystem, metadataCacheKey(r.Path), "*/*");
}

void CRANHandler::proxyUpstream(net::ResponseWriter& w, net::Request& r) {
  proxy_->ProxyUpstream(w, r, upstreamFor(r.Path), {"Accept-Encoding"});
}

}  // namespace tarnwick::handler
