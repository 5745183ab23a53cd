#include <gtest/gtest.h>

#include <thread>

#include "gitcache/cache_fixture.h"

namespace tarnwick::gitcache::testing {
namespace {

// A cache with a budget of 1 MiB, one mirror of 900 KiB in use, and the
// wait bound of fetches under the test's control.
class BudgetTest : public CacheTest {
 protected:
  void SetUp() override {
    Options o = options();
    o.MaxSize = 1 << 20;
    o.after = [this](base::Duration d) {
      waitBound = d;
      auto pair = base::WithCancel(base::Context());
      boundCancel = pair.second;
      waiting.Set();
      return pair;
    };
    cache = open(o);
    ASSERT_TRUE(cache);
    busy = cache->acquire(key("busy.git"));
    busy->size = 900 << 10;
  }

  std::shared_ptr<Cache> cache;
  std::shared_ptr<repo> busy;
  base::Event waiting;  // set when a fetch starts waiting for room
  base::Duration waitBound{};
  base::CancelFunc boundCancel;
};

TEST_F(BudgetTest, FirstFetchIsCutAndTheSecondWaitsForItsRelease) {
  reservation first(*cache), second(*cache);
  auto st = first.cover(base::Context(), 300 << 10);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errCacheFull));
  EXPECT_FALSE(waiting.IsSet());  // cut at once, no wait

  base::Status secondResult;
  std::thread t([&] { secondResult = second.cover(base::Context(), 300 << 10); });
  waiting.Wait();
  EXPECT_EQ(waitBound, std::chrono::seconds(60));
  // The mirror's user leaves (it becomes evictable), then the cut fetch
  // gives its reservation back: the waiter retries and finds room.
  cache->release(busy);
  first.release();
  t.join();
  ASSERT_TRUE(secondResult) << secondResult.error().Message();
  EXPECT_GE(second.reservedBytes(), 300 << 10);
  std::lock_guard g(cache->mu());
  EXPECT_EQ(cache->cutPending, 0);
  EXPECT_FALSE(cache->repos.contains(key("busy.git")));
}

TEST_F(BudgetTest, WaitEndsAtItsBoundAndCountsAsCut) {
  reservation first(*cache), second(*cache);
  ASSERT_FALSE(first.cover(base::Context(), 300 << 10));
  base::Status secondResult;
  std::thread t([&] { secondResult = second.cover(base::Context(), 300 << 10); });
  waiting.Wait();
  boundCancel();  // the 60 s are over
  t.join();
  ASSERT_FALSE(secondResult);
  EXPECT_TRUE(base::Is(secondResult.error(), errCacheFull));
  {
    std::lock_guard g(cache->mu());
    EXPECT_EQ(cache->cutPending, 2);
  }
  // Still cut on its next read; releasing both clears the count.
  EXPECT_TRUE(base::Is(second.cover(base::Context(), 400 << 10).error(), errCacheFull));
  first.release();
  second.release();
  {
    std::lock_guard g(cache->mu());
    EXPECT_EQ(cache->cutPending, 0);
    EXPECT_EQ(cache->reserved, 0);
  }
  cache->release(busy);
}

TEST_F(BudgetTest, CancelledWaitSetsNoFlagAndTakesNothing) {
  reservation first(*cache), second(*cache);
  ASSERT_FALSE(first.cover(base::Context(), 300 << 10));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Status secondResult;
  std::thread t([&, ctx = ctx] { secondResult = second.cover(ctx, 300 << 10); });
  waiting.Wait();
  cancel();
  t.join();
  ASSERT_FALSE(secondResult);
  EXPECT_TRUE(base::Is(secondResult.error(), base::ErrCanceled));
  {
    std::lock_guard g(cache->mu());
    EXPECT_EQ(cache->cutPending, 1);  // only the first
  }
  first.release();
  cache->release(busy);
}

TEST_F(BudgetTest, ReleasingAnEmptyReservationWakesNobody) {
  auto freed = cache->freed;
  reservation r(*cache);
  r.release();
  r.release();
  EXPECT_FALSE(freed->IsSet());
  cache->release(busy);
}

TEST(Budget, NoBudgetNeverBlocks) {
  tarnwick::testing::TempDir dir;
  Options o;
  o.CacheDir = dir.path().string();
  auto c = Cache::New(o);
  ASSERT_TRUE(c);
  reservation r(**c);
  EXPECT_TRUE(r.cover(base::Context(), int64_t{1} << 50));
  EXPECT_EQ(r.reservedBytes(), 0);
}

TEST(Budget, LockIsTakenAboutOncePerHeadroom) {
  tarnwick::testing::TempDir dir;
  Options o;
  o.CacheDir = dir.path().string();
  o.MaxSize = int64_t{1} << 30;  // headroom 4 MiB
  auto c = Cache::New(o);
  ASSERT_TRUE(c);
  reservation r(**c);
  const int64_t before = (*c)->budgetPasses.load();
  for (int64_t total = 32 << 10; total <= (64 << 20); total += 32 << 10) ASSERT_TRUE(r.cover(base::Context(), total));
  EXPECT_LE((*c)->budgetPasses.load() - before, 17);
  EXPECT_GE((*c)->budgetPasses.load() - before, 15);
  r.settle(*(*c)->acquire("x/y.git"), 64 << 20);
  std::lock_guard g((*c)->mu());
  EXPECT_EQ((*c)->reserved, 0);
}

}  // namespace
}  // namespace tarnwick::gitcache::testing
