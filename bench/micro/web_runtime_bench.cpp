// The runtime section of the analytics page, built afresh for every page
// request: rows from a snapshot of 200 series, the escaped view record, and
// the component rendered from its parsed template.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/metrics_snapshot.h"
#include "web/ui/runtime_view.h"
#include "web/ui/templates.h"

namespace {

using namespace tarnwick;
using metrics::MetricType;
using testsupport::Family;
using testsupport::Observed;
using testsupport::Series;

// 200 series spread over the families the section reads, as a busy
// instance has them: requests by ecosystem and status, cache lookups,
// failures, evictions, breakers and clients.
metrics::Snapshot busySnapshot() {
  const std::vector<std::string> ecos = {"npm", "pypi", "cargo", "maven", "golang", "gem", "nuget", "oci", "deb", "rpm"};
  std::vector<metrics::Metric> requests, hits, misses, upstreamErrors, evicted, metaEvicted, breakers, trips;
  for (const std::string& e : ecos) {
    for (const char* s : {"200", "304", "404", "502"}) requests.push_back(Series({{"ecosystem", e}, {"status", s}}, 1000));
    hits.push_back(Series({{"ecosystem", e}, {"kind", "artifact"}}, 5000));
    hits.push_back(Series({{"ecosystem", e}, {"kind", "metadata"}}, 7000));
    misses.push_back(Series({{"ecosystem", e}, {"kind", "artifact"}}, 300));
    misses.push_back(Series({{"ecosystem", e}, {"kind", "metadata"}}, 200));
    upstreamErrors.push_back(Series({{"ecosystem", e}, {"error_type", "timeout"}}, 3));
    upstreamErrors.push_back(Series({{"ecosystem", e}, {"error_type", "status_502"}}, 2));
    evicted.push_back(Series({{"ecosystem", e}, {"reason", "size"}}, 40));
    evicted.push_back(Series({{"ecosystem", e}, {"reason", "age"}}, 10));
    metaEvicted.push_back(Series({{"ecosystem", e}}, 12));
    breakers.push_back(Series({{"registry", "https://" + e + ".registry.example"}}, e == "npm" ? 2 : 0));
    breakers.push_back(Series({{"registry", "https://mirror." + e + ".example"}}, 0));
    trips.push_back(Series({{"registry", "https://" + e + ".registry.example"}}, 1));
  }
  std::vector<metrics::Metric> clients, clientBytes, storage, scans;
  for (const char* c : {"npm", "pip", "go", "maven", "cargo", "gem", "nuget", "docker", "curl", "browser"}) {
    clients.push_back(Series({{"client", c}}, 900));
    clientBytes.push_back(Series({{"client", c}}, 1 << 24));
  }
  for (const char* op : {"read", "write", "delete", "stat", "list"}) storage.push_back(Observed({{"operation", op}}, 800, 0.9));
  for (const std::string& e : ecos) scans.push_back(Observed({{"ecosystem", e}, {"scanner", "clam"}}, 50, 2.5));
  std::vector<metrics::MetricFamily> families = {
      Family("proxy_requests_total", MetricType::Counter, requests),
      Family("proxy_active_requests", MetricType::Gauge, {Series({}, 3)}),
      Family("proxy_request_duration_seconds", MetricType::Histogram, {Observed({}, 40000, 120)}),
      Family("proxy_cache_hits_total", MetricType::Counter, hits),
      Family("proxy_cache_misses_total", MetricType::Counter, misses),
      Family("proxy_upstream_fetch_duration_seconds", MetricType::Histogram, {Observed({}, 3000, 400)}),
      Family("proxy_upstream_errors_total", MetricType::Counter, upstreamErrors),
      Family("proxy_storage_operation_duration_seconds", MetricType::Histogram, storage),
      Family("proxy_artifacts_evicted_total", MetricType::Counter, evicted),
      Family("proxy_metadata_evicted_total", MetricType::Counter, metaEvicted),
      Family("proxy_circuit_breaker_state", MetricType::Gauge, breakers),
      Family("proxy_circuit_breaker_trips_total", MetricType::Counter, trips),
      Family("proxy_client_requests_total", MetricType::Counter, clients),
      Family("proxy_client_response_bytes_total", MetricType::Counter, clientBytes),
      Family("proxy_scan_duration_seconds", MetricType::Histogram, scans),
      Family("proxy_scan_blocked_total", MetricType::Counter, {Series({{"ecosystem", "npm"}, {"scanner", "clam"}}, 4)}),
      Family("proxy_response_bytes_total", MetricType::Counter, {Series({}, 1e10)}),
  };
  size_t n = 0;
  for (const auto& f : families) n += f.Metrics.size();
  if (n != 200) std::abort();  // the figure is quoted for exactly this size
  return testsupport::SnapshotOf(std::move(families));
}

// Each iteration builds the view from the snapshot, the record from the
// view, and renders the component.
template <class Record, Record (*Make)(const web::RuntimeView&)>
void renderSection(benchmark::State& state) {
  metrics::Snapshot s = busySnapshot();
  web::Templates templates;
  std::string out;
  for (auto _ : state) {
    out.clear();
    web::RuntimeView v = web::runtimeView(&s, false);
    if (!templates.RenderBlock(out, "runtime_metrics", Make(v))) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
  state.counters["renders/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// As the analytics page draws it: the record rendered by the compiled block.
void BM_RuntimeSectionRender(benchmark::State& state) {
  renderSection<web::Record, web::runtimeMetricsRecord>(state);
}
BENCHMARK(BM_RuntimeSectionRender);

// The same section through the library's render of a View, for comparison.
void BM_RuntimeSectionRenderLibrary(benchmark::State& state) {
  renderSection<web::View, web::runtimeMetricsView>(state);
}
BENCHMARK(BM_RuntimeSectionRenderLibrary);

}  // namespace
