/*
 * Tests the cache maintenance queries: the pending-delete queue, the least-recently-used list that
 * merges artifacts with metadata documents, conditional eviction and discard, the last-access
 * backfill and the retention scan. The fixture's clock is a field that each test moves by hand.
 * The helpers insert rows straight through Exec, so each test sets fetched, accessed and updated
 * times directly. Eviction, discard and clearing queue the storage path they drop, and queued()
 * reads those paths back from pending_deletes. A postgres-only subclass checks that update times
 * written in local time still sort by instant.
 */
#include <gtest/gtest.h>

#include <set>

#include "store/database/db_fixture.h"

// A namespace of its own: the folder's tests are compiled together, and
// their helpers share names.
namespace tarnwick::database::testing::maintenance_test {
namespace {

const base::Time kT0 = base::Time(std::chrono::seconds(1'700'000'000));

class MaintenanceTest : public DBTest {
 protected:
  // The clock lambda reads the clock field through this, so a test advances time just by assigning
  // clock.
  void SetUp() override {
    DBTest::SetUp();
    db = OpenWithSchema();
    ASSERT_TRUE(db);
    db->SetClock([this] { return clock; });
  }
  // An artifact row of package pkg (ecosystem npm) with the given times.
  void artifact(const std::string& pkg, const std::optional<std::string>& path, std::optional<base::Time> fetched,
                std::optional<base::Time> accessed, const std::string& source = "upstream", int64_t size = 10) {
    // The package and version rows are inserted first so the artifact's version_purl has parents.
    // ON CONFLICT DO NOTHING makes a repeated call for the same pkg harmless.
    std::string purl = "pkg:npm/" + pkg, ver = purl + "@1.0.0";
    ASSERT_TRUE(db->Exec("INSERT INTO packages (purl, ecosystem, name) VALUES (?, 'npm', ?) ON CONFLICT DO NOTHING",
                         {purl, pkg}));
    ASSERT_TRUE(
        db->Exec("INSERT INTO versions (purl, package_purl) VALUES (?, ?) ON CONFLICT DO NOTHING", {ver, purl}));
    // A null path or time becomes SQL NULL. The filename is pkg plus .tgz, which is what the LRU
    // and retention tests compare against.
    ASSERT_TRUE(db->Exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, size, "
                         "fetched_at, last_accessed_at, source) VALUES (?, ?, '', ?, ?, ?, ?, ?)",
                         {ver, pkg + ".tgz", path, size, fetched, accessed, source}));
  }
  // Adds an npm metadata row of size 5 with a fixed digest. updated is wrapped in LocalTime for
  // both created_at and updated_at, while accessed is passed unwrapped.
  void document(const std::string& name, const std::string& path, std::optional<base::Time> accessed,
                base::Time updated) {
    ASSERT_TRUE(db->Exec("INSERT INTO metadata_cache (ecosystem, name, storage_path, content_digest, size, "
                         "last_accessed_at, created_at, updated_at) VALUES ('npm', ?, ?, 'sha256:aa', 5, ?, ?, ?)",
                         {name, path, accessed, LocalTime{updated}, LocalTime{updated}}));
  }
  // Returns a set because queue order is not under test. A failed Select yields an empty set.
  std::set<std::string> queued() {
    std::set<std::string> out;
    for (const Row& r : db->Select("SELECT path FROM pending_deletes").value_or(Rows{})) out.insert(r.TextOr("path"));
    return out;
  }
  DBPtr db;
  base::Time clock = kT0;
};
TW_DIALECTS(MaintenanceTest);

// A path is expected to be due only when it was queued strictly before the cutoff and no artifact
// or metadata row references it. A limit keeps the earliest-queued paths.
TEST_P(MaintenanceTest, QueuedPathsAreDueOnlyWhenOldAndUnreferenced) {
  ASSERT_TRUE(db->QueuePendingDelete("a"));
  clock = kT0 + base::Minute;
  ASSERT_TRUE(db->QueuePendingDelete("b"));
  ASSERT_TRUE(db->QueuePendingDelete("art"));
  ASSERT_TRUE(db->QueuePendingDelete("doc"));
  artifact("x", "art", kT0, std::nullopt);  // referenced again
  // doc is now a metadata storage path, so it is left out too, although it has waited long enough.
  document("y", "doc", std::nullopt, kT0);
  // a was queued at kT0 and b at kT0 + 1 minute, both before the cutoff at kT0 + 1h. art and doc
  // are referenced, so they are excluded.
  EXPECT_EQ(db->GetDuePendingDeletes(kT0 + base::Hour, 10).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(db->GetDuePendingDeletes(kT0 + base::Hour, 1).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"a"});
  // Queueing again restarts the wait; the cutoff is exclusive.
  clock = kT0 + base::Hour;
  // Re-queueing a at exactly kT0 + 1h keeps a single row but moves its time onto the cutoff. That
  // time is not before the cutoff, so a drops out.
  ASSERT_TRUE(db->QueuePendingDelete("a"));
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM pending_deletes WHERE path = 'a'"), 1);
  EXPECT_EQ(db->GetDuePendingDeletes(kT0 + base::Hour, 10).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"b"});
  ASSERT_TRUE(db->RemovePendingDelete("b"));
  // RemovePendingDelete removes only b. art and doc stay queued even though they are not due.
  EXPECT_EQ(queued(), (std::set<std::string>{"a", "art", "doc"}));
}

// The evictable size counts stored upstream artifacts and all documents. timeless, old and read
// give 3 × 10, and three documents give 3 × 5, for 45. pushed (source local) and gone (no path)
// are left out.
TEST_P(MaintenanceTest, LeastRecentlyUsedListMergesArtifactsAndDocuments) {
  artifact("timeless", "p0", std::nullopt, std::nullopt);
  artifact("old", "p1", kT0, std::nullopt);
  artifact("read", "p2", kT0 - base::Hour, kT0 + 2 * base::Hour);
  artifact("pushed", "p3", kT0 - base::Hour, std::nullopt, "local");
  artifact("gone", std::nullopt, kT0, std::nullopt);
  document("doc-same", "m1", kT0, kT0 - base::Hour);            // same last use as "old"
  document("doc-updated", "m2", std::nullopt, kT0 + base::Hour);  // last use is its update
  document("doc-recent", "m3", kT0 + 3 * base::Hour, kT0);

  EXPECT_EQ(db->GetEvictableCacheSize().value_or(-1), 3 * 10 + 3 * 5);
  auto list = db->GetLeastRecentlyUsedCacheEntries(10);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  for (const CacheEntry& e : *list) names.push_back(e.Kind + ":" + e.Name);
  // Last use is an artifact's last access or else its fetch time, and a document's last access or
  // else its update time. timeless has neither and sorts first. old and doc-same tie at kT0, and
  // the artifact is expected first.
  EXPECT_EQ(names, (std::vector<std::string>{"artifact:timeless.tgz", "artifact:old.tgz", "metadata:doc-same",
                                             "metadata:doc-updated", "artifact:read.tgz", "metadata:doc-recent"}));
  // For a document, UpdatedAt carries its update time and Key carries its ecosystem.
  EXPECT_EQ((*list)[3].UpdatedAt, kT0 + base::Hour);
  EXPECT_EQ((*list)[3].Key, "npm");
  // A limit of 3 yields 3 entries, so the cap applies to the merged list, not to each source
  // separately.
  EXPECT_EQ(db->GetLeastRecentlyUsedCacheEntries(3).value_or(std::vector<CacheEntry>{}).size(), 3u);
}

// SQLite keeps the zone with the value; PostgreSQL keeps local digits only.
class LocalDigitsTest : public MaintenanceTest {};
// Reuses MaintenanceTest's fixture and is instantiated for postgres only.
INSTANTIATE_TEST_SUITE_P(, LocalDigitsTest, ::testing::Values("postgres"), [](const auto& info) { return info.param; });

TEST_P(LocalDigitsTest, UpdateTimesWrittenInLocalTimeSortByInstant) {
  // A zone east of UTC: local digits sort after UTC digits of the same instant.
  const char* old = std::getenv("TZ");
  // TZ is restored before any assertion can return early, so a failure cannot leave later tests
  // running in Tokyo time.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  // tzset makes the C library reread TZ; without it the changed variable would not affect
  // local-time conversion.
  tzset();
  document("later", "m1", std::nullopt, kT0 + base::Hour);
  auto list = db->GetLeastRecentlyUsedCacheEntries(5);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The instant written as local digits is expected to come back unchanged.
  EXPECT_EQ((*list)[0].UpdatedAt, kT0 + base::Hour);
}

// EvictMetadataCache removes a row only when its path and last access still match what the listing
// saw. A null listed time matches only a row that was never read.
TEST_P(MaintenanceTest, EvictionAndDiscardChangeOnlyTheRowAsListed) {
  document("a", "m1", kT0, kT0);
  document("b", "m2", std::nullopt, kT0);
  struct Case {
    const char* name;
    const char* doc;
    const char* path;
    std::optional<base::Time> listed;
    bool evicted;
  } cases[] = {
      {"read after the listing", "a", "m1", kT0 - base::Second, false},
      {"never read when listed, read since", "a", "m1", std::nullopt, false},
      {"another path", "a", "mX", kT0, false},
      {"as listed", "a", "m1", kT0, true},
      {"never read", "b", "m2", std::nullopt, true},
  };
  // Cases run in order against the same rows. a is evicted only by the fourth case, after three
  // mismatches left it in place, and b by the fifth.
  for (const Case& c : cases) {
    auto r = db->EvictMetadataCache("npm", c.doc, c.path, c.listed);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.evicted) << c.name;
  }
  // Only the two evicted rows queued their paths. The refused attempts queued nothing, mX
  // included.
  EXPECT_EQ(queued(), (std::set<std::string>{"m1", "m2"}));

  document("c", "m3", std::nullopt, kT0);
  // A digest other than the stored sha256:aa leaves the row alone, so a discard aimed at an older
  // copy cannot remove a newer one.
  ASSERT_TRUE(db->DiscardMetadataCache("npm", "c", "m3", "sha256:other"));
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM metadata_cache"), 1);
  ASSERT_TRUE(db->DiscardMetadataCache("npm", "c", "m3", "sha256:aa"));
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM metadata_cache"), 0);
  EXPECT_EQ(queued(), (std::set<std::string>{"m1", "m2", "m3"}));
}

// BackfillMetadataLastAccessed fills last access only where it is null, at most limit rows per
// call, and returns how many it set.
TEST_P(MaintenanceTest, BackfillGivesDocumentsTheirLastWriteTime) {
  document("a", "m1", std::nullopt, kT0 - base::Hour);
  document("b", "m2", std::nullopt, kT0 - base::Minute);
  // b loses both times, so the backfill has no write time to use for it.
  ASSERT_TRUE(db->Exec("UPDATE metadata_cache SET updated_at = NULL, created_at = NULL WHERE name = 'b'"));
  document("c", "m3", kT0, kT0);
  // a and b are unset. A limit of 1 fills one, the next call fills the other, and the third finds
  // none. c already has a last access.
  EXPECT_EQ(db->BackfillMetadataLastAccessed(1).value_or(-1), 1);
  EXPECT_EQ(db->BackfillMetadataLastAccessed(10).value_or(-1), 1);
  EXPECT_EQ(db->BackfillMetadataLastAccessed(10).value_or(-1), 0);
  auto a = db->GetMetadataCache("npm", "a");
  auto b = db->GetMetadataCache("npm", "b");
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->LastAccessedAt, kT0 - base::Hour);
  EXPECT_EQ((*b)->LastAccessedAt, kT0);  // no write time: now
}

// The retention scan walks artifact IDs in windows and returns only stored upstream rows whose
// last use is before the cutoff.
TEST_P(MaintenanceTest, RetentionScansWindowsAndClearsOnlyExpiredRows) {
  // On an empty table MaxArtifactID gives 0.
  EXPECT_EQ(db->MaxArtifactID().value_or(-1), 0);
  base::Time cutoff = kT0;
  artifact("at-cutoff", "p1", cutoff, std::nullopt);
  artifact("old", "p2", cutoff - base::Hour, std::nullopt);
  artifact("old-but-read", "p3", cutoff - base::Hour, cutoff);
  artifact("never-fetched", "p4", std::nullopt, std::nullopt);
  artifact("pushed", "p5", cutoff - base::Hour, std::nullopt, "local");
  artifact("old-2", "p6", cutoff - base::Hour, cutoff - base::Minute);
  // This artifact's version has no versions or packages row. It is old enough yet absent from the
  // candidates, though it still counts toward the ID range.
  ASSERT_TRUE(db->Exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, fetched_at) "
                       "VALUES ('pkg:npm/orphan@1', 'o.tgz', '', 'p7', ?)",
                       {cutoff - base::Hour}));
  // Seven inserted rows give IDs up to 7, the upper bound a scan would walk to.
  EXPECT_EQ(db->MaxArtifactID().value_or(-1), 7);

  auto all = db->GetRetentionCandidates(0, 100, cutoff);
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> names;
  for (const auto& c : *all) {
    names.push_back(c.Filename);
    EXPECT_TRUE(c.ExpiredBefore(cutoff)) << c.Filename;
    EXPECT_EQ(c.Ecosystem, "npm");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"old.tgz", "old-2.tgz"}));
  EXPECT_EQ(db->GetRetentionCandidates(2, 5, cutoff).value_or(std::vector<RetentionCandidate>{}).size(), 0u);
  // ExpiredBefore is strict: a fetch exactly at the cutoff is not expired, and a candidate with no
  // times is not expired either.
  EXPECT_FALSE(RetentionCandidate{.FetchedAt = cutoff}.ExpiredBefore(cutoff));
  EXPECT_FALSE(RetentionCandidate{}.ExpiredBefore(cutoff));

  // Read past the cutoff since the scan: left alone.
  ASSERT_TRUE(db->Exec("UPDATE artifacts SET last_accessed_at = ? WHERE filename = 'old-2.tgz'", {cutoff}));
  // ClearExpiredArtifact checks the row again: old-2 was read at the cutoff after the scan, so it
  // is kept.
  EXPECT_FALSE(db->ClearExpiredArtifact("pkg:npm/old-2@1.0.0", "old-2.tgz", "p6", cutoff).value_or(true));
  // A path other than the stored p2 is refused, so a row stored again since the scan is not
  // cleared.
  EXPECT_FALSE(db->ClearExpiredArtifact("pkg:npm/old@1.0.0", "old.tgz", "elsewhere", cutoff).value_or(true));
  EXPECT_TRUE(db->ClearExpiredArtifact("pkg:npm/old@1.0.0", "old.tgz", "p2", cutoff).value_or(false));
  EXPECT_EQ(queued(), std::set<std::string>{"p2"});
  auto row = db->GetArtifact("pkg:npm/old@1.0.0", "old.tgz");
  ASSERT_TRUE(row && *row);
  // Clearing keeps the row but nulls its path, fetch time and size, and it queues p2.
  EXPECT_FALSE((*row)->StoragePath || (*row)->FetchedAt || (*row)->Size);

  EXPECT_EQ(db->GetArtifactEcosystem("pkg:npm/old@1.0.0").value_or("?"), "npm");
  // An unknown version gives an empty ecosystem, not an error.
  EXPECT_EQ(db->GetArtifactEcosystem("pkg:npm/none@1").value_or("?"), "");
  // The test expects the names of packages holding a stored copy of that filename. old.tgz has
  // just been cleared, so it yields none.
  EXPECT_EQ(db->CachedArtifactNames("npm", "at-cutoff.tgz").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"at-cutoff"});
  EXPECT_TRUE(db->CachedArtifactNames("npm", "old.tgz").value_or(std::vector<std::string>{"?"}).empty());
}

}  // namespace
}  // namespace tarnwick::database::testing::maintenance_test
