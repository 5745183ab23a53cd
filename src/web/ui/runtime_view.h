#pragma once
// The "Runtime" section of the analytics page: figures that live only in
// this process's metrics registry, turned from one gathered snapshot into
// display rows. It reads metrics by name and label only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics/snapshot.h"
#include "server/sources.h"
#include "web/ui/record.h"
#include "web/ui/view.h"

namespace tarnwick::web {

struct FailureRow {
  std::string Age;
  std::string PURL;
  std::string Filename;
  std::string URL;
  std::string Path;
  std::string Error;
};

struct LabelledCount {
  std::string Label;
  std::string Count;
  bool Bad = false;  // shown in red
  std::vector<FailureRow> Recent;
  metrics::Labels series;  // the sample's labels; keys the recent failures
};

struct LabelledStat {
  std::string Label;
  std::string Count;
  std::string Mean;
};

struct CacheLookups {
  std::string Hits;
  std::string Misses;
  std::string HitRatio;
  bool HasTraffic = false;
};

struct BreakerRow {
  std::string Registry;
  std::string State;
  bool Open = false;  // half-open counts as open
};

struct ClientRow {
  std::string Client;
  std::string Requests;
  std::string Bytes;
};

struct RuntimeView {
  bool Available = false;
  std::string Requests;
  std::string ActiveRequests;
  std::string RequestMean;
  std::vector<LabelledCount> StatusClasses;
  CacheLookups ArtifactCache;
  CacheLookups MetadataCache;
  std::string MetadataServed;
  std::string UpstreamFetches;
  std::string UpstreamFetchMean;
  std::vector<LabelledCount> UpstreamErrors;
  std::vector<LabelledStat> StorageOps;
  std::vector<LabelledCount> StorageErrors;
  std::vector<LabelledCount> IntegrityFailures;
  std::vector<LabelledCount> ProbeFailures;
  std::vector<LabelledCount> Evictions;
  std::vector<LabelledCount> MetadataEvictions;
  std::vector<BreakerRow> Breakers;
  std::vector<LabelledCount> BreakerTrips;
  std::vector<LabelledStat> Scans;
  std::vector<LabelledCount> ScansBlocked;
  std::vector<LabelledCount> ScanErrors;
  bool ScanningOn = false;
  std::string ResponseBytes;
  std::vector<ClientRow> Clients;
  // Filled by the analytics page from the request-source tracker.
  std::vector<server::SourceRow> Sources;
  int SourceCount = 0;
  bool TrustsForward = false;
  bool SourcesOn = false;
  bool FailureDetailsOn = false;
  bool HasFailures = false;
};

// The view of one snapshot; none gives the zero view (Available false).
// Recent failures are looked up only when failureDetails is on.
RuntimeView runtimeView(const metrics::Snapshot* snapshot, bool failureDetails, base::Time now = base::Now());

CacheLookups cacheLookups(const std::map<std::string, double>& hits, const std::map<std::string, double>& misses,
                          std::string_view kind);
std::vector<LabelledCount> statusClasses(const metrics::Snapshot& s);
std::vector<LabelledCount> countRows(const metrics::Snapshot& s, std::string_view metric,
                                     std::initializer_list<std::string_view> labels);
std::vector<LabelledCount> failureRows(const metrics::Snapshot& s, std::string_view metric, bool failureDetails,
                                       std::initializer_list<std::string_view> labels, base::Time now = base::Now());
std::vector<FailureRow> recentFailureRows(const std::vector<metrics::Failure>& failures, base::Time now = base::Now());
std::vector<LabelledStat> histogramRows(const metrics::Snapshot& s, std::string_view metric,
                                        std::initializer_list<std::string_view> labels);
std::vector<BreakerRow> breakerRows(const metrics::Snapshot& s);
std::vector<ClientRow> clientRows(const metrics::Snapshot& s);

// A mean duration: "-" for 0 or less, else ns, µs, ms (one decimal) or s
// (two decimals).
std::string formatDuration(double seconds);

// The record the "runtime_metrics" component is rendered over, every text
// escaped for where the component puts it.
View runtimeMetricsView(const RuntimeView& v);
// The same record for the compiled block, which renders it several times
// faster: for the analytics page, where the section is drawn on every
// request.
Record runtimeMetricsRecord(const RuntimeView& v);

}  // namespace tarnwick::web
