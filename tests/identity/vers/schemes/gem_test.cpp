// RubyGems versions.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "identity/vers/comparators.h"
#include "identity/vers/ordered_lists.h"
#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace {

using testing::ExpectEquivalent;
using testing::ExpectOrdered;

TEST(CompareGem, Order) {
  // "a" sorts below even the empty version, and "1.0-1" ranks below "1.0" because its "-" makes it
  // a prerelease.
  ExpectOrdered("gem", {"a", "", "1.0.a", "1.0.b1", "1.0.b2", "1.0-1", "1.0", "1.0.1", "1.1",
                        "1.99999999999999999999", "1.100000000000000000000"});
  ExpectOrdered("rubygems", {"1.0.0.RC1", "1.0.0.rc1", "1.0.0.rc2", "1.0.0"});
  ExpectOrdered("gem", {"1.0.0.pre.0.rc", "1.0.0.pre.0.rc.1", "1.0.0.pre.1", "1.0.0"});
  // Spaces, "_" and extra zero segments do not change the value.
  ExpectEquivalent("gem", {"1", "1.0", "1.0.0", " 1.0 ", "1_0", "01", "1.00"});
  ExpectEquivalent("gem", {"1.0b", "1.0.b", "1.b", "1.0.0.b.0"});
  // Empty and blank texts equal zero.
  ExpectEquivalent("gem", {"", "0", "0.0", "\t"});
  // The zeros between 1 and "pre" and the trailing zero do not count.
  ExpectEquivalent("gem", {"1.0.0.pre.0.rc.0", "1.pre.0.rc"});
}

TEST(CompareGem, RawSegments) {
  struct Seg { std::string_view value; bool num; };
  auto check = [](std::string_view in, std::vector<Seg> want) {
    auto got = detail::parseGemRawSegments(in);
    ASSERT_EQ(got.size(), want.size()) << in;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].value, want[i].value) << in << " #" << i;
      EXPECT_EQ(got[i].num, want[i].num) << in << " #" << i;
    }
  };
  // A "-" becomes a "pre" segment, and each switch between digits and letters starts a new
  // segment.
  check("1.0.0-rc1", {{"1", true}, {"0", true}, {"0", true}, {"pre", false}, {"rc", false}, {"1", true}});
  check(" 1.0b2 ", {{"1", true}, {"0", true}, {"b", false}, {"2", true}});
  check("", {});
  // Separators alone yield no segments.
  check("._+", {});
}

}  // namespace
}  // namespace tarnwick::vers
