/*
 * Tests the database's named locks and interval job claims on the dialects TW_DIALECTS
 * instantiates, plus lock behaviour that differs between SQLite and PostgreSQL. WithLock and
 * TryLock are checked for three things: the lock is released after a failing callback, two handles
 * exclude each other, and a blocked wait ends when its context is cancelled. ClaimJobRun and
 * ReleaseJobRun are driven by an injected clock so that interval boundaries can be hit exactly.
 * Two handles from OpenWithSchema stand in for two instances sharing one database.
 */
#include <gtest/gtest.h>

#include <thread>

#include "store/database/db_fixture.h"

namespace tarnwick::database::testing {
namespace {

// One shared error value, so SameAs can confirm that WithLock returns the callback's own error and
// not one of its own.
inline const base::Error ErrWork = base::Error::New("work failed");

using LockTest = DBTest;

TEST_P(LockTest, WithLockReturnsTheFunctionsErrorAndReleasesTheLock) {
  DBPtr db = OpenWithSchema();
  ASSERT_TRUE(db);
  int runs = 0;
  // The callback runs once under the lock, and its failure becomes the status WithLock returns.
  auto st = db->WithLock(base::Context(), "job:eviction", [&]() -> base::Status {
    ++runs;
    return base::Fail(ErrWork);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(ErrWork)) << st.error().Message();
  EXPECT_EQ(runs, 1);
  // If the failing callback had left the lock held, this TryLock would report Acquired as false.
  auto again = db->TryLock(base::Context(), "job:eviction");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Acquired);
  again->Release();
}

TEST_P(LockTest, JobClaimsOncePerInterval) {
  DBPtr db = OpenWithSchema();
  ASSERT_TRUE(db);
  base::Time t0 = base::Time(std::chrono::seconds(1'700'000'000)) + base::Duration(123'456'000);
  base::Time now = t0;
  // The clock lambda captures now by reference, so each later assignment to now moves the
  // database's clock without another SetClock call.
  db->SetClock([&now] { return now; });
  // Wraps ClaimJobRun: a failed call is reported and then counted as not claimed.
  auto claim = [&](base::Duration interval) {
    auto r = db->ClaimJobRun("mirror:npm", interval);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(false);
  };
  EXPECT_TRUE(claim(base::Hour));   // a new name
  now = t0 + 59 * base::Minute;
  EXPECT_FALSE(claim(base::Hour));  // within the interval
  // At 59 minutes the claim is still inside the hour. At exactly one hour it is expected to
  // succeed, so the due check includes the boundary.
  now = t0 + base::Hour;
  EXPECT_TRUE(claim(base::Hour));   // exactly due
  // The claim just made at t0 + 1h restarts the interval, so a second claim at the same instant is
  // refused.
  EXPECT_FALSE(claim(base::Hour));
  ASSERT_TRUE(db->ReleaseJobRun("mirror:npm"));
  EXPECT_TRUE(claim(base::Hour));   // released: at once
  // A zero interval makes every claim due at once, even two in a row at the same clock time.
  EXPECT_TRUE(claim(base::Duration::zero()));
  EXPECT_TRUE(claim(base::Duration::zero()));
  // Releasing a name that was never claimed is expected to succeed, not to fail.
  EXPECT_TRUE(db->ReleaseJobRun("never-claimed"));
}

// Eight threads race for one due job over two handles. failures counts errors separately from lost
// races, so a refused claim (false) is told apart from a failed query.
TEST_P(LockTest, ConcurrentClaimsOfADueJobHaveOneWinner) {
  DBPtr a = OpenWithSchema(), b = OpenWithSchema();
  ASSERT_TRUE(a && b);
  std::atomic<int> wins{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Odd i uses a and even i uses b, giving four threads per handle.
      auto r = (i % 2 ? a : b)->ClaimJobRun("retention", base::Hour);
      if (!r) ++failures;
      if (r && *r) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wins.load(), 1);
}

TW_DIALECTS(LockTest);

// On SQLite a second TryLock of the same name on the same handle is granted while the first is
// still held, so TryLock gives no exclusion there.
TEST(SQLiteLocks, EveryLockIsGrantedAtOnce) {
  auto db = OpenOrCreate(":memory:");
  ASSERT_TRUE(db);
  auto first = (*db)->TryLock(base::Context(), "schema");
  auto second = (*db)->TryLock(base::Context(), "schema");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->Acquired && second->Acquired);
  first->Release();
  second->Release();
}

using PostgresLockTest = DBTest;

TEST_P(PostgresLockTest, TwoHandlesExcludeEachOther) {
  DBPtr a = OpenWithSchema(), b = OpenWithSchema();
  ASSERT_TRUE(a && b);
  // A name whose key has the top bit set travels as a negative bigint.
  std::string name = "job:eviction";
  // Tries job:0, job:1 and so on until lockKey gives a negative key.
  for (int i = 0; lockKey(name) >= 0; ++i) name = fmt::format("job:{}", i);

  auto held = a->TryLock(base::Context(), name);
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_TRUE(held->Acquired);
  // A snapshot of b's writer pool, compared afterwards to check that a refused TryLock leaves no
  // extra connection open.
  PoolStats before = b->WriterStats();
  // Checked from b and from a itself: on PostgreSQL the holding handle is refused a second
  // acquisition too, unlike on SQLite.
  for (DB* db : {b.get(), a.get()}) {  // another instance, and the same process
    auto other = db->TryLock(base::Context(), name);
    ASSERT_TRUE(other) << other.error().Message();
    EXPECT_FALSE(other->Acquired);
  }
  EXPECT_EQ(b->WriterStats().Open, before.Open);
  held->Release();

  // While a holds the lock inside WithLock, b is refused. After WithLock returns, b acquires it,
  // which shows WithLock released it on success.
  auto st = a->WithLock(base::Context(), name, [&]() -> base::Status {
    auto other = b->TryLock(base::Context(), name);
    EXPECT_TRUE(other && !other->Acquired);
    return base::Ok();
  });
  EXPECT_TRUE(st);
  auto after = b->TryLock(base::Context(), name);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Acquired);
  after->Release();
}

// b blocks in WithLock behind a's lock. Cancelling its context must end the wait with an error
// that names the lock, and must leave b holding nothing.
TEST_P(PostgresLockTest, AWaitForALockEndsWithItsContext) {
  DBPtr a = OpenWithSchema(), b = OpenWithSchema();
  ASSERT_TRUE(a && b);
  auto held = a->TryLock(base::Context(), "schema");
  ASSERT_TRUE(held && held->Acquired);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Status result = base::Ok();
  // The init-capture gives the waiter its own copy of ctx, while cancel stays with the main
  // thread.
  std::thread waiter([&, ctx = ctx] {
    result = b->WithLock(ctx, "schema", [] { return base::Ok(); });
  });
  // Cancel once the server reports the other session waiting on the lock.
  while (Int(*a, "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") == 0) {
    std::this_thread::yield();
  }
  // Cancelling only after the server shows a session waiting means the error comes from an
  // interrupted wait, not from a context that was cancelled before the wait began.
  cancel();
  waiter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "taking lock schema: context canceled");
  // a holds the lock until this line, so the waiter can only have ended through cancellation.
  held->Release();
  // The cancelled session holds nothing: the lock is free.
  auto again = b->TryLock(base::Context(), "schema");
  ASSERT_TRUE(again && again->Acquired);
  again->Release();
}

// The only parameter is postgres, and the name generator uses the parameter itself as the test
// suffix.
INSTANTIATE_TEST_SUITE_P(, PostgresLockTest, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwick::database::testing
