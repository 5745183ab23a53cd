// The JSON API over loopback: an npm registry, the OSV API and the
// package-metadata service as fakes reached through the enrichment clients'
// options, and a real SQLite database for search and listing.
#include "web/api.h"
#include "identity/purl/ecosystem.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "enrichment/fakes.h"
#include "enrichment/osv/osv.h"
#include "net/router.h"
#include "net/server.h"
#include "store/database/db_fixture.h"
#include "support/api_document.h"
#include "support/fake_registry.h"
#include "support/http_test_client.h"
#include "support/local_files.h"

namespace tarnwick::web {
namespace {

namespace fakes = enrichment::testing;

// demo: latest 1.2.0 (MIT), 1.0.0 is affected by GHSA-demo. Its description
// carries markup, which JSON writes escaped.
constexpr std::string_view kDemo = R"({"_id":"demo","name":"demo","description":"a <b> & c",
  "homepage":"https://demo.example","repository":{"type":"git","url":"https://github.com/demo/demo"},
  "license":"MIT","dist-tags":{"latest":"1.2.0"},
  "versions":{"1.0.0":{"name":"demo","version":"1.0.0","license":"MIT",
                       "dist":{"integrity":"sha512-abc"}},
              "1.2.0":{"name":"demo","version":"1.2.0","license":"MIT"}},
  "time":{"1.0.0":"2024-01-01T10:20:30.456Z","1.2.0":"2024-06-01T00:00:00.000Z"}})";
// Its GPL-3.0-only licence is what the API is expected to report as copyleft.
constexpr std::string_view kScoped = R"({"_id":"@scope/pkg","name":"@scope/pkg","dist-tags":{"latest":"2.0.0"},
  "versions":{"2.0.0":{"name":"@scope/pkg","version":"2.0.0","license":"GPL-3.0-only"}}})";
// Fixed in 1.1.0, so demo 1.0.0 is affected and 1.2.0 is not; the API is expected to report this
// CVSS vector as score 9.8 and severity critical rather than the HIGH label, and the reference URL
// carries & and < to check escaping.
constexpr std::string_view kAdvisory = R"({"id":"GHSA-demo","summary":"demo is bad","modified":"2024-01-01T00:00:00Z",
  "affected":[{"package":{"ecosystem":"npm","name":"demo"},
               "ranges":[{"type":"SEMVER","events":[{"introduced":"0"},{"fixed":"1.1.0"}]}]}],
  "severity":[{"type":"CVSS_V3","score":"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H"}],
  "references":[{"type":"WEB","url":"https://example.com/adv?a=1&b=<2>"}],
  "database_specific":{"severity":"HIGH"}})";

// Counts can fail while the lists work: the answer still succeeds.
class failingCounts final : public DBSearcher {
 public:
  // Keeps a reference to the wrapped searcher, which must outlive it; the fixture's searcher
  // member does.
  explicit failingCounts(DBSearcher& db) : db_(db) {}
  base::Result<int64_t> CountCachedPackages(std::string_view) override { return base::Fail("count failed"); }
  base::Result<int64_t> CountSearchResults(std::string_view, std::string_view) override {
    return base::Fail("count failed");
  }
  base::Result<std::vector<database::PackageListItem>> ListCachedPackages(std::string_view e, std::string_view s,
                                                                          int l, int64_t o) override {
    return db_.ListCachedPackages(e, s, l, o);
  }
  base::Result<std::vector<database::SearchResult>> SearchPackages(std::string_view q, std::string_view e, int l,
                                                                   int64_t o) override {
    return db_.SearchPackages(q, e, l, o);
  }

 private:
  DBSearcher& db_;
};

// Each test gets fresh fakes, a fresh SQLite database and three API servers on their own ports,
// all torn down after it.
class API : public database::testing::DBTest {
 protected:
  // reg is declared before npmDefault, so it is already built when its URL becomes the npm default
  // for the fixture's life.
  API() : npmDefault("npm", reg.URL()) {}

  void SetUp() override {
    DBTest::SetUp();
    db = OpenWithSchema();
    ASSERT_TRUE(db);
    // Registry documents are stored under their request paths, the scoped name with its literal
    // slash.
    reg.Put("/demo", std::string(kDemo));
    reg.Put("/@scope/pkg", std::string(kScoped));
    osvAPI.Add(std::string(kAdvisory));
    searcher = databaseSearcher(*db);
    // The same API four ways: as the server builds it (but over the fakes),
    // without the package-metadata client, with counts that fail, and
    // with the database gone.
    withClient = serve(NewAPIHandler(service(), searcher, {.BaseURL = meta.BaseURL() + "/"}));
    withoutClient = serve(std::make_shared<APIHandler>(service(), std::nullopt, searcher));
    // counts wraps the same searcher the other servers use, so every server sees the rows seed
    // writes.
    counts = std::make_shared<failingCounts>(*searcher);
    noCounts = serve(std::make_shared<APIHandler>(service(), std::nullopt, counts));
  }
  void TearDown() override {
    // Servers close first, so no handler is still using db when it closes.
    for (auto& s : servers) s->Close();
    (void)db->Close();
    DBTest::TearDown();
  }

  enrichment::Service service() {
    return enrichment::New(base::Logger(), enrichment::NewRegistriesClient("enrichment", {.AllowLoopback = true}),
                           enrichment::NewVulnerabilityClient({enrichment::WithVulnerabilitySource(
                               osv::New({osv::WithUserAgent("enrichment"), osv::WithBaseURL(osvAPI.BaseURL())}))}));
  }
  // The server is kept in servers so it lives until TearDown; only its port is returned.
  uint16_t serve(std::shared_ptr<APIHandler> api) {
    net::Router r;
    registerAPIRoutes(r, std::move(api));
    auto s = std::make_unique<net::Server>(r.AsHandler());
    EXPECT_TRUE(s->Listen("127.0.0.1:0"));
    EXPECT_TRUE(s->Start());
    uint16_t port = s->Port();
    servers.push_back(std::move(s));
    return port;
  }

  // Sends one request on a fresh raw connection, where port 0 means withClient; Content-Length is
  // always sent, 0 for no body, and Content-Type only with a body.
  testsupport::RawResponse call(std::string_view method, std::string_view target, std::string_view body = "",
                                uint16_t port = 0) {
    auto c = testsupport::RawConn::Dial(port ? port : withClient);
    EXPECT_TRUE(c);
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n", method, target, body.size());
    if (!body.empty()) req += "Content-Type: application/json\r\n";
    EXPECT_TRUE(c->Send(req + "\r\n" + std::string(body)));
    auto r = c->ReadResponse();
    EXPECT_TRUE(r) << target;
    // A failed read gives an empty response, so later checks fail on its status instead of
    // crashing.
    return r ? *r : testsupport::RawResponse{};
  }

  // Cached files of n npm packages p00.. with hits falling by name.
  void seed(int n) {
    // p00 gets size 100, p01 size 101 and so on, with FetchedAt one second apart; even indexes get
    // Apache-2.0, odd ones no licence.
    for (int i = 0; i < n; i++) {
      database::Package p;
      p.Ecosystem = "npm";
      p.Name = fmt::format("p{:02}", i);
      p.PURL = "pkg:npm/" + p.Name;
      if (i % 2 == 0) p.License = "Apache-2.0";
      p.LatestVersion = "1.0.0";
      database::Version v;
      v.PURL = p.PURL + "@1.0.0";
      v.PackagePURL = p.PURL;
      database::Artifact a;
      a.VersionPURL = v.PURL;
      a.Filename = p.Name + "-1.0.0.tgz";
      a.StoragePath = "npm/" + p.Name;
      a.ContentHash = std::string(64, 'a');
      a.Size = 100 + i;
      a.FetchedAt = base::Time(std::chrono::seconds(1'700'000'000 + i));
      ASSERT_TRUE(db->RecordCachedArtifact(p, v, a));
      // Hits are set after recording so they fall as the name rises: p00 1000, p01 999, which puts
      // p00 first when sorted by hits.
      ASSERT_TRUE(db->Exec("UPDATE artifacts SET hit_count = ? WHERE version_purl = ?", {int64_t(1000 - i), v.PURL}));
    }
  }

  testsupport::FakeRegistry reg;
  fakes::ScopedDefaultURL npmDefault;
  fakes::OSVFake osvAPI;
  fakes::MetadataServiceFake meta;
  database::DBPtr db;
  std::shared_ptr<DBSearcher> searcher, counts;
  std::vector<std::unique_ptr<net::Server>> servers;
  uint16_t withClient = 0, withoutClient = 0, noCounts = 0;
};
// A single instantiation on SQLite, named after its parameter.
INSTANTIATE_TEST_SUITE_P(, API, ::testing::Values("sqlite"), [](const auto& info) { return info.param; });

// Reports a parse error together with the body that caused it.
boost::json::value parse(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  EXPECT_FALSE(ec) << body;
  return v;
}

TEST_P(API, PackageAndVersionAnswersByteForByte) {
  const std::string registry = reg.URL();
  auto r = call("GET", "/api/package/npm/demo");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, fmt::format(R"({{"ecosystem":"npm","name":"demo","latest_version":"1.2.0","license":"MIT",)"
                                R"("license_category":"permissive","description":"a \u003cb\u003e \u0026 c",)"
                                R"("homepage":"https://demo.example","repository":"https://github.com/demo/demo",)"
                                R"("registry_url":"{}"}})"
                                "\n",
                                registry));

  // 1.0.0 is below the fix in 1.1.0, so it is outdated and lists the advisory; its publish time
  // loses its milliseconds, 10:20:30.456Z becoming 10:20:30Z.
  r = call("GET", "/api/package/npm/demo/1.0.0");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            fmt::format(R"({{"package":{{"ecosystem":"npm","name":"demo","latest_version":"1.2.0","license":"MIT",)"
                        R"("license_category":"permissive","description":"a \u003cb\u003e \u0026 c",)"
                        R"("homepage":"https://demo.example","repository":"https://github.com/demo/demo",)"
                        R"("registry_url":"{}"}},)"
                        R"("version":{{"ecosystem":"npm","name":"demo","version":"1.0.0","license":"MIT",)"
                        R"("published_at":"2024-01-01T10:20:30Z","integrity":"sha512-abc","yanked":false,)"
                        R"("is_outdated":true}},)"
                        R"("vulnerabilities":[{{"id":"GHSA-demo","summary":"demo is bad","severity":"critical",)"
                        R"("cvss_score":9.8,"fixed_version":"1.1.0",)"
                        R"("references":["https://example.com/adv?a=1\u0026b=\u003c2\u003e"]}}],)"
                        R"("is_outdated":true,"license_category":"permissive"}})"
                        "\n",
                        registry));

  // A version nothing knows: only the two members always present.
  r = call("GET", "/api/package/npm/missing/1.0.0");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"is_outdated\":false,\"license_category\":\"unknown\"}\n");
}

TEST_P(API, SlashesInPackagePaths) {
  // An escaped slash stays inside its one segment: a plain package lookup.
  auto r = call("GET", "/api/package/npm/%40scope%2Fpkg");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body).at("name"), "@scope/pkg");
  EXPECT_EQ(parse(r.body).at("license_category"), "copyleft");
  // Counted per registry path; the next lookup is checked against this running total.
  EXPECT_EQ(reg.Hits("/@scope/pkg"), 1);

  // A literal slash makes two segments, first tried whole: one lookup, and
  // the package is the answer.
  r = call("GET", "/api/package/npm/@scope/pkg");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body).at("name"), "@scope/pkg");
  EXPECT_EQ(reg.Hits("/@scope/pkg"), 2);

  // Not a package as a whole: the last segment is the version.
  r = call("GET", "/api/package/npm/@scope/pkg/2.0.0");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body).at("version").at("name"), "@scope/pkg");
  EXPECT_EQ(parse(r.body).at("version").at("version"), "2.0.0");

  // A path that cannot be a name there is never asked for whole (npm
  // answers /demo/1.0.0 with the version's document, which would read as a
  // package named "demo/1.0.0").
  for (std::string_view target : {"/api/package/npm/demo/1.0.0", "/api/vulns/npm/demo/1.0.0",
                                  "/api/package/npm/@scope/pkg/2.0.0"}) {
    // Only the registry requests this call adds are checked.
    const size_t before = reg.Requests().size();
    (void)call("GET", target);
    const auto requests = reg.Requests();  // a copy: Requests() returns by value
    for (size_t i = before; i < requests.size(); ++i) {
      const std::string& seen = requests[i].target;
      // A registry request naming the version would mean the whole path was tried as a package
      // name.
      EXPECT_EQ(seen.find("1.0.0"), std::string::npos) << target << " asked for " << seen;
      EXPECT_EQ(seen.find("2.0.0"), std::string::npos) << target << " asked for " << seen;
    }
  }
}

TEST(MayBePackageName, SlashesPerEcosystem) {
  struct Case {
    std::string_view eco, name;
    bool want;
  };
  // npm allows a slash only after an @scope, pypi and gem allow none, composer and packagist take
  // vendor/name, while go and docker take more segments.
  for (const Case& c : std::initializer_list<Case>{
           {"npm", "lodash", true},
           {"npm", "lodash/4.17.21", false},
           {"npm", "@scope/pkg", true},
           {"npm", "@scope/pkg/1.0.0", false},
           {"pypi", "requests/2.0", false},
           {"gem", "rails/7", false},
           {"composer", "vendor/pkg", true},
           {"packagist", "vendor/pkg/1.0", false},
           {"go", "example.com/a/b/c", true},
           {"docker", "library/alpine/3", true},
       }) {
    EXPECT_EQ(purl::MayBePackageName(c.eco, c.name), c.want) << c.eco << " " << c.name;
  }
}

TEST_P(API, VulnerabilityPaths) {
  auto r = call("GET", "/api/vulns/npm/demo");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r.body);
  EXPECT_EQ(v.at("version"), "0") << "no version named: every record";
  EXPECT_EQ(v.at("count"), 1);
  EXPECT_EQ(v.at("vulnerabilities").at(0).at("id"), "GHSA-demo");

  r = call("GET", "/api/vulns/npm/demo/1.2.0");
  ASSERT_EQ(r.status, 200) << r.body;
  // 1.2.0 is past the fix, so the list is written as null, not [], with count 0.
  EXPECT_EQ(r.body, "{\"ecosystem\":\"npm\",\"name\":\"demo\",\"version\":\"1.2.0\",\"vulnerabilities\":null,"
                    "\"count\":0}\n");

  // A literal slash in the name with no version still gives the package and version "0".
  r = call("GET", "/api/vulns/npm/@scope/pkg");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body).at("name"), "@scope/pkg");
  EXPECT_EQ(parse(r.body).at("version"), "0");
}

TEST_P(API, OutdatedInRequestOrder) {
  // The second entry carries an unknown member and the third differently cased keys; the expected
  // answer takes both as ordinary entries, in the order sent.
  auto r = call("POST", "/api/outdated",
                R"({"packages":[{"ecosystem":"npm","name":"demo","version":"1.0.0"},
                                {"ecosystem":"npm","name":"unknown","version":"1.0.0","extra":1},
                                {"Ecosystem":"npm","NAME":"demo","version":"1.2.0"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // An unknown package gets no latest_version and is not outdated.
  EXPECT_EQ(r.body, R"({"results":[)"
                    R"({"ecosystem":"npm","name":"demo","version":"1.0.0","latest_version":"1.2.0","is_outdated":true},)"
                    R"({"ecosystem":"npm","name":"unknown","version":"1.0.0","is_outdated":false},)"
                    R"({"ecosystem":"npm","name":"demo","version":"1.2.0","latest_version":"1.2.0","is_outdated":false}]})"
                    "\n");
}

// The lookups of one outdated check run as many at a time as a bulk
// lookup's do, and one request names at most a thousand packages.
TEST_P(API, OutdatedLooksUpTogetherAndWithinABound) {
  std::string body = R"({"packages":[)";
  // Twenty packages q0 to q19, each latest at 2.0.0, all asked about at 1.0.0.
  for (int i = 0; i < 20; ++i) {
    const std::string name = fmt::format("q{}", i);
    reg.Put("/" + name, fmt::format(R"({{"name":"{0}","dist-tags":{{"latest":"2.0.0"}},)"
                                    R"("versions":{{"2.0.0":{{"name":"{0}","version":"2.0.0"}}}}}})",
                                    name));
    body += fmt::format(R"({}{{"ecosystem":"npm","name":"{}","version":"1.0.0"}})", i ? "," : "", name);
  }
  body += "]}";
  // With the registry holding requests, 15 must be in flight at once before Release; MaxInFlight
  // then shows that no more than 15 ever ran together, though 20 were asked for.
  reg.Hold();
  testsupport::RawResponse r;
  // The call runs on its own thread because its answer comes only after Release; r is read only
  // after join.
  std::thread check([&] { r = call("POST", "/api/outdated", body); });
  EXPECT_TRUE(reg.WaitHeld(15));
  reg.Release();
  check.join();
  EXPECT_EQ(reg.MaxInFlight(), 15);
  ASSERT_EQ(r.status, 200) << r.body;
  auto results = parse(r.body).at("results").as_array();
  ASSERT_EQ(results.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(results[i].at("name").as_string(), fmt::format("q{}", i));
    EXPECT_EQ(results[i].at("latest_version"), "2.0.0") << i;
    EXPECT_EQ(results[i].at("is_outdated"), true) << i;
  }

  std::string tooMany = R"({"packages":[)";
  // 1001 entries, one more than allowed, all naming q0.
  for (int i = 0; i < 1001; ++i) tooMany += std::string(i ? "," : "") + R"({"ecosystem":"npm","name":"q0"})";
  r = call("POST", "/api/outdated", tooMany + "]}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"code\":\"BAD_REQUEST\",\"message\":\"too many packages: at most 1000 in one request\"}\n");
}

TEST_P(API, BulkKeys) {
  // The service writes its own package URL, which is the key.
  meta.Put("pkg:npm/Demo", R"({"purl":"pkg:npm/demo","name":"demo","ecosystem":"npm","licenses":"MIT"})");
  // Asked as pkg:npm/Demo, answered under pkg:npm/demo; pkg:npm/nothing, unknown to the service,
  // is left out.
  auto r = call("POST", "/api/bulk", R"({"purls":["pkg:npm/Demo","pkg:npm/nothing"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r.body).at("packages").as_object();
  ASSERT_EQ(v.size(), 1u) << r.body;
  EXPECT_EQ(v.at("pkg:npm/demo").at("name"), "demo");

  // A failing service answers nothing, not an error.
  meta.hook = [](net::ResponseWriter& w, net::Request& req) {
    fakes::answerJSON(w, req, 500, R"({"error":"down"})");
    return true;
  };
  r = call("POST", "/api/bulk", R"({"purls":["pkg:npm/Demo"]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"packages\":{}}\n");

  // Without the client: the registries per package, keyed without version
  // or qualifiers; texts that are no package URL are skipped.
  r = call("POST", "/api/bulk", R"({"purls":["pkg:npm/demo@1.0.0?x=y","pkg:npm/%40scope/pkg","not a purl"]})", withoutClient);
  ASSERT_EQ(r.status, 200) << r.body;
  v = parse(r.body).at("packages").as_object();
  ASSERT_EQ(v.size(), 2u) << r.body;
  EXPECT_EQ(v.at("pkg:npm/demo").at("latest_version"), "1.2.0");
  // The key keeps the %40 escape as the request wrote it.
  EXPECT_EQ(v.at("pkg:npm/%40scope/pkg").at("name"), "@scope/pkg");
  r = call("POST", "/api/bulk", R"({"purls":["nope","also nope"]})", withoutClient);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"packages\":{}}\n");
}

TEST_P(API, SearchAndListingShowFifty) {
  // Sixty rows, more than one page of 50.
  seed(60);
  auto r = call("GET", "/api/search?q=p&ecosystem=npm");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r.body);
  EXPECT_EQ(v.at("results").as_array().size(), 50u);
  EXPECT_EQ(v.at("count"), 60) << "the count is of every match";
  EXPECT_EQ(v.at("query"), "p");
  // p00 leads with the most hits; cached_at is copied from the answer itself, so only the other
  // members and their order are checked exactly.
  EXPECT_EQ(boost::json::serialize(v.at("results").at(0)),
            R"({"ecosystem":"npm","name":"p00","latest_version":"1.0.0","license":"Apache-2.0","hits":1000,"size":100,"cached_at":)" +
                boost::json::serialize(v.at("results").at(0).at("cached_at")) + "}");

  r = call("GET", "/api/packages");
  ASSERT_EQ(r.status, 200) << r.body;
  v = parse(r.body);
  EXPECT_EQ(v.at("results").as_array().size(), 50u);
  // count is the rows on this page, total every cached package.
  EXPECT_EQ(v.at("count"), 50);
  EXPECT_EQ(v.at("total"), 60);
  EXPECT_FALSE(v.as_object().contains("ecosystem"));
  EXPECT_EQ(v.at("sort_by"), "hits");
  EXPECT_EQ(v.at("page"), 1);
  EXPECT_EQ(v.at("per_page"), 50);
  EXPECT_EQ(v.at("results").at(0).at("license_category"), "permissive");
  // p01 has an odd index, so it was seeded without a licence.
  EXPECT_EQ(v.at("results").at(1).at("license_category"), "unknown") << "no licence";
  EXPECT_FALSE(v.at("results").at(1).as_object().contains("license"));
  EXPECT_EQ(v.at("results").at(1).at("vuln_count"), 0);

  r = call("GET", "/api/packages?sort=name&ecosystem=npm");
  v = parse(r.body);
  EXPECT_EQ(v.at("ecosystem"), "npm");
  // An ecosystem filter is echoed back; without one the member is absent, as checked above.
  EXPECT_EQ(v.at("sort_by"), "name");

  // Failing counts fall back to 0; the rows are still there.
  r = call("GET", "/api/search?q=p", "", noCounts);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parse(r.body).at("count"), 0);
  EXPECT_EQ(parse(r.body).at("results").as_array().size(), 50u);
  r = call("GET", "/api/packages", "", noCounts);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parse(r.body).at("total"), 0);

  // Pages: the second holds the last ten; one past the end, however far,
  // holds nothing; below 1 is the first.
  struct Page {
    std::string_view query;
    int64_t page;
    size_t rows;
  };
  // At 50 rows a page the row offset passes integer limits: (42949674-1)*50 = 2147483650, just
  // over 2^31-1; (85899348-1)*50 = 4294967350, over 2^32-1; the largest int32 page gives an offset
  // over 10^11. Each must still answer 200 with the page echoed.
  for (const Page& p : std::initializer_list<Page>{{"page=2", 2, 10},
                                                   {"page=3", 3, 0},
                                                   {"page=42949674", 42949674, 0},
                                                   {"page=85899348", 85899348, 0},
                                                   {"page=2147483647", 2147483647, 0},
                                                   {"page=0", 1, 50},
                                                   {"page=-5", 1, 50}}) {
    r = call("GET", "/api/packages?" + std::string(p.query));
    ASSERT_EQ(r.status, 200) << p.query << r.body;
    v = parse(r.body);
    EXPECT_EQ(v.at("page"), p.page) << p.query;
    EXPECT_EQ(v.at("results").as_array().size(), p.rows) << p.query;
    EXPECT_EQ(v.at("total"), 60) << p.query;
  }

  // A NUL is in no name, and no database takes it inside a text.
  r = call("GET", "/api/search?q=p%00");
  // %00 decodes to a NUL inside q.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"code\":\"BAD_REQUEST\",\"message\":\"query must not contain a NUL character\"}\n");

  // Nothing matches: an empty list, not null.
  r = call("GET", "/api/search?q=zzz");
  EXPECT_EQ(r.body, "{\"results\":[],\"query\":\"zzz\",\"count\":0}\n");
}

TEST_P(API, EveryFailure) {
  // Over 1 MiB of name in one entry; it must be rejected like malformed JSON.
  const std::string big = R"({"packages":[{"ecosystem":"npm","name":")" + std::string(1 << 20, 'a') + R"("}]})";
  struct Case {
    std::string_view method;
    std::string target, body;
    int status;
    std::string_view code, message;
  };
  // %252e%252e is %2e%2e after one decoding and must still be refused as a parent segment; 255 + 1
  // + 257 makes a 513-byte path, one over the limit; a swift name without a scope is not found,
  // and helm vulnerabilities end in an upstream error.
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "/api/package/npm/a/%252e%252e", "", 400, "BAD_REQUEST",
            "package path contains parent directory segment"},
           {"GET", "/api/vulns/npm/a/%252e%252e", "", 400, "BAD_REQUEST",
            "package path contains parent directory segment"},
           {"GET", "/api/package/npm/" + std::string(255, 'a') + "/" + std::string(257, 'b'), "", 400, "BAD_REQUEST",
            "package path exceeds 512 bytes"},
           {"GET", "/api/package/swift/apple.swift-argument-parser/1.0.0", "", 400, "BAD_REQUEST",
            "package identity is not supported for vulnerability lookups"},
           {"GET", "/api/vulns/swift/apple.swift-argument-parser/1.0.0", "", 400, "BAD_REQUEST",
            "package identity is not supported for vulnerability lookups"},
           {"POST", "/api/outdated", "{", 400, "BAD_REQUEST", "invalid request body"},
           {"POST", "/api/outdated", R"({"packages":"demo"})", 400, "BAD_REQUEST", "invalid request body"},
           {"POST", "/api/outdated", big, 400, "BAD_REQUEST", "invalid request body"},
           {"POST", "/api/bulk", "[1]", 400, "BAD_REQUEST", "invalid request body"},
           {"POST", "/api/outdated", R"({"packages":[]})", 400, "BAD_REQUEST", "packages list is required"},
           {"POST", "/api/outdated", "", 400, "BAD_REQUEST", "invalid request body"},
           {"POST", "/api/bulk", R"({"purls":null})", 400, "BAD_REQUEST", "purls list is required"},
           {"GET", "/api/search", "", 400, "BAD_REQUEST", "query parameter 'q' is required"},
           {"GET", "/api/search?ecosystem=npm&q=", "", 400, "BAD_REQUEST", "query parameter 'q' is required"},
           {"GET", "/api/packages?sort=downloads", "", 400, "BAD_REQUEST", "invalid sort parameter"},
           {"GET", "/api/package/npm/missing", "", 404, "NOT_FOUND", "package not found"},
           {"GET", "/api/package/swift/no-scope", "", 404, "NOT_FOUND", "package not found"},
           {"GET", "/api/vulns/helm/nginx", "", 502, "UPSTREAM_ERROR", "failed to check vulnerabilities"},
       }) {
    auto r = call(c.method, c.target, c.body);
    // The target is cut to 80 bytes so the long cases do not flood the failure message.
    std::string what = fmt::format("{} {}", c.method, c.target.substr(0, 80));
    EXPECT_EQ(r.status, c.status) << what << " " << r.body;
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json") << what;
    // Every failure answers JSON holding only a code and a message, with a trailing newline.
    EXPECT_EQ(r.body, fmt::format(R"({{"code":"{}","message":"{}"}})", c.code, c.message) + "\n") << what;
  }

  // The registry and the OSV API failing.
  reg.Fail("/demo", 500);
  osvAPI.hook = [](net::ResponseWriter& w, net::Request& req) {
    fakes::answerJSON(w, req, 500, R"({"code":13,"message":"internal"})");
    return true;
  };
  // The registry's 500 makes the package lookup a 502.
  auto r = call("GET", "/api/package/npm/demo");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"code\":\"UPSTREAM_ERROR\",\"message\":\"failed to enrich package\"}\n");
  // The OSV API's 500 makes the vulnerability lookup a 502.
  r = call("GET", "/api/vulns/npm/demo");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"code\":\"UPSTREAM_ERROR\",\"message\":\"failed to check vulnerabilities\"}\n");

  // The database gone: search and listing fail.
  ASSERT_TRUE(db->Close());
  // The handlers' searcher still points at the closed database.
  r = call("GET", "/api/search?q=p");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"code\":\"INTERNAL_ERROR\",\"message\":\"search failed\"}\n");
  r = call("GET", "/api/packages");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"code\":\"INTERNAL_ERROR\",\"message\":\"failed to list packages\"}\n");
}

// Every record the API document defines, as the API writes it with all
// members present, has the document's members in the document's order.
TEST_P(API, RecordsMatchTheAPIDocument) {
  // One row, so search and listing each have a result whose members can be checked.
  seed(1);
  meta.Put("pkg:npm/demo", R"({"purl":"pkg:npm/demo","name":"demo","ecosystem":"npm","licenses":"MIT",
    "description":"d","homepage":"https://h","repository_url":"https://r","latest_release_number":"1"})");
  // TW_SOURCE_DIR locates the source tree, where the OpenAPI document lives.
  auto doc = parse(testsupport::slurp(std::string(TW_SOURCE_DIR) + "/docs/openapi.json"));
  auto members = [&](std::string_view def) { return testsupport::DefinedMembers(doc, def); };
  const auto keys = testsupport::MemberNames;
  auto pkg = parse(call("GET", "/api/package/npm/demo").body);
  EXPECT_EQ(keys(pkg), members("PackageResponse"));
  auto bulk = parse(call("POST", "/api/bulk", R"({"purls":["pkg:npm/demo"]})").body);
  EXPECT_EQ(keys(bulk), members("BulkResponse"));
  EXPECT_EQ(keys(bulk.at("packages").at("pkg:npm/demo")), members("PackageResponse"));
  auto outdated = parse(call("POST", "/api/outdated", R"({"packages":[{"ecosystem":"npm","name":"demo"}]})").body);
  EXPECT_EQ(keys(outdated), members("OutdatedResponse"));
  EXPECT_EQ(keys(outdated.at("results").at(0)), members("OutdatedResult"));
  auto search = parse(call("GET", "/api/search?q=p").body);
  EXPECT_EQ(keys(search), members("SearchResponse"));
  EXPECT_EQ(keys(search.at("results").at(0)), members("SearchPackageResult"));
  auto list = parse(call("GET", "/api/packages?ecosystem=npm").body);
  EXPECT_EQ(keys(list), members("PackagesListResponse"));
  EXPECT_EQ(keys(list.at("results").at(0)), members("PackageListResult"));
  // A search without q answers with an error body, which must match ErrorResponse.
  EXPECT_EQ(keys(parse(call("GET", "/api/search").body)), members("ErrorResponse"));
}

}  // namespace
}  // namespace tarnwick::web
