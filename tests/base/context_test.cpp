#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/task.h"

namespace tarnwick::base {
namespace {

const ContextKey<std::string> kRequestID;
const ContextKey<int> kDepth;

TEST(Context, CancelPropagatesToChildrenOnly) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);

  cancel_child();
  EXPECT_FALSE(parent.Err());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));

  auto [late, cancel_late] = WithCancel(child);  // derived from a done context
  EXPECT_TRUE(late.IsDone());

  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
}

TEST(Context, CancelCauseReachesDescendants) {
  const Error gone = Error::New("client went away");
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, c2] = WithCancel(parent);
  cancel.Cancel(gone);
  EXPECT_TRUE(Is(child.Err(), gone));
}

TEST(Context, DeadlineFiresAndNests) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Millisecond * 20);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(Second * 10));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));

  // A child cannot extend its parent's deadline.
  auto [outer, c1] = WithTimeout(Context::Background(), Hour);
  auto [inner, c2] = WithTimeout(outer, Hour * 2);
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());

  auto [past, c3] = WithDeadline(Context::Background(), MonoNow() - Second);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
}

TEST(Context, ValuesAndDetached) {
  Context ctx = WithValue(Context::Background(), kRequestID, std::string("req-1"));
  ctx = WithValue(ctx, kDepth, 1);
  ctx = WithValue(ctx, kDepth, 2);  // inner value shadows outer
  auto [cctx, cancel] = WithCancel(ctx);
  Context detached = cctx.Detached();
  cancel();

  ASSERT_NE(cctx.Value(kRequestID), nullptr);
  EXPECT_EQ(*cctx.Value(kRequestID), "req-1");
  EXPECT_EQ(*cctx.Value(kDepth), 2);
  EXPECT_TRUE(cctx.IsDone());
  EXPECT_FALSE(detached.IsDone());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(*detached.Value(kRequestID), "req-1");
  EXPECT_EQ(Context::Background().Value(kRequestID), nullptr);
}

// A value lives in the same block as its node: it must still be destroyed,
// exactly once, when the last context that can reach it goes.
TEST(Context, ValueDestroyedWithItsLastContext) {
  struct Tracked {
    std::shared_ptr<int> destroyed;
    explicit Tracked(std::shared_ptr<int> d) : destroyed(std::move(d)) {}
    Tracked(Tracked&& o) noexcept : destroyed(std::move(o.destroyed)) {}
    ~Tracked() {
      if (destroyed) ++*destroyed;
    }
  };
  static const ContextKey<Tracked> kTracked;
  auto destroyed = std::make_shared<int>(0);
  {
    Context outer = WithValue(Context::Background(), kTracked, Tracked(destroyed));
    Context inner = WithValue(outer, kDepth, 3);
    outer = Context::Background();
    ASSERT_NE(inner.Value(kTracked), nullptr);
    EXPECT_EQ(inner.Value(kTracked)->destroyed, destroyed) << "the value outlives the context it was added to";
    EXPECT_EQ(*destroyed, 0);
  }
  EXPECT_EQ(*destroyed, 1);
}

TEST(Context, OnCancelRunsOnceAndCanBeWithdrawn) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int fired = 0, withdrawn = 0;
  auto reg = ctx.OnCancel([&] { ++fired; });
  {
    auto gone = ctx.OnCancel([&] { ++withdrawn; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(withdrawn, 0);

  int inline_fired = 0;
  auto after = ctx.OnCancel([&] { ++inline_fired; });  // already done: runs at once
  EXPECT_EQ(inline_fired, 1);
}

TEST(Context, CancelWakesBlockedWaitersOnOtherThreads) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Channel<int> ch(1);
  Event never;
  std::atomic<int> woke{0};
  TaskGroup g;
  ASSERT_TRUE(g.Go([&](const Context&) {
    if (!ch.Recv(ctx)) woke++;
  }));
  ASSERT_TRUE(g.Go([&](const Context&) {
    if (!never.Wait(ctx)) woke++;
  }));
  ASSERT_TRUE(g.Go([&](const Context&) {
    ctx.Wait();
    woke++;
  }));
  cancel();
  g.Wait();
  EXPECT_EQ(woke.load(), 3);
}

TEST(Context, ManyChildrenUnderConcurrentCancel) {
  // Children created and dropped while the parent is cancelled from another
  // thread: no lost wake-ups, no use after free (run under the sanitizers).
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::thread t([&, cancel = cancel] { cancel(); });
    for (int i = 0; i < 20; ++i) {
      auto [c, cc] = WithCancel(parent);
      if (i % 2) cc();
    }
    t.join();
    auto [after, ac] = WithCancel(parent);
    EXPECT_TRUE(after.IsDone());
  }
}

// Children derived on several threads while the parent is cancelled: the
// cancel a parent passes down meets a child still being linked to it. Run
// under ThreadSanitizer, this is where a child's link was once written
// outside its lock.
TEST(Context, ChildrenDerivedWhileTheParentCancels) {
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::atomic<int> started{0};
    std::vector<std::thread> makers;
    for (int m = 0; m < 2; ++m) {
      makers.emplace_back([&, parent = parent] {
        started++;
        while (!parent.IsDone()) {
          auto [c, cc] = WithCancel(parent);
          auto [d, dc] = WithTimeout(c, Hour);
        }
        auto [late, lc] = WithCancel(parent);
        EXPECT_TRUE(late.IsDone());
      });
    }
    while (started.load() < 2) std::this_thread::yield();
    cancel();
    for (auto& t : makers) t.join();
  }
}

// Deadlines share one timer thread. A callback that blocks (reaping a killed
// child, closing a socket under load) must not hold back another deadline.
TEST(Context, SlowCancelCallbackDoesNotStallOtherDeadlines) {
  Event entered, release;
  auto [slow, c1] = WithTimeout(Context::Background(), Millisecond);
  auto reg = slow.OnCancel([&] {
    entered.Set();
    release.WaitFor(Second * 30);  // bounded only so a failing run ends
  });
  ASSERT_TRUE(entered.WaitFor(Second * 30));
  EXPECT_TRUE(slow.IsDone()) << "the expired context reads done while its callbacks still run";

  auto [other, c2] = WithTimeout(Context::Background(), Millisecond);
  bool fired = other.WaitFor(Second * 10);
  release.Set();
  EXPECT_TRUE(fired) << "a second deadline waited for the first one's callback";
  EXPECT_TRUE(Is(other.Err(), ErrDeadlineExceeded));
}

// Withdrawing a callback still works while a deadline's callbacks wait for
// their thread: once Reset returns, the callback neither runs nor will.
TEST(Context, WithdrawnCallbackNeverRunsAfterADeadline) {
  for (int round = 0; round < 100; ++round) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), Microsecond * (round % 5));
    std::atomic<bool> withdrawn{false}, ran_after{false};
    auto reg = ctx.OnCancel([&] {
      if (withdrawn.load()) ran_after = true;
    });
    reg.Reset();
    withdrawn = true;
    ctx.Wait();
    EXPECT_FALSE(ran_after.load()) << round;
  }
}

}  // namespace
}  // namespace tarnwick::base
