// Proxy selection from the environment: a pure function of its settings.
#include <gtest/gtest.h>

#include <cstdlib>

#include "net/proxy_env.h"

namespace tarnwick::net {
namespace {

TEST(ProxySelector, NoProxyMatching) {
  struct Case {
    std::string no_proxy;
    std::string host;
    std::string port;
    bool use_proxy;
  };
  for (const Case& c : std::initializer_list<Case>{
           // Nothing excluded.
           {"", "example.com", "443", true},
           // Loopback and localhost never go through a proxy.
           {"", "localhost", "80", false},
           {"", "127.0.0.1", "80", false},
           {"", "127.8.9.10", "80", false},
           {"", "::1", "80", false},
           {"", "::ffff:127.0.0.1", "80", false},
           // A host name also covers its subdomains, but not look-alikes.
           {"example.com", "example.com", "443", false},
           {"example.com", "pkg.example.com", "443", false},
           {"example.com", "badexample.com", "443", true},
           {"EXAMPLE.com", "example.com", "443", false},
           // A leading dot (or "*.") means subdomains only.
           {".example.com", "example.com", "443", true},
           {".example.com", "a.b.example.com", "443", false},
           {"*.example.com", "example.com", "443", true},
           {"*.example.com", "a.example.com", "443", false},
           // "*" alone turns the proxy off for everything.
           {"*", "anything.org", "80", false},
           {"foo.org, *", "anything.org", "80", false},
           // Ports restrict an entry.
           {"example.com:8080", "example.com", "8080", false},
           {"example.com:8080", "example.com", "443", true},
           {".example.com:443", "x.example.com", "443", false},
           // IP addresses and CIDR ranges, IPv4 and IPv6.
           {"10.1.2.3", "10.1.2.3", "80", false},
           {"10.1.2.3", "10.1.2.4", "80", true},
           {"10.1.2.3:80", "10.1.2.3", "443", true},
           {"10.0.0.0/8", "10.200.0.1", "443", false},
           {"10.0.0.0/8", "11.0.0.1", "443", true},
           {"192.168.1.0/24", "192.168.1.77", "80", false},
           {"2001:db8::/32", "2001:db8:1::5", "443", false},
           {"2001:db8::/32", "2001:db9::5", "443", true},
           {"[2001:db8::1]:443", "2001:db8::1", "443", false},
           {"2001:db8::1", "2001:db8::1", "8443", false},
           // An IPv4 range does not match an IPv6 address and back.
           {"::/0", "10.0.0.1", "80", true},
           // A CIDR never matches a name.
           {"10.0.0.0/8", "ten.example", "80", true},
           // Blank and malformed entries are skipped, the rest still counts.
           {" , ,:80, other.org , example.com ", "example.com", "80", false},
           {"other.org", "example.com", "80", true},
       }) {
    ProxySelector sel(ProxyConfig{"http://proxy:3128", "http://proxy:3128", c.no_proxy});
    EXPECT_EQ(sel.UseProxy(c.host, c.port), c.use_proxy)
        << "NO_PROXY=" << c.no_proxy << " host=" << c.host << ":" << c.port;
  }
}

TEST(ProxySelector, ChoosesByScheme) {
  struct Case {
    ProxyConfig cfg;
    std::string scheme, host, port;
    std::optional<std::string> want;
    bool fails = false;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"http://hp:1", "http://sp:2", ""}, "http", "example.com", "", "http://hp:1"},
           {{"http://hp:1", "http://sp:2", ""}, "https", "example.com", "", "http://sp:2"},
           {{"http://hp:1", "", ""}, "https", "example.com", "", std::nullopt},
           {{"http://hp:1", "http://sp:2", ""}, "ftp", "example.com", "", std::nullopt},
           // A bare host:port is an HTTP proxy; socks5 resolves on the proxy.
           {{"proxy.corp:3128", "", ""}, "http", "example.com", "", "http://proxy.corp:3128"},
           {{"10.0.0.5:3128", "", ""}, "http", "example.com", "", "http://10.0.0.5:3128"},
           {{"", "HTTPS://sp:2", ""}, "https", "example.com", "", "https://sp:2"},
           {{"", "socks5://s:1080", ""}, "https", "example.com", "", "socks5h://s:1080"},
           // NO_PROXY matches the request's port, the scheme's default when absent.
           {{"http://hp:1", "", "example.com:80"}, "http", "example.com", "", std::nullopt},
           {{"http://hp:1", "", "example.com:80"}, "http", "example.com", "8080", "http://hp:1"},
           {{"http://hp:1", "", ""}, "http", "LOCALHOST", "", std::nullopt},
           // Under CGI a client can set HTTP_PROXY through a header: refused.
           {{"http://hp:1", "http://sp:2", "", true}, "http", "example.com", "", std::nullopt, true},
           {{"http://hp:1", "http://sp:2", "", true}, "https", "example.com", "", "http://sp:2"},
       }) {
    ProxySelector sel(c.cfg);
    auto got = sel.ProxyFor(c.scheme, c.host, c.port);
    std::string label = c.scheme + "://" + c.host + ":" + c.port + " http=" + c.cfg.HTTPProxy + " https=" + c.cfg.HTTPSProxy;
    if (c.fails) {
      EXPECT_FALSE(got) << label;
      continue;
    }
    ASSERT_TRUE(got) << label << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << label;
  }
}

TEST(ProxyConfigFromEnvironment, UpperCaseWinsAndCGIIsNoticed) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(n);
  }
  ::setenv("HTTP_PROXY", "http://upper:1", 1);
  ::setenv("http_proxy", "http://lower:1", 1);
  ::setenv("https_proxy", "http://lower:2", 1);
  ::setenv("no_proxy", ".internal", 1);
  ProxyConfig cfg = ProxyConfigFromEnvironment();
  EXPECT_EQ(cfg.HTTPProxy, "http://upper:1");
  EXPECT_EQ(cfg.HTTPSProxy, "http://lower:2");
  EXPECT_EQ(cfg.NoProxy, ".internal");
  EXPECT_FALSE(cfg.CGI);
  ::setenv("REQUEST_METHOD", "GET", 1);
  EXPECT_TRUE(ProxyConfigFromEnvironment().CGI);
  for (const Saved& s : saved) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
}

}  // namespace
}  // namespace tarnwick::net
