// The bounded worker group: never more than its limit at once, every task
// waited for, and the group's context ended by Wait and by the caller's.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/bounded_group.h"

namespace tarnwick::base {
namespace {

TEST(BoundedGroup, RunsAtMostLimitAndWaitsForAll) {
  for (int limit : {1, 3, 0}) {
    std::atomic<int> running{0}, peak{0}, done{0};
    BoundedGroup g(Context(), limit);
    for (int i = 0; i < 30; ++i) {
      g.Go([&](const Context&) {
        int now = ++running;
        for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --running;
        ++done;
      });
    }
    g.Wait();
    EXPECT_EQ(done.load(), 30) << limit;
    EXPECT_LE(peak.load(), std::max(limit, 1)) << limit;
    EXPECT_TRUE(g.context().IsDone()) << "the group's context outlived Wait";
  }
}

TEST(BoundedGroup, TasksSeeTheCallersCancellation) {
  auto [ctx, cancel] = WithCancel(Context());
  BoundedGroup g(ctx, 2);
  cancel();
  std::atomic<bool> sawDone{false};
  g.Go([&](const Context& c) { sawDone = c.IsDone(); });
  g.Wait();
  EXPECT_TRUE(sawDone.load());
}

}  // namespace
}  // namespace tarnwick::base
