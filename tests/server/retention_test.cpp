#include "server/retention.h"

#include <fmt/format.h>

#include "server/maintenance_fixture.h"
#include "server/rule_sources.h"
#include "identity/purl/purl.h"
#include "store/database/db.h"

namespace tarnwick::server::testing {
namespace {

using database::testing::Int;

constexpr base::Duration kDay = 24 * base::Hour;

class RetentionTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    ASSERT_TRUE(registry.Register({.Key = "npm"}));
    (*rules.Ecosystems)["npm"] = 7 * kDay;
  }
  void TearDown() override {
    retentionSweepCap = 10000;
    MaintenanceTest::TearDown();
  }
  void sweep() { sweepRetention(base::Context(), *db, logs.logger(), registry, rules, kT0); }
  int64_t storedCount() { return Int(*db, "SELECT COUNT(*) FROM artifacts WHERE storage_path IS NOT NULL"); }

  retention::Registry registry;
  retention::Rules rules;
};
TW_DIALECTS(RetentionTest);

TEST_P(RetentionTest, ClearsOnlyWhatOutlivedItsOwnPeriod) {
  artifact("idle", "a/idle", kT0 - 10 * kDay, std::nullopt);
  artifact("used", "a/used", kT0 - 10 * kDay, kT0 - kDay);
  artifact("fresh", "a/fresh", kT0 - kDay, std::nullopt);
  artifact("pushed", "a/pushed", kT0 - 30 * kDay, std::nullopt, "local");
  artifact("kept", "a/kept", kT0 - 10 * kDay, std::nullopt);   // package rule longer than the ecosystem's
  artifact("short", "a/short", kT0 - 2 * kDay, std::nullopt);  // package rule shorter: scanned sooner
  (*rules.Packages)["pkg:npm/kept"] = 30 * kDay;
  (*rules.Packages)["pkg:npm/short"] = kDay;
  sweep();
  for (const auto& [pkg, cleared] : std::vector<std::pair<std::string, bool>>{
           {"idle", true}, {"used", false}, {"fresh", false}, {"pushed", false}, {"kept", false}, {"short", true}}) {
    EXPECT_EQ(!pathOf(pkg).has_value(), cleared) << pkg;
    // Blobs are never deleted here: they wait in the queue for reclaim.
    EXPECT_TRUE(stored("a/" + pkg)) << pkg;
  }
  EXPECT_EQ(queued(), (std::set<std::string>{"a/idle", "a/short"}));
  EXPECT_TRUE(logs.has(R"(msg="retention: sweep completed" cleared=2 freed_bytes=20 capped=false)")) << logs.str();
}

TEST_P(RetentionTest, CapStopsASweepAndTheNextOnesFinish) {
  retentionSweepCap = 3;
  for (int i = 0; i < 6; i++) artifact(fmt::format("p{}", i), fmt::format("a/{}", i), kT0 - 10 * kDay, std::nullopt);
  // An id past the first window is reached too.
  artifact("far", "a/far", kT0 - 10 * kDay, std::nullopt, "upstream", 10, 7000);
  struct Step {
    int64_t left;
    std::string line;
  };
  for (const Step& s : {Step{4, "cleared=3 freed_bytes=30 capped=true"}, Step{1, "cleared=3 freed_bytes=30 capped=true"},
                        Step{0, "cleared=1 freed_bytes=10 capped=false"}}) {
    logs = {};
    sweep();
    EXPECT_EQ(storedCount(), s.left);
    EXPECT_TRUE(logs.has(s.line)) << logs.str();
  }
  // Exactly the cap's worth left: all cleared, not reported as capped.
  for (int i = 0; i < 3; i++) artifact(fmt::format("q{}", i), fmt::format("b/{}", i), kT0 - 10 * kDay, std::nullopt);
  logs = {};
  sweep();
  EXPECT_TRUE(logs.has("cleared=3 freed_bytes=30 capped=false")) << logs.str();
  logs = {};
  sweep();
  EXPECT_EQ(logs.str(), "") << "nothing cleared, nothing logged";
}

TEST_P(RetentionTest, PendingSourceRuleHoldsBackItsEcosystem) {
  artifact("idle", "a/idle", kT0 - 10 * kDay, std::nullopt);
  (*rules.Sources)["npm"]["pkg:npm/source-form"] = 30 * kDay;
  sweep();
  EXPECT_TRUE(pathOf("idle").has_value());
  // Once resolved, the ecosystem is swept again.
  sourceResolvers resolvers{{"npm", [](const base::Context&, const purl::PURL&) {
                               return base::Result<std::vector<std::string>>(std::vector<std::string>{"pkg:npm/x"});
                             }}};
  resolveRetentionSources(base::Context(), logs.logger(), resolvers, rules);
  EXPECT_FALSE(rules.Pending("npm"));
  sweep();
  EXPECT_FALSE(pathOf("idle").has_value());
}

TEST_P(RetentionTest, NothingToDoLogsNothing) {
  sweep();  // empty table
  retention::Rules none;
  artifact("idle", "a/idle", kT0 - 10 * kDay, std::nullopt);
  sweepRetention(base::Context(), *db, logs.logger(), registry, none, kT0);
  EXPECT_TRUE(pathOf("idle").has_value());
  EXPECT_EQ(logs.str(), "");
}

TEST(RetentionSources, ResolutionFailuresKeepRulesPending) {
  retention::Rules rules;
  (*rules.Packages)["pkg:swift/acme.web"] = 10 * kDay;
  (*rules.Sources)["swift"]["pkg:swift/github.com/acme/web"] = 5 * kDay;
  (*rules.Sources)["swift"]["pkg:swift/github.com/acme/tool"] = 5 * kDay;
  (*rules.Sources)["swift"]["pkg:swift/github.com/acme/gone"] = 5 * kDay;
  (*rules.Sources)["cran"]["pkg:cran/x"] = 5 * kDay;
  sourceResolvers resolvers{{"swift", [](const base::Context&, const purl::PURL& p) -> base::Result<std::vector<std::string>> {
                               if (p.Name == "web") return std::vector<std::string>{"pkg:swift/acme.web"};
                               if (p.Name == "tool") return std::vector<std::string>{"pkg:swift/acme.tool"};
                               return base::Fail("registry unreachable");
                             }}};
  logLines logs;
  resolveRetentionSources(base::Context(), logs.logger(), resolvers, rules);
  EXPECT_EQ((*rules.Packages)["pkg:swift/acme.tool"], 5 * kDay);
  const auto& left = (*rules.Sources)["swift"];
  EXPECT_TRUE(left.contains("pkg:swift/github.com/acme/web")) << "set differently by another rule";
  EXPECT_TRUE(left.contains("pkg:swift/github.com/acme/gone"));
  EXPECT_FALSE(left.contains("pkg:swift/github.com/acme/tool"));
  for (std::string_view want : {
           R"(msg="retention: no way to resolve package rule, not sweeping cran" package=pkg:cran/x)",
           R"(msg="retention: resolved package rule" package=pkg:swift/github.com/acme/tool stored=pkg:swift/acme.tool)",
           "which another rule sets differently",
           R"(msg="retention: could not resolve package rule, not sweeping swift until it is" package=pkg:swift/github.com/acme/gone error="registry unreachable")",
       }) {
    EXPECT_TRUE(logs.has(want)) << want << "\n" << logs.str();
  }
}

TEST(RetentionSources, SwiftResolverNeedsAStoredPackageKey) {
  retention::Registry reg;
  ASSERT_TRUE(reg.Register({.Key = "swift", .CanonicalPackage = [](const purl::PURL& p) -> std::optional<std::string> {
                              if (p.Namespace == "acme") return "swift:acme." + p.Name;
                              return std::nullopt;
                            }}));
  auto swift = [](const base::Context&, const purl::PURL& p) -> base::Result<std::vector<std::string>> {
    if (p.Name == "web") return std::vector<std::string>{"pkg:swift/acme/web"};
    return std::vector<std::string>{"pkg:swift/other/tool"};
  };
  auto resolver = swiftRetentionResolver(swift, reg);
  auto ok = resolver(base::Context(), *purl::Parse("pkg:swift/github.com/acme/web"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, std::vector<std::string>{"swift:acme.web"});
  auto bad = resolver(base::Context(), *purl::Parse("pkg:swift/github.com/acme/tool"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "pkg:swift/github.com/acme/tool resolved to pkg:swift/other/tool, which names no stored package");
}

TEST(DenylistSources, SwiftSourceEntriesBecomeRegistryIdentities) {
  auto swift = [](const base::Context&, const purl::PURL& p) -> base::Result<std::vector<std::string>> {
    if (p.Name == "web") return std::vector<std::string>{"pkg:swift/acme/web@" + p.Version, "pkg:swift/mirror/web@" + p.Version};
    return base::Fail("repository not listed");
  };
  auto out = resolveDenylistSources(base::Context(), swift,
                                    {"pkg:npm/left-pad@1.0.0", "pkg:swift/github.com/acme/web@2.0.0",
                                     "pkg:swift/acme/web@1.0.0", "not a purl"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, (std::vector<std::string>{"pkg:npm/left-pad@1.0.0", "pkg:swift/acme/web@2.0.0",
                                            "pkg:swift/mirror/web@2.0.0", "pkg:swift/acme/web@1.0.0", "not a purl"}));
  auto bad = resolveDenylistSources(base::Context(), swift, {"pkg:swift/github.com/acme/gone@1.0.0"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            R"(resolving denylist package "pkg:swift/github.com/acme/gone@1.0.0": repository not listed)");
}

}  // namespace
}  // namespace tarnwick::server::testing
