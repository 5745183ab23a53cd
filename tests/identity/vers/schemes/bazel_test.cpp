// Bazel module versions: order and grammar.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>

#include "identity/vers/schemes/bazel.h"
#include "identity/vers/ordered_lists.h"

namespace tarnwick::vers {
namespace {

using detail::compareBazel;
using testing::ExpectEquivalent;
using testing::ExpectOrdered;

TEST(CompareBazel, OrdersReleasesPreReleasesAndTheEmptyVersion) {
  // The empty version sorts above every valid one, and "1.a" ranks above every numeric second
  // part, including the 64-bit maximum.
  ExpectOrdered(compareBazel, {"1", "1.0", "1.0.1", "1.01", "1.1-rc1", "1.1-rc1.1", "1.1-rc2", "1.1", "1.1.a",
                               "1.2", "1.10", "1.18446744073709551615", "1.a", "999", ""});
  // Build metadata after "+" is ignored, even a number too big for 64 bits.
  ExpectEquivalent(compareBazel, {"1.0", "1.0+b1", "1.0+18446744073709551616"});
  ExpectEquivalent(compareBazel, {"1.0-rc.1", "1.0-rc.1+x"});
}

TEST(CompareBazel, InvalidTextsCompareByteWise) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // Invalid texts fall back to byte order: "1.0_1" is above "1.0.1" because '_' (0x5F) is above
  // '.' (0x2E).
  for (const Case& c : std::initializer_list<Case>{
           {"1..0", "1.0", -1},        // "." sorts below "0"
           {"1.0", "1..0", 1},
           {"", "1..0", -1},            // the empty version is only on top among valid ones
           {"1.0_1", "1.0.1", 1},
           // Numbers past 64 bits make the version invalid.
           {"1.18446744073709551616", "1.2", -1},
           {"1.0-18446744073709551616", "1.0-2", -1},
       }) {
    EXPECT_EQ(compareBazel(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(ValidBazelVersion, MatchesTheGrammar) {
  // The grammar's shape: a release, an optional "-" pre-release and an optional "+" build; the
  // last two groups also allow hyphens.
  static const RE2 re(R"(^([A-Za-z0-9.]+)(-([A-Za-z0-9.-]+))?(\+([A-Za-z0-9.-]+))?$)");
  for (std::string_view v : {"1", "1.0-rc.1+build-5", "a.b", "1.0-a-b", "1.0+18446744073709551616"})
    EXPECT_TRUE(detail::validBazelVersion(v)) << v;
  for (std::string_view v : {"", "1.0-", "1.0+", "-1", "1.0_1", "1.0-a..b", "1.0+b..c", ".1", "1.", " 1.0",
                             "1.0-18446744073709551616", "1.0+a+b"})
    EXPECT_FALSE(detail::validBazelVersion(v)) << v;
  // Against the grammar's expression plus the rule that no "."-separated
  // identifier of a group is empty.
  auto noEmptyPiece = [](const std::string& g) {
    return g.empty() || (g.front() != '.' && g.back() != '.' && g.find("..") == std::string::npos);
  };
  // "." appears twice so that empty identifiers come up often, and "_" produces texts outside the
  // alphabet.
  const std::string_view pieces[] = {"1", "0", ".", "-", "+", "a", "_", "."};
  std::mt19937 rng(1);
  for (int i = 0; i < 5000; ++i) {
    std::string t;
    for (int k = 1 + static_cast<int>(rng() % 6); k > 0; --k) t += pieces[rng() % std::size(pieces)];
    std::string rel, pre, build;
    // A group that takes no part in the match comes back as an empty string, which noEmptyPiece
    // accepts; the random texts stay short, so the 64-bit rule on pre-release numbers never comes
    // into play here.
    bool want = RE2::FullMatch(t, re, &rel, nullptr, &pre, nullptr, &build) && noEmptyPiece(rel) &&
                noEmptyPiece(pre) && noEmptyPiece(build);
    EXPECT_EQ(detail::validBazelVersion(t), want) << t;
  }
}

}  // namespace
}  // namespace tarnwick::vers
