// Name lookups: the shared cache on its own, and the curl transport that
// resolves through it only when it opens a new connection.
#include "net/dns_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "base/sync.h"
#include "net/client.h"
#include "net/client_rawserver.h"
#include "net/curl_transport.h"

namespace tarnwick::net {
namespace {

using testing::RawConn;
using testing::RawRequest;
using testing::RawServer;
using testing::Respond;
using Addrs = std::vector<std::string>;

// A resolver seam that counts its lookups and answers from a table; a name
// missing from the table fails as the system resolver's temporary failure.
// While held, every lookup blocks until released. A cache refreshes an
// expired answer on a thread of its own, which may still call the resolver
// after the test that made it has ended: the resolver waits for calls in
// progress when it goes, and later ones fail without touching it.
struct FakeResolver {
  std::atomic<int> lookups{0};
  std::mutex mu;
  std::map<std::string, Addrs> table;
  std::shared_ptr<base::Event> gate;  // set when lookups may proceed
  std::shared_ptr<base::Event> entered = std::make_shared<base::Event>();
  struct life {
    std::mutex mu;
    std::condition_variable idle;
    bool alive = true;
    int calls = 0;
  };
  std::shared_ptr<life> life_ = std::make_shared<life>();

  ~FakeResolver() {
    release();
    std::unique_lock lk(life_->mu);
    life_->alive = false;
    life_->idle.wait(lk, [&] { return life_->calls == 0; });
  }

  Resolver fn() {
    return [this, l = life_](const base::Context&, std::string_view host) -> base::Result<Addrs> {
      {
        std::lock_guard lk(l->mu);
        if (!l->alive) return base::Failf("lookup {}: the test's resolver is gone", host);
        l->calls++;
      }
      auto got = lookup(host);
      std::lock_guard lk(l->mu);
      if (--l->calls == 0) l->idle.notify_all();
      return got;
    };
  }
  base::Result<Addrs> lookup(std::string_view host) {
    lookups++;
    entered->Set();
    std::shared_ptr<base::Event> g;
    {
      std::lock_guard lk(mu);
      g = gate;
    }
    if (g) g->Wait();
    std::lock_guard lk(mu);
    auto it = table.find(std::string(host));
    if (it == table.end()) return base::Failf("lookup {}: Temporary failure in name resolution", host);
    return it->second;
  }
  void set(const std::string& host, Addrs a) {
    std::lock_guard lk(mu);
    if (a.empty()) {
      table.erase(host);
    } else {
      table[host] = std::move(a);
    }
  }
  void hold() {
    std::lock_guard lk(mu);
    gate = std::make_shared<base::Event>();
    entered = std::make_shared<base::Event>();
  }
  void release() {
    std::lock_guard lk(mu);
    if (gate) gate->Set();
    gate.reset();
  }
};

// ---- the cache ----

TEST(DNSCache, OneLookupPerNameForAnyNumberOfWaiters) {
  FakeResolver r;
  r.set("a.test", {"192.0.2.1"});
  r.hold();
  DNSCache cache(r.fn());
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      auto got = cache.Lookup({}, "a.test");
      if (got && *got == Addrs{"192.0.2.1"}) answered++;
    });
  }
  r.entered->Wait();
  r.release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 16);
  EXPECT_EQ(r.lookups.load(), 1);
  // Fresh answers need no lookup at all.
  EXPECT_TRUE(cache.Lookup({}, "a.test"));
  EXPECT_EQ(r.lookups.load(), 1);
}

TEST(DNSCache, FailuresAreRememberedBrieflyAndSaySo) {
  FakeResolver r;
  DNSCache cache(r.fn(), {.NegativeTTL = std::chrono::hours(1)});
  for (int i = 0; i < 3; ++i) {
    auto got = cache.Lookup({}, "down.test");
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrNameResolution));
    EXPECT_EQ(got.error().Message(), "lookup down.test: Temporary failure in name resolution");
  }
  EXPECT_EQ(r.lookups.load(), 1) << "a failure is repeated, not asked again";

  // Without a negative period, the next caller asks again.
  DNSCache eager(r.fn(), {.NegativeTTL = {}});
  EXPECT_FALSE(eager.Lookup({}, "down.test"));
  EXPECT_FALSE(eager.Lookup({}, "down.test"));
  EXPECT_EQ(r.lookups.load(), 3);
}

TEST(DNSCache, AnExpiredAnswerServesWhileItsRefreshFails) {
  FakeResolver r;
  r.set("a.test", {"192.0.2.1"});
  DNSCache cache(r.fn(), {.TTL = {}, .NegativeTTL = std::chrono::hours(1)});
  ASSERT_TRUE(cache.Lookup({}, "a.test"));
  r.set("a.test", {});  // the resolver starts failing
  for (int i = 0; i < 5; ++i) {
    auto got = cache.Lookup({}, "a.test");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, Addrs{"192.0.2.1"});
  }
  // At most one refresh ran behind the old answer (it may not have started
  // yet); its failure holds the next ones back for the negative period.
  EXPECT_LE(r.lookups.load(), 2);

  // Once the old answer is too old to serve, callers wait for the lookup
  // and get its failure.
  DNSCache strict(r.fn(), {.TTL = {}, .NegativeTTL = {}, .MaxStale = {}});
  r.set("b.test", {"192.0.2.2"});
  ASSERT_TRUE(strict.Lookup({}, "b.test"));
  r.set("b.test", {});
  auto refresh = strict.Lookup({}, "b.test");
  ASSERT_FALSE(refresh);
  EXPECT_TRUE(base::Is(refresh.error(), ErrNameResolution));
}

TEST(DNSCache, ACallerWaitsOnlyAsLongAsItsContextAllows) {
  FakeResolver r;
  r.set("slow.test", {"192.0.2.1"});
  r.hold();
  DNSCache cache(r.fn());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(20));
  auto got = cache.Lookup(ctx, "slow.test");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded));
  // The lookup it left goes on and fills the cache for the next caller.
  r.release();
  auto later = cache.Lookup({}, "slow.test");
  ASSERT_TRUE(later);
  EXPECT_EQ(r.lookups.load(), 1);

  // SetLookup forgets every answer.
  cache.SetLookup(r.fn());
  ASSERT_TRUE(cache.Lookup({}, "slow.test"));
  EXPECT_EQ(r.lookups.load(), 2);
}

// ---- the transport ----

struct Served {
  std::atomic<int> requests{0};
  RawServer srv{[this](RawConn& c) {
    RawRequest req;
    while (c.ReadRequest(req)) {
      requests++;
      if (!c.Write(Respond(200, "OK", "ok"))) return;
    }
  }};
  std::string url(const std::string& host) const { return "http://" + host + ":" + std::to_string(srv.port()) + "/x"; }
};

CurlTransportOptions through(const std::shared_ptr<DNSCache>& dns) {
  CurlTransportOptions o;
  o.Proxy = nullptr;
  o.DNS = dns;
  o.MaxIdleConnsPerHost = 64;
  return o;
}

base::Status get(CurlTransport& t, const std::string& url, const base::Context& ctx = {}) {
  ClientRequest req = NewClientRequest(ctx, "GET", url);
  auto resp = t.RoundTrip(req);
  if (!resp) return base::Fail(resp.error());
  auto body = base::ReadAll(*resp->Body);
  if (!body) return base::Fail(body.error());
  return base::Ok();
}

TEST(CurlTransportLookups, AThousandRequestsToOneHostCostOneLookup) {
  Served up;
  for (int concurrency : {1, 32}) {
    SCOPED_TRACE(concurrency);
    FakeResolver r;
    r.set("registry.test", {"127.0.0.1"});
    // One at a time, the answer is due for a refresh at every use: only a
    // transport that consults the cache for new connections alone, never
    // for a pooled one, gets by with one lookup.
    DNSCacheOptions o;
    if (concurrency == 1) o.TTL = {};
    CurlTransport t(through(std::make_shared<DNSCache>(r.fn(), o)));
    const int per = 1000 / concurrency;
    const int accepted = up.srv.accepted();
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < concurrency; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < per; ++i) {
          if (!get(t, up.url("registry.test"))) failed++;
        }
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(r.lookups.load(), 1);
    // Pooled connections are reused: one per concurrent caller at most.
    EXPECT_LE(up.srv.accepted() - accepted, concurrency);
  }
}

TEST(CurlTransportLookups, AHangingResolverFailsTheRequestAtItsDeadline) {
  Served up;
  FakeResolver r;
  r.set("hung.test", {"127.0.0.1"});
  r.hold();
  CurlTransportOptions o = through(std::make_shared<DNSCache>(r.fn()));
  o.ConnectTimeout = std::chrono::milliseconds(50);
  CurlTransport t(o);

  // Bounded by the connect time-out: a name-lookup time-out.
  base::Status s = get(t, up.url("hung.test"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrNameResolution)) << s.error().Message();
  EXPECT_NE(s.error().Message().find("dial tcp: lookup hung.test: i/o timeout"), std::string::npos)
      << s.error().Message();

  // Bounded by the request's own context, cancelled while it waits: the
  // request ends with its context's error, and no second lookup starts
  // while the first is in flight.
  o.ConnectTimeout = std::chrono::hours(1);
  CurlTransport patient(o);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&, cancel = cancel] {
    r.entered->Wait();
    cancel();
  });
  base::Status c = get(patient, up.url("hung.test"), ctx);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().Message();
  EXPECT_EQ(r.lookups.load(), 1) << "both requests waited on the one lookup";

  r.release();
  EXPECT_TRUE(get(patient, up.url("hung.test")));
  EXPECT_EQ(up.requests.load(), 1);
}

TEST(CurlTransportLookups, AFailedRefreshServesTheCachedAnswer) {
  Served up;
  FakeResolver r;
  r.set("flaky.test", {"127.0.0.1"});
  // Every answer is due for a refresh at once; connections are never
  // pooled, so every request needs a new one.
  CurlTransportOptions o = through(std::make_shared<DNSCache>(r.fn(), DNSCacheOptions{.TTL = {}}));
  o.MaxIdleConnsPerHost = 0;
  CurlTransport t(o);
  ASSERT_TRUE(get(t, up.url("flaky.test")));
  r.set("flaky.test", {});
  for (int i = 0; i < 3; ++i) {
    base::Status s = get(t, up.url("flaky.test"));
    EXPECT_TRUE(s) << s.error().Message();
  }
  EXPECT_EQ(up.requests.load(), 4);
}

TEST(CurlTransportLookups, TheGuardJudgesEveryResolvedAddress) {
  Served up;
  FakeResolver r;
  r.set("private.test", {"10.1.2.3"});
  r.set("mixed.test", {"10.1.2.3", "127.0.0.1"});
  CurlTransportOptions o = through(std::make_shared<DNSCache>(r.fn()));
  o.Guard = [](std::string_view, const IPAddr& ip, uint16_t) -> base::Status {
    if (FormatIP(ip).starts_with("10.")) return base::Failf("refusing to connect to {} (private)", FormatIP(ip));
    return base::Ok();
  };
  CurlTransport t(o);
  base::Status s = get(t, up.url("private.test"));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("refusing to connect to 10.1.2.3 (private)"), std::string::npos)
      << s.error().Message();
  EXPECT_FALSE(base::Is(s.error(), ErrNameResolution));
  EXPECT_TRUE(get(t, up.url("mixed.test")));
  EXPECT_EQ(up.requests.load(), 1);
}

}  // namespace
}  // namespace tarnwick::net
