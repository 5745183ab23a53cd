// The address guard: its verdict table, and a guarded client against real
// loopback servers, with names resolved by a test lookup.
#include "core/safehttp/safehttp.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/io.h"
#include "net/client_rawserver.h"
#include "support/upstream.h"

namespace tarnwick::safehttp {
namespace {

using net::testing::RawConn;
using net::testing::RawRequest;
using net::testing::RawServer;
using net::testing::Respond;

// Turns one guard decision into a string for table comparison: "ok" when the returned status is a
// success, else the refusal message, so the expected column can hold either.
std::string verdict(const Options& o, std::string_view host, std::string_view ip) {
  auto addr = net::ParseIP(ip);
  // A typo in the table shows up as its own mismatch naming the address, rather than as an empty
  // or default address being judged.
  if (!addr) return "bad test address " + std::string(ip);
  // A fresh checker is built per case from the given options, so no case depends on what an
  // earlier one did.
  base::Status s = NewHostIPChecker(o).Check(host, *addr);
  return s ? "ok" : s.error().Message();
}

TEST(HostIPChecker, ClassifiesAddressesInTableOrder) {
  const Options strict;
  // Lets loopback through while the private and CGNAT rows below still refuse.
  const Options loopback{.AllowLoopback = true};
  // Allows both loopback and private ranges, which isolates the classes that stay refused under
  // any options: unspecified, link-local and multicast.
  const Options all{.AllowLoopback = true, .AllowPrivate = true};
  // The cases under this option show its entries being matched loosely: surrounding spaces, letter
  // case, a trailing dot, a port and IPv6 brackets are all dropped, so "registry.internal:443" and
  // "REGISTRY.internal." both match.
  const Options listed{.AllowPrivateHosts = {"  Registry.Internal.:8443 ", "[fd00::1]", ""}};
  struct Case {
    const Options* opts;
    std::string_view host, ip, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {&strict, "h", "127.0.0.1", "safehttp: refusing to connect to 127.0.0.1 (loopback)"},
           {&strict, "h", "127.255.0.9", "safehttp: refusing to connect to 127.255.0.9 (loopback)"},
           {&strict, "h", "::1", "safehttp: refusing to connect to ::1 (loopback)"},
           {&loopback, "h", "127.0.0.1", "ok"},
           {&loopback, "h", "::1", "ok"},
           // Unspecified and link-local are refused whatever is allowed.
           {&all, "h", "0.0.0.0", "safehttp: refusing to connect to 0.0.0.0 (unspecified)"},
           {&all, "h", "::", "safehttp: refusing to connect to :: (unspecified)"},
           {&all, "h", "169.254.169.254", "safehttp: refusing to connect to 169.254.169.254 (link-local)"},
           {&all, "h", "fe80::1", "safehttp: refusing to connect to fe80::1 (link-local)"},
           {&all, "h", "febf::1", "safehttp: refusing to connect to febf::1 (link-local)"},
           {&all, "h", "224.0.0.251", "safehttp: refusing to connect to 224.0.0.251 (link-local)"},
           {&all, "h", "ff02::fb", "safehttp: refusing to connect to ff02::fb (link-local)"},
           {&all, "h", "ff01::1", "safehttp: refusing to connect to ff01::1 (multicast)"},
           {&all, "h", "ff05::2", "safehttp: refusing to connect to ff05::2 (multicast)"},
           {&all, "h", "224.0.1.1", "safehttp: refusing to connect to 224.0.1.1 (multicast)"},
           {&all, "h", "239.255.255.250", "safehttp: refusing to connect to 239.255.255.250 (multicast)"},
           {&strict, "h", "10.0.0.1", "safehttp: refusing to connect to 10.0.0.1 (private)"},
           {&strict, "h", "172.16.0.1", "safehttp: refusing to connect to 172.16.0.1 (private)"},
           {&strict, "h", "172.31.255.255", "safehttp: refusing to connect to 172.31.255.255 (private)"},
           {&strict, "h", "192.168.1.1", "safehttp: refusing to connect to 192.168.1.1 (private)"},
           {&strict, "h", "fc00::1", "safehttp: refusing to connect to fc00::1 (private)"},
           {&strict, "h", "fdff::1", "safehttp: refusing to connect to fdff::1 (private)"},
           {&strict, "h", "100.64.0.1", "safehttp: refusing to connect to 100.64.0.1 (CGNAT)"},
           {&strict, "h", "100.127.255.255", "safehttp: refusing to connect to 100.127.255.255 (CGNAT)"},
           // An IPv4 address in mapped form is judged and named as IPv4.
           {&strict, "h", "::ffff:10.0.0.1", "safehttp: refusing to connect to 10.0.0.1 (private)"},
           {&all, "h", "::ffff:169.254.169.254", "safehttp: refusing to connect to 169.254.169.254 (link-local)"},
           {&strict, "h", "::ffff:7f00:1", "safehttp: refusing to connect to 127.0.0.1 (loopback)"},
           // IPv4 carried inside IPv6 for a translator or tunnel (compatible
           // and translated forms, NAT64, 6to4, Teredo) is judged by the
           // IPv4 address it reaches.
           {&strict, "h", "::127.0.0.1", "safehttp: refusing to connect to ::7f00:1 (loopback)"},
           {&strict, "h", "::10.0.0.1", "safehttp: refusing to connect to ::a00:1 (private)"},
           {&strict, "h", "64:ff9b::10.0.0.1", "safehttp: refusing to connect to 64:ff9b::a00:1 (private)"},
           {&all, "h", "64:ff9b::169.254.169.254", "safehttp: refusing to connect to 64:ff9b::a9fe:a9fe (link-local)"},
           {&strict, "h", "64:ff9b::100.64.0.1", "safehttp: refusing to connect to 64:ff9b::6440:1 (CGNAT)"},
           {&strict, "h", "2002:a00:1::1", "safehttp: refusing to connect to 2002:a00:1::1 (private)"},
           {&strict, "h", "2002:7f00:1::", "safehttp: refusing to connect to 2002:7f00:1:: (loopback)"},
           {&all, "h", "2002:a9fe:a9fe::1", "safehttp: refusing to connect to 2002:a9fe:a9fe::1 (link-local)"},
           {&loopback, "h", "::127.0.0.1", "ok"},
           // The translated form ::ffff:0:a.b.c.d.
           {&strict, "h", "::ffff:0:127.0.0.1", "safehttp: refusing to connect to ::ffff:0:7f00:1 (loopback)"},
           {&all, "h", "::ffff:0:169.254.169.254", "safehttp: refusing to connect to ::ffff:0:a9fe:a9fe (link-local)"},
           {&strict, "h", "::ffff:0:8.8.8.8", "ok"},
           // Teredo: the server (bytes 4-7) and the client, inverted (12-15).
           {&strict, "h", "2001:0:a00:1::ffff:ffff", "safehttp: refusing to connect to 2001:0:a00:1::ffff:ffff (unspecified)"},
           {&strict, "h", "2001:0:808:808::80ff:fffe", "safehttp: refusing to connect to 2001:0:808:808::80ff:fffe (loopback)"},
           {&strict, "h", "2001:0:a00:1::f7f7:f7f7", "safehttp: refusing to connect to 2001:0:a00:1::f7f7:f7f7 (private)"},
           {&all, "h", "2001:0:808:808::5601:5601", "safehttp: refusing to connect to 2001:0:808:808::5601:5601 (link-local)"},
           {&strict, "h", "2001:0:4136:e378:8000:63bf:f7f7:f7f7", "ok"},
           {&strict, "h", "2001:db8::1", "ok"},
           // Local-use NAT64 is the operator's own translator: private,
           // unless the /96 layout carries a stricter class.
           {&strict, "h", "64:ff9b:1::8.8.8.8", "safehttp: refusing to connect to 64:ff9b:1::808:808 (private)"},
           {&strict, "h", "64:ff9b:1:808:8:800::", "safehttp: refusing to connect to 64:ff9b:1:808:8:800:: (private)"},
           {&listed, "registry.internal", "64:ff9b:1::127.0.0.1", "safehttp: refusing to connect to 64:ff9b:1::7f00:1 (loopback)"},
           {&all, "h", "64:ff9b:1::169.254.169.254", "safehttp: refusing to connect to 64:ff9b:1::a9fe:a9fe (link-local)"},
           {&all, "h", "64:ff9b:1::8.8.8.8", "ok"},
           {&listed, "registry.internal", "64:ff9b:1::10.1.2.3", "ok"},
           {&strict, "h", "64:ff9b:2::8.8.8.8", "ok"},
           {&strict, "h", "64:ff9b::8.8.8.8", "ok"},
           {&strict, "h", "2002:808:808::1", "ok"},
           {&all, "h", "10.0.0.1", "ok"},
           {&all, "h", "100.64.0.1", "ok"},
           // Just outside the ranges.
           {&strict, "h", "100.128.0.1", "ok"},
           {&strict, "h", "100.63.255.255", "ok"},
           {&strict, "h", "172.15.255.255", "ok"},
           {&strict, "h", "172.32.0.0", "ok"},
           {&strict, "h", "169.253.255.255", "ok"},
           {&strict, "h", "fe00::1", "ok"},
           {&strict, "h", "8.8.8.8", "ok"},
           {&strict, "h", "2606:4700::1111", "ok"},
           // Listed hosts may reach private and CGNAT addresses, never loopback.
           {&listed, "registry.internal", "10.1.2.3", "ok"},
           {&listed, "REGISTRY.internal.", "100.64.1.1", "ok"},
           {&listed, "registry.internal:443", "192.168.0.7", "ok"},
           {&listed, "fd00::1", "fd00::1", "ok"},
           {&listed, "registry.internal", "127.0.0.1", "safehttp: refusing to connect to 127.0.0.1 (loopback)"},
           {&listed, "registry.internal", "169.254.1.1", "safehttp: refusing to connect to 169.254.1.1 (link-local)"},
           {&listed, "other.internal", "10.1.2.3", "safehttp: refusing to connect to 10.1.2.3 (private)"},
       }) {
    // The host and IP are streamed on failure because many rows share the same expected text and
    // would otherwise be hard to tell apart.
    EXPECT_EQ(verdict(*c.opts, c.host, c.ip), c.want) << c.host << " " << c.ip;
  }
}

// Names are resolved by a table for the duration of a test.
class GuardedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is consulted first. Names not ending in ".test" fall back to the real resolver so
    // that numeric spellings still resolve. Any other unlisted ".test" name fails with the "no
    // such host" text that the unknown.test case expects.
    SetLookup([this](const base::Context&, std::string_view host) -> base::Result<std::vector<std::string>> {
      // names_ is shared between this lookup and Name(), so both take mu_ before touching it.
      std::lock_guard lk(mu_);
      auto it = names_.find(std::string(host));
      // The vector is returned by value. An entry registered as empty succeeds with no addresses,
      // which the guard then reports as "no addresses resolved".
      if (it != names_.end()) return it->second;
      // Numeric spellings ("127.1") resolve as the system reads them.
      if (!host.ends_with(".test")) return net::LookupHost(base::Context{}, host);
      return base::Fail("lookup " + std::string(host) + ": no such host");
    });
  }
  // Clears the installed lookup so this fixture's table does not outlive the test.
  void TearDown() override { SetLookup(nullptr); }

  void Name(std::string host, std::vector<std::string> addrs) {
    std::lock_guard lk(mu_);
    names_[std::move(host)] = std::move(addrs);
  }

  // A base client that ignores the environment's proxies.
  static net::Client direct() {
    net::Client c;
    // With no proxy, each request connects straight to its target, so the guard judges the
    // target's own address rather than a proxy's (compare the proxy test below).
    c.Transport = std::make_shared<net::CurlTransport>(net::CurlTransportOptions{.Proxy = nullptr});
    return c;
  }

  // Flattens any outcome into one comparable string. A request error yields its message, and a
  // response yields "status body". A body read error takes the place of the body.
  static std::string get(const net::Client& c, const std::string& url) {
    auto resp = c.Get({}, url);
    if (!resp) return resp.error().Message();
    // The whole body is read before Close, and the close result is ignored because only status and
    // body are compared.
    auto body = base::ReadAll(*resp->Body);
    (void)resp->Body->Close();
    return std::to_string(resp->StatusCode) + " " + (body ? *body : body.error().Message());
  }

  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> names_;
};

TEST_F(GuardedClient, EverySpellingOfLoopbackIsRefusedWhereCurlConnects) {
  testsupport::Upstream up;
  up.Route("GET", "/x", {.status = 200, .body = "reached"});
  std::string port = std::to_string(up.Port());
  Name("upstream.test", {"127.0.0.1"});
  net::Client base = direct();
  // Built with default options, so it refuses loopback. open differs only in allowing it, and both
  // share base's transport settings.
  net::Client strict = New(&base, {});
  net::Client open = New(&base, {.AllowLoopback = true});
  // curl reads several of these as numbers itself, without asking any
  // resolver; the check at socket time catches them all.
  for (std::string host : {"127.0.0.1", "127.1", "2130706433", "0x7f000001", "0177.0.0.1", "[::ffff:127.0.0.1]",
                           "upstream.test"}) {
    std::string url = "http://" + host + ":" + port + "/x";
    EXPECT_EQ(get(strict, url), "Get \"" + url + "\": safehttp: refusing to connect to 127.0.0.1 (loopback)") << host;
    // The open client reaches the upstream once per spelling.
    EXPECT_EQ(get(open, url), "200 reached") << host;
  }
  // Only the strict client tries ::1, so the request is refused before any connection whether or
  // not the upstream listens on IPv6.
  EXPECT_EQ(get(strict, "http://[::1]:" + port + "/x"),
            "Get \"http://[::1]:" + port + "/x\": safehttp: refusing to connect to ::1 (loopback)");
  // Seven hits, one per spelling through the open client. Strict requests never arrive.
  EXPECT_EQ(up.Hits("GET", "/x"), 7);
}

TEST_F(GuardedClient, TriesEveryResolvedAddressAndReportsTheLastRefusal) {
  testsupport::Upstream up;
  up.Route("GET", "/x", {.status = 200, .body = "reached"});
  std::string port = std::to_string(up.Port());
  Name("mixed.test", {"10.0.0.1", "127.0.0.1"});
  Name("refused.test", {"127.0.0.1", "10.0.0.1"});
  Name("empty.test", {});
  net::Client base = direct();
  net::Client c = New(&base, {.AllowLoopback = true});
  EXPECT_EQ(get(c, "http://mixed.test:" + port + "/x"), "200 reached");

  net::Client strict = New(&base, {});
  std::string url = "http://refused.test:" + port + "/x";
  EXPECT_EQ(get(strict, url), "Get \"" + url + "\": safehttp: refusing to connect to 10.0.0.1 (private)");
  url = "http://empty.test:" + port + "/x";
  EXPECT_EQ(get(strict, url), "Get \"" + url + "\": safehttp: no addresses resolved for empty.test");
  url = "http://unknown.test:" + port + "/x";
  EXPECT_EQ(get(strict, url), "Get \"" + url + "\": lookup unknown.test: no such host");
  // The single hit comes from mixed.test. Every other request was stopped before connecting.
  EXPECT_EQ(up.Hits("GET", "/x"), 1);
}

TEST_F(GuardedClient, RedirectsAreCheckedHopByHop) {
  testsupport::Upstream up;
  std::string port = std::to_string(up.Port());
  up.Route("GET", "/ftp", {.status = 302, .headers = {{"Location", "ftp://files.example/x"}}});
  up.Route("GET", "/meta", {.status = 302, .headers = {{"Location", "http://169.254.169.254/latest/"}}});
  up.Route("GET", "/private", {.status = 301, .headers = {{"Location", "http://10.0.0.1:" + port + "/x"}}});
  // A relative Location resolves against the upstream's own loopback URL, which this client
  // permits.
  up.Route("GET", "/hop", {.status = 307, .headers = {{"Location", "/x"}}});
  up.Route("GET", "/x", {.status = 200, .body = "reached"});
  up.Route("GET", "/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  net::Client base = direct();
  net::Client c = New(&base, {.AllowLoopback = true});
  std::string u = up.URL();

  EXPECT_EQ(get(c, u + "/hop"), "200 reached");
  // The scheme is refused before any lookup or connection, and the error quotes the redirect
  // target, not the original URL.
  EXPECT_EQ(get(c, u + "/ftp"), "Get \"ftp://files.example/x\": safehttp: refusing redirect to scheme \"ftp\"");
  // Link-local stays refused even though this client allows loopback.
  EXPECT_EQ(get(c, u + "/meta"),
            "Get \"http://169.254.169.254/latest/\": safehttp: refusing to connect to 169.254.169.254 (link-local)");
  EXPECT_EQ(get(c, u + "/private"),
            "Get \"http://10.0.0.1:" + port + "/x\": safehttp: refusing to connect to 10.0.0.1 (private)");
  // Each /loop answer is another redirect. The server sees ten requests: the first plus nine
  // followed redirects, and the tenth redirect is the one refused.
  EXPECT_EQ(get(c, u + "/loop"), "Get \"" + u + "/loop\": safehttp: stopped after 10 redirects");
  EXPECT_EQ(up.Hits("GET", "/loop"), 10);
}

TEST_F(GuardedClient, ProxiedTargetsAreCheckedAndSoIsTheProxy) {
  std::mutex mu;
  std::vector<std::string> at_proxy;
  // Plays an HTTP proxy that records the request target of each request it receives and answers
  // every one with 200 "via proxy".
  RawServer proxy([&](RawConn& conn) {
    RawRequest r;
    // Keeps reading requests from the same connection, so reused connections are served too.
    while (conn.ReadRequest(r)) {
      {
        std::lock_guard lk(mu);
        at_proxy.push_back(r.target);
      }
      // Stops serving this connection once a write fails.
      if (!conn.Write(Respond(200, "OK", "via proxy"))) return;
    }
  });
  Name("private.test", {"203.0.113.9", "10.9.9.9"});
  Name("public.test", {"203.0.113.9"});
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  net::Client base;
  base.Transport = std::make_shared<net::CurlTransport>(net::CurlTransportOptions{
      .Proxy = [&](const net::ClientRequest&) -> base::Result<std::optional<std::string>> { return proxy_url; }});
  net::Client c = New(&base, {.AllowLoopback = true});

  // Only the proxy can resolve this name: let through.
  EXPECT_EQ(get(c, "http://only-the-proxy-knows.test/a"), "200 via proxy");
  EXPECT_EQ(get(c, "http://public.test/b"), "200 via proxy");
  EXPECT_EQ(get(c, "http://private.test/c"),
            "Get \"http://private.test/c\": safehttp: refusing to connect to 10.9.9.9 (private)");
  // A literal private IP target is refused even though only the proxy would connect to it.
  EXPECT_EQ(get(c, "http://192.168.4.4/d"),
            "Get \"http://192.168.4.4/d\": safehttp: refusing to connect to 192.168.4.4 (private)");
  // The proxy's own address passes the gate too.
  net::Client strict = New(&base, {});
  EXPECT_EQ(get(strict, "http://public.test/e"),
            "Get \"http://public.test/e\": safehttp: refusing to connect to 127.0.0.1 (loopback)");
  std::lock_guard lk(mu);
  // Only the two allowed requests reached the proxy. Refused ones were never sent.
  EXPECT_EQ(at_proxy, (std::vector<std::string>{"http://only-the-proxy-knows.test/a", "http://public.test/b"}));
}

TEST_F(GuardedClient, LeavesTheBaseClientAsItWas) {
  testsupport::Upstream up;
  up.Route("GET", "/x", {.status = 200, .body = "reached"});
  net::Client base = direct();
  base.Timeout = std::chrono::seconds(7);
  auto before = base.Transport;
  // New copies base's settings such as Timeout into a new client with its own transport. base
  // keeps its transport and gains no redirect check, so it still reaches loopback while c refuses
  // it.
  net::Client c = New(&base, {});
  EXPECT_EQ(c.Timeout, std::chrono::seconds(7));
  EXPECT_NE(c.Transport, before);
  EXPECT_EQ(base.Transport, before);
  EXPECT_FALSE(base.CheckRedirect);
  EXPECT_EQ(get(base, up.URL() + "/x"), "200 reached");
  EXPECT_NE(get(c, up.URL() + "/x").find("(loopback)"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::safehttp
