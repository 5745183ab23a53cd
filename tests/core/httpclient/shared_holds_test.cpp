// Holds shared between instances through a real SQLite database, with the
// clock moved by the test.
#include "core/httpclient/shared_holds.h"

#include <gtest/gtest.h>

#include "core/client/errors.h"
#include "net/curl_transport.h"
#include "store/database/db.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace tarnwick::httpclient {
namespace {

const base::Time kStart = base::Time(std::chrono::seconds(1'800'000'000));

// A store that counts writes and can be told to fail, over the database.
class countingStore : public HoldStore {
 public:
  explicit countingStore(std::shared_ptr<HoldStore> inner) : inner_(std::move(inner)) {}
  base::Status PutUpstreamHold(std::string_view host, base::Time until) override {
    ++puts;
    return inner_->PutUpstreamHold(host, until);
  }
  base::Status UpstreamHolds(const base::Context& ctx, base::Time now, std::map<std::string, base::Time>& out) override {
    ++reads;
    if (failReads) {
      out = failWith;
      return base::Fail("database is locked");
    }
    return inner_->UpstreamHolds(ctx, now, out);
  }
  int puts = 0, reads = 0;
  bool failReads = false;
  std::map<std::string, base::Time> failWith;

 private:
  std::shared_ptr<HoldStore> inner_;
};

// One proxy instance: its gate stack over its own connection to the file.
struct Instance {
  database::DBPtr db;
  std::shared_ptr<countingStore> store;
  std::shared_ptr<client::RateLimitGate> gate;
  std::shared_ptr<SharedRateLimitGate> shared;
  base::Time now = kStart;
  std::vector<std::string> holdsSeen;

  explicit Instance(const std::string& path, bool with_store = true) {
    if (with_store) {
      auto opened = database::OpenOrCreate(path);
      EXPECT_TRUE(opened) << opened.error().Message();
      db = std::move(*opened);
      store = std::make_shared<countingStore>(DatabaseHoldStore(db.get()));
    }
    gate = client::NewRateLimitGate(std::make_shared<net::CurlTransport>(net::CurlTransportOptions{.Proxy = nullptr}));
    gate->Now = [this] { return now; };
    gate->OnHold = [this](const client::HoldEvent& e) { holdsSeen.push_back(e.Host); };
    shared = NewSharedRateLimitGate(gate, store, {});
    shared->Now = [this] { return now; };
  }

  std::string get(const std::string& url) {
    net::ClientRequest req = net::NewClientRequest({}, "GET", url);
    auto resp = shared->RoundTrip(req);
    if (!resp) return resp.error().Message();
    (void)resp->Body->Close();
    return std::to_string(resp->StatusCode);
  }
};

std::string hostOf(const testsupport::Upstream& up) { return "127.0.0.1:" + std::to_string(up.Port()); }

TEST(SharedRateLimitGate, AHoldReachesTheOtherInstance) {
  testing::TempDir dir;
  std::string path = (dir.path() / "holds.db").string();
  testsupport::Upstream up;
  up.Route("GET", "/busy", {.status = 429, .retry_after = "30"});
  up.Route("GET", "/fine", {.status = 200});
  Instance a(path), b(path);

  EXPECT_EQ(b.get(up.URL() + "/fine"), "200");  // b has loaded the (empty) holds
  EXPECT_EQ(a.get(up.URL() + "/busy"), "429");
  EXPECT_EQ(a.holdsSeen, (std::vector<std::string>{hostOf(up)}));  // the earlier OnHold still runs
  EXPECT_EQ(a.store->puts, 1);

  // Within the refresh interval b still uses its copy; after it, b refuses.
  b.now += std::chrono::seconds(1);
  EXPECT_EQ(b.get(up.URL() + "/fine"), "200");
  b.now += std::chrono::seconds(1);
  EXPECT_EQ(b.get(up.URL() + "/fine"), hostOf(up) + " is rate limiting requests, holding for 28s");
  EXPECT_EQ(up.Hits("GET", "/fine"), 2);
  EXPECT_EQ(b.shared->Held(up.URL() + "/any").error().Message(), hostOf(up) + " is rate limiting requests, holding for 28s");
  EXPECT_TRUE(base::Is(b.shared->Held(up.URL()).error(), client::ErrHeld));
  EXPECT_TRUE(b.shared->Held("https://other.example/"));
  EXPECT_TRUE(b.shared->Held("http://[::1"));

  // Once it ends, b goes through again.
  b.now += std::chrono::seconds(29);
  EXPECT_EQ(b.get(up.URL() + "/fine"), "200");
}

TEST(SharedRateLimitGate, PublishesOnlyWhenTheEndMovesLater) {
  testing::TempDir dir;
  testsupport::Upstream up;
  Instance a((dir.path() / "holds.db").string());
  up.Route("GET", "/busy", {.status = 429});
  // A slow request whose 429 lands after a quicker one's: the same end, so
  // one write.
  up.Route("GET", "/slow", [&](net::ResponseWriter& w, net::Request&) {
    EXPECT_EQ(a.get(up.URL() + "/busy"), "429");
    w.WriteHeader(429);
  });
  EXPECT_EQ(a.get(up.URL() + "/slow"), "429");
  EXPECT_EQ(a.holdsSeen.size(), 2u);
  EXPECT_EQ(a.store->puts, 1);
  // Later ends are written, earlier ones are not.
  a.shared->publish(hostOf(up), kStart + std::chrono::seconds(30));
  EXPECT_EQ(a.store->puts, 1);
  a.shared->publish(hostOf(up), kStart + std::chrono::seconds(61));
  EXPECT_EQ(a.store->puts, 2);
}

TEST(SharedRateLimitGate, HoldsReportTheLaterEndAndSurviveStoreFailures) {
  testing::TempDir dir;
  std::string path = (dir.path() / "holds.db").string();
  Instance a(path);
  // Another instance's hold sits in the database.
  ASSERT_TRUE(a.db->PutUpstreamHold("registry.example", kStart + std::chrono::minutes(10)));
  a.shared->publish("registry.example", kStart + std::chrono::minutes(5));
  a.shared->publish("mine.example", kStart + std::chrono::minutes(1));
  a.shared->Reload();
  auto holds = a.shared->Holds();
  EXPECT_EQ(holds["registry.example"], kStart + std::chrono::minutes(10));
  EXPECT_EQ(holds["mine.example"], kStart + std::chrono::minutes(1));

  // A failed read that still returns holds applies them.
  a.store->failReads = true;
  a.store->failWith = {{"third.example", kStart + std::chrono::minutes(3)}};
  a.shared->Reload();
  holds = a.shared->Holds();
  EXPECT_EQ(holds.count("third.example"), 1u);
  // The other instance's longer hold is gone with the old copy; our own
  // stay in force.
  EXPECT_EQ(holds["registry.example"], kStart + std::chrono::minutes(5));
  EXPECT_EQ(holds.count("mine.example"), 1u);

  // One that returns nothing keeps the last copy.
  a.store->failWith.clear();
  a.shared->Reload();
  EXPECT_EQ(a.shared->Holds().count("third.example"), 1u);

  // Reads are at most one per refresh interval unless forced.
  int reads = a.store->reads;
  a.now += std::chrono::seconds(2);
  (void)a.shared->Holds();
  (void)a.shared->Holds();
  EXPECT_EQ(a.store->reads, reads + 1);
}

TEST(SharedRateLimitGate, WithoutAStoreItIsTheLocalGate) {
  testsupport::Upstream up;
  up.Route("GET", "/busy", {.status = 429});
  Instance a("", false);
  EXPECT_EQ(a.get(up.URL() + "/busy"), "429");
  EXPECT_EQ(a.get(up.URL() + "/busy"), hostOf(up) + " is rate limiting requests, holding for 1m0s");
  EXPECT_EQ(a.shared->Holds(), (std::map<std::string, base::Time>{{hostOf(up), kStart + std::chrono::seconds(60)}}));
  a.shared->Reload();
  EXPECT_EQ(up.Hits("GET", "/busy"), 1);
}

}  // namespace
}  // namespace tarnwick::httpclient
