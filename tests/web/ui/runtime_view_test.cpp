// The runtime section: every rule that turns a snapshot into rows, and the
// component rendered over the rows.
#include "web/ui/runtime_view.h"

#include <gtest/gtest.h>

#include "core/metrics/metrics.h"
#include "support/metrics_snapshot.h"
#include "web/ui/templates.h"

namespace tarnwick::web {
namespace {

using metrics::MetricType;
using testsupport::Family;
using testsupport::Observed;
using testsupport::Series;
using testsupport::SnapshotOf;

// The section as the library renders it, checked against the compiled
// block the analytics page uses: every test below compares the two.
std::string renderRuntime(const RuntimeView& v) {
  // Shared by every call and built once; both renderings go through the same block, so only the
  // view passed in differs.
  static Templates t;
  std::string out, fast;
  auto st = t.RenderBlock(out, "runtime_metrics", runtimeMetricsView(v));
  // EXPECT rather than ASSERT, so a render error still returns the markup and the caller's checks
  // run.
  EXPECT_TRUE(st) << st.error().Message();
  st = t.RenderBlock(fast, "runtime_metrics", runtimeMetricsRecord(v));
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(fast, out) << "the compiled block writes the library's bytes";
  return out;
}

TEST(RuntimeView, WithoutTrafficEveryListShowsItsEmptyText) {
  // With no snapshot at all, the section is marked unavailable.
  EXPECT_FALSE(runtimeView(nullptr, false).Available);

  metrics::Snapshot empty = SnapshotOf({});
  RuntimeView v = runtimeView(&empty, false);
  EXPECT_TRUE(v.Available);
  // With no traffic, the request total is "0", the mean is "-" and the hit ratio is empty.
  EXPECT_EQ(v.Requests, "0");
  EXPECT_EQ(v.RequestMean, "-");
  EXPECT_FALSE(v.ArtifactCache.HasTraffic);
  EXPECT_EQ(v.ArtifactCache.HitRatio, "");
  EXPECT_FALSE(v.ScanningOn);
  EXPECT_FALSE(v.HasFailures);

  std::string html = renderRuntime(v);
  for (std::string_view want : {"No requests yet", "No storage operations yet", "None reported",
                                "Scanning is not configured", "None yet.", "ui_request_sources"}) {
    EXPECT_NE(html.find(want), std::string::npos) << want;
  }
  size_t dashes = 0;
  // Counts em dashes (UTF-8 E2 80 94) placed directly before a closing </dd>.
  for (size_t p = html.find("\xE2\x80\x94</dd>"); p != std::string::npos; p = html.find("\xE2\x80\x94</dd>", p + 1))
    ++dashes;
  EXPECT_EQ(dashes, 3u) << "the hit-rate figure and both cache boxes show a dash";
}

TEST(RuntimeView, StatusClasses) {
  // 200 + 204 = 5 fall under 2xx; 404 + 499 = 2 under 4xx; 502 gives 4 under 5xx. The series
  // without a status belongs to no class, and no 3xx row appears because no series has such a
  // status.
  metrics::Snapshot s = SnapshotOf({Family("proxy_requests_total", MetricType::Counter,
                                           {
                                               Series({{"ecosystem", "npm"}, {"status", "200"}}, 3),
                                               Series({{"ecosystem", "pypi"}, {"status", "204"}}, 2),
                                               Series({{"ecosystem", "npm"}, {"status", "404"}}, 1),
                                               Series({{"ecosystem", "npm"}, {"status", "499"}}, 1),
                                               Series({{"ecosystem", "npm"}, {"status", "502"}}, 4),
                                               Series({{"ecosystem", "npm"}}, 9),
                                           })});
  struct Want {
    std::string_view label, count;
    bool bad;
  };
  std::vector<LabelledCount> rows = statusClasses(s);
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; const Want& w : std::initializer_list<Want>{{"2xx", "5", false}, {"4xx", "2", false}, {"5xx", "4", true}}) {
    EXPECT_EQ(rows[i].Label, w.label);
    EXPECT_EQ(rows[i].Count, w.count) << w.label;
    // Only the 5xx row is marked bad; 4xx rows are not.
    EXPECT_EQ(rows[i].Bad, w.bad) << w.label;
    ++i;
  }
  // 3 + 2 + 1 + 1 + 4 + 9 = 20.
  EXPECT_EQ(runtimeView(&s, false).Requests, "20") << "the total counts every series, labelled or not";
}

TEST(RuntimeView, CountRowsSkipZeroAndLabelByNamedValues) {
  metrics::Snapshot s = SnapshotOf({Family("proxy_artifacts_evicted_total", MetricType::Counter,
                                           {
                                               Series({{"ecosystem", "npm"}, {"reason", "size"}}, 1234),
                                               Series({{"ecosystem", "pypi"}, {"reason", "age"}}, 0),
                                               Series({{"ecosystem", ""}, {"reason", "age"}}, 2),
                                               Series({{"other", "x"}}, 5),
                                           })});
  // Labels join the named values in the order given, with a middle dot. An empty value is left out
  // ("age"); a series with neither label reads "-". The zero-valued series gets no row, and 1234
  // is shown with a thousands comma.
  std::vector<LabelledCount> rows = countRows(s, "proxy_artifacts_evicted_total", {"reason", "ecosystem"});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : rows) got.emplace_back(r.Label, r.Count);
  std::vector<std::pair<std::string, std::string>> want = {
      {"age", "2"}, {"size \xC2\xB7 npm", "1,234"}, {"-", "5"}};
  EXPECT_EQ(got, want);
  for (const auto& r : rows) EXPECT_FALSE(r.Bad);
}

TEST(RuntimeView, BreakersAndClients) {
  metrics::Snapshot s = SnapshotOf({
      Family("proxy_circuit_breaker_state", MetricType::Gauge,
             {Series({{"registry", "a"}}, 0), Series({{"registry", "b"}}, 1), Series({{"registry", "c"}}, 2)}),
      Family("proxy_client_requests_total", MetricType::Counter,
             {Series({{"client", "npm"}}, 10), Series({{"client", "pip"}}, 30), Series({{"client", "go"}}, 5)}),
      Family("proxy_client_response_bytes_total", MetricType::Counter,
             {Series({{"client", "npm"}, {"ecosystem", "npm"}}, 1024), Series({{"client", "npm"}, {"ecosystem", "x"}}, 1024),
              Series({{"client", "pip"}}, 2048), Series({{"client", "go"}}, 4096)}),
  });
  // Gauge 0 reads closed, 1 half-open and 2 open; both non-closed states count as open.
  std::vector<BreakerRow> b = breakerRows(s);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].State, "closed");
  EXPECT_FALSE(b[0].Open);
  EXPECT_EQ(b[1].State, "half-open");
  EXPECT_TRUE(b[1].Open);
  EXPECT_EQ(b[2].State, "open");
  EXPECT_TRUE(b[2].Open);

  // Bytes are summed over each client's series: npm 1024 + 1024 = 2048, equal to pip's 2048. Rows
  // run by bytes, most first, so go's 4096 leads, and the tie goes to pip's 30 requests over npm's
  // 10.
  std::vector<ClientRow> c = clientRows(s);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].Client, "go");
  EXPECT_EQ(c[0].Bytes, "4.0 KB");
  EXPECT_EQ(c[1].Client, "pip") << "equal bytes: more requests first";
  EXPECT_EQ(c[2].Client, "npm");
  EXPECT_EQ(c[2].Bytes, "2.0 KB") << "bytes of all the client's series";
}

TEST(RuntimeView, CacheLookupsAndMeans) {
  metrics::Snapshot s = SnapshotOf({
      Family("proxy_cache_hits_total", MetricType::Counter,
             {Series({{"ecosystem", "npm"}, {"kind", "artifact"}}, 1), Series({{"ecosystem", "pypi"}, {"kind", "artifact"}}, 1)}),
      Family("proxy_cache_misses_total", MetricType::Counter, {Series({{"ecosystem", "npm"}, {"kind", "artifact"}}, 998)}),
      Family("proxy_storage_operation_duration_seconds", MetricType::Histogram,
             {Observed({{"operation", "read"}}, 4, 1.0), Observed({{"operation", "write"}}, 0, 0)}),
  });
  // Artifact hits add up across ecosystems (1 + 1 = 2) against 998 misses. 2 / 1000 is 0.2
  // percent, shown as "0.2". Metadata lookups have no series, so that cache shows no traffic.
  RuntimeView v = runtimeView(&s, false);
  EXPECT_EQ(v.ArtifactCache.Hits, "2");
  EXPECT_EQ(v.ArtifactCache.Misses, "998");
  EXPECT_EQ(v.ArtifactCache.HitRatio, "0.2");
  EXPECT_TRUE(v.ArtifactCache.HasTraffic);
  EXPECT_FALSE(v.MetadataCache.HasTraffic);
  ASSERT_EQ(v.StorageOps.size(), 1u) << "series without observations are left out";
  EXPECT_EQ(v.StorageOps[0].Label, "read");
  // The mean is sum over count: 1.0 s / 4 = 0.25 s.
  EXPECT_EQ(v.StorageOps[0].Mean, "250.0 ms");
}

TEST(RuntimeView, FormatDuration) {
  struct Case {
    double seconds;
    std::string_view want;
  };
  // Zero and negatives give "-". Each unit's range determines its format: whole nanoseconds and
  // microseconds, milliseconds to one place, seconds to two. 999.9 ns shows as "999 ns" and stays
  // in nanoseconds, 0.9999 s stays in milliseconds, and 3600 s is still given in seconds.
  for (const Case& c : std::initializer_list<Case>{
           {0, "-"}, {-1, "-"}, {0.25, "250.0 ms"}, {1.5, "1.50 s"}, {0.0005, "500 \xC2\xB5s"},
           {0.000000123, "123 ns"}, {0.0000009999, "999 ns"}, {0.9999, "999.9 ms"}, {3600, "3600.00 s"},
       }) {
    EXPECT_EQ(formatDuration(c.seconds), c.want) << c.seconds;
  }
}

TEST(RuntimeView, RecentFailuresOnlyWithDetailsAndRenderedInert) {
  // The failure store is process-wide: labels of this test's own.
  const std::string eco = "ui-test-eco";
  // The first failure carries a package URL, file name and upstream URL. The second carries only a
  // path and an error holding markup, quotes and U+2028.
  metrics::RecordUpstreamError(eco, "timeout", "pkg:npm/%3Cscript%3E@1", "x.tgz", "https://up.example/x.tgz", "",
                               base::Error::New("first"));
  metrics::RecordUpstreamError(eco, "timeout", "", "", "", "npm/<img src=x onerror=alert(1)>",
                               base::Error::New("second \"</script><script>alert(1)</script>\xE2\x80\xA8"));
  metrics::Snapshot s = SnapshotOf({Family("proxy_upstream_errors_total", MetricType::Counter,
                                           {Series({{"ecosystem", eco}, {"error_type", "timeout"}}, 2)})});

  // Without details, the row is still counted and marked bad, but lists no recent failures, and
  // the page shows a note in their place.
  RuntimeView off = runtimeView(&s, false);
  ASSERT_EQ(off.UpstreamErrors.size(), 1u);
  EXPECT_TRUE(off.UpstreamErrors[0].Bad);
  EXPECT_TRUE(off.UpstreamErrors[0].Recent.empty());
  EXPECT_TRUE(off.HasFailures);
  EXPECT_NE(renderRuntime(off).find("ui_failure_details"), std::string::npos) << "the note on how to see details";

  // With details, both failures are listed, newest first; both were recorded moments ago, so their
  // age is "just now".
  RuntimeView on = runtimeView(&s, true);
  ASSERT_EQ(on.UpstreamErrors[0].Recent.size(), 2u);
  EXPECT_EQ(on.UpstreamErrors[0].Recent[0].Error.substr(0, 6), "second") << "newest first";
  EXPECT_EQ(on.UpstreamErrors[0].Recent[0].Age, "just now");
  EXPECT_EQ(on.UpstreamErrors[0].Label, "ui-test-eco \xC2\xB7 timeout");

  std::string html = renderRuntime(on);
  EXPECT_EQ(html.find("ui_failure_details"), std::string::npos);
  EXPECT_NE(html.find("Latest 2"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  // Every hostile field appears escaped, never raw.
  EXPECT_NE(html.find("npm/&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << "the path leads without a PURL";
  EXPECT_NE(html.find("&#34;&lt;/script&gt;&lt;script&gt;"), std::string::npos);
  // The first entry leads with its package URL and adds the URL after it.
  EXPECT_NE(html.find("pkg:npm/%3Cscript%3E@1</span>"), std::string::npos);
  EXPECT_NE(html.find("https://up.example/x.tgz"), std::string::npos);
}

TEST(RuntimeView, CompiledBlockMatchesTheLibrary) {
  // Markup, both quote kinds, an already-escaped entity, U+2028 and a javascript: scheme in one
  // label.
  const std::string hostile = "<script>alert('x')</script> \"q\" &amp; \xE2\x80\xA8 javascript:x";
  struct Case {
    std::string_view name;
    std::vector<metrics::MetricFamily> families;
    bool details;
  };
  // Each case renders through both paths and compares them. The cases include a breaker state of
  // 7, outside the three named states, and an eviction series with no labels.
  for (const Case& c : std::initializer_list<Case>{
           {"no series", {}, false},
           {"every breaker state, hostile labels",
            {Family("proxy_circuit_breaker_state", MetricType::Gauge,
                    {Series({{"registry", hostile}}, 0), Series({{"registry", "b"}}, 1),
                     Series({{"registry", "c"}}, 2), Series({{"registry", "d"}}, 7)}),
             Family("proxy_circuit_breaker_trips_total", MetricType::Counter, {Series({{"registry", hostile}}, 3)}),
             Family("proxy_client_requests_total", MetricType::Counter, {Series({{"client", hostile}}, 1)}),
             Family("proxy_artifacts_evicted_total", MetricType::Counter,
                    {Series({{"ecosystem", hostile}, {"reason", "size"}}, 2), Series({}, 1)}),
             Family("proxy_storage_operation_duration_seconds", MetricType::Histogram,
                    {Observed({{"operation", hostile}}, 3, 0.5)}),
             Family("proxy_scan_blocked_total", MetricType::Counter, {Series({{"scanner", hostile}}, 1)})},
            true},
           {"traffic without failures",
            {Family("proxy_requests_total", MetricType::Counter,
                    {Series({{"status", "200"}}, 10), Series({{"status", "503"}}, 1)}),
             Family("proxy_cache_hits_total", MetricType::Counter, {Series({{"kind", "metadata"}}, 3)}),
             Family("proxy_metadata_cache_served_bytes_total", MetricType::Counter, {Series({}, 4096)})},
            false},
       }) {
    metrics::Snapshot s = SnapshotOf(c.families);
    renderRuntime(runtimeView(&s, c.details));
    // HasFailure reports on the whole test so far; this names the case once a comparison has
    // failed.
    if (HasFailure()) FAIL() << c.name;
  }
  // An unavailable view with sources switched on by hand, so the sources table renders without any
  // snapshot.
  RuntimeView unavailable = runtimeView(nullptr, false);
  unavailable.SourcesOn = true;
  unavailable.Sources = {{"10.0.0.1", "<b>", "1", "1 B", "", false}};
  renderRuntime(unavailable);
}

TEST(RuntimeView, SourcesAndScanning) {
  // Any scan histogram series turns scanning on; its label joins ecosystem and scanner.
  metrics::Snapshot s = SnapshotOf({Family("proxy_scan_duration_seconds", MetricType::Histogram,
                                           {Observed({{"ecosystem", "npm"}, {"scanner", "clam"}}, 2, 0.002)})});
  RuntimeView v = runtimeView(&s, false);
  EXPECT_TRUE(v.ScanningOn);
  v.SourcesOn = true;
  v.TrustsForward = true;
  v.SourceCount = 3;
  // The second row, with its last flag set, is the overflow row and renders in italics.
  v.Sources = {{"10.0.0.1", "npm<", "5", "1.0 KB", "just now", false},
               {"other callers", "1 not shown, 0 evicted", "1", "10 B", "", true}};
  std::string html = renderRuntime(v);
  // Trusting forwarded addresses names the header in the caption, followed by the tracked count.
  EXPECT_NE(html.find("Attributed by X-Forwarded-For &middot; 3 tracked"), std::string::npos);
  EXPECT_NE(html.find("npm&lt;"), std::string::npos);
  EXPECT_NE(html.find("<tr class=\"italic"), std::string::npos) << "the overflow row";
  EXPECT_NE(html.find("npm \xC2\xB7 clam"), std::string::npos);
  EXPECT_EQ(html.find("Scanning is not configured"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::web
