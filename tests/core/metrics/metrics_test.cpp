// The proxy's metric set as a scraper and the analytics page see it. The
// registry is process-wide, so every check reads a difference before and
// after, or uses label values no other test records.
#include "core/metrics/metrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "exposition.h"
#include "net/server.h"
#include "support/http_test_client.h"

namespace tarnwick::metrics {
namespace {

using LabelMap = std::map<std::string, std::string>;

const std::vector<double> kDefault = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

std::map<std::string, expo::Family> scrape() {
  auto families = DefaultRegistry().Gather();
  EXPECT_TRUE(families);
  if (!families) return {};
  auto parsed = expo::Parse(WriteText(*families));
  EXPECT_TRUE(parsed) << parsed.error().Message();
  return parsed ? *parsed : std::map<std::string, expo::Family>{};
}

// A counter's or gauge's value, or a histogram's count; 0 for a series
// that does not exist.
double reading(std::string_view family, const LabelMap& labels) {
  auto snap = Gather();
  EXPECT_TRUE(snap);
  for (const Sample& s : snap->Samples(family)) {
    if (LabelMap(s.Labels.begin(), s.Labels.end()) == labels) return s.Value + static_cast<double>(s.Count);
  }
  return 0;
}

bool exists(std::string_view family, const LabelMap& labels) {
  auto snap = Gather();
  for (const Sample& s : snap->Samples(family)) {
    if (LabelMap(s.Labels.begin(), s.Labels.end()) == labels) return true;
  }
  return false;
}

void recordEveryKind() {
  RecordRequest("npm", 200, base::Millisecond);
  RecordResponse("npm", "npm", 10);
  RecordArtifactCacheHit("npm");
  RecordMetadataCacheHit("npm", 5);
  RecordArtifactCacheMiss("npm");
  RecordArtifactEvicted("lru", "npm");
  RecordMetadataEvicted("npm");
  RecordFetchLeaseWait("artifact");
  RecordUpstreamFetch("npm", base::Second);
  RecordUpstreamError("npm", "fetch_failed", "", "", "", "", {});
  UpdateCircuitBreakerState("npmjs", 0);
  RecordCircuitBreakerTrip("npmjs");
  RecordUpstreamRateLimitHold("registry.npmjs.org");
  RecordStorageOperation("read", base::Millisecond);
  RecordStorageError("read", "", "", "", "", {});
  RecordArtifactServedUncached("npm", "", "", "", "", {});
  RecordIntegrityFailure("npm", "", "", "", "", {});
  RecordHealthProbeFailure("write", "", "", "", "", {});
  UpdateEcosystemStats({{"npm", 1, 2, 3, 4, 5, 6}});
  UpdateMetadataCacheStats({{"npm", 1, 2}});
  RecordScanResult("npm", "clam", false, base::Second);
  RecordScanError("npm", "clam", "timeout", "", "", "", "", {});
}

TEST(Metrics, CollectorsAreNamedTypedAndDescribedForScrapers) {
  struct Case {
    std::string_view name, type;
    std::vector<std::string> labels;  // in name order, as scraped
    std::string_view help;
    std::vector<double> buckets;
  };
  const std::vector<Case> cases = {
      {"proxy_requests_total", "counter", {"ecosystem", "status"}, "Total number of requests by ecosystem and status"},
      {"proxy_request_duration_seconds", "histogram", {"ecosystem", "status"}, "Request duration in seconds", kDefault},
      {"proxy_cache_hits_total", "counter", {"ecosystem", "kind"}, "Total number of cache hits by ecosystem and kind (artifact or metadata)"},
      {"proxy_cache_misses_total", "counter", {"ecosystem", "kind"}, "Total number of cache misses by ecosystem and kind (artifact or metadata)"},
      {"proxy_metadata_cache_served_bytes_total", "counter", {"ecosystem"}, "Total metadata bytes served from the metadata cache, by ecosystem"},
      {"proxy_cache_size_bytes", "gauge", {}, "Total size of cached artifacts in bytes"},
      {"proxy_cached_artifacts_total", "gauge", {}, "Total number of cached artifacts"},
      {"proxy_artifacts_evicted_total", "counter", {"ecosystem", "reason"}, "Total number of cached artifacts evicted, by reason (lru or retention) and ecosystem"},
      {"proxy_metadata_evicted_total", "counter", {"ecosystem"}, "Total number of cached metadata documents evicted by the size limit, by ecosystem"},
      {"proxy_fetch_lease_waits_total", "counter", {"kind"}, "Cache misses that waited for another instance's upstream fetch, by kind (artifact or metadata)"},
      {"proxy_upstream_fetch_duration_seconds", "histogram", {"ecosystem"}, "Upstream fetch duration in seconds", {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}},
      {"proxy_upstream_errors_total", "counter", {"ecosystem", "error_type"}, "Total number of upstream fetch errors by type"},
      {"proxy_circuit_breaker_state", "gauge", {"registry"}, "Circuit breaker state (0=closed, 1=half-open, 2=open)"},
      {"proxy_circuit_breaker_trips_total", "counter", {"registry"}, "Total number of circuit breaker trips"},
      {"proxy_upstream_rate_limit_holds_total", "counter", {"host"}, "Holds placed on an upstream host after it rate limited the proxy"},
      {"proxy_storage_operation_duration_seconds", "histogram", {"operation"}, "Storage operation duration in seconds", {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1}},
      {"proxy_storage_errors_total", "counter", {"operation"}, "Total number of storage errors by operation"},
      {"proxy_active_requests", "gauge", {}, "Number of currently active requests"},
      {"proxy_artifacts_served_uncached_total", "counter", {"ecosystem"}, "Artifacts sent to the client on a cache miss that could not be cached, such as when storage is full"},
      {"proxy_integrity_failures_total", "counter", {"ecosystem"}, "Cached artifacts that failed hash verification on read"},
      {"proxy_health_probe_failures_total", "counter", {"step"}, "Total number of storage health probe failures, by step (write|size|read|verify|delete)."},
      {"proxy_ecosystem_downloaded_bytes", "gauge", {"ecosystem"}, "Accumulated bytes served from cache per ecosystem (cache hits x artifact size)"},
      {"proxy_ecosystem_artifact_downloads", "gauge", {"ecosystem"}, "Accumulated artifact downloads served from cache per ecosystem"},
      {"proxy_ecosystem_cache_size_bytes", "gauge", {"ecosystem"}, "Size of cached artifacts per ecosystem in bytes"},
      {"proxy_ecosystem_cached_artifacts", "gauge", {"ecosystem"}, "Number of cached artifacts per ecosystem"},
      {"proxy_ecosystem_packages", "gauge", {"ecosystem"}, "Number of known packages per ecosystem"},
      {"proxy_ecosystem_versions", "gauge", {"ecosystem"}, "Number of known package versions per ecosystem"},
      {"proxy_metadata_cache_size_bytes", "gauge", {"ecosystem"}, "Size of cached metadata documents per ecosystem in bytes"},
      {"proxy_metadata_cache_entries", "gauge", {"ecosystem"}, "Number of cached metadata documents per ecosystem"},
      {"proxy_response_bytes_total", "counter", {"ecosystem"}, "Total response body bytes written to clients, by ecosystem"},
      {"proxy_client_requests_total", "counter", {"client"}, "Total requests by client tool, as identified from the User-Agent"},
      {"proxy_client_response_bytes_total", "counter", {"client"}, "Total response body bytes written to clients, by client tool"},
      {"proxy_scan_duration_seconds", "histogram", {"ecosystem", "scanner"}, "Pre-cache artifact scan duration in seconds, by ecosystem and scanner", kDefault},
      {"proxy_scan_blocked_total", "counter", {"ecosystem", "scanner"}, "Total number of artifacts blocked by a pre-cache scan, by ecosystem and scanner"},
      {"proxy_scan_errors_total", "counter", {"ecosystem", "error_type", "scanner"}, "Total number of pre-cache scan errors, by ecosystem, scanner, and error type"},
  };

  recordEveryKind();
  auto families = scrape();
  std::set<std::string> proxy_families;
  for (const auto& [name, f] : families) {
    if (name.starts_with("proxy_")) proxy_families.insert(name);
  }
  std::set<std::string> want_families;
  for (const Case& c : cases) want_families.insert(std::string(c.name));
  EXPECT_EQ(proxy_families, want_families);

  for (const Case& c : cases) {
    auto it = families.find(std::string(c.name));
    ASSERT_NE(it, families.end()) << c.name;
    const expo::Family& f = it->second;
    EXPECT_EQ(f.type, c.type) << c.name;
    EXPECT_EQ(f.help, c.help) << c.name;
    ASSERT_FALSE(f.samples.empty()) << c.name;
    for (const expo::Sample& s : f.samples) {
      std::vector<std::string> names;
      for (const auto& [n, v] : s.labels) {
        if (!(n == "le" && s.name.ends_with("_bucket"))) names.push_back(n);
      }
      EXPECT_EQ(names, c.labels) << c.name;
    }
    if (c.type == "histogram") {
      std::vector<double> bounds;
      const LabelMap& first = f.samples.front().labels;
      for (const expo::Sample& s : f.samples) {
        if (!s.name.ends_with("_bucket")) continue;
        LabelMap rest = s.labels;
        double le = *expo::parseValue(rest["le"]);
        rest.erase("le");
        LabelMap first_rest = first;
        first_rest.erase("le");
        if (rest == first_rest && !std::isinf(le)) bounds.push_back(le);
      }
      EXPECT_EQ(bounds, c.buckets) << c.name;
    }
  }
}

TEST(Metrics, ScrapedOverHTTPWithEscapedLabels) {
  const std::string odd = "we\"ird\\eco\nsystem";
  RecordRequest(odd, 200, base::Millisecond);

  net::Server srv(Handler());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  ASSERT_TRUE(srv.Start());
  auto conn = testsupport::RawConn::Dial(srv.Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(testsupport::SimpleRequest("GET", "/metrics")));
  auto resp = conn->ReadResponse();
  ASSERT_TRUE(resp) << resp.error().Message();
  srv.Close();

  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(resp->body.find("proxy_requests_total{ecosystem=\"we\\\"ird\\\\eco\\nsystem\",status=\"200\"} 1\n"),
            std::string::npos);
  auto families = expo::Parse(resp->body);
  ASSERT_TRUE(families) << families.error().Message() << "\n" << resp->body;
  // The series came back with the very label value that was recorded.
  const expo::Family& requests = families->at("proxy_requests_total");
  EXPECT_NE(requests.Find("proxy_requests_total", {{"ecosystem", odd}, {"status", "200"}}), nullptr);
  // Metrics without labels are there before anything recorded them.
  for (std::string_view name : {"proxy_cache_size_bytes", "proxy_cached_artifacts_total", "proxy_active_requests"}) {
    ASSERT_TRUE(families->contains(std::string(name))) << name;
    EXPECT_NE(families->at(std::string(name)).Find(std::string(name), {}), nullptr) << name;
  }
}

TEST(Metrics, RecordingFunctionsFixTheirLabels) {
  struct Want {
    std::string family;
    LabelMap labels;
    double delta;
  };
  struct Case {
    std::string_view what;
    std::function<void()> record;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"artifact hit normalises", [] { RecordArtifactCacheHit("GEM"); },
       {{"proxy_cache_hits_total", {{"ecosystem", "rubygems"}, {"kind", "artifact"}}, 1},
        {"proxy_cache_hits_total", {{"ecosystem", "GEM"}, {"kind", "artifact"}}, 0}}},
      {"metadata hit counts bytes", [] { RecordMetadataCacheHit("Composer", 10); },
       {{"proxy_cache_hits_total", {{"ecosystem", "packagist"}, {"kind", "metadata"}}, 1},
        {"proxy_metadata_cache_served_bytes_total", {{"ecosystem", "packagist"}}, 10}}},
      {"metadata hit without bytes", [] { RecordMetadataCacheHit("go", 0); },
       {{"proxy_cache_hits_total", {{"ecosystem", "golang"}, {"kind", "metadata"}}, 1},
        {"proxy_metadata_cache_served_bytes_total", {{"ecosystem", "golang"}}, 0}}},
      {"misses normalise", [] { RecordArtifactCacheMiss("Go"); RecordMetadataCacheMiss("gem"); },
       {{"proxy_cache_misses_total", {{"ecosystem", "golang"}, {"kind", "artifact"}}, 1},
        {"proxy_cache_misses_total", {{"ecosystem", "rubygems"}, {"kind", "metadata"}}, 1}}},
      {"requests keep the word", [] { RecordRequest("GEM", 404, 2 * base::Second); },
       {{"proxy_requests_total", {{"ecosystem", "GEM"}, {"status", "404"}}, 1},
        {"proxy_request_duration_seconds", {{"ecosystem", "GEM"}, {"status", "404"}}, 1},
        {"proxy_requests_total", {{"ecosystem", "rubygems"}, {"status", "404"}}, 0}}},
      {"artifact eviction without ecosystem", [] { RecordArtifactEvicted("lru", ""); },
       {{"proxy_artifacts_evicted_total", {{"ecosystem", "other"}, {"reason", "lru"}}, 1}}},
      {"artifact eviction normalises", [] { RecordArtifactEvicted("retention", "Composer"); },
       {{"proxy_artifacts_evicted_total", {{"ecosystem", "packagist"}, {"reason", "retention"}}, 1}}},
      {"metadata eviction without ecosystem", [] { RecordMetadataEvicted(""); },
       {{"proxy_metadata_evicted_total", {{"ecosystem", ""}}, 1},
        {"proxy_metadata_evicted_total", {{"ecosystem", "other"}}, 0}}},
      {"response without bytes", [] { RecordResponse("t-eco", "t-client", 0); },
       {{"proxy_client_requests_total", {{"client", "t-client"}}, 1},
        {"proxy_response_bytes_total", {{"ecosystem", "t-eco"}}, 0},
        {"proxy_client_response_bytes_total", {{"client", "t-client"}}, 0}}},
      {"response with bytes", [] { RecordResponse("t-eco", "t-client", 1234); },
       {{"proxy_client_requests_total", {{"client", "t-client"}}, 1},
        {"proxy_response_bytes_total", {{"ecosystem", "t-eco"}}, 1234},
        {"proxy_client_response_bytes_total", {{"client", "t-client"}}, 1234}}},
      {"blocking scan", [] { RecordScanResult("GEM", "t-scan", false, base::Second); },
       {{"proxy_scan_duration_seconds", {{"ecosystem", "rubygems"}, {"scanner", "t-scan"}}, 1},
        {"proxy_scan_blocked_total", {{"ecosystem", "rubygems"}, {"scanner", "t-scan"}}, 1}}},
      {"allowing scan", [] { RecordScanResult("GEM", "t-scan", true, base::Second); },
       {{"proxy_scan_duration_seconds", {{"ecosystem", "rubygems"}, {"scanner", "t-scan"}}, 1},
        {"proxy_scan_blocked_total", {{"ecosystem", "rubygems"}, {"scanner", "t-scan"}}, 0}}},
      {"scan error normalises", [] { RecordScanError("Go", "t-scan", "timeout", "", "", "", "", {}); },
       {{"proxy_scan_errors_total", {{"ecosystem", "golang"}, {"error_type", "timeout"}, {"scanner", "t-scan"}}, 1}}},
      {"upstream error keeps the word", [] { RecordUpstreamError("GEM", "fetch_failed", "", "", "", "", {}); },
       {{"proxy_upstream_errors_total", {{"ecosystem", "GEM"}, {"error_type", "fetch_failed"}}, 1}}},
      {"integrity failure keeps the word", [] { RecordIntegrityFailure("GEM", "", "", "", "", {}); },
       {{"proxy_integrity_failures_total", {{"ecosystem", "GEM"}}, 1}}},
      {"uncached serve normalises", [] { RecordArtifactServedUncached("GEM", "", "", "", "", {}); },
       {{"proxy_artifacts_served_uncached_total", {{"ecosystem", "rubygems"}}, 1}}},
      {"storage", [] { RecordStorageOperation("t-op", base::Millisecond); RecordStorageError("t-op", "", "", "", "", {}); },
       {{"proxy_storage_operation_duration_seconds", {{"operation", "t-op"}}, 1},
        {"proxy_storage_errors_total", {{"operation", "t-op"}}, 1}}},
      {"probe, lease, breaker, hold",
       [] {
         RecordHealthProbeFailure("t-step", "", "", "", "", {});
         RecordFetchLeaseWait("t-kind");
         RecordCircuitBreakerTrip("t-reg");
         RecordUpstreamRateLimitHold("t-host");
       },
       {{"proxy_health_probe_failures_total", {{"step", "t-step"}}, 1},
        {"proxy_fetch_lease_waits_total", {{"kind", "t-kind"}}, 1},
        {"proxy_circuit_breaker_trips_total", {{"registry", "t-reg"}}, 1},
        {"proxy_upstream_rate_limit_holds_total", {{"host", "t-host"}}, 1}}},
      {"active requests", [] { IncrementActiveRequests(); IncrementActiveRequests(); DecrementActiveRequests(); },
       {{"proxy_active_requests", {}, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<double> before;
    for (const Want& w : c.want) before.push_back(reading(w.family, w.labels));
    c.record();
    for (size_t i = 0; i < c.want.size(); ++i) {
      const Want& w = c.want[i];
      EXPECT_DOUBLE_EQ(reading(w.family, w.labels) - before[i], w.delta) << c.what << ": " << w.family;
    }
  }
  DecrementActiveRequests();
}

TEST(Metrics, GaugesAreSetNotAdded) {
  UpdateCircuitBreakerState("t-gauge-reg", 2);
  UpdateCircuitBreakerState("t-gauge-reg", 1);
  EXPECT_EQ(reading("proxy_circuit_breaker_state", {{"registry", "t-gauge-reg"}}), 1);
  UpdateCacheStats(4096, 3);
  UpdateCacheStats(8192, 5);
  EXPECT_EQ(reading("proxy_cache_size_bytes", {}), 8192);
  EXPECT_EQ(reading("proxy_cached_artifacts_total", {}), 5);
}

TEST(Metrics, HistogramsObserveSecondsIntoInclusiveBuckets) {
  const std::string eco = "t-hist";
  for (base::Duration d : {base::Duration(0), 100 * base::Millisecond, 250 * base::Millisecond,
                           base::Second + base::Nanosecond, 30 * base::Second, 31 * base::Second}) {
    RecordUpstreamFetch(eco, d);
  }
  auto families = scrape();
  const expo::Family& f = families.at("proxy_upstream_fetch_duration_seconds");
  struct Case {
    std::string le;
    double want;
  };
  for (const Case& c : std::initializer_list<Case>{{"0.1", 2}, {"0.25", 3}, {"0.5", 3}, {"1", 3}, {"2.5", 4},
                                                   {"5", 4}, {"10", 4}, {"30", 5}, {"+Inf", 6}}) {
    const expo::Sample* s = f.Find("proxy_upstream_fetch_duration_seconds_bucket", {{"ecosystem", eco}, {"le", c.le}});
    ASSERT_NE(s, nullptr) << c.le;
    EXPECT_EQ(s->value, c.want) << "le=" << c.le;
  }
  const expo::Sample* count = f.Find("proxy_upstream_fetch_duration_seconds_count", {{"ecosystem", eco}});
  const expo::Sample* sum = f.Find("proxy_upstream_fetch_duration_seconds_sum", {{"ecosystem", eco}});
  ASSERT_TRUE(count && sum);
  EXPECT_EQ(count->value, 6);
  EXPECT_NEAR(sum->value, 0.1 + 0.25 + 1.000000001 + 30 + 31, 1e-9);

  auto snap = Gather();
  ASSERT_TRUE(snap);
  for (const Sample& s : snap->Samples("proxy_upstream_fetch_duration_seconds")) {
    if (s.Label("ecosystem") == eco) {
      EXPECT_NEAR(s.Mean(), (62.350000001) / 6, 1e-9);
    }
  }
}

TEST(Metrics, StatisticsGaugesMergeAndDropVanishedEcosystems) {
  const std::vector<std::string> gauges = {"proxy_ecosystem_downloaded_bytes", "proxy_ecosystem_artifact_downloads",
                                           "proxy_ecosystem_cache_size_bytes", "proxy_ecosystem_cached_artifacts",
                                           "proxy_ecosystem_packages",         "proxy_ecosystem_versions"};
  UpdateEcosystemStats({{"gem", 1, 2, 3, 4, 5, 6}, {"rubygems", 10, 20, 30, 40, 50, 60}, {"npm", 7, 7, 7, 7, 7, 7}});
  UpdateMetadataCacheStats({{"Composer", 2, 100}, {"packagist", 3, 50}, {"gem", 1, 1}});

  // Packages, Versions, Artifacts, CacheSize, Downloads, DownloadedBytes of gem + rubygems.
  const std::map<std::string, double> rubygems = {
      {"proxy_ecosystem_packages", 11},         {"proxy_ecosystem_versions", 22},
      {"proxy_ecosystem_cached_artifacts", 33}, {"proxy_ecosystem_cache_size_bytes", 44},
      {"proxy_ecosystem_artifact_downloads", 55}, {"proxy_ecosystem_downloaded_bytes", 66}};
  for (const auto& [g, want] : rubygems) {
    EXPECT_EQ(reading(g, {{"ecosystem", "rubygems"}}), want) << g;
    EXPECT_FALSE(exists(g, {{"ecosystem", "gem"}})) << g;
  }
  EXPECT_EQ(reading("proxy_metadata_cache_entries", {{"ecosystem", "packagist"}}), 5);
  EXPECT_EQ(reading("proxy_metadata_cache_size_bytes", {{"ecosystem", "packagist"}}), 150);

  // rubygems is gone from the next figures: its series disappear, npm stays.
  UpdateEcosystemStats({{"npm", 8, 8, 8, 8, 8, 8}});
  for (const std::string& g : gauges) {
    EXPECT_FALSE(exists(g, {{"ecosystem", "rubygems"}})) << g;
    EXPECT_EQ(reading(g, {{"ecosystem", "npm"}}), 8) << g;
  }
  // The metadata gauges keep their own published set.
  EXPECT_TRUE(exists("proxy_metadata_cache_entries", {{"ecosystem", "rubygems"}}));

  UpdateEcosystemStats({});
  for (const std::string& g : gauges) EXPECT_FALSE(exists(g, {{"ecosystem", "npm"}})) << g;
  UpdateMetadataCacheStats({{"npm", 1, 1}});
  for (std::string_view eco : {"packagist", "rubygems"}) {
    EXPECT_FALSE(exists("proxy_metadata_cache_entries", {{"ecosystem", std::string(eco)}})) << eco;
    EXPECT_FALSE(exists("proxy_metadata_cache_size_bytes", {{"ecosystem", std::string(eco)}})) << eco;
  }
  // The exposition stays well formed after deletions.
  scrape();
}

}  // namespace
}  // namespace tarnwick::metrics
