// Dart Pub constraints.
#include <gtest/gtest.h>

#include "identity/vers/native/pub.h"
#include "identity/vers/range_test_util.h"

namespace tarnwick::vers {
namespace {

using testing::CheckRanges;

// An exclusive release upper bound gains a -0 prerelease tag, so <2.0.0 also keeps out 2.0.0-beta.
// The bound stays as written when the lower bound is a prerelease of that same version
// (>=2.0.0-dev <2.0.0), or when the bound already carries a prerelease or build tag.
TEST(PubRange, Forms) {
  // Each row gives the text, its range in interval notation, versions inside, then versions
  // outside. Two bare versions in one text intersect to none. A caret stops below the next major,
  // or below the next minor whenever the major is 0, even for ^0.0.3.
  CheckRanges("pub", {
                         {"any", "(-inf,+inf)", {"0.0.1", "9.9.9-dev"}},
                         {"  any  ", "(-inf,+inf)"},
                         {"1.2.3", "[1.2.3,1.2.3]", {"1.2.3"}, {"1.2.4", "1.2.3-beta"}},
                         {">=1.0.0 <2.0.0", "[1.0.0,2.0.0-0)", {"1.0.0", "1.9.9", "1.5.0-beta"}, {"2.0.0-beta", "2.0.0"}},
                         {">=1.0.0<2.0.0", "[1.0.0,2.0.0-0)"},
                         {">= 1.0.0 < 2.0.0", "[1.0.0,2.0.0-0)"},
                         {"<2.0.0", "(-inf,2.0.0-0)", {"1.0.0"}, {"2.0.0-rc.1"}},
                         {">=2.0.0-dev <2.0.0", "[2.0.0-dev,2.0.0)", {"2.0.0-dev.3"}, {"2.0.0"}},
                         {">=1.0.0-dev <2.0.0", "[1.0.0-dev,2.0.0-0)", {"1.0.0-dev"}, {"2.0.0-dev"}},
                         {"<=2.0.0", "(-inf,2.0.0]", {"2.0.0"}, {"2.0.0+1"}},
                         {"<2.0.0-beta", "(-inf,2.0.0-beta)", {"2.0.0-alpha"}},
                         {"<2.0.0+1", "(-inf,2.0.0+1)", {"2.0.0"}},
                         {">1.0.0", "(1.0.0,+inf)", {"1.0.0+1", "1.0.1"}, {"1.0.0"}},
                         {"1.0.0 1.1.0", "none", {}, {"1.0.0", "1.1.0"}},
                         {"^1.2.3", "[1.2.3,2.0.0-0)", {"1.2.3", "1.99.0"}, {"2.0.0-dev", "1.2.2"}},
                         {"^0.2.3", "[0.2.3,0.3.0-0)", {"0.2.9"}, {"0.3.0"}},
                         {"^0.0.3", "[0.0.3,0.1.0-0)", {"0.0.9"}, {"0.1.0"}},
                         {"^ 1.2.3", "[1.2.3,2.0.0-0)"},
                     });
}

TEST(PubRange, Errors) {
  // With errors set, the second field is the expected message. Commas, ||, wildcards and != are
  // reported as unsupported, a caret must stand alone with three numeric parts, and the any
  // keyword is matched case-sensitively.
  CheckRanges("pub",
              {
                  {"", "empty pub constraint"},
                  {"   ", "empty pub constraint"},
                  {"ANY", "invalid pub constraint: ANY"},
                  {">=1.0.0, <2.0.0", "unsupported pub constraint: >=1.0.0, <2.0.0"},
                  {"1.0.0 || 2.0.0", "unsupported pub constraint: 1.0.0 || 2.0.0"},
                  {"1.*", "unsupported pub constraint: 1.*"},
                  {"!=1.0.0", "unsupported pub constraint: !=1.0.0"},
                  {"=1.0.0", "unsupported pub operator: ="},
                  {">=1.0.0 ^2.0.0", "invalid pub constraint: >=1.0.0 ^2.0.0"},
                  {"^1.0.0 <1.5.0", "invalid pub caret version: 1.0.0 <1.5.0"},
                  {"^1.0", "invalid pub caret version: 1.0"},
                  {">=1.0", "invalid pub constraint: >=1.0"},
                  {">=", "invalid pub constraint: >="},
              },
              /*errors=*/true);
}

TEST(PubRange, AdjustmentFollowsRawConstraints) {
  // The same interval is placed in both Intervals and RawConstraints, and the second brace list is
  // left empty.
  Range r{{Interval{"1.0.0", "2.0.0", true, false}}, {}, {Interval{"1.0.0", "2.0.0", true, false}}, "pub"};
  // The rewrite must reach RawConstraints as well as Intervals, so both end with the same 2.0.0-0
  // bound.
  Range got = detail::adjustPubExclusiveUpperBounds(r);
  EXPECT_EQ(got.Intervals[0].Max, "2.0.0-0");
  EXPECT_EQ(got.RawConstraints[0].Max, "2.0.0-0");
}

}  // namespace
}  // namespace tarnwick::vers
