#include "server/upstream.h"

#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "core/client/ratelimit.h"
#include "core/metrics/metrics.h"
#include "core/proxy.h"
#include "core/safehttp/safehttp.h"

namespace tarnwick::server {
namespace {

class gateHolds final : public handler::UpstreamHolds {
 public:
  explicit gateHolds(std::shared_ptr<client::RateLimitGate> gate) : gate_(std::move(gate)) {}
  base::Status Held(std::string_view url) override { return gate_->Held(url); }

 private:
  std::shared_ptr<client::RateLimitGate> gate_;
};

}  // namespace

net::Client newUpstreamClient(const config::UpstreamConfig& up) {
  safehttp::Options opts;
  opts.AllowLoopback = up.AllowLoopback;
  opts.AllowPrivateHosts = up.AllowPrivateHosts;
  return safehttp::New(nullptr, opts);
}

upstreamClients newUpstreamClients(const config::Config& cfg, base::Logger logger, base::Duration artifactTimeout) {
  net::Client base = newUpstreamClient(cfg.Upstream);
  auto gate = client::NewRateLimitGate(base.Transport);
  gate->OnHold = [logger](const client::HoldEvent& ev) {
    metrics::RecordUpstreamRateLimitHold(ev.Host);
    if (!logger) return;
    base::Duration whole = std::chrono::round<std::chrono::seconds>(ev.RetryAfter);
    base::Time until(std::chrono::seconds(ev.Until.UnixNano() / 1'000'000'000));
    logger.Warn("upstream rate limited this proxy, holding its requests",
                {{"host", ev.Host},
                 {"hold", base::FormatDuration(whole)},
                 {"source", ev.FromHeader ? "retry-after" : "default"},
                 {"until", base::FormatRFC3339(until)}});
  };
  gate->OnRelease = [logger](const std::string& host) {
    if (logger) logger.Info("upstream rate limit cleared", {{"host", host}});
  };
  upstreamClients out;
  out.gate = gate;
  out.holds = std::make_shared<gateHolds>(gate);
  out.metadata = base;
  out.metadata.Transport = gate;
  out.metadata.Timeout = cfg.ParseHTTPTimeout();
  out.artifact = out.metadata;
  out.artifact.Timeout = artifactTimeout;
  return out;
}

std::pair<std::string, std::string> authForURL(const config::UpstreamConfig& up, std::string_view url) {
  auto entry = up.AuthForURL(url);
  if (!entry) return {};
  if (base::ToLowerASCII(entry->Type) == "ecr") return {};
  return entry->Header();
}

std::map<std::string, std::string> breakerMonitor::snapshot() {
  if (!source_) return {};
  std::lock_guard lock(mu_);
  auto states = source_();
  base::Logger log = logger_ ? logger_ : base::DefaultLogger();
  for (const auto& [key, state] : states) {
    auto prev = seen_.find(key);
    bool wasOpen = prev != seen_.end() && prev->second == "open";
    if (state == "open" && !wasOpen) {
      metrics::RecordCircuitBreakerTrip(key);
      log.Error("circuit breaker open, artifact fetches for this registry fail without contacting it",
                {{"registry", key}});
    } else if (state == "closed" && wasOpen) {
      log.Info("circuit breaker closed", {{"registry", key}});
    } else if (state == "closed" && prev == seen_.end()) {
      continue;
    }
    metrics::UpdateCircuitBreakerState(key, state == "open" ? 2 : 0);
    seen_[key] = state;
  }
  return states;
}

}  // namespace tarnwick::server
