// The outbound stack the server builds, exercised through its clients
// against loopback upstreams: shared holds over a real SQLite file,
// configured credentials across redirects, upstream access-log lines.
#include "server/upstream.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/io.h"
#include "config/accesslog.h"
#include "config/config.h"
#include "config/denylist.h"
#include "core/fetch/circuit_breaker.h"
#include "core/fetch/resolver.h"
#include "core/metrics/snapshot.h"
#include "core/httpclient/shared_holds.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "server/rule_sources.h"
#include "store/database/db.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace tarnwick::server {
namespace {

config::Config loopbackConfig() {
  config::Config cfg;
  cfg.Upstream.AllowLoopback = true;
  return cfg;
}

std::unique_ptr<database::DB> openDB(const std::string& path) {
  auto db = database::OpenOrCreate(path);
  EXPECT_TRUE(db) << db.error().Message();
  EXPECT_TRUE((*db)->MigrateSchema());
  return std::move(*db);
}

// Status of a GET through the client, or -1 with the error text in err.
int get(const net::Client& c, const std::string& url, std::string* err = nullptr,
        std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto req = net::NewClientRequest(base::Context(), "GET", url);
  for (auto& [k, v] : headers) req.Header.Set(k, v);
  auto resp = c.Do(req);
  if (!resp) {
    if (err) *err = resp.error().Message();
    return -1;
  }
  (void)base::ReadAll(*resp->Body);
  (void)resp->Body->Close();
  return resp->StatusCode;
}

TEST(UpstreamClients, AHoldReachesEveryInstanceOnTheDatabase) {
  testing::TempDir dir;
  std::string path = (dir.path() / "proxy.db").string();
  testsupport::Upstream up;
  up.Route("GET", "/pkg", {.status = 429, .retry_after = "120"});
  std::string host = "127.0.0.1:" + std::to_string(up.Port());

  auto dbA = openDB(path);
  auto a = newUpstreamClients(loopbackConfig(), upstreamDeps{{}, nullptr, dbA.get()}, {});
  EXPECT_EQ(get(a.metadata, up.URL() + "/pkg"), 429);

  std::map<std::string, base::Time> stored;
  ASSERT_TRUE(dbA->UpstreamHolds(base::Now(), stored));
  EXPECT_TRUE(stored.contains(host)) << "the hold was not published";

  // A second instance never talked to the host, yet refuses it, reports it
  // and tells the Proxy it is held.
  auto dbB = openDB(path);
  auto b = newUpstreamClients(loopbackConfig(), upstreamDeps{{}, nullptr, dbB.get()}, {});
  EXPECT_TRUE(b.gate->Holds().contains(host));
  EXPECT_FALSE(b.holds->Held(up.URL() + "/other"));
  std::string err;
  EXPECT_EQ(get(b.artifact, up.URL() + "/pkg", &err), -1);
  EXPECT_EQ(up.Hits("GET", "/pkg"), 1) << "the held host was contacted: " << err;

  // Without a database the hold stays with the instance that got it.
  auto c = newUpstreamClients(loopbackConfig(), upstreamDeps{}, {});
  EXPECT_TRUE(c.gate->Holds().empty());
  EXPECT_TRUE(c.holds->Held(up.URL() + "/pkg"));
}

TEST(UpstreamClients, CredentialsGoOnlyToTheConfiguredUpstream) {
  testsupport::Upstream registry, elsewhere;
  elsewhere.Route("GET", "/file", {.status = 200, .body = "x"});
  registry.Route("GET", "/moved", {.status = 302, .headers = {{"Location", elsewhere.URL() + "/file"}}});
  registry.Route("GET", "/doc", {.status = 200, .body = "{}"});

  config::Config cfg = loopbackConfig();
  cfg.Upstream.Auth[registry.URL() + "/"] = config::AuthConfig{.Type = "Bearer", .Token = "s3cret"};
  auto clients = newUpstreamClients(cfg, upstreamDeps{}, {});

  EXPECT_EQ(get(clients.metadata, registry.URL() + "/doc"), 200);
  EXPECT_EQ(get(clients.artifact, registry.URL() + "/moved"), 200);
  EXPECT_EQ(get(clients.metadata, registry.URL() + "/doc", nullptr, {{"Authorization", "Basic own"}}), 200);

  auto seen = registry.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer s3cret");
  EXPECT_EQ(seen[1].header.Get("Authorization"), "Bearer s3cret");
  EXPECT_EQ(seen[2].header.Get("Authorization"), "Basic own") << "a caller's own header was replaced";
  auto other = elsewhere.Requests();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].header.Get("Authorization"), "") << "credentials followed the redirect to another host";
}

// A breaker that trips and recovers between two scrapes of the metrics is
// still counted and logged: transitions are reported as they happen.
TEST(BreakerMonitor, ReportsEachTransitionAsItHappens) {
  auto logs = std::make_shared<std::string>();
  base::Logger logger(base::NewTextHandler([logs](std::string_view l) { *logs += l; }));
  auto ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000'000);
  auto breaking = fetch::NewCircuitBreakerFetcher(fetch::NewFetcher({}));
  breaking->SetClock([ns] { return base::MonoTime(base::Duration(ns->load())); });
  breaking->SetUniformSource([] { return 0.0; });
  // As the server wires it: the breakers own the monitor, the monitor only
  // looks at them, so neither keeps the other alive.
  auto monitor = std::make_shared<breakerMonitor>(
      [weak = std::weak_ptr(breaking)] {
        auto b = weak.lock();
        return b ? b->GetBreakerState() : std::map<std::string, std::string>{};
      },
      logger);
  breaking->SetTransitionObserver(
      [monitor](const std::string& key, fetch::Breaker::Transition t) { monitor->transition(key, t); });
  net::Client client;
  client.Transport = fetch::NewBreakerTransport(breaking, nullptr);

  testsupport::Upstream up;
  const std::string host = up.URL().substr(std::string("http://").size());
  auto series = [&](std::string_view family) {
    auto snap = metrics::Gather();
    EXPECT_TRUE(snap) << snap.error().Message();
    for (const metrics::Sample* x : snap->Sorted(family)) {
      if (x->Label("registry") == host) return x->Value;
    }
    return -1.0;
  };
  auto count = [&](std::string_view text) {
    int n = 0;
    for (size_t at = logs->find(text); at != std::string::npos; at = logs->find(text, at + 1)) ++n;
    return n;
  };

  up.Route("GET", "/a", {.status = 503});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(client, up.URL() + "/a"), 503);
  EXPECT_EQ(monitor->snapshot().at(host), "open");
  EXPECT_EQ(count("circuit breaker open, requests to this registry fail without contacting it"), 1) << *logs;
  up.Route("GET", "/a", {.status = 200, .body = "back"});
  *ns += std::chrono::duration_cast<base::Duration>(std::chrono::seconds(16)).count();
  EXPECT_EQ(get(client, up.URL() + "/a"), 200);

  // The first scrape after the recovery.
  EXPECT_EQ(series("proxy_circuit_breaker_trips_total"), 1);
  EXPECT_EQ(series("proxy_circuit_breaker_state"), 0);
  EXPECT_EQ(monitor->snapshot().at(host), "closed");
  EXPECT_EQ(count("circuit breaker half-open"), 1) << *logs;
  EXPECT_EQ(count("circuit breaker closed"), 1) << *logs;
  EXPECT_EQ(count("artifact fetches"), 0) << *logs;
}

TEST(UpstreamClients, AccessLogGetsUpstreamLinesWithoutSecrets) {
  testing::TempDir dir;
  testsupport::Upstream up;
  up.Route("GET", "/pkg", {.status = 200, .body = "ok"});
  up.Route("GET", "/busy", {.status = 429, .retry_after = "60"});
  auto log = accesslog::Logger::Open((dir.path() / "access.log").string());
  ASSERT_TRUE(log);
  auto clients = newUpstreamClients(loopbackConfig(), upstreamDeps{{}, log->get(), nullptr}, {});

  std::string base = up.URL();
  std::string withSecrets = "http://user:hunter2@" + base.substr(7) + "/pkg?token=abc#frag";
  EXPECT_EQ(get(clients.metadata, withSecrets), 200);
  EXPECT_EQ(get(clients.metadata, base + "/busy"), 429);
  // Refused by the gate: never sent, so no line.
  EXPECT_EQ(get(clients.metadata, base + "/busy"), -1);
  // A refused connection logs its error instead of a status.
  std::string err;
  EXPECT_EQ(get(clients.metadata, "http://u:hunter2@127.0.0.1:1/gone?token=abc", &err), -1);
  ASSERT_TRUE((*log)->Close());

  std::string text = dir.Read("access.log");
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 3u) << text;
  for (const std::string& l : lines) EXPECT_NE(l.find("\"event\":\"upstream\""), std::string::npos) << l;
  EXPECT_NE(lines[0].find("\"url\":\"" + base + "/pkg\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"status_code\":200"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"bytes\":2}"), std::string::npos) << "the body received: " << lines[0];
  EXPECT_NE(lines[1].find("\"status_code\":429"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"error\":"), std::string::npos) << lines[2];
  for (std::string_view secret : {"hunter2", "token", "abc", "frag"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "secret " << secret << " logged: " << text;
  }
}

TEST(MirrorResolvers, NpmRoutesPickUpstreamAndFilePrefix) {
  config::UpstreamConfig up;
  up.Cargo = "https://index.example";
  up.CargoDownload = "https://crates.example/dl";
  up.Npm = "https://npm.example";
  up.NpmRoutes = {{"@acme/*", "https://acme.example/npm/"},
                  {"@ACME/internal-*", "https://acme.example/npm"},
                  {"@other/*", "https://other.example"}};
  auto proxy = handler::NewProxy(nullptr, nullptr, nullptr, nullptr);
  configureMirrorResolvers(*proxy, up);
  ASSERT_TRUE(proxy->Resolver);
  EXPECT_EQ(proxy->Resolver->BaseURL("cargo"), "https://crates.example/dl");
  EXPECT_EQ(proxy->Resolver->BaseURL("npm"), "https://npm.example");
  ASSERT_TRUE(proxy->RouteFor);

  struct Case {
    std::string_view eco, name, url;  // url empty: no route
  };
  for (const Case& c : std::initializer_list<Case>{
           {"npm", "@acme/tools", "https://acme.example/npm"},
           {"npm", "@acme/internal-x", "https://acme.example/npm"},
           {"npm", "@Other/Thing", "https://other.example"},
           {"npm", "left-pad", ""},
           {"composer", "@acme/tools", ""},
       }) {
    auto r = proxy->RouteFor(c.eco, c.name);
    if (c.url.empty()) {
      EXPECT_FALSE(r) << c.eco << " " << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.eco << " " << c.name;
    EXPECT_EQ(r->FilenamePrefix, handler::RoutedFilenamePrefix(c.url)) << c.name;
    EXPECT_EQ(r->Resolver->BaseURL("npm"), c.url) << c.name;
    EXPECT_EQ(r->Resolver->BaseURL("cargo"), "https://crates.example/dl") << c.name;
  }

  auto plain = handler::NewProxy(nullptr, nullptr, nullptr, nullptr);
  configureMirrorResolvers(*plain, config::UpstreamConfig{});
  EXPECT_TRUE(plain->Resolver);
  EXPECT_FALSE(plain->RouteFor) << "no routes configured, yet a route lookup was installed";
}

TEST(Denylist, InstalledOnlyWhenValidAndNonEmpty) {
  auto proxy = handler::NewProxy(nullptr, nullptr, nullptr, nullptr);
  config::Config cfg;
  ASSERT_TRUE(ConfigureDenylist(cfg, *proxy, nullptr));
  EXPECT_FALSE(proxy->Denylist);

  cfg.Denylist.Packages = {"pkg:npm/left-pad@1.3.0"};
  ASSERT_TRUE(ConfigureDenylist(cfg, *proxy, nullptr));
  ASSERT_TRUE(proxy->Denylist);
  EXPECT_TRUE(proxy->Denylist->Denied("pkg:npm/left-pad@1.3.0"));

  cfg.Denylist.Packages = {"pkg:npm/left-pad"};
  auto st = ConfigureDenylist(cfg, *proxy, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("configuring denylist: ")) << st.error().Message();
}

}  // namespace
}  // namespace tarnwick::server
