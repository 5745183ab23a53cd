#include "enrichment/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"
#include "enrichment/fakes.h"
#include "enrichment/osv/osv.h"
#include "support/fake_registry.h"

namespace tarnwick::enrichment {
namespace {

using ::testing::HasSubstr;

// A packument whose latest version (1.2.0) is MIT and whose 1.0.0 is GPL
// or, with oldLicense empty, names none.
std::string licensedPackument(std::string_view oldLicense = "GPL-3.0-only", std::string_view latestLicense = "MIT") {
  // {0} is the whole license member of 1.0.0, or nothing when oldLicense is empty; {1} is the
  // latest version's licence.
  return fmt::format(R"({{"_id":"demo","name":"demo","dist-tags":{{"latest":"1.2.0"}},
    "versions":{{"1.0.0":{{"name":"demo","version":"1.0.0"{0}}},
                "1.2.0":{{"name":"demo","version":"1.2.0","license":"{1}"}}}},
    "time":{{"1.0.0":"2024-01-01T00:00:00.000Z","1.2.0":"2024-06-01T00:00:00.000Z"}}}})",
                     oldLicense.empty() ? "" : fmt::format(R"(,"license":"{}")", oldLicense), latestLicense);
}

// Affected from 0 up to 1.1.0 with severity HIGH: version 1.0.0 matches, and the service reports
// the fix as 1.1.0 and the severity in lower case.
constexpr std::string_view kDemoAdvisory = R"({"id":"GHSA-demo","summary":"demo is bad","modified":"2024-01-01T00:00:00Z",
  "affected":[{"package":{"ecosystem":"npm","name":"demo"},
               "ranges":[{"type":"SEMVER","events":[{"introduced":"0"},{"fixed":"1.1.0"}]}]}],
  "database_specific":{"severity":"HIGH"}})";

// The server's service, with the npm registry and the OSV API on loopback.
class ServiceTest : public ::testing::Test {
 protected:
  // reg is declared before npmDefault and so is built first, which makes reg.URL() usable in this
  // initialiser; reordering the members would break that.
  ServiceTest() : npmDefault("npm", reg.URL()) {
    osvAPI.Add(std::string(kDemoAdvisory));
    service = New(logs.Logger(), NewRegistriesClient("enrichment", {.AllowLoopback = true}),
                  NewVulnerabilityClient({WithVulnerabilitySource(
                      osv::New({osv::WithUserAgent("enrichment"), osv::WithBaseURL(osvAPI.BaseURL())}))}));
  }
  std::vector<std::string> logLines() {
    // Copies the lines under the log's mutex, since the logger may be written from other threads.
    std::lock_guard lock(logs.mu);
    return logs.lines;
  }

  testsupport::FakeRegistry reg;
  testing::ScopedDefaultURL npmDefault;
  testing::OSVFake osvAPI;
  testing::LogLines logs;
  Service service;
  base::Context ctx;
};

TEST_F(ServiceTest, EnrichFullAsksAllThreeAtOnce) {
  // Each answer waits until all three requests have arrived: asked one
  // after another, the first would give up and its part stay empty.
  testing::Barrier all(3);
  testsupport::Upstream npm;
  // Two of the three requests come here, the package and the version lookups both reading /demo;
  // the third goes to the OSV fake.
  npm.Route("GET", "/demo", [&](net::ResponseWriter& w, net::Request& r) {
    if (!all.Arrive()) return testing::answerJSON(w, r, 504, R"({"error":"alone"})");
    testing::answerJSON(w, r, 200, licensedPackument());
  });
  // held points npm at this upstream in place of reg for this test.
  testing::ScopedDefaultURL held("npm", npm.URL());
  osvAPI.hook = [&](net::ResponseWriter& w, net::Request& r) {
    // Returning false after the barrier lets the OSV fake answer with the demo advisory.
    if (all.Arrive()) return false;
    testing::answerJSON(w, r, 504, R"({"error":"alone"})");
    return true;
  };

  auto got = service.EnrichFull(ctx, "npm", "demo", "1.0.0");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->Package);
  ASSERT_TRUE(got->Version);
  ASSERT_EQ(got->Vulnerabilities.size(), 1u);
  EXPECT_EQ(got->Vulnerabilities[0].FixedVersion, "1.1.0");
  EXPECT_EQ(got->Vulnerabilities[0].Severity, "high");
  // 1.0.0 is behind the latest 1.2.0.
  EXPECT_TRUE(got->IsOutdated);
  // The version's own licence decides, not the package's.
  EXPECT_EQ(got->LicenseCategory, LicenseCopyleft);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(ServiceTest, LicenceCategoryFallsBackToThePackage) {
  // Version 1.0.0 names no licence here, so the category comes from the package's MIT licence.
  reg.Put("/demo", licensedPackument(""));
  auto got = service.EnrichFull(ctx, "npm", "demo", "1.0.0");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->Version);
  EXPECT_EQ(got->Version->License, "");
  EXPECT_EQ(got->LicenseCategory, LicensePermissive);

  // Neither known: "unknown", and both failures logged at debug.
  auto none = service.EnrichFull(ctx, "npm", "missing", "1.0.0");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->Package);
  EXPECT_FALSE(none->Version);
  EXPECT_FALSE(none->IsOutdated);
  EXPECT_EQ(none->LicenseCategory, LicenseUnknown);
  auto lines = logLines();
  // One line, the version lookup's error; the package lookup reports an unknown package as absent,
  // not as a failure.
  ASSERT_EQ(lines.size(), 1u) << "a package the registry does not know is no failure";
  EXPECT_THAT(lines[0], HasSubstr("level=DEBUG msg=\"failed to enrich version\" ecosystem=npm name=missing version=1.0.0 error="));
}

TEST_F(ServiceTest, UnsupportedIdentityIsTheOnlyFailure) {
  // swift cannot be made into a package URL here: the call fails with
  // ErrUnsupportedPackageIdentity and logs nothing.
  auto got = service.EnrichFull(ctx, "swift", "apple.swift-argument-parser", "1.0.0");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrUnsupportedPackageIdentity)) << got.error().Message();
  EXPECT_TRUE(logLines().empty());

  // An ecosystem the vulnerability database is not asked about still gets
  // its result, without vulnerabilities.
  auto helm = service.EnrichFull(ctx, "helm", "nginx", "1.0.0");
  ASSERT_TRUE(helm) << helm.error().Message();
  EXPECT_TRUE(helm->Vulnerabilities.empty());
  auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  // The vulnerability part fails with an unsupported-ecosystem error, which is logged with the
  // identity while the rest of the result is returned.
  EXPECT_THAT(lines.back(), HasSubstr("msg=\"failed to check vulnerabilities\" ecosystem=helm name=nginx version=1.0.0 "
                                      "error=\"unsupported ecosystem: \\\"helm\\\"\""));
}

TEST_F(ServiceTest, PackageAndVersionLookups) {
  reg.Put("/demo", licensedPackument());
  auto pkg = service.EnrichPackage(ctx, "NPM", "demo");
  ASSERT_TRUE(pkg && pkg->has_value()) << (pkg ? "none" : pkg.error().Message());
  EXPECT_EQ((*pkg)->Ecosystem, "NPM") << "as the caller wrote it";
  auto latest = service.GetLatestVersion(ctx, "npm", "demo");
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, "1.2.0");

  auto version = service.EnrichVersion(ctx, "npm", "demo", "1.0.0");
  ASSERT_TRUE(version && version->has_value());
  EXPECT_EQ((*version)->Number, "1.0.0");

  // Bulk results are keyed by package URL and carry the URL type as ecosystem, so NPM becomes npm;
  // the missing package and the swift identity are left out.
  auto bulk = service.BulkEnrichPackages(ctx, {{"NPM", "demo"}, {"npm", "missing"}, {"swift", "no-host"}});
  ASSERT_EQ(bulk.size(), 1u);
  EXPECT_EQ(bulk.begin()->first, "pkg:npm/demo");
  EXPECT_EQ(bulk.begin()->second.Ecosystem, "npm") << "the package-URL type";

  // A package the registry does not know: nothing from the package lookups,
  // the not-found error from the version lookup.
  auto missing = service.EnrichPackage(ctx, "npm", "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto noLatest = service.GetLatestVersion(ctx, "npm", "missing");
  ASSERT_TRUE(noLatest);
  EXPECT_EQ(*noLatest, "");
  auto noVersion = service.EnrichVersion(ctx, "npm", "missing", "1.0.0");
  ASSERT_FALSE(noVersion);
  EXPECT_TRUE(base::Is(noVersion.error(), core::ErrNotFound)) << noVersion.error().Message();

  // No package URL can be made: nothing, and nothing asked.
  const int before = static_cast<int>(reg.Requests().size());
  for (auto r : {service.EnrichPackage(ctx, "swift", "no-host")}) EXPECT_TRUE(r && !r->has_value());
  auto v = service.EnrichVersion(ctx, "swift", "no-host", "1.0.0");
  EXPECT_TRUE(v && !v->has_value());
  EXPECT_EQ(static_cast<int>(reg.Requests().size()), before);
}

// A registry that passes licence texts on as written and marks versions
// with statuses npm never writes.
class statusRegistry final : public core::Registry, public core::URLBuilder {
 public:
  std::string Ecosystem() const override { return "golang"; }
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context&, std::string_view,
                                                                std::string_view) const override {
    return std::vector<core::Dependency>{};
  }
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context&, std::string_view) const override {
    return std::vector<core::Maintainer>{};
  }
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context&, std::string_view name) const override {
    return std::optional<core::Package>(core::Package{.Name = std::string(name), .Licenses = "mit OR apache-2.0",
                                                      .LatestVersion = "v1.2.0"});
  }
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context&, std::string_view) const override {
    return std::vector<core::Version>{{.Number = "v1.0.0", .Licenses = "((", .Status = "retracted"},
                                      {.Number = "v1.1.0", .Status = "yanked"},
                                      {.Number = "v1.2.0", .Licenses = "bsd-3-clause"}};
  }
  const core::URLBuilder& URLs() const override { return *this; }
  std::string Documentation(std::string_view, std::string_view) const override { return {}; }
  std::string Download(std::string_view, std::string_view) const override { return {}; }
  std::string PURL(std::string_view, std::string_view) const override { return {}; }
  std::string Registry(std::string_view, std::string_view) const override { return {}; }
};

TEST_F(ServiceTest, LicencesNormalisedAndWithdrawnVersionsYanked) {
  // The golang registration is saved and swapped for one building statusRegistry; restore's
  // destructor registers the saved one again when the test leaves scope, early ASSERT returns
  // included.
  core::Registration saved;
  for (auto& r : core::BuiltinClients()) {
    if (r.Name == "golang") saved = r;
  }
  core::Register({"golang", "https://proxy.invalid",
                  [](std::string, std::shared_ptr<const client::Client>) { return std::make_unique<statusRegistry>(); }});
  struct restore {
    core::Registration r;
    ~restore() { core::Register(r); }
  } restoreGolang{saved};

  struct Case {
    std::string_view version, license;
    bool yanked;
  };
  // Retracted and yanked both count as yanked; bsd-3-clause is normalised to BSD-3-Clause, and a
  // version with no licence gives an empty one.
  for (const Case& c : std::initializer_list<Case>{
           {"v1.0.0", "((", true},  // a text that is no expression stays as given
           {"v1.1.0", "", true},
           {"v1.2.0", "BSD-3-Clause", false},
       }) {
    // The ecosystem go reaches the golang registry registered above.
    auto got = service.EnrichVersion(ctx, "go", "example.com/mod", c.version);
    ASSERT_TRUE(got && got->has_value()) << c.version;
    EXPECT_EQ((*got)->Yanked, c.yanked) << c.version;
    EXPECT_EQ((*got)->License, c.license) << c.version;
  }
  auto pkg = service.EnrichPackage(ctx, "go", "example.com/mod");
  ASSERT_TRUE(pkg && pkg->has_value());
  EXPECT_EQ((*pkg)->License, "MIT OR Apache-2.0");
  // EnrichPackage echoes the ecosystem as given, while the bulk result below uses the package-URL
  // type golang.
  EXPECT_EQ((*pkg)->Ecosystem, "go");
  auto bulk = service.BulkEnrichPackages(ctx, {{"go", "example.com/mod"}});
  ASSERT_EQ(bulk.size(), 1u);
  EXPECT_EQ(bulk.begin()->second.Ecosystem, "golang");
  EXPECT_EQ(bulk.begin()->second.License, "MIT OR Apache-2.0");
}

TEST_F(ServiceTest, CancellingTheCallerClosesEveryUpstreamRequest) {
  // Three requests in all, two to npm and one to OSV; each handler waits for its request context
  // to end, which counts it as gone, and the cancel comes only once all three have arrived.
  testing::Barrier all(3);
  base::Event arrivedAll;
  std::atomic<int> gone{0};
  base::WaitGroup handled;
  // Added before any request starts, so WaitFor cannot return before the three handlers are done.
  handled.Add(3);
  auto watch = [&](net::Request& r) {
    if (all.Arrive()) arrivedAll.Set();
    if (r.Context().WaitFor(std::chrono::seconds(10))) ++gone;
    handled.Done();
  };
  testsupport::Upstream npm;
  npm.Route("GET", "/demo", [&](net::ResponseWriter& w, net::Request& r) {
    watch(r);
    testing::answerJSON(w, r, 503, "{}");
  });
  testing::ScopedDefaultURL held("npm", npm.URL());
  osvAPI.hook = [&](net::ResponseWriter& w, net::Request& r) {
    watch(r);
    testing::answerJSON(w, r, 503, "{}");
    return true;
  };

  auto [cctx, cancel] = base::WithCancel(ctx);
  std::thread canceller([&, cancel = cancel] {
    arrivedAll.WaitFor(std::chrono::seconds(10));
    cancel();
  });
  auto got = service.EnrichFull(cctx, "npm", "demo", "1.0.0");
  canceller.join();
  // Cancelled parts leave Package and Version empty instead of failing EnrichFull.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->Package);
  EXPECT_FALSE(got->Version);
  // The three handlers each saw their client go away before answering.
  ASSERT_TRUE(handled.WaitFor(std::chrono::seconds(20)));
  EXPECT_EQ(gone.load(), 3);
}

}  // namespace
}  // namespace tarnwick::enrichment
