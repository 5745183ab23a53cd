/*
 * Covers fetch leases and upstream holds. LeaseTest runs only on PostgreSQL and opens two handles
 * on one database, a with the schema and b bare, to act as two instances competing for a key. The
 * tests cover acquiring, renewing and releasing leases, failed leases being taken over, expired
 * leases being hidden, and purging after a grace period. HoldTest runs on both dialects and checks
 * that holds only move later and that ended ones are deleted when read.
 */
#include <gtest/gtest.h>

#include "store/database/db_fixture.h"

namespace tarnwick::database::testing {
namespace {

constexpr const char* kKey = "4f2a";

// Leases use the database server's clock and exist only on PostgreSQL.
class LeaseTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    a = OpenWithSchema();
    ASSERT_TRUE(a);
    // Location is cached, so b reaches the same database that OpenWithSchema just gave its schema.
    auto other = OpenPostgres(Location());
    ASSERT_TRUE(other) << other.error().Message();
    b = std::move(*other);
  }
  // Moves the lease's expiry into the past, as time passing would.
  void expire() {
    // The numbered placeholder is written directly because this suite is PostgreSQL only; now() is
    // the server's clock, which leases use.
    ASSERT_TRUE(a->Exec("UPDATE fetch_leases SET expires_at = now() - interval '1 second' WHERE key = $1", {kKey}));
  }
  DBPtr a, b;  // two instances sharing one database
};
// Instantiated for "postgres" alone, unlike the TW_DIALECTS suites.
INSTANTIATE_TEST_SUITE_P(, LeaseTest, ::testing::Values("postgres"), [](const auto& info) { return info.param; });

TEST_P(LeaseTest, OneInstanceFetchesTheOtherWaitsAndSeesTheResult) {
  // value_or(false) and value_or(true) make an error fail the expectation either way.
  ASSERT_TRUE(a->AcquireFetchLease(kKey, "owner-a", base::Minute).value_or(false));
  EXPECT_FALSE(b->AcquireFetchLease(kKey, "owner-b", base::Minute).value_or(true));
  // Acquiring again never extends a live lease, not even for its owner.
  std::string expiry = Text(*a, "SELECT expires_at::text FROM fetch_leases");
  EXPECT_FALSE(a->AcquireFetchLease(kKey, "owner-a", base::Hour).value_or(true));
  EXPECT_EQ(Text(*a, "SELECT expires_at::text FROM fetch_leases"), expiry);

  auto held = b->FetchLeaseHolder(kKey);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->Found);
  EXPECT_EQ(held->Owner, "owner-a");
  EXPECT_FALSE(held->Failed);

  ASSERT_TRUE(a->RenewFetchLease(kKey, "owner-a", base::Minute).value_or(false));
  // Only the holder can renew.
  EXPECT_FALSE(b->RenewFetchLease(kKey, "owner-b", base::Minute).value_or(true));
  ASSERT_TRUE(a->ReleaseFetchLease(kKey, "owner-a"));
  held = b->FetchLeaseHolder(kKey);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->Found);
  // After release no holder is found and the owner is empty.
  EXPECT_EQ(held->Owner, "");
}

TEST_P(LeaseTest, AFailedLeaseIsTakenOver) {
  ASSERT_TRUE(a->AcquireFetchLease(kKey, "owner-a", base::Minute).value_or(false));
  ASSERT_TRUE(a->FailFetchLease(kKey, "owner-a"));
  auto held = b->FetchLeaseHolder(kKey);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->Found);
  // A failed lease is still visible, flagged as failed.
  EXPECT_TRUE(held->Failed);

  ASSERT_TRUE(b->AcquireFetchLease(kKey, "owner-b", base::Minute).value_or(false));
  // Taking over clears the failed flag.
  EXPECT_EQ(Int(*a, "SELECT COUNT(*) FROM fetch_leases WHERE failed"), 0);
  // The first owner has lost it: its renew and release change nothing.
  EXPECT_FALSE(a->RenewFetchLease(kKey, "owner-a", base::Minute).value_or(true));
  ASSERT_TRUE(a->ReleaseFetchLease(kKey, "owner-a"));
  held = a->FetchLeaseHolder(kKey);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Owner, "owner-b");
}

TEST_P(LeaseTest, AnExpiredLeaseIsInvisibleAndTakeable) {
  ASSERT_TRUE(a->AcquireFetchLease(kKey, "owner-a", base::Minute).value_or(false));
  expire();
  auto held = b->FetchLeaseHolder(kKey);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->Found);
  // The expired row stays in the table; only the holder lookup hides it.
  EXPECT_EQ(Int(*a, "SELECT COUNT(*) FROM fetch_leases"), 1);
  ASSERT_TRUE(b->AcquireFetchLease(kKey, "owner-b", base::Minute).value_or(false));

  // Under a millisecond is no lease time at all.
  ASSERT_TRUE(a->AcquireFetchLease("short", "owner-a", base::Microsecond * 900).value_or(false));
  EXPECT_EQ(Int(*a, "SELECT COUNT(*) FROM fetch_leases WHERE key = 'short' AND expires_at <= now()"), 1);
}

TEST_P(LeaseTest, PurgingKeepsLeasesWithinTheGracePeriod) {
  ASSERT_TRUE(a->AcquireFetchLease("old", "o", base::Minute));
  ASSERT_TRUE(a->AcquireFetchLease("recent", "o", base::Minute));
  ASSERT_TRUE(a->AcquireFetchLease("live", "o", base::Minute));
  ASSERT_TRUE(a->Exec("UPDATE fetch_leases SET expires_at = now() - interval '2 hours' WHERE key = 'old'"));
  ASSERT_TRUE(a->Exec("UPDATE fetch_leases SET expires_at = now() - interval '10 minutes' WHERE key = 'recent'"));
  // With an hour of grace, only "old", which expired two hours ago, is deleted; "recent" and
  // "live" stay.
  EXPECT_EQ(b->DeleteExpiredFetchLeases(base::Hour).value_or(-1), 1);
  EXPECT_EQ(Text(*a, "SELECT string_agg(key, ',' ORDER BY key) FROM fetch_leases"), "live,recent");
}

class HoldTest : public DBTest {};
TW_DIALECTS(HoldTest);

TEST_P(HoldTest, HoldsOnlyMoveLaterAndEndedOnesAreDropped) {
  DBPtr db = OpenWithSchema();
  ASSERT_TRUE(db);
  base::Time now = base::Time(std::chrono::seconds(1'700'000'000));
  // Sub-millisecond parts are dropped.
  ASSERT_TRUE(db->PutUpstreamHold("a.example", now + base::Minute + base::Microsecond * 1500));
  ASSERT_TRUE(db->PutUpstreamHold("a.example", now + base::Second));  // shorter: ignored
  ASSERT_TRUE(db->PutUpstreamHold("b.example", now));                 // ends now
  ASSERT_TRUE(db->PutUpstreamHold("c.example", now + base::Hour));

  std::map<std::string, base::Time> holds;
  // Every hold ends after now - 1s, so all three are returned and no row is deleted.
  ASSERT_TRUE(db->UpstreamHolds(now - base::Second, holds));  // nothing ended: no delete
  EXPECT_EQ(holds.size(), 3u);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM upstream_holds"), 3);

  // b.example ends exactly at now and counts as ended: it is left out of holds and deleted,
  // leaving exactly the two later entries.
  ASSERT_TRUE(db->UpstreamHolds(now, holds));
  std::map<std::string, base::Time> want{{"a.example", now + base::Minute + base::Millisecond},
                                         {"c.example", now + base::Hour}};
  EXPECT_EQ(holds, want);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM upstream_holds"), 2);

  // Fleet-wide fetch leases are a PostgreSQL matter: SQLite purges nothing.
  if (!postgres()) {
    // On SQLite the purge deletes nothing and returns 0.
    EXPECT_EQ(db->DeleteExpiredFetchLeases(base::Hour).value_or(-1), 0);
  }
}

}  // namespace
}  // namespace tarnwick::database::testing
