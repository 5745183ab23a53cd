#include "gitcache/refresh.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/sync.h"

#include "gitcache/cache_fixture.h"

namespace tarnwick::gitcache::testing {
namespace {

namespace fs = std::filesystem;

class RefreshTest : public CacheTest {
 protected:
  std::shared_ptr<Cache> openWith(int64_t maxRepo = 0, base::Duration staleMaxAge = base::Hour) {
    Options o = options();
    o.MaxRepoSize = maxRepo;
    o.StaleMaxAge = staleMaxAge;
    o.RefreshWait = base::Hour;  // never the timer: the tests end waits themselves
    return open(o);
  }
  std::string refs(const std::string& repo) {
    return testsupport::Git(repo, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/", "refs/tags/"});
  }
  base::Status fresh(Cache& c, const std::string& repoPath) {
    auto r = c.acquire(key(repoPath));
    auto st = ensureFresh(c, base::Context(), r, forge.URL() + "/" + repoPath);
    c.release(r);
    return st;
  }

  // A cache whose requests' waits end with over, holding a fresh copy of
  // org/app.git; none when the clone failed.
  std::shared_ptr<Cache> openFreshCopy(const base::Context& over) {
    Options o = options();
    o.StaleMaxAge = base::Hour;
    o.refreshWaitOver = over;
    auto c = open(o);
    if (!c || !fresh(*c, "org/app.git")) return nullptr;
    return c;
  }

  testsupport::GitForge forge;
};

TEST_F(RefreshTest, ClonesThenFetchesOnlyWhatChanged) {
  const std::string work = forge.MakeRepo("org/app.git");
  testsupport::Git(work, {"push", "--quiet", "origin", "HEAD:refs/heads/old"});
  const std::string bare = (forge.root() / "org/app.git").string();
  auto c = openWith(0, base::Duration::zero());  // every request waits for its refresh
  ASSERT_TRUE(c);

  ASSERT_TRUE(fresh(*c, "org/app.git"));
  const std::string mirror = (dir.path() / "cache" / key("org/app.git")).string();
  EXPECT_EQ(refs(mirror), refs(bare));
  EXPECT_EQ(testsupport::Git(mirror, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
  EXPECT_TRUE(fs::is_empty(c->tmpDir()));

  // Unchanged upstream: our own listing (a GET and an ls-refs POST) and no
  // git fetch, but the check is stamped.
  size_t before = forge.Requests().size();
  clock.advance(base::Minute);
  ASSERT_TRUE(fresh(*c, "org/app.git"));
  EXPECT_EQ(forge.Requests().size(), before + 2);
  EXPECT_EQ(stampTime(mirror, "proxy-checked"), clock.now().UnixNano());

  // Only HEAD moved: re-pointed without a fetch.
  testsupport::Git(bare, {"symbolic-ref", "HEAD", "refs/heads/old"});
  before = forge.Requests().size();
  ASSERT_TRUE(fresh(*c, "org/app.git"));
  EXPECT_EQ(forge.Requests().size(), before + 2);
  EXPECT_EQ(testsupport::Git(mirror, {"symbolic-ref", "HEAD"}), "refs/heads/old\n");

  // A new tag and a deleted branch: one fetch with prune.
  testsupport::Git(bare, {"symbolic-ref", "HEAD", "refs/heads/main"});
  testsupport::Git(work, {"tag", "v2"});
  testsupport::Git(work, {"push", "--quiet", "origin", "v2", ":refs/heads/old"});
  before = forge.Requests().size();
  ASSERT_TRUE(fresh(*c, "org/app.git"));
  EXPECT_GT(forge.Requests().size(), before + 2);  // git fetch ran
  EXPECT_EQ(refs(mirror), refs(bare));
  EXPECT_NE(refs(mirror).find("refs/tags/v2"), std::string::npos);
  EXPECT_EQ(refs(mirror).find("refs/heads/old"), std::string::npos);
}

TEST_F(RefreshTest, UpstreamFailuresAndTheCachedCopy) {
  forge.MakeRepo("org/app.git");
  auto c = openWith();
  ASSERT_TRUE(c);
  ASSERT_TRUE(fresh(*c, "org/app.git"));  // a fresh copy now exists

  int status = 0;
  forge.SetHook([&](net::ResponseWriter& w, net::Request&, const std::string&) {
    if (status == 0) return false;
    net::Error(w, "scripted", status);
    return true;
  });
  struct Case {
    int status;
    bool served;
    std::string errType;
  };
  for (const Case& tc : {Case{404, false, "not_found"}, Case{410, false, "not_found"}, Case{401, false, "refused"},
                         Case{403, false, "refused"}, Case{302, false, "refused"}, Case{500, true, "fetch_failed"},
                         Case{429, true, "fetch_failed"}}) {
    status = tc.status;
    auto st = fresh(*c, "org/app.git");
    EXPECT_EQ(bool(st), tc.served) << tc.status;
    if (!st) {
      EXPECT_EQ(errorType(st.error()), tc.errType) << tc.status;
    }
  }
  EXPECT_NE(log.text().find("git cache: refresh failed, serving cached copy"), std::string::npos);

  // A wrong content type is no smart-HTTP server: the copy is served.
  forge.SetHook([](net::ResponseWriter& w, net::Request&, const std::string&) {
    w.Header().Set("Content-Type", "text/html");
    (void)w.Write("<html>sign in</html>");
    return true;
  });
  EXPECT_TRUE(fresh(*c, "org/app.git"));

  // Without a fresh copy the same failure reaches the request.
  clock.advance(2 * base::Hour);
  auto stale = fresh(*c, "org/app.git");
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().Message().find("smart HTTP"), std::string::npos);
}

TEST_F(RefreshTest, TooLargeCloneLeavesNothingAndFailsAtOnceForAnHour) {
  const std::string work = forge.MakeRepo("org/big.git");
  std::string noise(300000, '\0');
  uint32_t x = 1;
  for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  forge.CommitAndPush(work, "blob", noise);
  auto c = openWith(100000);
  ASSERT_TRUE(c);
  auto st = fresh(*c, "org/big.git");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errRepoTooLarge));
  EXPECT_FALSE(fs::exists(dir.path() / "cache" / key("org/big.git")));
  EXPECT_TRUE(fs::is_empty(c->tmpDir()));

  const size_t seen = forge.Requests().size();
  clock.advance(59 * base::Minute);
  EXPECT_TRUE(base::Is(fresh(*c, "org/big.git").error(), errRepoTooLarge));
  EXPECT_EQ(forge.Requests().size(), seen);  // no upstream request
  clock.advance(base::Minute);
  EXPECT_FALSE(fresh(*c, "org/big.git"));
  EXPECT_GT(forge.Requests().size(), seen);  // the mark has expired: tried again
}

TEST_F(RefreshTest, ClosedCacheRefreshesNothingButServesAFreshCopy) {
  forge.MakeRepo("org/app.git");
  forge.MakeRepo("org/other.git");
  auto c = openWith();
  ASSERT_TRUE(c);
  ASSERT_TRUE(fresh(*c, "org/app.git"));
  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(fresh(*c, "org/app.git"));
  auto st = fresh(*c, "org/other.git");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "git cache is closed");
}

TEST_F(RefreshTest, FetchWithoutAnAnsweredPostIsNoFetchAnswer) {
  forge.MakeRepo("org/app.git");
  auto c = openWith();
  ASSERT_TRUE(c);
  forge.SetHook([](net::ResponseWriter& w, net::Request& r, const std::string&) {
    if (r.Method != "POST") return false;
    net::Error(w, "busy", 503);
    return true;
  });
  const std::string dirPath = (dir.path() / "empty.git").string();
  fs::create_directories(dirPath);
  testsupport::Git(dirPath, {"init", "--quiet", "--bare"});
  auto st = fetch(*c, base::Context(), dirPath, forge.URL() + "/org/app.git", 0, nullptr, {"--prune"},
                  {"+refs/heads/*:refs/heads/*"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errNoFetchAnswer));
  EXPECT_TRUE(base::As<base::ExitStatus>(st.error())) << "the run's own failure stays reachable";
  EXPECT_TRUE(st.error().Message().starts_with("upstream did not answer the fetch: git fetch: exit status"))
      << st.error().Message();
}

// Requests that come while a refresh runs join it and wait only while
// their copy cannot serve; the upstream sees one listing.
TEST_F(RefreshTest, ConcurrentRequestsJoinOneRefreshAndServeTheirCopy) {
  forge.MakeRepo("org/app.git");
  auto [over, endWait] = base::WithCancel(base::Context());
  auto c = openFreshCopy(over);
  ASSERT_TRUE(c);

  auto stall = std::make_shared<base::Event>();
  forge.StallUntil(stall);
  const int listings = forge.Count("GET", "/info/refs?service=git-upload-pack");
  std::vector<std::thread> requests;
  std::atomic<int> served{0};
  for (int i = 0; i < 3; ++i) requests.emplace_back([&] { served += bool(fresh(*c, "org/app.git")); });
  endWait();  // the wait is over before the stalled upstream answers
  for (auto& t : requests) t.join();
  EXPECT_EQ(served, 3);
  EXPECT_NE(log.text().find("git cache: upstream check still running, serving cached copy"), std::string::npos);
  stall->Set();
  c->refreshes().Wait();
  EXPECT_EQ(forge.Count("GET", "/info/refs?service=git-upload-pack"), listings + 1);
}

// Once the check has found changes, the request waits for their fetch
// even when its wait is over meanwhile.
TEST_F(RefreshTest, AChangeFoundInTimeIsWaitedFor) {
  const std::string work = forge.MakeRepo("org/app.git");
  auto [over, endWait] = base::WithCancel(base::Context());
  auto c = openFreshCopy(over);
  ASSERT_TRUE(c);
  forge.CommitAndPush(work, "new", "new\n");
  const std::string head = testsupport::Git(work, {"rev-parse", "HEAD"});

  auto fetching = std::make_shared<base::Event>(), release = std::make_shared<base::Event>();
  forge.SetHook([=](net::ResponseWriter&, net::Request& r, const std::string& body) {
    if (r.Method == "POST" && body.find("command=fetch") != std::string::npos) {
      fetching->Set();
      release->Wait();
    }
    return false;
  });
  const std::string mirror = (dir.path() / "cache" / key("org/app.git")).string();
  std::string seen;
  std::thread request([&] {
    ASSERT_TRUE(fresh(*c, "org/app.git"));
    seen = testsupport::Git(mirror, {"rev-parse", "refs/heads/main"});
  });
  fetching->Wait();
  endWait();
  release->Set();
  request.join();
  EXPECT_EQ(seen, head) << "the request returned before the fetch it waited for";
}

// A listing that outlasts its time-out is a failure like a 500: a fresh
// copy serves, with the failure logged.
TEST_F(RefreshTest, ASlowListingTimesOutAndTheFreshCopyServes) {
  forge.MakeRepo("org/app.git");
  Options o = options();
  o.StaleMaxAge = base::Hour;
  o.RefreshWait = base::Hour;
  {
    auto first = open(o);  // the clone, under the usual time-out
    ASSERT_TRUE(first);
    ASSERT_TRUE(fresh(*first, "org/app.git"));
    ASSERT_TRUE(first->Close());
  }
  o.refCheckTimeout = std::chrono::milliseconds(100);
  auto c = open(o);
  ASSERT_TRUE(c);
  auto stall = std::make_shared<base::Event>();
  forge.StallUntil(stall);
  auto st = fresh(*c, "org/app.git");
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_NE(log.text().find("git cache: refresh failed, serving cached copy"), std::string::npos) << log.text();
  stall->Set();
}

}  // namespace
}  // namespace tarnwick::gitcache::testing
