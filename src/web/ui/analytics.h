#pragma once
// The analytics page: where the bytes went, per ecosystem, as a donut with
// a legend and a table; the cache figures; the metadata cache; the
// vulnerability overview and the process's own runtime counters. The
// database figures come from the server's statistics caches, so a view
// does not run the heavy queries, and a failing query still shows the last
// figures that could be read, marked as such.
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "store/database/stats.h"
#include "web/ui/pages.h"
#include "web/ui/runtime_view.h"

namespace tarnwick::metrics {
class Gatherer;
}

namespace tarnwick::web {

class UI;

struct AnalyticsTotals {
  int64_t DownloadedBytes = 0;
  std::string Downloaded;
  std::string Downloads;
  std::string CacheSize;
  std::string CachedArtifacts;
  std::string Packages;
  std::string Versions;
  int Ecosystems = 0;
  int ActiveEcosystems = 0;
  std::string Amplification;  // empty when nothing is stored
};

struct EcosystemRow {
  std::string Ecosystem;
  int64_t DownloadedBytes = 0;
  std::string Downloaded;
  std::string Downloads;
  std::string CacheSize;
  std::string AvgArtifactSize;
  std::string Artifacts;
  std::string Packages;
  std::string Versions;
  std::string SharePct;
};

struct DonutSlice {
  int Index = 0;  // colour slot, 0 to 5
  std::string Label;
  std::string Value;
  std::string SharePct;
  std::string Downloads;
  std::string CacheSize;
  std::string Dash;
  std::string Gap;
  std::string Offset;
  bool IsOther = false;
  std::string Members;  // the ecosystems folded into "Other"
};

struct DonutView {
  std::vector<DonutSlice> Slices;
  std::string Size;
  std::string Radius;
  std::string Stroke;
  std::string Center;
  std::string CenterValue;
  std::string CenterLabel;
  bool HasSlices = false;
};

struct MetadataCacheRow {
  std::string Ecosystem;
  std::string Entries;
  std::string Size;
  std::string SharePct;
};

struct MetadataCacheView {
  bool Enabled = false;
  bool Failed = false;
  std::string Entries;
  std::string Size;
  std::vector<MetadataCacheRow> Rows;
};

struct AnalyticsData {
  AnalyticsTotals Totals;
  DonutView Donut;
  EnrichmentStatsView EnrichmentStats;
  std::vector<EcosystemRow> Ecosystems;
  MetadataCacheView Metadata;
  RuntimeView Runtime;
  bool StatsFailed = false;
  bool StatsStale = false;
  std::string StatsAge;
};

// The ring's circumference, 2π × 104.
inline constexpr double kDonutCircumference = 653.451271946677;

std::vector<EcosystemRow> analyticsView(const std::vector<database::EcosystemStats>& stats, AnalyticsTotals& totals);
DonutView donutView(const std::vector<database::EcosystemStats>& stats, int64_t totalBytes,
                    const std::string& totalText);
// Dash, Gap and Offset of every slice: slices[i] stands for active[i], and
// a slice past them for everything in folded.
void applyDonutGeometry(std::vector<DonutSlice>& slices, const std::vector<database::EcosystemStats>& active,
                        const std::vector<database::EcosystemStats>& folded, int64_t totalBytes);
MetadataCacheView metadataCacheView(const std::vector<database::MetadataCacheStats>& stats, bool enabled);

// part of whole in percent with one decimal; "0.0" when whole is not above 0.
std::string percentOf(int64_t part, int64_t whole);
// As percentOf, but a real share too small to show reads "<0.1".
std::string formatPercent(int64_t part, int64_t whole);
// The shortest decimal text that reads back as v, never with an exponent.
std::string formatGeometry(double v);

// The view the "analytics" page is rendered over.
View analyticsPageView(View page, const AnalyticsData& d);

void handleAnalytics(UI& ui, net::ResponseWriter& w, net::Request& r);
// The same with the clock for the snapshot's age and the metrics to show.
void serveAnalytics(UI& ui, net::ResponseWriter& w, net::Request& r, base::Time now, const metrics::Gatherer* gatherer);

}  // namespace tarnwick::web
