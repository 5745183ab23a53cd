// The comparators that take any text as a version: whatever the bytes, they
// stay reflexive and antisymmetric.
#include <gtest/gtest.h>

#include <string_view>

#include "identity/vers/comparators.h"

namespace tarnwick::vers {
namespace {

using detail::compareALPM;
using detail::compareConan;
using detail::compareGentoo;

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
