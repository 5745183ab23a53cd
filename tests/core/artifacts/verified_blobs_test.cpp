/*
 * Tests verifiedBlobs, a memo of storage keys whose blobs were verified, each tied to the
 * ObjectVersion seen then (size, modification time in nanoseconds, and a third field). A lookup
 * succeeds only while the key is present, the version given matches the remembered one field for
 * field, and less than an hour has passed since it was remembered. Remembering a key again
 * replaces its version, forget drops it, and the memo is bounded by entry count and total key
 * bytes, evicting the least recently used entry first.
 */
#include "core/artifacts/verified_blobs.h"

#include <gtest/gtest.h>

namespace tarnwick::handler {
namespace {

using storage::ObjectVersion;

TEST(VerifiedBlobs, AnEntryHoldsOnlyWhileTheBlobIsUnchanged) {
  const ObjectVersion seen{4096, 1'700'000'000'000'000'000, 77};
  struct Case {
    std::string_view name;
    ObjectVersion now;
    bool verified;
  };
  // Each changed case differs from the remembered version in exactly one field, and that alone is
  // enough to fail the lookup.
  for (const Case& c : std::initializer_list<Case>{
           {"unchanged", seen, true},
           {"rewritten in place, same size", {4096, seen.ModTimeNs + 1, 77}, false},
           {"grown", {4097, seen.ModTimeNs, 77}, false},
           {"replaced by another file", {4096, seen.ModTimeNs, 78}, false},
       }) {
    verifiedBlobs memo;
    memo.remember("npm/a/1/f/a.tgz", seen);
    EXPECT_EQ(memo.verified("npm/a/1/f/a.tgz", c.now), c.verified) << c.name;
    // A key that was never remembered is not verified, whatever version is passed.
    EXPECT_FALSE(memo.verified("npm/a/1/f/b.tgz", c.now)) << c.name;
  }

  verifiedBlobs memo;
  memo.remember("k", seen);
  memo.forget("k");
  EXPECT_FALSE(memo.verified("k", seen));
  EXPECT_EQ(memo.size(), 0u);
  // Verified again in a newer version: the entry follows it.
  memo.remember("k", seen);
  const ObjectVersion newer{10, 5, 1};
  // Remembering the same key with a new version replaces the entry rather than adding one, so size
  // stays 1 and the old version no longer matches.
  memo.remember("k", newer);
  EXPECT_TRUE(memo.verified("k", newer));
  EXPECT_FALSE(memo.verified("k", seen));
  EXPECT_EQ(memo.size(), 1u);
}

TEST(VerifiedBlobs, AnEntryLapsesAnHourAfterItsVerifyingRead) {
  using namespace std::chrono_literals;
  const ObjectVersion v{1, 1, 1};
  base::MonoTime now{};
  verifiedBlobs memo;
  // The injected clock is the test's own variable, so time moves only when the test adds to it.
  memo.setClock([&now] { return now; });
  memo.remember("k", v);
  now += 59min;
  EXPECT_TRUE(memo.verified("k", v));
  // Using an entry does not renew it; verifying the blob again does.
  now += 1min;
  // At exactly 60 minutes the entry has lapsed: the lookup fails and also removes it, as the size
  // of 0 shows.
  EXPECT_FALSE(memo.verified("k", v));
  EXPECT_EQ(memo.size(), 0u);
  memo.remember("k", v);
  now += 59min;
  EXPECT_TRUE(memo.verified("k", v));
}

TEST(VerifiedBlobs, BoundedInEntriesAndKeyBytesLeastRecentlyUsedFirst) {
  const ObjectVersion v{1, 1, 1};
  // The first argument bounds the entry count and the second the total key bytes.
  verifiedBlobs byCount(2, 1 << 20);
  byCount.remember("a", v);
  byCount.remember("b", v);
  EXPECT_TRUE(byCount.verified("a", v));  // a is now the more recently used
  // With two entries already held, adding c evicts b, because the lookup of a just before made b
  // the least recently used.
  byCount.remember("c", v);
  EXPECT_TRUE(byCount.verified("a", v));
  EXPECT_FALSE(byCount.verified("b", v));
  EXPECT_TRUE(byCount.verified("c", v));

  verifiedBlobs byBytes(100, 10);
  byBytes.remember("12345", v);
  byBytes.remember("67890", v);
  // Three 5-byte keys need 15 bytes against a budget of 10, so the oldest, 12345, is evicted.
  byBytes.remember("abcde", v);
  EXPECT_FALSE(byBytes.verified("12345", v));
  EXPECT_TRUE(byBytes.verified("67890", v));
  EXPECT_TRUE(byBytes.verified("abcde", v));
  byBytes.remember(std::string(11, 'k'), v);  // larger than the whole budget: never kept
  // Size stays 2: the oversized key is refused without evicting the entries already held.
  EXPECT_EQ(byBytes.size(), 2u);
}

}  // namespace
}  // namespace tarnwick::handler
