// Cargo versions: semver with build metadata in the order.
#include <gtest/gtest.h>

#include "identity/vers/comparators.h"
#include "identity/vers/ordered_lists.h"
#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace {

using testing::ExpectEquivalent;
using testing::ExpectOrdered;

TEST(CompareCargo, BuildMetadataBreaksTies) {
  // Equal cores are ordered by build metadata: more leading zeros rank higher ("+1" < "+01" <
  // "+001"), numbers past 64 bits keep their magnitude, and letters rank above numbers.
  ExpectOrdered("cargo", {"1.0.0-alpha+z", "1.0.0", "1.0.0+1", "1.0.0+01", "1.0.0+001", "1.0.0+2",
                          "1.0.0+10", "1.0.0+99999999999999999999", "1.0.0+100000000000000000000",
                          "1.0.0+a", "1.0.0+a.0", "1.0.1"});
  // Surrounding white space is trimmed before comparing.
  EXPECT_EQ(detail::compareCargo(" 1.0.0+1 ", "1.0.0+01"), -1);
  EXPECT_EQ(detail::compareCargo("1.0.0+b", " 1.0.0+b\t"), 0);
}

}  // namespace
}  // namespace tarnwick::vers
