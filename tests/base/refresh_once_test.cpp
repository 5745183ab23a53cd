#include "base/refresh_once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::base {
namespace {

const Time kStart = Time(std::chrono::hours(24 * 365 * 56));

// A clock the test moves by hand.
struct Clock {
  std::atomic<int64_t> ns{kStart.UnixNano()};
  Time operator()() const { return Time(Duration(ns.load())); }
  void Set(Time t) { ns = t.UnixNano(); }
};

// Guards against a broken implementation hanging the test; never reached
// when the code is right.
constexpr Duration kHang = std::chrono::seconds(30);

TEST(RefreshOnce, ThirtyTwoCallersMakeOneFetch) {
  constexpr int kCallers = 32;
  struct Case {
    std::string name;
    Duration after;     // time since the first fetch when the callers come
    bool othersWait;    // whether callers other than the fetcher wait for it
  };
  for (const Case& c : std::initializer_list<Case>{
           {"due: the others keep the current value", std::chrono::minutes(57), false},
           {"expired: the others wait for the new one", std::chrono::minutes(61), true},
       }) {
    Clock clock;
    std::atomic<int> fetches{0};
    std::atomic<int> returned{0};
    Event othersDone;
    RefreshOnce<std::string> r({.fetch =
                                    [&](const Context&) -> Result<Expiring<std::string>> {
                                      int n = ++fetches;
                                      // The refresh holds until the other callers have their
                                      // answer: they must not be waiting for it.
                                      if (n > 1 && !c.othersWait) {
                                        EXPECT_TRUE(othersDone.WaitFor(kHang)) << c.name;
                                      }
                                      return Expiring<std::string>{"v" + std::to_string(n),
                                                                   clock() + std::chrono::hours(1)};
                                    },
                                .now = std::ref(clock)});
    ASSERT_EQ(r.Get({}).value(), "v1");
    clock.Set(kStart + c.after);

    std::vector<std::string> got(kCallers);
    std::vector<std::thread> ts;
    for (int i = 0; i < kCallers; ++i) {
      ts.emplace_back([&, i] {
        auto v = r.Get({});
        got[i] = v ? *v : v.error().Message();
        if (got[i] == "v1" && ++returned == kCallers - 1) othersDone.Set();
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(fetches.load(), 2) << c.name;
    int old = 0, fresh = 0;
    for (const auto& g : got) {
      if (g == "v1") ++old;
      else if (g == "v2") ++fresh;
      else ADD_FAILURE() << c.name << ": " << g;
    }
    if (c.othersWait) {
      EXPECT_EQ(fresh, kCallers) << c.name;
    } else {
      EXPECT_EQ(old, kCallers - 1) << c.name;
      EXPECT_EQ(fresh, 1) << c.name;
    }
    EXPECT_EQ(r.Get({}).value(), "v2") << c.name << ": later callers get the new value without a fetch";
    EXPECT_EQ(fetches.load(), 2) << c.name;
  }
}

TEST(RefreshOnce, FailedFetchesKeepAUsableValueAndWaitBeforeTheNextTry) {
  Clock clock;
  int fetches = 0;
  bool fail = false;
  RefreshOnce<int> r({.fetch =
                          [&](const Context&) -> Result<Expiring<int>> {
                            ++fetches;
                            if (fail) return Fail("issuer down");
                            return Expiring<int>{fetches, clock() + std::chrono::hours(1)};
                          },
                      .now = std::ref(clock),
                      .RetryDelay = std::chrono::seconds(10)});
  ASSERT_EQ(r.Get({}).value(), 1);

  // Due but still valid: the failure is absorbed and the old value served,
  // with no second try inside the retry delay.
  fail = true;
  clock.Set(kStart + std::chrono::minutes(56));
  EXPECT_EQ(r.Get({}).value(), 1);
  EXPECT_EQ(r.Get({}).value(), 1);
  EXPECT_EQ(fetches, 2);
  clock.Set(kStart + std::chrono::minutes(56) + std::chrono::seconds(11));
  EXPECT_EQ(r.Get({}).value(), 1);
  EXPECT_EQ(fetches, 3);

  // Expired: the failure reaches the caller, and is remembered for the
  // retry delay instead of sending every caller to the issuer.
  clock.Set(kStart + std::chrono::hours(2));
  auto failed = r.Get({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "issuer down");
  EXPECT_FALSE(r.Get({}));
  EXPECT_EQ(fetches, 4);

  fail = false;
  clock.Set(kStart + std::chrono::hours(2) + std::chrono::seconds(11));
  EXPECT_EQ(r.Get({}).value(), 5);
}

TEST(RefreshOnce, RefreshPointOfShortAndEndlessValues) {
  Clock clock;
  int fetches = 0;
  Duration life = std::chrono::minutes(4);  // shorter than the refresh margin
  RefreshOnce<int> r({.fetch =
                          [&](const Context&) -> Result<Expiring<int>> {
                            ++fetches;
                            return Expiring<int>{fetches, life == Duration::zero() ? Time() : clock() + life};
                          },
                      .now = std::ref(clock)});
  ASSERT_EQ(r.Get({}).value(), 1);
  // Not fetched again on every call: due only halfway through its life.
  clock.Set(kStart + std::chrono::minutes(1));
  EXPECT_EQ(r.Get({}).value(), 1);
  clock.Set(kStart + std::chrono::minutes(2) + std::chrono::seconds(1));
  life = Duration::zero();
  EXPECT_EQ(r.Get({}).value(), 2);
  // A value without an expiry is kept for ever.
  clock.Set(kStart + std::chrono::hours(24 * 365));
  EXPECT_EQ(r.Get({}).value(), 2);
  EXPECT_EQ(fetches, 2);
}

TEST(RefreshOnce, AWaiterLeavesWhenItsContextEnds) {
  Event started, release;
  RefreshOnce<int> r({.fetch = [&](const Context&) -> Result<Expiring<int>> {
    started.Set();
    EXPECT_TRUE(release.WaitFor(kHang));
    return Expiring<int>{7, Time()};
  }});
  std::thread leader([&] { EXPECT_EQ(r.Get({}).value(), 7); });
  ASSERT_TRUE(started.WaitFor(kHang));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto v = r.Get(ctx);
  release.Set();
  leader.join();
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrCanceled)) << v.error().Message();
  EXPECT_EQ(r.Get({}).value(), 7);
}

}  // namespace
}  // namespace tarnwick::base
