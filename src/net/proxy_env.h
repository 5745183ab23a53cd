#pragma once
// Which HTTP proxy an outbound request goes through, chosen by us from the
// environment rather than by curl, so every layer above the transport sees
// the same decision and the address guard can check the proxied target.
//
// The rules are the common ones of HTTPS_PROXY / HTTP_PROXY / NO_PROXY:
// upper-case names win over lower-case ones; https URLs use HTTPS_PROXY, http
// URLs HTTP_PROXY; NO_PROXY is a comma-separated list of host names (which
// also match their subdomains), ".domain" entries (subdomains only), "*.domain"
// (the same as ".domain"), IP addresses, CIDR ranges and any of these with a
// ":port"; "*" alone disables the proxy. Requests to "localhost" and to
// loopback addresses never use a proxy.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/client.h"
#include "net/ip.h"

namespace tarnwick::net {

struct ProxyConfig {
  std::string HTTPProxy;   // for http:// requests
  std::string HTTPSProxy;  // for https:// requests
  std::string NoProxy;     // comma-separated exclusions
  // Set when the process runs as a CGI program (REQUEST_METHOD is set): a
  // client can then inject HTTP_PROXY through a "Proxy:" request header, so
  // HTTP_PROXY is refused.
  bool CGI = false;
};

// Reads HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy, NO_PROXY/no_proxy and
// REQUEST_METHOD now.
ProxyConfig ProxyConfigFromEnvironment();

// A parsed ProxyConfig. Immutable; safe to share between threads.
class ProxySelector {
 public:
  explicit ProxySelector(const ProxyConfig& cfg);

  // The proxy URL text for a request to scheme://host:port (port empty means
  // the scheme's default; host without brackets), or none for a direct
  // connection. Proxy texts without a known scheme are taken as http://.
  base::Result<std::optional<std::string>> ProxyFor(std::string_view scheme, std::string_view host,
                                                    std::string_view port) const;

  // Whether a connection to host:port may go through a proxy at all.
  bool UseProxy(std::string_view host, std::string_view port) const;

 private:
  struct IPMatch {
    IPAddr ip;
    std::string port;
  };
  struct CIDRMatch {
    IPAddr ip;
    int bits;  // over the 16-byte form
    bool v4;
  };
  struct DomainMatch {
    std::string host;  // always starts with '.'
    std::string port;
    bool match_host;   // the bare domain matches too
  };
  std::optional<std::string> http_proxy_;
  std::optional<std::string> https_proxy_;
  bool cgi_ = false;
  bool match_all_ = false;
  std::vector<IPMatch> ips_;
  std::vector<CIDRMatch> cidrs_;
  std::vector<DomainMatch> domains_;
};

// The proxy for req from the process environment, read once at first use.
// This is the transport's default proxy selection.
base::Result<std::optional<std::string>> ProxyFromEnvironment(const ClientRequest& req);

}  // namespace tarnwick::net
