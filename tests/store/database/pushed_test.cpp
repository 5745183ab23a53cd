/*
 * Tests pushed (local) artifacts against fetched (upstream) ones. A push replaces an upstream copy
 * and queues its old path; an npm version allows one pushed file, while a generic version allows
 * several distinct filenames. Deletion removes only pushed rows, and rekeying moves a cached row
 * to another package and version only if it still matches what was read. Small builders fill
 * package, version and artifact records for one fixed npm package, and every artifact has size 3
 * and a fetch time of now.
 */
#include <gtest/gtest.h>

#include "store/database/db_fixture.h"

// A namespace of its own: the folder's tests are compiled together, and
// their helpers share names.
namespace tarnwick::database::testing::pushed_test {
namespace {

constexpr const char* kPkg = "pkg:npm/mine";

Package package() { return Package{.PURL = kPkg, .Ecosystem = "npm", .Name = "mine"}; }
// A null integrity leaves Version.Integrity unset, so an absent hash is distinct from an empty
// one.
Version version(const std::string& v, const char* integrity) {
  Version ver{.PURL = std::string(kPkg) + "@" + v, .PackagePURL = kPkg};
  if (integrity != nullptr) ver.Integrity = integrity;
  return ver;
}
// UpstreamURL is empty. The same builder serves both pushed and upstream records in these tests.
Artifact file(const std::string& v, const std::string& name, const std::string& path) {
  return Artifact{.VersionPURL = std::string(kPkg) + "@" + v,
                  .Filename = name,
                  .UpstreamURL = "",
                  .StoragePath = path,
                  .Size = 3,
                  .FetchedAt = base::Now()};
}

class PushedTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    db = OpenWithSchema();
    ASSERT_TRUE(db);
  }
  DBPtr db;
};
TW_DIALECTS(PushedTest);

TEST_P(PushedTest, PushingReplacesAnUpstreamCopyButNeverAPushedFile) {
  // An upstream copy at up/a comes first. Pushing the same filename takes its place and queues
  // up/a.
  ASSERT_TRUE(db->RecordCachedArtifact(package(), version("1.0.0", "sha512-up"), file("1.0.0", "a.tgz", "up/a")));
  // The test passes true for npm-style pushes and false for generic files.
  ASSERT_TRUE(db->RecordLocalArtifact(package(), version("1.0.0", "sha512-mine"), true, file("1.0.0", "a.tgz", "l/a")));
  EXPECT_EQ(Text(*db, "SELECT source FROM artifacts"), "local");
  EXPECT_EQ(Text(*db, "SELECT path FROM pending_deletes"), "up/a");

  // An npm version takes one pushed file; its integrity stays.
  auto st = db->RecordLocalArtifact(package(), version("1.0.0", "sha512-new"), true, file("1.0.0", "b.tgz", "l/b"));
  // A second npm push to 1.0.0 with another filename is refused, and the stored integrity stays
  // sha512-mine.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(ErrLocalArtifactExists));
  EXPECT_EQ(st.error().Message(), "a pushed artifact already exists");
  EXPECT_EQ(Text(*db, "SELECT integrity FROM versions"), "sha512-mine");

  // Generic files: several per version, integrity untouched.
  ASSERT_TRUE(db->RecordLocalArtifact(package(), version("2.0.0", nullptr), false, file("2.0.0", "x.bin", "l/x")));
  // The version row already exists from x.bin, and its integrity stays unset despite the value
  // passed here.
  ASSERT_TRUE(db->RecordLocalArtifact(package(), version("2.0.0", "ignored"), false, file("2.0.0", "y.bin", "l/y")));
  // The same filename again is refused, even for generic files.
  st = db->RecordLocalArtifact(package(), version("2.0.0", nullptr), false, file("2.0.0", "y.bin", "l/y2"));
  EXPECT_TRUE(!st && st.error().SameAs(ErrLocalArtifactExists));
  // An upstream z.bin beside the pushed files is accepted, and GetLocalArtifacts does not list it.
  ASSERT_TRUE(db->RecordCachedArtifact(package(), version("2.0.0", nullptr), file("2.0.0", "z.bin", "up/z")));

  auto local = db->GetLocalArtifacts(kPkg);
  ASSERT_TRUE(local) << local.error().Message();
  std::vector<std::string> got;
  for (const LocalArtifact& l : *local) got.push_back(l.Filename + "=" + l.Integrity.value_or("-"));
  EXPECT_EQ(got, (std::vector<std::string>{"a.tgz=sha512-mine", "x.bin=-", "y.bin=-"}));
}

// A second argument that matches nothing deletes no rows. An empty one deletes both pushed rows of
// the version and keeps the upstream z.bin.
TEST_P(PushedTest, DeletingPushedFilesQueuesTheirBlobsAndLeavesUpstreamFiles) {
  std::string ver = std::string(kPkg) + "@2.0.0";
  ASSERT_TRUE(db->RecordLocalArtifact(package(), version("2.0.0", nullptr), false, file("2.0.0", "x.bin", "l/x")));
  ASSERT_TRUE(db->RecordLocalArtifact(package(), version("2.0.0", nullptr), false, file("2.0.0", "y.bin", "l/y")));
  // y.bin loses its path, so deleting it queues nothing and l/x is the only queued path.
  ASSERT_TRUE(db->Exec("UPDATE artifacts SET storage_path = NULL WHERE filename = 'y.bin'"));
  ASSERT_TRUE(db->RecordCachedArtifact(package(), version("2.0.0", nullptr), file("2.0.0", "z.bin", "up/z")));

  EXPECT_EQ(db->DeleteLocalArtifacts(ver, "nothing").value_or(-1), 0);
  EXPECT_EQ(db->DeleteLocalArtifacts(ver, "").value_or(-1), 2);
  EXPECT_EQ(Text(*db, "SELECT filename FROM artifacts"), "z.bin");
  EXPECT_EQ(Text(*db, "SELECT path FROM pending_deletes"), "l/x");
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM pending_deletes"), 1);
}

// RekeyCachedArtifact takes the row as it was read and refuses when the target slot is taken or
// the stored row has changed since.
TEST_P(PushedTest, RekeyingMovesTheRowOnlyAsRead) {
  ASSERT_TRUE(db->RecordCachedArtifact(package(), version("1.0.0", nullptr), file("1.0.0", "a.zip", "up/a")));
  auto read = db->GetArtifact(std::string(kPkg) + "@1.0.0", "a.zip");
  ASSERT_TRUE(read && *read);
  Package target{.PURL = "pkg:golang/Mine", .Ecosystem = "golang", .Name = "Mine"};
  Version targetVer{.PURL = "pkg:golang/Mine@1.0.0", .PackagePURL = "pkg:golang/Mine"};

  // Target slot taken: nothing moves and no package or version is left behind.
  ASSERT_TRUE(db->Exec("INSERT INTO artifacts (version_purl, filename, upstream_url) VALUES (?, 'a.zip', '')",
                       {targetVer.PURL}));
  // After the refusal the target package and version are absent, so nothing is left behind.
  EXPECT_FALSE(db->RekeyCachedArtifact(**read, target, targetVer).value_or(true));
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM packages WHERE purl = 'pkg:golang/Mine'"), 0);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM versions WHERE purl = 'pkg:golang/Mine@1.0.0'"), 0);
  ASSERT_TRUE(db->Exec("DELETE FROM artifacts WHERE version_purl = ?", {targetVer.PURL}));

  // A copy whose StoragePath differs from the stored up/a stands for a row that changed after the
  // read.
  Artifact stale = **read;
  stale.StoragePath = "up/other";
  EXPECT_FALSE(db->RekeyCachedArtifact(stale, target, targetVer).value_or(true));
  EXPECT_TRUE(db->RekeyCachedArtifact(**read, target, targetVer).value_or(false));
  auto moved = db->GetArtifact(targetVer.PURL, "a.zip");
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->StoragePath, "up/a");
  // Moving keeps the stored path, so nothing is queued for deletion.
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM pending_deletes"), 0);
  // The moved row's ecosystem now comes from the golang package.
  EXPECT_EQ(db->GetArtifactEcosystem(targetVer.PURL).value_or(""), "golang");
}

}  // namespace
}  // namespace tarnwick::database::testing::pushed_test
