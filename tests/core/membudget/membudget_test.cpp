#include "core/membudget/membudget.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnwick::membudget {
namespace {

using namespace std::chrono_literals;

// Blocks until n reservations are queued on b: the waiting threads are
// then parked, so what the test does next happens after they asked.
void awaitWaiters(const Budget& b, int64_t n) {
  while (b.Waiting() < n) std::this_thread::yield();
}

TEST(Budget, ReservationsWaitForRoomInArrivalOrder) {
  auto b = Budget::New(100);
  auto first = b->Reserve({}, 60);
  ASSERT_TRUE(first);
  EXPECT_EQ(b->InUse(), 60);

  // 50 does not fit beside 60 and queues; 10 would fit, but queues behind
  // it, so a stream of small requests never starves a large one.
  std::optional<Hold> large, small;
  std::thread a([&] { large = *b->Reserve({}, 50); });
  awaitWaiters(*b, 1);
  std::thread c([&] { small = *b->Reserve({}, 10); });
  awaitWaiters(*b, 2);
  EXPECT_EQ(b->InUse(), 60);

  first->Resize(40);  // 40 + 50 fits, and then 10 more
  a.join();
  c.join();
  EXPECT_EQ(b->InUse(), 100);
  *first = Hold();
  large.reset();
  small.reset();
  EXPECT_EQ(b->InUse(), 0);
}

TEST(Budget, TheOnlyRequestIsNeverRefused) {
  auto b = Budget::New(100, 0s);
  auto huge = b->Reserve({}, 1000);
  ASSERT_TRUE(huge) << "nothing else was held";
  EXPECT_EQ(b->InUse(), 1000);
  // Growth of a request already let in never waits either.
  huge->Resize(5000);
  EXPECT_EQ(b->InUse(), 5000);
  auto next = b->Reserve({}, 1);
  ASSERT_FALSE(next);
  EXPECT_TRUE(base::Is(next.error(), ErrBusy));
}

TEST(Budget, AGivenUpWaiterLetsThoseBehindItIn) {
  auto b = Budget::New(100);
  auto held = b->Reserve({}, 80);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Error headErr;
  std::optional<Hold> behind;
  std::thread head([&] {
    auto h = b->Reserve(ctx, 90);
    headErr = h ? base::Error() : h.error();
  });
  awaitWaiters(*b, 1);
  std::thread next([&] { behind = *b->Reserve({}, 20); });
  awaitWaiters(*b, 2);
  cancel();
  head.join();
  next.join();
  EXPECT_TRUE(base::Is(headErr, base::ErrCanceled)) << headErr.Message();
  EXPECT_EQ(b->InUse(), 100);
  EXPECT_EQ(b->Waiting(), 0);
}

TEST(Budget, HeldBytesPayUntilTheLastReferenceGoes) {
  auto b = Budget::New(100);
  auto doc = HeldBytes(std::string(64, 'x'), b->Charge(64));
  auto waiter = doc;  // a second request sharing the document
  doc.reset();
  EXPECT_EQ(b->InUse(), 64);
  waiter.reset();
  EXPECT_EQ(b->InUse(), 0);
}

TEST(Budget, RefusalsCarryRetryAfter) {
  net::Header h;
  EXPECT_FALSE(SetRetryAfter(h, base::Error::New("other")));
  EXPECT_EQ(h.Get("Retry-After"), "");
  EXPECT_TRUE(SetRetryAfter(h, base::Wrap(ErrBusy, "reading response")));
  EXPECT_EQ(h.Get("Retry-After"), std::to_string(kRetryAfterSeconds));
}

TEST(Budget, DefaultIsAQuarterOfMemory) {
  EXPECT_EQ(DefaultLimit(int64_t{8} << 30), int64_t{2} << 30);
  EXPECT_GT(Process()->Limit(), 0);
  EXPECT_EQ(Process(), Process());
}

}  // namespace
}  // namespace tarnwick::membudget
