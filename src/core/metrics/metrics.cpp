/*
 * Defines the proxy's process-wide collectors and the Record and Update functions that feed them.
 * All collectors sit in one never-freed set reached through c(). DefaultRegistry registers them
 * once, in the order all() lists them, and Handler gathers and writes them as text on each scrape.
 * The failure-counting functions also store each failure's details through recordFailure, under
 * the same metric name and labels. The per-ecosystem statistics updates merge rows by normalized
 * ecosystem and delete the series of ecosystems absent since the previous update.
 */
#include "core/metrics/metrics.h"

#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/metrics/internal.h"
#include "identity/purl/ecosystem.h"

namespace tarnwick::metrics {
namespace {

// Upper bounds in seconds, from 100 ms to 30 s, for upstream fetches.
const std::vector<double> kUpstreamBuckets = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
// Storage operations get finer bounds, from 1 ms to 1 s.
const std::vector<double> kStorageBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1};

// Every collector, in registration order.
struct collectorSet {
  // Each collector gets a name, help text and label names; the label values later passed to Inc,
  // Add, Set or Observe are positional and follow this order.
  CounterVec requestsTotal{"proxy_requests_total", "Total number of requests by ecosystem and status", {"ecosystem", "status"}};
  HistogramVec requestDuration{"proxy_request_duration_seconds", "Request duration in seconds", {"ecosystem", "status"}, DefBuckets};
  CounterVec cacheHits{"proxy_cache_hits_total", "Total number of cache hits by ecosystem and kind (artifact or metadata)", {"ecosystem", "kind"}};
  CounterVec cacheMisses{"proxy_cache_misses_total", "Total number of cache misses by ecosystem and kind (artifact or metadata)", {"ecosystem", "kind"}};
  CounterVec metadataServedBytes{"proxy_metadata_cache_served_bytes_total", "Total metadata bytes served from the metadata cache, by ecosystem", {"ecosystem"}};
  // No label names: a single series, set and added to with {}.
  GaugeVec cacheSize{"proxy_cache_size_bytes", "Total size of cached artifacts in bytes", {}};
  GaugeVec cachedArtifacts{"proxy_cached_artifacts_total", "Total number of cached artifacts", {}};
  CounterVec artifactsEvicted{"proxy_artifacts_evicted_total", "Total number of cached artifacts evicted, by reason (lru or retention) and ecosystem", {"reason", "ecosystem"}};
  CounterVec metadataEvicted{"proxy_metadata_evicted_total", "Total number of cached metadata documents evicted by the size limit, by ecosystem", {"ecosystem"}};
  CounterVec fetchLeaseWaits{"proxy_fetch_lease_waits_total", "Cache misses that waited for another instance's upstream fetch, by kind (artifact or metadata)", {"kind"}};
  HistogramVec upstreamFetchDuration{"proxy_upstream_fetch_duration_seconds", "Upstream fetch duration in seconds", {"ecosystem"}, kUpstreamBuckets};
  CounterVec upstreamErrors{"proxy_upstream_errors_total", "Total number of upstream fetch errors by type", {"ecosystem", "error_type"}};
  // The help text gives the meaning of the state value callers pass to UpdateCircuitBreakerState.
  GaugeVec circuitBreakerState{"proxy_circuit_breaker_state", "Circuit breaker state (0=closed, 1=half-open, 2=open)", {"registry"}};
  CounterVec circuitBreakerTrips{"proxy_circuit_breaker_trips_total", "Total number of circuit breaker trips", {"registry"}};
  CounterVec rateLimitHolds{"proxy_upstream_rate_limit_holds_total", "Holds placed on an upstream host after it rate limited the proxy", {"host"}};
  HistogramVec storageDuration{"proxy_storage_operation_duration_seconds", "Storage operation duration in seconds", {"operation"}, kStorageBuckets};
  CounterVec storageErrors{"proxy_storage_errors_total", "Total number of storage errors by operation", {"operation"}};
  GaugeVec activeRequests{"proxy_active_requests", "Number of currently active requests", {}};
  CounterVec servedUncached{"proxy_artifacts_served_uncached_total", "Artifacts sent to the client on a cache miss that could not be cached, such as when storage is full", {"ecosystem"}};
  CounterVec integrityFailures{"proxy_integrity_failures_total", "Cached artifacts that failed hash verification on read", {"ecosystem"}};
  CounterVec healthProbeFailures{"proxy_health_probe_failures_total", "Total number of storage health probe failures, by step (write|size|read|verify|delete).", {"step"}};
  GaugeVec ecoDownloadedBytes{"proxy_ecosystem_downloaded_bytes", "Accumulated bytes served from cache per ecosystem (cache hits x artifact size)", {"ecosystem"}};
  GaugeVec ecoDownloads{"proxy_ecosystem_artifact_downloads", "Accumulated artifact downloads served from cache per ecosystem", {"ecosystem"}};
  GaugeVec ecoCacheSize{"proxy_ecosystem_cache_size_bytes", "Size of cached artifacts per ecosystem in bytes", {"ecosystem"}};
  GaugeVec ecoArtifacts{"proxy_ecosystem_cached_artifacts", "Number of cached artifacts per ecosystem", {"ecosystem"}};
  GaugeVec ecoPackages{"proxy_ecosystem_packages", "Number of known packages per ecosystem", {"ecosystem"}};
  GaugeVec ecoVersions{"proxy_ecosystem_versions", "Number of known package versions per ecosystem", {"ecosystem"}};
  GaugeVec metaCacheSize{"proxy_metadata_cache_size_bytes", "Size of cached metadata documents per ecosystem in bytes", {"ecosystem"}};
  GaugeVec metaCacheEntries{"proxy_metadata_cache_entries", "Number of cached metadata documents per ecosystem", {"ecosystem"}};
  CounterVec responseBytes{"proxy_response_bytes_total", "Total response body bytes written to clients, by ecosystem", {"ecosystem"}};
  CounterVec clientRequests{"proxy_client_requests_total", "Total requests by client tool, as identified from the User-Agent", {"client"}};
  CounterVec clientResponseBytes{"proxy_client_response_bytes_total", "Total response body bytes written to clients, by client tool", {"client"}};
  HistogramVec scanDuration{"proxy_scan_duration_seconds", "Pre-cache artifact scan duration in seconds, by ecosystem and scanner", {"ecosystem", "scanner"}, DefBuckets};
  CounterVec scanBlocked{"proxy_scan_blocked_total", "Total number of artifacts blocked by a pre-cache scan, by ecosystem and scanner", {"ecosystem", "scanner"}};
  CounterVec scanErrors{"proxy_scan_errors_total", "Total number of pre-cache scan errors, by ecosystem, scanner, and error type", {"ecosystem", "scanner", "error_type"}};

  // Must list every member: a collector left out is never registered and so never appears in a
  // scrape.
  std::vector<Collector*> all() {
    return {&requestsTotal, &requestDuration, &cacheHits, &cacheMisses, &metadataServedBytes, &cacheSize,
            &cachedArtifacts, &artifactsEvicted, &metadataEvicted, &fetchLeaseWaits, &upstreamFetchDuration,
            &upstreamErrors, &circuitBreakerState, &circuitBreakerTrips, &rateLimitHolds, &storageDuration,
            &storageErrors, &activeRequests, &servedUncached, &integrityFailures, &healthProbeFailures,
            &ecoDownloadedBytes, &ecoDownloads, &ecoCacheSize, &ecoArtifacts, &ecoPackages, &ecoVersions,
            &metaCacheSize, &metaCacheEntries, &responseBytes, &clientRequests, &clientResponseBytes,
            &scanDuration, &scanBlocked, &scanErrors};
  }
};

// Every Record and Update function reaches the collectors through this; the first call builds them
// all.
collectorSet& c() {
  // Never destroyed: threads still recording at exit must not meet freed collectors.
  static collectorSet* s = new collectorSet;
  return *s;
}

// The ecosystems each statistics update published last time, so the next
// update can take away the series of ecosystems that are gone.
struct publishedSets {
  std::mutex mu;
  // Ecosystems last published by UpdateEcosystemStats.
  std::set<std::string> ecosystems;
  // Ecosystems last published by UpdateMetadataCacheStats, kept apart from the set above.
  std::set<std::string> metadata;
};

publishedSets& published() {
  // Never freed, like the collectors.
  static publishedSets* p = new publishedSets;
  return *p;
}

// With the count taken as nanoseconds, whole seconds and the rest are converted apart so large
// durations keep their fraction: 2'500'000'000 ns gives 2 + 0.5 = 2.5.
double seconds(base::Duration d) {
  int64_t ns = d.count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  return static_cast<double>(sec) + static_cast<double>(rest) / 1e9;
}

// Decimal status without allocating; a status always fits.
struct statusText {
  // Any 32-bit int fits: at most 11 characters including the sign.
  char buf[16];
  size_t n;
  // to_chars cannot run out of room here, so ptr marks the end of the digits; 404 gives n = 3.
  explicit statusText(int status) { n = static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, status).ptr - buf); }
  std::string_view view() const { return {buf, n}; }
};

// Stores the failure under the same metric name and labels as the counter just incremented, so
// RecentFailures finds it by those labels.
void stamp(std::string_view metric, Labels labels, std::string_view purl, std::string_view filename,
           std::string_view url, std::string_view path, const base::Error& err) {
  recordFailure(metric, labels, purl, filename, url, path, err);
}

// Deletes from gauges the series of every ecosystem in previous but not in
// current, then remembers current as published.
void dropStale(std::set<std::string>& previous, std::set<std::string> current, std::initializer_list<GaugeVec*> gauges) {
  for (const std::string& eco : previous) {
    if (current.contains(eco)) continue;
    // Delete takes label values, here the ecosystem alone, since each of these gauges has that one
    // label.
    for (GaugeVec* g : gauges) g->Delete({eco});
  }
  // Since current is moved in, the next update compares against exactly this update's ecosystems.
  previous = std::move(current);
}

}  // namespace

void RecordRequest(std::string_view ecosystem, int status, base::Duration duration) {
  statusText st(status);
  // Both collectors get the same labels, so counts and durations line up per ecosystem and status.
  c().requestsTotal.Inc({ecosystem, st.view()});
  c().requestDuration.Observe({ecosystem, st.view()}, seconds(duration));
}

void RecordResponse(std::string_view ecosystem, std::string_view client, int64_t bytes) {
  // Every response counts as a request for its client; bytes are added only when positive, so 0 or
  // a negative count adds nothing.
  c().clientRequests.Inc({client});
  if (bytes > 0) {
    c().responseBytes.Add({ecosystem}, static_cast<double>(bytes));
    c().clientResponseBytes.Add({client}, static_cast<double>(bytes));
  }
}

// Artifact and metadata hits share one counter and are told apart by the kind label.
void RecordArtifactCacheHit(std::string_view ecosystem) {
  c().cacheHits.Inc({purl::NormalizeEcosystem(ecosystem), "artifact"});
}

void RecordMetadataCacheHit(std::string_view ecosystem, int64_t bytes) {
  std::string eco = purl::NormalizeEcosystem(ecosystem);
  c().cacheHits.Inc({eco, "metadata"});
  // Normalized once, so the hit and its bytes land under the same ecosystem label value.
  if (bytes > 0) c().metadataServedBytes.Add({eco}, static_cast<double>(bytes));
}

void RecordArtifactCacheMiss(std::string_view ecosystem) {
  c().cacheMisses.Inc({purl::NormalizeEcosystem(ecosystem), "artifact"});
}

void RecordMetadataCacheMiss(std::string_view ecosystem) {
  c().cacheMisses.Inc({purl::NormalizeEcosystem(ecosystem), "metadata"});
}

void RecordArtifactEvicted(std::string_view reason, std::string_view ecosystem) {
  if (ecosystem.empty()) ecosystem = "other";
  c().artifactsEvicted.Inc({reason, purl::NormalizeEcosystem(ecosystem)});
}

void RecordMetadataEvicted(std::string_view ecosystem) {
  c().metadataEvicted.Inc({purl::NormalizeEcosystem(ecosystem)});
}

void RecordFetchLeaseWait(std::string_view kind) { c().fetchLeaseWaits.Inc({kind}); }

// Observed in seconds against kUpstreamBuckets.
void RecordUpstreamFetch(std::string_view ecosystem, base::Duration duration) {
  c().upstreamFetchDuration.Observe({ecosystem}, seconds(duration));
}

void RecordUpstreamError(std::string_view ecosystem, std::string_view error_type, std::string_view purl,
                         std::string_view filename, std::string_view url, std::string_view path,
                         const base::Error& err) {
  c().upstreamErrors.Inc({ecosystem, error_type});
  // These label names must match the counter's (ecosystem, error_type), or the failures are stored
  // under a key that RecentFailures is never asked for.
  stamp("proxy_upstream_errors_total", {{"ecosystem", std::string(ecosystem)}, {"error_type", std::string(error_type)}},
        purl, filename, url, path, err);
}

void RecordStorageOperation(std::string_view operation, base::Duration duration) {
  c().storageDuration.Observe({operation}, seconds(duration));
}

void RecordStorageError(std::string_view operation, std::string_view purl, std::string_view filename,
                        std::string_view url, std::string_view path, const base::Error& err) {
  c().storageErrors.Inc({operation});
  // Storage failures are keyed by operation alone, matching the counter's one label.
  stamp("proxy_storage_errors_total", {{"operation", std::string(operation)}}, purl, filename, url, path, err);
}

void RecordIntegrityFailure(std::string_view ecosystem, std::string_view purl, std::string_view filename,
                            std::string_view url, std::string_view path, const base::Error& err) {
  c().integrityFailures.Inc({ecosystem});
  stamp("proxy_integrity_failures_total", {{"ecosystem", std::string(ecosystem)}}, purl, filename, url, path, err);
}

void RecordHealthProbeFailure(std::string_view step, std::string_view purl, std::string_view filename,
                              std::string_view url, std::string_view path, const base::Error& err) {
  c().healthProbeFailures.Inc({step});
  stamp("proxy_health_probe_failures_total", {{"step", std::string(step)}}, purl, filename, url, path, err);
}

void RecordArtifactServedUncached(std::string_view ecosystem, std::string_view purl, std::string_view filename,
                                  std::string_view url, std::string_view path, const base::Error& err) {
  std::string eco = purl::NormalizeEcosystem(ecosystem);
  c().servedUncached.Inc({eco});
  // The normalized ecosystem goes to both the counter and the stored failure, so both are found
  // under one label value.
  stamp("proxy_artifacts_served_uncached_total", {{"ecosystem", eco}}, purl, filename, url, path, err);
}

void RecordScanResult(std::string_view ecosystem, std::string_view scanner, bool allowed, base::Duration duration) {
  std::string eco = purl::NormalizeEcosystem(ecosystem);
  c().scanDuration.Observe({eco, scanner}, seconds(duration));
  // Every scan is timed; only a scan that did not allow the artifact counts as blocked.
  if (!allowed) c().scanBlocked.Inc({eco, scanner});
}

void RecordScanError(std::string_view ecosystem, std::string_view scanner, std::string_view error_type,
                     std::string_view purl, std::string_view filename, std::string_view url, std::string_view path,
                     const base::Error& err) {
  std::string eco = purl::NormalizeEcosystem(ecosystem);
  c().scanErrors.Inc({eco, scanner, error_type});
  stamp("proxy_scan_errors_total",
        {{"ecosystem", eco}, {"scanner", std::string(scanner)}, {"error_type", std::string(error_type)}}, purl,
        filename, url, path, err);
}

void UpdateCacheStats(int64_t total_size, int64_t artifact_count) {
  // Whole-cache totals overwrite the previous values; these gauges have no labels.
  c().cacheSize.Set({}, static_cast<double>(total_size));
  c().cachedArtifacts.Set({}, static_cast<double>(artifact_count));
}

void UpdateEcosystemStats(const std::vector<EcosystemStats>& stats) {
  // operator[] starts each ecosystem from a value-initialized entry, so every sum begins at zero.
  std::map<std::string, EcosystemStats> merged;
  for (const EcosystemStats& s : stats) {
    // Rows whose ecosystem names normalize alike are summed into one series: two such rows with 10
    // and 5 packages publish 15.
    EcosystemStats& m = merged[purl::NormalizeEcosystem(s.Ecosystem)];
    m.Packages += s.Packages;
    m.Versions += s.Versions;
    m.Artifacts += s.Artifacts;
    m.CacheSize += s.CacheSize;
    m.Downloads += s.Downloads;
    m.DownloadedBytes += s.DownloadedBytes;
  }
  collectorSet& cs = c();
  std::set<std::string> current;
  for (const auto& [eco, m] : merged) {
    cs.ecoDownloadedBytes.Set({eco}, static_cast<double>(m.DownloadedBytes));
    cs.ecoDownloads.Set({eco}, static_cast<double>(m.Downloads));
    cs.ecoCacheSize.Set({eco}, static_cast<double>(m.CacheSize));
    cs.ecoArtifacts.Set({eco}, static_cast<double>(m.Artifacts));
    cs.ecoPackages.Set({eco}, static_cast<double>(m.Packages));
    cs.ecoVersions.Set({eco}, static_cast<double>(m.Versions));
    current.insert(eco);
  }
  publishedSets& p = published();
  // The lock guards only the remembered sets of published ecosystems.
  std::lock_guard lock(p.mu);
  // An ecosystem published last time but absent now has its series deleted from all six gauges.
  dropStale(p.ecosystems, std::move(current),
            {&cs.ecoDownloadedBytes, &cs.ecoDownloads, &cs.ecoCacheSize, &cs.ecoArtifacts, &cs.ecoPackages,
             &cs.ecoVersions});
}

void UpdateMetadataCacheStats(const std::vector<MetadataCacheStats>& stats) {
  std::map<std::string, MetadataCacheStats> merged;
  // The same merge as UpdateEcosystemStats, for entry counts and sizes.
  for (const MetadataCacheStats& s : stats) {
    MetadataCacheStats& m = merged[purl::NormalizeEcosystem(s.Ecosystem)];
    m.Entries += s.Entries;
    m.Size += s.Size;
  }
  collectorSet& cs = c();
  std::set<std::string> current;
  for (const auto& [eco, m] : merged) {
    cs.metaCacheEntries.Set({eco}, static_cast<double>(m.Entries));
    cs.metaCacheSize.Set({eco}, static_cast<double>(m.Size));
    current.insert(eco);
  }
  publishedSets& p = published();
  std::lock_guard lock(p.mu);
  // The metadata gauges keep their own remembered set, so an ecosystem can drop from one group and
  // stay in the other.
  dropStale(p.metadata, std::move(current), {&cs.metaCacheEntries, &cs.metaCacheSize});
}

void UpdateCircuitBreakerState(std::string_view registry, int state) {
  // The value is stored as given; its meaning is the one in the collector's help text.
  c().circuitBreakerState.Set({registry}, state);
}

void RecordCircuitBreakerTrip(std::string_view registry) { c().circuitBreakerTrips.Inc({registry}); }

void RecordUpstreamRateLimitHold(std::string_view host) { c().rateLimitHolds.Inc({host}); }

// Paired with DecrementActiveRequests; the gauge is the running difference of the two.
void IncrementActiveRequests() { c().activeRequests.Add({}, 1); }

void DecrementActiveRequests() { c().activeRequests.Add({}, -1); }

Registry& DefaultRegistry() {
  // Built on the first call only; later calls return the same registry.
  static Registry* r = [] {
    auto* reg = new Registry;
    // all() fixes the registration order, which is the member order of collectorSet.
    std::vector<Collector*> all = c().all();
    // The names are distinct, so this cannot fail.
    (void)reg->Register(all);
    return reg;
  }();
  return *r;
}

net::Handler Handler() {
  // The request is ignored; every scrape returns the whole default registry.
  return [](net::ResponseWriter& w, net::Request&) {
    // Each scrape gathers afresh from the collectors.
    auto families = DefaultRegistry().Gather();
    if (!families) {
      // A gather failure is answered with 500, with its message in the body.
      net::Error(w, "An error has occurred while serving metrics:\n\n" + families.error().Message(), 500);
      return;
    }
    // Rendered in the text format that TextContentType names.
    std::string body = WriteText(*families);
    w.Header().Set("Content-Type", std::string(TextContentType));
    (void)w.Write(body);
  };
}

}  // namespace tarnwick::metrics
