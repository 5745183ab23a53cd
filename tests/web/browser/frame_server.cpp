// A loopback server for the browser checks: the real /ui routes, plus one
// page of the suite's own in the real frame, showing the runtime section
// over a snapshot full of hostile texts and a cooldown summary. Prints its
// base URL on the first line of its output and serves until killed.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "config/cooldown.h"
#include "core/metrics/metrics.h"
#include "net/router.h"
#include "net/server.h"
#include "server/cooldown_view.h"
#include "support/metrics_snapshot.h"
#include "web/browser/check_server.h"
#include "web/ui/runtime_view.h"
#include "web/ui/ui.h"

using namespace tarnwick;
using metrics::MetricType;
using testsupport::Family;
using testsupport::Observed;
using testsupport::Series;

namespace {

// Mixes markup, double and single quotes and raw escaped bytes; the handler below passes this one
// string through every kind of View setter, so each escaping path is tried on the same input.
constexpr std::string_view kHostile = "<script>alert(\"x\")</script>'\xE2\x80\xA8";

// Hostile text reaches the page two ways: through the error recorder and through label values in
// the hand-built families (ecosystem, registry, client).
metrics::Snapshot snapshot() {
  const std::string bad = "npm<script>alert(1)</script>";
  metrics::RecordUpstreamError(bad, "timeout", "pkg:npm/%3Cimg%20src=x%20onerror=alert(1)%3E@1.0.0", "x.tgz",
                               "https://registry.example/x.tgz", "", base::Error::New(std::string(kHostile)));
  std::vector<metrics::Metric> requests;
  const char* ecos[] = {"npm", "pypi", "cargo", "maven", "golang"};
  const char* statuses[] = {"200", "304", "404", "502"};
  for (const char* e : ecos)
    for (const char* s : statuses) requests.push_back(Series({{"ecosystem", e}, {"status", s}}, std::string(s) == "502" ? 3 : 1200));
  return testsupport::SnapshotOf({
      Family("proxy_requests_total", MetricType::Counter, requests),
      Family("proxy_active_requests", MetricType::Gauge, {Series({}, 2)}),
      Family("proxy_request_duration_seconds", MetricType::Histogram, {Observed({}, 6000, 42.5)}),
      Family("proxy_cache_hits_total", MetricType::Counter, {Series({{"ecosystem", "npm"}, {"kind", "artifact"}}, 900),
                                                             Series({{"ecosystem", "npm"}, {"kind", "metadata"}}, 300)}),
      Family("proxy_cache_misses_total", MetricType::Counter, {Series({{"ecosystem", "npm"}, {"kind", "artifact"}}, 100)}),
      Family("proxy_upstream_fetch_duration_seconds", MetricType::Histogram, {Observed({{"ecosystem", "npm"}}, 120, 30)}),
      Family("proxy_upstream_errors_total", MetricType::Counter,
             {Series({{"ecosystem", bad}, {"error_type", "timeout"}}, 1)}),
      Family("proxy_storage_operation_duration_seconds", MetricType::Histogram,
             {Observed({{"operation", "read"}}, 800, 0.4), Observed({{"operation", "write"}}, 100, 1.2)}),
      Family("proxy_circuit_breaker_state", MetricType::Gauge,
             {Series({{"registry", "npm"}}, 0), Series({{"registry", "https://pypi.example/<b>"}}, 2)}),
      Family("proxy_client_requests_total", MetricType::Counter,
             {Series({{"client", "npm"}}, 4000), Series({{"client", "pip\"><script>"}}, 800)}),
      Family("proxy_client_response_bytes_total", MetricType::Counter,
             {Series({{"client", "npm"}}, 123456789), Series({{"client", "pip\"><script>"}}, 4567)}),
      Family("proxy_response_bytes_total", MetricType::Counter, {Series({{"ecosystem", "npm"}}, 123461356)}),
  });
}

// The summary is built from the real cooldown view rather than by hand, then copied field by field
// into a View, so the page shows what the server would report.
web::View cooldownSummary() {
  config::CooldownConfig cfg;
  cfg.Default = "48h";
  cfg.Ecosystems = {{"npm", "7d"}, {"oci", "1d"}};
  cfg.Packages = {{"pkg:npm/left-pad", "0"}};
  auto base = std::make_shared<cooldown::Config>();
  base->Default = cfg.Default;
  // Only Default and the ecosystem durations go into the policy; the single package override
  // reaches the summary only through cfg.
  for (const auto& [k, v] : cfg.Ecosystems) base->Ecosystems[k] = v;
  auto policy = cooldown::Policy::NewPolicy(base, {});
  auto view = server::newCooldownView(cfg, std::make_shared<const cooldown::Policy>(std::move(*policy)));
  server::CooldownSummary s = (*view)->summary();
  web::View v;
  v.Flag("Enabled", s.Enabled).Text("Default", s.Default);
  v.Text("PackageOverrides", std::to_string(s.PackageOverrides));
  v.Text("PackagePatterns", std::to_string(s.PackagePatterns));
  std::vector<web::View> ecos;
  for (const auto& o : s.Ecosystems) {
    web::View e;
    e.Text("Ecosystem", o.Ecosystem).Text("Duration", o.Duration).Flag("Unsupported", o.Unsupported);
    ecos.push_back(std::move(e));
  }
  v.List("Ecosystems", std::move(ecos));
  return v;
}

}  // namespace

// Takes exactly one argument, the check page's HTML; any other count prints the usage and exits
// with 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s frame_page.html\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream page;
  page << in.rdbuf();
  // These are static so the route handler can use pageText, files, templates and snap without
  // capturing them, and they stay alive for as long as the server serves.
  static const std::string pageText = page.str();

  // The check page is added beside the embedded templates as pages/frame_check.html, so it renders
  // in the real layout under the name frame_check.
  static std::vector<web::EmbeddedFile> files(embedded::WebTemplates().begin(), embedded::WebTemplates().end());
  files.push_back({"pages/frame_check.html", pageText});
  static web::Templates templates(files);
  static metrics::Snapshot snap = snapshot();

  config::Config cfg;
  // A script-scheme base URL, so the page also shows how the layout treats a hostile configured
  // link.
  cfg.UIBaseURL = "javascript:alert(document.domain)//";
  server::uiServices deps;
  deps.cfg = &cfg;
  deps.buildInfo = {"0.1.0-test", "abc1234"};

  net::Router root;
  web::MountUI(root, deps);
  // Each request builds the whole view anew: the layout for this request, the runtime section over
  // the fixed snapshot, the cooldown summary and the hostile block.
  root.Get("/ui-check/frame", [&deps](net::ResponseWriter& w, net::Request& r) {
    web::View v = web::pageView(web::layoutFor(deps, r));
    web::RuntimeView rv = web::runtimeView(&snap, true);
    rv.SourcesOn = true;
    rv.SourceCount = 2;
    // The first row is an ordinary caller; the second, with its last field true, stands for the
    // callers the table leaves out.
    rv.Sources = {{"127.0.0.1", "npm", "4,000", "117.7 MB", "just now", false},
                  {"other callers", "1 not shown, 0 evicted", "800", "4.5 KB", "", true}};
    v.Set("Cooldown", cooldownSummary());
    web::View hostile;
    hostile.Text("Name", kHostile).Segment("Segment", kHostile).URL("URL", "javascript:alert(1)");
    hostile.Attr("Attr", kHostile).Script("Script", kHostile);
    std::vector<web::View> badges;
    // The fourth name is markup, so the badge helper gets an unknown, hostile ecosystem beside
    // three plain ones.
    for (std::string_view e : {"npm", "oci", "deb", "<img src=x onerror=alert(1)>"}) badges.push_back(web::ecosystemBadge(e));
    hostile.List("Badges", std::move(badges));
    v.Set("Hostile", std::move(hostile));
    v.Set("Runtime", web::runtimeMetricsView(rv));
    // A render failure is only logged to stderr; the handler itself sets no error status.
    if (auto st = templates.Render(w, "frame_check", v); !st) std::fprintf(stderr, "render: %s\n", st.error().Message().c_str());
  });

  net::Server srv(root.AsHandler());
  // Exits with 1 at once when the server cannot listen, so run.mjs does not wait for a URL that
  // never comes.
  if (!webcheck::ListenAndAnnounce(srv)) return 1;
  (void)srv.Serve();
  return 0;
}
