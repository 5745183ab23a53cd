// Conan versions.
#include <gtest/gtest.h>

#include <string>

#include "identity/vers/comparators.h"
#include "identity/vers/ordered_lists.h"

namespace tarnwick::vers {
namespace {

using detail::compareConan;
using testing::k40;
using testing::k40Plus1;
using testing::ExpectEquivalent;
using testing::ExpectOrdered;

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

}  // namespace
}  // namespace tarnwick::vers
