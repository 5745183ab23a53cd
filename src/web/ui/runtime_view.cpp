/*
 * Turns a metrics snapshot into a RuntimeView of preformatted counts, durations and rows, then
 * turns that view into a View or a Record for the runtime section. runtimeView runs the row
 * helpers over named metrics, and each helper sums or groups the samples that Sorted returns. The
 * template runtimeRecord builds both outputs with the same keys, so the library render and the
 * compiled render read identical entries. A null snapshot yields a default view with Available
 * false.
 */
#include "web/ui/runtime_view.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "server/format.h"

namespace tarnwick::web {
namespace {

// The fraction is dropped toward zero, so a counter of 2.7 shows as 2.
int64_t whole(double v) { return static_cast<int64_t>(v); }

// Adds every series of the metric whatever its labels. An empty list gives 0.
double sumValues(const metrics::Snapshot& s, std::string_view metric) {
  double total = 0;
  for (const metrics::Sample* x : s.Sorted(metric)) total += x->Value;
  return total;
}

// Joins the values of the named labels in the order given, with the separator between them. Absent
// or empty labels are skipped, and a sample with none of them is labelled "-".
std::string rowLabel(const metrics::Sample& x, std::initializer_list<std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    auto it = x.Labels.find(name);
    if (it == x.Labels.end() || it->second.empty()) continue;
    if (!out.empty()) out += " \xC2\xB7 ";
    out += it->second;
  }
  return out.empty() ? "-" : out;
}

}  // namespace

std::string formatDuration(double seconds) {
  // The negated test also catches NaN, along with zero and negative values.
  if (!(seconds > 0)) return "-";
  // Cut to whole nanoseconds before the unit is chosen. 0.0025 s is 2500000 ns, which is below
  // 1e9, so it shows as "2.5 ms".
  double ns = std::trunc(seconds * 1e9);
  // Formats compiled in: the section formats a duration per row.
  if (ns < 1e3) return fmt::format(FMT_COMPILE("{:.0f} ns"), ns);
  if (ns < 1e6) return fmt::format(FMT_COMPILE("{:.0f} \xC2\xB5s"), ns / 1e3);
  if (ns < 1e9) return fmt::format(FMT_COMPILE("{:.1f} ms"), ns / 1e6);
  return fmt::format(FMT_COMPILE("{:.2f} s"), ns / 1e9);
}

CacheLookups cacheLookups(const std::map<std::string, double>& hits, const std::map<std::string, double>& misses,
                          std::string_view kind) {
  // A kind missing from either map counts as 0.
  auto get = [kind](const std::map<std::string, double>& m) {
    auto it = m.find(std::string(kind));
    return it == m.end() ? 0.0 : it->second;
  };
  double h = get(hits), m = get(misses);
  CacheLookups out{server::formatCount(whole(h)), server::formatCount(whole(m)), "", false};
  // Without any lookups, HitRatio stays empty and HasTraffic stays false, so no division by zero
  // happens. With 3 hits and 1 miss, the ratio is "75.0".
  if (h + m > 0) {
    out.HitRatio = fmt::format("{:.1f}", h / (h + m) * 100);
    out.HasTraffic = true;
  }
  return out;
}

std::vector<LabelledCount> statusClasses(const metrics::Snapshot& s) {
  std::map<std::string, double> classes;
  for (const metrics::Sample* x : s.Sorted("proxy_requests_total")) {
    auto status = x->Labels.find("status");
    if (status == x->Labels.end() || status->second.empty()) continue;
    // A series is grouped by the first character of its status, so "404" and "401" both add to
    // "4xx". Series with no status label are skipped. The ordered map emits the classes sorted.
    classes[status->second.substr(0, 1) + "xx"] += x->Value;
  }
  std::vector<LabelledCount> out;
  for (const auto& [cls, n] : classes) {
    LabelledCount row;
    row.Label = cls;
    row.Count = server::formatCount(whole(n));
    // Only server errors are marked bad.
    row.Bad = cls == "5xx";
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<LabelledCount> countRows(const metrics::Snapshot& s, std::string_view metric,
                                     std::initializer_list<std::string_view> labels) {
  std::vector<const metrics::Sample*> samples = s.Sorted(metric);
  std::vector<LabelledCount> out;
  out.reserve(samples.size());
  for (const metrics::Sample* x : samples) {
    // Series at zero are left out. The labels are kept so failureRows can ask for the recent
    // failures of that exact series.
    if (x->Value == 0) continue;
    LabelledCount row;
    row.Label = rowLabel(*x, labels);
    row.Count = server::formatCount(whole(x->Value));
    row.series = x->Labels;
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<LabelledCount> failureRows(const metrics::Snapshot& s, std::string_view metric, bool failureDetails,
                                       std::initializer_list<std::string_view> labels, base::Time now) {
  std::vector<LabelledCount> rows = countRows(s, metric, labels);
  for (LabelledCount& row : rows) {
    // Every row of a failure metric is flagged bad. Recent failures are fetched only when details
    // are on.
    row.Bad = true;
    if (failureDetails) row.Recent = recentFailureRows(metrics::RecentFailures(metric, row.series), now);
  }
  return rows;
}

std::vector<FailureRow> recentFailureRows(const std::vector<metrics::Failure>& failures, base::Time now) {
  std::vector<FailureRow> out;
  out.reserve(failures.size());
  for (const metrics::Failure& f : failures) {
    // Keeps the order of failures, and each age is measured from now.
    out.push_back({server::formatTimeAgo(f.At, now), f.PURL, f.Filename, f.URL, f.Path, f.Error});
  }
  return out;
}

std::vector<LabelledStat> histogramRows(const metrics::Snapshot& s, std::string_view metric,
                                        std::initializer_list<std::string_view> labels) {
  std::vector<const metrics::Sample*> samples = s.Sorted(metric);
  std::vector<LabelledStat> out;
  out.reserve(samples.size());
  for (const metrics::Sample* x : samples) {
    // A series with no observations is skipped, which also avoids dividing by zero. A sum of 0.3
    // over 4 observations gives a mean of 0.075 s, shown as "75.0 ms".
    if (x->Count == 0) continue;
    out.push_back({rowLabel(*x, labels), server::formatCount(static_cast<int64_t>(x->Count)),
                   formatDuration(x->Sum / static_cast<double>(x->Count))});
  }
  return out;
}

std::vector<BreakerRow> breakerRows(const metrics::Snapshot& s) {
  std::vector<BreakerRow> out;
  for (const metrics::Sample* x : s.Sorted("proxy_circuit_breaker_state")) {
    // Gauge value 1 means half-open and 2 means open; any other value means closed. Open is set
    // for every value above 0, so a half-open breaker is flagged as well.
    std::string state = x->Value == 1 ? "half-open" : x->Value == 2 ? "open" : "closed";
    out.push_back({x->Label("registry"), std::move(state), x->Value > 0});
  }
  return out;
}

std::vector<ClientRow> clientRows(const metrics::Snapshot& s) {
  // Bytes come from a separate counter, summed per client. A client with requests but no bytes
  // series gets 0.
  std::map<std::string, double> bytes = s.SumBy("proxy_client_response_bytes_total", "client");
  struct entry {
    std::string client;
    double requests;
    double bytes;
  };
  std::vector<entry> entries;
  for (const metrics::Sample* x : s.Sorted("proxy_client_requests_total")) {
    std::string client = x->Label("client");
    auto it = bytes.find(client);
    entries.push_back({std::move(client), x->Value, it == bytes.end() ? 0.0 : it->second});
  }
  // Sorts by bytes, then by requests, both descending. The stable sort keeps the order from Sorted
  // for exact ties.
  std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.requests > b.requests;
  });
  std::vector<ClientRow> out;
  out.reserve(entries.size());
  for (const entry& e : entries) {
    out.push_back({e.client, server::formatCount(whole(e.requests)), server::formatSize(whole(e.bytes))});
  }
  return out;
}

RuntimeView runtimeView(const metrics::Snapshot* snapshot, bool failureDetails, base::Time now) {
  RuntimeView v;
  // Without a snapshot, every field keeps its default and the block renders as unavailable.
  if (snapshot == nullptr) return v;
  const metrics::Snapshot& s = *snapshot;
  v.Available = true;
  v.FailureDetailsOn = failureDetails;
  v.Requests = server::formatCount(whole(sumValues(s, "proxy_requests_total")));
  v.ActiveRequests = server::formatCount(whole(sumValues(s, "proxy_active_requests")));
  v.RequestMean = formatDuration(s.Mean("proxy_request_duration_seconds"));
  v.StatusClasses = statusClasses(s);
  // Summed per kind label once and shared by both cache summaries.
  auto hits = s.SumBy("proxy_cache_hits_total", "kind");
  auto misses = s.SumBy("proxy_cache_misses_total", "kind");
  v.ArtifactCache = cacheLookups(hits, misses, "artifact");
  v.MetadataCache = cacheLookups(hits, misses, "metadata");
  v.MetadataServed = server::formatSize(whole(sumValues(s, "proxy_metadata_cache_served_bytes_total")));
  // The fetch count is the histogram's observation count summed over its series, not a separate
  // counter.
  uint64_t fetches = 0;
  for (const metrics::Sample* x : s.Sorted("proxy_upstream_fetch_duration_seconds")) fetches += x->Count;
  v.UpstreamFetches = server::formatCount(static_cast<int64_t>(fetches));
  v.UpstreamFetchMean = formatDuration(s.Mean("proxy_upstream_fetch_duration_seconds"));
  v.UpstreamErrors = failureRows(s, "proxy_upstream_errors_total", failureDetails, {"ecosystem", "error_type"}, now);
  v.StorageOps = histogramRows(s, "proxy_storage_operation_duration_seconds", {"operation"});
  v.StorageErrors = failureRows(s, "proxy_storage_errors_total", failureDetails, {"operation"}, now);
  v.IntegrityFailures = failureRows(s, "proxy_integrity_failures_total", failureDetails, {"ecosystem"}, now);
  v.ProbeFailures = failureRows(s, "proxy_health_probe_failures_total", failureDetails, {"step"}, now);
  v.Evictions = countRows(s, "proxy_artifacts_evicted_total", {"reason", "ecosystem"});
  v.MetadataEvictions = countRows(s, "proxy_metadata_evicted_total", {"ecosystem"});
  v.Breakers = breakerRows(s);
  v.BreakerTrips = failureRows(s, "proxy_circuit_breaker_trips_total", failureDetails, {"registry"}, now);
  v.Scans = histogramRows(s, "proxy_scan_duration_seconds", {"ecosystem", "scanner"});
  v.ScansBlocked = failureRows(s, "proxy_scan_blocked_total", failureDetails, {"ecosystem", "scanner"}, now);
  v.ScanErrors =
      failureRows(s, "proxy_scan_errors_total", failureDetails, {"ecosystem", "scanner", "error_type"}, now);
  v.ResponseBytes = server::formatSize(whole(sumValues(s, "proxy_response_bytes_total")));
  v.Clients = clientRows(s);
  // SourcesOn, TrustsForward, SourceCount and Sources are not touched here and stay as
  // constructed.
  v.ScanningOn = !v.Scans.empty() || !v.ScansBlocked.empty() || !v.ScanErrors.empty();
  // Breaker trips, blocked scans and evictions do not count as failures for the details note.
  v.HasFailures = !v.UpstreamErrors.empty() || !v.StorageErrors.empty() || !v.IntegrityFailures.empty() ||
                  !v.ProbeFailures.empty() || !v.ScanErrors.empty();
  return v;
}

namespace {

// Builds one box with Title, Empty text, HasRows and Rows. Each row carries its Recent failures
// and their count.
template <class R>
R countsBox(std::string_view title, const std::vector<LabelledCount>& rows, std::string_view empty) {
  std::vector<R> items;
  items.reserve(rows.size());
  for (const LabelledCount& r : rows) {
    R row;
    row.Text("Label", r.Label).Text("Count", r.Count).Flag("Bad", r.Bad);
    std::vector<R> recent;
    recent.reserve(r.Recent.size());
    for (const FailureRow& f : r.Recent) {
      // Each entry leads with the most telling of its identities; the
      // others follow only when they add something.
      R e;
      std::string_view head = "-";
      // The head is the first non-empty of PURL, Path and URL, in that order.
      for (const std::string* id : {&f.PURL, &f.Path, &f.URL}) {
        if (!id->empty()) {
          head = *id;
          break;
        }
      }
      e.Text("Head", head).Text("Age", f.Age).Text("Filename", f.Filename).Text("Error", f.Error);
      e.Flag("HasFilename", !f.Filename.empty());
      // URL and Path are shown separately only when a higher identity is the head. With an empty
      // PURL, Path "/x" and a URL set, the head is "/x", ShowURL is true and ShowPath is false.
      bool url = !f.URL.empty() && (!f.PURL.empty() || !f.Path.empty());
      bool path = !f.Path.empty() && !f.PURL.empty();
      e.Flag("ShowURL", url).Text("URL", url ? f.URL : "");
      e.Flag("ShowPath", path).Text("Path", path ? f.Path : "");
      e.Flag("HasError", !f.Error.empty());
      recent.push_back(std::move(e));
    }
    row.Flag("HasRecent", !recent.empty()).Text("RecentCount", std::to_string(recent.size()));
    row.List("Recent", std::move(recent));
    items.push_back(std::move(row));
  }
  R box;
  box.Text("Title", title).Text("Empty", empty).Flag("HasRows", !items.empty());
  box.List("Rows", std::move(items));
  return box;
}

template <class R>
R statsBox(std::string_view title, const std::vector<LabelledStat>& rows, std::string_view empty) {
  std::vector<R> items;
  items.reserve(rows.size());
  for (const LabelledStat& r : rows) {
    R row;
    row.Text("Label", r.Label).Text("Count", r.Count).Text("Mean", r.Mean);
    items.push_back(std::move(row));
  }
  R box;
  box.Text("Title", title).Text("Empty", empty).Flag("HasRows", !items.empty());
  box.List("Rows", std::move(items));
  return box;
}

template <class R>
R cacheBox(std::string_view title, const CacheLookups& c, const std::string* served) {
  R box;
  box.Text("Title", title).Text("Hits", c.Hits).Text("Misses", c.Misses);
  // Without traffic, a fixed placeholder is shown instead of a percentage.
  box.Text("HitRate", c.HasTraffic ? c.HitRatio + "%" : "\xE2\x80\x94");
  // Only the metadata box passes a served size; the artifact box passes null.
  box.Flag("HasServed", served != nullptr).Text("Served", served ? *served : "");
  return box;
}

// The record is built the same way for the library and the compiled
// block, so the two renders read the same entries.
template <class R>
R runtimeRecord(const RuntimeView& v) {
  R out;
  out.Flag("Available", v.Available);
  out.Text("Requests", v.Requests).Text("ActiveRequests", v.ActiveRequests).Text("RequestMean", v.RequestMean);
  // The headline hit rate is the artifact cache's only.
  out.Text("HitRate", v.ArtifactCache.HasTraffic ? v.ArtifactCache.HitRatio + "%" : "\xE2\x80\x94");
  out.Text("UpstreamFetches", v.UpstreamFetches).Text("UpstreamFetchMean", v.UpstreamFetchMean);
  out.Text("ResponseBytes", v.ResponseBytes);
  out.Set("StatusBox", countsBox<R>("Responses by status", v.StatusClasses, "No requests yet"));
  out.Set("ArtifactBox", cacheBox<R>("Artifact cache lookups", v.ArtifactCache, nullptr));
  out.Set("MetadataBox", cacheBox<R>("Metadata cache lookups", v.MetadataCache, &v.MetadataServed));
  out.Set("StorageBox", statsBox<R>("Storage operations", v.StorageOps, "No storage operations yet"));
  std::vector<R> boxes;
  // Seven boxes follow; their order is the order the template lists them.
  boxes.reserve(7);
  boxes.push_back(countsBox<R>("Upstream errors", v.UpstreamErrors, "None"));
  boxes.push_back(countsBox<R>("Storage errors", v.StorageErrors, "None"));
  boxes.push_back(countsBox<R>("Integrity failures", v.IntegrityFailures, "None"));
  boxes.push_back(countsBox<R>("Health probe failures", v.ProbeFailures, "None"));
  boxes.push_back(countsBox<R>("Evicted artifacts", v.Evictions, "None"));
  boxes.push_back(countsBox<R>("Evicted metadata", v.MetadataEvictions, "None"));
  boxes.push_back(countsBox<R>("Circuit breaker trips", v.BreakerTrips, "None"));
  out.List("CountBoxes", std::move(boxes));
  std::vector<R> breakers;
  breakers.reserve(v.Breakers.size());
  for (const BreakerRow& b : v.Breakers) {
    R row;
    row.Text("Registry", b.Registry).Text("State", b.State).Flag("Open", b.Open);
    breakers.push_back(std::move(row));
  }
  out.Flag("HasBreakers", !breakers.empty()).List("Breakers", std::move(breakers));
  // Tells the operator that failures exist but their details are switched off.
  out.Flag("FailureDetailsNote", v.HasFailures && !v.FailureDetailsOn);
  out.Flag("SourcesOn", v.SourcesOn).Flag("TrustsForward", v.TrustsForward);
  // The count line appears only when SourceCount is nonzero.
  out.Flag("HasSourceCount", v.SourceCount != 0).Text("SourceCount", server::formatCount(v.SourceCount));
  std::vector<R> sources;
  sources.reserve(v.Sources.size());
  for (const server::SourceRow& r : v.Sources) {
    R row;
    row.Text("Addr", r.Addr).Text("Client", r.Client).Text("Requests", r.Requests).Text("Bytes", r.Bytes);
    row.Text("LastSeen", r.LastSeen).Flag("IsOverflow", r.IsOverflow);
    sources.push_back(std::move(row));
  }
  out.Flag("HasSources", !sources.empty()).List("Sources", std::move(sources));
  std::vector<R> clients;
  clients.reserve(v.Clients.size());
  for (const ClientRow& c : v.Clients) {
    R row;
    row.Text("Client", c.Client).Text("Requests", c.Requests).Text("Bytes", c.Bytes);
    clients.push_back(std::move(row));
  }
  out.Flag("HasClients", !clients.empty()).List("Clients", std::move(clients));
  out.Flag("ScanningOn", v.ScanningOn);
  out.Set("ScansBox", statsBox<R>("Scans", v.Scans, "No scans yet"));
  std::vector<R> scanBoxes;
  scanBoxes.push_back(countsBox<R>("Artifacts blocked", v.ScansBlocked, "None"));
  scanBoxes.push_back(countsBox<R>("Scan errors", v.ScanErrors, "None"));
  out.List("ScanBoxes", std::move(scanBoxes));
  return out;
}

}  // namespace

// Both entry points instantiate the same builder, so the View and the Record carry the same keys.
View runtimeMetricsView(const RuntimeView& v) { return runtimeRecord<View>(v); }

Record runtimeMetricsRecord(const RuntimeView& v) { return runtimeRecord<Record>(v); }

}  // namespace tarnwick::web
