#include <gtest/gtest.h>

#include <functional>

#include "store/database/artifact_index.h"
#include "store/database/db_fixture.h"

// A namespace of its own: the folder's tests are compiled together, and
// their helpers share names.
namespace tarnwick::database::testing::artifact_index_test {
namespace {

constexpr const char* kPkg = "pkg:npm/kept";
constexpr const char* kFile = "kept.tgz";

Package package(const std::string& purl = kPkg) { return Package{.PURL = purl, .Ecosystem = "npm", .Name = "kept"}; }
Version version(const std::string& purl, const char* integrity, const std::string& pkg = kPkg) {
  Version v{.PURL = purl, .PackagePURL = pkg};
  if (integrity != nullptr) v.Integrity = integrity;
  return v;
}
Artifact file(const std::string& ver, const std::string& name, const std::string& path) {
  return Artifact{.VersionPURL = ver,
                  .Filename = name,
                  .UpstreamURL = "https://registry.example/" + name,
                  .StoragePath = path,
                  .ContentHash = std::string(64, 'c'),
                  .Size = 3,
                  .ContentType = "application/octet-stream",
                  .FetchedAt = base::Now()};
}

// What a hit's lookup answers: the stored path and the version's integrity,
// or "none".
std::string lookup(DB& db, const std::string& pkg, const std::string& ver, const std::string& name = kFile) {
  auto got = db.GetCachedArtifact(pkg, ver, name);
  if (!got) return "error: " + got.error().Message();
  if (!*got) return "none";
  return (*got)->StoragePath + " " + (*got)->Integrity.value_or("-");
}

class ArtifactIndexTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    db = OpenWithSchema();
    ASSERT_TRUE(db);
    db->SetClock([this] { return clock; });
  }
  base::Time clock = base::Now();
  DBPtr db;
};
TW_DIALECTS(ArtifactIndexTest);

// Every write of this process that changes a kept row, or its version's
// integrity, is seen by the very next lookup. Each case starts from an
// upstream row of its own version, looked up once so that it is kept.
TEST_P(ArtifactIndexTest, EveryRowChangeIsSeenByTheNextLookup) {
  struct Case {
    std::string name;
    std::function<void(DB&, const std::string& ver)> change;
    std::string want;  // the lookup of the case's version afterwards
  };
  const base::Time later = clock + base::Hour;
  const std::vector<Case> cases{
      {"eviction", [](DB& d, const std::string& v) { ASSERT_TRUE(d.ClearArtifactCache(v, kFile, "up/" + v)); },
       "none"},
      {"retention",
       [&](DB& d, const std::string& v) {
         auto cleared = d.ClearExpiredArtifact(v, kFile, "up/" + v, later);
         ASSERT_TRUE(cleared && *cleared);
       },
       "none"},
      {"a fresh fetch replacing the blob",
       [](DB& d, const std::string& v) {
         ASSERT_TRUE(d.RecordCachedArtifact(package(), version(v, "sha512-up"), file(v, kFile, "re/" + v)));
       },
       "re/{} sha512-up"},
      {"another file of the version changing its integrity",
       [](DB& d, const std::string& v) {
         ASSERT_TRUE(d.RecordCachedArtifact(package(), version(v, "sha512-new"), file(v, "other.tgz", "o/" + v)));
       },
       "up/{} sha512-new"},
      {"a pushed file in its slot",
       [](DB& d, const std::string& v) {
         ASSERT_TRUE(d.RecordLocalArtifact(package(), version(v, "sha512-mine"), true, file(v, kFile, "l/" + v)));
       },
       "l/{} sha512-mine"},
      {"a pushed file beside it, setting the version's integrity",
       [](DB& d, const std::string& v) {
         ASSERT_TRUE(d.RecordLocalArtifact(package(), version(v, "sha512-mine"), true, file(v, "b.tgz", "l/" + v)));
       },
       "up/{} sha512-mine"},
      {"deleting the pushed files of the version",
       [](DB& d, const std::string& v) {
         ASSERT_TRUE(d.RecordLocalArtifact(package(), version(v, nullptr), false, file(v, kFile, "l/" + v)));
         EXPECT_EQ(lookup(d, kPkg, v), "l/" + v + " sha512-up");
         EXPECT_EQ(d.DeleteLocalArtifacts(v, "").value_or(-1), 1);
       },
       "none"},
      {"re-keying it to another version",
       [](DB& d, const std::string& v) {
         auto row = d.GetArtifact(v, kFile);
         ASSERT_TRUE(row && *row);
         const std::string other = std::string(kPkg) + "-moved@1";
         ASSERT_TRUE(d.RekeyCachedArtifact(**row, package(std::string(kPkg) + "-moved"),
                                           version(other, nullptr, std::string(kPkg) + "-moved"))
                         .value_or(false));
         EXPECT_EQ(lookup(d, std::string(kPkg) + "-moved", other), "up/" + v + " -");
       },
       "none"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string ver = std::string(kPkg) + "@1." + std::to_string(n++) + ".0";
    ASSERT_TRUE(db->RecordCachedArtifact(package(), version(ver, "sha512-up"), file(ver, kFile, "up/" + ver)));
    ASSERT_EQ(lookup(*db, kPkg, ver), "up/" + ver + " sha512-up") << c.name;
    c.change(*db, ver);
    std::string want = c.want;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, ver);
    EXPECT_EQ(lookup(*db, kPkg, ver), want) << c.name;
  }
}

// Another instance's change is not seen through a kept row until that row
// is older than the age bound, and then it is.
TEST_P(ArtifactIndexTest, AnotherInstancesEvictionIsSeenWithinTheBound) {
  const std::string ver = std::string(kPkg) + "@2.0.0";
  ASSERT_TRUE(db->RecordCachedArtifact(package(), version(ver, nullptr), file(ver, kFile, "up/a")));
  ASSERT_EQ(lookup(*db, kPkg, ver), "up/a -");
  DBPtr other = OpenBare();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->ClearArtifactCache(ver, kFile, "up/a").value_or(false));
  EXPECT_EQ(lookup(*other, kPkg, ver), "none");
  const base::Duration bound = ArtifactIndexLimits{}.MaxAge;
  clock += bound - base::Second;
  EXPECT_EQ(lookup(*db, kPkg, ver), "up/a -") << "kept, within the bound";
  clock += base::Second;
  EXPECT_EQ(lookup(*db, kPkg, ver), "none");
  // A blob that failed to open is forgotten at once.
  ASSERT_TRUE(other->RecordCachedArtifact(package(), version(ver, nullptr), file(ver, kFile, "up/b")));
  ASSERT_EQ(lookup(*db, kPkg, ver), "up/b -");
  ASSERT_TRUE(other->ClearArtifactCache(ver, kFile, "up/b").value_or(false));
  db->ForgetCachedArtifact(ver, kFile);
  EXPECT_EQ(lookup(*db, kPkg, ver), "none");
}

// A lookup names the package as well: a kept row is not another package's.
TEST_P(ArtifactIndexTest, AKeptRowAnswersOnlyItsOwnPackage) {
  const std::string ver = std::string(kPkg) + "@3.0.0";
  ASSERT_TRUE(db->RecordCachedArtifact(package(), version(ver, nullptr), file(ver, kFile, "up/a")));
  EXPECT_EQ(lookup(*db, "pkg:npm/other", ver), "none");
  EXPECT_EQ(lookup(*db, kPkg, ver), "up/a -");
}

CachedArtifact row(const std::string& path) {
  CachedArtifact r{.Ecosystem = "npm", .StoragePath = path};
  r.Artifact.Digest = "sha256:" + std::string(64, 'c');
  return r;
}

// The bounds hold by dropping the least recently used, and a lookup that
// read the database while a drop ran keeps nothing.
TEST(ArtifactIndex, BoundsAndRacingDrops) {
  const base::Time now = base::Now();
  // The bounds are shared out over 16 shards, and a version's rows all fall
  // in one: 32 entries keep two of them.
  artifactIndex byCount(ArtifactIndexLimits{.Entries = 32, .Bytes = 1 << 20});
  for (const char* f : {"a", "b", "c"}) {
    byCount.fill("p", "p@1", f, row(f), byCount.generation("p@1"), now);
    (void)byCount.find("p", "p@1", "a", now);  // keeps "a" the most recent
  }
  EXPECT_TRUE(byCount.find("p", "p@1", "a", now));
  EXPECT_FALSE(byCount.find("p", "p@1", "b", now)) << "the least recently used goes first";
  EXPECT_TRUE(byCount.find("p", "p@1", "c", now));

  artifactIndex byBytes(ArtifactIndexLimits{.Entries = 1 << 20, .Bytes = 16 * 1024});
  for (int i = 0; i < 20; ++i) {
    const std::string f = std::to_string(i);
    byBytes.fill("p", "p@1", f, row(std::string(200, 'x')), byBytes.generation("p@1"), now);
  }
  EXPECT_LE(byBytes.bytes(), 1024u);
  EXPECT_GE(byBytes.entries(), 1u);
  EXPECT_TRUE(byBytes.find("p", "p@1", "19", now));

  artifactIndex racing(ArtifactIndexLimits{});
  const uint64_t before = racing.generation("p@1");
  racing.drop("p@1", "a");  // a write committed while the lookup read
  racing.fill("p", "p@1", "a", row("old"), before, now);
  EXPECT_FALSE(racing.find("p", "p@1", "a", now));
  racing.replace("p", "p@1", "a", row("new"), before, now);
  EXPECT_FALSE(racing.find("p", "p@1", "a", now)) << "a store that raced a drop keeps nothing either";
}

}  // namespace
}  // namespace tarnwick::database::testing::artifact_index_test
