// Every web route while the database is out, through the router the server
// mounts: the JSON API and the archive endpoints answer 503 in their JSON
// error form, the pages with a page saying so, all with Retry-After; none
// logs a line of its own, and the outage is said once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/config.h"
#include "net/router.h"
#include "net/server.h"
#include "server/server.h"
#include "store/outage.h"
#include "store/storage/storage.h"
#include "support/http_test_client.h"
#include "support/unreachable_db.h"
#include "web/ui/ui.h"

namespace tarnwick::web {
namespace {

// Mounts the UI on a router whose database never answers, then serves that router on a loopback
// port. Each test starts from a fresh fixture.
class WebDuringOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    // DatabaseDown reports a reason when it could not set up the outage. The test is then skipped
    // rather than failed.
    if (!out.why().empty()) GTEST_SKIP() << out.why();
    cfg.CacheDelete = true;
    cfg.Listen = "127.0.0.1:0";
    // The pages log through pages, which must stay empty. The outage's own lines go to out.said.
    server::uiServices deps{.cfg = &cfg, .db = &out.down.db(), .storage = out.store.get(), .logger = pages.logger()};
    MountUI(router, deps);
    srv = std::make_unique<net::Server>(router.AsHandler());
    // Port 0 lets the system choose a free port, which srv->Port() reports.
    ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
    ASSERT_TRUE(srv->Start());
  }
  void TearDown() override {
    // srv is null when SetUp skipped or failed before creating it.
    if (srv) (void)srv->Shutdown(base::Context());
  }
  testsupport::RawResponse call(std::string_view method, std::string_view target) {
    auto c = testsupport::RawConn::Dial(srv->Port());
    EXPECT_TRUE(c);
    if (!c) return {};
    // An explicit zero Content-Length frames the DELETE requests, which carry no body.
    const std::string req =
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", method, target);
    EXPECT_TRUE(c->Send(req));
    auto r = c->ReadResponse();
    EXPECT_TRUE(r) << target;
    return r ? *r : testsupport::RawResponse{};
  }

  testsupport::DatabaseDown out;
  config::Config cfg;
  net::Router router;
  std::unique_ptr<net::Server> srv;
  testsupport::LogText pages;
};

TEST_F(WebDuringOutage, EveryRouteThatNeedsTheDatabaseSaysComeBackLater) {
  // The exact JSON error body, including its trailing newline.
  const std::string json = "{\"code\":\"DATABASE_UNAVAILABLE\",\"message\":\"database unavailable\"}\n";
  struct Case {
    std::string_view method, target;
    bool page;  // the HTML page, else the JSON error
  };
  const std::initializer_list<Case> cases = {
      {"GET", "/api/search?q=left", false},
      {"GET", "/api/packages", false},
      {"DELETE", "/api/cache/npm/left-pad/1.0.0", false},
      {"DELETE", "/ui/api/cache/npm/left-pad/1.0.0", false},
      {"GET", "/ui/api/browse/npm/left-pad/1.0.0", false},
      {"GET", "/ui/api/browse/npm/left-pad/1.0.0/file/package/index.js", false},
      {"GET", "/ui/api/compare/npm/left-pad/1.0.0/1.1.0", false},
      {"GET", "/ui/", true},
      {"GET", "/ui/search?q=left", true},
      {"GET", "/ui/packages?ecosystem=npm", true},
      {"GET", "/ui/package/npm/left-pad", true},
      {"GET", "/ui/package/npm/left-pad/1.0.0", true},
  };
  // Every route is called twice. The outage must still be logged only once, and the final count
  // must include both rounds.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const std::string what = fmt::format("{} {}", c.method, c.target);
      testsupport::RawResponse r = call(c.method, c.target);
      EXPECT_EQ(r.status, 503) << what << "\n" << r.body.substr(0, 300);
      EXPECT_EQ(r.header.Get("Retry-After"), "5") << what;
      if (c.page) {
        EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8") << what;
        EXPECT_NE(r.body.find("<title>Database unavailable - tarnwick proxy</title>"), std::string::npos) << what;
        EXPECT_NE(r.body.find("while the database is not answering"), std::string::npos) << what;
      } else {
        EXPECT_EQ(r.header.Get("Content-Type"), "application/json") << what;
        EXPECT_EQ(r.body, json) << what;
      }
    }
  }
  // Pages that need no database, or show what they have without it.
  for (std::string_view target : {"/ui/install", "/ui/analytics", "/ui/package/npm/left-pad/1.0.0/browse"}) {
    EXPECT_EQ(call("GET", target).status, 200) << target;
  }

  EXPECT_EQ(pages.str(), "") << "the pages logged the outage themselves";
  const std::string text = out.said.str();
  // A single WARN line marks the start of the outage, and no ERROR line may appear at all.
  EXPECT_EQ(out.said.count("level=WARN"), 1) << text;
  EXPECT_EQ(out.said.count(testsupport::OutageLog::kBegan), 1) << text;
  EXPECT_EQ(text.find("level=ERROR"), std::string::npos) << text;
  // Back() ends the outage, which writes a closing line with the number of requests turned away.
  outage::Database().Back();
  const std::string ended = out.said.str();
  // Twelve cases over two rounds give turned_away=24. The three 200 pages above add nothing to it.
  EXPECT_NE(ended.find(fmt::format(" turned_away={} ", 2 * cases.size())), std::string::npos) << ended;
}

}  // namespace
}  // namespace tarnwick::web
