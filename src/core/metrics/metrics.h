#pragma once
// The proxy's metrics. Every part of the system records events through the
// functions below and never touches a collector, so the names, label sets
// and help texts that dashboards depend on live in one place. Label sets
// stay bounded: ecosystems are the protocol words (normalised where noted),
// statuses are HTTP codes, client names come from a fixed table, and the
// remaining labels (registry, host, scanner, step, operation, reason, kind,
// error type) take values from configuration or fixed words.
//
// Nothing here fails, blocks on I/O or is persisted; every function may be
// called from any thread.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/metrics/failures.h"
#include "core/metrics/registry.h"
#include "core/metrics/snapshot.h"
#include "net/response_writer.h"

namespace tarnwick::metrics {

struct EcosystemStats {
  std::string Ecosystem;
  int64_t Packages = 0;
  int64_t Versions = 0;
  int64_t Artifacts = 0;
  int64_t CacheSize = 0;
  int64_t Downloads = 0;
  int64_t DownloadedBytes = 0;
};

struct MetadataCacheStats {
  std::string Ecosystem;
  int64_t Entries = 0;
  int64_t Size = 0;
};

// Requests, counted under the ecosystem word exactly as given.
void RecordRequest(std::string_view ecosystem, int status, base::Duration duration);
void RecordResponse(std::string_view ecosystem, std::string_view client, int64_t bytes);

// Cache hits and misses, under the normalised ecosystem.
void RecordArtifactCacheHit(std::string_view ecosystem);
void RecordMetadataCacheHit(std::string_view ecosystem, int64_t bytes);
void RecordArtifactCacheMiss(std::string_view ecosystem);
void RecordMetadataCacheMiss(std::string_view ecosystem);

// An empty ecosystem counts as "other" for artifacts, and stays empty for
// metadata documents.
void RecordArtifactEvicted(std::string_view reason, std::string_view ecosystem);
void RecordMetadataEvicted(std::string_view ecosystem);

// kind is "artifact" or "metadata".
void RecordFetchLeaseWait(std::string_view kind);

void RecordUpstreamFetch(std::string_view ecosystem, base::Duration duration);

// These count and also keep the failure (see RecentFailures) under the same
// labels the counter received. err may be no error.
void RecordUpstreamError(std::string_view ecosystem, std::string_view error_type, std::string_view purl,
                         std::string_view filename, std::string_view url, std::string_view path,
                         const base::Error& err);
void RecordStorageOperation(std::string_view operation, base::Duration duration);
void RecordStorageError(std::string_view operation, std::string_view purl, std::string_view filename,
                        std::string_view url, std::string_view path, const base::Error& err);
void RecordIntegrityFailure(std::string_view ecosystem, std::string_view purl, std::string_view filename,
                            std::string_view url, std::string_view path, const base::Error& err);
void RecordHealthProbeFailure(std::string_view step, std::string_view purl, std::string_view filename,
                              std::string_view url, std::string_view path, const base::Error& err);
void RecordArtifactServedUncached(std::string_view ecosystem, std::string_view purl, std::string_view filename,
                                  std::string_view url, std::string_view path, const base::Error& err);

void RecordScanResult(std::string_view ecosystem, std::string_view scanner, bool allowed, base::Duration duration);
void RecordScanError(std::string_view ecosystem, std::string_view scanner, std::string_view error_type,
                     std::string_view purl, std::string_view filename, std::string_view url, std::string_view path,
                     const base::Error& err);

void UpdateCacheStats(int64_t total_size, int64_t artifact_count);
// Publish per-ecosystem figures; ecosystems absent from this call but
// published by the previous one disappear from the exposition.
void UpdateEcosystemStats(const std::vector<EcosystemStats>& stats);
void UpdateMetadataCacheStats(const std::vector<MetadataCacheStats>& stats);

// state: 0 closed, 1 half-open, 2 open.
void UpdateCircuitBreakerState(std::string_view registry, int state);
void RecordCircuitBreakerTrip(std::string_view registry);
void RecordUpstreamRateLimitHold(std::string_view host);

void IncrementActiveRequests();
void DecrementActiveRequests();

// The registry every function above records into, with all of the proxy's
// collectors registered.
Registry& DefaultRegistry();

// Serves DefaultRegistry in the text exposition format.
net::Handler Handler();

}  // namespace tarnwick::metrics
