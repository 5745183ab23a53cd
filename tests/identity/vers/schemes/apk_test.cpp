// Alpine package versions: token order and the token grammar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/vers/schemes/apk.h"
#include "identity/vers/ordered_lists.h"

namespace tarnwick::vers {
namespace {

using detail::compareAPK;
using testing::ExpectEquivalent;
using testing::ExpectOrdered;

TEST(CompareAPK, OrdersSuffixesRevisionsHashesAndLetters) {
  // The list pins the ranks around a release: alpha, beta, pre and rc below it, an unknown "_foo"
  // between rc and it, then revisions, the "~" hash, "_p" and trailing letters above it.
  ExpectOrdered(compareAPK, {"", "0", "0.9", "1.0_alpha", "1.0_alpha1", "1.0_beta", "1.0_pre", "1.0_rc1",
                             "1.0_foo", "1.0", "1.0-r1", "1.0-r2", "1.0-r10", "1.0~abc", "1.0_p1", "1.0a", "1.0b",
                             "1.0.1", "1.2", "1.10", "2"});
  // Pre-release suffixes sort below everything at their position, even below a broken tail.
  EXPECT_EQ(compareAPK("1.0_foo", "1.0_alpha"), 1);
  // A trailing "_p2" after the shared "_rc1" adds a step above it, while "_beta" on the next line
  // adds one below, so extra suffixes are compared one at a time.
  EXPECT_EQ(compareAPK("1.0_rc1_p2", "1.0_rc1"), 1);
  EXPECT_EQ(compareAPK("1.0_rc1_beta", "1.0_rc1"), -1);
}

TEST(CompareAPK, LeadingZeroComponentsCompareAsText) {
  // Components after a "." that start with a zero compare byte by byte, so "001" < "01" < "010" <
  // "1", while "1" and "2" still compare as numbers.
  ExpectOrdered(compareAPK, {"1.0.001", "1.0.01", "1.0.010", "1.0.1", "1.0.2"});
  // Only "." components are fractional: the leading run is a plain number.
  ExpectEquivalent(compareAPK, {"01.0", "1.0", "001.0"});
}

// Digit runs past 2^64 compare by magnitude instead of wrapping.
TEST(CompareAPK, DigitRunsBeyondSixtyFourBitsCompareByMagnitude) {
  const std::string max = "18446744073709551615", wrap = "18446744073709551616";
  const std::string huge = "1234567890123456789012345678901234567890";
  ExpectOrdered(compareAPK, {"2", max, wrap, huge});
  ExpectOrdered(compareAPK, {"1.2", "1." + max, "1." + wrap, "1." + huge});
  ExpectOrdered(compareAPK, {"1.0-r2", "1.0-r" + wrap, "1.0-r" + huge});
  // Even an rc number past 64 bits stays below the release it comes before.
  ExpectOrdered(compareAPK, {"1.0_rc2", "1.0_rc" + wrap, "1.0_rc" + huge, "1.0"});
  // 2^64 would wrap to 0 and 2^64+1 to 1.
  EXPECT_EQ(compareAPK(wrap, "0"), 1);
  EXPECT_EQ(compareAPK("18446744073709551617", "1"), 1);
}

TEST(CompareAPK, UnreadableTextsAreOrderedWithoutFailing) {
  // Texts that are not APK versions all tie with each other and with the empty string.
  ExpectEquivalent(compareAPK, {"", "abc", "x1", " ", "\xff"});
  ExpectEquivalent(compareAPK, {"1.0_foo", "1.0_bar", "1.0_"});
  // Surrounding spaces do not change the value.
  ExpectEquivalent(compareAPK, {"1.0", " 1.0 "});
  EXPECT_EQ(compareAPK("1.0", "1.0_foo"), 1);
  // A letter after the revision number puts the text below the bare revision.
  EXPECT_EQ(compareAPK("1.0-r1a", "1.0-r1"), -1);
}

// " 1.0 " passes because only surrounding spaces are trimmed, but "1.0 1" fails on the inner
// space; a letter may be followed by "_", "-r" and so on, but not by digits or by another letter.
TEST(ValidAPKVersion, FollowsTheTokenGrammar) {
  for (std::string_view v : {"1", "1.0", "1.2.3_alpha1_p2~abc-r3", "1.0a", "1.0a_p1", "1.0a-r1", "1.0~F00d",
                             "1.0_alpha1_beta", "1.0_git20240101", " 1.0 "}) {
    EXPECT_TRUE(detail::validAPKVersion(v)) << v;
  }
  for (std::string_view v : {"", "a1", "1.0a1", "1.0ab", "1.0_foo", "1.", "1.0-r", "1.0-r1-r2", "1.0-r1a",
                             "1.0A", "1.0_alpha.1", "1.0~", "1.0~xyz", "1.0~ab.1", "1.0-1", "1..0", "1.0 1"}) {
    EXPECT_FALSE(detail::validAPKVersion(v)) << v;
  }
}

TEST(ParseAPKVersion, ProducesOneTokenPerPiece) {
  // One token per piece: the first number, each "."-number, the letter, the suffix word and its
  // number, the "~" hash and the revision.
  auto toks = detail::parseAPKVersion("1.2a_rc3~f00-r4");
  std::vector<int> kinds;
  for (const auto& t : toks) kinds.push_back(t.kind);
  EXPECT_EQ(kinds, (std::vector<int>{detail::apkTokenFirst, detail::apkTokenDigit, detail::apkTokenLetter,
                                     detail::apkTokenSuffix, detail::apkTokenSuffixNumber, detail::apkTokenHash,
                                     detail::apkTokenRevision}));
  // Digit tokens keep their text so that long runs can compare by magnitude, while the letter
  // token stores its character code in number.
  EXPECT_EQ(toks[1].text, "2");
  EXPECT_EQ(toks[2].number, static_cast<uint64_t>('a'));
  EXPECT_EQ(toks[3].number, 4u);  // rc
  EXPECT_EQ(toks[5].text, "f00");
  // Parsing stops at the first bad piece: "1.0ab" gives first, digit and letter tokens, then one
  // invalid token.
  auto bad = detail::parseAPKVersion("1.0ab");
  ASSERT_EQ(bad.size(), 4u);
  EXPECT_EQ(bad.back().kind, detail::apkTokenInvalid);
  // An empty text still yields one token of the invalid kind, never an empty list.
  ASSERT_EQ(detail::parseAPKVersion("").size(), 1u);
  EXPECT_EQ(detail::parseAPKVersion("")[0].kind, detail::apkTokenInvalid);
}

}  // namespace
}  // namespace tarnwick::vers
