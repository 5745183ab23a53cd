#include "server/upstream.h"

#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "core/client/ratelimit.h"
#include "core/fetch/resolver.h"
#include "core/fetch/transport_std.h"
#include "core/httpclient/access_log.h"
#include "core/httpclient/shared_holds.h"
#include "core/httpclient/transport.h"
#include "core/metrics/metrics.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/safehttp/safehttp.h"
#include "core/scanner/group.h"
#include "server/ecr_tokens.h"

namespace tarnwick::server {
namespace {

// The shared gate as the Proxy sees it: asked before a fetch, and re-read
// when another instance's fetch of the same object failed.
class gateHolds final : public handler::UpstreamHolds, public handler::UpstreamHoldsReloader {
 public:
  explicit gateHolds(std::shared_ptr<httpclient::SharedRateLimitGate> gate) : gate_(std::move(gate)) {}
  base::Status Held(std::string_view url) override { return gate_->Held(url); }
  void Reload() override { gate_->Reload(); }

 private:
  std::shared_ptr<httpclient::SharedRateLimitGate> gate_;
};

// The base URLs the resolver uses per ecosystem. Crates download from their
// own host, not from the index.
std::map<std::string, std::string> resolverBaseURLs(const config::UpstreamConfig& up) {
  return {{"npm", up.Npm},     {"cargo", up.CargoDownload}, {"gem", up.Gem},     {"golang", up.Go},
          {"hex", up.Hex},     {"pub", up.Pub},             {"maven", up.Maven}, {"nuget", up.NuGet}};
}

std::shared_ptr<fetch::Resolver> newMirrorResolver(const config::UpstreamConfig& up) {
  return std::make_shared<fetch::Resolver>(fetch::NewResolver({fetch::WithBaseURLs(resolverBaseURLs(up))}));
}

std::string trimOneSlash(std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

net::Client newUpstreamClient(const config::UpstreamConfig& up) {
  safehttp::Options opts;
  opts.AllowLoopback = up.AllowLoopback;
  opts.AllowPrivateHosts = up.AllowPrivateHosts;
  // The fetcher's connection limits, so that a registry that accepts the
  // connection and then stalls the handshake or the response head cannot
  // hold a request thread for the whole artifact timeout.
  net::Client base;
  base.Transport = std::make_shared<net::CurlTransport>(fetch::UpstreamTransportOptions());
  return safehttp::New(&base, opts);
}

upstreamClients newUpstreamClients(const config::Config& cfg, const upstreamDeps& deps,
                                   base::Duration artifactTimeout) {
  const base::Logger& logger = deps.logger;
  net::Client base = newUpstreamClient(cfg.Upstream);
  std::shared_ptr<net::RoundTripper> transport = base.Transport;
  // Below the gates, so a request a gate refuses leaves no upstream line.
  if (deps.accessLog) {
    transport = httpclient::NewAccessLogTransport(transport, deps.accessLog, logger ? logger : base::DefaultLogger());
  }
  if (!transport) transport = net::DefaultTransport();
  auto gate = client::NewRateLimitGate(transport);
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
  // With a database the gate's OnHold is wrapped to publish each hold
  // before it is logged, so other instances see it at their next read.
  std::shared_ptr<httpclient::HoldStore> store = deps.db ? httpclient::DatabaseHoldStore(deps.db) : nullptr;
  auto shared = httpclient::NewSharedRateLimitGate(gate, store, logger);
  // The configuration is copied: the clients may outlive the Config they
  // were built from (the Git cache keeps one of its own).
  auto up = std::make_shared<const config::UpstreamConfig>(cfg.Upstream);
  std::shared_ptr<ecrTokens> ecr = deps.ecr;
  if (!ecr) {
    ecr = std::make_shared<ecrTokens>(logger, [](const base::Context& ctx, std::string_view region) {
      return fetchECRToken(ctx, region);
    });
  }
  auto credentials = httpclient::NewTransport(
      shared, [up, ecr](std::string_view url) { return authForURL(*up, url, ecr.get()); });

  upstreamClients out;
  out.gate = shared;
  out.holds = std::make_shared<gateHolds>(shared);
  out.metadata = base;
  out.metadata.Transport = credentials;
  out.metadata.Timeout = cfg.ParseHTTPTimeout();
  out.artifact = out.metadata;
  out.artifact.Timeout = artifactTimeout;
  return out;
}

std::pair<std::string, std::string> authForURL(const config::UpstreamConfig& up, std::string_view url,
                                               ecrTokens* ecr) {
  auto entry = up.AuthForURL(url);
  if (!entry) return {};
  if (base::ToLowerASCII(entry->Type) != "ecr") return entry->Header();
  if (!ecr) return {};
  return ecr->header(entry->Region.empty() ? ecrRegion(url) : entry->Region);
}

void configureMirrorResolvers(handler::Proxy& proxy, const config::UpstreamConfig& up) {
  proxy.Resolver = newMirrorResolver(up);
  if (up.NpmRoutes.empty()) return;
  // Several patterns may name one upstream; they share its route, so its
  // packages land under one file-name prefix whichever pattern matched.
  auto routes = std::make_shared<std::map<std::string, handler::ArtifactRoute>>();
  for (const auto& [pattern, url] : up.NpmRoutes) {
    std::string key = trimOneSlash(url);
    if (routes->contains(key)) continue;
    config::UpstreamConfig routed = up;
    routed.Npm = url;
    (*routes)[key] = handler::ArtifactRoute{newMirrorResolver(routed), handler::RoutedFilenamePrefix(url)};
  }
  auto table = std::make_shared<const std::map<std::string, std::string>>(up.NpmRoutes);
  proxy.RouteFor = [routes, table](std::string_view ecosystem,
                                   std::string_view name) -> std::optional<handler::ArtifactRoute> {
    if (ecosystem != "npm") return std::nullopt;
    auto url = handler::RoutedPackageURL(*table, name);
    if (!url) return std::nullopt;
    auto it = routes->find(*url);
    if (it == routes->end()) return std::nullopt;
    return it->second;
  };
}

void breakerMonitor::transition(const std::string& key, fetch::Breaker::Transition t) const {
  const base::Logger& log = logger_ ? logger_ : base::DefaultLogger();
  using T = fetch::Breaker::Transition;
  switch (t) {
    case T::Tripped:
      metrics::RecordCircuitBreakerTrip(key);
      metrics::UpdateCircuitBreakerState(key, 2);
      log.Error("circuit breaker open, requests to this registry fail without contacting it", {{"registry", key}});
      return;
    case T::Trial:
      metrics::UpdateCircuitBreakerState(key, 1);
      log.Info("circuit breaker half-open, letting one trial request through", {{"registry", key}});
      return;
    case T::Reopened:
      metrics::UpdateCircuitBreakerState(key, 2);
      log.Warn("circuit breaker trial request failed, registry stays closed to requests", {{"registry", key}});
      return;
    case T::Closed:
      metrics::UpdateCircuitBreakerState(key, 0);
      log.Info("circuit breaker closed", {{"registry", key}});
      return;
  }
}

base::Result<std::shared_ptr<scanner::Group>> configureScanning(handler::Proxy& proxy, std::string_view baseURL,
                                                                const base::Logger& logger,
                                                                const config::ScanningConfig& scanning) {
  auto group = scanner::NewGroup(scanning, logger);
  if (!group) return base::Fail(group.error());
  proxy.Scanners = *group;
  proxy.ScanSigningKey = scanning.SigningKeyExpanded();
  proxy.ScanFetchBaseURL = !scanning.FetchBaseURL.empty() ? scanning.FetchBaseURL : std::string(baseURL);
  return *group;
}

}  // namespace tarnwick::server
