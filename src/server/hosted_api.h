#pragma once
// The hosted-package API under /api/hosted/: listing is open, pushing and
// deleting need the configured bearer token.
#include <cstdint>
#include <memory>
#include <string>

#include "base/log.h"
#include "net/router.h"

namespace tarnwick::handler {
class Proxy;
}

namespace tarnwick::server {

class HostedAPIHandler {
 public:
  HostedAPIHandler(std::shared_ptr<handler::Proxy> proxy, int64_t maxUploadBytes, base::Logger logger)
      : proxy_(std::move(proxy)), maxUploadBytes_(maxUploadBytes), logger_(std::move(logger)) {}

  void HandleList(net::ResponseWriter& w, net::Request& r);
  void HandlePush(net::ResponseWriter& w, net::Request& r);
  void HandleDelete(net::ResponseWriter& w, net::Request& r);

 private:
  std::shared_ptr<handler::Proxy> proxy_;
  int64_t maxUploadBytes_;
  base::Logger logger_;
};

// Only a request whose "Authorization: Bearer <token>" matches token passes;
// an empty token admits nobody.
net::Middleware requireBearerToken(const std::string& token);

void registerHostedRoutes(net::Router& router, std::shared_ptr<HostedAPIHandler> h, const std::string& token);

}  // namespace tarnwick::server
