// Integer-dot versions.
#include <gtest/gtest.h>

#include "identity/vers/comparators.h"
#include "identity/vers/ordered_lists.h"
#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace {

using testing::ExpectEquivalent;
using testing::ExpectOrdered;

TEST(CompareIntDot, Order) {
  ExpectOrdered("intdot", {"0.9", "1", "1.2.0.1", "1.9", "1.10", "2", "99999999999999999999",
                           "100000000000000000000"});
  // Each component reads its leading digits and ignores the rest, so "1.2x9" and "1.2-beta" equal
  // 1.2.
  ExpectEquivalent("intdot", {"1.2", "1.2.0", "1.2-beta", "01.02", "1.2.", "1.2x9"});
  ExpectEquivalent("intdot", {"1..2", "1.0.2"});
  // Texts that do not start with a digit, even " 1", count as zero.
  ExpectEquivalent(detail::compareIntDot, {" 1", "", "0", "abc", "."});
}

}  // namespace
}  // namespace tarnwick::vers
