/*
 * Exercises the concurrency primitives: a bounded channel that can be closed, a one-shot event,
 * cancellable timers, task groups and a counting wait group. Each test starts work on other
 * threads and drives it to a known point through events, closing or cancellation. Counts are
 * checked only after joining. Task failures go through the default logger, and a death test checks
 * that spawning fails instead of running inline when no thread can be made.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <numeric>
#include <vector>

#include "base/log.h"
#include "base/task.h"
#include "support/sanitizers.h"

namespace tarnwick::base {
namespace {

TEST(Channel, BoundedFifoWithClose) {
  // Capacity 2: TrySend returns false on a full channel instead of blocking.
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  ch.Close();
  // After Close, sends fail but items already buffered are still received; after them Recv and
  // TryRecv give nullopt.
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
    ASSERT_TRUE(consumers.Go([&](const Context&) {
      while (auto v = ch.Recv()) sum += *v;
    }));
  }
  for (int p = 0; p < 4; ++p) {
    // Producer p sends p*1000+1 through p*1000+1000, so together the four cover 1 to 4000 once
    // each and the sum is 4000*4001/2 = 8002000.
    ASSERT_TRUE(producers.Go([&, p](const Context&) {
      for (int i = 1; i <= 1000; ++i) ch.Send(i + p * 1000);
    }));
  }
  producers.Wait();
  // Closed only after every producer is done, so the consumers' Recv loops end once the buffer
  // drains and no value is lost.
  ch.Close();
  consumers.Wait();
  EXPECT_EQ(sum.load(), 4000L * 4001 / 2);
}

TEST(Channel, BlockedSendEndsWithContext) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Event started;
  // Starts true, so a false result proves the send returned and failed.
  std::atomic<bool> sent{true};
  TaskGroup g;
  ASSERT_TRUE(g.Go([&](const Context&) {
    started.Set();
    // The channel is full, so this blocks until ctx is cancelled; if cancel runs first the send
    // fails at once, with the same outcome.
    sent = ch.Send(2, ctx);
  }));
  started.Wait();
  cancel();
  g.Wait();
  EXPECT_FALSE(sent.load());
  // The rejected value never entered the buffer.
  EXPECT_EQ(ch.Len(), 1u);
}

TEST(Event, SetOnceWaitMany) {
  Event ev;
  // WaitFor on an unset event times out and returns false.
  EXPECT_FALSE(ev.WaitFor(Millisecond));
  std::atomic<int> woke{0};
  TaskGroup g;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(g.Go([&](const Context&) {
      ev.Wait();
      woke++;
    }));
  }
  ev.Set();
  // A second Set has no further effect; each waiter wakes once.
  ev.Set();
  g.Wait();
  EXPECT_EQ(woke.load(), 8);
  EXPECT_TRUE(ev.IsSet());
}

TEST(Timer, StopPreventsAndFireRuns) {
  Event fired;
  Timer t = AfterFunc(Millisecond, [&] { fired.Set(); });
  EXPECT_TRUE(fired.WaitFor(Second * 10));
  // Stop returns false once the callback has run, and true when it cancels one still pending.
  EXPECT_FALSE(t.Stop());  // already ran

  std::atomic<bool> ran{false};
  Timer never = AfterFunc(Hour, [&] { ran = true; });
  EXPECT_TRUE(never.Stop());
  EXPECT_FALSE(ran.load());
}

TEST(TaskGroup, WaitsForAllAndSurvivesExceptions) {
  // The failure is reported through the logger, so a JSON-logging
  // deployment gets a JSON line, not free text on standard error.
  std::mutex mu;
  std::vector<std::string> lines;
  SetDefaultLogger(Logger(NewJSONHandler([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  })));
  std::atomic<int> done{0};
  {
    TaskGroup g;
    for (int i = 0; i < 16; ++i) {
      // Task 3 throws at once; the other 15 block on the group's context until Cancel.
      ASSERT_TRUE(g.Go([&, i](const Context& ctx) {
        if (i == 3) throw std::runtime_error("task failed");
        ctx.Wait();  // runs until the group is cancelled
        done++;
      }));
    }
    // The 15 tasks are still blocked, so the wait times out.
    EXPECT_FALSE(g.WaitFor(Millisecond));
    g.Cancel();
    g.Wait();
  }
  EXPECT_EQ(done.load(), 15);
  // Replaced before lines and mu go out of scope, since the handler's lambda refers to them.
  SetDefaultLogger(Logger());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"ERROR","msg":"background task failed","error":"task failed"})"), std::string::npos)
      << lines[0];
}

// With no thread to be had, RunDetached and TaskGroup::Go fail and leave fn
// unrun instead of running a possibly endless task on the caller's thread.
// Checked in a child process whose address space has no room for a stack.
TEST(TaskGroupDeathTest, NoThreadFailsInsteadOfRunningInline) {
  if (tarnwick::testing::UnderSanitizer()) {
    GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than this test leaves";
  }
  // The threadsafe style re-runs the test binary for the child instead of forking a process that
  // already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        long pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
          // The first statm field is the process's total size in pages; the limit built from it
          // leaves only 256 KiB above that size, too little for a new thread's stack. Exit codes
          // 2, 3 and 4 tell which step failed.
          if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256 << 10);
        if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(2);
        bool ran = false;
        Status s = RunDetached([&] { ran = true; });
        if (s || !Is(s.error(), ErrNoThread) || ran) std::_Exit(3);
        TaskGroup g;
        Status gs = g.Go([&](const Context&) { ran = true; });
        if (gs || ran || !g.WaitFor(Duration::zero())) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WaitGroup, CountsDown) {
  WaitGroup wg;
  wg.Add(3);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { wg.Done(); });
  wg.Wait();
  for (auto& t : ts) t.join();
  // With the count back at zero, a zero-length wait succeeds at once.
  EXPECT_TRUE(wg.WaitFor(Duration::zero()));
}

}  // namespace
}  // namespace tarnwick::base
