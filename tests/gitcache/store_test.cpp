/*
 * Tests the on-disk store behind the cache: directory names per upstream, exclusive use of a cache
 * directory, clean-up at start, clamping of the per-repository size limit, eviction,
 * reference-counted acquire and release, stamp files kept across a restart, and the per-repository
 * write lock. Tests build mirrors with makeMirror, set times with the fixture clock, and look into
 * cache internals such as repos, tooLarge and overBudget while holding c->mu().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gitcache/cache_fixture.h"

namespace tarnwick::gitcache::testing {
namespace {

namespace fs = std::filesystem;

// One trailing slash on the URL is ignored; two slashes, or another host, give a different
// directory.
TEST(UpstreamDir, OneTrailingSlashNamesTheSameDirectory) {
  EXPECT_EQ(UpstreamDir("gh", "https://forge.example/"), UpstreamDir("gh", "https://forge.example"));
  EXPECT_NE(UpstreamDir("gh", "https://forge.example//"), UpstreamDir("gh", "https://forge.example"));
  EXPECT_NE(UpstreamDir("gh", "https://other.example"), UpstreamDir("gh", "https://forge.example"));
  const std::string d = UpstreamDir("gh", "https://forge.example");
  EXPECT_TRUE(d.starts_with("gh-"));
  // The name is the given prefix, a dash and 8 more characters: 3 + 8 = 11 for "gh".
  EXPECT_EQ(d.size(), 3u + 8u);
}

using StoreTest = CacheTest;

TEST_F(StoreTest, SecondCacheOnTheDirectoryIsRefused) {
  auto first = open(options());
  ASSERT_TRUE(first);
  // Cache::New is called directly because the fixture's open would also be holding the directory.
  auto second = Cache::New(options());
  ASSERT_FALSE(second);
  const std::string abs = (dir.path() / "cache").string();
  // The message names the absolute cache directory.
  EXPECT_EQ(second.error().Message(),
            "git.cache_dir " + abs + " is in use by another process; each needs its own");
  // Once the first is closed the directory is free again.
  ASSERT_TRUE(first->Close());
  EXPECT_TRUE(open(options()));
}

// The stale clone in the scratch directory stands for a clone left by an earlier process.
TEST_F(StoreTest, StartClearsScratchAndRepointedUpstreamsButKeepsUnconfiguredOnes) {
  const fs::path cache = dir.path() / "cache";
  fs::create_directories(cache / ".gitcache-tmp" / "clone-abc");
  std::ofstream(cache / ".gitcache-tmp" / "clone-abc" / "objects") << "half a clone";
  // The upstream "forge" used to point elsewhere; "gone" is no longer configured.
  const std::string old = UpstreamDir("forge", "http://old-forge/");
  makeMirror(old + "/org/app.git", 10);
  // "gone" is not configured at all. Its directory is kept, and it is named once in the log under
  // directories=.
  const std::string gone = UpstreamDir("gone", "http://gone/");
  makeMirror(gone + "/org/lib.git", 10);
  // Without the trailing slash this is the same directory as with one, as the first test shows.
  const std::string cur = UpstreamDir("forge", "http://forge");  // written without the slash
  makeMirror(cur + "/org/app.git", 10);

  auto c = open(options());
  ASSERT_TRUE(c);
  EXPECT_FALSE(fs::exists(cache / ".gitcache-tmp" / "clone-abc"));
  EXPECT_TRUE(fs::is_empty(cache / ".gitcache-tmp"));
  EXPECT_FALSE(fs::exists(cache / old));
  EXPECT_TRUE(fs::exists(cache / gone / "org/lib.git"));
  EXPECT_EQ(log.count("removed the cache of a repointed upstream"), 1);
  EXPECT_EQ(log.count("leaving directories that look like caches of upstreams no longer configured"), 1);
  EXPECT_NE(log.text().find("directories=" + gone), std::string::npos) << log.text();
  std::lock_guard g(c->mu());
  // Only the mirror under the current upstream directory is indexed.
  ASSERT_EQ(c->repos.size(), 1u);
  EXPECT_EQ(c->repos.begin()->first, cur + "/org/app.git");
}

TEST_F(StoreTest, RepoSizeIsClampedToTheBudget) {
  struct Case {
    int64_t maxSize, maxRepo, want;
  };
  // 0 on either side means no limit, so the other value applies. When both are positive, the
  // smaller wins; for example 1000 and 2000 give 1000. A MaxSize of -1 acts like 0: -1 and 500
  // give 500.
  for (const Case& tc : {Case{0, 0, 0}, Case{0, 500, 500}, Case{1000, 0, 1000}, Case{1000, 2000, 1000},
                         Case{1000, 500, 500}, Case{-1, 500, 500}}) {
    Options o = options();
    o.MaxSize = tc.maxSize;
    o.MaxRepoSize = tc.maxRepo;
    auto c = open(o);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->options().MaxRepoSize, tc.want) << tc.maxSize << " " << tc.maxRepo;
  }
}

TEST_F(StoreTest, EvictsTheOldestIdleMirrorFirst) {
  // Modification times order the mirrors: b is oldest, then a, then c.
  const base::Time t0 = clock.now();
  makeMirror(key("a.git"), 40000, t0 + base::Second);
  makeMirror(key("b.git"), 40000, t0);  // oldest
  makeMirror(key("c.git"), 40000, t0 + 2 * base::Second);
  int64_t total = 0;
  for (auto n : {"a.git", "b.git", "c.git"}) total += dirSize((dir.path() / "cache" / key(n)).string());
  Options o = options();
  // One byte over the budget, so evicting any single mirror is enough, and only the least recently
  // used one, b, goes.
  o.MaxSize = total - 1;  // one mirror over
  auto c = open(o);
  ASSERT_TRUE(c);
  EXPECT_FALSE(fs::exists(dir.path() / "cache" / key("b.git")));
  EXPECT_TRUE(fs::exists(dir.path() / "cache" / key("a.git")));
  EXPECT_TRUE(fs::exists(dir.path() / "cache" / key("c.git")));
  EXPECT_NE(log.text().find("reason=lru"), std::string::npos);
  std::lock_guard g(c->mu());
  EXPECT_FALSE(c->repos.contains(key("b.git")));
  // After the pass the cache is back within budget.
  EXPECT_FALSE(c->overBudget);
  // The evicted mirror is deleted, not left in the scratch directory.
  EXPECT_TRUE(fs::is_empty(c->tmpDir()));
}

TEST_F(StoreTest, MarkedMirrorGoesEvenUnderBudget) {
  makeMirror(key("a.git"), 10);
  makeMirror(key("big.git"), 10);
  auto c = open(options());  // no budget at all
  ASSERT_TRUE(c);
  {
    std::lock_guard g(c->mu());
    // Marking a key as too large makes the next pass remove it even though there is no budget.
    c->tooLarge[key("big.git")] = clock.now();
  }
  c->evict();
  EXPECT_FALSE(fs::exists(dir.path() / "cache" / key("big.git")));
  EXPECT_TRUE(fs::exists(dir.path() / "cache" / key("a.git")));
  EXPECT_NE(log.text().find("reason=too_large"), std::string::npos);
  std::lock_guard g(c->mu());
  // The mark is cleared along with the mirror.
  EXPECT_FALSE(c->tooLarge.contains(key("big.git")));
}

TEST_F(StoreTest, MirrorsInUseStayUntilTheirLastUserLeaves) {
  makeMirror(key("a.git"), 20000);
  makeMirror(key("b.git"), 20000);
  Options o = options();
  o.MaxSize = 1;  // everything is over budget
  // With a budget of 1 byte, the pass at start evicts both mirrors.
  auto c = open(o);  // the pass at start would evict both: take them first
  ASSERT_TRUE(c);
  // Start evicted both; make them again and hold them before the next pass.
  makeMirror(key("a.git"), 20000);
  makeMirror(key("b.git"), 20000);
  auto a = c->acquire(key("a.git"));
  auto b = c->acquire(key("b.git"));
  // Sizes are measured by hand because the mirrors were made again after start.
  a->size = dirSize(a->dir);
  b->size = dirSize(b->dir);
  // a now has two users, b one.
  auto a2 = c->acquire(key("a.git"));
  // Mirrors in use are skipped, so this pass removes nothing and the cache stays over budget.
  c->evict();
  EXPECT_TRUE(a->exists());
  EXPECT_TRUE(b->exists());
  {
    std::lock_guard g(c->mu());
    EXPECT_TRUE(c->overBudget);
  }
  c->release(a);  // a still has a user
  EXPECT_TRUE(a->exists());
  // Releasing a mirror's last user starts a pass, which can now take it.
  c->release(b);  // b's last user: a pass runs and takes b
  EXPECT_FALSE(b->exists());
  EXPECT_TRUE(a->exists());
  c->release(a2);
  EXPECT_FALSE(a->exists());
}

TEST_F(StoreTest, ExtraDemandBeyondWhatIdleMirrorsFreeEvictsOnlyToTheBudget) {
  makeMirror(key("idle.git"), 20000);
  makeMirror(key("busy.git"), 20000);
  Options o = options();
  o.MaxSize = 1 << 30;
  auto c = open(o);
  ASSERT_TRUE(c);
  auto busy = c->acquire(key("busy.git"));
  std::unique_lock g(c->mu());
  // evictLocked is called with the mutex held and returns the paths to delete and what is left.
  // The lock is dropped before checking. Use is far under the 1 GiB budget, so even with 2 GiB of
  // extra demand no idle mirror is chosen.
  auto [paths, remaining] = c->evictLocked(int64_t{2} << 30);
  g.unlock();
  EXPECT_TRUE(paths.empty());
  EXPECT_TRUE(fs::exists(dir.path() / "cache" / key("idle.git")));
  c->release(busy);
}

TEST_F(StoreTest, MissingMirrorLeavesTheIndexWithItsLastUser) {
  auto c = open(options());
  ASSERT_TRUE(c);
  auto r1 = c->acquire(key("never-cloned.git"));
  auto r2 = c->acquire(key("never-cloned.git"));
  // Acquiring the same key twice gives the same shared entry.
  EXPECT_EQ(r1, r2);
  c->release(r1);
  {
    std::lock_guard g(c->mu());
    // The entry stays in the index while a user holds it, even though its directory was never
    // created.
    EXPECT_TRUE(c->repos.contains(key("never-cloned.git")));
  }
  c->release(r2);
  std::lock_guard g(c->mu());
  // On the last release an entry whose mirror is missing leaves the index.
  EXPECT_FALSE(c->repos.contains(key("never-cloned.git")));
}

TEST_F(StoreTest, StampsCarryTimesAcrossARestart) {
  const std::string mirror = makeMirror(key("app.git"), 10);
  const base::Time checked = clock.now() - base::Hour;
  // The proxy-checked stamp is backdated an hour; after the restart, lastChecked must read this
  // time.
  touch(mirror, "proxy-checked", checked);
  base::Time used;
  {
    auto c = open(options());
    ASSERT_TRUE(c);
    auto r = c->acquire(key("app.git"));
    clock.advance(base::Minute);
    used = clock.now();
    // This release writes the last-used stamp at the current clock time.
    c->release(r);
    // Within the minute the stamp is not written again.
    auto r2 = c->acquire(key("app.git"));
    // Only a second has passed since the last write, so this release does not update the stamp,
    // and the restart still reads "used".
    clock.advance(base::Second);
    c->release(r2);
    ASSERT_TRUE(c->Close());
  }
  auto c = open(options());
  ASSERT_TRUE(c);
  std::lock_guard g(c->mu());
  auto& r = c->repos.at(key("app.git"));
  EXPECT_EQ(r->lastUsed.load(), used.UnixNano());
  EXPECT_EQ(r->lastChecked.load(), checked.UnixNano());
  // Size is measured from the directory on restart, so it is larger than the 10 passed to
  // makeMirror.
  EXPECT_GT(r->size.load(), 10);
}

TEST_F(StoreTest, WriteLockHasOneHolderAndAWaitEndsWithItsContext) {
  auto c = open(options());
  ASSERT_TRUE(c);
  auto r = c->acquire(key("app.git"));
  // On success lockWrites returns a callable that releases the lock.
  auto unlock = r->lockWrites(base::Context());
  ASSERT_TRUE(unlock);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The context is cancelled before the second call, so that wait ends at once with ErrCanceled.
  cancel();
  auto second = r->lockWrites(ctx);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), base::ErrCanceled));
  (*unlock)();
  // ctx is already done here, so a fresh context is used and the lock must be taken at once.
  auto third = r->lockWrites(ctx.IsDone() ? base::Context() : ctx);
  ASSERT_TRUE(third);
  (*third)();
  c->release(r);
}

}  // namespace
}  // namespace tarnwick::gitcache::testing
