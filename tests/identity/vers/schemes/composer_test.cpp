/*
 * Tests the Composer version functions: the comparator, the validity check, the parser, the
 * canonical spelling, the release-part splitter and the dev-wildcard bound. Ordered and equivalent
 * lists fix how numbers, stability words and branch names rank. Case tables show that texts
 * outside the grammar fall back to lower-cased text comparison. A randomized loop checks the
 * validity scanner and stability detection against regular expressions of the grammar, and feeds
 * accepted samples to the parser to check the captured stability number.
 */
#include "identity/vers/schemes/composer.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>

#include "identity/vers/ordered_lists.h"

namespace tarnwick::vers {
namespace {

using detail::compareComposer;
using testing::ExpectEquivalent;
using testing::ExpectOrdered;
using testing::k40;
using testing::k40Plus1;

TEST(CompareComposer, OrdersBranchesStabilitiesAndReleases) {
  // Branches named "dev-..." sort below every numeric version; after them come dev, alpha, beta
  // and RC, then the plain release and its patch levels, with k40 alone above any "1." version.
  ExpectOrdered(compareComposer, {"DEV-feature", "dev-master", "0.0.1-dev", "1.0.0-dev", "1.0.0-alpha1",
                                  "1.0.0-alpha2", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-RC1", "1.0.0-rc1.1",
                                  "1.0.0-RC2", "1.0.0", "1.0.0-p1", "1.0.0-patch2", "1.0.1", "1.0.1.1", "1.2",
                                  "1.10", "1." + k40, "1." + k40Plus1, k40});
  // A release-candidate number of any length stays below the release.
  ExpectOrdered(compareComposer, {"1.0.0-RC" + k40, "1.0.0-RC" + k40Plus1, "1.0.0"});
}

TEST(CompareComposer, SpellingsOfTheSameVersionAreEqual) {
  // A leading v, missing trailing zeros, "-stable" in any case, build metadata, surrounding spaces
  // and leading zeros all leave the value unchanged.
  ExpectEquivalent(compareComposer,
                   {"1.0", "1.0.0", "1.0.0.0", "v1.0.0", "V1.0", "1.0.0-stable", "1.0-STABLE", " 1.0 ", "1.0+build.5",
                    "01.00"});
  ExpectEquivalent(compareComposer, {"1.0.0-rc1", "1.0.0-RC1", "1.0RC1", "1.0.0.rc.1"});
  // b spells beta, and the number after the word is read as a number, so "02" equals "2".
  ExpectEquivalent(compareComposer, {"1.0-b2", "1.0.0-beta.2", "1.0.0_beta-2", "1.0beta02"});
  ExpectEquivalent(compareComposer, {"1.0-p1", "1.0-pl1", "1.0-patch1"});
  // Zero numbers after the stability number do not count.
  ExpectEquivalent(compareComposer, {"1.0-rc1", "1.0-rc1.0", "1.0-rc1-0.0"});
  ExpectEquivalent(compareComposer, {"1.02", "1.2"});
  ExpectEquivalent(compareComposer, {"dev-master", "DEV-Master"});
}

TEST(CompareComposer, UnreadableTextsCompareAsLowerCasedText) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // Texts outside the grammar are lower-cased and compared as text: "ABC" against "abd" becomes
  // "abc" < "abd", which gives -1.
  for (const Case& c : std::initializer_list<Case>{
           {"1.0-foo", "1.0", 1},          // unknown word: "1.0-foo" > "1.0" as text
           {"1.2.x-dev", "1.2.0", 1},      // a numbered branch has no numeric form
           {"1.2.3.4.5", "1.2.3.4", 1},    // five numbers
           {"1.2.3.4.5", "1.3", -1},
           {"dev-x", "0.0.1-dev", -1},     // a branch is below every numeric version
           {"dev-", "0.0.1", 1},           // "dev-" alone is no branch: it compares as text
           {"ABC", "abd", -1},
           {"", "1.0", -1},
       }) {
    EXPECT_EQ(compareComposer(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped call must return the negated result, so the fallback stays antisymmetric.
    EXPECT_EQ(compareComposer(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ValidComposerVersion, AcceptsNumericBranchAndNumberedBranchVersions) {
  // Valid forms are the numeric one with up to four numbers and the branch forms "dev-name" and
  // "N.x-dev"; the case of the words does not matter.
  for (std::string_view v : {"1", "1.0", "v1.0", " 1.0 ", "1.2.3.4", "1.0-STABLE", "1.0-Stable", "1.0+build",
                             "1.0-patch.1-2", "1.0RC2", "dev-x", "DEV-master", "1.2.x-dev", "v1.0.X-DEV",
                             "1.0.0-dev", "1.0alpha"}) {
    EXPECT_TRUE(detail::validComposerVersion(v)) << v;
  }
  // Five numbers, an unknown word, an empty tail after "-" or "+", inner white space, or a
  // wildcard that is not last all make a text invalid.
  for (std::string_view v : {"", " ", "dev-", "dev-foo bar", "1.2.3.4.5", "1.0-foo", "1.0+", "1.0-", "x.1-dev",
                             "1.x-dev.1", "1.0 beta", "a1.0", "1.0-beta.", "1.0+a b", "vv1.0", "1.0\tx"}) {
    EXPECT_FALSE(detail::validComposerVersion(v)) << v;
  }
}

// The scanner against the two expressions of the grammar.
TEST(ValidComposerVersion, AgreesWithTheRegularExpressions) {
  static const RE2 versionRE(
      R"((?i)^v?([0-9]+(?:\.[0-9]+){0,3})(?:[-._]?([a-z]+)(?:[.-]?([0-9]+(?:[.-][0-9]+)*))?)?(?:\+[^\s]+)?$)");
  static const RE2 validRE(
      R"((?i)^v?[0-9]+(?:\.[0-9]+){0,3}(?:[-._]?(?:dev|a|alpha|b|beta|rc|(?-i:[sS])table|p|pl|patch))"
      R"((?:[.-]?[0-9]+(?:[.-][0-9]+)*)?)?(?:\+[^\s]+)?$)");
  // The numbered-branch shape: one or more numbers, then ".x-dev".
  static const RE2 branchRE(R"((?i)^v?\d+(?:\.\d+)*\.x-dev$)");
  ASSERT_TRUE(versionRE.ok() && validRE.ok() && branchRE.ok());
  // Pieces mix digits, separators, known words, an unknown word, a space and two non-ASCII
  // characters.
  const std::string_view pieces[] = {"1", "0", "12", ".", "-", "_", "+", "v", "x", "dev", "RC", "beta", "b",
                                     "stable", "pl", "foo", " ", "X", "\u212a", "\u017ftable"};
  // A fixed seed keeps the 20000 samples the same on every run.
  std::mt19937 rng(114);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    // About one sample in four starts with an extra "v", so "vv" prefixes also occur.
    std::string t = (rng() % 4 == 0) ? "v" : "";
    for (int k = 1 + static_cast<int>(rng() % 7); k > 0; --k) t += pieces[rng() % std::size(pieces)];
    // The functions trim surrounding white space first.
    std::string tt = t;
    // For a text of only spaces, find_first_not_of returns npos and erase removes everything.
    tt.erase(0, tt.find_first_not_of(' '));
    // On an empty text npos + 1 wraps to 0, so nothing more is erased.
    tt.erase(tt.find_last_not_of(' ') + 1);
    std::string release, word, number;
    // versionRE accepts any word, so it also captures the word and number for unknown words like
    // "foo".
    bool shape = RE2::FullMatch(tt, versionRE, &release, &word, &number);
    // Valid means non-empty, no inner white space, and either the known-word grammar or one of the
    // two branch forms.
    bool wantValid = tt.find_first_of(" \t\r\n") == std::string::npos && !tt.empty() &&
                     (RE2::FullMatch(tt, validRE) || detail::isComposerBranchVersion(tt) || RE2::FullMatch(tt, branchRE));
    ASSERT_EQ(detail::validComposerVersion(t), wantValid) << "'" << t << "'";
    // Stability detection only needs the shape with some word, known or not.
    ASSERT_EQ(detail::hasComposerStability(t), shape && !word.empty()) << "'" << t << "'";
    // Only samples that are both shaped and valid get parsed, and the parser must report the
    // number exactly as captured.
    if (shape && RE2::FullMatch(tt, validRE)) {
      ++accepted;
      auto v = detail::parseComposerVersion(t);
      ASSERT_TRUE(v) << t;
      EXPECT_EQ(v->stabilityNumber, number) << t;
    }
  }
  // At least 500 accepted samples make sure the parser check does not pass with nothing tested.
  EXPECT_GT(accepted, 500);
}

// The canonical form pads to three numbers, drops leading zeros, "stable" and build metadata,
// spells b as beta and pl as patch, and adds defaultWord only when no word is written. An unknown
// word or default, and any branch, give nullopt. "1.2" with "DEV" becomes "1.2.0-dev".
TEST(CanonicalComposerNumericVersion, SpellsTheCanonicalForm) {
  struct Case {
    std::string_view text, defaultWord;
    std::optional<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1.0RC2", "", "1.0.0-RC2"},
           {"v1.2-b.1", "", "1.2.0-beta1"},
           {"01.02", "", "1.2.0"},
           {"1.0-stable", "dev", "1.0.0"},
           {"1.2", "dev", "1.2.0-dev"},
           {"1.2", "DEV", "1.2.0-dev"},
           {"1.2-beta1", "dev", "1.2.0-beta1"},
           {"1.2.3.4", "", "1.2.3.4"},
           {"1.0-pl3", "", "1.0.0-patch3"},
           {"1.0a1.2", "", "1.0.0-alpha1.2"},
           {" 1.0.0.0 ", "", "1.0.0.0"},
           {"00.0", "", "0.0.0"},
           {"1.0+build", "", "1.0.0"},
           {"1.0-foo", "", std::nullopt},
           {"1.2", "foo", std::nullopt},
           {"dev-master", "", std::nullopt},
           {"1.2.x-dev", "", std::nullopt},
       }) {
    EXPECT_EQ(detail::canonicalComposerNumericVersion(c.text, c.defaultWord), c.want) << c.text;
  }
}

// Release numbers keep their written form, leading zeros included, with the v dropped; an unknown
// word or a branch gives nullopt.
TEST(ComposerReleaseParts, ReturnsTheNumbersAsWritten) {
  EXPECT_EQ(detail::composerReleaseParts("v01.2"), (std::vector<std::string>{"01", "2"}));
  EXPECT_EQ(detail::composerReleaseParts("1.2.3.4-RC1"), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_FALSE(detail::composerReleaseParts("1.0-foo"));
  EXPECT_FALSE(detail::composerReleaseParts("dev-main"));
  // hasComposerStability only detects a word, so it is true even for the unknown "foo".
  EXPECT_TRUE(detail::hasComposerStability("1.0-foo"));
  EXPECT_FALSE(detail::hasComposerStability("v1.0"));
}

// Each x or * is replaced by 9999999 until there are four numbers, and written numbers lose
// leading zeros: "1.2.x-dev" gives "1.2.9999999.9999999-dev". A leading or inner wildcard, no
// wildcard, four numbers before it, or an empty part gives nullopt.
TEST(ComposerDevWildcardBound, PadsTheWildcardLine) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1.2.x-dev", "1.2.9999999.9999999-dev"},
           {"v2.X-dev", "2.9999999.9999999.9999999-dev"},
           {"1.*-DEV", "1.9999999.9999999.9999999-dev"},
           {"01.x.x-dev", "1.9999999.9999999.9999999-dev"},
           {"1.2.3.x-dev", "1.2.3.9999999-dev"},
           {"x.1-dev", std::nullopt},
           {"1.x.2-dev", std::nullopt},
           {"1.2-dev", std::nullopt},
           {"1.2.3.4.x-dev", std::nullopt},
           {"1..x-dev", std::nullopt},
           {"-dev", std::nullopt},
           {"dev", std::nullopt},
       }) {
    auto got = detail::composerDevWildcardBound(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->bound, *c.want) << c.text;
    }
  }
  auto b = detail::composerDevWildcardBound("3.x-dev");
  ASSERT_TRUE(b);
  // parts holds the same four numbers as the bound, without "-dev".
  EXPECT_EQ(b->parts, (std::array<std::string, 4>{"3", "9999999", "9999999", "9999999"}));
}

TEST(ComposerBranchVersion, NeedsANameAfterDev) {
  EXPECT_TRUE(detail::isComposerBranchVersion("dev-x"));
  // Branch detection trims spaces and ignores case.
  EXPECT_TRUE(detail::isComposerBranchVersion(" Dev-Main "));
  EXPECT_FALSE(detail::isComposerBranchVersion("dev-"));
  EXPECT_FALSE(detail::isComposerBranchVersion("1.0-dev"));
  // The normalizer trims and drops the v of " v1.0 ", but leaves "vx" as it is.
  EXPECT_EQ(detail::normalizeComposerLower(" v1.0 "), "1.0");
  EXPECT_EQ(detail::normalizeComposerLower("vx"), "vx");
}

}  // namespace
}  // namespace tarnwick::vers
