// The guarded HTTP client: a variant of the curl transport whose every
// socket is judged by the gate, whose proxied targets are checked too, and
// whose client follows redirects only to http and https.
#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "core/safehttp/internal.h"
#include "core/safehttp/safehttp.h"

namespace tarnwick::safehttp {

namespace {

constexpr size_t kMaxRequests = 10;

// Names are resolved through the process's shared cache, whose resolver is
// this package's lookup; an empty answer is ours to name.
net::Resolver nonEmpty(net::Resolver fn) {
  return [fn = std::move(fn)](const base::Context& ctx, std::string_view host) -> base::Result<std::vector<std::string>> {
    auto addrs = fn(ctx, host);
    if (!addrs) return addrs;
    if (addrs->empty()) {
      return base::Fail(base::WrapMany(fmt::format("safehttp: no addresses resolved for {}", host),
                                       {net::ErrNameResolution}));
    }
    return addrs;
  };
}

// The request's own target when it goes through a proxy: the connection is
// made to the proxy, so the target's addresses are judged here. A name the
// local resolver cannot resolve is let through (only the proxy can reach
// it); every address it does resolve to must pass.
base::Status checkProxied(const ipGate& gate, const net::ClientRequest& req) {
  auto u = base::ParseURL(req.URL);
  if (!u) return base::Ok();
  std::string host = u->Hostname();
  if (auto ip = net::ParseIP(host)) return gate.checkHost(host, *ip);
  auto addrs = net::SharedDNSCache()->Lookup(req.Context, host);
  if (!addrs) return base::Ok();
  for (const std::string& a : *addrs) {
    auto ip = net::ParseIP(a);
    if (!ip) continue;
    if (base::Status s = gate.checkHost(host, *ip); !s) return s;
  }
  return base::Ok();
}

net::ProxyFunc guardProxy(std::shared_ptr<const ipGate> gate, net::ProxyFunc inner) {
  return [gate = std::move(gate), inner = std::move(inner)](const net::ClientRequest& req)
             -> base::Result<std::optional<std::string>> {
    auto chosen = inner(req);
    if (!chosen || !*chosen) return chosen;
    if (base::Status s = checkProxied(*gate, req); !s) return base::Fail(s.error());
    return chosen;
  };
}

base::Status validateRedirect(const net::ClientRequest& next) {
  auto u = base::ParseURL(next.URL);
  std::string scheme = u ? base::ToLowerASCII(u->Scheme) : std::string();
  if (scheme != "http" && scheme != "https") {
    return base::Failf("safehttp: refusing redirect to scheme {}", base::Quote(scheme));
  }
  return base::Ok();
}

base::Status redirectRule(const net::ClientRequest& next, const std::vector<net::ClientRequest>& via) {
  if (via.size() >= kMaxRequests) return base::Failf("safehttp: stopped after {} redirects", kMaxRequests);
  return validateRedirect(next);
}

}  // namespace

void SetLookup(net::Resolver fn) { net::SharedDNSCache()->SetLookup(nonEmpty(fn ? std::move(fn) : net::LookupHost)); }

net::Client New(const net::Client* base, const Options& opts) {
  net::Client c;
  if (base) c = *base;

  std::shared_ptr<net::RoundTripper> from = base && base->Transport ? base->Transport : net::DefaultTransport();
  auto* curl = dynamic_cast<net::CurlTransport*>(from.get());
  if (!curl) curl = dynamic_cast<net::CurlTransport*>(net::DefaultTransport().get());
  net::CurlTransportOptions topts = curl ? curl->Options() : net::CurlTransportOptions{};

  auto gate = std::make_shared<const ipGate>(opts);
  // A guard already on the base transport still has its say after ours.
  topts.Guard = [gate, under = topts.Guard](std::string_view host, const net::IPAddr& ip, uint16_t port) -> base::Status {
    if (base::Status s = gate->checkHost(host, ip); !s) return s;
    if (under) return under(host, ip, port);
    return base::Ok();
  };
  if (topts.Proxy) topts.Proxy = guardProxy(gate, std::move(topts.Proxy));

  c.Transport = std::make_shared<net::CurlTransport>(std::move(topts));
  c.CheckRedirect = redirectRule;
  return c;
}

}  // namespace tarnwick::safehttp
