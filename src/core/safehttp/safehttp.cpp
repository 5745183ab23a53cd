#include "core/safehttp/safehttp.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "core/safehttp/internal.h"

namespace tarnwick::safehttp {

namespace {

// host:port, [host]:port or [host] (brackets dropped); nothing when s does
// not split that way.
std::optional<std::string_view> splitHost(std::string_view s) {
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = s.substr(close + 1);
    if (!rest.starts_with(':')) return std::nullopt;
    return s.substr(1, close - 1);
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return s.substr(0, colon);
}

bool inV4(const net::IPAddr& a, uint8_t b0, uint8_t b1, int bits) {
  uint32_t addr = (uint32_t{a[12]} << 24) | (uint32_t{a[13]} << 16) | (uint32_t{a[14]} << 8) | a[15];
  uint32_t net = (uint32_t{b0} << 24) | (uint32_t{b1} << 16);
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

// In the order of the table: when an address stands for more than one IPv4
// address, the first class that any of them falls in is the verdict.
enum class Class { Unspecified, Loopback, LinkLocal, Multicast, Private, CGNAT, Public };

net::IPAddr mappedV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  net::IPAddr v4{};
  v4[10] = 0xff;
  v4[11] = 0xff;
  v4[12] = a;
  v4[13] = b;
  v4[14] = c;
  v4[15] = d;
  return v4;
}

// The IPv4 addresses that an IPv6 address carries for a translator or a
// tunnel to reach. A packet to such an address ends up at the IPv4 address,
// so it is judged as that address. Returned in the mapped form that IsIPv4
// recognises.
struct embedded {
  std::vector<net::IPAddr> v4;
  // The prefix is one the operator's own network gives its translator:
  // private whatever it carries.
  bool localUse = false;
};

std::optional<embedded> embeddedIPv4(const net::IPAddr& a) {
  auto zero = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      if (a[i] != 0) return false;
    }
    return true;
  };
  // The deprecated compatible form ::a.b.c.d, the translated form
  // ::ffff:0:a.b.c.d and NAT64's well-known 64:ff9b::/96.
  bool nat64 = a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b;
  if (zero(0, 12) || (zero(0, 8) && a[8] == 0xff && a[9] == 0xff && zero(10, 12)) || (nat64 && zero(4, 12))) {
    return embedded{{mappedV4(a[12], a[13], a[14], a[15])}};
  }
  // 6to4, 2002:aabb:ccdd::/48.
  if (a[0] == 0x20 && a[1] == 0x02) return embedded{{mappedV4(a[2], a[3], a[4], a[5])}};
  // Teredo, 2001:0::/32: the server's address, then the client's with every
  // bit inverted. Both receive packets (the client the data, the server
  // the bubbles that open its NAT), so both are judged.
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && a[3] == 0x00) {
    return embedded{{mappedV4(a[4], a[5], a[6], a[7]),
                     mappedV4(uint8_t(~a[12]), uint8_t(~a[13]), uint8_t(~a[14]), uint8_t(~a[15]))}};
  }
  // NAT64's local-use 64:ff9b:1::/48. Where the IPv4 address sits depends
  // on the prefix length the operator chose (48 to 96 bits), which the
  // address does not say, so the prefix is private as a whole; in the /96
  // layout, the one DNS64 resolvers use, the address carried is judged too
  // and wins when it is stricter (loopback, link-local, ...).
  if (nat64 && a[4] == 0x00 && a[5] == 0x01) {
    embedded e{{}, true};
    if (zero(6, 12)) e.v4.push_back(mappedV4(a[12], a[13], a[14], a[15]));
    return e;
  }
  return std::nullopt;
}

// The first class of the table that addr falls in; an IPv4 address in its
// mapped form is read as the IPv4 address.
Class classify(const net::IPAddr& a) {
  if (net::IsIPv4(a)) {
    if (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0) return Class::Unspecified;
    if (a[12] == 127) return Class::Loopback;
    if (inV4(a, 169, 254, 16) || (a[12] == 224 && a[13] == 0 && a[14] == 0)) return Class::LinkLocal;
    if ((a[12] & 0xf0) == 0xe0) return Class::Multicast;
    if (a[12] == 10 || inV4(a, 172, 16, 12) || inV4(a, 192, 168, 16)) return Class::Private;
    if (inV4(a, 100, 64, 10)) return Class::CGNAT;
    return Class::Public;
  }
  bool zero15 = true;
  for (int i = 0; i < 15; ++i) zero15 = zero15 && a[i] == 0;
  if (zero15 && a[15] == 0) return Class::Unspecified;
  if (zero15 && a[15] == 1) return Class::Loopback;
  if (auto e = embeddedIPv4(a)) {
    Class c = e->localUse ? Class::Private : Class::Public;
    for (const net::IPAddr& v4 : e->v4) c = std::min(c, classify(v4));
    return c;
  }
  if ((a[0] == 0xfe && (a[1] & 0xc0) == 0x80) || (a[0] == 0xff && (a[1] & 0x0f) == 0x02)) return Class::LinkLocal;
  if (a[0] == 0xff) return Class::Multicast;
  if ((a[0] & 0xfe) == 0xfc) return Class::Private;
  return Class::Public;
}

std::string_view label(Class c) {
  switch (c) {
    case Class::Unspecified: return "unspecified";
    case Class::Loopback: return "loopback";
    case Class::LinkLocal: return "link-local";
    case Class::Multicast: return "multicast";
    case Class::Private: return "private";
    case Class::CGNAT: return "CGNAT";
    case Class::Public: break;
  }
  return "";
}

}  // namespace

std::string normalizeHost(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  if (auto split = splitHost(h)) {
    h = *split;
  } else if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  }
  if (h.ends_with('.')) h.remove_suffix(1);
  return base::ToLowerASCII(h);
}

ipGate::ipGate(const Options& opts) : allowLoopback(opts.AllowLoopback), allowPrivate(opts.AllowPrivate) {
  for (const std::string& h : opts.AllowPrivateHosts) {
    std::string n = normalizeHost(h);
    if (!n.empty()) allowPrivateHosts.insert(std::move(n));
  }
}

base::Status ipGate::checkHost(std::string_view host, const net::IPAddr& ip) const {
  Class c = classify(ip);
  bool allowed = false;
  switch (c) {
    case Class::Public:
      return base::Ok();
    case Class::Loopback:
      allowed = allowLoopback;
      break;
    case Class::Private:
    case Class::CGNAT:
      allowed = allowPrivate || (!allowPrivateHosts.empty() && allowPrivateHosts.contains(normalizeHost(host)));
      break;
    default:
      break;
  }
  if (allowed) return base::Ok();
  return base::Fail(fmt::format("safehttp: refusing to connect to {} ({})", net::FormatIP(ip), label(c)));
}

base::Status HostIPChecker::Check(std::string_view host, const net::IPAddr& ip) const {
  if (!gate_) return ipGate(Options{}).checkHost(host, ip);
  return gate_->checkHost(host, ip);
}

HostIPChecker NewHostIPChecker(const Options& opts) {
  HostIPChecker c;
  c.gate_ = std::make_shared<const ipGate>(opts);
  return c;
}

}  // namespace tarnwick::safehttp
