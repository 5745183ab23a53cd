/*
 * Builds the analytics page from the server's per-ecosystem and metadata-cache statistics and the
 * process's runtime metrics. analyticsView sums the ecosystems into totals and formats one row
 * each. donutView keeps the ecosystems with downloaded bytes, folds any past the fifth into one
 * "Other" slice, and has applyDonutGeometry lay out each slice's dash on the ring. serveAnalytics
 * gathers every source, noting failures instead of stopping, then analyticsPageView copies the
 * results into the page's View. The totals must exist before donutView runs, since it takes its
 * centre text and byte total from them.
 */
#include "web/ui/analytics.h"

#include <charconv>

#include <fmt/format.h>

#include "base/url.h"
#include "core/metrics/metrics.h"
#include "core/metrics/snapshot.h"
#include "server/format.h"
#include "server/sources.h"
#include "store/database/db.h"
#include "store/outage.h"
#include "web/ui/ecosystems.h"
#include "web/ui/ui.h"

namespace tarnwick::web {

using database::EcosystemStats;
using server::formatCount;
using server::formatSize;

namespace {

// kSliceGap is the empty ring length after each slice, kMinSlice the shortest dash any slice is
// drawn with, and kMaxSlices caps the slice count, the last slot going to "Other" when more
// ecosystems are active.
constexpr double kSliceGap = 2;
constexpr double kMinSlice = 1.5;
constexpr size_t kMaxSlices = 6;

// The donut's names: "deb" and "oci" read as they do on the badges.
std::string sliceLabel(std::string_view ecosystem) {
  if (ecosystem == "deb") return "debian";
  if (ecosystem == "oci") return "container";
  return std::string(ecosystem);
}

}  // namespace

// Example: part 1 of whole 3 gives "33.3"; a whole of zero or below returns "0.0" rather than
// dividing by it.
std::string percentOf(int64_t part, int64_t whole) {
  if (whole <= 0) return "0.0";
  return fmt::format("{:.1f}", static_cast<double>(part) / static_cast<double>(whole) * 100);
}

// Example: part 1 of whole 10000 is 0.01%, which percentOf prints as "0.0", so it becomes "<0.1";
// a part of 0 keeps "0.0".
std::string formatPercent(int64_t part, int64_t whole) {
  std::string p = percentOf(part, whole);
  if (p == "0.0" && part > 0 && whole > 0) return "<0.1";
  return p;
}

// to_chars in fixed form with no precision writes the shortest text that reads back as v, e.g.
// 161.5 gives "161.5". The 400-byte buffer holds the longest fixed form a double can take, and a
// conversion error falls back to "0".
std::string formatGeometry(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// Two passes: the first sums every ecosystem, so the second can give each row its share of the
// summed downloaded bytes. An ecosystem counts as active only with downloaded bytes above zero.
std::vector<EcosystemRow> analyticsView(const std::vector<EcosystemStats>& stats, AnalyticsTotals& totals) {
  int64_t bytes = 0, downloads = 0, artifacts = 0, packages = 0, versions = 0, cacheSize = 0;
  int active = 0;
  for (const EcosystemStats& e : stats) {
    bytes += e.DownloadedBytes;
    downloads += e.Downloads;
    artifacts += e.Artifacts;
    packages += e.Packages;
    versions += e.Versions;
    cacheSize += e.CacheSize;
    if (e.DownloadedBytes > 0) ++active;
  }
  totals.DownloadedBytes = bytes;
  totals.Downloaded = formatSize(bytes);
  totals.Downloads = formatCount(downloads);
  totals.CachedArtifacts = formatCount(artifacts);
  totals.Packages = formatCount(packages);
  totals.Versions = formatCount(versions);
  totals.CacheSize = formatSize(cacheSize);
  totals.Ecosystems = static_cast<int>(stats.size());
  totals.ActiveEcosystems = active;
  totals.Amplification.clear();
  // Amplification is bytes served over bytes stored, e.g. 30 GB served from a 10 GB cache reads
  // "3.0x"; with nothing stored it stays empty and no division happens.
  if (cacheSize > 0) {
    totals.Amplification = fmt::format("{:.1f}x", static_cast<double>(bytes) / static_cast<double>(cacheSize));
  }
  std::vector<EcosystemRow> rows;
  rows.reserve(stats.size());
  for (const EcosystemStats& e : stats) {
    // The average artifact size uses integer division and reads "0 B" when there are no artifacts.
    rows.push_back({.Ecosystem = e.Ecosystem,
                    .DownloadedBytes = e.DownloadedBytes,
                    .Downloaded = formatSize(e.DownloadedBytes),
                    .Downloads = formatCount(e.Downloads),
                    .CacheSize = formatSize(e.CacheSize),
                    .AvgArtifactSize = e.Artifacts > 0 ? formatSize(e.CacheSize / e.Artifacts) : "0 B",
                    .Artifacts = formatCount(e.Artifacts),
                    .Packages = formatCount(e.Packages),
                    .Versions = formatCount(e.Versions),
                    .SharePct = formatPercent(e.DownloadedBytes, bytes)});
  }
  return rows;
}

// The fixed sizes belong together: a 260 box centred at 130, a radius of 104 that
// kDonutCircumference is computed from, and a 30-wide stroke. Slices keep the order of stats.
DonutView donutView(const std::vector<EcosystemStats>& stats, int64_t totalBytes, const std::string& totalText) {
  DonutView d{.Size = "260",
              .Radius = "104",
              .Stroke = "30",
              .Center = "130",
              .CenterValue = totalText,
              .CenterLabel = "accumulated download size"};
  std::vector<EcosystemStats> active;
  for (const EcosystemStats& e : stats) {
    if (e.DownloadedBytes > 0) active.push_back(e);
  }
  // With no active ecosystem or no total, the donut comes back with no slices and HasSlices false.
  if (active.empty() || totalBytes <= 0) return d;
  std::vector<EcosystemStats> folded;
  // Example: eight active ecosystems keep five own slices (indexes 0 to 4) and fold three into
  // "Other" at index 5; exactly six are all drawn and no "Other" appears.
  if (active.size() > kMaxSlices) {
    folded.assign(active.begin() + kMaxSlices - 1, active.end());
    active.resize(kMaxSlices - 1);
  }
  for (size_t i = 0; i < active.size(); ++i) {
    const EcosystemStats& e = active[i];
    d.Slices.push_back({.Index = static_cast<int>(i),
                        .Label = sliceLabel(e.Ecosystem),
                        .Value = formatSize(e.DownloadedBytes),
                        .SharePct = formatPercent(e.DownloadedBytes, totalBytes),
                        .Downloads = formatCount(e.Downloads),
                        .CacheSize = formatSize(e.CacheSize)});
  }
  // The folded slice sums bytes, downloads and cache size and lists its members, comma-separated,
  // by their donut labels.
  if (!folded.empty()) {
    int64_t bytes = 0, downloads = 0, cacheSize = 0;
    std::string members;
    for (const EcosystemStats& e : folded) {
      bytes += e.DownloadedBytes;
      downloads += e.Downloads;
      cacheSize += e.CacheSize;
      if (!members.empty()) members += ", ";
      members += sliceLabel(e.Ecosystem);
    }
    d.Slices.push_back({.Index = static_cast<int>(kMaxSlices - 1),
                        .Label = "Other",
                        .Value = formatSize(bytes),
                        .SharePct = formatPercent(bytes, totalBytes),
                        .Downloads = formatCount(downloads),
                        .CacheSize = formatSize(cacheSize),
                        .IsOther = true,
                        .Members = std::move(members)});
  }
  // Geometry comes last because it writes into slices by index, matching slice i to active[i] and
  // the one after to folded.
  applyDonutGeometry(d.Slices, active, folded, totalBytes);
  d.HasSlices = true;
  return d;
}

// Each slice's length is its share of the circumference less the gap, floored at kMinSlice.
// Example: a total of 1000 bytes and a slice of 250 gives 250 × 653.45 / 1000 − 2 ≈ 161.36; a
// slice of 1 byte gives a negative length, raised to 1.5.
void applyDonutGeometry(std::vector<DonutSlice>& slices, const std::vector<EcosystemStats>& active,
                        const std::vector<EcosystemStats>& folded, int64_t totalBytes) {
  const double C = kDonutCircumference;
  const double T = static_cast<double>(totalBytes);
  int64_t foldedBytes = 0;
  for (const EcosystemStats& e : folded) foldedBytes += e.DownloadedBytes;
  std::vector<double> lengths(slices.size());
  size_t largest = 0;
  for (size_t i = 0; i < slices.size(); ++i) {
    int64_t value = i < active.size() ? active[i].DownloadedBytes : foldedBytes;
    double len = static_cast<double>(value) * C / T - kSliceGap;
    lengths[i] = len < kMinSlice ? kMinSlice : len;
    // The strict comparison keeps the first of equally long slices as the largest.
    if (lengths[i] > lengths[largest]) largest = i;
  }
  // Slices raised to the minimum can push the ring past its circumference;
  // the largest slice alone gives the excess back.
  double used = 0;
  // Example: if lengths plus gaps sum to 660 on a 653.45 ring, the largest slice gives up 6.55,
  // though never below kMinSlice.
  for (double len : lengths) used += len + kSliceGap;
  double excess = used - C;
  if (excess > 0 && !lengths.empty()) lengths[largest] = std::max(kMinSlice, lengths[largest] - excess);
  double running = 0;
  // Gap fills the rest of the circumference, so a slice's dash is drawn once around the ring;
  // Offset moves its start back by every length and gap before it, so slices follow one another.
  for (size_t i = 0; i < slices.size(); ++i) {
    slices[i].Dash = formatGeometry(lengths[i]);
    slices[i].Gap = formatGeometry(C - lengths[i]);
    slices[i].Offset = formatGeometry(-running);
    running += lengths[i] + kSliceGap;
  }
}

// Totals come first so each row's share is of the summed size. Failed is left false here and set
// by the caller.
MetadataCacheView metadataCacheView(const std::vector<database::MetadataCacheStats>& stats, bool enabled) {
  MetadataCacheView v{.Enabled = enabled};
  int64_t entries = 0, size = 0;
  for (const auto& m : stats) {
    entries += m.Entries;
    size += m.Size;
  }
  v.Entries = formatCount(entries);
  v.Size = formatSize(size);
  for (const auto& m : stats) {
    v.Rows.push_back({m.Ecosystem, formatCount(m.Entries), formatSize(m.Size), formatPercent(m.Size, size)});
  }
  return v;
}

// Each ecosystem row links to the package list filtered to that ecosystem and sorted by hits; a
// slice's Title reads "<label>: <value> (<share>%)".
View analyticsPageView(View v, const AnalyticsData& d) {
  const AnalyticsTotals& t = d.Totals;
  View totals;
  totals.Text("Downloaded", t.Downloaded).Text("Downloads", t.Downloads).Text("CacheSize", t.CacheSize);
  totals.Text("CachedArtifacts", t.CachedArtifacts).Text("Packages", t.Packages).Text("Versions", t.Versions);
  totals.Text("Ecosystems", std::to_string(t.Ecosystems)).Flag("OneEcosystem", t.Ecosystems == 1);
  totals.Text("ActiveEcosystems", std::to_string(t.ActiveEcosystems));
  totals.Flag("HasAmplification", !t.Amplification.empty()).Text("Amplification", t.Amplification);
  v.Set("Totals", std::move(totals));

  View donut;
  const DonutView& dv = d.Donut;
  donut.Flag("HasSlices", dv.HasSlices);
  donut.Attr("Size", dv.Size).Attr("Radius", dv.Radius).Attr("Stroke", dv.Stroke).Attr("Center", dv.Center);
  donut.Text("CenterValue", dv.CenterValue).Text("CenterLabel", dv.CenterLabel);
  std::vector<View> slices;
  for (const DonutSlice& s : dv.Slices) {
    View sv;
    sv.Attr("Index", std::to_string(s.Index)).Text("Label", s.Label).Text("Value", s.Value);
    sv.Text("SharePct", s.SharePct).Text("Downloads", s.Downloads).Text("CacheSize", s.CacheSize);
    sv.Attr("Dash", s.Dash).Attr("Gap", s.Gap).Attr("Offset", s.Offset);
    sv.Flag("IsOther", s.IsOther).Text("Members", s.Members);
    sv.Attr("Title", fmt::format("{}: {} ({}%)", s.Label, s.Value, s.SharePct));
    slices.push_back(std::move(sv));
  }
  donut.List("Slices", std::move(slices));
  v.Set("Donut", std::move(donut));

  std::vector<View> rows;
  for (const EcosystemRow& e : d.Ecosystems) {
    View r;
    r.Set("Badge", ecosystemBadge(e.Ecosystem));
    base::Values q;
    q.Set("ecosystem", e.Ecosystem);
    q.Set("sort", "hits");
    r.URL("Href", "/ui/packages?" + q.Encode());
    r.Text("Downloaded", e.Downloaded).Text("SharePct", e.SharePct).Text("Downloads", e.Downloads);
    r.Text("CacheSize", e.CacheSize).Text("Artifacts", e.Artifacts).Text("AvgArtifactSize", e.AvgArtifactSize);
    r.Text("Packages", e.Packages).Text("Versions", e.Versions);
    rows.push_back(std::move(r));
  }
  v.List("Ecosystems", std::move(rows));

  View meta;
  const MetadataCacheView& m = d.Metadata;
  meta.Flag("Enabled", m.Enabled).Flag("Failed", m.Failed).Text("Entries", m.Entries).Text("Size", m.Size);
  std::vector<View> mrows;
  for (const MetadataCacheRow& row : m.Rows) {
    View r;
    r.Set("Badge", ecosystemBadge(row.Ecosystem));
    r.Text("Entries", row.Entries).Text("Size", row.Size).Text("SharePct", row.SharePct);
    mrows.push_back(std::move(r));
  }
  meta.Flag("HasRows", !m.Rows.empty()).List("Rows", std::move(mrows));
  v.Set("Metadata", std::move(meta));

  v.Set("EnrichmentStats", securityOverviewView(d.EnrichmentStats));
  v.Flag("StatsFailed", d.StatsFailed).Flag("StatsStale", d.StatsStale);
  v.Flag("HasStatsAge", !d.StatsAge.empty()).Text("StatsAge", d.StatsAge);
  return v;
}

// A source whose dependency is null is skipped and its section stays empty. A failed statistics
// read is logged only when outage::Noted returns false for it, and the page is still drawn with
// what was read.
void serveAnalytics(UI& ui, net::ResponseWriter& w, net::Request& r, base::Time now,
                    const metrics::Gatherer* gatherer) {
  const auto& deps = ui.deps();
  const base::Logger& log = deps.logger;
  AnalyticsData d;

  std::vector<EcosystemStats> stats;
  base::Status statsErr;
  if (deps.ecoStats != nullptr) {
    std::tie(stats, statsErr) = deps.ecoStats->Get(*deps.db);
    if (!statsErr && !outage::Noted(statsErr.error(), outage::Cost::Degraded)) {
      log.Error("failed to get ecosystem stats", {{"error", statsErr.error()}});
    }
  }
  if (auto e = readEnrichmentStats(*deps.db, &ui.enrichmentStats()); !e) {
    if (!outage::Noted(e.error(), outage::Cost::Degraded)) {
      log.Error("failed to get enrichment stats", {{"error", e.error()}});
    }
  } else {
    d.EnrichmentStats = enrichmentStatsView(*e);
  }
  // The figures are stale when the ecosystem read failed yet rows still came back; only then is
  // the age of the snapshot they came from shown.
  d.StatsFailed = !statsErr;
  d.StatsStale = d.StatsFailed && !stats.empty();
  if (d.StatsStale) d.StatsAge = server::formatTimeAgo(deps.ecoStats->SnapshotAt(), now);
  d.Ecosystems = analyticsView(stats, d.Totals);
  d.Donut = donutView(stats, d.Totals.DownloadedBytes, d.Totals.Downloaded);

  std::vector<database::MetadataCacheStats> meta;
  base::Status metaErr;
  if (deps.metaStats != nullptr) {
    std::tie(meta, metaErr) = deps.metaStats->Get(*deps.db);
    if (!metaErr && !outage::Noted(metaErr.error(), outage::Cost::Degraded)) {
      log.Error("failed to get metadata cache stats", {{"error", metaErr.error()}});
    }
  }
  const config::Config* cfg = deps.cfg;
  // The metadata section is enabled only by configuration, and its failure mark is set after the
  // view is built because metadataCacheView does not see the error.
  d.Metadata = metadataCacheView(meta, cfg != nullptr && cfg->CacheMetadata);
  d.Metadata.Failed = !metaErr;

  // A given gatherer supplies the metrics; handleAnalytics passes null, which takes them from
  // metrics::Gather. A failed gather is logged and the runtime section stays empty.
  auto snap = gatherer != nullptr ? metrics::GatherFrom(*gatherer) : metrics::Gather();
  if (!snap) {
    log.Error("failed to gather runtime metrics", {{"error", snap.error()}});
  } else {
    d.Runtime = runtimeView(&*snap, cfg != nullptr && cfg->UIFailureDetails, now);
    // Request sources are shown only when configuration turns them on and a tracker exists: the
    // top 15 with the count of all sources.
    if (cfg != nullptr && cfg->UIRequestSources && deps.sources != nullptr) {
      d.Runtime.SourcesOn = true;
      d.Runtime.Sources = deps.sources->Top(15);
      d.Runtime.SourceCount = static_cast<int>(deps.sources->Count());
      d.Runtime.TrustsForward = cfg->TrustForwardedFor;
    }
  }

  // The runtime block is rendered into a string only when runtime figures are available; a failed
  // render is logged and the rest of the page is still drawn.
  View v = analyticsPageView(pageView(ui.layoutFor(r)), d);
  // The runtime section, drawn afresh on every request, goes through its
  // compiled block and comes in as finished markup.
  std::string runtime;
  if (d.Runtime.Available) {
    if (auto st = ui.templates().RenderBlock(runtime, "runtime_metrics", runtimeMetricsRecord(d.Runtime)); !st) {
      log.Error("failed to render the runtime section", {{"error", st.error()}});
    }
  }
  v.Markup("RuntimeSection", std::move(runtime));
  if (auto st = ui.templates().Render(w, "analytics", v); !st) {
    log.Error("failed to render analytics", {{"error", st.error()}});
  }
}

// Serves the page with the current time and the default metrics.
void handleAnalytics(UI& ui, net::ResponseWriter& w, net::Request& r) {
  serveAnalytics(ui, w, r, base::Now(), nullptr);
}

}  // namespace tarnwick::web
