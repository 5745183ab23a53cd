// The native range syntaxes, one table per syntax: the range each text
// parses to (in interval notation), versions inside and outside, and the
// errors of bad texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "identity/vers/range_test_util.h"

namespace tarnwick::vers {
namespace {

using testing::CheckRanges;

// With an empty scheme name ParseNative reads the generic "|" list. A ">=" term and a "<" term
// pair into one interval in either order, and a term left without a partner stands alone
// ("<2.0|>=1.0|<3.0"). Overlapping intervals are not merged (">=1.0|>=2.0"), each "!=" becomes an
// exclusion, and a leading "v" is dropped from versions.
TEST(GenericRange, ComparatorLists) {
  // Each row holds the text, its expected Describe() form, the versions that must be inside and
  // the versions that must be outside. "1.0.0" lies inside "[1.0,1.0]" because the comparator
  // treats the trailing zero as equal. The empty version is inside a pure exclusion but outside an
  // empty list.
  CheckRanges("", {
                      {"1.0", "[1.0,1.0]", {"1.0", "1.0.0"}, {"1.1"}},
                      {">=1.0|<2.0", "[1.0,2.0)", {"1.0", "1.9"}, {"2.0", "0.9"}},
                      {"<2.0|>=1.0", "[1.0,2.0)"},
                      {"<1.0|>=2.0", "(-inf,1.0) [2.0,+inf)", {"0.5", "3.0"}, {"1.5"}},
                      {">=1.0|<2.0|>=3.0|<4.0", "[1.0,2.0) [3.0,4.0)", {"3.5"}, {"2.5"}},
                      {"<2.0|>=1.0|<3.0", "[1.0,2.0) (-inf,3.0)"},
                      {">=1.0|>=2.0", "[1.0,+inf) [2.0,+inf)"},
                      {"=1.0|=1.1", "[1.0,1.0] [1.1,1.1]"},
                      {">=1.0|!=1.5|<2.0", "[1.0,2.0) except 1.5", {"1.4"}, {"1.5", "1.5.0"}},
                      {"!=1.5", "(-inf,+inf) except 1.5", {"1.4", ""}, {"1.5"}},
                      {"", "none", {}, {"1.0", ""}},
                      {" | | ", "none"},
                      {"v1.0", "[1.0,1.0]"},
                  });
  // One bad term fails the whole list even though "<2.0" alone would parse; the message quotes the
  // bare operator that has no version after it.
  CheckRanges("", {{">=|<2.0", "invalid constraint format: >="}}, /*errors=*/true);
}

TEST(GenericRange, DispatchByExactSchemeName) {
  // Upper-case NPM is no npm: a caret is not an operator of the generic list.
  CheckRanges("NPM", {{"^1.2.3", "[^1.2.3,^1.2.3]"}});
  // The rpm syntax keeps the release suffix "-1" in its bounds and places "1.5-3" between them.
  CheckRanges("rpm", {{">=1.0-1|<2.0", "[1.0-1,2.0)", {"1.5-3"}, {"2.0"}}});
  // Under bazel "1..0" is only outside when tested with Contains, but the same text used as a
  // bound (next line) fails the parse with a bazel-specific message.
  CheckRanges("bazel", {{">=1.0.0|<2.0.0", "[1.0.0,2.0.0)", {"1.5.0"}, {"1..0", "2.0.0"}}});
  CheckRanges("bazel", {{">=1.0.0|<1..0", "invalid bazel version: 1..0"}}, /*errors=*/true);
  // The openssl syntax is a comma list of exact versions: each entry, trimmed of spaces, becomes a
  // one-point interval, so "3.0.7" is outside.
  CheckRanges("openssl", {{"1.1.1k, 3.0.8", "[1.1.1k,1.1.1k] [3.0.8,3.0.8]", {"3.0.8"}, {"3.0.7"}}});
  // A doubled comma leaves an empty entry, which is an error rather than being skipped.
  CheckRanges("openssl", {{"1.1.1k,,3.0.8", "empty openssl version"}}, /*errors=*/true);
  // Every syntax of its own reports its own scheme on the result.
  for (std::string_view scheme : {"rubygems", "debian", "nuget", "golang", "elixir"}) {
    // ParseNative accepts the same ">= 1.0" text under each of these names, and the Scheme field
    // echoes the name that was passed, aliases included.
    auto r = ParseNative(">= 1.0", scheme);
    ASSERT_TRUE(r.has_value()) << scheme;
    EXPECT_EQ(r->Scheme, scheme);
  }
}

// A bare, "*" or "x" range admits every release but no prerelease and not the empty version. A
// caret bumps the leftmost nonzero component: ^1.2.3 stops below 2.0.0, ^0.2.3 below 0.3.0 and
// ^0.0.3 below 0.0.4. A partial widens to its whole span, so ">1.2" starts at 1.3.0 and "<=1.2"
// stops below 1.3.0. Touching "||" alternatives such as 1.x and 2.x merge into one interval, and
// an empty alternative admits everything.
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
  // "!=" cannot take a partial, and an "x" may not be followed by a number. A numeric component
  // too large to read fails, and an error in any "||" alternative fails the whole range. The
  // "v1.2.3.x" message shows the text after its "v" was stripped.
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

TEST(NpmRange, PrereleasesNeedAComparatorOnTheSameRelease) {
  CheckRanges("npm", {
                         {">=1.2.0 <2.0.0", "[1.2.0,2.0.0)", {"1.3.0"}, {"1.3.0-beta.1", "2.0.0-rc.1"}},
                         {">=1.3.0-alpha <2.0.0", "[1.3.0-alpha,2.0.0)", {"1.3.0-beta.1"}, {"1.4.0-beta"}},
                         {"<2.0.0-rc.2", "(-inf,2.0.0-rc.2)", {"2.0.0-rc.1", "1.0.0"}, {"1.0.0-rc.1"}},
                     });
}

// In the first row the exact alternative lies within (-inf,1.0.0), so the union prints as one
// interval. In the second the exclusion survives because neither alternative admits 0.5.0.
TEST(NpmRange, ExclusionInOneAlternativeDoesNotHideAnother) {
  // 0.5.0 is excluded by the first alternative but satisfies the second, so
  // it belongs to the union.
  CheckRanges("npm", {
                         {"<1.0.0 !=0.5.0 || 0.5.0", "(-inf,1.0.0)", {"0.5.0", "0.4.0"}, {"1.0.0"}},
                         {"<1.0.0 !=0.5.0 || >=2.0.0", "(-inf,1.0.0) [2.0.0,+inf) except 0.5.0", {"0.4.0"}, {"0.5.0"}},
                     });
}

// "<" before a bare wildcard means "below 0.0.0-0": no version at all, alone,
// in a conjunction or as one alternative. Rows as npm's own semver library
// answers them; "<=" before a wildcard still admits everything.
TEST(NpmRange, BelowAWildcardIsEmpty) {
  using testing::kInside, testing::kOutside;
  // Each row gives a text, a version and the expected membership. "<x" also empties a conjunction
  // it sits in ("<x >=1.0.0") but not a "||" union, where only the other alternative counts.
  // "<1.x" is an ordinary bound below 1.0.0.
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
                                  });
  // With no version admitted the range has no intervals at all, so Describe() prints "none".
  testing::CheckRanges("npm", {{"<*", "none"}});
  // Cargo keeps reading "<*" as every version.
  testing::CheckRanges("cargo", {{"<*", "(-inf,+inf)", {"1.0.0"}}, {">=1.0 <*", "[1.0.0,+inf)"}});
}

TEST(NpmRange, Tokenizer) {
  using V = std::vector<std::string>;
  // tokenizeNpmConstraints joins an operator to the version after it across spaces (">= 1.2.3"
  // becomes ">=1.2.3", "^ 2" becomes "^2"). It trims the surrounding whitespace and returns no
  // tokens for empty text.
  EXPECT_EQ(detail::tokenizeNpmConstraints(">= 1.2.3 < 2.0.0"), (V{">=1.2.3", "<2.0.0"}));
  EXPECT_EQ(detail::tokenizeNpmConstraints("~> 1.2 ^ 2"), (V{"~>1.2", "^2"}));
  // "=>" is not joined to the following "1.2", and a trailing ">=" with nothing after it stays a
  // token of its own.
  EXPECT_EQ(detail::tokenizeNpmConstraints("=> 1.2 >="), (V{"=>", "1.2", ">="}));
  EXPECT_EQ(detail::tokenizeNpmConstraints(" >= "), (V{">="}));
  EXPECT_EQ(detail::tokenizeNpmConstraints(""), V{});
}

// npmPartialBounds gives the half-open span a partial covers, with missing parts padded to zero.
// "1.2.3" yields [1.2.3,1.2.4), and "v01.2" loses both the "v" and the leading zero. The largest
// signed 64-bit major still gets the upper bound one past it, 9223372036854775808.0.0. "x.x"
// yields empty strings for both bounds.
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
  // parseNpmPartialRange builds exactly one raw constraint: the operator applied to the
  // zero-padded version, without widening to the partial's span. "" with "1.2" gives the point
  // [1.2.0,1.2.0], and ">" gives (1.2.0,+inf) where NpmRange.Forms reads ">1.2" as [1.3.0,+inf).
  // Only "=" with an "x" partial spans [1.0.0,2.0.0).
  struct RawCase {
    std::string_view op, text, raw;
  };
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
  // A tilde on a prerelease yields two raw constraints: one from the prerelease up to its release
  // 1.2.3, and one from 1.2.3 to the next patch 1.2.4.
  auto tilde = detail::parseTildeRange("1.2.3-beta.2");
  ASSERT_TRUE(tilde.has_value());
  ASSERT_EQ(tilde->RawConstraints.size(), 2u);
  EXPECT_EQ(tilde->RawConstraints[0].String(), "[1.2.3-beta.2,1.2.3)");
  EXPECT_EQ(tilde->RawConstraints[1].String(), "[1.2.3,1.2.4)");
}

// Cargo reads a bare version as a caret (1.2.3 stops below 2.0.0, 0.2 below 0.3.0), joins terms
// with commas and ignores a trailing comma. "<" with a partial stops below the lowest prerelease
// 1.2.0-0, so 1.2.0-alpha is outside, while "<1.2.3" stays a plain bound. 1.3.0-alpha is outside
// "1.2.3" under the same prerelease rule as npm.
TEST(CargoRange, Forms) {
  CheckRanges("cargo", {
                           {"1.2.3", "[1.2.3,2.0.0)", {"1.9.0"}, {"2.0.0", "1.3.0-alpha"}},
                           {"0.2", "[0.2,0.3.0)", {"0.2.5"}, {"0.3.0"}},
                           {"0", "[0,1.0.0)"},
                           {"=1.2.3", "[1.2.3,1.2.3]", {"1.2.3"}, {"1.2.4"}},
                           {">=1.2, <1.5", "[1.2.0,1.5.0-0)", {"1.4.9"}, {"1.5.0-alpha", "1.5.0"}},
                           {"<1.2.3", "(-inf,1.2.3)"},
                           {"<1.2", "(-inf,1.2.0-0)", {"1.1.9"}, {"1.2.0-alpha"}},
                           {"1.*", "[1.0.0,2.0.0)"},
                           {"*", "(-inf,+inf)"},
                           {"!=1.2.3", "(-inf,+inf) except 1.2.3", {"1.2.4"}, {"1.2.3"}},
                           {">=1.0,", "[1.0.0,+inf)"},
                           // Requirements never look at build metadata, though Cargo orders it.
                           {"=1.0.0+a", "[1.0.0+a,1.0.0+a]", {"1.0.0+b", "1.0.0"}},
                       });
  // A "!=" on a partial fails under cargo with the same npm partial-range message that npm gives.
  CheckRanges("cargo", {{"!=1.2", "invalid operator for npm partial range: !="}}, /*errors=*/true);
}

// "~>" bumps the second-to-last release component after dropping any prerelease label, and stops
// below "<bumped>.a". So "~> 1.0.0.beta" ends at 1.1.a, and 3.0.a1 is outside "~> 2.2"; with one
// component ("~> 2") that component is bumped. Comma terms intersect. Unlike cargo, a trailing
// comma or empty text gives a range with no versions.
TEST(GemRange, Forms) {
  CheckRanges("gem", {
                         {"~> 2.2", "[2.2,3.a)", {"2.9", "2.2.0"}, {"3.0", "3.0.a1", "2.1"}},
                         {"~> 2.2.0", "[2.2.0,2.3.a)", {"2.2.9"}, {"2.3.0"}},
                         {"~> 2", "[2,3.a)"},
                         {"~> 1.0.0.beta", "[1.0.0.beta,1.1.a)", {"1.0.0"}, {"1.0.0.alpha"}},
                         {"~> 2.2b1", "[2.2b1,3.a)"},
                         {"~> 1.0, >= 1.0.5", "[1.0.5,2.a)", {"1.0.5", "1.9"}, {"1.0.4"}},
                         {">= 1.0, < 2", "[1.0,2)", {"1.5"}, {"2"}},
                         {"!= 1.0", "(-inf,+inf) except 1.0", {"1.1"}, {"1.0", "1.0.0"}},
                         {"= 1.0", "[1.0,1.0]"},
                         {">= 1.0,", "none", {}, {"1.0", "2.0"}},
                         {"", "none"},
                     });
  CheckRanges("rubygems", {{"~> 2.2", "[2.2,3.a)"}});
  // "~>" followed by a non-version or by nothing fails, and the message quotes the text after the
  // operator.
  CheckRanges("gem", {{"~>abc", "invalid gem version: abc"}, {"~> ", "invalid gem version: "}}, /*errors=*/true);
  // The raw constraint keeps the plain bump "3", while the interval ends at "3.a".
  auto r = ParseNative("~> 2.2", "gem");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->RawConstraints.size(), 1u);
  EXPECT_EQ(r->RawConstraints[0].String(), "[2.2,3)");
}

// "~>" holds its bump against the version's release part, so a prerelease
// of the bumped version is outside in any letter case, while "<" compares
// the version itself. Rows as RubyGems' own requirement answers them.
TEST(GemRange, PessimisticBoundOnTheReleasePart) {
  using testing::kInside, testing::kOutside;
  // "7.0.4.RC1" is outside only because it sorts below the lower bound 7.0.4. "2.5.A" is inside "<
  // 2.5" because a plain "<" admits prereleases of its bound. "< 3.a" admits 3.0.0.RC1, so the
  // "~>" cut is not just a "<" against its printed bound.
  testing::CheckMembership("gem", {
                                      {"~> 7.0.4", "7.1.0.RC1", kOutside},
                                      {"~> 7.0.4", "7.1.0.rc1", kOutside},
                                      {"~> 7.0.4", "7.0.9.RC1", kInside},
                                      {"~> 7.0.4", "7.0.4", kInside},
                                      {"~> 7.0.4", "7.0.4.RC1", kOutside},
                                      {"~> 7.0.4", "7.0.10", kInside},
                                      {"~> 7.0.4", "7.1", kOutside},
                                      {"~> 2.2", "3.0.A", kOutside},
                                      {"~> 2.2", "3.0.0.RC1", kOutside},
                                      {"~> 2.2", "2.9.Z", kInside},
                                      {"~> 2", "3.RC1", kOutside},
                                      {"~> 1.0.0.beta", "1.1.0.RC1", kOutside},
                                      {"~> 1.0, >= 1.0.5", "2.0.RC1", kOutside},
                                      {"~> 2.2, < 2.5", "2.5.A", kInside},
                                      {"< 3.a", "3.0.0.RC1", kInside},
                                  });
  testing::CheckMembership("rubygems", {{"~> 7.0.4", "7.1.0.RC1", kOutside}});
}

// "==" ignores trailing zeros and a local label but not a post release. "<V" keeps out the
// prereleases of V unless V is itself one ("<2.0rc2" admits 2.0rc1), and ">V" keeps out V's post
// releases and local builds. "~=" drops the last release component and bumps the one before it
// (1.4.5 becomes 1.5), keeping the epoch and ignoring a post suffix. "==X.*" runs from X.dev0 to
// the bumped prefix's dev0, and "!=X.*" becomes the two outer intervals.
TEST(PypiRange, Forms) {
  CheckRanges("pypi", {
                          {"==1.0", "[1.0,1.0]", {"1.0", "1.0.0", "1.0+local"}, {"1.0.post1"}},
                          {"== 1.0", "[1.0,1.0]"},
                          {">=1.0,<2.0", "[1.0,2.0)", {"1.5", "1.0"}, {"2.0", "2.0rc1", "2.0.dev1"}},
                          {"<2.0", "(-inf,2.0)", {"1.9", "1.9.post1"}, {"2.0", "2.0rc1", "2.0.dev1"}},
                          {"<2.0rc2", "(-inf,2.0rc2)", {"2.0rc1"}},
                          {">1.0", "(1.0,+inf)", {"1.1", "1.0.1"}, {"1.0.post1", "1.0+local", "1.0"}},
                          {">1.0.post1", "(1.0.post1,+inf)", {"1.0.post2"}},
                          {"!=1.0", "(-inf,+inf) except 1.0", {"1.1"}, {"1.0", "1.0+abc"}},
                          {"~=1.4.5", "[1.4.5,1.5)", {"1.4.9"}, {"1.5"}},
                          {"~=2.2", "[2.2,3)", {"2.9"}, {"3.0"}},
                          {"~=1!2.2", "[1!2.2,1!3)"},
                          {"~=2.2.post3", "[2.2.post3,3)"},
                          {"~=1", "[1,2.0)"},
                          {"==1.2.*", "[1.2.dev0,1.3.dev0)", {"1.2.5", "1.2.0rc1", "1.2"}, {"1.3.0.dev0", "1.1"}},
                          {"!=1.2.*", "(-inf,1.2.dev0) [1.3.dev0,+inf)", {"1.3", "1.1"}, {"1.2", "1.2.9"}},
                          {"==01!1.*", "[1!1.dev0,1!2.dev0)"},
                          {"==1.09.*", "[1.09.dev0,1.10.dev0)"},
                          {">=1.0,", "none", {}, {"1.0"}},
                          {"", "none"},
                      });
  // Arbitrary equality "===" is refused outright, and a ".*" prefix may hold only release numbers.
  // An operator with no version fails with the bare operator quoted.
  CheckRanges("pypi",
              {
                  {"===1.0", "pypi arbitrary equality constraints are not supported: ===1.0"},
                  {"==1.2rc1.*", "invalid pypi prefix constraint: 1.2rc1.*"},
                  {"==foo.*", "invalid pypi prefix constraint: foo.*"},
                  {"~=abc", "invalid version format: abc"},
                  {">=1.0,<", "invalid constraint format: <"},
              },
              /*errors=*/true);
}

// The first argument is the version and the second the specifier. A specifier without a local
// label matches any label, and one with a label needs the same label ignoring letter case. Release
// parts are padded with zeros, and 1.0a1 does not equal 1.0.
TEST(PypiRange, SpecifierEquality) {
  EXPECT_TRUE(detail::pep440SpecifierEqual("1.0+abc", "1.0"));
  EXPECT_FALSE(detail::pep440SpecifierEqual("1.0", "1.0+abc"));
  EXPECT_TRUE(detail::pep440SpecifierEqual("1.0+ABC", "1.0+abc"));
  EXPECT_TRUE(detail::pep440SpecifierEqual("1.0.0", "1.0"));
  EXPECT_FALSE(detail::pep440SpecifierEqual("1.0a1", "1.0"));
}

// A specifier without a local label matches local builds (+cu118, +ubuntu1)
// of the versions it names, whatever its operator; one with a label compares
// the labels. Rows as Python's own packaging library answers them.
TEST(PypiRange, LocalBuildsMatchPublicSpecifiers) {
  using testing::kInside, testing::kOutside;
  // The label is ignored only against the version the specifier names. 2.0.1.post1+cu118 is a post
  // release and stays above "<=2.0.1", 2.0+local stays outside "<2.0" and 1.0+local stays outside
  // ">1.0". "!=2.0.1+cu117" excludes that one label and not cu118.
  testing::CheckMembership("pypi", {
                                       {"<=2.0.1", "2.0.1+cu118", kInside},
                                       {"<=1.26.4", "1.26.4+ubuntu1", kInside},
                                       {"<=2.0.1", "2.0.2+cu118", kOutside},
                                       {"<=2.0.1", "2.0.1.post1+cu118", kOutside},
                                       {">=1.0,<=2.0", "2.0+local", kInside},
                                       {">=2.0", "2.0+local", kInside},
                                       {">=2.0.1", "2.0.0+local", kOutside},
                                       {"<2.0", "1.9+local", kInside},
                                       {"<2.0", "2.0+local", kOutside},
                                       {">1.0", "1.0+local", kOutside},
                                       {"==2.0.1", "2.0.1+cu118", kInside},
                                       {"!=2.0.1", "2.0.1+cu118", kOutside},
                                       {"~=2.0", "2.9+local", kInside},
                                       {"~=2.0.1", "2.1+local", kOutside},
                                       {"==2.0.*", "2.0.5+local", kInside},
                                       {"<=2.0.1,!=2.0.1+cu117", "2.0.1+cu118", kInside},
                                       {"<=2.0.1,!=2.0.1+cu117", "2.0.1+cu117", kOutside},
                                   });
}

// "~>" with two components bumps the major and with three bumps the minor, stopping below the
// bumped version's lowest prerelease "-0". "and" intersects and "or" unites, and one alternative's
// exclusion is dropped when another alternative admits the excluded version.
TEST(HexRange, Forms) {
  CheckRanges("hex", {
                         {"~> 2.0", "[2.0,3.0.0-0)", {"2.9.9"}, {"3.0.0"}},
                         {"~> 2.1.3", "[2.1.3,2.2.0-0)", {"2.1.9"}, {"2.2.0"}},
                         {">= 1.0.0 and < 2.0.0", "[1.0.0,2.0.0)", {"1.5.0"}, {"2.0.0"}},
                         {"== 1.0.0", "[1.0.0,1.0.0]"},
                         {"~> 1.0 or ~> 2.0", "[1.0,2.0.0-0) [2.0,3.0.0-0)", {"2.5.0"}, {"3.0.0"}},
                         {"!= 1.0.0", "(-inf,+inf) except 1.0.0", {"1.0.1"}, {"1.0.0"}},
                         // The exclusion stands: 1.0.0 satisfies neither alternative.
                         {"!= 1.0.0 or >= 2.0.0", "(-inf,+inf) except 1.0.0", {"3.0.0", "0.1.0"}, {"1.0.0"}},
                         {"!= 1.0.0 or 1.0.0", "(-inf,+inf)", {"1.0.0"}},
                     });
  CheckRanges("elixir", {{"~> 2.0", "[2.0,3.0.0-0)"}});
  // Unlike gem and pypi, where empty text gives a range with no versions, hex treats empty text as
  // an error.
  CheckRanges("hex", {{"", "empty constraint"}, {">= 1.0 and <", "invalid constraint format: <"}},
              /*errors=*/true);
}

// "~>" stops below the lowest prerelease of the version it bumps to, so the
// prereleases of that version are outside; "<" keeps them. Rows as Elixir's
// own Version module answers them.
TEST(HexRange, PessimisticBoundKeepsItsPrereleasesOut) {
  using testing::kInside, testing::kOutside;
  // "1.14.0-rc.0" is outside because it sorts below the lower bound 1.14.0. "1.14.3-rc.1" is
  // inside because it lies between 1.14.2 and the 1.15.0-0 cut, and a plain "< 2.0.0" admits
  // 2.0.0-rc.0.
  testing::CheckMembership("hex", {
                                      {"~> 1.14", "2.0.0-rc.0", kOutside},
                                      {"~> 1.14", "1.99.0", kInside},
                                      {"~> 1.14", "1.14.0", kInside},
                                      {"~> 1.14", "1.14.0-rc.0", kOutside},
                                      {"~> 1.14", "2.0.0", kOutside},
                                      {"~> 1.14.2", "1.15.0-rc.0", kOutside},
                                      {"~> 1.14.2", "1.15.0-0", kOutside},
                                      {"~> 1.14.2", "1.14.9", kInside},
                                      {"~> 1.14.2", "1.14.3-rc.1", kInside},
                                      {"~> 1.0 or ~> 2.0", "1.9.0", kInside},
                                      {"~> 1.0 or ~> 2.0", "2.0.0-rc.1", kOutside},
                                      {"~> 1.0 or ~> 2.0", "2.5.0", kInside},
                                      {"~> 1.0 or ~> 2.0", "3.0.0-rc.1", kOutside},
                                      {"~> 1.14 and >= 1.15.0", "2.0.0-rc.0", kOutside},
                                      {">= 1.0.0 and < 2.0.0", "2.0.0-rc.0", kInside},
                                  });
}

// Maven and NuGet share one table: "[v]" and "(v)" are both exact, an empty bracket side is
// unbounded, and "[]" admits everything. A bare version means that version or later, while "v1.0"
// is read as an exact version, and ">=" is accepted outside brackets.
TEST(MavenRange, Forms) {
  for (std::string_view scheme : {"maven", "nuget"}) {
    CheckRanges(scheme, {
                            {"[1.0,2.0)", "[1.0,2.0)", {"1.0", "1.5"}, {"2.0"}},
                            {"[1.0]", "[1.0,1.0]", {"1.0"}, {"1.1"}},
                            {"(1.0)", "[1.0,1.0]"},
                            {"(,1.0]", "(-inf,1.0]", {"0.1"}, {"1.1"}},
                            {"[,1.0]", "[-inf,1.0]"},
                            {"[1.5,)", "[1.5,+inf)"},
                            {"1.0", "[1.0,+inf)", {"3.0"}, {"0.9"}},
                            {"1.0-SNAPSHOT", "[1.0-SNAPSHOT,+inf)"},
                            {">=1.0", "[1.0,+inf)"},
                            {"v1.0", "[1.0,1.0]"},
                            {"[1.0,2.0],[3.0,4.0]", "[1.0,2.0],[3.0,4.0]"},  // Max is "2.0],[3.0,4.0"
                            {"[]", "(-inf,+inf)"},
                        });
  }
  // An empty lower side keeps the bracket's inclusive flag: Min is empty yet MinInclusive is true,
  // which Describe prints as "[-inf".
  auto r = ParseNative("[,1.0]", "maven");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Intervals[0].MinInclusive);
  EXPECT_TRUE(r->Intervals[0].Min.empty());
}

TEST(GoRange, Forms) {
  for (std::string_view scheme : {"go", "golang"}) {
    // Go accepts both "|" and comma lists and keeps the "v" prefix in its bounds.
    CheckRanges(scheme, {
                            {">=v1.2.0|<v2.0.0", "[v1.2.0,v2.0.0)", {"v1.5.0"}, {"v2.0.0"}},
                            {">=v1.2.0, <v2.0.0", "[v1.2.0,v2.0.0)", {"v1.5.0"}, {"v2.0.0"}},
                            {"v1.2.3", "[v1.2.3,v1.2.3]", {"v1.2.3"}},
                            // "!=" in a comma list excludes, as in the "|" form.
                            {">=v1.0.0, !=v1.2.0", "[v1.0.0,+inf) except v1.2.0", {"v1.3.0"}, {"v1.2.0"}},
                            {"!=v1.2.0, !=v1.3.0", "(-inf,+inf) except v1.2.0 v1.3.0", {"v1.4.0"}, {"v1.3.0"}},
                        });
    // Unlike cargo, a trailing comma here leaves an empty term that fails as "empty constraint".
    CheckRanges(scheme, {{">=v1.0.0,", "empty constraint"}, {">=,<v2", "invalid constraint format: >="}},
                /*errors=*/true);
  }
  // A range built only from exclusions has no lower bound, so MinimumVersion() returns no value.
  auto r = ParseNative("!=v1.2.0, !=v1.3.0", "go");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->MinimumVersion().has_value());
}

TEST(DebianRange, Forms) {
  for (std::string_view scheme : {"deb", "debian"}) {
    // "<<" and ">>" are strict, and a single "<" is strict too. The epoch "1:" puts 1:0.1 above
    // 1.0-1, and "~" sorts 2.0~rc1 below 2.0.
    CheckRanges(scheme, {
                            {">= 1.0-1", "[1.0-1,+inf)", {"1.0-2", "1:0.1"}, {"1.0-0"}},
                            {"<< 2.0", "(-inf,2.0)", {"2.0~rc1"}, {"2.0"}},
                            {">> 1.0|<< 2.0", "(1.0,2.0)", {"1.5"}, {"1.0", "2.0"}},
                            {"< 2.0", "(-inf,2.0)"},
                            {"= 1.0-1", "[1.0-1,1.0-1]"},
                        });
  }
}

TEST(ConanRange, Forms) {
  // "~" and "^" stop below the bumped version with "-" appended, and "^" bumps the leftmost
  // nonzero component as npm does. A trailing "-" on the operand is dropped from the lower bound,
  // and ", include_prerelease" leaves the interval unchanged. "*" starts at 0.0.0 rather than
  // -inf. Spaces intersect and "||" unites.
  CheckRanges("conan", {
                           {"~1.2.3", "[1.2.3,1.3-)", {"1.2.9"}, {"1.3.0"}},
                           {"~1", "[1,2-)"},
                           {"^1.2.3", "[1.2.3,2-)", {"1.9"}, {"2.0"}},
                           {"^0.2.3", "[0.2.3,0.3-)"},
                           {"^0.0.3", "[0.0.3,0.0.4-)"},
                           {"^0", "[0,1-)"},
                           {"~1.2-", "[1.2,1.3-)"},
                           {">=1.0 <2.0", "[1.0,2.0)", {"1.5"}, {"2.0"}},
                           {">=1.0, include_prerelease", "[1.0,+inf)"},
                           {"*", "[0.0.0,+inf)"},
                           {"*-", "[0.0.0,+inf)"},
                           {">1 <2 || >=3", "(1,2) [3,+inf)", {"1.5", "3"}, {"2", "1"}},
                       });
  // An "x" wildcard, an operator with no version and an empty component all fail, with the whole
  // text quoted.
  CheckRanges("conan",
              {
                  {"~1.x", "invalid conan version range: ~1.x"},
                  {"^", "invalid conan version range: ^"},
                  {"^1..2", "invalid conan version range: ^1..2"},
              },
              /*errors=*/true);
  // Because "*" has a real lower bound, MinimumVersion() reports "0.0.0", unlike the
  // exclusion-only Go range.
  auto r = ParseNative("*", "conan");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->MinimumVersion(), "0.0.0");
}

TEST(NginxRange, Forms) {
  // "V+" stops below the next minor when V's minor is even (1.18.0+ stops below 1.19.0, 1.0+ below
  // 1.1.0) and is unbounded when the minor is odd (1.19.3+, 1.1+). "A-B" includes both ends, and
  // comma items are alternatives, so 1.20.0 falls in the gap between them.
  CheckRanges("nginx", {
                           {"1.18.0+", "[1.18.0,1.19.0)", {"1.18.5"}, {"1.19.0"}},
                           {"1.19.3+", "[1.19.3,+inf)", {"1.25.0"}},
                           {"1.0+", "[1.0,1.1.0)"},
                           {"1.1+", "[1.1,+inf)"},
                           {"1.18+", "[1.18,1.19.0)"},
                           {"1.3.9-1.4.0", "[1.3.9,1.4.0]", {"1.4.0"}, {"1.4.1"}},
                           {"<1.20.0", "(-inf,1.20.0)"},
                           {"1.18.0+, 1.21.0+", "[1.18.0,1.19.0) [1.21.0,+inf)", {"1.22.0"}, {"1.20.0"}},
                       });
  // "V+" needs at least two numeric components, so "1+", "1.x+" and a lone "+" fail, and an error
  // in one comma item fails the whole range.
  CheckRanges("nginx",
              {
                  {"1.x+", "invalid nginx version range: 1.x+"},
                  {"1+", "invalid nginx version range: 1+"},
                  {"+", "invalid nginx version range: +"},
                  {"1.18.0+, >=", "invalid constraint format: >="},
              },
              /*errors=*/true);
}

TEST(ParseNative, RefusesOversizedTexts) {
  struct Case {
    std::string_view text;
    size_t terms;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", 0},
           {">=1.0 <2.0", 2},
           {">=1.0.0<2.0.0", 2},
           {"~> 2.2, != 2.2.5", 2},
           {"[1.0,2.0)", 2},
           {"1.0 - 2.0 || ^3.0", 4},
           {"!= 1.0.0 or >= 2.0.0", 3},
           {" \xC2\xA0 1.0 ", 1},
       }) {
    // countRangeTerms counts an operator and its version once, with or without a space between
    // them, and counts both sides of a bracket. A single version padded with non-ASCII bytes
    // counts as one term.
    EXPECT_EQ(detail::countRangeTerms(c.text), c.terms) << c.text;
  }
  // Upstream metadata decides these texts; the work of combining n terms
  // grows with n², so the entry point caps both terms and bytes.
  auto list = [](size_t n, std::string_view sep) {
    // Builds n terms joined by sep with no separator before the first, so list(3, "|") is
    // "!=0.0.0|!=1.0.0|!=2.0.0".
    std::string out;
    for (size_t i = 0; i < n; i++) out += fmt::format("{}!={}.0.0", i ? sep : "", i);
    return out;
  };
  for (std::string_view scheme : {"npm", "pypi", "composer", ""}) {
    // npm joins terms with spaces, the generic list with "|", and pypi and composer with commas.
    std::string_view sep = scheme == "npm" ? " " : (scheme.empty() ? "|" : ",");
    // At exactly kMaxRangeTerms terms the parse succeeds, and since 7 is among the indices, 7.0.0
    // is excluded.
    auto fits = ParseNative(list(kMaxRangeTerms, sep), scheme);
    ASSERT_TRUE(fits.has_value()) << scheme << ": " << fits.error().Message();
    EXPECT_FALSE(fits->Contains("7.0.0")) << scheme;
    // One term more fails with ErrRangeTooLarge, and the message shows the count, 257, against the
    // cap, 256.
    auto over = ParseNative(list(kMaxRangeTerms + 1, sep), scheme);
    ASSERT_FALSE(over.has_value()) << scheme;
    EXPECT_TRUE(base::Is(over.error(), ErrRangeTooLarge));
    EXPECT_EQ(over.error().Message(), "range too large: 257 terms (at most 256)");
  }
  // The text is a single term, but ">=1." is 4 bytes, so with kMaxRangeBytes zeros it is 4 + 16384
  // = 16388 bytes and the byte cap refuses it.
  auto long_ = ParseNative(">=1." + std::string(kMaxRangeBytes, '0'), "npm");
  ASSERT_FALSE(long_.has_value());
  EXPECT_EQ(long_.error().Message(), "range too large: 16388 bytes (at most 16384)");
}

TEST(ExactList, Errors) {
  // A trailing comma leaves an empty entry that fails. An entry that is not a version is quoted in
  // the message together with the scheme name.
  auto empty = detail::parseExactList("1.1.1k,", "openssl");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "empty openssl version");
  auto bad = detail::parseExactList("1.1.1k, not a version", "openssl");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid openssl version: not a version");
}

}  // namespace
}  // namespace tarnwick::vers
