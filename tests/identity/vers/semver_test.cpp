// Digit texts, byte order and semantic versions.
#include "identity/vers/semver.h"

#include <gtest/gtest.h>

#include <string>

#include "identity/vers/ordered_lists.h"
#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace {

using testing::ExpectEquivalent;
using testing::ExpectOrdered;

// cmpNumStr compares digit strings by value at any length. Leading zeros are ignored, and the
// empty string counts as 0.
TEST(NumericText, CmpNumStrOrdersByValueAtAnyLength) {
  struct Case { std::string_view a, b; int want; };
  for (const Case& c : std::initializer_list<Case>{
           {"", "0", 0},
           {"000", "0", 0},
           {"9", "10", -1},
           {"0010", "10", 0},
           {"007", "7", 0},
           {"12345678901234567890123456789012345678901", "12345678901234567890123456789012345678900", 1},
           {"99999999999999999999999999999999999999999", "100000000000000000000000000000000000000000", -1},
           {"0000000000000000000000000000000000000000042", "42", 0},
       }) {
    EXPECT_EQ(detail::cmpNumStr(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the negated sign.
    EXPECT_EQ(detail::cmpNumStr(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// incNumStr adds one to a decimal string of any length and drops leading zeros. The empty string
// becomes "1", and "0999" carries to "1000".
TEST(NumericText, IncNumStrCarriesAndDropsLeadingZeros) {
  struct Case { std::string_view in, want; };
  for (const Case& c : std::initializer_list<Case>{
           {"9", "10"}, {"0", "1"}, {"0999", "1000"}, {"", "1"}, {"099", "100"}, {"41", "42"},
           {"99999999999999999999999999999999999999999", "100000000000000000000000000000000000000000"},
       }) {
    EXPECT_EQ(detail::incNumStr(c.in), c.want) << c.in;
  }
}

TEST(NumericText, NextDotPart) {
  // The split happens at the first dot.
  auto p = detail::nextDotPart("1.2.3");
  EXPECT_EQ(p.part, "1");
  EXPECT_EQ(p.rest, "2.3");
  // found reports whether a dot existed. "a." and "abc" both leave an empty rest, and only found
  // tells them apart.
  EXPECT_TRUE(p.found);
  p = detail::nextDotPart("abc");
  EXPECT_EQ(p.part, "abc");
  EXPECT_EQ(p.rest, "");
  EXPECT_FALSE(p.found);
  p = detail::nextDotPart("a.");
  EXPECT_EQ(p.part, "a");
  EXPECT_EQ(p.rest, "");
  EXPECT_TRUE(p.found);
}

// Fields stay text with leading zeros kept, and a missing minor or patch is empty. The pre-release
// runs from the first hyphen to the first plus, keeping later hyphens and empty identifiers such
// as a..b, and a leading v is stripped.
TEST(ParseSemverValue, AcceptsOneToThreeNumbersWithOptionalTags) {
  struct Case { std::string_view in, major, minor, patch, pre; };
  for (const Case& c : std::initializer_list<Case>{
           {"1", "1", "", "", ""},
           {"1.2", "1", "2", "", ""},
           {"01.02.003", "01", "02", "003", ""},
           {"v1.2.3-rc.1+b5", "1", "2", "3", "rc.1"},
           {"1.2.3-a..b", "1", "2", "3", "a..b"},
           {"1-x", "1", "", "", "x"},
           {"1.2.3-pre-with-dash+build-1", "1", "2", "3", "pre-with-dash"},
           {"1.2.3+b.5", "1", "2", "3", ""},
       }) {
    auto v = detail::parseSemverValue(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(v->major, c.major) << c.in;
    EXPECT_EQ(v->minor, c.minor) << c.in;
    EXPECT_EQ(v->patch, c.patch) << c.in;
    EXPECT_EQ(v->prerelease, c.pre) << c.in;
  }
  // The build is everything after the first plus, including any later plus.
  EXPECT_EQ(detail::semverBuild("1.2.3-rc+b.5+x"), "b.5+x");
  EXPECT_EQ(detail::semverBuild("1.2.3"), "");
}

TEST(ParseSemverValue, RejectsOtherShapes) {
  // Rejected inputs include four numbers, letters glued to the patch, an empty pre-release or
  // build, a capital V, a doubled v, an empty number, a newline in the build, a leading blank and
  // a leading hyphen.
  for (std::string_view in : {"", "v", "1.2.3.4", "1.2.3a", "1.2.3-", "1.2.3+", "V1.2.3", "1..2",
                              ".1", "1.", "1.2.3-rc+", "1.2.3+a\nb", " 1.2.3", "vv1", "-1"}) {
    EXPECT_FALSE(detail::parseSemverValue(in).has_value()) << '"' << in << '"';
  }
}

TEST(SemverPrerelease, IdentifierOrder) {
  // Numbers by value below words, words byte-wise, a longer list above its
  // prefix, an empty identifier below any other word; the empty text is the
  // release and sorts last.
  ExpectOrdered(detail::compareSemverPrereleaseStrings,
                {"1", "2", "10", "99999999999999999999", "100000000000000000000", "-", "a", "a.1",
                 "a..b", "a.b", "alpha", "alpha.1", "alpha.beta", "beta", "rc", ""});
  // Numeric identifiers compare by value, so their leading zeros make no difference.
  ExpectEquivalent(detail::compareSemverPrereleaseStrings, {"rc.01", "rc.1", "rc.001"});
}

TEST(CompareSemver, OrderedLists) {
  // Texts run from lowest to highest. Pre-releases order by identifier, patch and minor numbers
  // order by value, a bare major 2 sits above 1.10.0, and huge majors order by magnitude.
  ExpectOrdered("semver", {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.2.3", "1.10.0",
                           "2", "99999999999999999999.0.0", "100000000000000000000.0.0"});
  // Under npm, an empty identifier sorts below the word b.
  ExpectOrdered("npm", {"1.0.0-a..b", "1.0.0-a.b", "1.0.0", "1.0.1"});
  // Pre-release numbers past 64 bits still order by magnitude.
  ExpectOrdered(detail::compareSemver,
                {"0.0.0", "1.2.3-rc.99999999999999999999", "1.2.3-rc.100000000000000000000", "1.2.3"});
  // A leading v, leading zeros, build metadata and surrounding blanks, including the non-ASCII
  // no-break and ideographic spaces, all compare equal, even though parseSemverValue itself
  // rejects a padded text.
  ExpectEquivalent("semver", {"v1.2.3", "1.2.3", "01.2.3", "1.2.3+build.5", " 1.2.3 ", "\t1.2.3\n",
                              "\u00a01.2.3\u3000"});
  // Under npm, a missing patch counts as 0.
  ExpectEquivalent("npm", {"1.2", "1.2.0", "v1.2"});
}

TEST(CompareSemver, FallsBackToGenericForOtherShapes) {
  // 1.2.3.4 is not semver-shaped: the generic order reads its fourth part as a
  // pre-release, so it sorts below 1.2.3.
  EXPECT_EQ(detail::compareSemver("1.2.3.4", "1.2.3"), -1);
  EXPECT_EQ(detail::compareSemver("1.2.3", "1.2.3.4"), 1);
  // abc is not semver-shaped either, so the generic order puts the word below any number.
  EXPECT_EQ(detail::compareSemver("abc", "1.0.0"), -1);
  EXPECT_EQ(detail::compareSemver("abc", "abd"), -1);
}

TEST(CompareLexicographic, Bytes) {
  // Pure byte order applies: "10" precedes "9", uppercase precedes lowercase, and byte 0xff comes
  // last.
  ExpectOrdered("lexicographic", {"1.0", "10", "9", "A", "a", "\xff"});
}

}  // namespace
}  // namespace tarnwick::vers
