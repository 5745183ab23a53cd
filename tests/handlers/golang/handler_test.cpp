// The Go handler over a real database, file storage and loopback stand-ins
// for a module proxy, a checksum database and a vulnerability database.
#include "handlers/golang/handler.h"

#include <gtest/gtest.h>

#include <map>

#include "base/crypto.h"
#include "base/time.h"
#include "config/denylist.h"
#include "config/retention.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "store/database/db.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;

// Versions published within the last day of the fixture's clock are cooling.
struct dayCooldown final : CooldownPolicy {
  // Set by the fixture, so the policy follows the test's advancing clock.
  std::function<base::Time()> now;
  base::Duration period = base::Hour * 24;
  bool Enabled() const override { return true; }
  cooldown::Decision Evaluate(std::string_view, std::string_view, base::Time, base::Time) const override { return {}; }
  base::Duration For(std::string_view, std::string_view) const override { return period; }
  // Allowed once a full period has passed, inclusive: a version published 30 days ago passes,
  // while one published an hour ago does not.
  bool IsAllowed(std::string_view, std::string_view, base::Time published) const override {
    return published + period <= now();
  }
};

// A module proxy as the go command meets it: plain-text lists, JSON
// version information, strong ETags answered with 304, and 404 with a
// plain-text reason for what it does not know.
class fakeModuleProxy {
 public:
  // Routes are registered on up_, which must outlive this object; in the fixture, up_ belongs to
  // the base class.
  explicit fakeModuleProxy(testsupport::Upstream& up) : up_(up) {}

  // A version of an escaped module path, published at t; an empty zip is
  // still a file.
  void add(const std::string& escaped, const std::string& version, base::Time t, std::string zip = "PK-zip") {
    // The .info carries the version and its publication time in RFC 3339. The cooldown tests
    // depend on that time.
    const std::string info = R"({"Version":")" + version + R"(","Time":")" + base::FormatRFC3339(t) + R"("})";
    serve("/" + escaped + "/@v/" + version + ".info", info, "application/json");
    serve("/" + escaped + "/@v/" + version + ".mod", "module " + escaped + "\n", "text/plain; charset=utf-8");
    serve("/" + escaped + "/@v/" + version + ".zip", zip, "application/zip");
    // Lists grow per module in call order, and the list route is registered again with the whole
    // list so far.
    lists_[escaped] += version + "\n";
    serve("/" + escaped + "/@v/list", lists_[escaped], "text/plain; charset=utf-8");
  }
  void latest(const std::string& escaped, const std::string& body) {
    serve("/" + escaped + "/@latest", body, "application/json");
  }
  void serve(const std::string& path, std::string body, std::string type) {
    up_.Route("GET", path, [body, type](net::ResponseWriter& w, net::Request& r) {
      // The ETag is the first 16 hex digits of the body's SHA-256, in quotes, so equal bodies get
      // equal tags. A matching If-None-Match gets 304 with no body.
      const std::string etag = "\"" + base::SHA256Hex(body).substr(0, 16) + "\"";
      w.Header().Set("ETag", etag);
      if (r.Header.Get("If-None-Match") == etag) {
        w.WriteHeader(304);
        return;
      }
      w.Header().Set("Content-Type", type);
      (void)w.Write(body);
    });
  }
  void gone(const std::string& path) {
    up_.Route("GET", path, testsupport::Reply{.status = 404,
                                              .body = "not found: unknown revision",
                                              .headers = {{"Content-Type", "text/plain; charset=utf-8"}}});
  }

 private:
  testsupport::Upstream& up_;
  std::map<std::string, std::string> lists_;
};

class GoHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    // The upstream is given two trailing slashes and the vulnerability database three, so the
    // settings test can check the trimming.
    handler_ = NewGoHandlerWithUpstream(proxy_, "http://proxy.test/", up_.URL() + "//");
    handler_->SetSumDBs({{"sum.test", sumdb_.URL() + "/"}});
    handler_->SetVulnDB(vulndb_.URL() + "///");
    // Requests go through Routes(), so path matching is tested together with handling.
    routes_ = handler_->Routes();
  }

  Recorder request(std::string method, std::string path,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    // Path, RawPath and RequestURI all get the same undecoded text, so escaped paths reach the
    // handler as written.
    net::Request r = testing::makeRequest(method, headers);
    r.Path = path;
    r.RawPath = path;
    r.RequestURI = path;
    Recorder w;
    routes_(w, r);
    return w;
  }
  Recorder get(std::string path, std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    return request("GET", std::move(path), headers);
  }

  // Installs the day-long policy on the proxy. A test must call this before the requests it should
  // affect.
  std::shared_ptr<dayCooldown> coolDown() {
    auto cd = std::make_shared<dayCooldown>();
    cd->now = [this] { return now(); };
    proxy_->Cooldown = cd;
    return cd;
  }
  base::Time daysAgo(int d) const { return now() - base::Hour * 24 * d; }

  // Counts only requests whose target matches exactly, query included.
  int hits(const testsupport::Upstream& up, std::string_view target) const {
    int n = 0;
    for (const auto& r : up.Requests()) n += r.target == target;
    return n;
  }

  testsupport::Upstream sumdb_, vulndb_;
  fakeModuleProxy mods_{up_};
  std::shared_ptr<GoHandler> handler_;
  net::Handler routes_;
};

TEST_P(GoHandlerTest, SettingsTrimTheirURLs) {
  // Both the doubled and the tripled trailing slashes are removed entirely from these two URLs.
  EXPECT_EQ(handler_->upstreamURL(), up_.URL());
  EXPECT_EQ(handler_->proxyURL(), "http://proxy.test");
  EXPECT_EQ(handler_->vulnDBURL(), vulndb_.URL());
  EXPECT_EQ(handler_->sumDBs(), (std::map<std::string, std::string>{{"sum.test", sumdb_.URL()}}));
  handler_->SetSumDBs({{"a", "http://a//"}});
  EXPECT_EQ(handler_->sumDBs().at("a"), "http://a/");  // only one slash goes
  // An empty map falls back to the single default database rather than leaving none.
  handler_->SetSumDBs({});
  EXPECT_EQ(handler_->sumDBs().size(), 1u);
  EXPECT_TRUE(handler_->sumDBs().contains(std::string(kDefaultGoSumDBName)));
  auto fresh = NewGoHandlerWithUpstream(proxy_, "", "");
  // An empty upstream falls back to the default Go proxy.
  EXPECT_EQ(fresh->upstreamURL(), kDefaultGoProxy);
}

// "!b" is the escaped form of upper-case B. The upstream is asked for the escaped path, while the
// cache row is keyed by the unescaped module a/B.
TEST_P(GoHandlerTest, ListsAreFetchedAsEscapedAndCachedUnderTheModule) {
  mods_.add("a/!b", "v1.0.0", daysAgo(30));
  for (int round = 0; round < 2; ++round) {
    Recorder w = get("/a/!b/@v/list");
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.body, "v1.0.0\n");
  }
  // Two rounds and one upstream hit: the second round came from the cache.
  EXPECT_EQ(hits(up_, "/a/!b/@v/list"), 1);
  EXPECT_TRUE(row("golang", "a/B/@v/list"));

  // Past the TTL the list is revalidated, and upstream's 304 keeps it.
  advance(base::Minute * 10);
  EXPECT_EQ(get("/a/!b/@v/list").body, "v1.0.0\n");
  EXPECT_EQ(hits(up_, "/a/!b/@v/list"), 2);
}

// Versions written out in full, such as v1.2.3, are served from the store a year later without a
// stale Warning and are fetched once. v1.2 is a query, so it is fetched again after its TTL.
TEST_P(GoHandlerTest, CanonicalVersionFilesAreNeverRevalidated) {
  mods_.add("x", "v1.2.3", daysAgo(30));
  // Served directly, since v1.2 is not a version that add() could publish.
  mods_.serve("/x/@v/v1.2.info", R"({"Version":"v1.2.0","Time":"2020-01-01T00:00:00Z"})", "application/json");
  for (const char* path : {"/x/@v/v1.2.3.info", "/x/@v/v1.2.3.mod", "/x/@v/v1.2.info"}) {
    ASSERT_EQ(get(path).code, 200) << path;
  }
  advance(base::Hour * 24 * 365);
  for (const char* path : {"/x/@v/v1.2.3.info", "/x/@v/v1.2.3.mod", "/x/@v/v1.2.info"}) {
    Recorder w = get(path);
    ASSERT_EQ(w.code, 200) << path;
    EXPECT_EQ(w.hdr.Get("Warning"), "") << path;
  }
  EXPECT_EQ(hits(up_, "/x/@v/v1.2.3.info"), 1);
  EXPECT_EQ(hits(up_, "/x/@v/v1.2.3.mod"), 1);
  EXPECT_EQ(hits(up_, "/x/@v/v1.2.info"), 2);  // not canonical: the TTL applies
}

// Past the TTL, a 503 from upstream is answered with the stored list and a Warning carrying code
// 110, HTTP's "response is stale".
TEST_P(GoHandlerTest, StaleListsCarryTheWarningWhenUpstreamFails) {
  mods_.add("x", "v1.0.0", daysAgo(30));
  ASSERT_EQ(get("/x/@v/list").code, 200);
  advance(base::Minute * 10);
  up_.Route("GET", "/x/@v/list", testsupport::Reply{.status = 503, .body = "down"});
  Recorder w = get("/x/@v/list");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "v1.0.0\n");
  EXPECT_NE(w.hdr.Get("Warning").find("110"), std::string_view::npos);
}

// Every malformed request is answered locally: none of the three upstreams hears of it and no
// metadata row is written. Upper-case version prefixes, unknown suffixes, an unescaped capital, a
// '!' not before a lower-case letter, "..", empty elements, control bytes and a 300-character
// element are all refused. Sumdb lookups without a concrete version or on a path without a dot are
// 404, as are vulnerability IDs containing dots or 129 characters long.
TEST_P(GoHandlerTest, BadInputIsAnsweredWithoutAskingUpstream) {
  const std::string longElem(300, 'a');
  struct {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/x/@v/V1.0.0.mod", 404, "404 page not found\n"},
      {"GET", "/x/@v/V1.0.0.zip", 404, "404 page not found\n"},
      {"GET", "/x/@v/v1.0.0!.info", 404, "404 page not found\n"},
      {"GET", "/x/@v/v1.0.0.txt", 404, "404 page not found\n"},
      {"GET", "/x/@v/v1.0.0.tar/@latest", 404, "404 page not found\n"},
      {"GET", "/x/nothing", 404, "404 page not found\n"},
      {"GET", "/@latest", 404, "404 page not found\n"},
      {"HEAD", "/x/@v/v1.0.0.info", 405, "method not allowed\n"},
      {"POST", "/x/@v/list", 405, "method not allowed\n"},
      {"HEAD", "/sumdb/sum.test/latest", 405, "method not allowed\n"},
      {"GET", "/a/../b/@v/list", 400, ""},
      {"GET", "/a/!B/@v/list", 400, ""},
      {"GET", "/a/b!/@v/list", 400, ""},
      {"GET", "/A/b/@v/list", 400, ""},
      {"GET", "/a//b/@v/list", 400, ""},
      {"GET", std::string("/a/b\x01/@v/list"), 400, ""},
      {"GET", "/a/" + longElem + "/@latest", 400, ""},
      {"GET", "/sumdb/other.test/latest", 404, "404 page not found\n"},
      {"GET", "/sumdb/sum.test/lookup/golang.org/x/mod", 404, "404 page not found\n"},
      {"GET", "/sumdb/sum.test/lookup/golang.org/x/mod@latest", 404, "404 page not found\n"},
      {"GET", "/sumdb/sum.test/lookup/nodot/mod@v1.0.0", 404, "404 page not found\n"},
      {"GET", "/sumdb/sum.test/tile/8/0/0", 404, "404 page not found\n"},
      {"GET", "/sumdb/sum.test/other", 404, "404 page not found\n"},
      {"GET", "/vulndb/ID/a.b.json", 404, "404 page not found\n"},
      {"GET", "/vulndb/index/other.json", 404, "404 page not found\n"},
      {"GET", "/vulndb/ID/x.txt", 404, "404 page not found\n"},
      {"GET", "/vulndb/ID/" + std::string(129, 'A') + ".json", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Recorder w = request(c.method, c.path);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.path << ": " << w.body;
    // An empty expected body marks the 400 cases, whose message is checked only for its prefix.
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body) << c.path;
    } else {
      EXPECT_TRUE(w.body.starts_with("invalid module path")) << c.path << ": " << w.body;
    }
  }
  EXPECT_TRUE(up_.Requests().empty());
  EXPECT_TRUE(sumdb_.Requests().empty());
  EXPECT_TRUE(vulndb_.Requests().empty());
  EXPECT_EQ(database::testing::Int(*db_, "SELECT COUNT(*) FROM metadata_cache"), 0);
}

TEST_P(GoHandlerTest, ZipsAreCachedUnderCaseDistinctNames) {
  mods_.add("a/b", "v1.0.0", daysAgo(30), "lower zip");
  mods_.add("a/!b", "v1.0.0", daysAgo(30), "upper zip");
  // a/b and a/!b are different modules, so each zip is kept under its own name and fetched once
  // over the two rounds.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(get("/a/b/@v/v1.0.0.zip").body, "lower zip");
    EXPECT_EQ(get("/a/!b/@v/v1.0.0.zip").body, "upper zip");
  }
  // A cached zip answers HEAD and a client's own tag as it would GET.
  Recorder head = request("HEAD", "/a/b/@v/v1.0.0.zip");
  EXPECT_EQ(head.code, 200);
  // Nine bytes, the length of "lower zip".
  EXPECT_EQ(head.hdr.Get("Content-Length"), "9");
  EXPECT_EQ(head.body, "");
  const std::string etag(head.hdr.Get("ETag"));
  // The ETag from HEAD, sent back as If-None-Match, earns 304 without touching upstream.
  EXPECT_EQ(get("/a/b/@v/v1.0.0.zip", {{"If-None-Match", etag}}).code, 304);
  EXPECT_EQ(hits(up_, "/a/b/@v/v1.0.0.zip"), 1);
  EXPECT_EQ(hits(up_, "/a/!b/@v/v1.0.0.zip"), 1);
  // Looked up by the package URL and the file name. The stored upstream URL must end in the
  // lower-case path.
  auto lower = db_->GetArtifact("pkg:golang/a/b@v1.0.0", "b@v1.0.0.zip");
  ASSERT_TRUE(lower && *lower);
  EXPECT_TRUE((*lower)->UpstreamURL.ends_with("/a/b/@v/v1.0.0.zip"));

  // Upstream errors in the protocol's words.
  mods_.gone("/a/b/@v/v2.0.0.zip");
  // The upstream's 404 reason is not passed on; the client sees the plain "not found".
  Recorder missing = get("/a/b/@v/v2.0.0.zip");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "not found\n");
  up_.Route("GET", "/a/b/@v/v3.0.0.zip", testsupport::Reply{.status = 403, .body = "forbidden"});
  Recorder broken = get("/a/b/@v/v3.0.0.zip");
  // Other upstream failures, such as this 403, become 502.
  EXPECT_EQ(broken.code, 502);
  EXPECT_EQ(broken.body, "failed to fetch module\n");
}

TEST_P(GoHandlerTest, AZipCachedForAnotherCaseOfThePathIsDiscarded) {
  // A record under a/b's identity whose bytes came from a/B's URL, as an
  // older layout stored it.
  mods_.add("a/!b", "v1.0.0", daysAgo(30), "upper zip");
  up_.Route("GET", "/a/b/@v/v1.0.0.zip", testsupport::Reply{.status = 200, .body = "upper zip"});
  ASSERT_EQ(get("/a/b/@v/v1.0.0.zip").code, 200);
  // Points the stored a/b record at a/!b's URL. The handler must discard the record and fetch from
  // a/b's own URL, which makes the second hit.
  ASSERT_TRUE(db_->Exec("UPDATE artifacts SET upstream_url = '" + up_.URL() +
                        "/a/!b/@v/v1.0.0.zip' WHERE filename = 'b@v1.0.0.zip'"));
  mods_.add("a/b", "v1.0.0", daysAgo(30), "lower zip");
  EXPECT_EQ(get("/a/b/@v/v1.0.0.zip").body, "lower zip");
  EXPECT_EQ(hits(up_, "/a/b/@v/v1.0.0.zip"), 2);
}

TEST_P(GoHandlerTest, DeniedZipsAreRefusedWithTheirPackageURL) {
  mods_.add("x", "v1.0.0", daysAgo(30));
  auto deny = denylist::Policy::New({"pkg:golang/x@v1.0.0"});
  ASSERT_TRUE(deny);
  proxy_->Denylist = std::make_shared<const denylist::Policy>(std::move(*deny));
  // The denylist is checked before any fetch: the refusal names the package URL, and the upstream
  // sees no request at all.
  Recorder w = get("/x/@v/v1.0.0.zip");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.body, "package version blocked by denylist: pkg:golang/x@v1.0.0\n");
  EXPECT_TRUE(up_.Requests().empty());
}

// ---- the cooldown ----

TEST_P(GoHandlerTest, CoolingVersionsLeaveTheListAndTheirFilesAreRefused) {
  // v1.0.0 and v1.1.0 are past the one-day period; v1.2.0, an hour old, is cooling and must be
  // left out of the list.
  mods_.add("x", "v1.0.0", daysAgo(30));
  mods_.add("x", "v1.1.0", daysAgo(2));
  mods_.add("x", "v1.2.0", now() - base::Hour);
  coolDown();

  Recorder list = get("/x/@v/list");
  ASSERT_EQ(list.code, 200) << list.body;
  EXPECT_EQ(list.body, "v1.0.0\nv1.1.0\n");
  EXPECT_EQ(list.hdr.Get("Content-Type"), "text/plain; charset=utf-8");

  // All three files of a cooling version are refused. The zip is never fetched, though the .info
  // may be fetched to learn the time.
  for (const char* path : {"/x/@v/v1.2.0.info", "/x/@v/v1.2.0.mod", "/x/@v/v1.2.0.zip"}) {
    Recorder w = get(path);
    EXPECT_EQ(w.code, 403) << path;
    EXPECT_EQ(w.body, "version is in cooldown: pkg:golang/x@v1.2.0\n") << path;
  }
  EXPECT_EQ(hits(up_, "/x/@v/v1.2.0.zip"), 0);
  EXPECT_EQ(get("/x/@v/v1.1.0.zip").code, 200);

  // Times are kept: once the list's times are known, a later list asks
  // upstream for nothing but the list itself.
  auto stored = db_->GetVersionByPURL("pkg:golang/x@v1.0.0");
  // The publication time is stored on the version row. That is why the second list needs no .info
  // requests.
  ASSERT_TRUE(stored && *stored && (*stored)->PublishedAt);
  const int infos = hits(up_, "/x/@v/v1.0.0.info");
  EXPECT_EQ(get("/x/@v/list").body, "v1.0.0\nv1.1.0\n");
  EXPECT_EQ(hits(up_, "/x/@v/v1.0.0.info"), infos);

  // A day later the young version is out of cooldown.
  advance(base::Hour * 24);
  EXPECT_EQ(get("/x/@v/list").body, "v1.0.0\nv1.1.0\nv1.2.0\n");
  EXPECT_EQ(get("/x/@v/v1.2.0.zip").code, 200);
}

TEST_P(GoHandlerTest, AllCoolingIsAnEmptyListAndUnknownTimesAreAllowed) {
  mods_.add("young", "v1.0.0", now() - base::Hour);
  coolDown();
  // When every version is cooling, the answer is still 200 with an empty body and the list's
  // content type.
  Recorder empty = get("/young/@v/list");
  EXPECT_EQ(empty.code, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.hdr.Get("Content-Type"), "text/plain; charset=utf-8");

  // No .info upstream: no known time, so nothing withholds the version.
  mods_.add("noinfo", "v1.0.0", now());
  // The .info answers 404, so the time is unknown, and the version stays both listed and
  // fetchable.
  mods_.gone("/noinfo/@v/v1.0.0.info");
  EXPECT_EQ(get("/noinfo/@v/list").body, "v1.0.0\n");
  EXPECT_EQ(get("/noinfo/@v/v1.0.0.zip").code, 200);

  // A malformed .info fails what depends on it.
  mods_.add("bad", "v1.0.0", daysAgo(30));
  // The .info is not JSON, so both the list and the .mod fail with 502 instead of guessing.
  mods_.serve("/bad/@v/v1.0.0.info", "<html>", "text/html");
  EXPECT_EQ(get("/bad/@v/list").code, 502);
  Recorder mod = get("/bad/@v/v1.0.0.mod");
  EXPECT_EQ(mod.code, 502);
  EXPECT_EQ(mod.body, "failed to check cooldown\n");
}

// When @latest names a cooling version, the newest allowed version is taken from the list instead.
// Releases win over pre-releases, so m1 gives v1.0.0 although v1.1.0-rc.1 is higher. A pre-release
// wins over a pseudo-version, as m2 shows. In m3 nothing is allowed, so the refusal names the
// version @latest gave.
TEST_P(GoHandlerTest, LatestFallsBackToTheNewestAllowedVersion) {
  const std::string young = R"({"Version":"v2.0.0","Time":")" + base::FormatRFC3339(now() - base::Hour) + R"("})";
  struct {
    std::string module;
    std::vector<std::pair<std::string, int>> versions;  // version, days ago
    int status;
    std::string version;
  } cases[] = {
      {"m1", {{"v1.0.0", 30}, {"v1.1.0-rc.1", 30}, {"v0.9.0", 30}, {"v2.0.0", 0}}, 200, "v1.0.0"},
      {"m2", {{"v1.1.0-rc.1", 30}, {"v0.0.0-20200101000000-abcdefabcdef", 30}, {"v2.0.0", 0}}, 200, "v1.1.0-rc.1"},
      {"m3", {{"v2.0.0", 0}}, 403, "v2.0.0"},
  };
  coolDown();
  for (const auto& c : cases) {
    // A day count of 0 means one hour ago, inside the cooldown.
    for (const auto& [v, days] : c.versions) mods_.add(c.module, v, days == 0 ? now() - base::Hour : daysAgo(days));
    mods_.latest(c.module, young);
    Recorder w = get("/" + c.module + "/@latest");
    ASSERT_EQ(w.code, c.status) << c.module << ": " << w.body;
    if (c.status == 200) {
      auto info = golang::parseGoInfo(w.body);
      ASSERT_TRUE(info) << w.body;
      EXPECT_EQ(info->Version, c.version) << c.module;
      EXPECT_EQ(w.hdr.Get("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(w.body, "version is in cooldown: pkg:golang/" + c.module + "@" + c.version + "\n");
    }
  }
  // A body that is not version information passes unchanged.
  mods_.latest("odd", "not json");
  // Non-JSON from @latest cannot be checked and is relayed as it came.
  EXPECT_EQ(get("/odd/@latest").body, "not json");
}

TEST_P(GoHandlerTest, InfoIsRefusedUnderTheVersionItNames) {
  coolDown();
  mods_.serve("/x/@v/master.info", R"({"Version":"v0.0.0-20240101000000-abcdefabcdef","Time":")" +
                                        base::FormatRFC3339(now()) + R"("})",
              "application/json");
  // master resolves to a pseudo-version published now, and the refusal names that pseudo-version,
  // not "master".
  Recorder w = get("/x/@v/master.info");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.body, "version is in cooldown: pkg:golang/x@v0.0.0-20240101000000-abcdefabcdef\n");

  // A branch name's time is asked upstream each time and never recorded.
  mods_.serve("/x/@v/v1.2.info", R"({"Version":"v1.2.0","Time":")" + base::FormatRFC3339(daysAgo(5)) + R"("})",
              "application/json");
  mods_.serve("/x/@v/v1.2.mod", "module x\n", "text/plain");
  EXPECT_EQ(get("/x/@v/v1.2.mod").code, 200);
  // rec holds an empty value: the lookup worked and found no row under v1.2.
  auto rec = db_->GetVersionByPURL("pkg:golang/x@v1.2");
  EXPECT_TRUE(rec && !*rec);
}

// ---- the checksum database ----

constexpr std::string_view kTree = "go.sum database tree\n5\nAAAA\n\n— sum.test sig\n";

TEST_P(GoHandlerTest, SupportedFollowsTheDatabaseAndItsStoredTree) {
  sumdb_.Route("GET", "/latest", testsupport::Reply{.status = 200, .body = std::string(kTree)});
  // A 200 with an empty body tells the go command to use this checksum database through the proxy.
  // The answer depends on a /latest fetch, which is stored and reused while fresh.
  Recorder ok = get("/sumdb/sum.test/supported");
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(get("/sumdb/sum.test/supported").code, 200);
  EXPECT_EQ(sumdb_.Hits("GET", "/latest"), 1);  // the stored tree is fresh

  // Down, with the stored tree past its TTL: clients go to it directly,
  // and for a while no probe is made.
  advance(base::Minute * 10);
  sumdb_.Route("GET", "/latest", testsupport::Reply{.status = 503, .body = "down"});
  // Past the TTL and with the database failing, the answer is 404. The failure is remembered, so
  // the next call makes no probe.
  Recorder down = get("/sumdb/sum.test/supported");
  EXPECT_EQ(down.code, 404);
  const int asked = sumdb_.Hits("GET", "/latest");
  EXPECT_EQ(get("/sumdb/sum.test/supported").code, 404);
  EXPECT_EQ(sumdb_.Hits("GET", "/latest"), asked);

  // Offline mode: any good stored tree will do.
  handler_->SetSumDBOffline(true);
  EXPECT_EQ(get("/sumdb/sum.test/supported").code, 200);
}

TEST_P(GoHandlerTest, AnswersOfTheWrongShapeAreNeverStored) {
  sumdb_.Route("GET", "/latest", testsupport::Reply{.status = 200,
                                                   .body = "<html>login</html>",
                                                   .headers = {{"Content-Type", "text/html"}}});
  // Answers are checked for shape before they are stored or relayed. /latest must be a signed tree
  // note, not HTML.
  Recorder html = get("/sumdb/sum.test/latest");
  EXPECT_EQ(html.code, 502);
  EXPECT_EQ(html.body, "failed to fetch from upstream\n");
  EXPECT_EQ(database::testing::Int(*db_, "SELECT COUNT(*) FROM metadata_cache"), 0);

  // A partial tile of width 5 must hold 5 hashes of 32 bytes, 160 bytes, so 150 is refused.
  sumdb_.Route("GET", "/tile/8/0/000.p/5", testsupport::Reply{.status = 200, .body = std::string(150, 'h')});
  EXPECT_EQ(get("/sumdb/sum.test/tile/8/0/000.p/5").code, 502);
  sumdb_.Route("GET", "/tile/8/0/000.p/5", testsupport::Reply{.status = 200, .body = std::string(160, 'h')});
  EXPECT_EQ(get("/sumdb/sum.test/tile/8/0/000.p/5").code, 200);

  const std::string lookup = "/lookup/golang.org/x/mod@v0.1.0";
  // A lookup body must end its record lines with a blank line before the tree note.
  sumdb_.Route("GET", lookup, testsupport::Reply{.status = 200, .body = "7\nno blank line after the record\n"});
  EXPECT_EQ(get("/sumdb/sum.test" + lookup).code, 502);
  const std::string record = "7\ngolang.org/x/mod v0.1.0 h1:x=\ngolang.org/x/mod v0.1.0/go.mod h1:y=\n\n" +
                             std::string(kTree);
  sumdb_.Route("GET", lookup, testsupport::Reply{.status = 200, .body = record});
  Recorder good = get("/sumdb/sum.test" + lookup);
  EXPECT_EQ(good.code, 200);
  EXPECT_EQ(good.body, record);

  // The database's own not-found message reaches the client.
  sumdb_.Route("GET", "/lookup/golang.org/x/mod@v9.9.9",
               testsupport::Reply{.status = 404, .body = "not found: golang.org/x/mod@v9.9.9: invalid version"});
  Recorder nf = get("/sumdb/sum.test/lookup/golang.org/x/mod@v9.9.9");
  EXPECT_EQ(nf.code, 404);
  // The upstream's 404 body passes through verbatim, with no newline added, and is marked nosniff.
  EXPECT_EQ(nf.body, "not found: golang.org/x/mod@v9.9.9: invalid version");
  EXPECT_EQ(nf.hdr.Get("X-Content-Type-Options"), "nosniff");
}

TEST_P(GoHandlerTest, FullTilesAreServedFromStoreAtAnyAge) {
  // A full tile holds 256 hashes of 32 bytes, 8192 in all. It never changes, so a year later it is
  // served from the store without asking the failing upstream and without a Warning.
  const std::string tile(256 * 32, 't');
  sumdb_.Route("GET", "/tile/8/0/001", testsupport::Reply{.status = 200, .body = tile});
  ASSERT_EQ(get("/sumdb/sum.test/tile/8/0/001").code, 200);
  advance(base::Hour * 24 * 365);
  sumdb_.Route("GET", "/tile/8/0/001", testsupport::Reply{.status = 503, .body = "down"});
  Recorder w = get("/sumdb/sum.test/tile/8/0/001");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, tile);
  EXPECT_EQ(w.hdr.Get("Warning"), "");
  EXPECT_EQ(sumdb_.Hits("GET", "/tile/8/0/001"), 1);

  // Data tiles are relayed, never stored.
  sumdb_.Route("GET", "/tile/8/data/000", testsupport::Reply{.status = 200, .body = "records"});
  EXPECT_EQ(get("/sumdb/sum.test/tile/8/data/000").body, "records");
  EXPECT_EQ(get("/sumdb/sum.test/tile/8/data/000").body, "records");
  EXPECT_EQ(sumdb_.Hits("GET", "/tile/8/data/000"), 2);
}

TEST_P(GoHandlerTest, OfflineModeAnswersFromStoreAfterAFailure) {
  handler_->SetSumDBOffline(true);
  const std::string lookup = "/lookup/golang.org/x/mod@v0.1.0";
  const std::string record = "7\ngolang.org/x/mod v0.1.0 h1:x=\n\n" + std::string(kTree);
  sumdb_.Route("GET", lookup, testsupport::Reply{.status = 200, .body = record});
  ASSERT_EQ(get("/sumdb/sum.test" + lookup).code, 200);

  // Two hours passes the lookup's TTL, so the next request tries the upstream.
  advance(base::Hour * 2);
  sumdb_.Route("GET", lookup, testsupport::Reply{.status = 503, .body = "down"});
  Recorder stale = get("/sumdb/sum.test" + lookup);  // the core's stale copy; the failure is remembered
  EXPECT_EQ(stale.code, 200);
  EXPECT_NE(stale.hdr.Get("Warning").find("110"), std::string_view::npos);
  const int asked = sumdb_.Hits("GET", lookup);
  Recorder offline = get("/sumdb/sum.test" + lookup);
  EXPECT_EQ(offline.code, 200);
  EXPECT_EQ(offline.body, record);
  EXPECT_EQ(sumdb_.Hits("GET", lookup), asked);  // nothing fetched while failing
}

// ---- the vulnerability database ----

TEST_P(GoHandlerTest, VulnerabilityFilesAreCheckedCachedAndHeadable) {
  // The entry and the gzip index are valid and are relayed. db.json is not valid JSON and is
  // refused with 502.
  const std::string entry = R"({"id":"GO-2024-0001","affected":[]})";
  auto gz = gzipBytes(R"([{"path":"golang.org/x/mod","vulns":[]}])");
  ASSERT_TRUE(gz);
  vulndb_.Route("GET", "/ID/GO-2024-0001.json", testsupport::Reply{.status = 200, .body = entry});
  vulndb_.Route("GET", "/index/modules.json.gz", testsupport::Reply{.status = 200, .body = *gz});
  vulndb_.Route("GET", "/index/db.json", testsupport::Reply{.status = 200, .body = "{oops"});
  vulndb_.Route("GET", "/index/vulns.json.gz", testsupport::Reply{.status = 200, .body = "[]"});

  EXPECT_EQ(get("/vulndb/ID/GO-2024-0001.json").body, entry);
  EXPECT_EQ(get("/vulndb/index/modules.json.gz").body, *gz);
  EXPECT_EQ(get("/vulndb/index/db.json").code, 502);
  EXPECT_EQ(get("/vulndb/index/vulns.json.gz").code, 502);  // not gzip data

  // HEAD is answered from the cached entry with its length and no body, so the upstream still has
  // one hit.
  Recorder head = request("HEAD", "/vulndb/ID/GO-2024-0001.json");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.hdr.Get("Content-Length"), std::to_string(entry.size()));
  EXPECT_EQ(vulndb_.Hits("GET", "/ID/GO-2024-0001.json"), 1);
  // The cache row is keyed by goVulnDBCacheKey over the database URL and the file's path.
  EXPECT_TRUE(row("golang", goVulnDBCacheKey(vulndb_.URL(), "ID/GO-2024-0001.json")));
}

TW_DIALECTS(GoHandlerTest);

TEST(GoRetention, ModulesAreKeyedWithoutRegardToCase) {
  ASSERT_TRUE(retention::DefaultRegistry().Lookup("golang"));
  auto p = purl::Parse("pkg:golang/github.com/Azure/sdk");
  ASSERT_TRUE(p);
  // Go modules are keyed for retention in lower case, so paths differing only in case share a key;
  // other ecosystems get no key.
  EXPECT_EQ(golangRetentionKey(*p), "pkg:golang/github.com/azure/sdk");
  auto other = purl::Parse("pkg:npm/left-pad");
  ASSERT_TRUE(other);
  EXPECT_EQ(golangRetentionKey(*other), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::handler
