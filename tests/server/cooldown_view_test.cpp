#include "server/cooldown_view.h"

#include <gtest/gtest.h>

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;

TEST(CooldownView, DisplayTexts) {
  struct Case {
    base::Duration d;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0s, "off"}, {-1s, "off"}, {72h, "3d"}, {36h, "36h"}, {90min, "90m"}, {90s, "1m30s"}, {1500ms, "1.5s"},
       }) {
    EXPECT_EQ(formatCooldown(c.d), c.want) << c.want;
  }
  struct Text {
    std::string_view written, shown;
  };
  for (const Text& t : std::initializer_list<Text>{
           {"7d", "7d"}, {"48h", "2d"}, {"36h", "36h"}, {"90m", "90m"}, {"90s", "1m30s"}, {"0", "off"}, {"", "off"},
           {"soon", "soon"},  // unparsable text is shown as written
       }) {
    EXPECT_EQ(formatConfigDuration(t.written), t.shown) << t.written;
  }
}

TEST(CooldownView, NamesTheRuleThePolicyApplied) {
  config::CooldownConfig cfg;
  cfg.Default = "1d";
  cfg.Ecosystems = {{"pypi", "2d"}, {"oci", "5d"}, {"npm", "6d"}};
  cfg.Packages = {{"pkg:npm/left-pad", "3d"}, {"pkg:npm/%40acme/pinned", "8d"}};
  cfg.PackagePatterns = {{"pkg:npm/%40acme/*", "4d"}};
  auto base = std::make_shared<cooldown::Config>();
  base->Default = cfg.Default;
  for (const auto& [k, v] : cfg.Ecosystems) base->Ecosystems[k] = v;
  for (const auto& [k, v] : cfg.NormalizedPackages()) base->Packages[k] = v;
  auto policy = cooldown::Policy::NewPolicy(base, cfg.PackagePatterns);
  ASSERT_TRUE(policy) << policy.error().Message();
  auto view = newCooldownView(cfg, std::make_shared<const cooldown::Policy>(std::move(*policy)));
  ASSERT_TRUE(view) << view.error().Message();

  struct Case {
    std::string_view eco, name, duration, rule;  // rule empty: no answer
  };
  for (const Case& c : std::initializer_list<Case>{
           {"npm", "left-pad", "3d", "package override"},
           {"npm", "@acme/pinned", "8d", "package override"},  // a pattern and its ecosystem match too
           {"npm", "@acme/tool", "4d", "package pattern"},     // its ecosystem has an override too
           {"npm", "lodash", "6d", "ecosystem override"},
           {"pypi", "requests", "2d", "ecosystem override"},
           {"cargo", "serde", "1d", "default"},
           {"oci", "library/alpine", "", ""},
       }) {
    auto got = (*view)->forPackage(c.eco, c.name);
    if (c.rule.empty()) {
      EXPECT_FALSE(got) << c.eco << " " << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.eco << " " << c.name;
    EXPECT_EQ(got->Rule, c.rule) << c.name;
    EXPECT_EQ(got->Duration, c.duration) << c.name;
  }

  CooldownSummary s = (*view)->summary();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Default, "1d");
  ASSERT_EQ(s.Ecosystems.size(), 3u);
  EXPECT_EQ(s.Ecosystems[0].Ecosystem, "npm");
  EXPECT_EQ(s.Ecosystems[1].Ecosystem, "oci");
  EXPECT_TRUE(s.Ecosystems[1].Unsupported);
  EXPECT_EQ(s.Ecosystems[1].Duration, "5d");
  EXPECT_FALSE(s.Ecosystems[2].Unsupported);
  EXPECT_EQ(s.PackageOverrides, 2);
  EXPECT_EQ(s.PackagePatterns, 1);

  auto off = newCooldownView({}, nullptr);
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->summary().Enabled);
  EXPECT_FALSE((*off)->forPackage("npm", "left-pad"));
}

}  // namespace
}  // namespace tarnwick::server
