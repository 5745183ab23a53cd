/*
 * Exercises the handler's Git LFS side against a scripted LFS upstream. Batch requests are checked
 * locally and then relayed, and their answers are rewritten so that download links point back
 * through the proxy. Objects are fetched once and then served from the cache. SetUp builds the
 * cache and handler at once and replaces the handler's clock with the fixture's clock field. The
 * last test drives lfsDownloads, the table of kept download links, directly to pin down lifetimes,
 * keying and eviction.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/log.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy_fixture.h"
#include "gitcache/cache.h"
#include "handlers/git/handler.h"
#include "support/lfs_upstream.h"
#include "support/temp_dir.h"

namespace tarnwick::handler::testing {
namespace {

namespace bj = boost::json;

// Sixty-four lowercase hex digits, the shape of a sha256 oid; the uppercase form of the same
// length is refused as an invalid object.
const std::string kOID(64, 'a');

class GitLFSTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    upstream.Git["gh"] = config::GitUpstream{lfs.URL(), {}};
    gitcache::Options o;
    o.CacheDir = (cacheDir.path() / "git").string();
    o.Upstreams["gh"] = gitcache::UpstreamDir("gh", lfs.URL());
    o.Logger = base::Logger(base::NewDiscardHandler());
    auto c = gitcache::Cache::New(std::move(o));
    ASSERT_TRUE(c) << c.error().Message();
    cache = *c;
    handler = NewGitHandler(proxy_, cache, upstream);
    handler->WithBaseURL("http://proxy.example/");
    // The lambda reads clock on each call, so assigning to clock moves the handler's time.
    handler->now = [this] { return clock; };
  }
  void TearDown() override {
    handler.reset();
    if (cache) (void)cache->Close();
    ProxyTest::TearDown();
  }

  Recorder send(std::string_view method, std::string_view path, std::string body = "") {
    net::Request r;
    r.Method = std::string(method);
    r.Path = std::string(path);
    auto reader = base::NewStringReader(std::move(body));
    r.Body = reader.get();
    Recorder w;
    handler->serve(w, r);
    return w;
  }
  // Builds a download batch that asks for the basic transfer. Sizes go out as JSON numbers, since
  // a size written as a string is refused with 400.
  static std::string batchOf(const std::vector<std::pair<std::string, int64_t>>& objects) {
    bj::array objs;
    for (const auto& [oid, size] : objects) objs.push_back(bj::object{{"oid", oid}, {"size", size}});
    return bj::serialize(bj::object{{"operation", "download"}, {"transfers", bj::array{"basic"}}, {"objects", objs}});
  }
  Recorder batch(std::string_view repo, const std::vector<std::pair<std::string, int64_t>>& objects) {
    return send("POST", fmt::format("/gh/{}/info/lfs/objects/batch", repo), batchOf(objects));
  }
  std::string objectPath(const std::string& oid, size_t size, std::string_view repo = "org/repo.git") {
    return fmt::format("/gh/{}/info/lfs/objects/{}/{}", repo, oid, size);
  }

  testsupport::LFSUpstream lfs;
  tarnwick::testing::TempDir cacheDir;
  config::UpstreamConfig upstream;
  std::shared_ptr<gitcache::Cache> cache;
  std::shared_ptr<GitHandler> handler;
  // A fixed instant, so the link expiries computed from it are the same on every run.
  base::Time clock = base::Time(base::Duration(1'800'000'000'000'000'000));
};

TEST_P(GitLFSTest, RequestChecksAnswerInLFSErrors) {
  const std::string batchPath = "/gh/org/repo.git/info/lfs/objects/batch";
  struct Case {
    std::string_view method;
    std::string path, body;
    int status;
    std::string_view message;
  };
  const std::string okObj = R"([{"oid":")" + kOID + R"(","size":1}])";
  // Every refusal is a JSON object holding only "message", in the LFS media type. An upload gets
  // 403. A hash other than sha256 gets 409. A transfer other than basic, an uppercase oid or a
  // negative size gets 422. Unparsable JSON or a size of the wrong type gets 400. One MiB of
  // spaces ahead of "{}" is over the batch limit and gets 413.
  for (const Case& tc : std::vector<Case>{
           {"POST", batchPath, R"({"operation":"upload","objects":[{"oid":"XYZ","size":-1}]})", 403,
            "pushing is not supported"},
           {"POST", batchPath, R"({"operation":"download","hash_algo":"sha512","objects":)" + okObj + "}", 409,
            "only sha256 objects are supported"},
           {"POST", batchPath, R"({"operation":"download","transfers":["ssh"],"objects":)" + okObj + "}", 422,
            "only the basic transfer is supported"},
           {"POST", batchPath, R"({"operation":"download","objects":[{"oid":")" + std::string(64, 'A') + R"(","size":1}]})",
            422, "invalid object"},
           {"POST", batchPath, R"({"operation":"download","objects":[{"oid":")" + kOID + R"(","size":-1}]})", 422,
            "invalid object"},
           {"POST", batchPath, R"({"operation":"download","objects":[{"oid":")" + kOID + R"(","size":"1"}]})", 400,
            "invalid batch request"},
           {"POST", batchPath, "not json", 400, "invalid batch request"},
           {"POST", batchPath, std::string(1 << 20, ' ') + "{}", 413, "batch request too large"},
           {"GET", batchPath, "", 405, "method not allowed"},
           {"POST", objectPath(kOID, 1), "", 405, "method not allowed"},
           {"GET", objectPath(std::string(64, 'A'), 1), "", 404, "not found"},
           {"GET", "/gh/org/repo.git/info/lfs/objects/" + kOID, "", 404, "not found"},
           {"GET", objectPath(kOID, 1) + "/more", "", 404, "not found"},
           {"GET", "/gh/org/repo.git/info/lfs/locks", "", 404, "not found"},
           {"GET", "/nope/org/repo.git/info/lfs/objects/" + kOID + "/1", "", 404, "unknown upstream"},
           {"GET", "/gh/org//repo.git/info/lfs/objects/" + kOID + "/1", "", 404, "invalid repository path"},
       }) {
    Recorder w = send(tc.method, tc.path, tc.body);
    EXPECT_EQ(w.code, tc.status) << tc.method << " " << tc.path.substr(0, 80) << " " << tc.body.substr(0, 80);
    EXPECT_EQ(w.hdr.Get("Content-Type"), "application/vnd.git-lfs+json") << tc.path;
    EXPECT_EQ(w.body, bj::serialize(bj::object{{"message", tc.message}}) + "\n") << tc.path;
  }
  // batchCalls counts the batch requests the fake upstream received.
  EXPECT_EQ(lfs.batchCalls, 0) << "nothing invalid is asked upstream";

  // Neither transfers nor hash_algo: accepted.
  Recorder bare = send("POST", batchPath, R"({"operation":"download","objects":[]})");
  EXPECT_EQ(bare.code, 200);
  EXPECT_EQ(bare.body, R"({"transfer":"basic","objects":[],"hash_algo":"sha256"})"
                       "\n");
}

TEST_P(GitLFSTest, BatchAnswersPointHereAndDropWhatWasNotAsked) {
  const std::string a = lfs.Add("object a"), b = lfs.Add("object b"), c = lfs.Add("object c");
  const std::string missing(64, 'f');
  // b is served under a size that differs from the 8 asked, and it is left out of the answer. c's
  // 410 and the missing object's 404 are copied as per-object errors.
  lfs.sizeAnswers[b] = 999;  // the upstream claims another size
  lfs.objectErrors[c] = 410;
  for (std::string_view repo : {"org/repo.git", "org/repo"}) {
    Recorder w = batch(repo, {{a, 8}, {b, 8}, {c, 8}, {missing, 3}});
    ASSERT_EQ(w.code, 200) << w.body;
    // The link is the base URL, then "git/", the upstream name, and the repository with ".git"
    // added for "org/repo".
    const std::string link = "http://proxy.example/git/gh/org/repo.git/info/lfs/objects/" + a + "/8";
    EXPECT_EQ(w.body, R"({"transfer":"basic","objects":[{"oid":")" + a +
                          R"(","size":8,"authenticated":true,"actions":{"download":{"href":")" + link +
                          R"("}}},{"oid":")" + c + R"(","size":8,"error":{"code":410,"message":"scripted error"}},)" +
                          R"({"oid":")" + missing +
                          R"(","size":3,"error":{"code":404,"message":"Object does not exist"}}],"hash_algo":"sha256"})"
                          "\n")
        << repo;
  }
  // The batch request upstream names the repository as the client did.
  auto seen = lfs.up.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/org/repo.git/info/lfs/objects/batch");
  EXPECT_EQ(seen[1].target, "/org/repo.git/info/lfs/objects/batch");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/vnd.git-lfs+json");
}

TEST_P(GitLFSTest, ObjectsAreFetchedOnceAndServedFromTheCache) {
  const std::string content = "large file content";
  const std::string oid = lfs.Add(content);
  // The batch stores a download link for the object, and the HEAD and GETs below use it without
  // another batch.
  ASSERT_EQ(batch("org/repo.git", {{oid, static_cast<int64_t>(content.size())}}).code, 200);
  const int calls = lfs.batchCalls;

  // HEAD answers from the kept link and downloads nothing.
  Recorder head = send("HEAD", objectPath(oid, content.size()));
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.hdr.Get("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(lfs.Downloads(oid), 0);

  Recorder got = send("GET", objectPath(oid, content.size()));
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, content);
  EXPECT_EQ(lfs.Downloads(oid), 1);
  EXPECT_EQ(lfs.batchCalls, calls) << "the kept link served the download";

  Recorder again = send("GET", objectPath(oid, content.size()));
  EXPECT_EQ(again.body, content);
  EXPECT_EQ(lfs.Downloads(oid), 1);

  // Another repository holding the same object copies it from storage.
  Recorder other = send("GET", objectPath(oid, content.size(), "org/fork.git"));
  EXPECT_EQ(other.code, 200);
  EXPECT_EQ(other.body, content);
  EXPECT_EQ(lfs.Downloads(oid), 1);

  // With the batch API down, cached objects are still offered.
  lfs.batchStatus = 503;
  const std::string uncached(64, 'e');
  Recorder down = batch("org/repo.git", {{oid, static_cast<int64_t>(content.size())}, {uncached, 5}});
  EXPECT_EQ(down.code, 200);
  EXPECT_EQ(down.body, R"({"transfer":"basic","objects":[{"oid":")" + oid + R"(","size":)" +
                           std::to_string(content.size()) +
                           R"(,"authenticated":true,"actions":{"download":{"href":"http://proxy.example/git/gh/org/repo.git/info/lfs/objects/)" +
                           oid + "/" + std::to_string(content.size()) + R"("}}},{"oid":")" + uncached +
                           R"(","size":5,"error":{"code":502,"message":"upstream unavailable and object not cached"}}],"hash_algo":"sha256"})"
                           "\n");
  struct Case {
    int upstream;
    int status;
    std::string_view message;
  };
  // When nothing in the batch is cached, the failure becomes the whole answer. Both 503 and 403
  // turn into 502, each with its own message. 404 stays 404 as "repository not found".
  for (const Case& tc : std::initializer_list<Case>{
           {503, 502, "upstream unavailable"},  // nothing of this batch cached
           {403, 502, "upstream refused the request"},
           {404, 404, "repository not found"},
       }) {
    lfs.batchStatus = tc.upstream;
    Recorder w = batch("org/repo.git", {{uncached, 5}});
    EXPECT_EQ(w.code, tc.status) << tc.upstream;
    EXPECT_EQ(w.body, bj::serialize(bj::object{{"message", tc.message}}) + "\n") << tc.upstream;
  }
  // A refusal is not answered from the cache even for a cached object.
  lfs.batchStatus = 403;
  // 403 is a refusal, not an outage, so even an object that is cached gets no answer from the
  // cache.
  EXPECT_EQ(batch("org/repo.git", {{oid, static_cast<int64_t>(content.size())}}).code, 502);
}

TEST_P(GitLFSTest, AnExpiredKeptLinkIsRetriedOnceWrongContentIsNot) {
  const std::string good = lfs.Add("good content"), bad = lfs.Add("bad content");
  lfs.corrupt.insert(bad);
  ASSERT_EQ(batch("org/repo.git", {{good, 12}, {bad, 11}}).code, 200);
  lfs.linkGeneration = 1;  // every kept link has expired upstream
  const int calls = lfs.batchCalls;

  // The kept link is refused upstream, so the GET asks for exactly one new batch and downloads
  // with the fresh link.
  Recorder w = send("GET", objectPath(good, 12));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "good content");
  EXPECT_EQ(lfs.batchCalls, calls + 1) << "one fresh link";

  // A fresh batch makes bad's kept link current again. Its content is wrong, so the download fails
  // its sha256 check.
  ASSERT_EQ(batch("org/repo.git", {{bad, 11}}).code, 200);
  const int before = lfs.batchCalls;
  Recorder corrupt = send("GET", objectPath(bad, 11));
  EXPECT_EQ(corrupt.code, 502);
  EXPECT_EQ(lfs.batchCalls, before) << "a digest mismatch is not retried";
  // One download and no extra batch: a wrong digest ends the request as 502 instead of being
  // retried.
  EXPECT_EQ(lfs.Downloads(bad), 1);

  // The upstream reports the object gone: a LFS error, no download.
  const std::string gone(64, 'd');
  lfs.objectErrors[gone] = 404;
  // gone was never batched, so the GET asks for a link first, and the upstream's per-object 404
  // becomes this "object not found" without any download.
  Recorder missing = send("GET", objectPath(gone, 4));
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, R"({"message":"object not found"})"
                          "\n");
}

TEST_P(GitLFSTest, KeptLinksLiveUntilShortlyBeforeTheyExpire) {
  lfsDownloads table;
  const base::Time t0 = clock;
  // Each call uses a new table, so one case cannot evict or shadow another. A link counts as kept
  // if get still returns it at t0 plus after.
  auto kept = [&](lfsAction a, base::Duration after) {
    lfsDownloads t;
    t.put("k", kOID, 1, t0, a);
    return t.get("k", kOID, 1, t0 + after).has_value();
  };
  // Fields as the cases use them: the href, an empty second field, expires_in in seconds, and
  // expires_at as text.
  const lfsAction plain{"https://objects.example/x", {}, 0, {}};
  struct Case {
    std::string_view name;
    lfsAction action;
    base::Duration livesFor;  // 0: never kept
  };
  // A link lives until 30 seconds before it expires. expires_in 3600 gives 3570 s, 600 gives 570
  // s, and an expires_at two minutes ahead gives 90 s. A link with no expiry lives 270 s, and an
  // unparseable expires_at counts as an hour. A 10-second expiry leaves nothing after the margin,
  // and an ftp href is never kept.
  for (const Case& tc : std::initializer_list<Case>{
           {"no expiry", plain, std::chrono::seconds(270)},
           {"unparseable expires_at", {plain.href, {}, 0, "tomorrow"}, std::chrono::seconds(3570)},
           {"expires_in 3600", {plain.href, {}, 3600, {}}, std::chrono::seconds(3570)},
           {"expires_in 600", {plain.href, {}, 600, {}}, std::chrono::seconds(570)},
           {"expires_at in 2 min", {plain.href, {}, 0, base::FormatRFC3339(t0 + std::chrono::minutes(2))},
            std::chrono::seconds(90)},
           {"expires_in 10", {plain.href, {}, 10, {}}, base::Duration::zero()},
           {"not a link", {"ftp://objects.example/x", {}, 0, {}}, base::Duration::zero()},
       }) {
    if (tc.livesFor == base::Duration::zero()) {
      EXPECT_FALSE(kept(tc.action, base::Duration::zero())) << tc.name;
      continue;
    }
    // The link is found one second before its lifetime ends and is gone at the lifetime itself, so
    // the bound is exclusive.
    EXPECT_TRUE(kept(tc.action, tc.livesFor - std::chrono::seconds(1))) << tc.name;
    EXPECT_FALSE(kept(tc.action, tc.livesFor)) << tc.name;
  }

  // Another size is another object; a drop forgets the link.
  table.put("k", kOID, 1, t0, plain);
  // Keys combine the repository, the oid and the size, so size 2 misses the entry stored for size
  // 1.
  EXPECT_FALSE(table.get("k", kOID, 2, t0));
  table.drop("k", kOID);
  EXPECT_FALSE(table.get("k", kOID, 1, t0));

  // Full of live links, a new one evicts exactly one; expired ones go first.
  for (size_t i = 0; i < lfsDownloads::kMax; ++i) table.put(fmt::format("r{}", i), kOID, 1, t0, plain);
  table.put("new", kOID, 1, t0, plain);
  // The size stays at kMax and the newcomer is present, so exactly one old entry made room for it.
  EXPECT_EQ(table.size(), lfsDownloads::kMax);
  EXPECT_TRUE(table.get("new", kOID, 1, t0));
  // Ten minutes is past plain's 270 s life, so every entry has expired, and one more put clears
  // all of them, leaving a size of 1.
  const base::Time later = t0 + std::chrono::minutes(10);  // all of them expired
  table.put("newer", kOID, 1, later, plain);
  EXPECT_EQ(table.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(, GitLFSTest, ::testing::Values("sqlite"), [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwick::handler::testing
