/*
 * Checks the cache statistics and package listing queries against a database with a known schema,
 * on each dialect the fixture provides. StatsTest opens a fresh schema per test, and cached()
 * seeds it with a package, a version and a file. Each test then compares totals, orderings, paging
 * and engine-specific pattern matching with numbers worked out from those rows. Where SQLite and
 * PostgreSQL differ, postgres() picks the expected result. A plain test checks
 * mergeAliasedEcosystems on its own, over every input order.
 */
#include <gtest/gtest.h>

#include <set>

#include "store/database/db_fixture.h"

// A namespace of its own: the folder's tests are compiled together, and
// their helpers share names.
namespace tarnwick::database::testing::stats_test {
namespace {

// A fixed instant, so that CachedAt values compare exactly against kT0 plus an offset.
const base::Time kT0 = base::Time(std::chrono::seconds(1'700'000'000));

class StatsTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Every test starts from an empty schema, so the counts below come only from its own rows.
    db = OpenWithSchema();
    ASSERT_TRUE(db);
  }
  // One package with one version and one file per (path, hits, size).
  void cached(const std::string& eco, const std::string& name, std::optional<std::string> path, int64_t hits,
              int64_t size, base::Time fetched = kT0) {
    // The version purl is the package purl plus "@1.0", which is why Version reads back as "1.0".
    std::string purl = "pkg:" + eco + "/" + name, ver = purl + "@1.0";
    // ON CONFLICT DO NOTHING lets repeated calls for one name share the package and version rows
    // while each call adds a new file.
    ASSERT_TRUE(db->Exec("INSERT INTO packages (purl, ecosystem, name) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                         {purl, eco, name}));
    ASSERT_TRUE(db->Exec("INSERT INTO versions (purl, package_purl) VALUES (?, ?) ON CONFLICT DO NOTHING", {ver, purl}));
    // Appending the running counter keeps filenames distinct, so two files of one version never
    // collide. A null path is bound as NULL, which stands for a file that is counted but not
    // stored.
    ASSERT_TRUE(db->Exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, size, hit_count, "
                         "fetched_at) VALUES (?, ?, '', ?, ?, ?, ?)",
                         {ver, name + std::to_string(files++), path, size, hits, fetched}));
  }
  // Reduces any result rows that have a Name field to their names, so that orderings can be
  // compared as whole vectors.
  template <typename T>
  static std::vector<std::string> names(const std::vector<T>& v) {
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.Name);
    return out;
  }
  DBPtr db;
  // Only read and bumped by cached(), and starts at zero for each test.
  int files = 0;
};
TW_DIALECTS(StatsTest);

TEST_P(StatsTest, TotalsPopularAndRecent) {
  cached("npm", "left-pad", "a", 5, 100, kT0);
  cached("npm", "left-pad", "b", 1, 50, kT0 + base::Hour);
  cached("pypi", "requests", "c", 9, 10, kT0 + base::Minute);
  cached("npm", "evicted", std::nullopt, 40, 0);  // hits count, the file does not
  // Worked totals: packages are left-pad, requests and evicted. The pathless file is left out of
  // artifacts (3) and size (100+50+10 = 160), but its 40 hits count: 5+1+9+40 = 55. npm has two
  // packages.
  auto s = db->GetCacheStats();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->TotalPackages, 3);
  EXPECT_EQ(s->TotalVersions, 3);
  EXPECT_EQ(s->TotalArtifacts, 3);
  EXPECT_EQ(s->TotalSize, 160);
  EXPECT_EQ(s->TotalHits, 55);
  EXPECT_EQ(s->EcosystemCounts, (std::map<std::string, int64_t>{{"npm", 2}, {"pypi", 1}}));

  auto popular = db->GetMostPopularPackages(10);
  ASSERT_TRUE(popular);
  // evicted has the most hits but no stored file, so it is not listed. left-pad sums its two
  // files, 5+1 hits and 100+50 bytes, and ranks below requests with 9 hits.
  EXPECT_EQ(names(*popular), (std::vector<std::string>{"requests", "left-pad"}));
  EXPECT_EQ((*popular)[1].Hits, 6);
  EXPECT_EQ((*popular)[1].Size, 150);
  // The limit caps the number of rows returned.
  EXPECT_EQ(db->GetMostPopularPackages(1).value_or(std::vector<PopularPackage>{}).size(), 1u);

  // Ordered by latest fetch: left-pad's second file is kT0+1h and requests is kT0+1min. evicted is
  // not listed.
  auto recent = db->GetRecentlyCachedPackages(2);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].Name, "left-pad");
  EXPECT_EQ((*recent)[0].CachedAt, kT0 + base::Hour);
  EXPECT_EQ((*recent)[0].Version, "1.0");
  EXPECT_EQ((*recent)[1].Name, "requests");
}

TEST_P(StatsTest, SearchAndListingCountWhatTheyPageThrough) {
  cached("npm", "a_b", "1", 3, 10);
  cached("npm", "axb", "2", 2, 30);
  cached("npm", "Abc", "3", 1, 20);
  cached("composer", "vendor/axe", "4", 5, 5);   // a spelling of packagist
  // ab-gone is still a package and counts toward the enrichment total of 5 below.
  cached("npm", "ab-gone", std::nullopt, 9, 0);  // nothing cached: never listed
  ASSERT_TRUE(db->Exec("INSERT INTO vulnerabilities (vuln_id, ecosystem, package_name, severity, cvss_score) VALUES "
                       "('V1', 'npm', 'axb', 'high', 7.5), ('V2', 'npm', 'axb', 'critical', 9.8), "
                       "('V3', 'npm', 'Abc', 'moderate', NULL)"));

  // "_" is itself, not LIKE's any-character; letters match case-blind on SQLite only.
  auto hits = db->SearchPackages("a_b", "", 10, 0);
  ASSERT_TRUE(hits) << hits.error().Message();
  EXPECT_EQ(names(*hits), (std::vector<std::string>{"a_b"}));
  EXPECT_EQ(db->CountSearchResults("a_b", "").value_or(-1), 1);
  // On SQLite "ab" matches Abc case-blind. On PostgreSQL nothing matches, because ab-gone has no
  // stored file.
  EXPECT_EQ(db->CountSearchResults("ab", "").value_or(-1), postgres() ? 0 : 1);
  EXPECT_EQ(db->CountSearchResults("", "").value_or(-1), 4);
  // The default order is by hits (vendor/axe 5, a_b 3, axb 2, Abc 1). Offset 1 skips vendor/axe
  // and limit 2 keeps the next two.
  EXPECT_EQ(names(db->SearchPackages("", "", 2, 1).value_or(std::vector<SearchResult>{})),
            (std::vector<std::string>{"a_b", "axb"}));
  // Asking for packagist finds the composer row.
  EXPECT_EQ(names(db->SearchPackages("ax", "packagist", 10, 0).value_or(std::vector<SearchResult>{})),
            std::vector<std::string>{"vendor/axe"});
  EXPECT_EQ(db->CountSearchResults("ax", "packagist").value_or(-1), 1);
  // A search text is a value, never SQL.
  EXPECT_EQ(db->CountSearchResults("' OR 1=1 --", "").value_or(-1), 0);
  auto first = db->SearchPackages("axe", "", 1, 0);
  ASSERT_TRUE(first && first->size() == 1);
  EXPECT_EQ((*first)[0].Hits, 5);
  EXPECT_TRUE((*first)[0].CachedAt.has_value());

  struct Case {
    const char* sort;
    std::vector<std::string> want;
  } cases[] = {
      {"name", {"Abc", "a_b", "axb", "vendor/axe"}},
      {"size", {"axb", "Abc", "a_b", "vendor/axe"}},
      {"vulns", {"axb", "Abc", "a_b", "vendor/axe"}},
      {"ecosystem", {"vendor/axe", "Abc", "a_b", "axb"}},
      {"Name", {"vendor/axe", "a_b", "axb", "Abc"}},  // unknown: by hits
      {"", {"vendor/axe", "a_b", "axb", "Abc"}},
  };
  for (const Case& c : cases) {
    auto list = db->ListCachedPackages("", c.sort, 10, 0);
    ASSERT_TRUE(list) << c.sort << ": " << list.error().Message();
    EXPECT_EQ(names(*list), c.want) << c.sort;
  }
  // axb has two vulnerabilities and so leads.
  auto list = db->ListCachedPackages("npm", "vulns", 10, 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].VulnCount, 2);
  EXPECT_EQ(db->CountCachedPackages("").value_or(-1), 4);
  EXPECT_EQ(db->CountCachedPackages("composer").value_or(-1), 1);
  EXPECT_EQ(db->CountCachedPackagesByEcosystem().value_or(std::map<std::string, int64_t>{}),
            (std::map<std::string, int64_t>{{"composer", 1}, {"npm", 3}}));

  auto vulns = db->GetVulnerabilitiesForPackage("npm", "axb");
  ASSERT_TRUE(vulns) << vulns.error().Message();
  ASSERT_EQ(vulns->size(), 2u);
  // Highest CVSS first: V2 at 9.8 comes before V1 at 7.5.
  EXPECT_EQ((*vulns)[0].VulnID, "V2");
  EXPECT_EQ((*vulns)[0].CVSSScore, 9.8);
  EXPECT_EQ(db->GetVulnCountForPackage("npm", "axb").value_or(-1), 2);
  auto e = db->GetEnrichmentStats();
  ASSERT_TRUE(e);
  // Counts every package, ab-gone included. The 'moderate' row does not count toward MediumVulns.
  EXPECT_EQ(e->TotalPackages, 5);
  EXPECT_EQ(e->TotalVulnerabilities, 3);
  EXPECT_EQ(e->CriticalVulns, 1);
  EXPECT_EQ(e->HighVulns, 1);
  EXPECT_EQ(e->MediumVulns, 0);
}

// Search texts are LIKE patterns: "%" and "_" are wildcards, a backslash is
// an ordinary character on SQLite and an escape on PostgreSQL, SQLite folds
// ASCII letters only and PostgreSQL folds none. Texts of every length, with and without a literal run long enough
// for an index, must find the same packages however the search is run.
TEST_P(StatsTest, SearchFollowsLikeSemantics) {
  // Names that mix wildcard characters, a backslash, case, non-ASCII letters and digit runs that
  // differ by one character.
  for (auto [eco, name] : std::initializer_list<std::pair<const char*, const char*>>{
           {"npm", "left-pad"}, {"pypi", "Left_Pad"}, {"npm", "50%off"}, {"npm", "back\\slash"},
           {"npm", "naïve"}, {"npm", "NAÏVE"}, {"npm", "ab"}, {"npm", "日本語パッケージ"},
           {"npm", "pk001"}, {"npm", "pk011"}, {"npm", "pk0_1"}}) {
    // The name doubles as the storage path, and each package gets one hit and one byte.
    cached(eco, name, name, 1, 1);
  }
  using Names = std::set<std::string>;
  struct Case {
    const char* query;
    const char* ecosystem;
    Names sqlite, postgres;
  } cases[] = {
      {"left", "", {"left-pad", "Left_Pad"}, {"left-pad"}},
      {"LEFT-PAD", "", {"left-pad"}, {}},
      // The query is matched as written: "%", "_" and "\\" stand for
      // themselves on both engines.
      {"t_p", "", {"Left_Pad"}, {}},
      {"%off", "", {"50%off"}, {"50%off"}},
      {"0%o", "", {"50%off"}, {"50%off"}},
      {"%", "", {"50%off"}, {"50%off"}},
      {"_", "", {"Left_Pad", "pk0_1"}, {"Left_Pad", "pk0_1"}},
      {"pk0_1", "", {"pk0_1"}, {"pk0_1"}},
      {"k\\s", "", {"back\\slash"}, {"back\\slash"}},
      {"\\", "", {"back\\slash"}, {"back\\slash"}},
      {"ï", "", {"naïve"}, {"naïve"}},
      {"NAÏ", "", {"NAÏVE"}, {"NAÏVE"}},
      {"本語", "", {"日本語パッケージ"}, {"日本語パッケージ"}},
      {"ab", "", {"ab"}, {"ab"}},
      {"a", "pypi", {"Left_Pad"}, {"Left_Pad"}},
      {"pad", "npm", {"left-pad"}, {"left-pad"}},
      {"zzz", "", {}, {}},
  };
  for (const Case& c : cases) {
    // Each case holds one expected set per engine. The search must return that set and the count
    // must agree with its size.
    const Names& want = postgres() ? c.postgres : c.sqlite;
    auto found = db->SearchPackages(c.query, c.ecosystem, 100, 0);
    ASSERT_TRUE(found) << c.query << ": " << found.error().Message();
    auto got = names(*found);
    EXPECT_EQ(Names(got.begin(), got.end()), want) << c.query << " in " << c.ecosystem;
    EXPECT_EQ(db->CountSearchResults(c.query, c.ecosystem).value_or(-1), static_cast<int64_t>(want.size()))
        << c.query << " in " << c.ecosystem;
  }
  // An empty query lists all 11 packages.
  auto all = db->SearchPackages("", "", 100, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 11u);
}

// The gem, Gem and rubygems spellings merge into one entry.
TEST_P(StatsTest, PerEcosystemFiguresMergeSpellings) {
  cached("gem", "a", "1", 2, 30);
  cached("Gem", "b", "2", 1, 30);
  cached("rubygems", "c", "3", 0, 10);
  cached("npm", "d", "4", 10, 1);
  // A version whose package row is absent, which is reported under "unattributed".
  ASSERT_TRUE(db->Exec("INSERT INTO versions (purl, package_purl) VALUES ('pkg:x/orphan@1', 'pkg:x/orphan')"));
  ASSERT_TRUE(db->Exec("INSERT INTO metadata_cache (ecosystem, name, storage_path, size) VALUES "
                       "('go', 'x', 'm1', 5), ('golang', 'y', 'm2', 7), ('npm', 'z', 'm3', 100)"));
  auto stats = db->GetEcosystemStats();
  ASSERT_TRUE(stats) << stats.error().Message();
  // Three entries: the merged gem group, npm and unattributed.
  ASSERT_EQ(stats->size(), 3u);
  // Sorted by downloaded bytes: Gem 2*30+30 = 90, npm 10, unattributed 0.
  EXPECT_EQ((*stats)[0].Ecosystem, "Gem");
  // 30+30+10 across the three spellings.
  EXPECT_EQ((*stats)[0].CacheSize, 70);
  EXPECT_EQ((*stats)[0].Packages, 3);
  EXPECT_EQ((*stats)[0].Downloads, 3);
  // Hits times size per file: 2*30 + 1*30 + 0*10 = 90, ahead of npm's 10*1.
  EXPECT_EQ((*stats)[0].DownloadedBytes, 90);
  EXPECT_EQ((*stats)[1].Ecosystem, "npm");
  EXPECT_EQ((*stats)[2].Ecosystem, "unattributed");
  EXPECT_EQ((*stats)[2].Versions, 1);

  auto meta = db->GetMetadataCacheStats();
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->size(), 2u);
  // Ordered by size: npm's 100 comes before go and golang, which merge to 5+7 = 12 over 2 entries.
  EXPECT_EQ((*meta)[0].Ecosystem, "npm");
  EXPECT_EQ((*meta)[1].Ecosystem, "golang");
  EXPECT_EQ((*meta)[1].Entries, 2);
  EXPECT_EQ((*meta)[1].Size, 12);
}

TEST(MergeAliasedEcosystems, NameFollowsTheLargestSingleEntryWhateverTheOrder) {
  std::vector<EcosystemStats> in{{.Ecosystem = "rubygems", .Packages = 1, .CacheSize = 10},
                                 {.Ecosystem = "gem", .Packages = 1, .CacheSize = 30},
                                 {.Ecosystem = "Gem", .Packages = 1, .CacheSize = 30},
                                 {.Ecosystem = "npm", .CacheSize = 1}};
  // Starting from sorted order, next_permutation walks all 24 orderings of the four inputs.
  std::vector<int> order{0, 1, 2, 3};
  do {
    std::vector<EcosystemStats> shuffled;
    for (int i : order) shuffled.push_back(in[i]);
    auto out = mergeAliasedEcosystems(shuffled);
    ASSERT_EQ(out.size(), 2u);
    // The order of the output is not fixed, so the gem group is picked out by elimination.
    const auto& gem = out[0].Ecosystem == "npm" ? out[1] : out[0];
    // gem and Gem tie at 30 bytes, yet the name must be "Gem" for every input order.
    EXPECT_EQ(gem.Ecosystem, "Gem");
    EXPECT_EQ(gem.CacheSize, 70);
    EXPECT_EQ(gem.Packages, 3);
  } while (std::next_permutation(order.begin(), order.end()));
}

// With both tables gone, each artifact query must answer empty or zero rather than fail, while the
// package count still reads the packages table.
TEST_P(StatsTest, WithoutAnArtifactsTableArtifactQueriesAnswerEmpty) {
  ASSERT_TRUE(db->Exec("DROP TABLE artifacts"));
  ASSERT_TRUE(db->Exec("DROP TABLE vulnerabilities"));
  ASSERT_TRUE(db->Exec("INSERT INTO packages (purl, ecosystem, name) VALUES ('pkg:npm/a', 'npm', 'a')"));
  auto s = db->GetCacheStats();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->TotalPackages, 1);
  EXPECT_EQ(s->TotalArtifacts + s->TotalSize + s->TotalHits, 0);
  EXPECT_TRUE(db->GetMostPopularPackages(10).value().empty());
  EXPECT_TRUE(db->GetRecentlyCachedPackages(10).value().empty());
  EXPECT_TRUE(db->SearchPackages("", "", 10, 0).value().empty());
  EXPECT_EQ(db->CountSearchResults("", "").value_or(-1), 0);
  EXPECT_TRUE(db->ListCachedPackages("", "vulns", 10, 0).value().empty());
  EXPECT_EQ(db->CountCachedPackages("npm").value_or(-1), 0);
  EXPECT_TRUE(db->CountCachedPackagesByEcosystem().value().empty());
  EXPECT_EQ(db->GetEnrichmentStats().value().TotalVulnerabilities, 0);
}

// With no vulnerabilities table, sorting by vulns sees a zero count for every package, and the
// ties fall back to name order: a before b.
TEST_P(StatsTest, WithoutVulnerabilitiesEveryCountIsZero) {
  cached("npm", "b", "1", 1, 1);
  cached("npm", "a", "2", 1, 1);
  ASSERT_TRUE(db->Exec("DROP TABLE vulnerabilities"));
  auto list = db->ListCachedPackages("", "vulns", 10, 0);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(names(*list), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*list)[0].VulnCount, 0);
}

}  // namespace
}  // namespace tarnwick::database::testing::stats_test
