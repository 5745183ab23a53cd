// The analytics page: the donut's numbers as the SVG carries them, shares,
// the folding of small ecosystems into "Other", and the page over
// statistics caches that succeed, fail after a success, or fail from the
// start.
#include "web/ui/analytics.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/sources.h"
#include "server/stats.h"
#include "store/database/db.h"
#include "support/response_recorder.h"
#include "support/temp_dir.h"
#include "web/ui/ui.h"

namespace tarnwick::web {
namespace analytics_test {

using database::EcosystemStats;
using database::MetadataCacheStats;

// Counts one download when any bytes were downloaded and none otherwise. So the "Other" slice's
// Downloads below equals the number of folded ecosystems that have bytes.
EcosystemStats eco(std::string name, int64_t bytes, int64_t cacheSize = 0, int64_t artifacts = 0) {
  return {.Ecosystem = std::move(name), .Artifacts = artifacts, .CacheSize = cacheSize, .Downloads = bytes > 0 ? 1 : 0,
          .DownloadedBytes = bytes};
}

// Sums DownloadedBytes over every entry, giving the whole that each donutView call below divides
// by; entries with no downloads add nothing.
int64_t total(const std::vector<EcosystemStats>& s) {
  int64_t t = 0;
  for (const auto& e : s) t += e.DownloadedBytes;
  return t;
}

// The expected strings fit a ring of circumference 2π·104 ≈ 653.4513. Each slice's arc is its byte
// share, its dash is that arc less 2, its gap is the circumference less the dash, and its offset
// is minus the sum of earlier arcs, written "-0" for the first. Halves: arc 326.7256, dash
// 324.7256, gap 328.7256, second offset −326.7256. Three to one: 0.75·653.4513 = 490.0885, dash
// 488.0885, gap 165.3628. A slice below the minimum takes an arc of 3.5 with dash 1.5.
TEST(AnalyticsDonut, GeometryByteForByte) {
  struct slice {
    std::string dash, gap, offset, share;
  };
  struct Case {
    std::string name;
    std::vector<EcosystemStats> stats;
    std::vector<slice> want;
  };
  for (const Case& c : std::vector<Case>{
           {"halves", {eco("npm", 100), eco("pypi", 100)},
            {{"324.7256359733385", "328.7256359733385", "-0", "50.0"},
             {"324.7256359733385", "328.7256359733385", "-326.7256359733385", "50.0"}}},
           {"three to one", {eco("npm", 3), eco("pypi", 1)},
            {{"488.08845396000777", "165.36281798666926", "-0", "75.0"},
             {"161.36281798666926", "492.08845396000777", "-490.08845396000777", "25.0"}}},
           // A byte against a gibibyte is drawn at the minimum length and
           // shown as a share too small to print; the statistics' order
           // decides the slices' order, not their size.
           {"tiny first", {eco("cargo", 1), eco("npm", int64_t{1} << 30)},
            {{"1.5", "651.951271946677", "-0", "<0.1"}, {"647.951271946677", "5.5", "-3.5", "100.0"}}},
           // Two minimum slices push the ring past its circumference; the
           // largest slice alone gives the excess back.
           {"excess", {eco("cargo", 1), eco("gem", 1), eco("npm", int64_t{1} << 30)},
            {{"1.5", "651.951271946677", "-0", "<0.1"},
             {"1.5", "651.951271946677", "-3.5", "<0.1"},
             {"644.451271946677", "9", "-7", "100.0"}}},
       }) {
    // The third argument is expected back unchanged as CenterValue.
    DonutView d = donutView(c.stats, total(c.stats), "text");
    ASSERT_TRUE(d.HasSlices) << c.name;
    // Checking the count first keeps both c.want[i] and d.Slices[i] in range inside the loop.
    ASSERT_EQ(d.Slices.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(d.Slices[i].Dash, c.want[i].dash) << c.name << " " << i;
      EXPECT_EQ(d.Slices[i].Gap, c.want[i].gap) << c.name << " " << i;
      EXPECT_EQ(d.Slices[i].Offset, c.want[i].offset) << c.name << " " << i;
      EXPECT_EQ(d.Slices[i].SharePct, c.want[i].share) << c.name << " " << i;
      // Index follows position, so slices are numbered from 0 in statistics order.
      EXPECT_EQ(d.Slices[i].Index, static_cast<int>(i));
    }
    // The frame is the same in every case: the centre 130 is half the 260 size, and the radius 104
    // plus half the 30 stroke reaches 119, inside that half.
    EXPECT_EQ(d.Size, "260");
    EXPECT_EQ(d.Radius, "104");
    EXPECT_EQ(d.Stroke, "30");
    EXPECT_EQ(d.Center, "130");
    EXPECT_EQ(d.CenterValue, "text");
    EXPECT_EQ(d.CenterLabel, "accumulated download size");
  }
}

// Six active ecosystems get one slice each. With seven active, the five largest keep their slices
// and the rest share an "Other" slice, so the count stays six.
TEST(AnalyticsDonut, SevenActiveFoldTwoIntoOtherSixDoNot) {
  std::vector<EcosystemStats> six = {eco("npm", 600, 10), eco("pypi", 500, 20), eco("oci", 400),
                                     eco("cargo", 300),   eco("gem", 200),      eco("deb", 100, 7)};
  DonutView d6 = donutView(six, total(six), "");
  ASSERT_EQ(d6.Slices.size(), 6u);
  // Ids are shown through their display labels: "oci" appears as "container" and "deb" as
  // "debian".
  EXPECT_EQ(d6.Slices[2].Label, "container");
  EXPECT_EQ(d6.Slices[5].Label, "debian");
  EXPECT_FALSE(d6.Slices[5].IsOther);

  std::vector<EcosystemStats> seven = six;
  seven.push_back(eco("hex", 50, 5));
  // idle has 999 bytes cached but no downloads, so it is left out as a slice and from Other. That
  // is why Other's cache is 7 + 5 = 12 B, not 1011 B.
  seven.push_back(eco("idle", 0, 999));  // nothing downloaded: no slice, not a member
  DonutView d7 = donutView(seven, total(seven), "");
  ASSERT_EQ(d7.Slices.size(), 6u);
  // Other folds debian (100 B, cache 7) and hex (50 B, cache 5): value 150 B and two downloads.
  // Its share is 150 / 2150 = 6.98%, shown "7.0", where 2150 sums all seven active entries.
  const DonutSlice& other = d7.Slices[5];
  EXPECT_EQ(other.Index, 5);
  EXPECT_EQ(other.Label, "Other");
  EXPECT_TRUE(other.IsOther);
  EXPECT_EQ(other.Members, "debian, hex");
  EXPECT_EQ(other.Value, "150 B");
  EXPECT_EQ(other.CacheSize, "12 B");
  EXPECT_EQ(other.Downloads, "2");
  EXPECT_EQ(other.SharePct, "7.0");
  // gem keeps its own slice at index 4 as the fifth largest.
  EXPECT_EQ(d7.Slices[4].Label, "gem");

  // Entries with no downloaded bytes, or no entries at all, give no slices; the page then draws no
  // ring.
  EXPECT_FALSE(donutView({eco("npm", 0, 10)}, 0, "0 B").HasSlices);
  EXPECT_FALSE(donutView({}, 0, "0 B").HasSlices);
}

// percentOf and formatPercent agree except on a nonzero share that rounds to zero. 1/2001 is
// 0.04998%, which percentOf prints "0.0" and formatPercent "<0.1". A zero whole gives "0.0" rather
// than a division by zero.
TEST(AnalyticsFigures, PercentagesTotalsAndRows) {
  struct Case {
    int64_t part, whole;
    std::string_view percentOf, formatPercent;
  };
  for (const Case& c : std::initializer_list<Case>{{0, 0, "0.0", "0.0"},
                                                   {5, 0, "0.0", "0.0"},
                                                   {0, 10, "0.0", "0.0"},
                                                   {1, 3, "33.3", "33.3"},
                                                   {2, 3, "66.7", "66.7"},
                                                   {1, 1000, "0.1", "0.1"},
                                                   {1, 2001, "0.0", "<0.1"},
                                                   {10, 10, "100.0", "100.0"}}) {
    EXPECT_EQ(percentOf(c.part, c.whole), c.percentOf) << c.part << "/" << c.whole;
    EXPECT_EQ(formatPercent(c.part, c.whole), c.formatPercent) << c.part << "/" << c.whole;
  }

  std::vector<EcosystemStats> stats = {
      {.Ecosystem = "npm", .Packages = 1200, .Versions = 3400, .Artifacts = 3, .CacheSize = 1000, .Downloads = 9,
       .DownloadedBytes = 3072},
      {.Ecosystem = "pypi", .Packages = 1, .Versions = 1, .Artifacts = 2, .CacheSize = 0, .Downloads = 0,
       .DownloadedBytes = 0},
      {.Ecosystem = "cran", .Packages = 1, .Versions = 0, .Artifacts = 0, .CacheSize = 24, .Downloads = 0,
       .DownloadedBytes = 0},
  };
  // analyticsView fills the totals through its second argument and returns one row per entry, in
  // input order.
  AnalyticsTotals t;
  std::vector<EcosystemRow> rows = analyticsView(stats, t);
  // Only npm downloaded anything: 3072 B = 3 × 1024, shown "3.0 KB" in 1024-byte units.
  EXPECT_EQ(t.DownloadedBytes, 3072);
  EXPECT_EQ(t.Downloaded, "3.0 KB");
  EXPECT_EQ(t.Downloads, "9");
  // Cache 1000 + 0 + 24 = 1024 B gives "1.0 KB", and artifacts 3 + 2 + 0 = 5. Packages and
  // versions are summed and grouped by thousands.
  EXPECT_EQ(t.CacheSize, "1.0 KB");
  EXPECT_EQ(t.CachedArtifacts, "5");
  EXPECT_EQ(t.Packages, "1,202");
  EXPECT_EQ(t.Versions, "3,401");
  EXPECT_EQ(t.Ecosystems, 3);
  // Ecosystems counts every entry; ActiveEcosystems counts only those with downloads.
  EXPECT_EQ(t.ActiveEcosystems, 1);
  // Downloaded over cached bytes: 3072 / 1024 prints "3.0x".
  EXPECT_EQ(t.Amplification, "3.0x");
  ASSERT_EQ(rows.size(), 3u);
  // npm averages 1000 / 3 = 333.3 B per artifact, cut to whole bytes. With no artifacts the
  // average is 0 B instead of a division by zero.
  EXPECT_EQ(rows[0].AvgArtifactSize, "333 B") << "whole bytes, rounded down";
  EXPECT_EQ(rows[1].AvgArtifactSize, "0 B") << "artifacts without bytes";
  EXPECT_EQ(rows[2].AvgArtifactSize, "0 B") << "no artifacts";
  // Row shares are of downloaded bytes, and npm holds all 3072.
  EXPECT_EQ(rows[0].SharePct, "100.0");
  EXPECT_EQ(rows[1].SharePct, "0.0");
  EXPECT_EQ(rows[0].Versions, "3,400");

  // No entries give no rows and no ratio, so Amplification stays an empty string.
  AnalyticsTotals empty;
  EXPECT_TRUE(analyticsView({}, empty).empty());
  EXPECT_EQ(empty.Amplification, "");
  EXPECT_EQ(empty.Ecosystems, 0);

  // Each entry gives ecosystem, entry count and size. The rows are still built while caching is
  // reported off, and Failed stays false for a list that loaded.
  MetadataCacheView m = metadataCacheView({{"npm", 1500, 3 * 1024}, {"pypi", 2, 1}}, false);
  EXPECT_FALSE(m.Enabled);
  EXPECT_FALSE(m.Failed);
  // 1500 + 2 = 1502 entries; 3072 + 1 = 3073 B, shown "3.0 KB".
  EXPECT_EQ(m.Entries, "1,502");
  EXPECT_EQ(m.Size, "3.0 KB");
  ASSERT_EQ(m.Rows.size(), 2u);
  // Shares are of size: 3072 / 3073 = 99.97% rounds to "100.0", and 1 / 3073 = 0.03% shows as
  // "<0.1".
  EXPECT_EQ(m.Rows[0].SharePct, "100.0");
  EXPECT_EQ(m.Rows[1].SharePct, "<0.1");
  EXPECT_EQ(m.Rows[1].Size, "1 B");
}

// The page over a real database and statistics caches whose loads the test
// scripts, with the caches' clock in its hands.
class AnalyticsPage : public ::testing::Test {
 protected:
  // Each test opens a new database file in its own temporary directory. deps then holds pointers
  // into this fixture, which must outlive every UI built from it.
  void SetUp() override {
    auto opened = database::OpenOrCreate((dir.path() / "proxy.db").string());
    ASSERT_TRUE(opened) << opened.error().Message();
    db = std::move(*opened);
    deps.cfg = &cfg;
    deps.db = db.get();
    deps.ecoStats = &ecoStats;
    deps.metaStats = &metaStats;
    deps.sources = &sources;
  }

  // Each call builds a new UI; now is the time the page measures a stale snapshot's age against.
  std::string page(base::Time now = base::Now()) {
    // Past every cache's lifetime: each view loads anew.
    mono += std::chrono::hours(1);
    auto ui = std::make_shared<UI>(deps);
    net::Request r;
    r.Method = "GET";
    r.RequestURI = r.Path = "/ui/analytics";
    testsupport::Recorder w;
    serveAnalytics(*ui, w, r, now, nullptr);
    // Every scenario here, failed queries included, is expected to answer 200 and report problems
    // in the body.
    EXPECT_EQ(w.code, 200);
    return w.body;
  }

  static bool has(const std::string& body, std::string_view part) { return body.find(part) != std::string::npos; }

  tarnwick::testing::TempDir dir;
  database::DBPtr db;
  config::Config cfg;
  server::uiServices deps;
  // Monotonic time starts at its zero value and moves only in page().
  base::MonoTime mono{};
  // Reads mono through this at call time, so the caches see each advance. Members are built in
  // declaration order, so clock, ecoResult and metaResult exist before the caches that use them.
  std::function<base::MonoTime()> clock = [this] { return mono; };
  // Both start as empty successful lists. A test replaces them with data or a failure before
  // calling page(), and the next load returns whatever they hold then.
  base::Result<std::vector<EcosystemStats>> ecoResult = std::vector<EcosystemStats>{};
  base::Result<std::vector<MetadataCacheStats>> metaResult = std::vector<MetadataCacheStats>{};
  // Each load returns ecoResult as it stands; a loaded list lives 60 seconds on the fixture clock.
  server::statsCache<EcosystemStats> ecoStats{[this](database::DB&) { return ecoResult; }, std::chrono::seconds(60),
                                              clock};
  server::statsCache<MetadataCacheStats> metaStats{[this](database::DB&) { return metaResult; },
                                                   std::chrono::seconds(60), clock};
  server::sourceTracker sources;
};

// No stats, metadata caching off, no vulnerabilities and request sources off: every section shows
// its empty or off text, and neither donut nor tooltip script is written.
TEST_F(AnalyticsPage, AnEmptyCache) {
  std::string body = page();
  EXPECT_TRUE(has(body, "<title>Analytics · tarnwick proxy</title>"));
  EXPECT_TRUE(has(body, "across 0 ecosystems."));
  EXPECT_TRUE(has(body, "Nothing has been served from cache yet"));
  EXPECT_TRUE(has(body, "No packages cached yet"));
  EXPECT_TRUE(has(body, "No metadata cached yet"));
  EXPECT_TRUE(has(body, "Metadata caching is off"));
  EXPECT_FALSE(has(body, "id=\"amplification\""));
  EXPECT_FALSE(has(body, "id=\"stale-banner\""));
  EXPECT_FALSE(has(body, "Security Overview"));
  EXPECT_FALSE(has(body, "<svg id=\"donut\""));
  EXPECT_FALSE(has(body, "donut-tooltip")) << "no ring, no script";
  EXPECT_TRUE(has(body, "id=\"runtime\""));
  EXPECT_TRUE(has(body, "Per-caller addresses are off."));
}

TEST_F(AnalyticsPage, FiguresThenAStaleSnapshotWithItsAge) {
  ecoResult = std::vector<EcosystemStats>{{.Ecosystem = "npm", .Packages = 2, .Versions = 3, .Artifacts = 4,
                                           .CacheSize = 1024, .Downloads = 7, .DownloadedBytes = 2048},
                                          {.Ecosystem = "<img src=x onerror=alert(1)>", .Packages = 1, .Versions = 1,
                                           .Artifacts = 1, .CacheSize = 1, .Downloads = 1, .DownloadedBytes = 1}};
  // With metadata caching on, the page lists cached documents instead of the off notice.
  cfg.CacheMetadata = true;
  metaResult = std::vector<MetadataCacheStats>{{"npm", 3, 300}};
  std::string fresh = page();
  EXPECT_TRUE(has(fresh, "across 2 ecosystems."));
  // npm's 2048 bytes against 1 take the circumference less the other slice's minimum 3.5 and the
  // gap of 2: 653.4513 − 5.5 = 647.9513.
  EXPECT_TRUE(has(fresh, "stroke-dasharray=\"647.951271946677 5.5\" stroke-dashoffset=\"-0\""));
  // 2049 downloaded bytes over 1025 cached is 1.999, printed "2.0x".
  EXPECT_TRUE(has(fresh, "The cache has served 2.0x the bytes it currently stores."));
  // The link's '=' and '&' come out as &#61; and &amp;, as the URL attribute escaper writes them.
  EXPECT_TRUE(has(fresh, "href=\"/ui/packages?ecosystem&#61;npm&amp;sort&#61;hits\""));
  // 2048 of 2049 bytes is 99.95%, rounded to "100.0".
  EXPECT_TRUE(has(fresh, "<title>npm: 2.0 KB (100.0%)</title>"));
  // The markup name must appear only escaped, never as a raw tag.
  EXPECT_FALSE(has(fresh, "<img src=x"));
  EXPECT_TRUE(has(fresh, "Cached documents"));
  EXPECT_FALSE(has(fresh, "Metadata caching is off"));
  EXPECT_FALSE(has(fresh, "id=\"stale-banner\""));

  // Both loads now fail; the caches are expected to keep the earlier lists as a stale snapshot.
  ecoResult = base::Fail("database is locked");
  metaResult = base::Fail("database is locked");
  // Rendering with now two hours after the snapshot was taken makes its age read "2 hours ago".
  std::string stale = page(base::Now() + std::chrono::hours(2));
  EXPECT_TRUE(has(stale, "Figures may be out of date."));
  EXPECT_TRUE(has(stale, "(from 2 hours ago)"));
  EXPECT_TRUE(has(stale, "<svg id=\"donut\"")) << "the last figures are still drawn";
  EXPECT_TRUE(has(stale, "Cached documents")) << "the metadata cache keeps its last list too";
}

// With no earlier successful load there is no snapshot, so each section shows its failure text and
// no stale banner appears.
TEST_F(AnalyticsPage, FailingFromTheStart) {
  ecoResult = base::Fail("no such table: artifacts");
  metaResult = base::Fail("no such table: metadata_cache");
  std::string body = page();
  EXPECT_TRUE(has(body, "Download figures are unavailable — the database query failed. Check the proxy logs."));
  EXPECT_TRUE(has(body, "The per-ecosystem query failed, so this table is unavailable. Check the proxy logs."));
  EXPECT_TRUE(has(body, "The metadata cache query failed, so these figures are unavailable. Check the proxy logs."));
  EXPECT_FALSE(has(body, "id=\"stale-banner\"")) << "no snapshot to be stale";
}

TEST_F(AnalyticsPage, RequestSourcesOnlyWhenAskedFor) {
  for (int i = 0; i < 20; ++i) sources.Record(fmt::format("10.0.0.{}", i), "npm", 100 + i);
  // Sources are recorded, but with the setting off by default no address is shown.
  std::string off = page();
  EXPECT_TRUE(has(off, "Per-caller addresses are off."));
  EXPECT_FALSE(has(off, "10.0.0.19"));

  cfg.UIRequestSources = true;
  std::string on = page();
  size_t rows = 0;
  // Counts each occurrence of the row cell's class; searching from at + 1 moves past the previous
  // match.
  for (size_t at = on.find("font-mono text-xs break-all\">"); at != std::string::npos;
       at = on.find("font-mono text-xs break-all\">", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 16u) << "15 callers and the overflow row";
  EXPECT_TRUE(has(on, "10.0.0.19")) << "the busiest first";
  EXPECT_FALSE(has(on, ">10.0.0.4<"));
  // 20 tracked less 15 shown leaves 5.
  EXPECT_TRUE(has(on, "5 not shown"));
  EXPECT_TRUE(has(on, "20 tracked"));
}

TEST_F(AnalyticsPage, VulnerabilitiesShowTheSecurityOverview) {
  // Rows go straight into the database table, not through the stats caches: one critical and one
  // low.
  ASSERT_TRUE(db->Exec("INSERT INTO vulnerabilities (vuln_id, ecosystem, package_name, severity) VALUES "
                       "('V1', 'npm', 'a', 'critical'), ('V2', 'npm', 'a', 'low')"));
  std::string body = page();
  EXPECT_TRUE(has(body, "Security Overview"));
  // The critical count is read from the cell marked with its severity.
  EXPECT_TRUE(has(body, "data-severity=\"critical\">1<"));
  EXPECT_TRUE(has(body, "2 vulnerabilities tracked across"));
}

}  // namespace analytics_test
}  // namespace tarnwick::web
