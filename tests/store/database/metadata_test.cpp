#include <gtest/gtest.h>

#include "store/database/db_fixture.h"

namespace tarnwick::database::testing {
namespace {

const base::Time kT0 = base::Time(std::chrono::seconds(1'700'000'000));

MetadataCacheEntry entry(const std::string& path, const std::string& digest) {
  MetadataCacheEntry e;
  e.Ecosystem = "npm";
  e.Name = "left-pad";
  e.StoragePath = path;
  e.ETag = "\"v1\"";
  e.ContentType = "application/json";
  e.ContentDigest = digest;
  e.Size = 42;
  e.LastModified = kT0 - base::Hour;
  e.FetchedAt = kT0;
  return e;
}

class MetadataTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    db = OpenWithSchema();
    ASSERT_TRUE(db);
    db->SetClock([this] { return clock; });
  }
  MetadataCacheEntry get() {
    auto e = db->GetMetadataCache("npm", "left-pad");
    EXPECT_TRUE(e && *e);
    return e && *e ? **e : MetadataCacheEntry{};
  }
  DBPtr db;
  base::Time clock = kT0;
};
TW_DIALECTS(MetadataTest);

TEST_P(MetadataTest, UpsertKeepsIdentityAndCreationTime) {
  auto none = db->GetMetadataCache("npm", "left-pad");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(db->UpsertMetadataCache(entry("_metadata/npm/a/metadata", "sha256:aa")));
  MetadataCacheEntry first = get();
  EXPECT_EQ(first.ETag, "\"v1\"");
  EXPECT_EQ(first.LastModified, kT0 - base::Hour);
  EXPECT_EQ(first.FetchedAt, kT0);
  EXPECT_EQ(first.LastAccessedAt, kT0);
  EXPECT_EQ(first.CreatedAt, kT0);
  EXPECT_FALSE(first.Link.has_value());

  clock = kT0 + base::Hour;
  MetadataCacheEntry next = entry("_metadata/npm/a/metadata", "sha256:bb");
  next.ETag.reset();
  next.Link = "<x>; rel=next";
  ASSERT_TRUE(db->UpsertMetadataCache(next));
  MetadataCacheEntry second = get();
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  EXPECT_EQ(second.LastAccessedAt, kT0 + base::Hour);
  EXPECT_EQ(second.ContentDigest, "sha256:bb");
  EXPECT_FALSE(second.ETag.has_value());
  EXPECT_EQ(second.Link, "<x>; rel=next");
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM pending_deletes"), 0);
}

TEST_P(MetadataTest, ConditionalChangesLeaveAChangedRowAlone) {
  ASSERT_TRUE(db->UpsertMetadataCache(entry("old/path", "sha256:aa")));
  EXPECT_FALSE(db->RefreshMetadataCache("npm", "left-pad", "sha256:zz", kT0 + base::Hour).value_or(true));
  EXPECT_EQ(get().FetchedAt, kT0);
  EXPECT_TRUE(db->RefreshMetadataCache("npm", "left-pad", "sha256:aa", kT0 + base::Hour).value_or(false));
  EXPECT_EQ(get().FetchedAt, kT0 + base::Hour);

  EXPECT_FALSE(db->MoveMetadataCache("npm", "left-pad", "stale/path", "new/path", "sha256:aa").value_or(true));
  EXPECT_FALSE(db->MoveMetadataCache("npm", "left-pad", "old/path", "new/path", "sha256:zz").value_or(true));
  EXPECT_EQ(get().StoragePath, "old/path");
  EXPECT_TRUE(db->MoveMetadataCache("npm", "left-pad", "old/path", "new/path", "sha256:aa").value_or(false));
  EXPECT_EQ(get().StoragePath, "new/path");

  ASSERT_TRUE(db->ForgetMetadataDocument("npm", "left-pad", "stale/path", "other/path"));
  EXPECT_EQ(get().StoragePath, "new/path");
  ASSERT_TRUE(db->ForgetMetadataDocument("npm", "left-pad", "new/path", "fresh/path"));
  MetadataCacheEntry forgotten = get();
  EXPECT_EQ(forgotten.StoragePath, "fresh/path");
  EXPECT_FALSE(forgotten.ContentDigest || forgotten.ETag || forgotten.LastModified || forgotten.FetchedAt);
  EXPECT_EQ(forgotten.LastAccessedAt, kT0);
}

TEST_P(MetadataTest, SynthesizedDocumentDates) {
  auto none = db->GetMetadataDate("npm", "https://proxy.example", "left-pad");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  MetadataDate d1{"\"a\"", kT0 + base::Millisecond * 750};
  EXPECT_TRUE(db->InsertMetadataDate("npm", "https://proxy.example", "left-pad", d1).value_or(false));
  EXPECT_FALSE(db->InsertMetadataDate("npm", "https://proxy.example", "left-pad", d1).value_or(true));
  // Another base URL keeps dates of its own.
  EXPECT_TRUE(db->InsertMetadataDate("npm", "https://other.example", "left-pad", {"\"b\"", kT0}).value_or(false));
  auto got = db->GetMetadataDate("npm", "https://proxy.example", "left-pad");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->ETag, "\"a\"");
  EXPECT_EQ((*got)->LastModified, kT0);  // whole seconds

  MetadataDate d2{"\"c\"", kT0 + base::Hour};
  struct Case {
    const char* name;
    MetadataDate old;
    bool swapped;
  } cases[] = {
      {"other etag", {"\"x\"", kT0}, false},
      {"other second", {"\"a\"", kT0 + base::Second}, false},
      {"stored pair, sub-second ignored", {"\"a\"", kT0 + base::Millisecond * 300}, true},
      {"no longer stored", {"\"a\"", kT0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db->SwapMetadataDate("npm", "https://proxy.example", "left-pad", c.old, d2).value_or(!c.swapped),
              c.swapped)
        << c.name;
  }
  got = db->GetMetadataDate("npm", "https://proxy.example", "left-pad");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->ETag, "\"c\"");
  EXPECT_EQ((*got)->LastModified, kT0 + base::Hour);
}

}  // namespace
}  // namespace tarnwick::database::testing
