// The scanner group against real HTTP scanners on loopback ports: what it
// sends, how it reads verdicts, how it runs several scanners at once, and
// what a scanner that fails or stalls does to the verdict.
#include "core/scanner/group.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/io.h"
#include "base/sync.h"
#include "core/metrics/snapshot.h"
#include "core/scanner/http.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "support/upstream.h"

namespace tarnwick::scanner {
namespace {

using LabelMap = std::map<std::string, std::string>;

// A counter's value or a histogram's count; 0 for a series not yet made.
double reading(std::string_view family, const LabelMap& labels) {
  auto snap = metrics::Gather();
  // A gather failure fails the test, and the function still returns 0 so the caller can continue.
  EXPECT_TRUE(snap);
  if (!snap) return 0;
  for (const metrics::Sample& s : snap->Samples(family)) {
    // A series matches only if its full label set equals the given one, so a series with extra
    // labels is not read.
    if (LabelMap(s.Labels.begin(), s.Labels.end()) == labels) return s.Value + static_cast<double>(s.Count);
  }
  return 0;
}
double scanErrors(std::string_view scanner, std::string_view type) {
  // Labels are given in the same set the scanner metrics carry, with the ecosystem fixed to npm as
  // in npmRequest.
  return reading("proxy_scan_errors_total", {{"ecosystem", "npm"}, {"error_type", std::string(type)},
                                             {"scanner", std::string(scanner)}});
}
double scanResults(std::string_view scanner) {
  // Counts timed scans for one scanner. It is used to show that a scan did or did not happen.
  return reading("proxy_scan_duration_seconds", {{"ecosystem", "npm"}, {"scanner", std::string(scanner)}});
}

// Log lines of one group, with a signal for the first line that carries a
// given message.
class LogCapture {
 public:
  base::Logger logger() {
    // Every formatted line is stored under mu_, and every watch whose message occurs in it is set.
    return base::Logger(base::NewTextHandler([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      for (auto& [msg, ev] : watches_) {
        if (line.find(msg) != std::string_view::npos) ev->Set();
      }
    }));
  }
  // Set once a line holding msg is logged; call before the group runs.
  base::Event& On(const std::string& msg) {
    std::lock_guard lk(mu_);
    auto& ev = watches_[msg];
    // Watches are created on first request, so repeated On calls for a message return the same
    // event.
    if (!ev) ev = std::make_unique<base::Event>();
    return *ev;
  }
  std::string All() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Events live behind unique_ptr, so references handed out by On stay valid for as long as the
  // capture exists.
  std::map<std::string, std::unique_ptr<base::Event>> watches_;
};

config::ScannerConfig scannerAt(std::string name, std::string url, std::string mode = "block",
                                std::vector<std::string> ecosystems = {},
                                std::map<std::string, std::string> headers = {}) {
  return config::ScannerConfig{std::move(name), std::move(url), std::move(mode), std::move(ecosystems),
                               std::move(headers)};
}

config::ScanningConfig scanning(std::vector<config::ScannerConfig> scanners, std::string timeout = "10s",
                                bool failOpen = false) {
  config::ScanningConfig c;
  c.Enabled = true;
  c.FailOpen = failOpen;
  // Scanning that is enabled requires a signing key, as the "no key" case below shows, so every
  // test group gets one.
  c.SigningKey = "test-signing-key";
  c.Timeout = std::move(timeout);
  c.Scanners = std::move(scanners);
  return c;
}

std::shared_ptr<Group> mustGroup(const config::ScanningConfig& cfg, base::Logger logger = {}) {
  // With no logger given, output is discarded.
  if (!logger) logger = base::Logger(base::NewDiscardHandler());
  auto g = NewGroup(cfg, logger);
  EXPECT_TRUE(g) << g.error().Message();
  // Returns null on failure so that the caller's ASSERT or use fails visibly after the error
  // message has been reported.
  return g ? *g : nullptr;
}

// The name and fetch URL contain characters the posted JSON must escape; the header test checks
// their encoding.
Request npmRequest() {
  return Request{.Ecosystem = "npm",
                 .Name = "left-pad",
                 .Version = "1.3.0",
                 .Filename = "left-pad-1.3.0.tgz",
                 .PURL = "pkg:npm/left-pad@1.3.0",
                 .ContentType = "application/octet-stream",
                 .Size = 42,
                 .FetchURL = "http://proxy.test/_internal/scan-fetch?path=a&exp=1&sig=x"};
}

// Builds a scanner reply carrying a JSON content type and the given status.
testsupport::Reply verdict(std::string body, int status = 200) {
  return testsupport::Reply{.status = status, .body = std::move(body),
                            .headers = {{"Content-Type", "application/json"}}};
}

// Answers only when its client has gone away (or the test ends), and then
// with a verdict that must never count.
struct Stall {
  base::Event release;
  base::Event reached;
  // Lets any handler still waiting finish once the Stall is destroyed.
  ~Stall() { release.Set(); }
  net::Handler handler() {
    return [this](net::ResponseWriter& w, net::Request& r) {
      // Signals that the request arrived, so a counted timeout is the scanner's stall and not a
      // failed connect.
      reached.Set();
      (void)release.Wait(r.Context());
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"allowed":false,"reason":"too late"})");
    };
  }
};

TEST(NewGroup, BuildsFromTheScanningSettings) {
  ::setenv("TW_SCAN_TEST_KEY", "from-env", 1);
  struct Case {
    std::string name;
    config::ScanningConfig cfg;
    std::string wantErr;
    bool enabled;
    base::Duration timeout;
  };
  // Starts every case from a valid one-scanner config and applies only that case's change.
  auto with = [](auto edit) {
    config::ScanningConfig c = scanning({scannerAt("av", "http://127.0.0.1:1/scan")});
    edit(c);
    return c;
  };
  // The cases show how settings are read. When disabled, the group needs no key and keeps the 30s
  // default. Unparsable or zero timeouts also fall back to 30s. "$NAME" keys are read from the
  // environment, and a reference to an unset variable counts as no key. Modes are matched
  // case-sensitively.
  for (const Case& c : std::vector<Case>{
           {"off", with([](auto& c) { c.Enabled = false; c.SigningKey = ""; }), "", false, base::Second * 30},
           {"on", with([](auto&) {}), "", true, base::Second * 10},
           {"key from the environment", with([](auto& c) { c.SigningKey = "$TW_SCAN_TEST_KEY"; }), "", true,
            base::Second * 10},
           {"no key", with([](auto& c) { c.SigningKey = ""; }),
            "scanning.signing_key is required when scanning.enabled is true", false, {}},
           {"key naming an unset variable", with([](auto& c) { c.SigningKey = "${TW_SCAN_TEST_UNSET}"; }),
            "scanning.signing_key is required when scanning.enabled is true", false, {}},
           {"unparsable timeout", with([](auto& c) { c.Timeout = "soon"; }), "", true, base::Second * 30},
           {"zero timeout", with([](auto& c) { c.Timeout = "0s"; }), "", true, base::Second * 30},
           {"short timeout", with([](auto& c) { c.Timeout = "250ms"; }), "", true, base::Millisecond * 250},
           {"mode in the wrong case", with([](auto& c) { c.Scanners[0].Mode = "Block"; }),
            R"(scanner "av": invalid mode "Block" (must be "block" or "monitor"))", false, {}},
       }) {
    auto g = NewGroup(c.cfg, base::Logger(base::NewDiscardHandler()));
    // A case with an expected error must fail to build. Its enabled and timeout columns are not
    // checked.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(g) << c.name;
      EXPECT_EQ(g.error().Message(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_TRUE(g) << c.name << ": " << g.error().Message();
    EXPECT_EQ((*g)->Enabled(), c.enabled) << c.name;
    EXPECT_EQ((*g)->Timeout(), c.timeout) << c.name;
  }
  ::unsetenv("TW_SCAN_TEST_KEY");
}

TEST(Group, CoversEcosystemsExactlyAndAsksNoOneOutsideThem) {
  testsupport::Upstream up;
  up.Route("POST", "/scan", verdict(R"({"allowed":false,"reason":"no"})"));
  auto g = mustGroup(scanning({
      scannerAt("cov-npm", up.URL() + "/scan", "", {"npm"}),  // empty mode: block
      scannerAt("cov-pypi", up.URL() + "/scan", "monitor", {"pypi"}),
  }));
  ASSERT_TRUE(g);
  struct Case {
    std::string eco;
    bool covers, blocks;
  };
  // Ecosystems match by exact string, so "NPM" is not covered. A monitor scanner covers an
  // ecosystem without blocking it.
  for (const Case& c : std::vector<Case>{
           {"npm", true, true}, {"pypi", true, false}, {"NPM", false, false}, {"cargo", false, false}}) {
    EXPECT_EQ(g->Covers(c.eco), c.covers) << c.eco;
    EXPECT_EQ(g->Blocks(c.eco), c.blocks) << c.eco;
  }

  Request req = npmRequest();
  req.Ecosystem = "NPM";
  double before = scanResults("cov-npm");
  Result res = g->Scan(base::Context(), req);
  // An uncovered ecosystem is allowed without asking any scanner, so neither the server's hit
  // count nor the scanner's duration count moves.
  EXPECT_TRUE(res.Allowed);
  EXPECT_EQ(up.Hits("POST", "/scan"), 0);
  EXPECT_EQ(scanResults("cov-npm"), before);

  // An empty list covers everything.
  auto all = mustGroup(scanning({scannerAt("cov-all", up.URL() + "/scan", "monitor")}));
  // The same empty list applies to Blocks, and this scanner is monitor-only, so cargo is covered
  // but not blocked.
  EXPECT_TRUE(all->Covers("cargo"));
  EXPECT_FALSE(all->Blocks("cargo"));
}

TEST(HTTPScanner, PostsTheRequestWithItsHeaders) {
  ::setenv("TW_SCAN_TEST_TOKEN", "tok-123", 1);
  testsupport::Upstream up;
  up.Route("POST", "/scan", verdict(R"({"allowed":true})"));
  auto g = mustGroup(scanning({
      scannerAt("hdr-default", up.URL() + "/scan", "block", {}, {{"x-api-key", "$TW_SCAN_TEST_TOKEN"}}),
  }));
  Request req = npmRequest();
  req.Name = "<a&b>";
  EXPECT_TRUE(g->Scan(base::Context(), req).Allowed);

  auto own = mustGroup(scanning({
      scannerAt("hdr-own", up.URL() + "/scan", "block", {}, {{"content-type", "application/vnd.scan+json"}}),
  }));
  EXPECT_TRUE(own->Scan(base::Context(), npmRequest()).Allowed);

  auto seen = up.Requests();
  // One request per group, kept in the order the groups were called.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header.Get("X-Api-Key"), "tok-123");
  EXPECT_EQ(seen[0].body,
            R"({"ecosystem":"npm","name":"\u003ca\u0026b\u003e","version":"1.3.0","filename":"left-pad-1.3.0.tgz",)"
            R"("purl":"pkg:npm/left-pad@1.3.0","content_type":"application/octet-stream","size":42,)"
            R"("fetch_url":"http://proxy.test/_internal/scan-fetch?path=a\u0026exp=1\u0026sig=x"})");
  EXPECT_EQ(seen[1].header.Get("Content-Type"), "application/vnd.scan+json");
  ::unsetenv("TW_SCAN_TEST_TOKEN");
}

TEST(Group, TurnsEveryAnswerIntoAVerdict) {
  testsupport::Upstream up;
  struct Case {
    std::string name;
    testsupport::Reply reply;
    bool allowed;
    std::string reason;  // with "{name}" standing for the scanner's name
    bool infra;
    std::vector<Finding> findings;
    std::string errorType;  // counted scan error, or empty
  };
  // A reason containing "{name}" is filled in per case. Cases with an infra error and an empty
  // reason are checked only for the failure prefix.
  const std::vector<Case> cases = {
      {"allowed", verdict(R"({"allowed":true,"reason":"clean"})"), true, "", false, {}, ""},
      {"refused", verdict(R"({"allowed":false,"reason":"malware"})"), false, "malware", false, {}, ""},
      {"empty object refuses with no reason", verdict("{}"), false, "", false, {}, ""},
      {"member names in any case, first value only",
       verdict(R"({"Allowed":true,"FINDINGS":[{"Severity":"low","title":"t","DESCRIPTION":"d"},null]} trailing)"),
       true, "", false, {{"low", "t", "d"}, {}}, ""},
      {"204", verdict("", 204), false, R"(scanner "{name}" failed: scanner "{name}" returned status 204)", true, {},
       "error"},
      {"500", verdict("oops", 500), false, R"(scanner "{name}" failed: scanner "{name}" returned status 500)", true,
       {}, "error"},
      {"not JSON", verdict("not json"), false, "", true, {}, "error"},
      {"wrong type", verdict(R"({"allowed":"yes"})"), false, "", true, {}, "error"},
      {"empty body", verdict(""), false, "", true, {}, "error"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own scanner name and route, so its metric series and error count start
    // apart from the other cases.
    std::string name = "verdict-" + std::to_string(n++);
    up.Route("POST", "/" + name, c.reply);
    auto g = mustGroup(scanning({scannerAt(name, up.URL() + "/" + name)}));
    // Metrics accumulate across groups, so counts are compared against a reading taken before the
    // scan.
    double errorsBefore = c.errorType.empty() ? 0 : scanErrors(name, c.errorType);
    Result res = g->Scan(base::Context(), npmRequest());

    EXPECT_EQ(res.Allowed, c.allowed) << c.name;
    EXPECT_EQ(res.InfraError, c.infra) << c.name;
    // Only a refusal names the scanner that caused it.
    EXPECT_EQ(res.ScannerName, c.allowed ? "" : name) << c.name;
    if (c.infra) {
      EXPECT_TRUE(res.Reason.starts_with("scanner \"" + name + "\" failed: ")) << c.name << ": " << res.Reason;
    }
    // Matches the reason exactly when the case gives one, or when there was no infra error, where
    // an empty expected reason means none at all.
    if (!c.reason.empty() || !c.infra) {
      std::string want = c.reason;
      // Replaces each "{name}" placeholder. The 6 is the length of "{name}".
      for (size_t at; (at = want.find("{name}")) != std::string::npos;) want.replace(at, 6, name);
      EXPECT_EQ(res.Reason, want) << c.name;
    }
    ASSERT_EQ(res.Findings.size(), c.findings.size()) << c.name;
    for (size_t i = 0; i < c.findings.size(); i++) {
      EXPECT_EQ(res.Findings[i].Severity, c.findings[i].Severity) << c.name;
      EXPECT_EQ(res.Findings[i].Title, c.findings[i].Title) << c.name;
      EXPECT_EQ(res.Findings[i].Description, c.findings[i].Description) << c.name;
    }
    if (!c.errorType.empty()) {
      EXPECT_EQ(scanErrors(name, c.errorType), errorsBefore + 1) << c.name;
    }
  }

  // Nobody listening: a transport failure, blocking like any other.
  auto g = mustGroup(scanning({scannerAt("verdict-unreachable", "http://127.0.0.1:1/scan")}));
  Result res = g->Scan(base::Context(), npmRequest());
  EXPECT_FALSE(res.Allowed);
  EXPECT_TRUE(res.InfraError);
  EXPECT_TRUE(res.Reason.starts_with(R"(scanner "verdict-unreachable" failed: calling scanner "verdict-unreachable": )"))
      << res.Reason;
  // Exactly one error, since this scanner name appears only here.
  EXPECT_EQ(scanErrors("verdict-unreachable", "error"), 1);
}

// The deadline leaves a loaded machine time to deliver the request, so that
// the timeout counted is the stalled scanner's and not a slow connect.
TEST(Group, AScannerPastTheDeadlineBlocksOnlyInBlockModeWithoutFailOpen) {
  struct Case {
    std::string name, mode;
    bool failOpen, allowed;
    std::string logged;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"block", "block", false, false, "scanner call failed, blocking artifact"},
           {"block, fail open", "block", true, true, "scanner call failed, treating as allowed"},
           {"monitor", "monitor", false, true, "scanner call failed, treating as allowed"},
       }) {
    Stall slow;  // outlives the server, whose handlers use it
    testsupport::Upstream up;
    up.Route("POST", "/scan", slow.handler());
    std::string name = "slow-" + std::to_string(n++);
    LogCapture logs;
    // A 500ms deadline against a handler that never answers on its own, so the call always ends at
    // the deadline.
    auto g = mustGroup(scanning({scannerAt(name, up.URL() + "/scan", c.mode)}, "500ms", c.failOpen), logs.logger());
    // The error is counted under "timeout". Mode and fail-open change only the verdict and the log
    // line.
    double before = scanErrors(name, "timeout");

    Result res = g->Scan(base::Context(), npmRequest());
    EXPECT_TRUE(slow.reached.IsSet()) << c.name;
    EXPECT_EQ(res.Allowed, c.allowed) << c.name;
    // An infra error is reported only when the stall actually blocked the artifact.
    EXPECT_EQ(res.InfraError, !c.allowed) << c.name;
    if (!c.allowed) {
      EXPECT_TRUE(res.Reason.starts_with("scanner \"" + name + "\" failed: ")) << res.Reason;
    }
    EXPECT_EQ(scanErrors(name, "timeout"), before + 1) << c.name;
    EXPECT_NE(logs.All().find(c.logged), std::string::npos) << c.name << ": " << logs.All();
  }
}

TEST(Group, AsksScannersInParallelAndTheFirstBlockWins) {
  // Declared before the server so that they outlive its handlers.
  LogCapture logs;
  // Registered before the group runs, so the monitor's log line cannot be missed.
  base::Event& monitorFlagged = logs.On("monitor scanner flagged artifact");
  Stall slow;
  testsupport::Upstream up;
  // Never answers within the 60s deadline, so the test ends promptly only if the group cancels
  // this call once a block is known.
  up.Route("POST", "/slow", slow.handler());
  // Answers only once the monitor, listed after it, has judged: a group
  // that asked its scanners one by one would never get here.
  up.Route("POST", "/first", [&](net::ResponseWriter& w, net::Request& r) {
    (void)monitorFlagged.Wait(r.Context());
    // Reaching this point proves the monitor was asked while this call was still pending.
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"allowed":false,"reason":"bad","findings":[{"severity":"high","title":"f"}]})");
  });
  // The monitor also refuses, but in monitor mode it only logs, which is what releases /first.
  up.Route("POST", "/mon", verdict(R"({"allowed":false,"reason":"odd","findings":[{"severity":"low","title":"m"}]})"));

  auto g = mustGroup(scanning({scannerAt("par-slow", up.URL() + "/slow"), scannerAt("par-first", up.URL() + "/first"),
                               scannerAt("par-mon", up.URL() + "/mon", "monitor")},
                              "60s"),
                     logs.logger());
  // The slow scanner should end as "cancelled", not "timeout", because the first block stops it.
  double cancelledBefore = scanErrors("par-slow", "cancelled");

  Result res = g->Scan(base::Context(), npmRequest());
  EXPECT_FALSE(res.Allowed);
  EXPECT_EQ(res.ScannerName, "par-first");
  // The reason comes from the blocking scanner, not the monitor that also refused.
  EXPECT_EQ(res.Reason, "bad");
  EXPECT_FALSE(res.InfraError);
  std::multiset<std::string> titles;
  for (const Finding& f : res.Findings) titles.insert(f.Title);
  // Findings from the monitor are kept alongside the blocker's. The slow scanner contributes none.
  EXPECT_EQ(titles, (std::multiset<std::string>{"f", "m"})) << "findings of every scanner that answered";

  EXPECT_EQ(scanErrors("par-slow", "cancelled"), cancelledBefore + 1);
  // A cancelled call is not logged as a scanner failure.
  EXPECT_EQ(logs.All().find("scanner call failed"), std::string::npos) << logs.All();
}

}  // namespace
}  // namespace tarnwick::scanner
