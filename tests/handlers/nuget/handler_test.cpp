// The NuGet handler over a real database, file storage and a loopback feed
// that answers as the public gallery does, with the cooldown's clock
// injected.
#include "handlers/nuget/handler.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/crypto.h"
#include "base/time.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "identity/purl/ecosystem.h"
#include "support/nuget_feed.h"

namespace tarnwick::handler {
namespace {

namespace bj = boost::json;
using testing::Recorder;
using testsupport::NuGetFeed;

// Versions published within the last day of the fixture's clock are cooling.
struct dayCooldown final : CooldownPolicy {
  // The clock the policy reads; coolDown() binds it to the fixture's now(), so advance() in a test
  // also moves the cooldown forward.
  std::function<base::Time()> now;
  // A zero or negative period makes IsAllowed pass every version.
  base::Duration period = base::Hour * 24;
  bool Enabled() const override { return true; }
  // Answers with a default-constructed decision whatever it is given; these tests rely on the
  // verdicts of IsAllowed.
  cooldown::Decision Evaluate(std::string_view, std::string_view, base::Time, base::Time) const override { return {}; }
  base::Duration For(std::string_view, std::string_view) const override { return period; }
  // A version passes once its publish time plus the period is at or before now. For example, a
  // version published an hour ago with a 24-hour period ends its cooldown 23 hours from now, so it
  // is refused until the clock moves that far.
  bool IsAllowed(std::string_view, std::string_view, base::Time published) const override {
    return period <= base::Duration::zero() || published + period <= now();
  }
};

// Each test gets a fresh handler over the test feed. Subclasses change only the feed through
// options(), which SetUp calls after the object is fully built, so the override takes effect.
class NuGetHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    feed_.emplace(options());
    // The feed goes in as the second upstream and up_ as the last. The search test finds its
    // requests at up_ as "/query" and "/autocomplete?", so the doubled slash in that URL does not
    // reach the forwarded path.
    handler_ = NewNuGetHandlerWithUpstreams(proxy_, "http://proxy.test/", feed_->URL() + "/", up_.URL() + "//");
    routes_ = handler_->Routes();
  }
  // These are the default feed options; NuGetPagedTest and NuGetOlderFeedTest override them.
  virtual NuGetFeed::Options options() { return {}; }

  // Builds the request as the server would hand it on. Any query goes to RawQuery and is cut from
  // the path. Path is decoded once, RawPath and RequestURI keep the escaped form, and when
  // unescaping fails Path keeps the raw text too.
  Recorder send(std::string method, std::string path,
                std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    net::Request r = testing::makeRequest(method, headers);
    // Only the first '?' splits, so a second one stays inside RawQuery.
    const size_t q = path.find('?');
    if (q != std::string::npos) {
      r.RawQuery = path.substr(q + 1);
      path.resize(q);
    }
    r.RawPath = path;
    auto decoded = base::PathUnescape(path);
    r.Path = decoded ? *decoded : path;
    r.RequestURI = path;
    Recorder w;
    routes_(w, r);
    return w;
  }
  Recorder get(std::string path) { return send("GET", std::move(path)); }

  // Installs a fresh dayCooldown on the shared proxy. It captures this rather than a time value,
  // so every check reads the fixture's current clock. The pointer is returned so a test can still
  // change the period.
  std::shared_ptr<dayCooldown> coolDown() {
    auto cd = std::make_shared<dayCooldown>();
    cd->now = [this] { return now(); };
    proxy_->Cooldown = cd;
    return cd;
  }
  // Gives an RFC 3339 time d before the fixture's clock, in the form the feed takes for publish
  // times.
  std::string ago(base::Duration d) const { return base::FormatRFC3339(now() - d); }

  // Tw.Colors: 1.0.0 and 1.1.0+build.5 long published, 2.0.0-Beta an hour ago.
  void addColors() {
    // The feed lists these versions as 1.0.0, 1.1.0 and 2.0.0-beta, lower-cased and without build
    // metadata, as the version-list assertions below show.
    feed_->Add({"Tw.Colors",
                {{"1.0.0", ago(base::Hour * 24 * 300), {}},
                 {"1.1.0+build.5", ago(base::Hour * 24 * 30), {}},
                 {"2.0.0-Beta", ago(base::Hour), {}}}});
  }

  // Throws when the body is not JSON or not an object, so a test that expected a document fails
  // loudly.
  static bj::object json(const Recorder& w) {
    auto v = bj::parse(w.body);
    return v.as_object();
  }
  static std::vector<std::string> versionsOf(const bj::object& doc) {
    std::vector<std::string> out;
    for (const auto& v : doc.at("versions").as_array()) out.emplace_back(v.as_string());
    return out;
  }
  // Counts as stored only when the lookup succeeded and found a row; a lookup error reads as not
  // stored. The purl is built from the name as given, so callers pass the lower-case id.
  bool stored(std::string_view name, std::string_view version, std::string_view file) {
    auto a = db_->GetArtifact(purl::MakePURLString("nuget", name, version), file);
    return a && a->has_value();
  }

  // Optional, so it can be built in SetUp with options() and destroyed mid-test to stand for an
  // outage.
  std::optional<NuGetFeed> feed_;
  std::shared_ptr<NuGetHandler> handler_;
  net::Handler routes_;
};

// ---- the service index ----

TEST_P(NuGetHandlerTest, ServiceIndexPointsResourcesHereByType) {
  // The service index, fetched through the proxy and rewritten.
  Recorder w = get("/v3/index.json");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.hdr.Get("Content-Type"), "application/json");
  // Keyed by @type, so a type listed twice keeps its last @id.
  std::map<std::string, std::string> byType;
  const bj::object index = json(w);
  for (const auto& res : index.at("resources").as_array()) {
    byType[std::string(res.at("@type").as_string())] = std::string(res.at("@id").as_string());
    // Members other than @id and @type pass through unchanged.
    EXPECT_EQ(res.at("comment"), "served by the test feed");
  }
  EXPECT_EQ(byType["PackageBaseAddress/3.0.0"], "http://proxy.test/nuget/v3-flatcontainer/");
  EXPECT_EQ(byType["RegistrationsBaseUrl/3.6.0"], "http://proxy.test/nuget/v3/registration5-gz-semver2/");
  EXPECT_EQ(byType["RegistrationsBaseUrl/3.4.0"], "http://proxy.test/nuget/v3/registration5-gz-semver1/");
  EXPECT_EQ(byType["RegistrationsBaseUrl"], "http://proxy.test/nuget/v3/registration5-semver1/");
  EXPECT_EQ(byType["SearchQueryService/3.5.0"], "http://proxy.test/nuget/query");
  EXPECT_EQ(byType["SearchAutocompleteService/3.5.0"], "http://proxy.test/nuget/autocomplete");
  // The publish resource is left pointing at the public gallery, not at the proxy.
  EXPECT_EQ(byType["PackagePublish/2.0.0"], "https://www.nuget.org/api/v2/package");
  // Compact, members sorted.
  EXPECT_TRUE(w.body.starts_with(R"({"resources":[{"@id":)")) << w.body;

  // Cached: the feed is asked once; with the feed gone the copy is served
  // and says it is stale.
  EXPECT_EQ(get("/v3/index.json").body, w.body);
  // Two requests, one feed hit: the second answer came from the cache.
  EXPECT_EQ(feed_->Hits("/v3/index.json"), 1);
  // Destroying the feed stops its server. An hour later the cached index is no longer fresh, and
  // it is still served with a Warning that says so.
  feed_.reset();
  advance(base::Hour);
  Recorder stale = get("/v3/index.json");
  EXPECT_EQ(stale.code, 200);
  EXPECT_EQ(stale.body, w.body);
  EXPECT_NE(stale.hdr.Get("Warning").find("Stale"), std::string_view::npos);
}

TEST_P(NuGetHandlerTest, ServiceIndexThatCannotBeRewritten) {
  // This handler uses up_ as its only feed, with no trailing slash and an empty last upstream.
  auto h = NewNuGetHandlerWithUpstreams(proxy_, "http://proxy.test", up_.URL(), "");
  net::Handler routes = h->Routes();
  // Sets the path directly with no query and no decoding; the paths used are plain.
  auto fetch = [&] {
    net::Request r = testing::makeRequest("GET");
    r.Path = r.RawPath = "/v3/index.json";
    Recorder w;
    routes(w, r);
    return w;
  };
  up_.Route("GET", "/v3/index.json", {.status = 404, .body = "gone"});
  // A 404 from the feed becomes a plain-text "not found" line, not JSON.
  EXPECT_EQ(fetch().body, "not found\n");
  // Without a resources list the bytes pass as fetched.
  up_.Route("GET", "/v3/index.json", {.status = 200, .body = "{ \"version\": \"3.0.0\" }"});
  EXPECT_EQ(fetch().body, "{ \"version\": \"3.0.0\" }");

  // Each advance lets the cached index lapse, so the next fetch sees the new route.
  advance(base::Hour);
  up_.Route("GET", "/v3/index.json", {.status = 200, .body = "<html>maintenance</html>"});
  Recorder plain = fetch();
  EXPECT_EQ(plain.code, 200);
  // Without a cooldown even a non-JSON body is served as fetched.
  EXPECT_EQ(plain.body, "<html>maintenance</html>");

  advance(base::Hour);
  // Once a cooldown is installed, the same unparsable index is answered with 502 and a JSON error
  // instead.
  coolDown();
  Recorder cooled = fetch();
  EXPECT_EQ(cooled.code, 502);
  EXPECT_EQ(cooled.body, R"({"error":"failed to process package metadata"})");
}

// ---- package files and pass-through ----

TEST_P(NuGetHandlerTest, PackagesAreFetchedOnceUnderTheLowerCaseID) {
  addColors();
  const std::string nupkg = feed_->Nupkg("Tw.Colors", "1.0.0");
  // The id as the client spelled it; the feed only knows the lower case.
  for (int round = 0; round < 2; ++round) {
    // The id is mixed case here. The feed counts its hit under the lower-case path, which shows
    // the id is lower-cased before forwarding.
    Recorder w = get("/v3-flatcontainer/Tw.Colors/1.0.0/tw.colors.1.0.0.nupkg");
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.body, nupkg);
    // The ETag is the quoted SHA-256 hex of the package bytes, the same in both rounds.
    EXPECT_EQ(w.hdr.Get("ETag"), "\"" + base::SHA256Hex(nupkg) + "\"");
  }
  // One hit over two rounds: the second round came from storage.
  EXPECT_EQ(feed_->Hits("/v3-flatcontainer/tw.colors/1.0.0/tw.colors.1.0.0.nupkg"), 1);
  EXPECT_TRUE(stored("tw.colors", "1.0.0", "tw.colors.1.0.0.nupkg"));

  // Unknown to the feed: its 404 is ours.
  EXPECT_EQ(get("/v3-flatcontainer/tw.colors/9.9.9/tw.colors.9.9.9.nupkg").code, 404);
  EXPECT_EQ(get("/v3-flatcontainer/nope/1.0.0/nope.1.0.0.nupkg").body, "not found\n");

  // The manifest, and a file name that is not ".nupkg" exactly, pass
  // through uncached; a query is not forwarded.
  for (int round = 0; round < 2; ++round) {
    // Both rounds reach the feed, and the "?x=1" never appears in any forwarded target.
    Recorder nuspec = get("/v3-flatcontainer/tw.colors/1.0.0/tw.colors.nuspec?x=1");
    ASSERT_EQ(nuspec.code, 200);
    EXPECT_NE(nuspec.body.find("<id>Tw.Colors</id>"), std::string::npos);
  }
  EXPECT_EQ(feed_->Hits("/v3-flatcontainer/tw.colors/1.0.0/tw.colors.nuspec"), 2);
  // The upper-case name is passed through uncached; the feed does not know it, and nothing is
  // stored under it.
  EXPECT_EQ(get("/v3-flatcontainer/tw.colors/1.0.0/TW.COLORS.1.0.0.NUPKG").code, 404);
  EXPECT_FALSE(stored("tw.colors", "1.0.0", "TW.COLORS.1.0.0.NUPKG"));
  for (const auto& req : feed_->Requests()) EXPECT_EQ(req.target.find('?'), std::string::npos) << req.target;
}

TEST_P(NuGetHandlerTest, SearchGoesToTheSearchServiceAsGET) {
  // Echoes the forwarded raw query so the test can see exactly what reached the search service.
  up_.Route("GET", "/query", [](net::ResponseWriter& w, net::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"totalHits":0,"data":[],"q":")" + r.RawQuery + "\"}");
  });
  up_.Route("GET", "/autocomplete", {.status = 200, .body = R"({"data":["tw.colors"]})"});
  // Accept-Encoding is forwarded but X-Secret is not, as the checks on seen[0] show.
  Recorder q = send("GET", "/query?q=colors&prerelease=true", {{"Accept-Encoding", "gzip"}, {"X-Secret", "s"}});
  EXPECT_EQ(q.code, 200);
  EXPECT_EQ(q.body, R"({"totalHits":0,"data":[],"q":"q=colors&prerelease=true"})");
  // HEAD gets a 200 with an empty body, but the search service receives a GET.
  Recorder head = send("HEAD", "/autocomplete");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  Recorder bare = get("/autocomplete");
  EXPECT_EQ(bare.body, R"({"data":["tw.colors"]})");

  auto seen = up_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header.Get("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen[0].header.Get("X-Secret"), "");
  EXPECT_EQ(seen[1].method, "GET");
  // The request had no query, yet the forwarded target still ends in '?'.
  EXPECT_EQ(seen[1].target, "/autocomplete?");
  EXPECT_EQ(send("POST", "/query").code, 405);
}

TEST_P(NuGetHandlerTest, BadInputIsRefusedBeforeAnythingIsFetched) {
  addColors();
  coolDown();
  // An id of 300 characters, refused with 400 like the other malformed inputs.
  const std::string longID(300, 'a');
  struct {
    std::string path;
    int code;
  } cases[] = {
      {"/v3-flatcontainer/tw.colors/1.0.0%00/tw.colors.1.0.0.nupkg", 400},
      {"/v3-flatcontainer/tw%0d%0acolors/1.0.0/tw.colors.1.0.0.nupkg", 400},
      {"/v3-flatcontainer/tw.colors/1.0.0/%2e%2e", 400},
      {"/v3-flatcontainer/%2e%2e/1.0.0/x.nupkg", 400},
      {"/v3-flatcontainer/" + longID + "/1.0.0/a.nupkg", 400},
      {"/v3-flatcontainer/tw.colors/1.0/tw.colors.1.0.nupkg", 404},  // valid syntax, unknown version
      {"/v3-flatcontainer/tw.colors/latest/tw.colors.latest.nupkg", 400},
      {"/v3-flatcontainer/tw.colors/1.0.0.0.0/tw.colors.nupkg", 400},
      {"/v3-flatcontainer/tw.colors/1.0.0-/tw.colors.nupkg", 400},
      {"/v3-flatcontainer/tw.colors/1.0.0%2f..%2f../x.nupkg", 400},
      {"/v3-flatcontainer/tw%01colors/index.json", 400},
      {"/v3/registration5-gz-semver2/tw.colors/%2e%2e/index.json", 400},
      {"/v3/registration5-gz-semver2/tw%7fcolors/index.json", 400},
      {"/v3/registration5-gz-semver2/" + longID + "/index.json", 400},
      // Not UTF-8, so lower-casing could only mangle it: an overlong "A",
      // a lone lead byte
      {"/v3-flatcontainer/tw.%c1%81colors/index.json", 400},
      {"/v3/registration5-gz-semver2/tw.colors%ff/index.json", 400},
      {"/v3-flatcontainer/tw.colors/1.0.0/tw.colors.1.0.0%e2%82.nupkg", 400},
  };
  // Taken before the loop so only requests caused by these cases are checked; the cases may also
  // make the handler fetch the service index.
  const size_t before = feed_->Requests().size();
  for (const auto& c : cases) {
    Recorder w = get(c.path);
    EXPECT_EQ(w.code, c.code) << c.path << ": " << w.body;
    // Every refusal carries the same plain-text body, whatever part of the request was bad.
    if (c.code == 400) {
      EXPECT_EQ(w.body, "invalid request\n") << c.path;
    }
  }
  // Only the well-formed unknown version asked the feed: for its
  // registration leaf, on every base the service index names.
  const auto seen = feed_->Requests();  // a copy: the requests are kept here
  for (size_t i = before; i < seen.size(); ++i) {
    const std::string& target = seen[i].target;
    EXPECT_TRUE(target.ends_with("/tw.colors/1.0.json") || target == "/v3/index.json") << target;
  }
  // No case stored an artifact, including the one that reached the feed.
  EXPECT_EQ(database::testing::Int(*db_, "SELECT COUNT(*) FROM artifacts"), 0);
}

// ---- cooldown off: upstream's documents through the cache ----

TEST_P(NuGetHandlerTest, WithoutCooldownDocumentsAreKeptWholeAndSurviveAnOutage) {
  addColors();
  // Asks for identity so the body can be compared byte for byte.
  Recorder list = send("GET", "/v3-flatcontainer/tw.colors/index.json", {{"Accept-Encoding", "identity"}});
  ASSERT_EQ(list.code, 200) << list.body;
  // Without a cooldown the feed's compact document comes through unchanged, with no trailing
  // newline. The cooldown tests below expect a newline, written by the handler.
  EXPECT_EQ(list.body, R"({"versions":["1.0.0","1.1.0","2.0.0-beta"]})");
  // Registrations (gzip from the feed) keep every version but have their
  // links pointed here, so a client never leaves the proxy.
  Recorder reg = get("/v3/registration5-gz-semver2/tw.colors/index.json");
  ASSERT_EQ(reg.code, 200);
  // The feed sends registrations gzipped, but the answer carries no Content-Encoding, so it was
  // decoded before being rewritten.
  EXPECT_EQ(reg.hdr.Get("Content-Encoding"), "");
  EXPECT_NE(reg.body.find("http://proxy.test/nuget/v3-flatcontainer/tw.colors/2.0.0-beta/"), std::string::npos);
  // No link leads back to the feed's package base.
  EXPECT_EQ(reg.body.find(feed_->URL() + "/v3-flatcontainer/"), std::string::npos);
  EXPECT_EQ(get("/v3-flatcontainer/nope/index.json").code, 404);
  EXPECT_EQ(get("/v3/registration5-gz-semver2/nope/index.json").code, 404);

  feed_.reset();
  advance(base::Hour);
  Recorder offline = send("GET", "/v3-flatcontainer/tw.colors/index.json", {{"Accept-Encoding", "identity"}});
  EXPECT_EQ(offline.code, 200);
  EXPECT_EQ(offline.body, list.body);
  // The stale copy is marked by a Warning header, as in the service index test.
  EXPECT_FALSE(offline.hdr.Get("Warning").empty());
  EXPECT_EQ(get("/v3/registration5-gz-semver2/tw.colors/index.json").body, reg.body);
}

// ---- cooldown on ----

TEST_P(NuGetHandlerTest, CooldownDropsYoungVersionsFromListsAndDownloads) {
  addColors();
  // Both versions are a minute old, so neither passes the one-day cooldown.
  feed_->Add({"Tw.Fresh", {{"1.0.0", ago(base::Minute), {}}, {"1.0.1", ago(base::Minute), {}}}});
  coolDown();

  Recorder list = get("/v3-flatcontainer/Tw.Colors/index.json");
  ASSERT_EQ(list.code, 200) << list.body;
  // 2.0.0-beta is only an hour old, so it is dropped. 1.1.0 is 30 days old and stays.
  EXPECT_EQ(list.body, "{\"versions\":[\"1.0.0\",\"1.1.0\"]}\n");

  Recorder young = get("/v3-flatcontainer/tw.colors/2.0.0-beta/tw.colors.2.0.0-beta.nupkg");
  EXPECT_EQ(young.code, 404);
  EXPECT_EQ(young.body, R"({"error":"version not found"})");
  // A refused version is never requested from the feed, so nothing is downloaded or stored.
  EXPECT_EQ(feed_->Hits("/v3-flatcontainer/tw.colors/2.0.0-beta/tw.colors.2.0.0-beta.nupkg"), 0);
  EXPECT_EQ(get("/v3-flatcontainer/tw.colors/2.0.0-beta/tw.colors.nuspec").code, 404);
  // Build metadata in the request names the same version.
  EXPECT_EQ(get("/v3-flatcontainer/tw.colors/1.1.0+build.5/tw.colors.1.1.0.nupkg").code, 404);
  // The same version without build metadata is old enough and downloads.
  EXPECT_EQ(get("/v3-flatcontainer/tw.colors/1.1.0/tw.colors.1.1.0.nupkg").code, 200);

  // Every version young: an empty list, an empty registration.
  EXPECT_EQ(get("/v3-flatcontainer/tw.fresh/index.json").body, "{\"versions\":[]}\n");
  Recorder reg = get("/v3/registration5-gz-semver2/tw.fresh/index.json");
  // With every version refused the registration stays well formed, with a count of 0 and no items.
  EXPECT_EQ(json(reg).at("count"), 0);
  EXPECT_TRUE(json(reg).at("items").as_array().empty());
  Recorder leaf = get("/v3/registration5-gz-semver2/tw.fresh/1.0.0.json");
  EXPECT_EQ(leaf.code, 404);
  EXPECT_EQ(leaf.body, R"({"error":"version not found"})");

  // A day later the young version is out, from the same cached documents.
  advance(base::Hour * 24);
  // 2.0.0-beta was published 1 hour before the old now. Its cooldown ends 23 hours after the old
  // now, which is before the new now, 24 hours after it, so the download passes.
  EXPECT_EQ(get("/v3-flatcontainer/tw.colors/2.0.0-beta/tw.colors.2.0.0-beta.nupkg").code, 200);

  // Under a cooldown an unknown package gets a JSON error, not the plain "not found" line.
  EXPECT_EQ(get("/v3-flatcontainer/nope/index.json").body, R"({"error":"package metadata not found"})");
  EXPECT_EQ(get("/v3-flatcontainer/nope/1.0.0/nope.1.0.0.nupkg").code, 404);
}

// Runs the feed with pages of four and the same inline limit. The handler then deals with separate
// page documents, as the hit on the second page shows.
class NuGetPagedTest : public NuGetHandlerTest {
 protected:
  NuGetFeed::Options options() override { return {.pageSize = 4, .inlineLimit = 4}; }
};

TEST_P(NuGetPagedTest, PagesAreInlinedFilteredAndPointedHere) {
  // Ten versions, pages of four: 1.0.0-1.0.3 | 1.0.4-1.0.7 | 1.0.8-1.0.9.
  // 1.0.0 and 1.0.3 young (the page keeps 1.0.1-1.0.2), the whole second
  // page young, the last page old.
  std::vector<testsupport::NuGetRelease> releases;
  for (int i = 0; i < 10; ++i) {
    // Versions 0, 3 and 4 to 7 are young, an hour old. The rest are nine days old and pass the
    // one-day cooldown. Each release names Tw.Colors, which appears as a dependency in the checks
    // below.
    const bool young = i == 0 || i == 3 || (i >= 4 && i <= 7);
    releases.push_back({"1.0." + std::to_string(i), ago(young ? base::Hour : base::Hour * 24 * 9), {"Tw.Colors"}});
  }
  feed_->Add({"Tw.Many", releases});
  coolDown();

  Recorder w = get("/v3/registration5-gz-semver2/tw.many/index.json");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.hdr.Get("Content-Encoding"), "");
  bj::object index = json(w);
  // The second page loses every version and is dropped, so only two pages remain.
  EXPECT_EQ(index.at("count"), 2);
  const bj::array& pages = index.at("items").as_array();
  ASSERT_EQ(pages.size(), 2u);
  struct {
    int count;
    std::string_view lower, upper;
  } want[] = {{2, "1.0.1", "1.0.2"}, {2, "1.0.8", "1.0.9"}};
  // Each kept page's count, lower and upper are worked out again from the versions that survive.
  // For example, the first page keeps only 1.0.1 and 1.0.2.
  for (size_t i = 0; i < 2; ++i) {
    const bj::object& p = pages[i].as_object();
    EXPECT_EQ(p.at("count"), want[i].count) << i;
    EXPECT_EQ(p.at("lower").as_string(), want[i].lower) << i;
    EXPECT_EQ(p.at("upper").as_string(), want[i].upper) << i;
    EXPECT_EQ(p.at("items").as_array().size(), size_t(want[i].count));
  }
  // Links into registrations and packages point here, a catalog link not.
  const bj::object& first = pages[0].at("items").as_array()[0].as_object();
  EXPECT_EQ(first.at("packageContent"), "http://proxy.test/nuget/v3-flatcontainer/tw.many/1.0.1/tw.many.1.0.1.nupkg");
  EXPECT_EQ(first.at("registration"), "http://proxy.test/nuget/v3/registration5-gz-semver2/tw.many/index.json");
  // The page @id keeps the feed's original bounds, 1.0.0 to 1.0.3, moved onto the proxy, even
  // though its lower bound is now 1.0.1.
  EXPECT_EQ(pages[0].at("@id"), "http://proxy.test/nuget/v3/registration5-gz-semver2/tw.many/page/1.0.0/1.0.3.json");
  // Catalog entries still point at the feed.
  EXPECT_TRUE(std::string_view(first.at("catalogEntry").at("@id").as_string()).starts_with(feed_->URL()));
  EXPECT_EQ(first.at("catalogEntry").at("dependencyGroups").at(0).at("dependencies").at(0).at("registration"),
            "http://proxy.test/nuget/v3/registration5-gz-semver2/tw.colors/index.json");
  // The dropped page was fetched once to filter it.
  EXPECT_EQ(feed_->Hits("/v3/registration5-gz-semver2/tw.many/page/1.0.4/1.0.7.json"), 1);

  // A page asked for itself is filtered the same way.
  bj::object page = json(get("/v3/registration5-gz-semver2/tw.many/page/1.0.0/1.0.3.json"));
  EXPECT_EQ(page.at("count"), 2);
  EXPECT_EQ(page.at("lower"), "1.0.1");

  // The version list under the cooldown reads the paged registration too.
  EXPECT_EQ(get("/v3-flatcontainer/tw.many/index.json").body,
            "{\"versions\":[\"1.0.1\",\"1.0.2\",\"1.0.8\",\"1.0.9\"]}\n");
}

// The feed runs with its gzSemver2 option off, and the test expects the handler to fall back from
// gz-semver2 to gz-semver1.
class NuGetOlderFeedTest : public NuGetHandlerTest {
 protected:
  NuGetFeed::Options options() override { return {.gzSemver2 = false}; }
};

TEST_P(NuGetOlderFeedTest, RegistrationsComeFromTheBasesTheFeedAdvertises) {
  addColors();
  coolDown();
  EXPECT_EQ(get("/v3-flatcontainer/tw.colors/index.json").body, "{\"versions\":[\"1.0.0\",\"1.1.0\"]}\n");
  // gz-semver2 first, then gz-semver1, advertised before semver1, which is
  // not needed.
  std::vector<std::string> asked;
  for (const auto& req : feed_->Requests()) {
    // Collects only the registration-index requests for tw.colors, in the order they were made.
    if (req.target.find("/tw.colors/index.json") != std::string::npos && req.target.starts_with("/v3/")) {
      asked.push_back(req.target);
    }
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"/v3/registration5-gz-semver2/tw.colors/index.json",
                                             "/v3/registration5-gz-semver1/tw.colors/index.json"}));
  EXPECT_EQ(get("/v3-flatcontainer/tw.colors/2.0.0-beta/tw.colors.2.0.0-beta.nupkg").code, 404);
  EXPECT_EQ(get("/v3-flatcontainer/tw.colors/1.0.0/tw.colors.1.0.0.nupkg").code, 200);
}

// A feed scripted by hand, for documents the gallery never writes.
TEST_P(NuGetHandlerTest, HostileOrBrokenRegistrationsFailClosed) {
  // Uses up_ as a scripted feed so the test can serve documents the test feed never produces.
  auto h = NewNuGetHandlerWithUpstreams(proxy_, "http://proxy.test", up_.URL(), "");
  net::Handler routes = h->Routes();
  auto fetch = [&](std::string path) {
    net::Request r = testing::makeRequest("GET");
    r.Path = r.RawPath = std::move(path);
    Recorder w;
    routes(w, r);
    return w;
  };
  coolDown();
  const std::string reg = up_.URL() + "/v3/registration5-gz-semver2/pkg/";
  up_.Route("GET", "/v3-flatcontainer/pkg/index.json", {.status = 200, .body = R"({"versions":["1.0.0"]})"});
  struct {
    std::string name, pageID;
  } pages[] = {
      {"another host", "http://127.0.0.2:1/v3/registration5-gz-semver2/pkg/page/a.json"},
      {"outside page/", reg + "other/a.json"},
      {"query", reg + "page/a.json?x=1"},
      {"fragment", reg + "page/a.json#x"},
      {"dot segment", reg + "page/../../other/page/a.json"},
      {"escaped dot segment", reg + "page/%2e%2e/a.json"},
      {"not a page", ""},
  };
  for (const auto& p : pages) {
    // Serialising the page id as a JSON value escapes it into a string; the empty id leaves the
    // page without a usable link.
    up_.Route("GET", "/v3/registration5-gz-semver2/pkg/index.json",
              {.status = 200, .body = R"({"count":1,"items":[{"@id":)" + bj::serialize(bj::value(p.pageID)) + "}]}"});
    // Lets the cached registration lapse so each case's route is actually fetched.
    advance(base::Hour);
    Recorder w = fetch("/v3-flatcontainer/pkg/index.json");
    EXPECT_EQ(w.code, 502) << p.name;
    EXPECT_EQ(w.body, R"({"error":"failed to process package metadata"})") << p.name;
  }
  // The one well-formed page is fetched and must carry leaves.
  up_.Route("GET", "/v3/registration5-gz-semver2/pkg/index.json",
            {.status = 200, .body = R"({"count":1,"items":[{"@id":")" + reg + R"(page/a.json"}]})"});
  up_.Route("GET", "/v3/registration5-gz-semver2/pkg/page/a.json", {.status = 200, .body = R"({"count":0})"});
  advance(base::Hour);
  // The page is well formed but has no items, so the answer is 502 after a single fetch.
  EXPECT_EQ(fetch("/v3-flatcontainer/pkg/index.json").code, 502);
  EXPECT_EQ(up_.Hits("GET", "/v3/registration5-gz-semver2/pkg/page/a.json"), 1);

  // Broken version lists.
  up_.Route("GET", "/v3/registration5-gz-semver2/pkg/index.json", {.status = 200, .body = R"({"count":0,"items":[]})"});
  // The bodies are a document without "versions", a list holding a number, JSON null, and text
  // that is not JSON.
  for (std::string_view body : {R"({"data":[]})", R"({"versions":["1.0.0",3]})", "null", "not json"}) {
    up_.Route("GET", "/v3-flatcontainer/pkg/index.json", {.status = 200, .body = std::string(body)});
    advance(base::Hour);
    EXPECT_EQ(fetch("/v3-flatcontainer/pkg/index.json").code, 502) << body;
  }
  // An unparsable publish time lets the version through.
  up_.Route("GET", "/v3/registration5-gz-semver2/pkg/1.0.0.json",
            {.status = 200, .body = R"({"published":"yesterday","catalogEntry":"x"})"});
  up_.Route("GET", "/v3-flatcontainer/pkg/1.0.0/pkg.1.0.0.nupkg", {.status = 200, .body = "zip"});
  // With the time unparsable the version is neither refused nor failed; the download goes through.
  EXPECT_EQ(fetch("/v3-flatcontainer/pkg/1.0.0/pkg.1.0.0.nupkg").code, 200);
  // A registration missing on every advertised base: the download is refused.
  up_.Route("GET", "/v3/index.json",
            {.status = 200,
             .body = R"({"resources":[{"@id":"x","@type":"RegistrationsBaseUrl/3.4.0"},)"
                     R"({"@id":"y","@type":"RegistrationsBaseUrl/3.4.0"},{"@id":"z","@type":"RegistrationsBaseUrl"}]})"});
  // The index above names two gz-semver1 bases and one semver1 base, with bare ids. Version 2.0.0
  // has no registration on any of them.
  Recorder missing = fetch("/v3-flatcontainer/pkg/2.0.0/pkg.2.0.0.nupkg");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, R"({"error":"package metadata not found"})");
  // Each advertised base once, gz-semver1 though it is listed twice.
  EXPECT_EQ(up_.Hits("GET", "/v3/registration5-gz-semver1/pkg/2.0.0.json"), 0);  // unrouted: counted below
  // Counted from the request log, since Hits gives 0 for a path with no route.
  int gz1 = 0;
  for (const auto& req : up_.Requests()) gz1 += req.target == "/v3/registration5-gz-semver1/pkg/2.0.0.json";
  // The duplicated gz-semver1 base is asked only once.
  EXPECT_EQ(gz1, 1);
}

// Each TEST_P fixture is instantiated here; without it the fixture's tests would not run.
TW_DIALECTS(NuGetHandlerTest);
TW_DIALECTS(NuGetPagedTest);
TW_DIALECTS(NuGetOlderFeedTest);

}  // namespace
}  // namespace tarnwick::handler
