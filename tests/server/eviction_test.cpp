#include "server/eviction.h"

#include <fmt/format.h>

#include "server/jobs.h"
#include "server/maintenance_fixture.h"
#include "store/database/db.h"

namespace tarnwick::server::testing {
namespace {

using database::testing::Int;

class EvictionTest : public MaintenanceTest {};
TW_DIALECTS(EvictionTest);

TEST_P(EvictionTest, OnePassEvictsOldestFirstDownToTheLimit) {
  // 120 artifacts of 10 bytes, oldest first by fetch time, plus a pushed
  // file older than all of them and a record without a blob.
  for (int i = 0; i < 120; i++) {
    artifact(fmt::format("p{:03}", i), fmt::format("a/{:03}", i), kT0 + i * base::Minute, std::nullopt);
  }
  artifact("pushed", "local/x", kT0 - base::Hour, std::nullopt, "local");
  artifact("pathless", std::nullopt, kT0 - base::Hour, std::nullopt);
  ASSERT_EQ(db->GetEvictableCacheSize().value_or(-1), 1200);

  evictLRU(base::Context(), *db, *store, logs.logger(), 25);

  // Three batches: the pass stops inside the third as soon as the measured
  // size less what it freed fits, leaving the two newest.
  EXPECT_EQ(db->GetEvictableCacheSize().value_or(-1), 20);
  EXPECT_FALSE(stored("a/117"));
  EXPECT_TRUE(stored("a/118"));
  EXPECT_TRUE(stored("a/119"));
  EXPECT_TRUE(stored("local/x"));
  EXPECT_TRUE(pathOf("pushed").has_value());
  EXPECT_TRUE(queued().empty()) << "deleted blobs are dequeued";
  EXPECT_TRUE(logs.has(R"(msg="eviction: cache size exceeds limit, evicting" current_size=1200 max_size=25)")) << logs.str();
  EXPECT_TRUE(logs.has(R"(msg="eviction: completed" evicted=118 freed_bytes=1180)")) << logs.str();
}

TEST_P(EvictionTest, WithinTheLimitLogsNothing) {
  artifact("a", "a/1", kT0, std::nullopt);
  evictLRU(base::Context(), *db, *store, logs.logger(), 10);
  EXPECT_TRUE(stored("a/1"));
  EXPECT_EQ(logs.str(), "");
}

TEST_P(EvictionTest, UnfinishedWritesCountTowardsTheLimit) {
  artifact("a", "a/1", kT0, std::nullopt);
  artifact("b", "a/2", kT0 + base::Minute, std::nullopt);
  // 20 recorded bytes fit 25, but not beside 10 bytes of writes under way.
  evictLRU(base::Context(), *db, *store, logs.logger(), 25, 10);
  EXPECT_FALSE(stored("a/1"));
  EXPECT_TRUE(stored("a/2"));
  EXPECT_TRUE(logs.has(R"(msg="eviction: cache size exceeds limit, evicting" current_size=30 max_size=25)")) << logs.str();
}

TEST_P(EvictionTest, FailedBlobDeletionLeavesThePathQueuedButCountsTheEntry) {
  artifact("a", "a/1", kT0, std::nullopt);
  artifact("b", "b/1", kT0 + base::Minute, std::nullopt);
  faultyStorage faulty(*store);
  faulty.failing = {"a/1"};
  evictLRU(base::Context(), *db, faulty, logs.logger(), 0);
  EXPECT_FALSE(pathOf("a").has_value());
  EXPECT_TRUE(stored("a/1"));
  EXPECT_EQ(queued(), std::set<std::string>{"a/1"});
  EXPECT_TRUE(logs.has(R"(msg="eviction: failed to delete from storage, leaving it queued" path=a/1)")) << logs.str();
  EXPECT_TRUE(logs.has(R"(msg="eviction: completed" evicted=2 freed_bytes=20)")) << logs.str();
}

TEST_P(EvictionTest, EntriesChangedSinceListingSurvive) {
  document("doc", "m/doc", kT0, kT0);
  artifact("a", "a/1", kT0, std::nullopt);
  auto listed = db->GetLeastRecentlyUsedCacheEntries(kEvictionBatch);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Between listing and clearing, the document is read and the artifact is
  // fetched again into a new blob.
  clock = kT0 + base::Hour;
  ASSERT_TRUE(db->Exec("UPDATE metadata_cache SET last_accessed_at = ? WHERE name = 'doc'", {clock}));
  ASSERT_TRUE(db->Exec("UPDATE artifacts SET storage_path = 'a/2' WHERE filename = 'a.tgz'"));
  put("a/2");

  auto p = evictBatch(base::Context(), *db, *store, logs.logger(), *listed, 0, 15);
  EXPECT_EQ(p.evicted, 0);
  EXPECT_EQ(p.freedBytes, 0);
  EXPECT_TRUE(stored("m/doc"));
  EXPECT_TRUE(stored("a/2"));
  EXPECT_EQ(pathOf("a"), "a/2");

}

TEST_P(EvictionTest, CancelledPassStopsBeforeTheNextEntry) {
  for (int i = 0; i < 5; i++) artifact(fmt::format("p{}", i), fmt::format("a/{}", i), kT0 + i * base::Minute, std::nullopt);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  faultyStorage s(*store);
  s.onDelete = [&](std::string_view) { cancel(); };
  evictLRU(ctx, *db, s, logs.logger(), 0);
  EXPECT_EQ(s.deletes, 1);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM artifacts WHERE storage_path IS NOT NULL"), 4);
}

TEST_P(EvictionTest, JobLockLetsOneInstanceRunAPassAtATime) {
  // A second handle on the same database stands for a second instance.
  database::DBPtr other = OpenWithSchema();
  ASSERT_TRUE(other);
  logLines otherLogs;
  int ranOuter = 0, ranInner = 0;
  runExclusive(base::Context(), *db, logs.logger(), "eviction", [&] {
    ranOuter++;
    runExclusive(base::Context(), *other, otherLogs.logger(), "eviction", [&] { ranInner++; });
  });
  EXPECT_EQ(ranOuter, 1);
  if (postgres()) {
    EXPECT_EQ(ranInner, 0);
    EXPECT_TRUE(otherLogs.has(R"(msg="background job: running on another instance, skipping this pass" job=eviction)"))
        << otherLogs.str();
  } else {
    EXPECT_EQ(ranInner, 1) << "SQLite grants every lock";
  }
  // Released when the pass ends, also when it throws.
  EXPECT_THROW(runExclusive(base::Context(), *db, logs.logger(), "eviction", [] { throw std::runtime_error("x"); }),
               std::runtime_error);
  runExclusive(base::Context(), *other, otherLogs.logger(), "eviction", [&] { ranInner++; });
  EXPECT_EQ(ranInner, postgres() ? 1 : 2);
  // Different passes do not exclude each other.
  int reclaim = 0;
  runExclusive(base::Context(), *db, logs.logger(), "eviction", [&] {
    runExclusive(base::Context(), *other, otherLogs.logger(), "reclaim", [&] { reclaim++; });
  });
  EXPECT_EQ(reclaim, 1);
  (void)other->Close();
}

}  // namespace
}  // namespace tarnwick::server::testing
