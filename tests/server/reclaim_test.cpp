#include "server/reclaim.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "server/eviction.h"
#include "server/maintenance_fixture.h"
#include "store/database/db.h"
#include "store/storage/storage_test_util.h"
#include "support/gcs_fake.h"

namespace tarnwick::server::testing {
namespace {

using database::testing::Int;

class ReclaimTest : public MaintenanceTest {
 protected:
  Clock fixed() {
    return [this] { return clock; };
  }
  void queue(const std::string& path) {
    put(path);
    ASSERT_TRUE(db->QueuePendingDelete(path));
  }
};
TW_DIALECTS(ReclaimTest);

TEST_P(ReclaimTest, GracePeriodFollowsTheDirectServeLifetime) {
  struct Case {
    base::Duration ttl, want;
  };
  for (const Case& c : {Case{15 * base::Minute, base::Hour}, Case{2 * base::Hour, 2 * base::Hour}}) {
    EXPECT_EQ(reclaimGracePeriod(c.ttl), c.want);
  }
  // With a two-hour lifetime, a path queued 90 minutes ago waits; one queued
  // three hours ago goes.
  clock = kT0 - 3 * base::Hour;
  queue("old");
  clock = kT0 - 90 * base::Minute;
  queue("recent");
  clock = kT0;
  reclaimPass(base::Context(), *db, *store, logs.logger(), reclaimGracePeriod(2 * base::Hour), fixed());
  EXPECT_FALSE(stored("old"));
  EXPECT_TRUE(stored("recent"));
  EXPECT_EQ(queued(), std::set<std::string>{"recent"});
}

TEST_P(ReclaimTest, ReferencedPathsStayQueuedAndStored) {
  clock = kT0 - 2 * base::Hour;
  queue("art");
  queue("doc");
  artifact("a", "art", kT0, std::nullopt);
  document("d", "doc", std::nullopt, kT0);
  clock = kT0;
  reclaimPass(base::Context(), *db, *store, logs.logger(), base::Hour, fixed());
  EXPECT_TRUE(stored("art"));
  EXPECT_TRUE(stored("doc"));
  EXPECT_EQ(queued(), (std::set<std::string>{"art", "doc"}));
}

TEST_P(ReclaimTest, DueQueueDrainsInBatchesUntilAShortOne) {
  clock = kT0 - 2 * base::Hour;
  for (int i = 0; i < 250; i++) ASSERT_TRUE(db->QueuePendingDelete(fmt::format("p/{:03}", i)));
  clock = kT0;
  faultyStorage s(*store);
  reclaimDue(base::Context(), *db, s, logs.logger(), kT0 - base::Hour, kReclaimBudget, fixed());
  EXPECT_EQ(s.deletes, 250);
  EXPECT_TRUE(queued().empty());
}

TEST_P(ReclaimTest, FailedDeletionIsRequeuedAndEndsThePassAfterItsBatch) {
  clock = kT0 - 2 * base::Hour;
  for (int i = 0; i < 150; i++) queue(fmt::format("p/{:03}", i));
  clock = kT0;
  faultyStorage s(*store);
  s.failing = {"p/000"};
  reclaimDue(base::Context(), *db, s, logs.logger(), kT0 - base::Hour, kReclaimBudget, fixed());
  EXPECT_EQ(s.deletes, 100) << "the rest of the batch goes on, no second batch starts";
  EXPECT_TRUE(stored("p/000"));
  EXPECT_TRUE(logs.has(R"(msg="reclaim: failed to delete object, will retry" path=p/000)")) << logs.str();
  // Requeued with a fresh time: not due again until another grace period.
  auto due = db->GetDuePendingDeletes(kT0 - base::Hour, 200);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 50u);
  EXPECT_EQ(std::find(due->begin(), due->end(), "p/000"), due->end());
}

TEST_P(ReclaimTest, NoBatchStartsOnceTheBudgetIsSpent) {
  clock = kT0 - 2 * base::Hour;
  for (int i = 0; i < 300; i++) ASSERT_TRUE(db->QueuePendingDelete(fmt::format("p/{:03}", i)));
  clock = kT0;
  // Each deletion takes a (simulated) quarter second: the first batch takes
  // 25 s, the second ends past 30 s, and no third one starts.
  base::Time now = kT0;
  faultyStorage s(*store);
  s.onDelete = [&](std::string_view) { now += 250 * base::Millisecond; };
  reclaimDue(base::Context(), *db, s, logs.logger(), kT0 - base::Hour, kReclaimBudget, [&] { return now; });
  EXPECT_EQ(s.deletes, 200);
}

TEST(ReclaimKeys, OnlyArtifactBlobsInAFetchFolderCountAsLeftovers) {
  struct Case {
    std::string_view key;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"npm/left-pad/1.3.0/0123456789abcdef/left-pad-1.3.0.tgz", true},
           {"npm/@scope/pkg/1.0.0/0123456789abcdef/pkg-1.0.0.tgz", true},
           {"npm/pkg/1.0.0/0123456789abcdef/route/pkg-1.0.0.tgz", true},  // routed: the file name has a folder
           {"npm/pkg/1.0.0/0123456789ABCDEF/pkg-1.0.0.tgz", false},
           {"npm/pkg/1.0.0/0123456789abcde/pkg-1.0.0.tgz", false},
           {"npm/pkg/0123456789abcdef", false},                 // no file below the folder
           {"npm/0123456789abcdef/1.0.0/x.tgz", false},         // too shallow for a fetch folder
           {"_metadata/npm/a/b/0123456789abcdef/doc", false},
           {".healthcheck/1/2/3/0123456789abcdef/x", false},
           {"gradle/cache/0123456789abcdef0123456789abcdef", false},
       }) {
    EXPECT_EQ(isFetchedArtifactKey(c.key), c.want) << c.key;
  }
}

// A process killed between storing a blob and recording it leaves a blob no
// row references and nothing queued: it is found once older than the grace
// and deleted through the queue, on the file store and on an object store.
TEST_P(ReclaimTest, BlobsNoRowReferencesAreDeletedOnceOlderThanTheGrace) {
  testsupport::FakeGCS gcs;
  storagetest::ScopedEnv emu("STORAGE_EMULATOR_HOST", gcs.Host());
  auto bucket = storage::OpenBucket(base::Context(), "gs://leftovers");
  ASSERT_TRUE(bucket) << bucket.error().Message();
  const std::string left = "npm/left/1.0.0/0123456789abcdef/left-1.0.0.tgz";
  const std::string kept = "npm/kept/1.0.0/fedcba9876543210/kept-1.0.0.tgz";
  const std::string other = "gradle/cache/0123456789abcdef0123456789abcdef";
  // The referenced blob's row, shared by both stores' runs.
  artifact("kept", kept, kT0, std::nullopt);
  struct Store {
    std::string_view name;
    storage::Storage* s;
  };
  for (const Store& st : {Store{"file", store.get()}, Store{"gcs", bucket->get()}}) {
    SCOPED_TRACE(st.name);
    for (const std::string& k : {left, kept, other}) {
      auto r = base::NewStringReader("bytes of " + k);
      ASSERT_TRUE(st.s->Store(base::Context(), k, *r));
    }
    auto* lister = dynamic_cast<storage::PrefixLister*>(st.s);
    ASSERT_NE(lister, nullptr);
    auto listed = lister->ListPrefix(base::Context(), "");
    ASSERT_TRUE(listed) << listed.error().Message();
    base::Time leftAt, newest;
    for (const auto& o : *listed) {
      if (o.Path == left) leftAt = o.ModTime;
      newest = std::max(newest, o.ModTime);
    }
    // Modified exactly at the cutoff is still too young: it may be a fetch
    // that is recording it now.
    EXPECT_EQ(queueOrphanedBlobs(base::Context(), *db, *st.s, logs.logger(), leftAt), 0);
    EXPECT_TRUE(queued().empty());
    const base::Time cutoff = newest + std::chrono::milliseconds(1);
    EXPECT_EQ(queueOrphanedBlobs(base::Context(), *db, *st.s, logs.logger(), cutoff), 1);
    EXPECT_EQ(queued(), std::set<std::string>{left});
    reclaimDue(base::Context(), *db, *st.s, logs.logger(), cutoff, kReclaimBudget, fixed());
    EXPECT_FALSE(st.s->Exists(base::Context(), left).value_or(true));
    EXPECT_TRUE(st.s->Exists(base::Context(), kept).value_or(false));
    EXPECT_TRUE(st.s->Exists(base::Context(), other).value_or(false));
    EXPECT_TRUE(queued().empty());
  }
  (void)(*bucket)->Close();
}

// Queued as a leftover and recorded before it was due (another instance's
// fetch that was slow to record it): the row wins, the blob stays.
TEST_P(ReclaimTest, ALeftoverRecordedBeforeItIsDueIsKept) {
  const std::string path = "npm/late/1.0.0/0123456789abcdef/late-1.0.0.tgz";
  put(path);
  ASSERT_TRUE(*db->QueueOrphanedBlob(path, kT0 - 2 * base::Hour));
  EXPECT_FALSE(*db->QueueOrphanedBlob(path, kT0 - 2 * base::Hour)) << "queued once";
  artifact("late", std::nullopt, kT0, std::nullopt);
  ASSERT_TRUE(db->Exec("UPDATE artifacts SET storage_path = ? WHERE filename = 'late.tgz'", {path}));
  reclaimPass(base::Context(), *db, *store, logs.logger(), base::Hour, fixed());
  EXPECT_TRUE(stored(path));
}

TEST_P(ReclaimTest, ExpiredFetchLeasesArePurged) {
  if (!postgres()) {
    // Fetch leases exist only on PostgreSQL; the purge is a quiet no-op.
    reclaimPass(base::Context(), *db, *store, logs.logger(), base::Hour, fixed());
    EXPECT_FALSE(logs.has("fetch leases")) << logs.str();
    return;
  }
  ASSERT_TRUE(db->Exec("INSERT INTO fetch_leases (key, owner, expires_at) VALUES "
                       "('old', 'x', now() - interval '2 hours'), ('recent', 'x', now() - interval '10 minutes'), "
                       "('live', 'x', now() + interval '1 minute')"));
  reclaimPass(base::Context(), *db, *store, logs.logger(), base::Hour, fixed());
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM fetch_leases WHERE key = 'old'"), 0);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM fetch_leases"), 2);
}

TEST_P(ReclaimTest, BackfillGivesEveryDocumentALastAccessTime) {
  for (int i = 0; i < 25; i++) {
    ASSERT_TRUE(db->Exec("INSERT INTO metadata_cache (ecosystem, name, storage_path, content_digest, size, "
                         "created_at, updated_at) VALUES ('npm', ?, ?, 'sha256:aa', 1, ?, ?)",
                         {fmt::format("d{}", i), fmt::format("m/{}", i), database::LocalTime{kT0},
                          database::LocalTime{kT0}}));
  }
  backfillMetadataAccess(base::Context(), *db, logs.logger(), 10);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM metadata_cache WHERE last_accessed_at IS NULL"), 0);
  EXPECT_TRUE(logs.has(R"(msg="metadata backfill: completed" rows=25)")) << logs.str();
  logs = {};
  backfillMetadataAccess(base::Context(), *db, logs.logger(), 10);
  EXPECT_EQ(logs.str(), "");
}

// Eviction and reclaim race a request that keeps fetching the same
// artifact into fresh blobs: whatever interleaving happens, the blob the
// record points at when the dust settles must still exist.
TEST_P(ReclaimTest, SweepsRacedAgainstFetchesNeverDeleteAReferencedBlob) {
  artifact("hot", "hot/0", kT0, std::nullopt);
  std::atomic<bool> stop{false};
  std::atomic<int> fetches{0};
  database::DBPtr fetcherDB = OpenWithSchema();
  ASSERT_TRUE(fetcherDB);
  std::thread fetcher([&] {
    for (int i = 1; !stop; i++) {
      std::string path = fmt::format("hot/{}", i);
      put(path);
      // Recording a replacement queues the old path, as a fetch does.
      database::Package pkg;
      pkg.PURL = "pkg:npm/hot";
      pkg.Ecosystem = "npm";
      pkg.Name = "hot";
      database::Version ver;
      ver.PURL = "pkg:npm/hot@1.0.0";
      ver.PackagePURL = pkg.PURL;
      database::Artifact art;
      art.VersionPURL = ver.PURL;
      art.Filename = "hot.tgz";
      art.UpstreamURL = "https://registry.example/hot.tgz";
      art.StoragePath = path;
      art.Size = 10;
      art.Source = "upstream";
      art.FetchedAt = base::Now();
      if (auto st = fetcherDB->RecordCachedArtifact(pkg, ver, art); !st) ADD_FAILURE() << st.error().Message();
      fetches++;
    }
  });
  base::Time far = base::Now() + 24 * base::Hour;
  while (fetches < 200) {
    evictLRU(base::Context(), *db, *store, base::Logger(base::NewDiscardHandler()), 0);
    reclaimDue(base::Context(), *db, *store, base::Logger(base::NewDiscardHandler()), far, kReclaimBudget, base::Now);
  }
  stop = true;
  fetcher.join();
  reclaimDue(base::Context(), *db, *store, base::Logger(base::NewDiscardHandler()), far, kReclaimBudget, base::Now);
  auto path = pathOf("hot");
  if (path) {
    EXPECT_TRUE(stored(*path)) << *path;
  }
  (void)fetcherDB->Close();
}

}  // namespace
}  // namespace tarnwick::server::testing
