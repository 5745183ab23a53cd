#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "store/database/db_fixture.h"

// A namespace of its own: the folder's tests are compiled together, and
// their helpers share names.
namespace tarnwick::database::testing::records_test {
namespace {

constexpr const char* kPkg = "pkg:npm/left-pad";
constexpr const char* kVer = "pkg:npm/left-pad@1.3.0";
constexpr const char* kFile = "left-pad-1.3.0.tgz";

Package package() {
  Package p;
  p.PURL = kPkg;
  p.Ecosystem = "npm";
  p.Name = "left-pad";
  p.RegistryURL = "https://registry.example/left-pad/-/left-pad-1.3.0.tgz";
  p.EnrichedAt = base::Now();
  return p;
}

Version version() {
  Version v;
  v.PURL = kVer;
  v.PackagePURL = kPkg;
  v.Integrity = "sha512-abc";
  v.EnrichedAt = base::Now();
  return v;
}

Artifact artifact(const std::string& path) {
  Artifact a;
  a.VersionPURL = kVer;
  a.Filename = kFile;
  a.UpstreamURL = "https://registry.example/left-pad/-/left-pad-1.3.0.tgz";
  a.StoragePath = path;
  a.ContentHash = std::string(64, 'a');
  a.Size = 1234;
  a.ContentType = "application/octet-stream";
  a.FetchedAt = base::Now();
  return a;
}

class RecordTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    db = OpenWithSchema();
    ASSERT_TRUE(db);
  }
  std::set<std::string> queued() {
    std::set<std::string> out;
    auto rows = db->Select("SELECT path FROM pending_deletes");
    EXPECT_TRUE(rows);
    for (const Row& r : rows.value_or(Rows{})) out.insert(r.TextOr("path"));
    return out;
  }
  DBPtr db;
};

TEST_P(RecordTest, RecordingAndReplacingAFetchedFile) {
  ASSERT_TRUE(db->RecordCachedArtifact(package(), version(), artifact("npm/a1")));
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM packages"), 1);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM versions"), 1);
  auto cached = db->GetCachedArtifact(kPkg, kVer, kFile);
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->Ecosystem, "npm");
  EXPECT_EQ((*cached)->StoragePath, "npm/a1");
  EXPECT_EQ((*cached)->Artifact.Digest, "sha256:" + std::string(64, 'a'));
  EXPECT_EQ((*cached)->Artifact.Size, 1234);
  EXPECT_EQ((*cached)->Integrity, "sha512-abc");

  ASSERT_TRUE(db->RecordArtifactHit(kVer, kFile));
  ASSERT_TRUE(db->RecordCachedArtifact(package(), version(), artifact("npm/a1")));
  EXPECT_EQ(queued(), std::set<std::string>{});  // same path: nothing to delete
  ASSERT_TRUE(db->RecordCachedArtifact(package(), version(), artifact("npm/a2")));
  EXPECT_EQ(queued(), std::set<std::string>{"npm/a1"});
  auto art = db->GetArtifact(kVer, kFile);
  ASSERT_TRUE(art && *art);
  EXPECT_EQ((*art)->StoragePath, "npm/a2");
  EXPECT_EQ((*art)->HitCount, 1);
  EXPECT_TRUE((*art)->LastAccessedAt.has_value());
  EXPECT_EQ((*art)->Source, "upstream");
  EXPECT_FALSE((*art)->Manifest.has_value());
  EXPECT_EQ(db->GetArtifactsByVersionPURL(kVer).value_or(std::vector<Artifact>{}).size(), 1u);

  auto stored = db->FindStoredContent(std::string(64, 'a'));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->StoragePath, "npm/a2");
  EXPECT_EQ(db->GetTotalCacheSize().value_or(-1), 1234);
  EXPECT_EQ(db->GetCachedArtifactCount().value_or(-1), 1);
}

TEST_P(RecordTest, APushedFileIsNeverReplacedByAFetch) {
  ASSERT_TRUE(db->Exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, size, fetched_at, "
                       "source) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       {kVer, kFile, "", "local/a", 10, base::Now(), "local"}));
  Package p = package();
  p.License = "MIT";
  auto st = db->RecordCachedArtifact(p, version(), artifact("npm/a1"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(ErrLocalArtifactExists));
  // The package and version written before the refusal were rolled back.
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM packages"), 0);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM versions"), 0);
  EXPECT_EQ(Text(*db, "SELECT storage_path FROM artifacts"), "local/a");
  // Pushed files count as stored, but their bytes are not the cache's.
  EXPECT_EQ(db->GetCachedArtifactCount().value_or(-1), 1);
  EXPECT_EQ(db->GetTotalCacheSize().value_or(-1), 0);
  EXPECT_FALSE(db->FindStoredContent(std::string(64, 'a')).value_or(StoredContent{}).has_value());
}

TEST_P(RecordTest, PublicationTimes) {
  base::Time published = base::Time(std::chrono::seconds(1'600'000'000));
  Version v = version();
  v.PublishedAt = published;
  ASSERT_TRUE(db->RecordCachedArtifact(package(), v, artifact("npm/a1")));
  ASSERT_TRUE(db->RecordCachedArtifact(package(), version(), artifact("npm/a1")));  // no time: kept
  auto got = db->GetVersionByPURL(kVer);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->PublishedAt, published);
  EXPECT_FALSE((*got)->Yanked);

  ASSERT_TRUE(db->SetVersionPublishedAt(kVer, kPkg, published + base::Hour));
  ASSERT_TRUE(db->SetVersionPublishedAt("pkg:npm/left-pad@2.0.0", kPkg, published));
  auto versions = db->GetVersionsByPackagePURL(kPkg);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 2u);
  for (const Version& ver : *versions) {
    EXPECT_EQ(ver.PublishedAt, ver.PURL == kVer ? published + base::Hour : published) << ver.PURL;
  }
  EXPECT_FALSE(db->GetVersionByPURL("pkg:npm/nothing@1").value_or(Version{}).has_value());
  auto byName = db->GetPackageByEcosystemName("npm", "left-pad");
  ASSERT_TRUE(byName && *byName);
  EXPECT_EQ((*byName)->PURL, kPkg);
}

TEST_P(RecordTest, ClearingAStoredCopy) {
  ASSERT_TRUE(db->RecordCachedArtifact(package(), version(), artifact("npm/a1")));
  EXPECT_EQ(db->ClearArtifactCache(kVer, kFile, "npm/stale").value_or(true), false);
  EXPECT_EQ(queued(), std::set<std::string>{});
  EXPECT_EQ(db->ClearArtifactCache(kVer, kFile, "npm/a1").value_or(false), true);
  EXPECT_EQ(queued(), std::set<std::string>{"npm/a1"});
  EXPECT_FALSE(db->GetCachedArtifact(kPkg, kVer, kFile).value_or(CachedArtifact{}).has_value());
  auto art = db->GetArtifact(kVer, kFile);
  ASSERT_TRUE(art && *art);
  EXPECT_FALSE((*art)->IsCached());
  EXPECT_EQ(db->GetTotalCacheSize().value_or(-1), 0);
}

TEST_P(RecordTest, AStoredPathWithoutFetchTimeIsNotCached) {
  ASSERT_TRUE(db->RecordCachedArtifact(package(), version(), artifact("npm/a1")));
  ASSERT_TRUE(db->Exec("UPDATE artifacts SET fetched_at = NULL"));
  // Read through a second handle: the first keeps the row it stored in
  // memory, and a raw statement is not one of its writes.
  DBPtr reader = OpenBare();
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->GetCachedArtifact(kPkg, kVer, kFile).value_or(CachedArtifact{}).has_value());
}

// Writers on two handles (two processes on one SQLite file, two instances
// on PostgreSQL) record the same file under different paths, several at a
// time on each handle so that on SQLite they also share transactions: one
// row is left, and every path it no longer holds waits for deletion.
TEST_P(RecordTest, ConcurrentWritersConverge) {
  DBPtr other = OpenWithSchema();
  ASSERT_TRUE(other);
  constexpr int kWriters = 12;
  std::vector<base::Status> results(kWriters, base::Ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      results[i] = (i % 2 ? other : db)->RecordCachedArtifact(package(), version(), artifact(fmt::format("npm/w{}", i)));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM artifacts"), 1);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM packages"), 1);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM versions"), 1);
  std::string kept = Text(*db, "SELECT storage_path FROM artifacts");
  std::set<std::string> want;
  for (int i = 0; i < kWriters; ++i) {
    if (fmt::format("npm/w{}", i) != kept) want.insert(fmt::format("npm/w{}", i));
  }
  EXPECT_EQ(queued(), want);
}

// Many recordings on one handle at once, queued behind a writer that is
// busy (on SQLite they then share commits): each caller gets its own answer.
// A fetch into a pushed slot fails alone and leaves nothing of its own; the
// others, a replacement among them, are all committed.
TEST_P(RecordTest, RecordingsQueuedTogetherEachKeepTheirOwnOutcome) {
  Artifact pushed = artifact("npm/pushed");
  pushed.VersionPURL = "pkg:npm/pushed@1";
  pushed.Source = "local";
  ASSERT_TRUE(db->Exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, source) "
                       "VALUES (?, ?, '', ?, 'local')",
                       {pushed.VersionPURL, pushed.Filename, *pushed.StoragePath}));
  ASSERT_TRUE(db->RecordCachedArtifact(package(), version(), artifact("npm/old")));

  constexpr int kWriters = 12;
  struct Writer {
    Package pkg;
    Version ver;
    Artifact art;
    bool intoPushedSlot = false;
    base::Status result = base::Ok();
  };
  std::vector<Writer> writers(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    Writer& w = writers[i];
    w.pkg = package();
    w.pkg.PURL = fmt::format("pkg:npm/p{}", i);
    w.pkg.Name = fmt::format("p{}", i);
    w.ver = version();
    w.ver.PURL = w.pkg.PURL + "@1";
    w.ver.PackagePURL = w.pkg.PURL;
    w.art = artifact(fmt::format("npm/p{}", i));
    w.art.VersionPURL = w.ver.PURL;
    if (i == 0) {  // replaces the stored copy of left-pad
      w.pkg = package();
      w.ver = version();
      w.art = artifact("npm/new");
    } else if (i % 4 == 3) {  // a fetch into the pushed slot, under a package of its own
      w.intoPushedSlot = true;
      w.ver.PURL = pushed.VersionPURL;
      w.art.VersionPURL = pushed.VersionPURL;
    }
  }
  {
    // Hold the writer so that the recordings queue up behind it.
    auto held = db->Begin();
    ASSERT_TRUE(held) << held.error().Message();
    std::vector<std::thread> threads;
    for (Writer& w : writers) {
      threads.emplace_back([&] { w.result = db->RecordCachedArtifact(w.pkg, w.ver, w.art); });
    }
    held->Rollback();
    for (auto& t : threads) t.join();
  }
  for (const Writer& w : writers) {
    if (w.intoPushedSlot) {
      ASSERT_FALSE(w.result) << w.pkg.PURL;
      EXPECT_TRUE(base::Is(w.result.error(), ErrLocalArtifactExists)) << w.result.error().Message();
      EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM packages WHERE purl = ?", {w.pkg.PURL}), 0) << w.pkg.PURL;
    } else {
      ASSERT_TRUE(w.result) << w.pkg.PURL << ": " << w.result.error().Message();
      EXPECT_EQ(Text(*db, "SELECT storage_path FROM artifacts WHERE version_purl = ?", {w.art.VersionPURL}),
                *w.art.StoragePath);
    }
  }
  EXPECT_EQ(Text(*db, "SELECT storage_path FROM artifacts WHERE version_purl = ?", {pushed.VersionPURL}),
            "npm/pushed");
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM versions WHERE purl = ?", {pushed.VersionPURL}), 0);
  EXPECT_EQ(queued(), std::set<std::string>{"npm/old"});
}

TEST_P(RecordTest, ValuesNeverBecomeSQL) {
  Package p = package();
  p.Name = "x'); DROP TABLE packages; --";
  p.PURL = "pkg:npm/" + p.Name;
  ASSERT_TRUE(db->RecordCachedArtifact(p, version(), artifact("npm/a'1")));
  auto got = db->GetPackageByEcosystemName("npm", p.Name);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->PURL, p.PURL);
}

TW_DIALECTS(RecordTest);

}  // namespace
}  // namespace tarnwick::database::testing::records_test
