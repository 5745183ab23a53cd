/*
 * Checks the PEP 440 reading and ordering behind the pypi scheme. comparePyPI is tried across
 * release phases, numbers of any length, equivalent spellings, dev releases, local labels and the
 * generic fallback for other text. parsePEP440 is checked field by field, on texts it must reject,
 * and against a regular expression of the grammar run over random texts. pep440CompatibleUpper is
 * checked on the bound it derives by dropping the last release number and raising the one before.
 * Random valid texts confirm that comparePyPI negates when its arguments swap.
 */
#include "identity/vers/schemes/pypi.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>

#include "identity/vers/ordered_lists.h"
#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace {

using detail::comparePyPI;
using testing::ExpectEquivalent;
using testing::ExpectOrdered;
using testing::k40;
using testing::k40Plus1;

TEST(ComparePyPI, OrdersPhasesOfOneRelease) {
  // Texts run from lowest to highest. The phases order as dev, a, b, rc, release, local and post,
  // and a .dev suffix puts a text just below the same text without it. Numeric local labels sit
  // above word labels (+abc.7 < +5). An epoch of 1 outranks every epoch-0 text, including
  // 1.1.dev1.
  ExpectOrdered(comparePyPI, {"1.0.dev456", "1.0a1", "1.0a2.dev456", "1.0a12.dev456", "1.0a12", "1.0b1.dev456",
                              "1.0b2", "1.0b2.post345.dev456", "1.0b2.post345", "1.0rc1.dev456", "1.0rc1", "1.0",
                              "1.0+abc.5", "1.0+abc.7", "1.0+5", "1.0.post456.dev34", "1.0.post456", "1.1.dev1",
                              "1!0.1"});
}

TEST(ComparePyPI, NumbersOfAnyLengthCompareByMagnitude) {
  // The list requires k40 above 10 and k40Plus1 above k40. Nonzero epochs sort above every epoch-0
  // text, and larger epoch values sort higher.
  ExpectOrdered(comparePyPI, {"1.9", "1.10", "1." + k40, "1." + k40Plus1, "2", "9", "10", k40, k40Plus1, "1!" + k40,
                              k40 + "!1", k40Plus1 + "!0"});
  // The same magnitude rule holds inside pre-release, post, dev and local numbers. A long alpha
  // number still stays below b1, and a long dev number stays below a1.
  ExpectOrdered(comparePyPI, {"1.0a9", "1.0a" + k40, "1.0b1"});
  ExpectOrdered(comparePyPI, {"1.0.post9", "1.0.post" + k40, "1.0.post" + k40Plus1});
  ExpectOrdered(comparePyPI, {"1.0.dev9", "1.0.dev" + k40, "1.0a1"});
  ExpectOrdered(comparePyPI, {"1.0+9", "1.0+" + k40});
}

TEST(ComparePyPI, SpellingsOfTheSameVersionAreEqual) {
  // A leading v in either case, surrounding blanks, leading zeros, a zero epoch and trailing zero
  // release parts all leave 1.0 unchanged.
  ExpectEquivalent(comparePyPI, {"1.0", "1.0.0", "01.0", "0!1.0", "000!1.0.0.0", "V1.0", "v1.0", " 1.0\t\n"});
  // The pre-release word ignores case and any -, . or _ separator, alpha is the same as a, and a
  // missing number counts as 0.
  ExpectEquivalent(comparePyPI, {"1.0a", "1.0a0", "1.0alpha", "1.0-a0", "1.0.a.0", "1.0_ALPHA_0"});
  // c, pre and preview all mean rc.
  ExpectEquivalent(comparePyPI, {"1.0RC1", "1.0rc1", "1.0c1", "1.0pre1", "1.0-preview.1", "1.0.PRE-1"});
  // A bare number after a hyphen is a post-release, as are the spellings r and rev.
  ExpectEquivalent(comparePyPI, {"1.0-1", "1.0.post1", "1.0post1", "1.0.r1", "1.0-rev1", "1.0_post_1"});
  // A post or dev marker with no number counts as number 0.
  ExpectEquivalent(comparePyPI, {"1.0.post", "1.0.post0", "1.0-r", "1.0rev0"});
  ExpectEquivalent(comparePyPI, {"1.0.dev", "1.0.dev0", "1.0-dev", "1.0dev0"});
  // In local labels, -, _ and . are interchangeable, case is folded and numeric segments compare
  // by value, so 01 equals 1.
  ExpectEquivalent(comparePyPI, {"1.0+Ubuntu.1", "1.0+ubuntu-1", "1.0+UBUNTU_1", "1.0+ubuntu.01"});
  // Case folding also catches the non-ASCII letters that fold to s and k.
  ExpectEquivalent(comparePyPI, {"1.0.post1", "1.0.po\u017ft1", "1.0.PO\u017fT1"});
  ExpectEquivalent(comparePyPI, {"1.0+kit", "1.0+\u212aIT"});
}

TEST(ComparePyPI, DevelopmentReleaseRanks) {
  // A bare dev release sorts below the pre-releases; under a post-release it does not.
  EXPECT_EQ(comparePyPI("1.0.dev1", "1.0a1"), -1);
  // A dev release under a post-release stays above the plain release and below the same
  // post-release without dev.
  EXPECT_EQ(comparePyPI("1.0.post1.dev1", "1.0"), 1);
  EXPECT_EQ(comparePyPI("1.0.post1.dev1", "1.0.post1"), -1);
  EXPECT_EQ(comparePyPI("1.0a1.dev1", "1.0a1"), -1);
}

TEST(ComparePyPI, LocalLabels) {
  // Numbers above words, longer labels above their prefixes, words case-folded.
  ExpectOrdered(comparePyPI, {"1.0", "1.0+a", "1.0+a.a", "1.0+a.1", "1.0+B", "1.0+1", "1.0+1.a", "1.0+2"});
  // Splitting "Ubuntu-1.a_B..x" on -, _ and . skips the empty piece between the two dots and
  // leaves five parts. Each part is lowercased and flagged as numeric or not.
  auto a = detail::parsePEP440Local("Ubuntu-1.a_B..x");
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].s, "ubuntu");
  EXPECT_FALSE(a[0].isNum);
  EXPECT_EQ(a[1].s, "1");
  EXPECT_TRUE(a[1].isNum);
  EXPECT_EQ(a[3].s, "b");
  // The part-list form orders as the record form does.
  for (auto [x, y] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"1+a", "1+a.1"}, {"1+1", "1+a"}, {"1+abc", "1+ABC"}, {"1+07", "1+7"}, {"1+b", "1+a.z"}}) {
    // Both texts must parse before their local labels can be compared.
    auto vx = detail::parsePEP440(x), vy = detail::parsePEP440(y);
    ASSERT_TRUE(vx && vy) << x << " " << y;
    // cmpPEP440Local over the part lists must give the same sign as cmpPEP440Local over the whole
    // records.
    EXPECT_EQ(detail::cmpPEP440Local(vx->localParts(), vy->localParts()), detail::cmpPEP440Local(*vx, *vy))
        << x << " " << y;
  }
}

TEST(ComparePyPI, TextThatIsNotPEP440UsesTheGenericOrder) {
  // Each pair has at least one side that is not PEP 440, or is empty. comparePyPI must then equal
  // CompareVersions in both argument orders.
  for (auto [a, b] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"1.0", "1.0-foo"}, {"1.0-foo", "1.0-bar"}, {"abc", "abd"}, {"", "1.0"}, {"1.0", "1.0.0.0.0-x"}}) {
    EXPECT_EQ(comparePyPI(a, b), CompareVersions(a, b)) << a << " vs " << b;
    EXPECT_EQ(comparePyPI(b, a), CompareVersions(b, a)) << b << " vs " << a;
  }
  // Under the generic order the -foo suffix reads as a pre-release, so 1.0 wins.
  EXPECT_EQ(comparePyPI("1.0", "1.0-foo"), 1);
}

TEST(ParsePEP440, FillsTheRecord) {
  // Strings are the fields as the record holds them, without normalizing. An absent number is the
  // empty string.
  struct Case {
    std::string_view text;
    std::string_view epoch, release;
    // The rows show 0 for a, 1 for b and 2 for rc, with preview also giving 2.
    int pre;  // -1 for none, else the kind
    std::string_view preNum;
    bool post;
    std::string_view postNum;
    bool dev;
    std::string_view devNum, local;
  };
  // The second row shows blanks and the v being stripped, epoch "2" being kept, and the local
  // label keeping its case. 1.0rc sets the pre flag with an empty number. In 1.0a.-1, the dot
  // closes the pre-release and -1 becomes an implicit post-release.
  for (const Case& c : std::initializer_list<Case>{
           {"1.2.3", "", "1.2.3", -1, "", false, "", false, "", ""},
           {" v2!1.0b3.post4.dev5+Loc.1 ", "2", "1.0", 1, "3", true, "4", true, "5", "Loc.1"},
           {"1.0rc", "", "1.0", 2, "", false, "", false, "", ""},
           {"1.0-7", "", "1.0", -1, "", true, "7", false, "", ""},
           // A separator after the pre-release word belongs to its number: no post-release.
           {"1.0a-1", "", "1.0", 0, "1", false, "", false, "", ""},
           {"1.0a.-1", "", "1.0", 0, "", true, "1", false, "", ""},
           {"1.0a..post1", "", "1.0", 0, "", true, "1", false, "", ""},
           {"1.0.post.dev", "", "1.0", -1, "", true, "", true, "", ""},
           {"1.0preview2", "", "1.0", 2, "2", false, "", false, "", ""},
           {"1.0.r-dev_3", "", "1.0", -1, "", true, "", true, "3", ""},
       }) {
    // Every row is valid, so the parse must succeed before the fields are read.
    auto v = detail::parsePEP440(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->epoch, c.epoch) << c.text;
    EXPECT_EQ(v->release, c.release) << c.text;
    // The kind is only meaningful when a pre-release is present.
    EXPECT_EQ(v->hasPre, c.pre >= 0) << c.text;
    if (c.pre >= 0) {
      EXPECT_EQ(v->preKind, c.pre) << c.text;
    }
    EXPECT_EQ(v->preNum, c.preNum) << c.text;
    EXPECT_EQ(v->hasPost, c.post) << c.text;
    EXPECT_EQ(v->postNum, c.postNum) << c.text;
    EXPECT_EQ(v->hasDev, c.dev) << c.text;
    EXPECT_EQ(v->devNum, c.devNum) << c.text;
    EXPECT_EQ(v->local, c.local) << c.text;
  }
  // Release parts are split at the dots with leading zeros kept, so "02" stays "02".
  auto v = detail::parsePEP440("1.02.3");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->releaseParts(), (std::vector<std::string_view>{"1", "02", "3"}));
}

TEST(ParsePEP440, RejectsTextOutsideTheGrammar) {
  // The rejected texts include a bare epoch mark, an empty or trailing segment, two post parts, a
  // pre word after dev, text after a pre number and an inner blank. They also include a vertical
  // tab, which is not among the blanks allowed at either end, and non-ASCII bytes.
  for (std::string_view t : {"", " ", "v", "1.", "1..0", ".1", "1!", "!1", "1.0-", "1.0-foo", "1.0a1a", "1.0+",
                             "1.0+a..b", "1.0+a.", "1.0 a", "1.0.post1.post2", "1.0dev1a", "a1.0", "vv1",
                             "1.0\v", "\xd9\xa3", "1.0+\xc3\xa9", "1.0_"}) {
    EXPECT_FALSE(detail::parsePEP440(t)) << t;
    // validPEP440Version must reject exactly the texts that parsePEP440 rejects.
    EXPECT_FALSE(detail::validPEP440Version(t)) << t;
  }
}

// The grammar as a regular expression; the scanner must accept the same texts
// and fill the same groups.
TEST(ParsePEP440, AgreesWithTheRegularExpression) {
  // The capture groups are: epoch, release, pre word, pre number, post word, post number, bare -N
  // post number, dev word, dev number and local label. (?i) makes the whole match ignore case.
  static const RE2 re(
      R"((?i)^\s*v?(?:(\d+)!)?(\d+(?:\.\d+)*)(?:[-_.]?(alpha|beta|preview|pre|rc|a|b|c)[-_.]?(\d*))?)"
      R"((?:(?:[-_.]?(post|rev|r)[-_.]?(\d*))|(?:-(\d+)))?(?:[-_.]?(dev)[-_.]?(\d*))?)"
      R"((?:\+([a-z0-9]+(?:[-_.][a-z0-9]+)*))?\s*$)");
  ASSERT_TRUE(re.ok());
  // Pieces include separators, every pre, post and dev spelling, mixed case, blanks and non-ASCII
  // letters that fold under (?i).
  const std::string_view pieces[] = {"1",    "0",  "23", ".",  "-",    "_",   "!",   "+",    " ",     "v",
                                     "a",    "b",  "c",  "rc", "pre",  "preview", "alpha", "beta", "post",
                                     "rev",  "r",  "dev", "x", "A",    "DEV", "Post", "\t",
                                     // Case-insensitive letters fold the long s and the Kelvin sign.
                                     "po\u017ft", "\u212a", "\u017f"};
  // A fixed seed makes every run generate the same 20000 texts.
  std::mt19937 rng(440);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    // Each text starts with a number from 0 to 19, followed by zero to six random pieces.
    std::string text = std::to_string(rng() % 20);
    int n = static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
    std::string g[10];
    // FullMatch leaves a group that took no part in the match as an empty string, so an empty g[i]
    // means that piece is absent.
    bool want = RE2::FullMatch(text, re, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &g[6], &g[7], &g[8], &g[9]);
    auto got = detail::parsePEP440(text);
    // Acceptance must agree first. The fields are compared only for texts the expression matched.
    ASSERT_EQ(got.has_value(), want) << "'" << text << "'";
    if (!want) continue;
    ++accepted;
    EXPECT_EQ(got->epoch, g[0]) << text;
    EXPECT_EQ(got->release, g[1]) << text;
    EXPECT_EQ(got->hasPre, !g[2].empty()) << text;
    EXPECT_EQ(got->preNum, g[3]) << text;
    // A post-release exists when either the word form or the bare -N form matched. Its number
    // comes from whichever of the two matched.
    EXPECT_EQ(got->hasPost, !g[4].empty() || !g[6].empty()) << text;
    EXPECT_EQ(got->postNum, g[6].empty() ? g[5] : g[6]) << text;
    EXPECT_EQ(got->hasDev, !g[7].empty()) << text;
    EXPECT_EQ(got->devNum, g[8]) << text;
    EXPECT_EQ(got->local, g[9]) << text;
  }
  EXPECT_GT(accepted, 1000);  // the generator must reach the interesting shapes
}

TEST(PEP440CompatibleUpper, DropsTheLastNumberAndRaisesTheNext) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // 1.4.5 drops the 5 and raises the 4, giving 1.5. Pre, post, dev and local parts are dropped. A
  // nonzero epoch is kept with its leading zeros removed, while a zero epoch disappears. Leading
  // zeros in the release stay, as in 01.5. The raise carries at any length, so 1.9.9 gives 1.10. A
  // single number or invalid text gives no bound.
  for (const Case& c : std::initializer_list<Case>{
           {"2.2", "3"},
           {"1.4.5", "1.5"},
           {"1.4.5a4.post1.dev2+x", "1.5"},
           {"1!2.3", "1!3"},
           {"007!2.3", "7!3"},
           {"0!2.3", "3"},
           {"00!2.3", "3"},
           {"0.9", "1"},
           {"1.9.9", "1.10"},
           {"01.4.5", "01.5"},
           {"1.9999999999999999999999999999999999999999.0", "1.10000000000000000000000000000000000000000"},
           {"9999999999999999999999999999999999999999.5", "10000000000000000000000000000000000000000"},
           {"2", std::nullopt},
           {"1.0-foo", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(detail::pep440CompatibleUpper(c.text), c.want) << c.text;
  }
}

TEST(ComparePyPI, StaysAntisymmetricOnGeneratedVersions) {
  // Pieces include epoch marks, pre, post and dev fragments, local labels and bare separators, so
  // many texts fail to parse.
  const std::string_view pieces[] = {".1", ".0", "a", "b1", "rc2", ".post", "-3", ".dev", "4", "+x", ".5",
                                     "!", "1!", "+1.y", "_", "-"};
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    // Each text is a number from 0 to 2 followed by up to four pieces, and only texts that parse
    // are kept.
    std::string t = std::to_string(rng() % 3);
    for (int k = static_cast<int>(rng() % 5); k > 0; --k) t += pieces[rng() % std::size(pieces)];
    if (detail::parsePEP440(t)) texts.push_back(t);
  }
  // At least 50 of the 400 texts must survive, so that the pairwise check has material.
  ASSERT_GT(texts.size(), 50u);
  // Every ordered pair, a text with itself included, must give opposite signs when swapped.
  for (const auto& a : texts)
    for (const auto& b : texts) ASSERT_EQ(comparePyPI(a, b), -comparePyPI(b, a)) << a << " vs " << b;
}

}  // namespace
}  // namespace tarnwick::vers
