/*
 * Decides whether an outgoing request goes through a proxy, using the proxy environment variables.
 * ProxyConfigFromEnvironment reads the raw texts. ProxySelector normalises the proxy URLs and
 * sorts NO_PROXY entries into wildcard, CIDR, address and domain matchers. ProxyFor picks the
 * proxy by scheme and asks UseProxy whether the host is exempt. ProxyFromEnvironment builds its
 * selector once, on its first call, so later changes to the environment are not seen.
 */
#include "net/proxy_env.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace tarnwick::net {

namespace {

bool isLoopback(const IPAddr& ip) {
  if (IsIPv4(ip)) return ip[12] == 127;
  static constexpr IPAddr one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == one;
}

bool prefixEqual(const IPAddr& a, const IPAddr& b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a.data(), b.data(), full) != 0) return false;
  int rem = bits % 8;
  if (rem == 0) return true;
  // For bits 20, two whole bytes are compared, then the top four bits of the third under mask
  // 0xf0.
  auto mask = static_cast<uint8_t>(0xff << (8 - rem));
  return (a[full] & mask) == (b[full] & mask);
}

// Go's net.SplitHostPort: "host:port" or "[v6]:port"; a host holding a colon
// must be bracketed.
bool splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  // "[::1]:8080" gives host "::1" and port "8080". An unbracketed "::1" fails, so the caller takes
  // the whole entry as a host.
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    host = s.substr(1, close - 1);
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;
  }
  port = s.substr(colon + 1);
  return true;
}

// A proxy text without a scheme we know is taken as host[:port] of an HTTP
// proxy. socks5 asks the proxy to resolve names, which is socks5h to curl.
std::optional<std::string> parseProxy(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  size_t sep = text.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme = base::ToLowerASCII(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    if (scheme == "http" || scheme == "https" || scheme == "socks5h") return scheme + "://" + std::string(rest);
    if (scheme == "socks5") return "socks5h://" + std::string(rest);
  }
  return "http://" + std::string(text);
}

}  // namespace

ProxyConfig ProxyConfigFromEnvironment() {
  auto env = [](const char* upper, const char* lower_name) -> std::string {
    // The upper-case name wins, and a variable set to the empty string counts as unset.
    if (const char* v = std::getenv(upper); v && *v) return v;
    if (const char* v = std::getenv(lower_name); v && *v) return v;
    return {};
  };
  ProxyConfig cfg;
  cfg.HTTPProxy = env("HTTP_PROXY", "http_proxy");
  cfg.HTTPSProxy = env("HTTPS_PROXY", "https_proxy");
  cfg.NoProxy = env("NO_PROXY", "no_proxy");
  const char* rm = std::getenv("REQUEST_METHOD");
  cfg.CGI = rm && *rm;
  return cfg;
}

ProxySelector::ProxySelector(const ProxyConfig& cfg)
    : http_proxy_(parseProxy(cfg.HTTPProxy)), https_proxy_(parseProxy(cfg.HTTPSProxy)), cgi_(cfg.CGI) {
  // Returns false once "*" is seen: nothing else matters then.
  auto add = [this](std::string_view raw) -> bool {
    std::string entry = base::ToLowerASCII(base::TrimSpace(raw));
    if (entry.empty()) return true;
    if (entry == "*") {
      match_all_ = true;
      return false;
    }
    // IPv4 or IPv6 CIDR.
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      std::string_view addr = std::string_view(entry).substr(0, slash);
      std::string_view bits_text = std::string_view(entry).substr(slash + 1);
      auto ip = ParseIP(addr);
      // At most three digits are allowed, so stoi cannot overflow. A longer, non-numeric or
      // too-large length makes the entry fall through to the host rules.
      bool digits = !bits_text.empty() && bits_text.size() <= 3 &&
                    std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (ip && digits) {
        int bits = std::stoi(std::string(bits_text));
        // A dotted address takes an IPv4 prefix length; any other form an IPv6 one.
        bool dotted = addr.find(':') == std::string_view::npos;
        if (bits <= (dotted ? 32 : 128)) {
          int full = dotted ? bits + 96 : bits;
          cidrs_.push_back({*ip, full, IsIPv4(*ip) && full >= 96});
          return true;
        }
      }
    }
    std::string_view host = entry, port, h, p;
    if (splitHostPort(entry, h, p)) {
      if (h.empty()) return true;  // ":80" names no host: ignored
      host = h;
      port = p;
    }
    if (auto ip = ParseIP(host)) {
      ips_.push_back({*ip, std::string(port)});
      return true;
    }
    if (host.empty()) return true;
    std::string d(host);
    // "*.example.com" becomes ".example.com" and matches only subdomains. "example.com" also
    // becomes ".example.com" but with match_host set, so the bare name matches too.
    if (d.rfind("*.", 0) == 0) d.erase(0, 1);
    bool match_host = false;
    if (d.front() != '.') {
      match_host = true;
      d.insert(d.begin(), '.');
    }
    domains_.push_back({std::move(d), std::string(port), match_host});
    return true;
  };
  std::string_view all = cfg.NoProxy;
  for (size_t start = 0;;) {
    size_t comma = all.find(',', start);
    // The value is split at commas. Empty entries are skipped, and entries after "*" are never
    // read.
    if (!add(all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start))) break;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

bool ProxySelector::UseProxy(std::string_view host_in, std::string_view port) const {
  if (host_in.empty()) return true;
  // localhost and loopback addresses are always exempt, even with no NO_PROXY. These checks run
  // before the trimmed, lower-cased host is made, so they see host_in as given.
  if (host_in == "localhost") return false;
  std::optional<IPAddr> ip = ParseIP(host_in);
  if (ip && isLoopback(*ip)) return false;
  if (match_all_) return false;
  std::string host = base::ToLowerASCII(base::TrimSpace(host_in));
  if (ip) {
    for (const IPMatch& m : ips_) {
      if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
    }
    for (const CIDRMatch& m : cidrs_) {
      if (m.v4 == IsIPv4(*ip) && prefixEqual(m.ip, *ip, m.bits)) return false;
    }
  }
  for (const DomainMatch& m : domains_) {
    // Ports compare as exact strings, so an entry with port "80" does not match "080".
    bool suffix = host.size() >= m.host.size() && host.compare(host.size() - m.host.size(), m.host.size(), m.host) == 0;
    if (suffix || (m.match_host && std::string_view(m.host).substr(1) == host)) {
      if (m.port.empty() || m.port == port) return false;
    }
  }
  return true;
}

base::Result<std::optional<std::string>> ProxySelector::ProxyFor(std::string_view scheme, std::string_view host,
                                                                 std::string_view port) const {
  const std::optional<std::string>* proxy = nullptr;
  if (scheme == "https") {
    proxy = &https_proxy_;
  } else if (scheme == "http") {
    proxy = &http_proxy_;
    // Under CGI (REQUEST_METHOD set), an HTTP proxy setting makes the call fail rather than go
    // direct. The HTTPS proxy is still used.
    if (*proxy && cgi_) return base::Fail("refusing to use HTTP_PROXY value in CGI environment");
  }
  // Schemes other than http and https never get a proxy.
  if (!proxy || !*proxy) return std::optional<std::string>();
  std::string p(port);
  // A missing port is taken as the scheme's default before port-specific entries are matched.
  if (p.empty()) p = scheme == "https" ? "443" : "80";
  if (!UseProxy(base::ToLowerASCII(host), p)) return std::optional<std::string>();
  return **proxy;
}

base::Result<std::optional<std::string>> ProxyFromEnvironment(const ClientRequest& req) {
  static const ProxySelector selector(ProxyConfigFromEnvironment());
  auto u = detail::parseTargetURL(req.URL);
  if (!u) return base::Fail(u.error());
  return selector.ProxyFor(u->scheme, u->host, u->port);
}

}  // namespace tarnwick::net
