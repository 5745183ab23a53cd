/*
 * Serves a Conan remote: Routes binds the ping, the recipe and package archive routes, and a
 * catch-all, all behind rejectUnusablePaths. Archive requests whose file name is one of the nine
 * known archives go to serveArchive, which builds a storage name and fetches through the proxy's
 * artifact cache. Any other file falls back to proxyCached, which passes the request through the
 * metadata cache keyed with its query. The retention spec is registered during static
 * initialization, before any handler exists.
 */
#include "handlers/conan/handler.h"

#include <algorithm>
#include <array>

#include "config/retention.h"
#include "core/artifacts/cache_key.h"
#include "core/artifacts/serve.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "net/router.h"

namespace tarnwick::handler {
namespace {

constexpr std::string_view kEcosystem = "conan";

// Retention needs every ecosystem before the configuration is validated.
[[maybe_unused]] const bool registered = [] {
  retention::DefaultRegistry().MustRegister(retention::Spec{
      .Key = "conan", .ExtraDBEcosystems = {}, .CanonicalPackage = retention::DefaultCanonical("conan")});
  return true;
}();

// The nine names are sources, export and package, each as tgz, txz or tzst.
constexpr std::array<std::string_view, 9> kArchives = {
    "conan_sources.tgz", "conan_sources.txz", "conan_sources.tzst", "conan_export.tgz",  "conan_export.txz",
    "conan_export.tzst", "conan_package.tgz", "conan_package.txz",  "conan_package.tzst",
};

std::string_view trimOne(std::string_view s) { return s.ends_with('/') ? s.substr(0, s.size() - 1) : s; }

}  // namespace

bool shouldCacheFile(std::string_view filename) {
  return std::find(kArchives.begin(), kArchives.end(), filename) != kArchives.end();
}

std::string conanStorageFilename(std::string_view user, std::string_view channel, std::string_view name) {
  if (user == "_" && channel == "_") return std::string(name);
  std::string out;
  out.reserve(user.size() + channel.size() + name.size() + 2);
  out.append(user).append("@").append(channel).append("_").append(name);
  return out;
}

ConanHandler::ConanHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL)
    : proxy_(std::move(proxy)),
      proxyURL_(trimOne(baseURL)),
      upstreamURL_(configuredUpstreamURL(upstreamURL, kDefaultConanUpstream)) {}

std::shared_ptr<ConanHandler> NewConanHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL) {
  return std::make_shared<ConanHandler>(std::move(proxy), baseURL, "");
}

std::shared_ptr<ConanHandler> NewConanHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                          std::string_view upstreamURL) {
  return std::make_shared<ConanHandler>(std::move(proxy), baseURL, upstreamURL);
}

net::Handler ConanHandler::Routes() {
  net::Router r;
  // Each route captures the raw this pointer, so this handler must outlive the returned handler.
  auto bind = [this](void (ConanHandler::*fn)(net::ResponseWriter&, net::Request&)) {
    return [this, fn](net::ResponseWriter& w, net::Request& req) { (this->*fn)(w, req); };
  };
  const std::string recipe = "/v2/conans/{name}/{version}/{user}/{channel}/revisions/{revision}";
  r.Get("/v1/ping", bind(&ConanHandler::handlePing));
  r.Get("/v2/ping", bind(&ConanHandler::handlePing));
  r.Get(recipe + "/files/{filename}", bind(&ConanHandler::handleRecipeFile));
  r.Get(recipe + "/packages/{pkgref}/revisions/{pkgrev}/files/{filename}", bind(&ConanHandler::handlePackageFile));
  // The catch-all sends every GET not matched above through the metadata cache.
  r.Get("/*", bind(&ConanHandler::proxyCached));
  // Paths go upstream as they stand (escaped): a segment that could climb
  // out of the remote's API or split a header line never leaves here.
  return rejectUnusablePaths(r.AsHandler());
}

void ConanHandler::handlePing(net::ResponseWriter& w, net::Request&) {
  // Advertises revision support and answers with an empty 200.
  w.Header().Set("X-Conan-Server-Capabilities", "revisions");
  w.WriteHeader(200);
}

void ConanHandler::handleRecipeFile(net::ResponseWriter& w, net::Request& r) {
  const std::string_view filename = r.PathValue("filename");
  // Other files under a recipe revision bypass the artifact cache.
  if (!shouldCacheFile(filename)) return proxyCached(w, r);
  proxy_->log().Info("conan recipe download", {{"name", std::string(r.PathValue("name"))},
                                               {"version", std::string(r.PathValue("version"))},
                                               {"user", std::string(r.PathValue("user"))},
                                               {"channel", std::string(r.PathValue("channel"))},
                                               {"filename", std::string(filename)}});
  // Prefixing the recipe revision keeps each revision's copy of the same archive name apart.
  serveArchive(w, r, std::string(r.PathValue("revision")) + "_" + std::string(filename));
}

void ConanHandler::handlePackageFile(net::ResponseWriter& w, net::Request& r) {
  const std::string_view filename = r.PathValue("filename");
  if (!shouldCacheFile(filename)) return proxyCached(w, r);
  proxy_->log().Info("conan package download", {{"name", std::string(r.PathValue("name"))},
                                                {"version", std::string(r.PathValue("version"))},
                                                {"pkgref", std::string(r.PathValue("pkgref"))},
                                                {"filename", std::string(filename)}});
  std::string base;
  // The name is revision_pkgref_pkgrev_filename, so package configurations and revisions never
  // share an entry.
  base.append(r.PathValue("revision")).append("_").append(r.PathValue("pkgref")).append("_");
  base.append(r.PathValue("pkgrev")).append("_").append(filename);
  serveArchive(w, r, base);
}

void ConanHandler::serveArchive(net::ResponseWriter& w, net::Request& r, std::string_view filename) {
  const std::string cached = conanStorageFilename(r.PathValue("user"), r.PathValue("channel"), filename);
  auto res = proxy_->GetOrFetchArtifactFromURL(r.Context(), kEcosystem, r.PathValue("name"), r.PathValue("version"),
                                               cached, upstreamURL_ + escapeUpstreamPath(r.Path));
  // A failed fetch is answered through serveArtifactError and nothing is served.
  if (!res) return proxy_->serveArtifactError(w, res.error(), "failed to fetch file");
  ServeArtifactRequest(w, &r, std::move(*res));
}

void ConanHandler::proxyCached(net::ResponseWriter& w, net::Request& r) {
  // Search results and revision lists differ by query, so the query is part
  // of the key and of the request upstream.
  const std::string key = hashedCacheKey({upstreamURL_, r.Path, r.RawQuery});
  std::string url = upstreamURL_ + escapeUpstreamPath(r.Path);
  // The raw query is appended as it stands, matching the cache key above.
  if (!r.RawQuery.empty()) url.append("?").append(r.RawQuery);
  proxy_->ProxyCached(w, r, url, kEcosystem, key, "*/*");
}

}  // namespace tarnwick::handler
