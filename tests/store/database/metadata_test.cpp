/*
 * Tests the metadata document cache: upserts, conditional refresh, move, forget, evict and
 * discard, per-base-URL document dates with compare-and-swap, and the in-process store of recently
 * read rows. recent() reads through GetRecentMetadataCache, which may answer from rows the handle
 * keeps in memory, while get() uses GetMetadataCache, which is expected to read the database. A
 * handle's own writes are expected to update its kept copy at once. Another handle's writes show
 * only once the kept copy reaches MetadataIndexLimits' MaxAge. The last test drives
 * keptMetadataRows on its own to check its entry and byte bounds and its generation check against
 * racing drops.
 */
#include <gtest/gtest.h>

#include <functional>

#include "store/database/db_fixture.h"

// A namespace of its own: the folder's tests are compiled together, and
// their helpers share names.
namespace tarnwick::database::testing::metadata_test {
namespace {

const base::Time kT0 = base::Time(std::chrono::seconds(1'700'000'000));

// Every field is set so that round trips can be compared. Callers vary only the path and the
// digest.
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
  // Returns an empty entry after a failed expectation, so a missing row fails the test instead of
  // being dereferenced.
  MetadataCacheEntry get() {
    auto e = db->GetMetadataCache("npm", "left-pad");
    EXPECT_TRUE(e && *e);
    return e && *e ? **e : MetadataCacheEntry{};
  }
  DBPtr db;
  base::Time clock = kT0;
};
TW_DIALECTS(MetadataTest);

// Upserting the same document again keeps ID and CreatedAt and replaces the other fields, clearing
// ETag. It sets last access to the new clock and queues nothing, because the path is unchanged.
TEST_P(MetadataTest, UpsertKeepsIdentityAndCreationTime) {
  auto none = db->GetMetadataCache("npm", "left-pad");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(db->UpsertMetadataCache(entry("_metadata/npm/a/metadata", "sha256:aa")));
  MetadataCacheEntry first = get();
  EXPECT_EQ(first.ETag, "\"v1\"");
  EXPECT_EQ(first.LastModified, kT0 - base::Hour);
  EXPECT_EQ(first.FetchedAt, kT0);
  // A new row counts as accessed when it is written, so LastAccessedAt equals the clock.
  EXPECT_EQ(first.LastAccessedAt, kT0);
  EXPECT_EQ(first.CreatedAt, kT0);
  EXPECT_FALSE(first.Link.has_value());

  clock = kT0 + base::Hour;
  MetadataCacheEntry next = entry("_metadata/npm/a/metadata", "sha256:bb");
  // The reset ETag must overwrite the stored value with null, not be skipped.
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

// Each conditional write names the digest or path it expects. A mismatch returns false and changes
// nothing.
TEST_P(MetadataTest, ConditionalChangesLeaveAChangedRowAlone) {
  ASSERT_TRUE(db->UpsertMetadataCache(entry("old/path", "sha256:aa")));
  // sha256:zz is not the stored digest, so the refresh is refused and FetchedAt stays at kT0.
  EXPECT_FALSE(db->RefreshMetadataCache("npm", "left-pad", "sha256:zz", kT0 + base::Hour).value_or(true));
  EXPECT_EQ(get().FetchedAt, kT0);
  EXPECT_TRUE(db->RefreshMetadataCache("npm", "left-pad", "sha256:aa", kT0 + base::Hour).value_or(false));
  EXPECT_EQ(get().FetchedAt, kT0 + base::Hour);

  // MoveMetadataCache needs both the old path and the digest to match.
  EXPECT_FALSE(db->MoveMetadataCache("npm", "left-pad", "stale/path", "new/path", "sha256:aa").value_or(true));
  EXPECT_FALSE(db->MoveMetadataCache("npm", "left-pad", "old/path", "new/path", "sha256:zz").value_or(true));
  EXPECT_EQ(get().StoragePath, "old/path");
  EXPECT_TRUE(db->MoveMetadataCache("npm", "left-pad", "old/path", "new/path", "sha256:aa").value_or(false));
  EXPECT_EQ(get().StoragePath, "new/path");

  // ForgetMetadataDocument with a stale path changes nothing, yet still reports success.
  ASSERT_TRUE(db->ForgetMetadataDocument("npm", "left-pad", "stale/path", "other/path"));
  EXPECT_EQ(get().StoragePath, "new/path");
  ASSERT_TRUE(db->ForgetMetadataDocument("npm", "left-pad", "new/path", "fresh/path"));
  MetadataCacheEntry forgotten = get();
  EXPECT_EQ(forgotten.StoragePath, "fresh/path");
  // Forgetting moves the row to the fresh path and clears the digest, validators and fetch time,
  // but keeps last access.
  EXPECT_FALSE(forgotten.ContentDigest || forgotten.ETag || forgotten.LastModified || forgotten.FetchedAt);
  EXPECT_EQ(forgotten.LastAccessedAt, kT0);
}

// Dates are keyed by ecosystem, base URL and name. InsertMetadataDate only adds a date.
// SwapMetadataDate replaces one only when both the ETag and the whole-second time match the stored
// pair.
TEST_P(MetadataTest, SynthesizedDocumentDates) {
  auto none = db->GetMetadataDate("npm", "https://proxy.example", "left-pad");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // 750 ms past kT0; the store drops the sub-second part, as the read below shows.
  MetadataDate d1{"\"a\"", kT0 + base::Millisecond * 750};
  EXPECT_TRUE(db->InsertMetadataDate("npm", "https://proxy.example", "left-pad", d1).value_or(false));
  // A second insert under the same key returns false and leaves d1 in place.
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
  // Cases run in order. The third swaps to d2, so the fourth, which names the old pair, finds d2
  // stored and fails.
  for (const Case& c : cases) {
    // value_or(!c.swapped) turns an error into the opposite of the expected answer, so an error
    // always fails its case.
    EXPECT_EQ(db->SwapMetadataDate("npm", "https://proxy.example", "left-pad", c.old, d2).value_or(!c.swapped),
              c.swapped)
        << c.name;
  }
  got = db->GetMetadataDate("npm", "https://proxy.example", "left-pad");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->ETag, "\"c\"");
  EXPECT_EQ((*got)->LastModified, kT0 + base::Hour);
}

// What a hit reading the kept row learns: "<path> <digest> <fetched at>",
// or "none".
std::string recent(DB& db) {
  auto got = db.GetRecentMetadataCache("npm", "left-pad");
  if (!got) return "error: " + got.error().Message();
  if (!*got) return "none";
  const MetadataCacheEntry& e = **got;
  // The fetch time is printed as whole seconds after kT0, so kT0 shows as 0 and kT0 + 1h as 3600.
  return e.StoragePath + " " + e.ContentDigest.value_or("-") + " " +
         (e.FetchedAt ? std::to_string(e.FetchedAt->UnixNano() / 1'000'000'000 - 1'700'000'000) : "-");
}

// Every write of this process to a kept row is seen by the very next read
// of it. Each case starts from a row read once, so that it is kept.
TEST_P(MetadataTest, KeptRowsSeeEveryWriteOfThisProcess) {
  // Each case upserts afresh and reads once through recent() so the row is kept. It then applies
  // its change and expects the next recent() to reflect it.
  struct Case {
    std::string name;
    std::function<void(DB&)> change;
    std::string want;
  };
  const std::vector<Case> cases{
      {"a new document", [](DB& d) { ASSERT_TRUE(d.UpsertMetadataCache(entry("p", "sha256:bb"))); }, "p sha256:bb 0"},
      {"a revalidation",
       [](DB& d) { ASSERT_TRUE(d.RefreshMetadataCache("npm", "left-pad", "sha256:aa", kT0 + base::Hour)); },
       "p sha256:aa 3600"},
      {"a move", [](DB& d) { ASSERT_TRUE(d.MoveMetadataCache("npm", "left-pad", "p", "q", "sha256:aa")); },
       "q sha256:aa 0"},
      {"a forgotten document", [](DB& d) { ASSERT_TRUE(d.ForgetMetadataDocument("npm", "left-pad", "p", "q")); },
       "q - -"},
      {"an eviction",
       [](DB& d) { ASSERT_TRUE(d.EvictMetadataCache("npm", "left-pad", "p", kT0).value_or(false)); }, "none"},
      {"a discarded corrupt copy",
       [](DB& d) { ASSERT_TRUE(d.DiscardMetadataCache("npm", "left-pad", "p", "sha256:aa")); }, "none"},
  };
  for (const Case& c : cases) {
    // Resets the row to path p and digest aa, bringing it back after a case that evicted or
    // discarded it.
    ASSERT_TRUE(db->UpsertMetadataCache(entry("p", "sha256:aa")));
    ASSERT_EQ(recent(*db), "p sha256:aa 0") << c.name;
    c.change(*db);
    EXPECT_EQ(recent(*db), c.want) << c.name;
  }
}

// Another instance's writes are seen once the kept entry is older than the
// bound; a date write that lost to one is seen at once, so the next claim
// of a date reads what won.
TEST_P(MetadataTest, AnotherInstancesWritesAreSeenWithinTheBound) {
  // A second handle on the same database that does not share this handle's kept rows.
  DBPtr other = OpenBare();
  ASSERT_TRUE(other);
  ASSERT_TRUE(db->UpsertMetadataCache(entry("p", "sha256:aa")));
  ASSERT_EQ(recent(*db), "p sha256:aa 0");
  ASSERT_TRUE(other->UpsertMetadataCache(entry("p", "sha256:bb")));
  EXPECT_EQ(get().ContentDigest, "sha256:bb") << "a plain read never answers from what is kept";
  const base::Duration bound = MetadataIndexLimits{}.MaxAge;
  // One second short of MaxAge the kept copy still answers with aa. At MaxAge the row is read
  // again and shows bb.
  clock += bound - base::Second;
  EXPECT_EQ(recent(*db), "p sha256:aa 0") << "kept, within the bound";
  clock += base::Second;
  EXPECT_EQ(recent(*db), "p sha256:bb 0");

  // other swaps a to c without db knowing. db still reads a from its kept copy, but its own swap
  // from a fails, and that lost swap makes the next read return c.
  const MetadataDate a{"\"a\"", kT0}, c{"\"c\"", kT0 + base::Hour};
  ASSERT_TRUE(db->InsertMetadataDate("npm", "https://proxy.example", "left-pad", a).value_or(false));
  auto kept = db->GetMetadataDate("npm", "https://proxy.example", "left-pad");
  ASSERT_TRUE(kept && *kept && (*kept)->ETag == a.ETag);
  ASSERT_TRUE(other->SwapMetadataDate("npm", "https://proxy.example", "left-pad", a, c).value_or(false));
  kept = db->GetMetadataDate("npm", "https://proxy.example", "left-pad");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->ETag, a.ETag) << "kept, within the bound";
  // The lost swap drops db's kept date, so the following read goes to the database.
  EXPECT_FALSE(db->SwapMetadataDate("npm", "https://proxy.example", "left-pad", a, {"\"d\"", kT0}).value_or(true));
  kept = db->GetMetadataDate("npm", "https://proxy.example", "left-pad");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->ETag, c.ETag);
}

// The bounds hold by dropping the least recently used, and a read of the
// database that a drop raced keeps nothing.
TEST(KeptMetadataRows, BoundsAndRacingDrops) {
  const base::Time now = kT0;
  // A bound of two entries. Each fill is followed by a find of a, so when c arrives b is the least
  // recently used and is dropped.
  keptMetadataRows<MetadataDate> byCount(MetadataIndexLimits{.Entries = 2, .Bytes = 1 << 20});
  for (const char* k : {"a", "b", "c"}) {
    // Passing the current generation marks the fill as not raced.
    byCount.fill(k, MetadataDate{k, now}, 1, byCount.generation(), now);
    (void)byCount.find("a", now);  // keeps "a" the most recent
  }
  EXPECT_TRUE(byCount.find("a", now));
  EXPECT_FALSE(byCount.find("b", now)) << "the least recently used goes first";
  EXPECT_TRUE(byCount.find("c", now));

  keptMetadataRows<MetadataDate> byBytes(MetadataIndexLimits{.Entries = 100, .Bytes = 1000});
  // Three 400-byte fills exceed 1000 bytes, so a, the oldest, is dropped, and b and c hold 800.
  for (const char* k : {"a", "b", "c"}) byBytes.fill(k, MetadataDate{k, now}, 400, byBytes.generation(), now);
  EXPECT_FALSE(byBytes.find("a", now));
  EXPECT_TRUE(byBytes.find("c", now));
  // A single 1000-byte entry is expected not to be kept itself.
  byBytes.fill("huge", MetadataDate{"huge", now}, 1000, byBytes.generation(), now);
  EXPECT_FALSE(byBytes.find("huge", now)) << "larger than the bound: never kept";

  keptMetadataRows<MetadataDate> racing(MetadataIndexLimits{});
  // The generation read before the database read. drop is expected to advance it, so the later
  // fill carrying the older value is ignored.
  const uint64_t before = racing.generation();
  racing.drop("a");  // a write committed while the read ran
  racing.fill("a", MetadataDate{"old", now}, 1, before, now);
  EXPECT_FALSE(racing.find("a", now));
}

}  // namespace
}  // namespace tarnwick::database::testing::metadata_test
