#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <vector>

#include "base/task.h"

namespace tarnwick::base {
namespace {

TEST(Channel, BoundedFifoWithClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 1);  // closed channels drain first
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Channel, ProducersAndConsumersExchangeEverything) {
  Channel<int> ch(4);
  std::atomic<long> sum{0};
  TaskGroup consumers, producers;
  for (int c = 0; c < 3; ++c) {
    consumers.Go([&](const Context&) {
      while (auto v = ch.Recv()) sum += *v;
    });
  }
  for (int p = 0; p < 4; ++p) {
    producers.Go([&, p](const Context&) {
      for (int i = 1; i <= 1000; ++i) ch.Send(i + p * 1000);
    });
  }
  producers.Wait();
  ch.Close();
  consumers.Wait();
  EXPECT_EQ(sum.load(), 4000L * 4001 / 2);
}

TEST(Channel, BlockedSendEndsWithContext) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Event started;
  std::atomic<bool> sent{true};
  TaskGroup g;
  g.Go([&](const Context&) {
    started.Set();
    sent = ch.Send(2, ctx);
  });
  started.Wait();
  cancel();
  g.Wait();
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Len(), 1u);
}

TEST(Event, SetOnceWaitMany) {
  Event ev;
  EXPECT_FALSE(ev.WaitFor(Millisecond));
  std::atomic<int> woke{0};
  TaskGroup g;
  for (int i = 0; i < 8; ++i) {
    g.Go([&](const Context&) {
      ev.Wait();
      woke++;
    });
  }
  ev.Set();
  ev.Set();
  g.Wait();
  EXPECT_EQ(woke.load(), 8);
  EXPECT_TRUE(ev.IsSet());
}

TEST(Timer, StopPreventsAndFireRuns) {
  Event fired;
  Timer t = AfterFunc(Millisecond, [&] { fired.Set(); });
  EXPECT_TRUE(fired.WaitFor(Second * 10));
  EXPECT_FALSE(t.Stop());  // already ran

  std::atomic<bool> ran{false};
  Timer never = AfterFunc(Hour, [&] { ran = true; });
  EXPECT_TRUE(never.Stop());
  EXPECT_FALSE(ran.load());
}

TEST(TaskGroup, WaitsForAllAndSurvivesExceptions) {
  std::atomic<int> done{0};
  {
    TaskGroup g;
    for (int i = 0; i < 16; ++i) {
      g.Go([&, i](const Context& ctx) {
        if (i == 3) throw std::runtime_error("task failed");
        ctx.Wait();  // runs until the group is cancelled
        done++;
      });
    }
    EXPECT_FALSE(g.WaitFor(Millisecond));
    g.Cancel();
    g.Wait();
  }
  EXPECT_EQ(done.load(), 15);
}

TEST(WaitGroup, CountsDown) {
  WaitGroup wg;
  wg.Add(3);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { wg.Done(); });
  wg.Wait();
  for (auto& t : ts) t.join();
  EXPECT_TRUE(wg.WaitFor(Duration::zero()));
}

}  // namespace
}  // namespace tarnwick::base
