// The dashboard, search and package list over real databases: the records
// the pages are rendered from, and the pages as served for what only the
// markup shows (empty states, redirects, failures, hostile names).
#include "web/ui/pages.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store/database/db_fixture.h"
#include "server/stats.h"
#include "support/response_recorder.h"
#include "web/ui/ui.h"

namespace tarnwick::web {
namespace pages_test {

using database::testing::DBTest;

// A fixed clock for every test, passed to the data functions so that fetch times set relative to
// it give stable texts such as "3 hours ago".
const base::Time kNow = base::Time(std::chrono::seconds(1'800'000'000));

// One packages row; a field left as std::nullopt is passed to the insert unset, which is how a
// package with no licence or no latest version is made.
struct fixturePackage {
  std::string eco, name;
  std::optional<std::string> license, latest;
};

class PagesTest : public DBTest {
 protected:
  // The base fixture must set up first, since OpenWithSchema comes from it; deps only holds
  // pointers to cfg and db, so both stay members that outlive every call.
  void SetUp() override {
    DBTest::SetUp();
    db = OpenWithSchema();
    ASSERT_TRUE(db);
    deps.cfg = &cfg;
    deps.db = db.get();
  }

  // Builds the purl the same way cached() does, so a later cached() for the same package hits its
  // ON CONFLICT DO NOTHING and keeps the licence and latest version set here; call it before
  // cached(), or this plain insert conflicts.
  void package(const fixturePackage& p) {
    ASSERT_TRUE(db->Exec("INSERT INTO packages (purl, ecosystem, name, license, latest_version) VALUES (?, ?, ?, ?, ?)",
                         {"pkg:" + p.eco + "/" + p.name, p.eco, p.name, p.license, p.latest}));
  }
  // One cached file of eco/name@version.
  void cached(const std::string& eco, const std::string& name, const std::string& version, int64_t hits,
              int64_t size, base::Time fetched) {
    std::string purl = "pkg:" + eco + "/" + name, ver = purl + "@" + version;
    // DO NOTHING lets several versions share one package row and keeps a row that package() wrote
    // first.
    ASSERT_TRUE(db->Exec("INSERT INTO packages (purl, ecosystem, name) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                         {purl, eco, name}));
    ASSERT_TRUE(db->Exec("INSERT INTO versions (purl, package_purl) VALUES (?, ?) ON CONFLICT DO NOTHING", {ver, purl}));
    // Filename and storage path come from the files counter (first call "f0", "blob/0"), so every
    // artifact is distinct even for the same version.
    ASSERT_TRUE(db->Exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, size, hit_count, "
                         "fetched_at) VALUES (?, ?, '', ?, ?, ?, ?)",
                         {ver, fmt::format("f{}", files), fmt::format("blob/{}", files), size, hits, fetched}));
    // The counter is shared with vulns(), so file names and vulnerability IDs never repeat within
    // a test.
    ++files;
  }
  // Inserts one vulnerability per severity; the IDs "V{n}" draw on the same counter as cached().
  void vulns(const std::string& eco, const std::string& name, std::initializer_list<std::string_view> severities) {
    for (std::string_view s : severities) {
      ASSERT_TRUE(db->Exec("INSERT INTO vulnerabilities (vuln_id, ecosystem, package_name, severity) VALUES (?, ?, ?, ?)",
                           {fmt::format("V{}", files++), eco, name, s}));
    }
  }
  // n packages of eco, each with one file.
  void many(const std::string& eco, int n) {
    // Names are zero-padded ("npm-000" … "npm-050"), so name order matches numeric order; hits are
    // i, so hits order runs the other way.
    for (int i = 0; i < n; ++i) cached(eco, fmt::format("{}-{:03}", eco, i), "1.0", i, 10, kNow);
  }

  // A fresh UI is built for each call from deps, so a change to deps.ecoStats between calls is
  // seen. The target is split at its first '?': without one, substr(0, npos) keeps the whole
  // target as the path and RawQuery stays empty.
  testsupport::Recorder serve(void (*h)(UI&, net::ResponseWriter&, net::Request&), std::string target) {
    auto ui = std::make_shared<UI>(deps);
    net::Request r;
    r.Method = "GET";
    r.RequestURI = target;
    size_t q = target.find('?');
    r.Path = target.substr(0, q);
    if (q != std::string::npos) r.RawQuery = target.substr(q + 1);
    testsupport::Recorder w;
    h(*ui, w, r);
    return w;
  }

  config::Config cfg;
  server::uiServices deps;
  database::DBPtr db;
  // Next number for cached() file names and vuln IDs.
  int files = 0;
};
TW_DIALECTS(PagesTest);

// Projects any row type with a Name member to its names, so tests can compare order in one
// assertion.
std::vector<std::string> names(const auto& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

TEST_P(PagesTest, DashboardRowsCarryLicenceVulnerabilitiesAndOutdated) {
  package({"npm", "left-pad", "MIT", "1.1.0"});
  package({"pypi", "requests", "GPL-3.0-only", "2.0"});
  package({"cargo", "serde", std::nullopt, "1.0.0"});
  cached("npm", "left-pad", "1.1.0", 7, 2048, kNow - base::Hour * 3);
  cached("pypi", "requests", "2.0", 20, 100, kNow - base::Minute * 5);
  cached("cargo", "serde", "1.0", 1, 10, kNow - base::Minute);  // same number, other text: outdated
  cached("npm", "unknown-pkg", "0.1", 2, 10, kNow - base::Hour * 48);
  vulns("npm", "left-pad", {"high", "low"});

  // Totals: four artifacts of 2048 + 100 + 10 + 10 = 2168 bytes, shown as "2.1 KB". Four packages,
  // including unknown-pkg, which only cached() created.
  DashboardData d = dashboardData(deps, kNow);
  EXPECT_EQ(d.Stats.CachedArtifacts, 4);
  EXPECT_EQ(d.Stats.TotalSize, "2.1 KB");
  EXPECT_EQ(d.Stats.TotalPackages, 4);
  EXPECT_EQ(d.Stats.TotalVersions, 4);
  {
    // Summed from the server's per-ecosystem statistics when it keeps them.
    server::statsCache<database::EcosystemStats> eco([](database::DB& db) { return db.GetEcosystemStats(); });
    deps.ecoStats = &eco;
    DashboardStats s = dashboardData(deps, kNow).Stats;
    deps.ecoStats = nullptr;
    EXPECT_EQ(s.CachedArtifacts, d.Stats.CachedArtifacts);
    EXPECT_EQ(s.TotalSize, d.Stats.TotalSize);
    EXPECT_EQ(s.TotalPackages, d.Stats.TotalPackages);
    EXPECT_EQ(s.TotalVersions, d.Stats.TotalVersions);
  }
  // Both come from the two severities recorded for left-pad.
  EXPECT_EQ(d.EnrichmentStats.TotalVulnerabilities, 2);
  EXPECT_TRUE(d.EnrichmentStats.HasVulns);

  // Popular rows run by hits, most first: 20, 7, 2, 1.
  EXPECT_EQ(names(d.PopularPackages), (std::vector<std::string>{"requests", "left-pad", "unknown-pkg", "serde"}));
  const PackageInfo& pad = d.PopularPackages[1];
  EXPECT_EQ(pad.Hits, 7);
  // 2048 bytes is exactly 2.0 KB; only this one file is counted.
  EXPECT_EQ(pad.Size, "2.0 KB");
  EXPECT_EQ(pad.License, "MIT");
  EXPECT_EQ(pad.LicenseCategory, "permissive");
  EXPECT_EQ(pad.VulnCount, 2);
  EXPECT_FALSE(pad.IsOutdated) << "popular rows have no version to compare";
  EXPECT_EQ(d.PopularPackages[0].LicenseCategory, "copyleft");

  struct want {
    std::string name, version, cachedAt, latest;
    bool outdated;
  };
  std::vector<want> got;
  // Recent rows run by fetch time, newest first: 1 minute, 5 minutes, 3 hours, 48 hours (shown as
  // "2 days ago").
  for (const PackageInfo& p : d.RecentPackages) got.push_back({p.Name, p.Version, p.CachedAt, p.LatestVersion, p.IsOutdated});
  // serde compares "1.0" against "1.0.0" as text, so it is outdated. unknown-pkg has no latest
  // version, so it shows "" and is never outdated.
  std::vector<want> expected = {{"serde", "1.0", "1 min ago", "1.0.0", true},
                                {"requests", "2.0", "5 mins ago", "2.0", false},
                                {"left-pad", "1.1.0", "3 hours ago", "1.1.0", false},
                                {"unknown-pkg", "0.1", "2 days ago", "", false}};
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, expected[i].name);
    EXPECT_EQ(got[i].version, expected[i].version) << got[i].name;
    EXPECT_EQ(got[i].cachedAt, expected[i].cachedAt) << got[i].name;
    EXPECT_EQ(got[i].latest, expected[i].latest) << got[i].name;
    EXPECT_EQ(got[i].outdated, expected[i].outdated) << got[i].name;
  }
  // With no package row, the dashboard leaves licence and category empty; the packages list
  // reports "unknown" for the same case.
  EXPECT_TRUE(d.RecentPackages[3].License.empty());
  EXPECT_TRUE(d.RecentPackages[3].LicenseCategory.empty());

  std::string body = serve(handleRoot, "/ui/").body;
  EXPECT_NE(body.find("Security Overview"), std::string::npos);
  EXPECT_NE(body.find("2 vulnerabilities tracked across"), std::string::npos);
  EXPECT_NE(body.find(">outdated</span>"), std::string::npos);
  // Each badge's colour classes follow its licence category: green for permissive, pink for
  // copyleft.
  EXPECT_NE(body.find("bg-green-100 text-green-700 dark:bg-green-900 dark:text-green-300\">MIT"), std::string::npos);
  EXPECT_NE(body.find("bg-pink-100 text-pink-700 dark:bg-pink-900 dark:text-pink-300\">GPL-3.0-only"), std::string::npos);
  EXPECT_NE(body.find("2 vulns"), std::string::npos);
}

TEST_P(PagesTest, AnEmptyCacheShowsZerosAndTheEmptyTexts) {
  DashboardData d = dashboardData(deps, kNow);
  EXPECT_EQ(d.Stats.CachedArtifacts, 0);
  EXPECT_EQ(d.Stats.TotalSize, "0 B");
  EXPECT_FALSE(d.EnrichmentStats.HasVulns);
  std::string body = serve(handleRoot, "/ui/").body;
  size_t first = body.find("No packages cached yet");
  ASSERT_NE(first, std::string::npos);
  // The search starts past the first hit, so it passes only if the text appears a second time.
  EXPECT_NE(body.find("No packages cached yet", first + 1), std::string::npos) << "both columns";
  EXPECT_NE(body.find(">0 B<"), std::string::npos);
  // The security block is left out when HasVulns is false, and the "See all packages" link is left
  // out when no package is listed.
  EXPECT_EQ(body.find("Security Overview"), std::string::npos);
  EXPECT_EQ(body.find("See all packages"), std::string::npos);

  std::string list = serve(handlePackagesList, "/ui/packages?ecosystem=npm").body;
  EXPECT_NE(list.find("No cached packages found in npm"), std::string::npos);
  EXPECT_NE(list.find("Return to dashboard"), std::string::npos);
  std::string search = serve(handleSearch, "/ui/search?q=zzz").body;
  // The empty text quotes the query back.
  EXPECT_NE(search.find("No packages found matching \"zzz\""), std::string::npos);
}

TEST_P(PagesTest, SearchPagesThroughEveryMatch) {
  // Fifty-one npm packages plus one pypi package whose name contains "npm": q=npm matches 52
  // across ecosystems, and ecosystem=npm leaves 51.
  many("npm", 51);
  cached("pypi", "npm-lookalike", "1.0", 1000, 10, kNow);

  struct Case {
    std::string_view target;
    int page;
    size_t rows;
    int64_t count;
    int pages;
  };
  // With 50 per page, 52 matches make 2 pages and page 2 holds 2 rows. Page texts "0", "-1" and
  // "x" become page 1. Page 3 lies past the end: it is kept as asked and lists nothing. "npm-04"
  // matches npm-040 to npm-049, which is 10 rows.
  for (const Case& c : std::initializer_list<Case>{
           {"/ui/search?q=npm", 1, 50, 52, 2},
           {"/ui/search?q=npm&page=2", 2, 2, 52, 2},
           {"/ui/search?q=npm&page=0", 1, 50, 52, 2},
           {"/ui/search?q=npm&page=-1", 1, 50, 52, 2},
           {"/ui/search?q=npm&page=x", 1, 50, 52, 2},
           {"/ui/search?q=npm&page=3", 3, 0, 52, 2},
           {"/ui/search?q=npm&ecosystem=npm", 1, 50, 51, 2},
           {"/ui/search?q=npm&ecosystem=pypi", 1, 1, 1, 1},
           {"/ui/search?q=npm-04&ecosystem=npm", 1, 10, 10, 1},
       }) {
    // Parses the query as the handler does, and turns the page text into a number with the same
    // pageNumber.
    base::Values q = base::ParseQuery(c.target.substr(c.target.find('?') + 1)).values;
    auto d = searchPageData(deps, q.Get("q"), q.Get("ecosystem"), pageNumber(q.Get("page")));
    ASSERT_TRUE(d) << c.target;
    EXPECT_EQ(d->Page, c.page) << c.target;
    EXPECT_EQ(d->Results.size(), c.rows) << c.target;
    EXPECT_EQ(d->Count, c.count) << c.target;
    EXPECT_EQ(d->TotalPages, c.pages) << c.target;
    EXPECT_EQ(d->PerPage, 50);
  }
  // Search rows carry hits and size, but leave the licence category and fetch time empty when the
  // package has no row of its own.
  auto d = searchPageData(deps, "lookalike", "", 1);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Results.size(), 1u);
  EXPECT_EQ(d->Results[0].Hits, 1000);
  EXPECT_EQ(d->Results[0].SizeFormatted, "10 B");
  EXPECT_TRUE(d->Results[0].LicenseCategory.empty());
  EXPECT_TRUE(d->Results[0].CachedAt.empty());

  std::string body = serve(handleSearch, "/ui/search?q=npm&page=2&ecosystem=npm").body;
  EXPECT_NE(body.find("51 results for \"npm\" in npm"), std::string::npos);
  EXPECT_NE(body.find("Page 2 of 2"), std::string::npos);
  // The previous-page link keeps the filter. Its keys come out in alphabetical order, with '='
  // escaped as &#61; and '&' as &amp;. The last page has no Next link.
  EXPECT_NE(body.find("href=\"/ui/search?ecosystem&#61;npm&amp;page&#61;1&amp;q&#61;npm\""), std::string::npos);
  EXPECT_EQ(body.find(">Next<"), std::string::npos);

  // Wildcards match themselves only; a NUL is refused.
  EXPECT_TRUE(searchPageData(deps, "%", "", 1)->Results.empty());
  // If '_' matched any one character, "npm_0" would find npm-000 and the rest.
  EXPECT_TRUE(searchPageData(deps, "npm_0", "", 1)->Results.empty());
  // %00 decodes to a NUL in either parameter; the handler answers 400 with a plain message.
  for (std::string_view target : {"/ui/search?q=npm%00", "/ui/search?q=npm&ecosystem=npm%00"}) {
    auto nul = serve(handleSearch, std::string(target));
    EXPECT_EQ(nul.code, 400) << target;
    EXPECT_EQ(nul.body, "query must not contain a NUL character\n") << target;
  }
}

TEST_P(PagesTest, PackageListFiltersSortsAndReadsTheFetchTime) {
  package({"npm", "left-pad", "MIT", "1.1.0"});
  cached("npm", "left-pad", "1.1.0", 7, 2048, kNow - base::Hour * 3);
  cached("npm", "left-pad", "1.0.0", 1, 10, kNow - base::Hour * 30);
  cached("pypi", "requests", "2.0", 20, 100, kNow - base::Minute * 5);
  cached("helm", "nginx", "1.0", 3, 5, kNow - base::Minute);
  cached("alpine", "musl", "1.2", 0, 5, kNow - base::Minute);
  vulns("npm", "left-pad", {"high"});

  // Empty sort key falls back to "hits". left-pad's two files sum to 7 + 1 = 8 hits and 2048 + 10
  // = 2058 bytes, still "2.0 KB", so the order is 20, 8, 3, 0.
  auto d = packagesListData(deps, "", "", 1, kNow);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->SortBy, "hits");
  EXPECT_EQ(names(d->Results), (std::vector<std::string>{"requests", "left-pad", "nginx", "musl"}));
  const SearchResultItem& pad = d->Results[1];
  EXPECT_EQ(pad.LatestVersion, "1.1.0");
  EXPECT_EQ(pad.LicenseCategory, "permissive");
  EXPECT_EQ(pad.Hits, 8);
  EXPECT_EQ(pad.SizeFormatted, "2.0 KB");
  EXPECT_EQ(pad.VulnCount, 1);
  // The newest fetch of the package's files, as either engine stores it.
  EXPECT_EQ(pad.CachedAt, "3 hours ago");
  EXPECT_EQ(d->Results[0].CachedAt, "5 mins ago");
  // requests has no package row, so the list reports "unknown" here, where the dashboard leaves
  // the field empty.
  EXPECT_EQ(d->Results[0].LicenseCategory, "unknown");
  // TotalPackages counts every ecosystem, while Count counts only the current filter; unfiltered,
  // the two agree.
  EXPECT_EQ(d->TotalPackages, 4);
  EXPECT_EQ(d->Count, 4);
  EXPECT_EQ(d->TotalPages, 1);
  std::vector<std::pair<std::string, int64_t>> pills;
  for (const auto& f : d->EcosystemFilters) pills.emplace_back(f.Ecosystem, f.Count);
  // The known ecosystems come first and helm last; the PageHelpers test below pins this rule.
  EXPECT_EQ(pills, (std::vector<std::pair<std::string, int64_t>>{{"alpine", 1}, {"npm", 1}, {"pypi", 1}, {"helm", 1}}));

  // The unknown key is echoed as given in SortBy, yet rows come in hits order.
  auto unknownKey = packagesListData(deps, "", "<bogus>", 1, kNow);
  ASSERT_TRUE(unknownKey);
  EXPECT_EQ(unknownKey->SortBy, "<bogus>");
  EXPECT_EQ(names(unknownKey->Results), names(d->Results)) << "an unknown key lists in hits order";
  auto byName = packagesListData(deps, "", "name", 1, kNow);
  ASSERT_TRUE(byName);
  EXPECT_EQ(names(byName->Results), (std::vector<std::string>{"left-pad", "musl", "nginx", "requests"}));

  // An ecosystem with no packages: Count and TotalPages are 0, while TotalPackages still counts
  // all four.
  auto none = packagesListData(deps, "cargo", "hits", 1, kNow);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Count, 0);
  EXPECT_EQ(none->TotalPackages, 4);
  EXPECT_EQ(none->TotalPages, 0);
  EXPECT_TRUE(none->Results.empty());

  // sort decodes to "<bogus>". The "All" pill drops the ecosystem but keeps the sort key,
  // re-encoded, and the raw key never reaches the page.
  std::string body = serve(handlePackagesList, "/ui/packages?sort=%3Cbogus%3E&ecosystem=helm").body;
  EXPECT_NE(body.find("1 packages in helm"), std::string::npos);
  EXPECT_NE(body.find("href=\"/ui/packages?sort&#61;%3Cbogus%3E\""), std::string::npos) << "All keeps the sort key";
  EXPECT_NE(body.find("bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-300 ring-2"), std::string::npos)
      << "the current pill is ringed, an unknown ecosystem gray";
  EXPECT_EQ(body.find("<bogus>"), std::string::npos);
  EXPECT_NE(body.find("/ui/static/packages-list.js"), std::string::npos);
}

TEST_P(PagesTest, ListPagesCountOnEveryPage) {
  // By name at 50 a page, 101 packages make 3 pages, and page 3 holds only npm-100.
  many("npm", 101);
  auto last = packagesListData(deps, "npm", "name", 3, kNow);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Count, 101);
  EXPECT_EQ(last->TotalPages, 3);
  EXPECT_EQ(names(last->Results), (std::vector<std::string>{"npm-100"}));
  // Pages past the end list nothing, however far: an offset computed in
  // 32 bits wrapped round to the first rows (42949674), to a misaligned
  // row (85899348) or overflowed (2147483647).
  for (int64_t page : {int64_t{4}, int64_t{42949674}, int64_t{85899348}, int64_t{2147483647}, kMaxPage}) {
    auto past = packagesListData(deps, "npm", "name", page, kNow);
    ASSERT_TRUE(past) << page;
    EXPECT_TRUE(past->Results.empty()) << page;
    // The page asked for is echoed unchanged, even past the end.
    EXPECT_EQ(past->Page, page);
    // Every sort order has its own query, so each is checked at every page.
    for (std::string_view sort : {"hits", "vulns"}) {
      auto other = packagesListData(deps, "npm", std::string(sort), page, kNow);
      ASSERT_TRUE(other) << page;
      EXPECT_TRUE(other->Results.empty()) << sort << " " << page;
    }
  }
  // The same pages arrive as text through both handlers; the last parses to kMaxPage. npm-000
  // would lead page 1 in both, so its absence shows no wrap to the start.
  for (std::string_view page : {"42949674", "85899348", "2147483647", "99999999999999999999"}) {
    std::string deep = serve(handlePackagesList, "/ui/packages?ecosystem=npm&sort=name&page=" + std::string(page)).body;
    EXPECT_EQ(deep.find("npm-0"), std::string::npos) << page;
    std::string search = serve(handleSearch, "/ui/search?q=npm&page=" + std::string(page)).body;
    EXPECT_EQ(search.find("npm-0"), std::string::npos) << page;
  }
  std::string body = serve(handlePackagesList, "/ui/packages?ecosystem=npm&sort=name&page=2").body;
  EXPECT_NE(body.find("Page 2 of 3"), std::string::npos);
  // The pager links to both neighbours, with keys sorted and escaped as in the search pager.
  EXPECT_NE(body.find("href=\"/ui/packages?ecosystem&#61;npm&amp;page&#61;1&amp;sort&#61;name\""), std::string::npos);
  EXPECT_NE(body.find("href=\"/ui/packages?ecosystem&#61;npm&amp;page&#61;3&amp;sort&#61;name\""), std::string::npos);
}

// The dashboard's totals come from the server's per-ecosystem snapshot,
// kept for the statistics interval; a snapshot holding fewer packages than
// the popular list shows is taken again, so the first installs into a new
// cache never show beside zero totals.
TEST_P(PagesTest, DashboardTotalsAreTakenAgainWhenOlderThanItsRows) {
  // An injected clock lets the test expire the one-minute interval without waiting; loads counts
  // how often the snapshot is taken.
  base::MonoTime clock{};
  int loads = 0;
  server::statsCache<database::EcosystemStats> eco(
      [&loads](database::DB& db) {
        ++loads;
        return db.GetEcosystemStats();
      },
      base::Minute, [&clock] { return clock; });
  deps.ecoStats = &eco;
  // The first call takes the snapshot of the empty database: loads becomes 1.
  EXPECT_EQ(dashboardData(deps, kNow).Stats.CachedArtifacts, 0);

  cached("npm", "left-pad", "1.0", 3, 100, kNow);
  // The popular list shows one package, but the kept snapshot holds none, so it is taken again:
  // loads becomes 2.
  DashboardData first = dashboardData(deps, kNow);
  EXPECT_EQ(names(first.PopularPackages), (std::vector<std::string>{"left-pad"}));
  EXPECT_EQ(first.Stats.CachedArtifacts, 1);
  EXPECT_EQ(first.Stats.TotalPackages, 1);
  EXPECT_EQ(loads, 2);

  // A second file of a listed package changes no list length: the kept
  // snapshot serves until the interval ends.
  cached("npm", "left-pad", "1.1", 1, 100, kNow);
  EXPECT_EQ(dashboardData(deps, kNow).Stats.CachedArtifacts, 1);
  EXPECT_EQ(loads, 2);
  // Two minutes pass the one-minute interval, so the next call takes a new snapshot and sees the
  // second file.
  clock += base::Minute * 2;
  EXPECT_EQ(dashboardData(deps, kNow).Stats.CachedArtifacts, 2);
  EXPECT_EQ(loads, 3);
  // eco lives only in this test, so deps must not keep pointing at it.
  deps.ecoStats = nullptr;
}

// The counts come from a cache kept for the statistics interval; counts
// that show fewer packages than the page lists are read again at once.
TEST_P(PagesTest, ListCountsAreKeptUntilTheyCannotHoldThePage) {
  base::MonoTime clock{};
  // The loader wraps the single counts value in a vector for the cache and passes a database error
  // on unchanged.
  server::statsCache<PackageCounts> counts(
      [](database::DB& db) -> base::Result<std::vector<PackageCounts>> {
        auto c = db.CountCachedPackagesByEcosystem();
        if (!c) return base::Fail(c.error());
        return std::vector<PackageCounts>{*c};
      },
      base::Minute, [&clock] { return clock; });
  many("npm", 2);
  cached("pypi", "requests", "2.0", 1, 1, kNow);
  // Counts are taken here: npm 2, pypi 1, Count 3.
  auto first = packagesListData(deps, "", "hits", 1, kNow, &counts);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Count, 3);

  // A cargo package arrives: the npm page still fits its kept count, the
  // full list no longer does.
  cached("cargo", "serde", "1.0", 1, 1, kNow);
  // The npm page shows 2 packages, no more than the kept npm count, so the counts are kept and
  // TotalPackages stays the stale 3.
  auto npm = packagesListData(deps, "npm", "hits", 1, kNow, &counts);
  ASSERT_TRUE(npm);
  EXPECT_EQ(npm->Count, 2);
  EXPECT_EQ(npm->TotalPackages, 3) << "kept for the interval";
  // The full list now shows 4 packages against a kept 3, so counts are read again at once.
  auto all = packagesListData(deps, "", "hits", 1, kNow, &counts);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Results.size(), 4u);
  EXPECT_EQ(all->Count, 4) << "read again: the page lists more than the kept count";

  // After the interval, a change the page does not show is counted too.
  ASSERT_TRUE(db->Exec("UPDATE artifacts SET storage_path = NULL WHERE version_purl = 'pkg:pypi/requests@2.0'"));
  clock += base::Minute * 2;
  auto later = packagesListData(deps, "npm", "hits", 1, kNow, &counts);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->TotalPackages, 3);
}

TEST_P(PagesTest, FailuresAnswerPlainTextOrDegrade) {
  cached("npm", "left-pad", "1.0", 1, 1, kNow);
  // Closing the database makes every query after this point fail.
  ASSERT_TRUE(db->Close());
  struct Case {
    void (*handler)(UI&, net::ResponseWriter&, net::Request&);
    std::string target;
    int code;
    std::string body;  // exact for errors, a part for pages
  };
  // Search and list answer 500 with a plain-text message. A search with a missing or empty q
  // redirects to /ui/ with 303, even though the database is down. The dashboard degrades to its
  // empty state with 200.
  for (const Case& c : std::initializer_list<Case>{
           {handleSearch, "/ui/search?q=left", 500, "search failed\n"},
           {handlePackagesList, "/ui/packages", 500, "failed to list packages\n"},
           {handleSearch, "/ui/search", 303, ""},
           {handleSearch, "/ui/search?q=&ecosystem=npm", 303, ""},
           {handleRoot, "/ui/", 200, "No packages cached yet"},
       }) {
    testsupport::Recorder w = serve(c.handler, c.target);
    EXPECT_EQ(w.code, c.code) << c.target;
    if (c.code == 500) {
      EXPECT_EQ(w.body, c.body) << c.target;
      EXPECT_EQ(w.hdr.Get("Content-Type"), "text/plain; charset=utf-8");
    } else if (c.code == 303) {
      EXPECT_EQ(w.hdr.Get("Location"), "/ui/") << c.target;
    } else {
      EXPECT_NE(w.body.find(c.body), std::string::npos) << c.target;
      // Degraded totals read as zero, like an empty cache.
      EXPECT_NE(w.body.find(">0 B<"), std::string::npos);
    }
  }
}

TEST_P(PagesTest, HostileNamesAndLicencesRenderInert) {
  // Tags, an event handler and both quote kinds in one name.
  const std::string evil = "<img src=x onerror=alert(1)>\"'";
  package({"npm", evil, "<script>alert(2)</script>", "<b>9</b>"});
  cached("npm", evil, "1.0", 5, 5, kNow);
  cached("npm", "javascript:alert(3)", "1.0", 4, 5, kNow);
  // Every page that shows names, each reached with a query that finds the hostile rows or puts
  // markup into its own parameters.
  for (auto [h, target] : std::initializer_list<std::pair<void (*)(UI&, net::ResponseWriter&, net::Request&), std::string>>{
           {handleRoot, "/ui/"},
           {handleSearch, "/ui/search?q=%3Cimg"},
           {handleSearch, "/ui/search?q=javascript"},
           {handlePackagesList, "/ui/packages?ecosystem=%3Cscript%3E&sort=%22%3E%3Cscript%3E"},
       }) {
    std::string body = serve(h, target).body;
    EXPECT_EQ(body.find("<img src=x"), std::string::npos) << target;
    EXPECT_EQ(body.find("<script>alert"), std::string::npos) << target;
    EXPECT_EQ(body.find("<b>9"), std::string::npos) << target;
    EXPECT_EQ(body.find("href=\"javascript:"), std::string::npos) << target;
  }
  std::string body = serve(handlePackagesList, "/ui/packages").body;
  // Quotes come out as &#34; and &#39; and angle brackets as entities, so the name shows as text.
  EXPECT_NE(body.find("&lt;img src=x onerror=alert(1)&gt;&#34;&#39;"), std::string::npos);
  // In the link, the name is percent-encoded as one path segment.
  EXPECT_NE(body.find("href=\"/ui/package/npm/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%22%27\""), std::string::npos);
  // The javascript: name becomes a relative path under /ui/package/ with its colon encoded, so it
  // cannot act as a scheme.
  EXPECT_NE(body.find("href=\"/ui/package/npm/javascript%3Aalert%283%29\""), std::string::npos);
}

}  // namespace pages_test

TEST(PageHelpers, EcosystemFiltersKnownFirstThenOthersInByteOrder) {
  // npm has a count of 0 and is absent from the expected list, so ecosystems without packages get
  // no pill.
  std::map<std::string, int64_t> counts = {{"swift", 2}, {"alpine", 1}, {"helm", 4}, {"Zed", 1}, {"npm", 0},
                                           {"deb", 7},   {"golang", 3}, {"apk", 2}};
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& f : buildEcosystemFilters(counts)) got.emplace_back(f.Ecosystem, f.Count);
  // alpine, deb, golang and swift come first; the rest follow in byte order, where "Zed" precedes
  // "apk" because uppercase letters sort before lowercase.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"alpine", 1}, {"deb", 7}, {"golang", 3}, {"swift", 2}, {"Zed", 1}, {"apk", 2}, {"helm", 4}}));
}

TEST(PageHelpers, PageNumbersAndTotalPages) {
  // Anything but plain decimal digits gives page 1, including a leading space, a trailing letter,
  // zero and negatives. Values past 32 bits are kept. A number too large for int64 gives kMaxPage,
  // and one too negative gives 1.
  for (auto [text, want] : std::initializer_list<std::pair<std::string_view, int64_t>>{
           {"", 1},
           {"0", 1},
           {"-1", 1},
           {"x", 1},
           {"2x", 1},
           {" 2", 1},
           {"1", 1},
           {"7", 7},
           {"2147483648", 2147483648},
           {"99999999999", 99999999999},
           {"99999999999999999999", kMaxPage},
           {"-99999999999999999999", 1}}) {
    EXPECT_EQ(pageNumber(text), want) << text;
  }
  // The offset still grows at the last page, so the multiply by page size does not overflow there.
  EXPECT_GT(pageOffset(kMaxPage), pageOffset(kMaxPage - 1));
  // totalPages rounds total / 50 up, and 0 gives 0 pages. 2^40 = 1099511627776 is not a multiple
  // of 50, so the result is the floor of the division plus 1.
  for (auto [total, want] : std::initializer_list<std::pair<int64_t, int64_t>>{
           {0, 0}, {1, 1}, {50, 1}, {51, 2}, {100, 2}, {101, 3}, {int64_t{1} << 40, (int64_t{1} << 40) / 50 + 1}}) {
    EXPECT_EQ(totalPages(total), want) << total;
  }
}

}  // namespace tarnwick::web
