// npm artifacts under the configured retention, through the process's own
// registry as the server builds it from the configuration.
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/retention.h"
#include "server/maintenance_fixture.h"
#include "server/retention.h"

namespace tarnwick::server::testing {
namespace {

constexpr base::Duration kDay = 24 * base::Hour;

class NPMRetention : public MaintenanceTest {
 protected:
  // Sweeps with the rules the configuration gives, or fails the test when
  // the configuration is refused.
  void sweepWith(const config::RetentionConfig& rc) {
    config::Config cfg;
    cfg.Storage.Retention = rc;
    auto rules = cfg.RetentionRules(retention::DefaultRegistry());
    ASSERT_TRUE(rules) << rules.error().Message();
    sweepRetention(base::Context(), *db, logs.logger(), retention::DefaultRegistry(), *rules, kT0);
  }
};
TW_DIALECTS(NPMRetention);

TEST_P(NPMRetention, EcosystemPeriodAndDefaultBothReachNPM) {
  struct Case {
    const char* name;
    config::RetentionConfig rc;
  } cases[] = {
      {"ecosystem period", {.Ecosystems = {{"npm", "7d"}}}},
      {"default period", {.Default = "7d"}},
      {"package rule", {.Default = "90d", .Packages = {{"pkg:npm/idle", "7d"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Exec("DELETE FROM artifacts"));
    artifact("idle", "a/idle", kT0 - 10 * kDay, std::nullopt);
    artifact("fresh", "a/fresh", kT0 - kDay, std::nullopt);
    sweepWith(c.rc);
    EXPECT_FALSE(pathOf("idle").has_value());
    EXPECT_TRUE(pathOf("fresh").has_value());
  }
}

TEST(NPMRetentionKey, RegisteredWithTheCanonicalPackageForm) {
  auto spec = retention::DefaultRegistry().Lookup("npm");
  ASSERT_TRUE(spec);
  EXPECT_TRUE(spec->CanonicalPackage);
  EXPECT_EQ(retention::DefaultRegistry().KeyForDBEcosystem("npm"), "npm");
}

}  // namespace
}  // namespace tarnwick::server::testing
