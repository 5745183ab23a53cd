// RPM versions.
#include <gtest/gtest.h>

#include "identity/vers/comparators.h"
#include "identity/vers/ordered_lists.h"
#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace {

using testing::ExpectEquivalent;
using testing::ExpectOrdered;

TEST(CompareRPM, Order) {
  // Texts run from lowest to highest. Each tilde sorts below the end of the text, so 1.0~~
  // precedes 1.0~. A caret sorts above the end but below a letter or a further number. A release
  // after a hyphen raises the version, numbers order by magnitude, and any epoch before a colon
  // outranks every text without one.
  ExpectOrdered("rpm", {"1.0~~", "1.0~", "1.0~rc1", "1.0", "1.0^", "1.0^git1", "1.0a", "1.0.1",
                        "1.0.1-1", "1.0.1-1.el9", "1.0.1-2", "1.0.1-10", "1.1", "2",
                        "99999999999999999999", "100000000000000000000", "1:0.1",
                        "100000000000000000000:0"});
  // An explicit release of 0 still sorts above no release at all.
  ExpectOrdered("rpm", {"1.0", "1.0-0"});
  // Separators are ignored, so letters split from digits give the same segments with or without a
  // dot or underscore.
  ExpectEquivalent("rpm", {"1.0a", "1.0.a", "1.0_a", "1..0a"});
  // Leading zeros vanish, and a missing epoch equals epoch 0.
  ExpectEquivalent("rpm", {"1.01", "1.1", "0:1.1"});
  // A trailing dot or plus adds nothing.
  ExpectEquivalent("rpm", {"1.0", "1.0.", "1.0+"});
  // Letters compare byte-wise; digits beat letters.
  EXPECT_EQ(CompareWithScheme("1.0A", "1.0a", "rpm"), -1);
  EXPECT_EQ(CompareWithScheme("1.0.1", "1.0.a", "rpm"), 1);
}

}  // namespace
}  // namespace tarnwick::vers
