// Registry routes while the database is out, each handler over the same
// proxy, file storage and a loopback upstream that answers: a route that
// cannot answer without the database says "come back later" (503 with
// Retry-After), one that can answers without what the database adds, and
// neither logs a line of its own per request; the outage is said once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "core/fetch/fetcher.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "handlers/golang/handler.h"
#include "handlers/helm/handler.h"
#include "handlers/oci/handler.h"
#include "handlers/pub/handler.h"
#include "handlers/swift/handler.h"
#include "store/outage.h"
#include "support/swift_registry.h"
#include "support/unreachable_db.h"
#include "support/upstream.h"

namespace tarnwick::handler {
namespace {

class HandlersDuringOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!out.why().empty()) GTEST_SKIP() << out.why();
    proxy = NewProxy(&out.down.db(), out.store.get(), fetch::NewFetcher({fetch::WithHTTPClient(net::Client{})}), nullptr,
                     own.logger());
    proxy->CacheMetadata = true;
  }
  void TearDown() override {
    proxy.reset();  // waits for its streaming tasks, which use the store
  }

  testsupport::DatabaseDown out;
  testsupport::LogText own;  // the handlers' own logger
  testsupport::Upstream up;
  std::shared_ptr<Proxy> proxy;
};

TEST_F(HandlersDuringOutage, RoutesSayComeBackLaterOrServeWithoutItAndNoneLogsPerRequest) {
  testsupport::SwiftRegistry swift;
  swift.Add({"mona", "LinkedList", {{"1.0.0", "zip of 1.0.0", "// swift-tools-version:5.5\n", {}, ""}}, {}});
  auto cooling = std::make_shared<testing::clockCooldown>();
  cooling->now = [] { return testing::epoch(); };
  cooling->period = base::Hour * 24;
  proxy->Cooldown = cooling;
  up.Route("GET", "/example.com/m/@v/v1.0.0.info",
           testsupport::Reply{.body = "{\"Version\":\"v1.0.0\",\"Time\":\"2023-01-01T00:00:00Z\"}"});

  const std::string digest = "sha256:" + std::string(64, 'a');
  const std::map<std::string, std::string> helmRepos = {{"stable", up.URL() + "/stable/"}};
  struct Case {
    std::string_view what;
    std::shared_ptr<void> handler;  // what the routes call into
    net::Handler routes;
    std::string target;
    int status;
  };
  auto mounted = [](std::string_view what, auto handler, std::string target, int status) {
    net::Handler routes = handler->Routes();
    return Case{what, std::move(handler), std::move(routes), std::move(target), status};
  };
  const std::vector<Case> cases = {
      // A cached copy cannot be looked for: whether the stored archive is
      // the one to discard is not known either.
      mounted("pub archive", NewPubHandlerWithUpstream(proxy, "http://proxy.test/", up.URL()),
              "/packages/tw_colors/versions/2.0.0.tar.gz", 503),
      mounted("helm chart", NewHelmHandler(proxy, "http://proxy.test/", helmRepos),
              "/stable/charts/" + digest + "/nginx-1.0.0.tgz", 503),
      mounted("oci blob", NewContainerHandlerWithRegistry(proxy, "http://proxy.test/", up.URL()),
              "/library/alpine/blobs/" + digest, 503),
      // The publish time is read upstream and cannot be kept; the archive
      // after it cannot be looked for.
      mounted("go module under cooldown", NewGoHandlerWithUpstream(proxy, "http://proxy.test/", up.URL() + "/"),
              "/example.com/m/@v/v1.0.0.zip", 503),
      // The release list is served as upstream has it, and not kept.
      mounted("swift releases", NewSwiftHandler(proxy, "http://proxy.test/", swift.URL() + "/"), "/mona/LinkedList",
              200),
  };
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    for (const Case& c : cases) {
      testing::Recorder w =
          testing::serveEscaped(c.routes, c.target, {{"Accept", "application/vnd.swift.registry.v1+json"}});
      EXPECT_EQ(w.code, c.status) << c.what << " " << w.body.substr(0, 300);
      if (c.status == 503) {
        EXPECT_EQ(w.hdr.Get("Retry-After"), "5") << c.what;
      }
    }
  }

  const std::string text = own.str();
  EXPECT_EQ(own.count("level=WARN"), 0) << text;
  EXPECT_EQ(own.count("level=ERROR"), 0) << text;
  EXPECT_EQ(out.said.count("level=WARN"), 1) << out.said.str();
  EXPECT_EQ(out.said.count(testsupport::OutageLog::kBegan), 1) << out.said.str();
  outage::Database().Back();
  EXPECT_EQ(out.said.count("msg=\"database available again\""), 1) << out.said.str();
}

}  // namespace
}  // namespace tarnwick::handler
