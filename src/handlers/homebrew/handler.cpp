#include "handlers/homebrew/handler.h"

#include "base/url.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "handlers/oci/handler.h"

namespace tarnwick::handler {
namespace {

constexpr std::string_view kEcosystem = "homebrew";

std::string_view withoutOneSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

HomebrewHandler::HomebrewHandler(std::shared_ptr<Proxy> proxy, std::string_view apiURL)
    : proxy_(std::move(proxy)), apiUpstream_(withoutOneSlash(apiURL)) {}

std::shared_ptr<HomebrewHandler> NewHomebrewHandler(std::shared_ptr<Proxy> proxy, std::string_view apiURL) {
  return std::make_shared<HomebrewHandler>(std::move(proxy), apiURL);
}

std::string homebrewMetadataCacheKey(std::string_view path, std::string_view rawQuery) {
  return containerKey({path, rawQuery});
}

void RegisterHomebrewArtifacts(ContainerHandler& containers, std::string_view bottleRegistryURL) {
  // The longest registered prefix wins, so the block covers every name
  // below "homebrew" except those of homebrew/core.
  containers.BlockRegistry("homebrew");
  containers.RegisterRegistry("homebrew/core", bottleRegistryURL);
}

net::Handler HomebrewHandler::Routes() {
  return [this](net::ResponseWriter& w, net::Request& r) { serveAPI(w, r); };
}

void HomebrewHandler::serveAPI(net::ResponseWriter& w, net::Request& r) const {
  if (r.Method != "GET" && r.Method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    return net::Error(w, "method not allowed", 405);
  }
  // The API's own spelling of the path goes upstream and into the key, so
  // two spellings of one name never share an entry by accident.
  base::URL u;
  u.Path = r.Path;
  u.RawPath = r.RawPath;
  std::string path = u.EscapedPath();
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty() || containsPathTraversal(path)) return net::Error(w, "404 page not found", 404);

  std::string url = apiUpstream_ + "/" + path;
  if (!r.RawQuery.empty()) url += "?" + r.RawQuery;
  // Analytics documents are asked for as they are; everything else is
  // JSON worth keeping compressed.
  const std::string_view encoding = path.starts_with("analytics/") ? "identity" : "gzip";
  proxy_->proxyCachedWithEncoding(w, r, url, kEcosystem, homebrewMetadataCacheKey(path, r.RawQuery), encoding,
                                  "*/*");
}

}  // namespace tarnwick::handler
