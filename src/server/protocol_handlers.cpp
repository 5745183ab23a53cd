// The protocol handlers, one per ecosystem, in mounting order.
#include "core/package_routes.h"
#include "core/proxy.h"
#include "handlers/npm/handler.h"
#include "server/server.h"

namespace tarnwick::server {

std::vector<protocolMount> protocolHandlers(const config::Config& cfg, const std::shared_ptr<handler::Proxy>& proxy) {
  std::vector<protocolMount> mounts;
  auto npm = handler::NewNPMHandler(proxy, cfg.BaseURL, cfg.Upstream.Npm);
  npm->WithPackageRoutes(handler::newPackageRoutes(cfg.Upstream.NpmRoutes));
  mounts.push_back({"/npm", npm->Routes()});
  return mounts;
}

}  // namespace tarnwick::server
