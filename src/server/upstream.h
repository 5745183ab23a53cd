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
#include "base/result.h"
#include "core/fetch/circuit_breaker.h"
#include "net/client.h"

namespace tarnwick::config {
struct Config;
struct UpstreamConfig;
struct ScanningConfig;
}  // namespace tarnwick::config
namespace tarnwick::scanner {
class Group;
}
namespace tarnwick::accesslog {
class Logger;
}
namespace tarnwick::database {
class DB;
}
namespace tarnwick::httpclient {
class SharedRateLimitGate;
}
namespace tarnwick::handler {
class UpstreamHolds;
class Proxy;
}

namespace tarnwick::server {

class ecrTokens;

struct upstreamClients {
  net::Client metadata;
  net::Client artifact;
  // The holds of every instance on the database; /health reports them.
  std::shared_ptr<httpclient::SharedRateLimitGate> gate;
  // The same gate as the Proxy asks it before contacting a host, and asks
  // it to re-read when another instance's fetch failed.
  std::shared_ptr<handler::UpstreamHolds> holds;
};

// What the stack takes from the server beyond its configuration. Both
// pointers may be null: no access log means no upstream access lines, no
// database means this instance's holds stay its own.
struct upstreamDeps {
  base::Logger logger;
  accesslog::Logger* accessLog = nullptr;
  database::DB* db = nullptr;
  // Tokens for "ecr" auth entries; none: a cache over the AWS environment.
  std::shared_ptr<ecrTokens> ecr;
};

// The connection layer: pooled connections through the private-address
// guard (loopback only with upstream.allow_loopback, private ranges only for
// upstream.allow_private_hosts) and its redirect rule.
net::Client newUpstreamClient(const config::UpstreamConfig& up);

// The stack, outermost first: configured credentials, holds shared
// through the database, this process's rate-limit gate, the upstream access
// log, guarded connections. Two clients sit on it, differing only in their
// overall time-out: metadata (http_timeout) and artifacts (artifactTimeout,
// zero for none). Whatever deps points at must outlive the clients.
upstreamClients newUpstreamClients(const config::Config& cfg, const upstreamDeps& deps,
                                   base::Duration artifactTimeout);

// The configured credential header for a request URL, or two empty texts.
// An "ecr" entry asks ecr for a token of the entry's region, or of the
// region in the registry's host name; without ecr it gives no credential.
std::pair<std::string, std::string> authForURL(const config::UpstreamConfig& up, std::string_view url,
                                               ecrTokens* ecr = nullptr);

// Gives the Proxy its download-URL resolver from the upstream base URLs and,
// when npm routes are configured, the per-package route lookup that sends
// routed packages to their own upstream under their own file names.
void configureMirrorResolvers(handler::Proxy& proxy, const config::UpstreamConfig& up);

// Installs the pre-cache scanner group and the scan-fetch settings on the
// Proxy: the signing key with its environment references expanded, and the
// base of scan-fetch links (fetch_base_url, else the server's base URL).
base::Result<std::shared_ptr<scanner::Group>> configureScanning(handler::Proxy& proxy, std::string_view baseURL,
                                                                const base::Logger& logger,
                                                                const config::ScanningConfig& scanning);

// Reports the circuit breakers: each transition is logged and counted as
// it happens (a trip and its recovery between two scrapes of the metrics
// are both seen), and the states are read for /health.
class breakerMonitor {
 public:
  using Source = std::function<std::map<std::string, std::string>()>;
  breakerMonitor(Source source, base::Logger logger) : source_(std::move(source)), logger_(std::move(logger)) {}

  // Breaker key -> "open" or "closed".
  std::map<std::string, std::string> snapshot() const { return source_ ? source_() : std::map<std::string, std::string>{}; }
  // One line and the metrics for one transition of key's breaker.
  void transition(const std::string& key, fetch::Breaker::Transition t) const;

 private:
  Source source_;
  base::Logger logger_;
};

}  // namespace tarnwick::server
