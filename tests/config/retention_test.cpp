/*
 * Tests the retention registry, the default canonical-form functions and the conversion of
 * storage.retention settings into Rules. The Rules tests check the exact validation messages, how
 * package, ecosystem and default periods take precedence, and how pending source rules are later
 * resolved against stored package names. A single registry, built once, registers cargo, composer,
 * gem, npm, nuget and pypi with the default canonical form, golang and maven with custom canonical
 * functions, helm and julia with none, and swift with a pending predicate. rulesFor places a
 * RetentionConfig into the default Config and converts it against that registry.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/retention.h"
#include "identity/packageurl/keys.h"
#include "identity/purl/purl.h"

namespace tarnwick::retention {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDay = 24h;

// A registry shaped like the one the handlers build: most ecosystems with
// the default canonical form, helm without package rules, and swift rules
// for source repositories pending.
Registry& testRegistry() {
  // Built once on first use and never freed, so every test sees the same registry; EXPECT_TRUE
  // reports any registration the registry refuses.
  static Registry* r = [] {
    auto* reg = new Registry;
    for (std::string_view key : {"cargo", "composer", "gem", "npm", "nuget", "pypi"}) {
      EXPECT_TRUE(reg->Register({std::string(key), {}, DefaultCanonical(key), nullptr}));
    }
    // As the Go and Maven handlers register them: Go keys fold case, Maven
    // groups never contain "/".
    EXPECT_TRUE(reg->Register({"golang", {},
                               [f = DefaultCanonical("golang")](const purl::PURL& p) -> std::optional<std::string> {
                                 // An empty result from the default function is passed on
                                 // unchanged; only a key it produced is passed to
                                 // PolicyPackageKey.
                                 auto key = f(p);
                                 if (!key) return key;
                                 return packageurl::PolicyPackageKey(*key);
                               },
                               nullptr}));
    EXPECT_TRUE(reg->Register({"maven", {},
                               [f = DefaultCanonical("maven")](const purl::PURL& p) -> std::optional<std::string> {
                                 // A maven PURL with no namespace, or with a '/' in it, gets no
                                 // canonical form, which turns a rule such as "pkg:maven/a/b/c"
                                 // into the "does not match how maven packages are stored" error.
                                 if (p.Namespace.empty() || p.Namespace.find('/') != std::string::npos) return {};
                                 return f(p);
                               },
                               nullptr}));
    // With no canonical function, package rules for helm and julia are refused; the messages test
    // shows that helm's refusal points to the ecosystem setting.
    EXPECT_TRUE(reg->Register({"helm", {}, nullptr, nullptr}));
    EXPECT_TRUE(reg->Register({"julia", {}, nullptr, nullptr}));
    EXPECT_TRUE(reg->Register({"swift",
                               {},
                               nullptr,
                               [](const purl::PURL& p) {
                                 // Swift rules with a dotted namespace, such as one starting
                                 // "github.com", are held as pending until resolved against stored
                                 // names.
                                 return p.Type == "swift" && p.Namespace.find('.') != std::string::npos;
                               }}));
    return reg;
  }();
  return *r;
}

// The config is taken by value and moved into a fresh default Config, so each call starts from the
// defaults.
base::Result<Rules> rulesFor(config::RetentionConfig rc) {
  config::Config c = config::Default();
  c.Storage.Retention = std::move(rc);
  return c.RetentionRules(testRegistry());
}

TEST(Registry, RegistrationRules) {
  Registry r;
  ASSERT_TRUE(r.Register({"alpine", {}, nullptr, nullptr}));
  // Keys come from a fixed set; "arch" is outside it.
  EXPECT_EQ(r.Register({"arch", {}, nullptr, nullptr}).error().Message(), "retention: unknown ecosystem key \"arch\"");
  EXPECT_EQ(r.Register({"alpine", {}, nullptr, nullptr}).error().Message(),
            "retention: ecosystem \"alpine\" registered twice");
  // "apk" already belongs to alpine, as the KeyForDBEcosystem check below confirms.
  EXPECT_EQ(r.Register({"npm", {"apk"}, nullptr, nullptr}).error().Message(),
            "retention: ecosystem value \"apk\" claimed by both \"alpine\" and \"npm\"");
  // The refused registration left no entry for npm.
  EXPECT_FALSE(r.Lookup("npm"));  // a refused registration changes nothing
  ASSERT_TRUE(r.Register({"gem", {}, nullptr, nullptr}));
  // dbEcosystems lists a key's database ecosystem names; both expected lists are in sorted order.
  EXPECT_EQ(dbEcosystems({"gem"}), (std::vector<std::string>{"gem", "rubygems"}));
  EXPECT_EQ(dbEcosystems({"freebsd"}), (std::vector<std::string>{"bsd", "freebsd"}));
  EXPECT_EQ(r.KeyForDBEcosystem("rubygems"), "gem");
  EXPECT_EQ(r.KeyForDBEcosystem("apk"), "alpine");
  // Lookup is case-sensitive.
  EXPECT_FALSE(r.KeyForDBEcosystem("RubyGems"));
  EXPECT_EQ(r.Keys(), (std::vector<std::string>{"alpine", "gem"}));
}

TEST(RegistryDeathTest, MustRegisterStopsTheProgram) {
  Registry r;
  // MustRegister dies with the same message Register would return.
  EXPECT_DEATH(r.MustRegister({"arch", {}, nullptr, nullptr}), "retention: unknown ecosystem key \"arch\"");
}

// The default canonical form keeps the parsed PURL as stored, percent-encoding included, and
// returns nothing for a PURL of another type.
TEST(DefaultCanonical, OnlyTheStoredForm) {
  auto npm = DefaultCanonical("npm");
  auto golang = DefaultCanonical("golang");
  struct Case {
    CanonicalFunc* f;
    std::string_view purl;
    std::optional<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {&npm, "pkg:npm/left-pad", "pkg:npm/left-pad"},
           {&npm, "pkg:npm/%40scope/x", "pkg:npm/%40scope/x"},
           {&npm, "pkg:pypi/left-pad", std::nullopt},
           {&golang, "pkg:golang/github.com/foo/bar", "pkg:golang/github.com/foo/bar"},
       }) {
    auto p = purl::Parse(c.purl);
    ASSERT_TRUE(p) << c.purl;
    EXPECT_EQ((*c.f)(*p), c.want) << c.purl;
  }
}

// Every case must fail with this exact message; keys is the full set of valid ecosystem keys,
// which includes ones testRegistry never registers.
TEST(RetentionRules, Messages) {
  const std::string keys =
      "alpine, cargo, composer, conan, conda, cran, deb, freebsd, gem, generic, golang, helm, hex, julia, maven, npm, "
      "nuget, oci, pub, pypi, rpm, swift";
  struct Case {
    config::RetentionConfig rc;
    std::string want;
  };
  // The fields of RetentionConfig are, in order, the default period, the ecosystem map, the
  // package map and the sweep interval.
  for (const Case& c : std::initializer_list<Case>{
           {{"-1d"}, "invalid storage.retention.default \"-1d\": must not be negative"},
           {{"1y"}, "invalid storage.retention.default: invalid duration \"1y\": time: unknown unit \"y\" in duration \"1y\""},
           {{"", {}, {}, "30s"}, "invalid storage.retention.sweep_interval \"30s\": must be at least 1m0s"},
           {{"", {}, {}, "0"}, "invalid storage.retention.sweep_interval \"0\": must be at least 1m0s"},
           {{"", {}, {}, "99999d"},
            "invalid storage.retention.sweep_interval: invalid duration \"99999d\": day count out of range"},
           {{"", {{"arch", "1d"}}}, "invalid storage.retention.ecosystems.arch: unknown ecosystem \"arch\" (valid: " + keys + ")"},
           {{"", {{"Maven", "1d"}}}, "invalid storage.retention.ecosystems.Maven: unknown ecosystem \"Maven\" (valid: " + keys + ")"},
           {{"", {{"cran", "1d"}}}, "invalid storage.retention.ecosystems.cran: retention is not supported for \"cran\" in this version"},
           {{"", {{"npm", "-1d"}}}, "invalid storage.retention.ecosystems.npm \"-1d\": must not be negative"},
           {{"", {}, {{"pkg:npm/a@1", "1d"}}},
            "invalid storage.retention.packages[\"pkg:npm/a@1\"]: package PURL must not carry a version"},
           {{"", {}, {{"pkg:npm/a?x=1", "1d"}}},
            "invalid storage.retention.packages[\"pkg:npm/a?x=1\"]: package PURL must not carry qualifiers or a subpath"},
           {{"", {}, {{"pkg:npm/a#sub", "1d"}}},
            "invalid storage.retention.packages[\"pkg:npm/a#sub\"]: package PURL must not carry qualifiers or a subpath"},
           {{"", {}, {{"PKG:Julia/Example", "1d"}}},
            "invalid storage.retention.packages[\"PKG:Julia/Example\"]: package rules are not supported for julia"},
           {{"", {}, {{"pkg:helm/nginx", "1d"}}},
            "invalid storage.retention.packages[\"pkg:helm/nginx\"]: package rules are not supported for helm; use "
            "storage.retention.ecosystems.helm"},
           {{"", {}, {{"pkg:alpm/arch/pacman", "1d"}}},
            "invalid storage.retention.packages[\"pkg:alpm/arch/pacman\"]: retention is not supported for alpm packages "
            "in this version"},
           {{"", {}, {{"pkg:maven/a/b/c", "1d"}}},
            "invalid storage.retention.packages[\"pkg:maven/a/b/c\"]: does not match how maven packages are stored; see "
            "the package rule forms in docs/configuration.md"},
           {{"", {}, {{"pkg:npm/a", "-1d"}}}, "invalid storage.retention.packages[\"pkg:npm/a\"] \"-1d\": must not be negative"},
           {{"", {}, {{"pkg:pypi/Foo_Bar", "7d"}, {"pkg:pypi/foo-bar", "14d"}}},
            "invalid storage.retention.packages[\"pkg:pypi/foo-bar\"]: conflicts with another key for package "
            "pkg:pypi/foo-bar"},
       }) {
    // ASSERT_FALSE stops at the first case that wrongly succeeds, before error() is read.
    auto r = rulesFor(c.rc);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Only the prefix is checked, since the rest comes from the PURL parser.
  auto notPurl = rulesFor({"", {}, {{"left-pad", "1d"}}});
  ASSERT_FALSE(notPurl);
  EXPECT_TRUE(notPurl.error().Message().starts_with(
      "invalid storage.retention.packages[\"left-pad\"]: not a valid package PURL: "))
      << notPurl.error().Message();
}

// An empty config gives a zero default, empty maps and a MinPositive of zero.
TEST(RetentionRules, PeriodsByPrecedence) {
  auto empty = rulesFor({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Default, 0s);
  EXPECT_TRUE(empty->Ecosystems->empty() && empty->Packages->empty() && empty->Sources->empty());
  EXPECT_EQ(empty->MinPositive(), 0s);

  // "Foo_Bar" and "foo-bar" name the same pypi package but carry the same period, so unlike the
  // conflict case above they are accepted.
  auto r = rulesFor({"30d",
                     {{"npm", "90d"}, {"pypi", "0"}},
                     {{"pkg:npm/left-pad", "7d"}, {"pkg:golang/github.com/Foo/Bar", "3d"},
                      {"pkg:pypi/Foo_Bar", "5d"}, {"pkg:pypi/foo-bar", "5d"}},
                     "2d"});
  ASSERT_TRUE(r) << r.error().Message();
  struct Case {
    std::string_view key, purl;
    base::Duration want;
  };
  // A package rule beats its ecosystem (left-pad gets 7d, not 90d); an ecosystem of "0" overrides
  // the 30d default; generic, which testRegistry does not register, gets 0s despite the default;
  // golang matches "FOO/bar" to the "Foo/Bar" rule through its case-folding key.
  for (const Case& c : std::initializer_list<Case>{
           {"npm", "pkg:npm/left-pad", 7 * kDay},
           {"npm", "pkg:npm/other", 90 * kDay},
           {"pypi", "pkg:pypi/requests", 0s},
           {"pypi", "pkg:pypi/foo-bar", 5 * kDay},
           {"cargo", "pkg:cargo/serde", 30 * kDay},
           {"generic", "pkg:generic/tool", 0s},
           {"golang", "pkg:golang/github.com/FOO/bar", 3 * kDay},
       }) {
    EXPECT_EQ(r->For(c.key, c.purl), c.want) << c.purl;
  }
  // 3d is the smallest positive period among 30d, 90d, 7d, 3d and 5d; the 2d sweep interval is not
  // a period and is not counted.
  EXPECT_EQ(r->MinPositive(), 3 * kDay);
}

TEST(RetentionRules, PendingSourceRulesResolveLater) {
  auto r = rulesFor({"", {}, {{"pkg:swift/github.com/apple/swift-nio", "10d"}, {"pkg:npm/x", "20d"}}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Pending("swift"));
  EXPECT_FALSE(r->Pending("npm"));
  // A pending rule's period still counts toward MinPositive.
  EXPECT_EQ(r->MinPositive(), 10 * kDay);

  Rules copy = *r;  // copies share their maps
  const std::string rule = "pkg:swift/github.com/apple/swift-nio";
  // With no stored names the rule cannot resolve and stays pending.
  auto none = copy.Resolve("swift", rule, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), rule + " resolves to no stored package");
  EXPECT_TRUE(r->Pending("swift"));

  (*r->Packages)["pkg:swift/apple/other"] = 1 * kDay;
  // Resolution is all-or-nothing: one clashing name keeps the others from being added.
  auto clash = copy.Resolve("swift", rule, {"pkg:swift/apple/swift-nio", "pkg:swift/apple/other"});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Message(), rule + " resolves to pkg:swift/apple/other, which another rule sets differently");
  EXPECT_FALSE(r->Packages->contains("pkg:swift/apple/swift-nio"));  // nothing changed

  // A resolution through copy clears the pending state seen through r, since both share their
  // maps.
  ASSERT_TRUE(copy.Resolve("swift", rule, {"pkg:swift/apple/swift-nio"}));
  EXPECT_FALSE(r->Pending("swift"));
  EXPECT_EQ(r->For("swift", "pkg:swift/apple/swift-nio"), 10 * kDay);
  EXPECT_TRUE(copy.Resolve("swift", rule, {}));  // already resolved: nothing to do
}

}  // namespace
}  // namespace tarnwick::retention
