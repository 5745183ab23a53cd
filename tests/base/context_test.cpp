#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
  g.Go([&](const Context&) {
    if (!ch.Recv(ctx)) woke++;
  });
  g.Go([&](const Context&) {
    if (!never.Wait(ctx)) woke++;
  });
  g.Go([&](const Context&) {
    ctx.Wait();
    woke++;
  });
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

}  // namespace
}  // namespace tarnwick::base
