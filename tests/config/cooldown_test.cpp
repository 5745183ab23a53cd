#include <gtest/gtest.h>

#include <random>

#include "config/config.h"
#include "config/cooldown.h"
#include "config/glob.h"

namespace tarnwick::cooldown {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;

const Time kNow = Time(Duration(1797256800000000000));  // 2026-12-14T14:00:00Z

TEST(ParseDuration, Forms) {
  struct Case {
    std::string_view text;
    Duration want;
    std::string_view err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0", 0s, ""},
           {"", 0s, ""},
           {"   ", 0s, ""},
           {"7d", 168h, ""},
           {"0.5d", 12h, ""},
           {"1.5d", 36h, ""},
           {"-1d", -24h, ""},
           {"1e1d", 240h, ""},
           {" 72h ", 72h, ""},
           {"1h30m", 90min, ""},
           {"d", 0s, "invalid duration \"d\": invalid number \"\""},
           {"10x", 0s, "invalid duration \"10x\": time: unknown unit \"x\" in duration \"10x\""},
           {"7", 0s, "invalid duration \"7\": time: missing unit in duration \"7\""},
       }) {
    auto got = ParseDuration(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
    }
  }
}

std::shared_ptr<const Config> baseConfig(std::string def, std::map<std::string, std::string, std::less<>> ecosystems,
                                         std::map<std::string, std::string, std::less<>> packages) {
  auto c = std::make_shared<Config>();
  c->Default = std::move(def);
  c->Ecosystems = std::move(ecosystems);
  c->Packages = std::move(packages);
  return c;
}

TEST(Policy, PrecedenceOfEntries) {
  auto policy = Policy::NewPolicy(baseConfig("1d", {{"npm", "2d"}, {"pypi", "bogus"}},
                                             {{"pkg:npm/exact", "0"}, {"pkg:npm/pinned", "5d"}}),
                                  {{"pkg:npm/%40types/*", "3d"}, {"pkg:npm/*", "4d"}, {"pkg:npm/e*", "6d"}});
  ASSERT_TRUE(policy) << policy.error().Message();
  EXPECT_TRUE(policy->Enabled());
  struct Case {
    std::string_view eco, key;
    Duration want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"npm", "pkg:npm/exact", 0s},             // an exact 0 beats every pattern
           {"npm", "pkg:npm/pinned", 120h},
           {"npm", "pkg:npm/%40types/node", 72h},    // the most literal pattern
           {"npm", "pkg:npm/express", 144h},         // "e*" is more literal than "*"
           {"npm", "pkg:npm/lodash", 96h},
           {"npm", "pkg:npm/%40types/node/x", 48h},  // "*" stops at "/": the ecosystem entry
           {"pypi", "pkg:pypi/requests", 0s},        // an unparsable entry means no cooldown
           {"cargo", "pkg:cargo/serde", 24h},
           {"cargo", "pkg:npm/lodash", 96h},         // patterns apply whatever the ecosystem
       }) {
    EXPECT_EQ(policy->For(c.eco, c.key), c.want) << c.key;
  }
}

TEST(Policy, DecisionsAtTheEdges) {
  auto policy = Policy::NewPolicy(baseConfig("", {{"npm", "7d"}}, {{"pkg:npm/off", "0"}, {"pkg:npm/neg", "-1h"}}), {});
  ASSERT_TRUE(policy);
  const Time published = kNow - 168h;
  struct Case {
    std::string_view key;
    Time published;
    bool allowed;
    Reason reason;
    Duration cooldown;
    Time availableAt;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"pkg:npm/a", published, true, ReasonElapsed, 168h, kNow},
           {"pkg:npm/a", published + 1ns, false, ReasonWaiting, 168h, kNow + 1ns},
           {"pkg:npm/a", base::Time{}, true, ReasonUnknownPublicationTime, 168h, base::Time{}},
           {"pkg:npm/off", published + 1ns, true, ReasonDisabled, 0s, published + 1ns},
           {"pkg:npm/neg", kNow, true, ReasonElapsed, -1h, kNow - 1h},
       }) {
    Decision d = policy->Evaluate("npm", c.key, c.published, kNow);
    EXPECT_EQ(d.Allowed, c.allowed) << c.key;
    EXPECT_EQ(d.Reason, c.reason) << c.key;
    EXPECT_EQ(d.Cooldown, c.cooldown) << c.key;
    EXPECT_EQ(d.AvailableAt, c.availableAt) << c.key;
  }
  EXPECT_TRUE(policy->IsAllowed("npm", "pkg:npm/a", kNow - 200 * 24h));
}

TEST(Policy, DisabledWhenNothingPositive) {
  auto policy = Policy::NewPolicy(baseConfig("0", {{"npm", "-1d"}}, {{"pkg:npm/a", "x"}}), {{"pkg:npm/*", "0"}});
  ASSERT_TRUE(policy);
  EXPECT_FALSE(policy->Enabled());
  EXPECT_EQ(policy->Evaluate("npm", "pkg:npm/b", kNow, kNow).Reason, ReasonDisabled);
  auto empty = Policy::NewPolicy(nullptr, {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Enabled());
  EXPECT_EQ(empty->Evaluate("npm", "pkg:npm/b", base::Time{}, kNow).Reason, ReasonUnknownPublicationTime);
  auto patternOnly = Policy::NewPolicy(nullptr, {{"pkg:npm/*", "1h"}});
  ASSERT_TRUE(patternOnly);
  EXPECT_TRUE(patternOnly->Enabled());
}

TEST(Policy, PatternErrorsAndDuplicates) {
  struct Case {
    std::map<std::string, std::string> patterns;
    std::string err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{{"pkg:npm/[ab]*", "1d"}},
            "invalid cooldown package pattern \"pkg:npm/[ab]*\": character classes and escapes are not supported"},
           {{{"pkg:npm/a\\*", "1d"}},
            "invalid cooldown package pattern \"pkg:npm/a\\\\*\": character classes and escapes are not supported"},
           {{{"pkg:npm/*", "soon"}},
            "invalid cooldown duration for package pattern \"pkg:npm/*\": invalid duration \"soon\": time: invalid duration \"soon\""},
           {{{"pkg:npm/%40scope/*", "1d"}, {"pkg:npm/@scope/*", "2d"}},
            "conflicting cooldown package patterns \"pkg:npm/%40scope/*\" and \"pkg:npm/@scope/*\""},
           {{{"pkg:npm/%40scope/*", "1d"}, {"pkg:npm/@scope/*", "24h"}}, ""},
       }) {
    auto p = Policy::NewPolicy(nullptr, c.patterns);
    if (c.err.empty()) {
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(p->For("npm", "pkg:npm/%40scope/x"), 24h);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.err);
    }
  }
}

TEST(Policy, EqualLiteralLengthsTriedInByteOrder) {
  // "pkg:npm/a?c" and "pkg:npm/ab?" both have ten literal bytes; the first in
  // byte order answers for a key both match.
  auto p = Policy::NewPolicy(nullptr, {{"pkg:npm/ab?", "2h"}, {"pkg:npm/a?c", "1h"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->For("npm", "pkg:npm/abc"), 1h);
  EXPECT_EQ(p->For("npm", "pkg:npm/abd"), 2h);
}

TEST(Policy, PatternMatchingAgreesWithPathGlobs) {
  // The policy's own matcher must agree with the general path glob on every
  // pattern made of literals, "*", "?" and "/".
  std::mt19937 rng(12345);
  const std::string patAlphabet = "ab/*?";
  const std::string keyAlphabet = "ab/";
  auto randomText = [&](const std::string& alphabet, int maxLen) {
    std::string s(std::uniform_int_distribution<int>(0, maxLen)(rng), ' ');
    for (char& c : s) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string pattern = randomText(patAlphabet, 6);
    auto p = Policy::NewPolicy(nullptr, {{pattern, "1h"}});
    ASSERT_TRUE(p) << pattern;
    for (int j = 0; j < 10; ++j) {
      std::string key = randomText(keyAlphabet, 7);
      auto want = config::PathMatch(pattern, key);
      ASSERT_TRUE(want);
      EXPECT_EQ(p->For("x", key) == 1h, *want) << pattern << " ~ " << key;
    }
  }
}

}  // namespace
}  // namespace tarnwick::cooldown

namespace tarnwick::config {
namespace {

using namespace std::chrono_literals;

TEST(CooldownConfig, NormalizedPackagesPreferCanonicalSpelling) {
  CooldownConfig c;
  c.Packages = {{"pkg:golang/github.com/Foo/Bar", "1d"},
                {"pkg:golang/github.com/foo/bar", "2d"},
                {"pkg:npm/@scope/x", "3d"},
                {"not a purl", "4d"}};
  auto got = c.NormalizedPackages();
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"pkg:golang/github.com/foo/bar", "2d"}, {"pkg:npm/%40scope/x", "3d"}, {"not a purl", "4d"}}));
  EXPECT_TRUE(CooldownConfig{}.NormalizedPackages().empty());
}

TEST(CooldownConfig, ShortestPositive) {
  CooldownConfig c;
  EXPECT_EQ(c.Shortest(), 0s);
  c.Default = "7d";
  c.Ecosystems = {{"npm", "bogus"}, {"pypi", "-1h"}};
  c.Packages = {{"pkg:npm/a", "0"}};
  c.PackagePatterns = {{"pkg:npm/*", "36h"}};
  EXPECT_EQ(c.Shortest(), 36h);
}

}  // namespace
}  // namespace tarnwick::config
