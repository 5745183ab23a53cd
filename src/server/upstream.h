#pragma once
// The outbound side the server builds once: one guarded transport stack
// under two clients (metadata with http_timeout, artifacts with their own
// time-out), the per-host rate-limit gate, the configured credentials, and
// the monitor that turns circuit-breaker states into log lines and metrics.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "net/client.h"

namespace tarnwick::config {
struct Config;
struct UpstreamConfig;
}  // namespace tarnwick::config
namespace tarnwick::client {
class RateLimitGate;
}
namespace tarnwick::handler {
class UpstreamHolds;
}

namespace tarnwick::server {

struct upstreamClients {
  net::Client metadata;
  net::Client artifact;
  std::shared_ptr<client::RateLimitGate> gate;
  // The gate as the Proxy asks it before contacting a host.
  std::shared_ptr<handler::UpstreamHolds> holds;
};

// The connection layer: pooled connections through the private-address
// guard (loopback only with upstream.allow_loopback, private ranges only for
// upstream.allow_private_hosts) and its redirect rule.
net::Client newUpstreamClient(const config::UpstreamConfig& up);

// The stack and its two clients; artifactTimeout zero means none.
upstreamClients newUpstreamClients(const config::Config& cfg, base::Logger logger, base::Duration artifactTimeout);

// The configured credential header for a request URL, or two empty texts.
std::pair<std::string, std::string> authForURL(const config::UpstreamConfig& up, std::string_view url);

// Reports breaker transitions seen between two snapshots: a trip is
// logged and counted once, a recovery logged once; closed breakers never
// seen open are left out of the gauges.
class breakerMonitor {
 public:
  using Source = std::function<std::map<std::string, std::string>()>;
  breakerMonitor(Source source, base::Logger logger) : source_(std::move(source)), logger_(std::move(logger)) {}

  std::map<std::string, std::string> snapshot();

 private:
  Source source_;
  base::Logger logger_;
  std::mutex mu_;
  std::map<std::string, std::string> seen_;
};

}  // namespace tarnwick::server
