// RubyGems requirements: the range each text parses to (in interval notation),
// versions inside and outside, and the errors of bad texts.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "identity/vers/range_test_util.h"

namespace tarnwick::vers {
namespace {

using testing::CheckRanges;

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
  CheckRanges("gem", {{"~>abc", "invalid gem version: abc"}, {"~> ", "invalid gem version: "}}, /*errors=*/true);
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

}  // namespace
}  // namespace tarnwick::vers
