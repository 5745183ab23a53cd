// npm ranges: the range each text parses to (in interval notation),
// versions inside and outside, and the errors of bad texts.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "identity/vers/range_test_util.h"

namespace tarnwick::vers {
namespace {

using testing::CheckRanges;

// A partial version covers all of its missing parts: "1.2" becomes [1.2.0,1.3.0). ">1.2" therefore
// starts at 1.3.0, and "<=1.2" ends below 1.3.0. An empty text admits every release but no
// prerelease, and the empty string is not a version. "1.x || 2.x" merges into one interval, while
// an empty alternative after "||" widens the result to everything.
TEST(NpmRange, Forms) {
  CheckRanges("npm", {
                         {"", "(-inf,+inf)", {"1.0.0"}, {"1.0.0-beta", ""}},
                         {"*", "(-inf,+inf)"},
                         {"x", "(-inf,+inf)"},
                         {"X", "(-inf,+inf)"},
                         {"x.x", "(-inf,+inf)"},
                         {"^1.2.3", "[1.2.3,2.0.0)", {"1.2.3", "1.9.9"}, {"2.0.0", "1.2.2", "1.3.0-beta.1"}},
                         {"^0.2.3", "[0.2.3,0.3.0)", {"0.2.9"}, {"0.3.0"}},
                         {"^0.0.3", "[0.0.3,0.0.4)", {"0.0.3"}, {"0.0.4"}},
                         {"^0.0", "[0.0,0.1.0)", {"0.0.5"}, {"0.1.0"}},
                         {"^0", "[0,1.0.0)"},
                         {"^1.2.3-beta.2", "[1.2.3-beta.2,2.0.0)", {"1.2.3-beta.3", "1.2.3"}, {"1.2.4-beta.1"}},
                         {"^1.2.x", "[1.2.0,1.3.0)"},
                         {"^v1.2.3", "[v1.2.3,2.0.0)"},
                         {"~1.2.3", "[1.2.3,1.3.0)", {"1.2.9"}, {"1.3.0"}},
                         {"~1", "[1,2.0.0)"},
                         {"~>1.2", "[1.2,1.3.0)"},
                         {"~1.2.x", "[1.2.0,1.3.0)"},
                         {"1.2", "[1.2.0,1.3.0)", {"1.2.7"}, {"1.3.0"}},
                         {"1.x", "[1.0.0,2.0.0)"},
                         {">1.2", "[1.3.0,+inf)", {"1.3.0"}, {"1.2.9"}},
                         {"<=1.2", "(-inf,1.3.0)", {"1.2.9"}, {"1.3.0"}},
                         {"<1.2", "(-inf,1.2.0)"},
                         {">=1.2.x", "[1.2.0,+inf)"},
                         {"1.2.3", "[1.2.3,1.2.3]", {"1.2.3", "v1.2.3"}, {"1.2.4"}},
                         {"v1.2.3", "[1.2.3,1.2.3]"},
                         {"1.2.3.4", "[1.2.3.4,1.2.3.4]"},
                         {">= 1.2.3 < 2.0.0", "[1.2.3,2.0.0)", {"1.5.0"}, {"2.0.0"}},
                         {"1.2.3 - 2.3.4", "[1.2.3,2.3.4]", {"2.3.4"}, {"2.3.5"}},
                         {"1.2 - 2.3", "[1.2.0,2.4.0)", {"2.3.9"}, {"2.4.0"}},
                         {"!=1.2.3", "(-inf,+inf) except 1.2.3", {"1.2.4"}, {"1.2.3"}},
                         {"1.2.7 || >=1.2.9 <2.0.0", "[1.2.7,1.2.7] [1.2.9,2.0.0)", {"1.2.7", "1.5.0"}, {"1.2.8"}},
                         {"1.x || 3.x", "[1.0.0,2.0.0) [3.0.0,4.0.0)"},
                         {"1.x || 2.x", "[1.0.0,3.0.0)"},
                         {"1.2.x ||", "(-inf,+inf)"},
                     });
  // The leading v is stripped before the message is built, which is why it is missing from the
  // quoted text. An oversized number part is rejected, and a bad alternative fails the whole text.
  CheckRanges("npm",
              {
                  {"!=1.2", "invalid operator for npm partial range: !="},
                  {"1.x.3", "invalid npm partial version: 1.x.3"},
                  {"v1.2.3.x", "invalid npm partial version: 1.2.3.x"},
                  {"1.99999999999999999999.x", "invalid npm partial version: 1.99999999999999999999.x"},
                  {">=", "invalid constraint format: >="},
                  {"^abc", "invalid version format: abc"},
                  {"1.x || ^abc", "invalid version format: abc"},
              },
              /*errors=*/true);
}

// A prerelease passes only when a comparator in its alternative carries a prerelease on the same
// major.minor.patch. So 1.3.0-beta.1 is admitted by 1.3.0-alpha, but 1.4.0-beta is not, and
// 1.0.0-rc.1 stays out under <2.0.0-rc.2.
TEST(NpmRange, PrereleasesNeedAComparatorOnTheSameRelease) {
  CheckRanges("npm", {
                         {">=1.2.0 <2.0.0", "[1.2.0,2.0.0)", {"1.3.0"}, {"1.3.0-beta.1", "2.0.0-rc.1"}},
                         {">=1.3.0-alpha <2.0.0", "[1.3.0-alpha,2.0.0)", {"1.3.0-beta.1"}, {"1.4.0-beta"}},
                         {"<2.0.0-rc.2", "(-inf,2.0.0-rc.2)", {"2.0.0-rc.1", "1.0.0"}, {"1.0.0-rc.1"}},
                     });
}

// In the second row, 0.5.0 matches neither alternative, so the union keeps it as an exception.
TEST(NpmRange, ExclusionInOneAlternativeDoesNotHideAnother) {
  // 0.5.0 is excluded by the first alternative but satisfies the second, so
  // it belongs to the union.
  CheckRanges("npm", {
                         {"<1.0.0 !=0.5.0 || 0.5.0", "(-inf,1.0.0)", {"0.5.0", "0.4.0"}, {"1.0.0"}},
                         {"<1.0.0 !=0.5.0 || >=2.0.0", "(-inf,1.0.0) [2.0.0,+inf) except 0.5.0", {"0.4.0"}, {"0.5.0"}},
                     });
}

// "<" or ">" before a bare wildcard means "below 0.0.0-0": no version at all,
// alone, in a conjunction or as one alternative. Rows as npm's own semver
// library answers them; "<=" and ">=" before a wildcard still admit everything.
TEST(NpmRange, StrictlyBeyondAWildcardIsEmpty) {
  using testing::kInside, testing::kOutside;
  // A partial bound is read as its whole range: "<1.x" means below 1.0.0, and ">1.x" means at or
  // above 2.0.0.
  testing::CheckMembership("npm", {
                                      {"<x", "1.0.0", kOutside},
                                      {"<x", "0.0.0", kOutside},
                                      {"<*", "0.0.0-0", kOutside},
                                      {"<X", "1.0.0", kOutside},
                                      {"< x.x", "2.0.0", kOutside},
                                      {"<x >=1.0.0", "1.5.0", kOutside},
                                      {"<x || 1.2.3", "1.2.3", kInside},
                                      {"<x || 1.2.3", "1.2.4", kOutside},
                                      {"<=x", "1.0.0", kInside},
                                      {"<1.x", "0.9.0", kInside},
                                      {"<1.x", "1.0.0", kOutside},
                                      {">x", "1.0.0", kOutside},
                                      {">*", "0.0.0", kOutside},
                                      {"> X.x", "99.0.0", kOutside},
                                      {">x || 1.2.3", "1.2.3", kInside},
                                      {">=x", "0.0.0", kInside},
                                      {">1.x", "1.9.0", kOutside},
                                      {">1.x", "2.0.0", kInside},
                                  });
  // Both texts render as "none", the empty range.
  testing::CheckRanges("npm", {{"<*", "none"}, {">*", "none"}});
  // Cargo keeps reading "<*" as every version.
  testing::CheckRanges("cargo", {{"<*", "(-inf,+inf)", {"1.0.0"}}, {">=1.0 <*", "[1.0.0,+inf)"}});
}

// An operator joins the version that follows it across spaces, and "~>" and "^" count as
// operators. "=>" is not joined to the next token, and an operator with nothing after it stays a
// token alone. Blank input gives no tokens.
TEST(NpmRange, Tokenizer) {
  using V = std::vector<std::string>;
  EXPECT_EQ(detail::tokenizeNpmConstraints(">= 1.2.3 < 2.0.0"), (V{">=1.2.3", "<2.0.0"}));
  EXPECT_EQ(detail::tokenizeNpmConstraints("~> 1.2 ^ 2"), (V{"~>1.2", "^2"}));
  EXPECT_EQ(detail::tokenizeNpmConstraints("=> 1.2 >="), (V{"=>", "1.2", ">="}));
  EXPECT_EQ(detail::tokenizeNpmConstraints(" >= "), (V{">="}));
  EXPECT_EQ(detail::tokenizeNpmConstraints(""), V{});
}

// npmPartialBounds returns the half-open bounds [lo,hi) of a partial version. It pads to three
// parts, drops the v and leading zeros, and bumps the last given part, so a full version's hi is
// its next patch. A 19-digit part still bumps by one as text. "x.x" gives empty bounds on both
// sides.
TEST(NpmRange, PartialBoundsAndRawConstraints) {
  struct Case {
    std::string_view text, lo, hi;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1", "1.0.0", "2.0.0"},
           {"1.2", "1.2.0", "1.3.0"},
           {"1.2.x", "1.2.0", "1.3.0"},
           {"1.x.x", "1.0.0", "2.0.0"},
           {"1.2.3", "1.2.3", "1.2.4"},
           {"v01.2", "1.2.0", "1.3.0"},
           {"9223372036854775807", "9223372036854775807.0.0", "9223372036854775808.0.0"},
           {"x.x", "", ""},
       }) {
    auto got = detail::npmPartialBounds(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->first, c.lo) << c.text;
    EXPECT_EQ(got->second, c.hi) << c.text;
  }
  struct RawCase {
    std::string_view op, text, raw;
  };
  // The raw constraint keeps the operator applied to the padded version itself, not to the
  // effective range. ">" with "1.2" stays (1.2.0,+inf) here, although the range form starts at
  // 1.3.0. A missing operator pins the exact version, while "=" with a wildcard gives the full
  // span.
  for (const RawCase& c : std::initializer_list<RawCase>{
           {"", "1.2", "[1.2.0,1.2.0]"},
           {"=", "1.x", "[1.0.0,2.0.0)"},
           {">=", "1.2", "[1.2.0,+inf)"},
           {">", "1.2", "(1.2.0,+inf)"},
           {"<=", "1.2", "(-inf,1.2.0]"},
           {"<", "1.2", "(-inf,1.2.0)"},
       }) {
    auto got = detail::parseNpmPartialRange(c.text, c.op);
    ASSERT_TRUE(got.has_value()) << c.op << c.text;
    ASSERT_EQ(got->RawConstraints.size(), 1u);
    EXPECT_EQ(got->RawConstraints[0].String(), c.raw) << c.op << c.text;
  }
  // A prerelease tilde yields two raw constraints: one from the prerelease up to its own release,
  // and one from that release to the next patch.
  auto tilde = detail::parseTildeRange("1.2.3-beta.2");
  ASSERT_TRUE(tilde.has_value());
  ASSERT_EQ(tilde->RawConstraints.size(), 2u);
  EXPECT_EQ(tilde->RawConstraints[0].String(), "[1.2.3-beta.2,1.2.3)");
  EXPECT_EQ(tilde->RawConstraints[1].String(), "[1.2.3,1.2.4)");
}

}  // namespace
}  // namespace tarnwick::vers
