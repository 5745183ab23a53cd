#include <gtest/gtest.h>

#include <string>

#include "identity/vers/comparators.h"
#include "identity/vers/ordered_lists.h"

namespace tarnwick::vers {
namespace {

using detail::compareALPM;
using detail::compareConan;
using detail::compareGentoo;
using testing::ExpectEquivalent;
using testing::ExpectOrdered;

const std::string k40 = "1234567890123456789012345678901234567890";
const std::string k40Plus1 = "1234567890123456789012345678901234567891";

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

TEST(CompareConan, OrdersMainPreReleaseAndBuild) {
  ExpectOrdered(compareConan, {"0", "0.1", "1.0-alpha", "1.0-beta", "1.0-beta.2", "1.0", "1.0+build",
                               "1.0+build.2", "1.2", "1.2.1", "1.10", "1." + k40, "1." + k40Plus1, "1.a"});
  ExpectEquivalent(compareConan, {"1", "1.0", "1.0.0", "01.00"});
  ExpectEquivalent(compareConan, {"1.0-rc", "1-rc", "1.0.0-rc.0"});
  // The last "-" splits: 1.0-rc-1 has the main version 1.0-rc and the pre-release 1.
  EXPECT_EQ(compareConan("1.0-rc-1", "1.0-rc"), 1);
  EXPECT_EQ(compareConan("1.0-rc-1", "1.0-rc-2"), -1);
  // Non-numeric parts compare byte-wise: "10" is below "a".
  EXPECT_EQ(compareConan("1.0.a", "1.0.10"), 1);
  EXPECT_EQ(compareConan("", "0"), 1);  // the empty part is not a trailing zero
}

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

TEST(ExtraComparators, AcceptAnyBytes) {
  const std::string_view odd[] = {"", "-", "_", ":", "-r", "::", "+-", "a.b.c", "\xff\xfe", "1..", "_p_p_",
                                  "1.0-r99999999999999999999999999", "+", "1-", "0:", ":1"};
  for (auto cmp : {compareALPM, compareConan, compareGentoo}) {
    for (std::string_view a : odd) {
      EXPECT_EQ(cmp(a, a), 0) << a;
      for (std::string_view b : odd) EXPECT_EQ(cmp(a, b), -cmp(b, a)) << a << " vs " << b;
    }
  }
}

}  // namespace
}  // namespace tarnwick::vers
