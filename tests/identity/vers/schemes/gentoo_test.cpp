// Gentoo versions.
#include <gtest/gtest.h>

#include <string>

#include "identity/vers/comparators.h"
#include "identity/vers/ordered_lists.h"

namespace tarnwick::vers {
namespace {

using detail::compareGentoo;
using testing::k40;
using testing::k40Plus1;
using testing::ExpectEquivalent;
using testing::ExpectOrdered;

TEST(CompareGentoo, OrdersSuffixesRevisionsAndLetters) {
  ExpectOrdered(compareGentoo, {"1.0_alpha1", "1.0_alpha2", "1.0_beta", "1.0_pre", "1.0_rc1", "1.0", "1.0-r1",
                                "1.0-r2", "1.0-r10", "1.0-r" + k40, "1.0_p1", "1.0_p2", "1.0a", "1.0b",
                                "1.0.1", "1.01", "1.1", "1.1.0", "1.2", "1.10", k40, k40Plus1});
  ExpectEquivalent(compareGentoo, {"1.010", "1.01", "1.0100"});
  ExpectEquivalent(compareGentoo, {"01.0", "1.0", "1.0_foo", "1.0_foo0", "1.0-r0", "1.0-r00"});
  // A suffix list is compared suffix by suffix.
  ExpectOrdered(compareGentoo, {"1.0_rc1_alpha", "1.0_rc1", "1.0_rc1_p1", "1.0_rc2"});
}

TEST(CompareGentoo, RevisionIsOnlyATrailingDashRAndDigits) {
  // 1.0-rc1 has no revision (rc1 is not all digits); neither has 1.0-r.
  EXPECT_EQ(compareGentoo("1.0-rc1", "1.0-rc1-r1"), -1);
  EXPECT_EQ(compareGentoo("1.0-rc1", "1.0-rc2"), -1);
  EXPECT_NE(compareGentoo("1.0-r", "1.0"), 0);
  EXPECT_EQ(compareGentoo("1.0-r1-r2", "1.0-r1-r3"), -1);
}

}  // namespace
}  // namespace tarnwick::vers
