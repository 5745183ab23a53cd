// NuGet versions.
#include <gtest/gtest.h>

#include "identity/vers/comparators.h"
#include "identity/vers/ordered_lists.h"
#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace {

using testing::ExpectEquivalent;
using testing::ExpectOrdered;

// Each assertion here runs through CompareWithScheme with the scheme name "nuget", so it exercises
// the name dispatch as well as the NuGet comparator.
TEST(CompareNuGet, Order) {
  ExpectOrdered("nuget", {"0.9", "1.0.0-alpha", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.10",
                          "1.0.0-rc.1", "1.0.0", "1.0.0.1", "1.0.1", "1.1", "1.10",
                          "99999999999999999999.0", "100000000000000000000.0"});
  // Missing parts, build metadata after + and the listed trailing parts all leave the version
  // equal to 1.0.
  ExpectEquivalent("nuget", {"1.0", "1.0.0.0", "1.0.0+abc", "1.x", "1", "1.0.0.0.9"});
  ExpectEquivalent("nuget", {"1.0.0-Beta", "1.0.0-beta", "1.0.0-BETA+meta"});
  // Case folding of tags also covers non-ASCII letters.
  ExpectEquivalent("nuget", {"1.0.0-ÄLPHA", "1.0.0-älpha"});
  EXPECT_EQ(CompareWithScheme("1.0.0-beta", "1.0.0", "nuget"), -1);
  // Tags compare part by part without regard to case. Here A against b decides the result, giving
  // -1.
  EXPECT_EQ(CompareWithScheme("1.0.0-Beta.A", "1.0.0-beta.b", "nuget"), -1);
}

}  // namespace
}  // namespace tarnwick::vers
