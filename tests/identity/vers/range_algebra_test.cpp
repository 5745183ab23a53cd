// Range containment rules, the smallest contained version, and the algebra
// (union, intersection, exclusion, merging), the latter also checked as
// properties over generated ranges and versions.
#include <gtest/gtest.h>

#include <random>

#include "identity/vers/range_test_util.h"

namespace tarnwick::vers {
namespace {

using testing::Describe;
using testing::I;

Range R(std::string_view scheme, std::initializer_list<std::string_view> intervals,
        std::initializer_list<std::string_view> exclusions = {}) {
  Range r;
  r.Scheme = std::string(scheme);
  for (auto i : intervals) r.Intervals.push_back(I(i));
  for (auto e : exclusions) r.Exclusions.emplace_back(e);
  return r;
}

TEST(RangeContains, PerSchemeRules) {
  struct Case {
    Range r;
    std::string_view version;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R("", {}, {"1.0"}), "1.0", false},
           {R("", {}, {"1.0"}), "2.0", false},  // no intervals: nothing inside
           {R("npm", {"[1.2.0,2.0.0)"}), "1.3.0-beta.1", false},
           {R("npm", {"[1.2.0,2.0.0)"}), "1.3.0", true},
           {R("npm", {"[1.3.0-alpha,2.0.0)"}), "1.3.0-beta.1", true},
           {R("npm", {"(-inf,2.0.0-rc.2)"}), "2.0.0-rc.1", true},
           {R("npm", {"(-inf,+inf)"}), "", false},  // unreadable under npm
           {R("npm", {"(-inf,+inf)"}), "r2", false},
           {R("", {"(-inf,+inf)"}), "r2", true},
           {R("cargo", {"[1.0.0+a,1.0.0+a]"}), "1.0.0+b", true},
           {R("cargo", {"[1.2.0,2.0.0)"}), "1.5.0-alpha", false},
           {R("pypi", {"(-inf,2.0)"}), "2.0rc1", false},
           {R("pypi", {"(-inf,2.0)"}), "2.0.dev1", false},
           {R("pypi", {"(-inf,2.0rc1)"}), "2.0b1", true},
           {R("pypi", {"(1.0,+inf)"}), "1.0.post1", false},
           {R("pypi", {"(1.0,+inf)"}), "1.0+local", false},
           {R("pypi", {"(1.0.post1,+inf)"}), "1.0.post2", true},
           {R("pypi", {"[1.0,1.0]"}), "1.0+local", true},
           {R("pypi", {"[1.0+abc,1.0+abc]"}), "1.0", false},
           {R("pypi", {"(-inf,+inf)"}, {"1.0"}), "1.0+abc", false},
           {R("pypi", {"(-inf,+inf)"}, {"1.0+abc"}), "1.0", true},
           {R("composer", {"[dev-main,dev-main]"}), "dev-main", true},
           {R("composer", {"[dev-main,dev-main]"}), "dev-master", false},
           {R("composer", {"[dev-main,dev-main]"}), "1.0", false},
           {R("composer", {"(-inf,+inf)"}), "dev-feature", true},
           {R("composer", {"[1.0,2.0]"}), "dev-main", false},
           {R("composer", {"(-inf,+inf)"}, {"dev-main"}), "dev-main", false},
           {R("composer", {"(-inf,+inf)"}, {"dev-main"}), "DEV-MAIN", true},  // branches: exact text only
           {R("composer", {"(-inf,+inf)"}, {"1.0"}), "1.0.0", false},
           {R("bazel", {"(-inf,+inf)"}), "1..0", false},
           {R("bazel", {"(-inf,+inf)"}), "1.0", true},
           {R("", {"[1.0,2.0)", "[3.0,4.0)"}, {"3.5"}), "3.5", false},
           {R("", {"[1.0,2.0)", "[3.0,4.0)"}, {"3.5"}), "1.5", true},
       }) {
    EXPECT_EQ(c.r.Contains(c.version), c.want) << c.r.Scheme << " " << Describe(c.r) << " " << c.version;
  }
}

TEST(RangeMinimumVersion, Table) {
  struct Case {
    std::string_view scheme, text;
    std::optional<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"npm", ">=1.2.0 <2.0.0 || >=0.9.0 <1.0.0", "0.9.0"},
           {"npm", "^1.2.3-beta.1", "1.2.3-beta.1"},
           {"", ">1.0", std::nullopt},
           {"", "<2.0", std::nullopt},
           {"", ">=1.0|!=1.0", std::nullopt},
           {"", "=1.0|=0.5", "0.5"},
           {"", "", std::nullopt},
           {"", "<1.0|>=2.0", std::nullopt},  // unbounded below anywhere: none
           {"", ">=0.5|!=0.5|>=1.0", std::nullopt},  // the smallest candidate is excluded
           {"", "=0.5|!=0.5|>=1.0", "1.0"},        // an excluded point is skipped
           {"pypi", ">=1.0,<2.0", "1.0"},
           {"maven", "[1.0,2.0)", "1.0"},
           {"conan", "*", "0.0.0"},
           {"cargo", "1.2.3", "1.2.3"},
       }) {
    auto r = ParseNative(c.text, c.scheme);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->MinimumVersion(), c.want) << c.scheme << " " << c.text;
  }
  EXPECT_EQ(MinimumVersion(nullptr), std::nullopt);
  // A point the range does not contain is skipped: the next interval decides.
  Range skip = R("", {"[0.5,0.5]", "[1.0,2.0)"}, {"0.5"});
  EXPECT_EQ(skip.MinimumVersion(), "1.0");
}

TEST(RangeAlgebra, UnionIntersectExclude) {
  // Union with an empty side hands back the other one, scheme chosen.
  Range b = R("", {"[1.0,2.0)"}, {"1.5"});
  Range u = R("npm", {}).Union(b);
  EXPECT_EQ(u.Intervals, b.Intervals);
  EXPECT_EQ(u.Exclusions, b.Exclusions);
  EXPECT_EQ(u.Scheme, "npm");

  // An exclusion survives a union only where the other side does not cover it.
  Range a = R("", {"[1.0,2.0)"}, {"1.5", "1.7"});
  Range other = R("", {"[1.6,3.0)"}, {"2.5"});
  Range both = a.Union(other);
  EXPECT_EQ(Describe(both), "[1.0,3.0) except 1.5 2.5");

  // Intersection keeps every exclusion and both raw lists.
  Range x = R("", {"[1.0,2.0)"}, {"1.5"});
  Range y = R("", {"[3.0,4.0)"}, {"1.5", "3.5"});
  Range none = x.Intersect(y);
  EXPECT_TRUE(none.Intervals.empty());
  EXPECT_EQ(none.Exclusions, (std::vector<std::string>{"1.5", "3.5"}));
  EXPECT_EQ(none.RawConstraints.size(), 2u);
  Range disjoint = R("", {"[1.0,2.0)"}).Intersect(R("", {"[1.0,2.0)"}, {"1.0.0"}));
  EXPECT_EQ(Describe(disjoint), "[1.0,2.0) except 1.0.0");
  // An empty operand gives no intervals and no exclusions.
  Range empty = R("", {"[2.0,1.0]"}, {"1.0"}).Intersect(x);
  EXPECT_TRUE(empty.Intervals.empty());
  EXPECT_TRUE(empty.Exclusions.empty());

  // Exclude of a version outside the range is the very same range.
  Range same = x.Exclude("5.0");
  EXPECT_EQ(same, x);
  EXPECT_EQ(Describe(x.Exclude("1.2")), "[1.0,2.0) except 1.5 1.2");
}

TEST(RangeAlgebra, ReleaseBoundSurvivesCombining) {
  // "~> 2.2" and "< 3.a" share the upper bound text 3.a but not its reading:
  // 3.0.RC1 sorts below 3.a, yet its release segments 3.0 do not. An
  // intersection keeps the stricter reading, a union the looser one.
  auto pessimistic = ParseNative("~> 2.2", "gem"), below = ParseNative("< 3.a", "gem");
  ASSERT_TRUE(pessimistic && below);
  ASSERT_FALSE(pessimistic->Contains("3.0.RC1"));
  ASSERT_TRUE(below->Contains("3.0.RC1"));
  for (const auto& [a, b] : {std::pair{*pessimistic, *below}, std::pair{*below, *pessimistic}}) {
    EXPECT_FALSE(a.Intersect(b).Contains("3.0.RC1")) << Describe(a) << " & " << Describe(b);
    EXPECT_TRUE(a.Union(b).Contains("3.0.RC1")) << Describe(a) << " | " << Describe(b);
    EXPECT_TRUE(a.Intersect(b).Contains("2.9.RC1"));
  }
  // The bound that wins an intersection brings its own reading along.
  auto lower = ParseNative(">= 2.5", "gem");
  ASSERT_TRUE(lower.has_value());
  EXPECT_FALSE(pessimistic->Intersect(*lower).Contains("3.0.RC1"));
}

TEST(RangeAlgebra, MergeIntervals) {
  auto merged = detail::mergeIntervals(
      {I("[2.0,3.0)"), I("[1.0,2.0)"), I("[5.0,+inf)"), I("[2.5,4.0)"), I("[3.0,1.0]")}, &CompareVersions);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].String(), "[1.0,4.0)");
  EXPECT_EQ(merged[1].String(), "[5.0,+inf)");
  // A single interval stays as given, even empty; two empties vanish.
  EXPECT_EQ(detail::mergeIntervals({I("[3.0,1.0]")}, &CompareVersions).size(), 1u);
  EXPECT_TRUE(detail::mergeIntervals({I("[3.0,1.0]"), I("[1.0,1.0)")}, &CompareVersions).empty());
  // An absent lower bound sorts first; an inclusive bound before an exclusive one.
  merged = detail::mergeIntervals({I("(1.0,2.0)"), I("[1.0,1.0]"), I("(-inf,0.5)")}, &CompareVersions);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].String(), "(-inf,0.5)");
  EXPECT_EQ(merged[1].String(), "[1.0,2.0)");
  // Equal bounds spelled differently keep the first spelling in sort order.
  merged = detail::mergeIntervals({I("[1.0,2.0)"), I("[1.0.0,3.0)")}, &CompareVersions);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].String(), "[1.0,3.0)");
}

// ---- properties over generated inputs ----

struct Gen {
  std::mt19937_64 rng{20240601};  // fixed seed: every run checks the same inputs
  size_t pick(size_t n) { return static_cast<size_t>(rng() % n); }
  std::string version() {
    return fmt::format("{}.{}.{}", pick(4), pick(4), pick(3));
  }
  // A generic comparator list such as ">=1.2.0|<3.0.1|!=2.0.0".
  std::string genericList() {
    static constexpr std::string_view ops[] = {"=", "<", "<=", ">", ">=", "!="};
    std::string out;
    for (size_t n = 1 + pick(4); n > 0; n--) {
      if (!out.empty()) out += '|';
      out += std::string(ops[pick(6)]) + version();
    }
    return out;
  }
  // An npm range with carets, tildes, partials, hyphens and alternatives.
  std::string npm() {
    std::string out;
    for (size_t alts = 1 + pick(3); alts > 0; alts--) {
      if (!out.empty()) out += " || ";
      switch (pick(6)) {
        case 0: out += "^" + version(); break;
        case 1: out += "~" + version(); break;
        case 2: out += fmt::format("{}.{}.x", pick(4), pick(4)); break;
        case 3: out += version() + " - " + version(); break;
        case 4: out += ">=" + version() + " <" + version(); break;
        default: out += (pick(2) ? "!=" : ">") + version(); break;
      }
    }
    return out;
  }
};

TEST(RangeProperties, GenericAlgebraIsExact) {
  Gen g;
  for (int round = 0; round < 400; round++) {
    std::string ta = g.genericList(), tb = g.genericList();
    auto a = ParseNative(ta, "semver"), b = ParseNative(tb, "semver");
    ASSERT_TRUE(a && b) << ta << " / " << tb;
    Range both = a->Intersect(*b), either = a->Union(*b);
    Range merged = *a;
    merged.Intervals = detail::mergeIntervals(a->Intervals, compareFuncFor("semver"));
    for (int k = 0; k < 30; k++) {
      std::string v = g.version();
      bool inA = a->Contains(v), inB = b->Contains(v);
      ASSERT_EQ(both.Contains(v), inA && inB) << ta << " & " << tb << " at " << v;
      ASSERT_EQ(either.Contains(v), inA || inB) << ta << " | " << tb << " at " << v;
      ASSERT_EQ(merged.Contains(v), inA) << ta << " merged at " << v;
    }
  }
}

TEST(RangeProperties, NpmAlgebraOnReleases) {
  // Prerelease gating depends on each interval's own bounds, so the algebra
  // is exact for releases; prereleases only obey the subset relations of the
  // bounds they are gated by.
  Gen g;
  for (int round = 0; round < 400; round++) {
    std::string ta = g.npm(), tb = g.npm();
    auto a = ParseNative(ta, "npm"), b = ParseNative(tb, "npm");
    ASSERT_TRUE(a && b) << ta << " / " << tb;
    Range both = a->Intersect(*b), either = a->Union(*b);
    // "A || B" written out parses to the same set as A ∪ B.
    auto joined = ParseNative(ta + " || " + tb, "npm");
    ASSERT_TRUE(joined.has_value());
    for (int k = 0; k < 30; k++) {
      std::string v = g.version();
      bool inA = a->Contains(v), inB = b->Contains(v);
      if (both.Contains(v)) {
        ASSERT_TRUE(inA && inB) << ta << " & " << tb << " at " << v;
      }
      if (inA) {
        ASSERT_TRUE(either.Contains(v)) << ta << " | " << tb << " at " << v;
      }
      ASSERT_EQ(joined->Contains(v), inA || inB) << ta << " || " << tb << " at " << v;
    }
  }
}

}  // namespace
}  // namespace tarnwick::vers
