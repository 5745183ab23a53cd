#include "core/fetch/circuit_breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/time.h"
#include "core/client/errors.h"
#include "core/client/ratelimit.h"
#include "net/curl_transport.h"
#include "net/client_rawserver.h"
#include "support/upstream.h"

namespace tarnwick::fetch {
namespace {

using testsupport::Reply;
using testsupport::Upstream;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000'000);
  Clock clock() const {
    return [n = ns] { return base::MonoTime(base::Duration(n->load())); };
  }
  void advance(base::Duration d) { *ns += d.count(); }
};

void fail(Breaker& b, int times = 1) {
  for (int i = 0; i < times; ++i) {
    auto how = b.Allow();
    ASSERT_NE(how, Breaker::Admission::Refused);
    b.Done(how, false);
  }
}

TEST(Breaker, TripsOnFiveFailuresWithinTenSeconds) {
  FakeClock t;
  Breaker b(t.clock(), [] { return 0.5; });
  fail(b, 4);
  EXPECT_FALSE(b.Tripped());
  // Failures older than the window no longer count.
  t.advance(11s);
  fail(b, 4);
  EXPECT_FALSE(b.Tripped());
  fail(b);
  EXPECT_TRUE(b.Tripped());
  EXPECT_EQ(b.Allow(), Breaker::Admission::Refused);
}

TEST(Breaker, SuccessesDoNotHideFailuresInTheWindow) {
  FakeClock t;
  Breaker b(t.clock(), [] { return 0.5; });
  for (int i = 0; i < 5; ++i) {
    fail(b);
    auto how = b.Allow();
    b.Done(how, true);
  }
  EXPECT_TRUE(b.Tripped());
}

TEST(Breaker, OpenPeriodsGrowAndStayWithinTheirRandomisedBounds) {
  // Drawn at the two ends of the randomisation: half and (almost) one and a
  // half times the interval of 30 s, 60 s, 120 s, 240 s, then 300 s.
  struct Case {
    double u;
    std::vector<base::Duration> periods;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0.0, {15s, 30s, 60s, 120s, 150s, 150s}},
           {0.999, {44970ms, 89940ms, 179880ms, 359760ms, 449700ms, 449700ms}},
       }) {
    FakeClock t;
    Breaker b(t.clock(), [u = c.u] { return u; });
    fail(b, 5);
    for (size_t i = 0; i < c.periods.size(); ++i) {
      t.advance(c.periods[i] - 1ms);
      EXPECT_EQ(b.Allow(), Breaker::Admission::Refused) << "u " << c.u << " period " << i;
      t.advance(2ms);
      auto how = b.Allow();
      ASSERT_EQ(how, Breaker::Admission::Trial) << "u " << c.u << " period " << i;
      // Only one trial at a time.
      EXPECT_EQ(b.Allow(), Breaker::Admission::Refused);
      b.Done(how, false);  // the next period counts from here
      EXPECT_TRUE(b.Tripped());
    }
  }
}

TEST(Breaker, SuccessfulTrialClosesAndResetsCountsAndBackOff) {
  FakeClock t;
  Breaker b(t.clock(), [] { return 0.0; });
  fail(b, 5);
  t.advance(16s);
  auto trial = b.Allow();
  b.Done(trial, false);  // next period: 30 s
  t.advance(31s);
  trial = b.Allow();
  ASSERT_EQ(trial, Breaker::Admission::Trial);
  b.Done(trial, true);
  EXPECT_FALSE(b.Tripped());
  // Counts were cleared: four more failures do not trip it.
  fail(b, 4);
  EXPECT_FALSE(b.Tripped());
  // The back-off starts again at 30 s (15 s at this draw).
  fail(b);
  t.advance(15s + 1ms);
  EXPECT_EQ(b.Allow(), Breaker::Admission::Trial);
}

TEST(Breaker, CallsAdmittedBeforeTheTripDoNotMoveIt) {
  FakeClock t;
  Breaker b(t.clock(), [] { return 0.0; });
  auto early = b.Allow();
  fail(b, 5);
  b.Done(early, true);  // a slow success that started while closed
  EXPECT_TRUE(b.Tripped());
  EXPECT_EQ(b.Allow(), Breaker::Admission::Refused);
}

TEST(Breaker, TimeOutsInARowTripItHoweverFarApart) {
  using O = Breaker::Outcome;
  constexpr O T = O::TimedOut, F = O::Failure, S = O::Success;
  struct Case {
    std::string name;
    std::vector<O> outcomes;  // one a minute
    bool tripped;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"five time-outs", {T, T, T, T, T}, true},
           {"a success among them", {T, T, T, T, S, T, T, T, T}, false},
           {"other failures among them", {T, F, T, F, T, F, T, T}, true},
           {"other failures alone", {F, F, F, F, F, F, F}, false},
       }) {
    FakeClock t;
    Breaker b(t.clock(), [] { return 0.5; });
    for (O o : c.outcomes) {
      t.advance(60s);
      auto how = b.Allow();
      ASSERT_EQ(how, Breaker::Admission::Normal) << c.name;
      b.Done(how, o);
    }
    EXPECT_EQ(b.Tripped(), c.tripped) << c.name;
  }
}

TEST(Breaker, ReportsEachTransitionOnceWhenItHappens) {
  using X = Breaker::Transition;
  FakeClock t;
  std::vector<X> seen;
  Breaker b(t.clock(), [] { return 0.0; }, [&](X x) { seen.push_back(x); });
  fail(b, 4);
  EXPECT_TRUE(seen.empty());
  fail(b);
  EXPECT_EQ(seen, (std::vector<X>{X::Tripped}));
  EXPECT_EQ(b.Allow(), Breaker::Admission::Refused);  // refusals move nothing
  t.advance(16s);
  auto trial = b.Allow();
  b.Done(trial, false);
  t.advance(31s);
  trial = b.Allow();
  b.Done(trial, true);
  EXPECT_EQ(seen, (std::vector<X>{X::Tripped, X::Trial, X::Reopened, X::Trial, X::Closed}));
  b.Done(b.Allow(), true);
  EXPECT_EQ(seen.size(), 5u);
}

TEST(BreakerKey, IsTheHostAsWritten) {
  struct Case {
    std::string url, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://registry.example/a.tgz", "registry.example"},
           {"http://registry.example/other/path", "registry.example"},
           {"https://registry.example:8443/a", "registry.example:8443"},
           {"https://user:secret@registry.example/a", "registry.example"},
           {"http://[::1]:8080/a", "[::1]:8080"},
       }) {
    auto k = BreakerKey(c.url);
    ASSERT_TRUE(k) << c.url;
    EXPECT_EQ(*k, c.want) << c.url;
  }
}

TEST(BreakerKey, HostlessURLsGetAStableKeyThatHidesTheURL) {
  for (std::string url : {"/relative/path", "%zz not a url", "file:///etc/passwd"}) {
    auto k = BreakerKey(url);
    ASSERT_TRUE(k) << url;
    EXPECT_EQ(k->size(), 45u) << *k;
    EXPECT_TRUE(k->starts_with("hostless-url-")) << *k;
    EXPECT_EQ(k->find_first_not_of("0123456789abcdef", 13), std::string::npos) << *k;
    EXPECT_EQ(*BreakerKey(url), *k);
  }
  EXPECT_NE(*BreakerKey("/a"), *BreakerKey("/b"));
}

// The wrapper around a real fetcher that waits no time between retries.
struct Guarded {
  FakeClock t;
  std::shared_ptr<CircuitBreakerFetcher> f;
  explicit Guarded(int64_t limit = 0, net::Client client = {}) {
    f = NewCircuitBreakerFetcher(NewFetcher({WithHTTPClient(std::move(client)), WithMaxArtifactSize(limit),
                                             WithRetryWait([](const base::Context&, base::Duration) {
                                               return base::Ok();
                                             })}));
    f->SetClock(t.clock());
    f->SetUniformSource([] { return 0.0; });
  }
};

std::string hostOf(const Upstream& up) { return up.URL().substr(std::string("http://").size()); }

TEST(CircuitBreakerFetcher, OpensPerHostAndRefusesWithoutContactingIt) {
  Guarded g;
  Upstream bad, good;
  bad.Route("GET", "/*", Reply{.status = 500});
  good.Route("GET", "/a.tgz", Reply{.body = "fine"});

  for (int i = 0; i < 5; ++i) {
    // Different paths of one host share its breaker.
    auto r = g.f->Fetch({}, bad.URL() + "/p" + std::to_string(i));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrUpstreamUnavailable));
  }
  size_t sent = bad.Requests().size();
  EXPECT_EQ(sent, 20u);  // four attempts each

  auto refused = g.f->Fetch({}, bad.URL() + "/p9");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "circuit breaker open for registry " + hostOf(bad) + ": upstream registry unavailable");
  EXPECT_TRUE(base::Is(refused.error(), ErrUpstreamUnavailable));
  EXPECT_FALSE(g.f->FetchObserved({}, bad.URL() + "/p9"));
  EXPECT_FALSE(g.f->Head({}, bad.URL() + "/p9"));
  EXPECT_EQ(bad.Requests().size(), sent);

  auto other = g.f->Fetch({}, good.URL() + "/a.tgz");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(g.f->GetBreakerState(),
            (std::map<std::string, std::string>{{hostOf(bad), "open"}, {hostOf(good), "closed"}}));

  // After the open period one trial goes through; a healthy answer closes it.
  bad.Route("GET", "/*", Reply{.body = "back"});
  g.t.advance(15s + 1ms);
  auto trial = g.f->Fetch({}, bad.URL() + "/p9");
  ASSERT_TRUE(trial) << trial.error().Message();
  EXPECT_EQ(g.f->GetBreakerState().at(hostOf(bad)), "closed");
}

TEST(CircuitBreakerFetcher, OutcomesThatSayNothingAboutTheHostNeverOpenIt) {
  // The client's rate-limit gate holds a host that answered 429, and then
  // refuses to send to it.
  net::Client gated;
  gated.Transport = client::NewRateLimitGate(nullptr);
  Guarded g(100, gated);
  Upstream up, limiting;
  limiting.Route("GET", "/a", Reply{.status = 429, .retry_after = "3600"});
  up.Route("GET", "/missing", Reply{.status = 404});
  up.Route("HEAD", "/missing", Reply{.status = 404});
  up.Route("GET", "/declared-big", Reply{.body = std::string(500, 'x')});
  up.Route("GET", "/streamed-big", Reply{.body = std::string(500, 'x'), .chunk_size = 100});
  for (int i = 0; i < 6; ++i) {
    auto nf = g.f->Fetch({}, up.URL() + "/missing");
    ASSERT_FALSE(nf);
    EXPECT_TRUE(nf.error().SameAs(ErrArtifactNotFound));
    auto hnf = g.f->Head({}, up.URL() + "/missing");
    ASSERT_FALSE(hnf);
    EXPECT_TRUE(hnf.error().SameAs(ErrArtifactNotFound));
    auto big = g.f->Fetch({}, up.URL() + "/declared-big");
    ASSERT_FALSE(big);
    EXPECT_TRUE(base::Is(big.error(), ErrArtifactTooLarge));
    // Passing the limit while reading happens after the guarded exchange.
    auto streamed = g.f->Fetch({}, up.URL() + "/streamed-big");
    ASSERT_TRUE(streamed);
    EXPECT_FALSE(base::ReadAll(*streamed->Body));
    auto held = g.f->Fetch({}, limiting.URL() + "/a");
    ASSERT_FALSE(held);
    EXPECT_TRUE(base::Is(held.error(), client::ErrHeld)) << held.error().Message();
  }
  EXPECT_EQ(limiting.Hits("GET", "/a"), 1);
  EXPECT_EQ(g.f->GetBreakerState(),
            (std::map<std::string, std::string>{{hostOf(up), "closed"}, {hostOf(limiting), "closed"}}));
}

TEST(CircuitBreakerFetcher, OnlyAnswersThatSayTheHostIsUnwellCount) {
  // Any client can make a host answer 4xx for a name of its choosing, so
  // those answers must never close the host to everybody else.
  struct Case {
    int status;
    bool counts;
  };
  for (const Case& c : std::initializer_list<Case>{
           {400, false}, {401, false}, {403, false}, {410, false}, {451, false},
           {500, true}, {503, true}, {302, true}}) {
    Guarded g;
    Upstream up;
    up.Route("GET", "/*", Reply{.status = c.status});
    up.Route("HEAD", "/*", Reply{.status = c.status});
    for (int i = 0; i < 5; ++i) {
      ASSERT_FALSE(g.f->Head({}, up.URL() + "/h")) << c.status;
      if (!c.counts) {
        // The same answer to a GET leaves it closed too.
        auto got = g.f->Fetch({}, up.URL() + "/f");
        ASSERT_FALSE(got);
        const UnexpectedStatus* st = base::As<UnexpectedStatus>(got.error());
        ASSERT_NE(st, nullptr) << got.error().Message();
        EXPECT_EQ(st->StatusCode, c.status);
      }
    }
    EXPECT_EQ(g.f->GetBreakerState().at(hostOf(up)), c.counts ? "open" : "closed") << c.status;
  }
}

// A resolver that fails is this machine's fault, not the registry's: however
// often a name lookup fails, the registry's breaker stays closed.
TEST(CircuitBreakerFetcher, FailedNameLookupsNeverOpenIt) {
  net::CurlTransportOptions o{.Proxy = nullptr};
  o.DNS = std::make_shared<net::DNSCache>(
      [](const base::Context&, std::string_view host) -> base::Result<std::vector<std::string>> {
        return base::Fail(base::Errorf("lookup {}: Temporary failure in name resolution", host));
      },
      net::DNSCacheOptions{.NegativeTTL = {}});
  net::Client client;
  client.Transport = std::make_shared<net::CurlTransport>(o);
  Guarded g(0, client);
  for (int i = 0; i < 10; ++i) {
    auto r = g.f->Fetch({}, "http://registry.test:1/a.tgz");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), net::ErrNameResolution)) << r.error().Message();
  }
  EXPECT_EQ(g.f->GetBreakerState().at("registry.test:1"), "closed");
}

// What the upstream did counts: a refused connection, a TLS handshake that
// never completes, response headers that never come. The limits are the
// transport's own and short here; a real registry that hangs meets the same
// ones at their configured length.
TEST(CircuitBreakerFetcher, UpstreamFailuresAndTimeOutsCount) {
  net::testing::RawServer mute([](net::testing::RawConn& c) { c.WaitForPeerClose(); });
  net::testing::RawServer silent([](net::testing::RawConn& c) {
    net::testing::RawRequest r;
    if (c.ReadRequest(r)) c.WaitForPeerClose();  // takes the request, never answers
  });
  const std::string port = std::to_string(mute.port());
  net::CurlTransportOptions o{.Proxy = nullptr};
  o.TLSHandshakeTimeout = 100ms;
  o.ResponseHeaderTimeout = 100ms;
  net::Client client;
  client.Transport = std::make_shared<net::CurlTransport>(o);
  struct Case {
    std::string name, url;
    base::Error want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"refused connection", "http://127.0.0.1:9/a", {}},
           {"TLS handshake never completes", "https://127.0.0.1:" + port + "/a", net::ErrTLSHandshakeTimeout},
           {"headers never come", silent.URL("/a"), net::ErrResponseHeaderTimeout},
           {"no host", "/no/host", {}},
       }) {
    // Failures a whole window apart open the breaker only when they are
    // time-outs in a row: a registry that hangs spaces its failures as far
    // apart as its time-out is long.
    for (base::Duration apart : {base::Duration::zero(), base::Duration(20s)}) {
      Guarded g(0, client);
      for (int i = 0; i < 5; ++i) {
        g.t.advance(apart);
        auto r = g.f->Fetch({}, c.url);
        ASSERT_FALSE(r) << c.name;
        if (c.want) {
          EXPECT_TRUE(base::Is(r.error(), c.want)) << c.name << ": " << r.error().Message();
        }
      }
      auto key = BreakerKey(c.url);
      ASSERT_TRUE(key);
      const bool opens = apart == base::Duration::zero() || c.want;
      EXPECT_EQ(g.f->GetBreakerState().at(*key), opens ? "open" : "closed")
          << c.name << ", " << base::FormatDuration(apart) << " apart";
    }
  }
}

// A client that hangs up on a slow download, or a deadline of the proxy's
// own, ends the fetch on the caller's context: that says nothing about the
// host, however many callers do it.
TEST(CircuitBreakerFetcher, CallersThatGiveUpNeverCount) {
  Guarded g;
  Upstream up;
  up.Route("GET", "/slow", Reply{.body = "x", .delay = 10s});
  up.Route("GET", "/fast", Reply{.body = "fine"});
  auto [gone, cancel] = base::WithCancel(base::Context());
  cancel();
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(g.f->Fetch(gone, up.URL() + "/slow"));
    auto impatient = base::WithTimeout(base::Context(), 30ms).first;
    auto r = g.f->Fetch(impatient, up.URL() + "/slow");
    ASSERT_FALSE(r);
    EXPECT_FALSE(g.f->Head(gone, up.URL() + "/slow"));
  }
  EXPECT_EQ(g.f->GetBreakerState().at(hostOf(up)), "closed");
  auto good = g.f->Fetch({}, up.URL() + "/fast");
  ASSERT_TRUE(good) << good.error().Message();

  // A trial whose caller leaves is no verdict: the next call is the trial.
  up.Route("GET", "/broken", Reply{.status = 500});
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(g.f->Fetch({}, up.URL() + "/broken"));
  ASSERT_EQ(g.f->GetBreakerState().at(hostOf(up)), "open");
  g.t.advance(15s + 1ms);
  EXPECT_FALSE(g.f->Fetch(gone, up.URL() + "/fast"));
  EXPECT_EQ(g.f->GetBreakerState().at(hostOf(up)), "open");
  auto trial = g.f->Fetch({}, up.URL() + "/fast");
  ASSERT_TRUE(trial) << trial.error().Message();
  EXPECT_EQ(g.f->GetBreakerState().at(hostOf(up)), "closed");
}

// Requests of an upstream client (metadata, pass-throughs) go under the same
// per-host breakers as artifact fetches: what the host did counts, what a
// client asked for does not, and an open breaker refuses without sending.
TEST(CircuitBreakerFetcher, ClientRequestsShareTheHostsBreaker) {
  Guarded g;
  Upstream failing, picky;
  failing.Route("GET", "/*", Reply{.status = 503});
  picky.Route("GET", "/*", Reply{.status = 404});
  net::Client client;
  client.Transport = NewBreakerTransport(g.f, nullptr);
  auto send = [&](const std::string& url) {
    auto req = net::NewClientRequest({}, "GET", url);
    auto resp = client.Do(req);
    if (resp) (void)resp->Body->Close();
    return resp;
  };
  for (int i = 0; i < 6; ++i) {
    auto nf = send(picky.URL() + "/doc");
    ASSERT_TRUE(nf) << nf.error().Message();
    EXPECT_EQ(nf->StatusCode, 404);
  }
  for (int i = 0; i < 5; ++i) {
    auto r = send(failing.URL() + "/doc");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->StatusCode, 503);  // the answer itself still reaches the caller
  }
  EXPECT_EQ(g.f->GetBreakerState(),
            (std::map<std::string, std::string>{{hostOf(failing), "open"}, {hostOf(picky), "closed"}}));
  const size_t sent = failing.Requests().size();
  auto refused = send(failing.URL() + "/doc");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrUpstreamUnavailable)) << refused.error().Message();
  EXPECT_FALSE(g.f->Fetch({}, failing.URL() + "/a.tgz"));
  EXPECT_EQ(failing.Requests().size(), sent);
}

TEST(CircuitBreakerFetcher, ConcurrentFirstUsersShareOneBreaker) {
  Guarded g;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Nothing listens there: every fetch fails at once.
      for (int j = 0; j < 20; ++j) (void)g.f->Fetch({}, "http://127.0.0.1:9/t" + std::to_string(i));
      (void)g.f->GetBreakerState();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g.f->GetBreakerState(), (std::map<std::string, std::string>{{"127.0.0.1:9", "open"}}));
}

}  // namespace
}  // namespace tarnwick::fetch
