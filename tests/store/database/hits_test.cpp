/*
 * Checks how access hits are counted on both dialects. HitTest seeds one artifact row and one
 * metadata row and fixes the handle's clock to its now member, so each test sets the recorded
 * access time by assigning now before a hit. The tests compare hits written at once with batched
 * hits, the latest-time rule, a failed flush that keeps its hits, and Close writing out pending
 * hits.
 */
#include <gtest/gtest.h>

#include "store/database/db_fixture.h"

// A namespace of its own: the folder's tests are compiled together, and
// their helpers share names.
namespace tarnwick::database::testing::hits_test {
namespace {

constexpr const char* kVer = "pkg:npm/left-pad@1.3.0";
constexpr const char* kFile = "left-pad-1.3.0.tgz";

class HitTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    db = OpenWithSchema();
    ASSERT_TRUE(db);
    // The clock reads the member at each call, so a later change to now moves the times of later
    // hits; db is declared after now and so is destroyed first.
    db->SetClock([this] { return now; });
    ASSERT_TRUE(db->Exec("INSERT INTO artifacts (version_purl, filename, upstream_url) VALUES (?, ?, ?)",
                         {kVer, kFile, "https://registry.example/left-pad.tgz"}));
    ASSERT_TRUE(db->Exec("INSERT INTO metadata_cache (ecosystem, name, storage_path) VALUES (?, ?, ?)",
                         {"npm", "left-pad", "npm/left-pad.json"}));
  }
  // Returns -1 if the seeded artifact row is gone.
  int64_t hits() { return Int(*db, "SELECT hit_count FROM artifacts WHERE filename = ?", {kFile}); }
  std::optional<base::Time> lastAccess(const char* table) {
    auto row = db->Get(fmt::format("SELECT last_accessed_at FROM {}", table));
    // Each table holds one row, so the first row is the seeded one.
    return row ? row->Time("last_accessed_at") : std::nullopt;
  }

  base::Time t0 = base::Time(std::chrono::seconds(1'700'000'000));
  base::Time now = t0;
  DBPtr db;
};

TEST_P(HitTest, WithoutBatchingEveryHitIsWrittenAtOnce) {
  // A zero interval turns batching off: each hit is written before the call returns.
  db->BatchHits(base::Duration::zero());
  ASSERT_TRUE(db->RecordArtifactHit(kVer, kFile));
  ASSERT_TRUE(db->RecordMetadataHit("npm", "left-pad"));
  EXPECT_EQ(hits(), 1);
  EXPECT_EQ(lastAccess("artifacts"), t0);
  EXPECT_EQ(lastAccess("metadata_cache"), t0);
  EXPECT_TRUE(db->FlushHits());
  // A hit for an unknown file matches no row, and this is not an error.
  EXPECT_TRUE(db->RecordArtifactHit(kVer, "no-such-file.tgz"));
}

TEST_P(HitTest, BatchedHitsAreWrittenTogetherWithTheLatestTime) {
  db->BatchHits(base::Hour);
  now = t0 + 2 * base::Second;
  ASSERT_TRUE(db->RecordArtifactHit(kVer, kFile));
  now = t0 + base::Second;  // recorded later, but an earlier access time
  ASSERT_TRUE(db->RecordArtifactHit(kVer, kFile));
  ASSERT_TRUE(db->RecordMetadataHit("npm", "left-pad"));
  ASSERT_TRUE(db->RecordArtifactHit(kVer, "deleted-meanwhile.tgz"));
  // Batched hits are not in the table until a flush.
  EXPECT_EQ(hits(), 0);
  ASSERT_TRUE(db->FlushHits());
  EXPECT_EQ(hits(), 2);
  // The later access time wins, not the later recording: t0+2s is kept even though t0+1s was
  // recorded after it.
  EXPECT_EQ(lastAccess("artifacts"), t0 + 2 * base::Second);
  // The metadata hit was recorded at t0+1s.
  EXPECT_EQ(lastAccess("metadata_cache"), t0 + base::Second);

  // An access older than the stored one never moves the time back.
  now = t0;
  ASSERT_TRUE(db->RecordArtifactHit(kVer, kFile));
  ASSERT_TRUE(db->FlushHits());
  EXPECT_EQ(hits(), 3);
  EXPECT_EQ(lastAccess("artifacts"), t0 + 2 * base::Second);
}

TEST_P(HitTest, AFailedFlushKeepsItsHitsForTheNextOne) {
  db->BatchHits(base::Hour);
  ASSERT_TRUE(db->RecordArtifactHit(kVer, kFile));
  // Renaming the table makes the flush fail while the pending hit is still held.
  ASSERT_TRUE(db->Exec("ALTER TABLE artifacts RENAME TO artifacts_away"));
  auto st = db->FlushHits();
  EXPECT_FALSE(st);
  ASSERT_TRUE(db->Exec("ALTER TABLE artifacts_away RENAME TO artifacts"));
  now = t0 + base::Minute;
  ASSERT_TRUE(db->RecordArtifactHit(kVer, kFile));
  ASSERT_TRUE(db->FlushHits());
  // The kept hit and the new one are written together: a count of 2, stamped with the newer time.
  EXPECT_EQ(hits(), 2);
  EXPECT_EQ(lastAccess("artifacts"), t0 + base::Minute);
}

TEST_P(HitTest, HitsSurviveClose) {
  db->BatchHits(base::Hour);
  db->BatchHits(base::Millisecond);  // a second call changes nothing
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db->RecordArtifactHit(kVer, kFile));
  ASSERT_TRUE(db->RecordMetadataHit("npm", "left-pad"));
  ASSERT_TRUE(db->Close());
  // Close writes out the pending hits: five hits, and the metadata access time t0.
  EXPECT_TRUE(db->Close());  // twice: neither blocks nor fails
  DBPtr again = OpenWithSchema();
  ASSERT_TRUE(again);
  EXPECT_EQ(Int(*again, "SELECT hit_count FROM artifacts WHERE filename = ?", {kFile}), 5);
  auto row = again->Get("SELECT last_accessed_at FROM metadata_cache");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Time("last_accessed_at"), t0);
}

TW_DIALECTS(HitTest);

}  // namespace
}  // namespace tarnwick::database::testing::hits_test
