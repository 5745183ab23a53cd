// Arch Linux (ALPM) versions.
#include <gtest/gtest.h>

#include <string>

#include "identity/vers/comparators.h"
#include "identity/vers/ordered_lists.h"

namespace tarnwick::vers {
namespace {

using detail::compareALPM;
using testing::k40;
using testing::k40Plus1;
using testing::ExpectEquivalent;
using testing::ExpectOrdered;

TEST(CompareALPM, OrdersRunsEpochsAndReleases) {
  ExpectOrdered(compareALPM, {"1.0a", "1.0b", "1.0", "1.0.1", "1.0..1", "1.1-1", "1.1-2", "1.1-10",
                              "1.9", "1." + k40, "1." + k40Plus1, "2", "1:0.1", "2:0"});
  ExpectEquivalent(compareALPM, {"1.0_1", "1.0.1", "0:1.0.1", "1.0+1"});
  // The release counts only when both sides have one.
  ExpectEquivalent(compareALPM, {"1.0", "1.0-5"});
  ExpectEquivalent(compareALPM, {"1.0", "1.0-1"});
  EXPECT_EQ(compareALPM("1.0-1", "1.0-5"), -1);
  // Letters against digits and the end of the text.
  EXPECT_EQ(compareALPM("1.0rc1", "1.0"), -1);
  EXPECT_EQ(compareALPM("1.0.rc", "1.0.1"), -1);
  EXPECT_EQ(compareALPM("", ""), 0);
  EXPECT_EQ(compareALPM("", "a"), 1);
  EXPECT_EQ(compareALPM("", "1"), -1);
}

}  // namespace
}  // namespace tarnwick::vers
