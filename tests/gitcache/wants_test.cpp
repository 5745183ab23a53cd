/*
 * Tests how a git mirror gets commits a client wants but lacks. Want lines are parsed from an
 * upload-pack request body, absent ids are fetched into hidden refs, failed wants are remembered
 * for a while, and those refs are pruned. readWants is checked on its own against raw pkt-line
 * bodies. The fixture opens a cache over a forge repository, acquires and syncs the mirror, and
 * releases it at teardown. Counting upload-pack POSTs to the forge separates a real fetch from one
 * the cache answered from memory.
 */
#include "gitcache/wants.h"

#include <gtest/gtest.h>

#include "gitcache/cache_fixture.h"
#include "gitcache/refresh.h"

namespace tarnwick::gitcache::testing {
namespace {

// The length prefix is four lower-case hex digits and counts the prefix itself, so pkt("done\n")
// is 5+4=9 bytes and gives "0009done\n".
std::string pkt(std::string_view payload) { return fmt::format("{:04x}{}", payload.size() + 4, payload); }

// Forty characters is the length of a SHA-1 id and sixty-four that of a SHA-256 id; wants of both
// lengths are expected.
const std::string kA(40, 'a'), kB(40, 'b'), kLong(64, 'c');

TEST(ReadWants, FindsTheWantsAndReplaysEveryByte) {
  struct Case {
    std::string_view name;
    std::string body;
    std::vector<std::string> wants;
  };
  // Capabilities after the first id are ignored. In v2, wants follow the 0001 delimiter. Want
  // lines under ls-refs do not count. Upper-case or short ids are rejected. A body cut inside a
  // header keeps the wants read before the cut, and input that is not pkt-lines yields none.
  for (const Case& tc : std::vector<Case>{
           {"v0 with capabilities", pkt("want " + kA + " multi_ack side-band-64k\n") + pkt("want " + kB + "\n") +
                                        "0000" + pkt("done\n"),
            {kA, kB}},
           {"v2 fetch", pkt("command=fetch\n") + "0001" + pkt("thin-pack\n") + pkt("want " + kLong + "\n") + "0000",
            {kLong}},
           {"v2 ls-refs", pkt("command=ls-refs\n") + "0001" + pkt("want " + kA + "\n") + "0000", {}},
           {"ids that are not object ids", pkt("want " + std::string(40, 'A') + "\n") + pkt("want abc\n") + "0000",
            {}},
           {"cut short", pkt("want " + kA + "\n") + "00", {kA}},
           {"not pkt-lines", "garbage that is no pkt-line at all", {}},
       }) {
    auto got = readWants(base::NewStringReader(tc.body));
    EXPECT_EQ(got.wants, tc.wants) << tc.name;
    // The replay reader hands back the whole body byte for byte, including any bytes readWants
    // consumed while parsing, even when the input was cut short or could not be parsed.
    auto replay = base::ReadAll(*got.replay);
    ASSERT_TRUE(replay) << tc.name;
    EXPECT_EQ(*replay, tc.body) << tc.name;
  }
}

class WantsTest : public CacheTest {
 protected:
  void SetUp() override {
    work = forge.MakeRepo("org/app.git");
    Options o = options();
    o.RefreshWait = base::Hour;
    o.StaleMaxAge = base::Hour;
    c = open(o);
    ASSERT_TRUE(c);
    r = c->acquire(key("org/app.git"));
    ASSERT_TRUE(ensureFresh(*c, base::Context(), r, url()));
  }
  void TearDown() override {
    // The handle is released only if one is still held.
    if (r) c->release(r);
  }
  std::string url() { return forge.URL() + "/org/app.git"; }
  // A commit that only the forge's pull-request ref reaches.
  std::string pullCommit(const std::string& file) {
    testsupport::Git(work, {"checkout", "--quiet", "-B", "pr-" + file, "main"});
    forge.CommitAndPush(work, file, file, {"HEAD:refs/pull/" + file + "/head"});
    std::string id = testsupport::Git(work, {"rev-parse", "HEAD"}).substr(0, 40);
    testsupport::Git(work, {"checkout", "--quiet", "main"});
    return id;
  }
  int fetches() { return forge.Count("POST", "/git-upload-pack"); }
  std::string wantedRefs() { return testsupport::Git(r->dir, {"for-each-ref", "--format=%(refname)", "refs/proxy/"}); }

  testsupport::GitForge forge;
  std::string work;
  std::shared_ptr<Cache> c;
  std::shared_ptr<repo> r;
};

TEST_F(WantsTest, FetchesUnreachableCommitsIntoHiddenRefs) {
  const std::string id = pullCommit("one");
  ASSERT_TRUE(fetchMissingWants(*c, base::Context(), r, url(), {id}));
  EXPECT_EQ(wantedRefs(), wantedRef(id, clock.now()) + "\n");
  // The advertisement never shows it.
  const std::string adv = testsupport::Git(r->dir, {"upload-pack", "--advertise-refs", "."},
                                           {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=uploadpack.hideRefs",
                                            "GIT_CONFIG_VALUE_0=refs/proxy/wanted/"});
  EXPECT_EQ(adv.find(id), std::string::npos);

  // Present now: asking again fetches nothing; neither do 33 missing ones.
  const int before = fetches();
  ASSERT_TRUE(fetchMissingWants(*c, base::Context(), r, url(), {id}));
  std::vector<std::string> many;
  // The ids are 1 to 33 written as 40 hex digits with leading zeros, so i=0 gives thirty-nine
  // zeros followed by a 1. None of them exist on the forge.
  for (int i = 0; i < 33; ++i) many.push_back(fmt::format("{:040x}", i + 1));
  ASSERT_TRUE(fetchMissingWants(*c, base::Context(), r, url(), many));
  EXPECT_EQ(fetches(), before);
  // withoutFailedWants returns the ids not remembered as failed for this key, so getting all 33
  // back means no failure was recorded.
  EXPECT_EQ(withoutFailedWants(*c, r->key, many), many) << "nothing remembered either";
}

TEST_F(WantsTest, OneAbsentWantFailsAloneAndIsRememberedForAMinute) {
  const std::string x = pullCommit("x"), y = pullCommit("y");
  const std::string absent(40, 'd');
  auto st = fetchMissingWants(*c, base::Context(), r, url(), {x, absent, y});
  ASSERT_FALSE(st);
  // The joint fetch fails because of the absent id, and x and y are then fetched one by one, so
  // their refs exist even though the call reports failure.
  EXPECT_NE(wantedRefs().find(x), std::string::npos) << "fetched on its own after the joint failure";
  EXPECT_NE(wantedRefs().find(y), std::string::npos);

  // Only the absent one is remembered, for a minute.
  int before = fetches();
  // The remembered id is filtered out before fetching, which leaves nothing to fetch, so the call
  // succeeds without contacting the forge.
  EXPECT_TRUE(fetchMissingWants(*c, base::Context(), r, url(), {absent}));
  EXPECT_EQ(fetches(), before);
  clock.advance(base::Minute + std::chrono::seconds(1));
  EXPECT_FALSE(fetchMissingWants(*c, base::Context(), r, url(), {absent}));
  EXPECT_GT(fetches(), before);
}

TEST_F(WantsTest, AMirrorAtItsSizeLimitFetchesNothingAndRemembersForAnHour) {
  const std::string id = pullCommit("big");
  // The same mirror under a limit it already fills.
  c->release(r);
  r = nullptr;
  ASSERT_TRUE(c->Close());
  Options o = options();
  o.MaxRepoSize = 1;
  o.StaleMaxAge = base::Hour;
  c = open(o);
  ASSERT_TRUE(c);
  r = c->acquire(key("org/app.git"));

  const int before = fetches();
  auto st = fetchMissingWants(*c, base::Context(), r, url(), {id});
  ASSERT_FALSE(st);
  // The size check refuses before any fetch is made, so the forge sees no request either now or on
  // the retry after the hour.
  EXPECT_TRUE(base::Is(st.error(), errRepoTooLarge)) << st.error().Message();
  EXPECT_EQ(fetches(), before);
  clock.advance(59 * base::Minute);
  EXPECT_TRUE(fetchMissingWants(*c, base::Context(), r, url(), {id})) << "remembered: not tried again";
  clock.advance(base::Minute + base::Second);
  EXPECT_FALSE(fetchMissingWants(*c, base::Context(), r, url(), {id})) << "forgotten after the hour";
  EXPECT_EQ(fetches(), before);
}

// The memory of failed wants is bounded: when full, new failures are not
// remembered until old ones have expired.
TEST_F(WantsTest, FailedWantsAreRememberedUpToTheirBound) {
  const base::Error failure = base::Error::New("git fetch: exit status 128");
  std::vector<std::string> ids;
  // These 4096 ids, recorded under key "k" in one call, fill the memory, so the failure of late
  // that follows is not kept.
  for (int i = 0; i < 4096; ++i) ids.push_back(fmt::format("{:040x}", i + 1));
  recordFailedWants(*c, "k", ids, failure);
  const std::string late(40, 'e');
  recordFailedWants(*c, "k", {late}, failure);
  EXPECT_EQ(withoutFailedWants(*c, "k", {late, ids.front(), ids.back()}), std::vector<std::string>{late});
  // Another repository's failure of the same id is its own entry.
  EXPECT_EQ(withoutFailedWants(*c, "other", {ids.front()}), std::vector<std::string>{ids.front()});

  // After exactly one minute the 4096 entries count as expired, so late can now be recorded and
  // ids.front() is no longer filtered out.
  clock.advance(base::Minute);
  recordFailedWants(*c, "k", {late}, failure);
  EXPECT_EQ(withoutFailedWants(*c, "k", {late, ids.front()}), std::vector<std::string>{ids.front()});
  // failedWants is read under the cache mutex. A size of 1 shows that the expired entries were
  // removed and not merely ignored.
  std::lock_guard g(c->mu());
  EXPECT_EQ(c->failedWants.size(), 1u);
}

TEST_F(WantsTest, WantedRefsArePrunedByAgeAndOnceABranchReachesThem) {
  const std::string fresh = pullCommit("fresh"), old = pullCommit("old"), merged = pullCommit("merged");
  ASSERT_TRUE(fetchMissingWants(*c, base::Context(), r, url(), {fresh, merged}));
  // A ref made eight days ago, as its name records.
  testsupport::Git(r->dir, {"update-ref", wantedRef(old, clock.now() - base::Hour * 24 * 8), fresh});
  // merged becomes reachable from a branch.
  testsupport::Git(r->dir, {"update-ref", "refs/heads/merged", merged});

  auto refs = localRefs(*c, base::Context(), r->dir);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->wanted.size(), 3u);
  // With reachability off, only age counts: old's ref is removed even though it points at the live
  // fresh commit.
  ASSERT_TRUE(pruneWanted(*c, base::Context(), r->dir, refs->wanted, false));
  EXPECT_EQ(wantedRefs().find(old), std::string::npos) << "too old";
  EXPECT_NE(wantedRefs().find(merged), std::string::npos) << "reachability was not asked for";

  refs = localRefs(*c, base::Context(), r->dir);
  ASSERT_TRUE(refs);
  // With reachability on, merged's ref is also removed, because refs/heads/merged now reaches it.
  ASSERT_TRUE(pruneWanted(*c, base::Context(), r->dir, refs->wanted, true));
  EXPECT_EQ(wantedRefs(), wantedRef(fresh, clock.now()) + "\n");
}

}  // namespace
}  // namespace tarnwick::gitcache::testing
