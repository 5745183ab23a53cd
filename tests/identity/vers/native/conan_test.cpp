// Conan version ranges: the range each text parses to (in interval notation),
// versions inside and outside, and the errors of bad texts.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "identity/vers/range_test_util.h"

namespace tarnwick::vers {
namespace {

using testing::CheckRanges;

// Tilde and caret uppers end in a bare "-", so ~1.2.3 stops at 1.3- and 1.3.0 falls outside. Caret
// bumps the first nonzero part (^0.0.3 ends at 0.0.4-), whereas a plain "<2.0" has no dash. With
// OR lists, both 1 and 2 stay outside the open interval.
TEST(ConanRange, Forms) {
  CheckRanges("conan", {
                           {"~1.2.3", "[1.2.3,1.3-)", {"1.2.9"}, {"1.3.0"}},
                           {"~1", "[1,2-)"},
                           {"^1.2.3", "[1.2.3,2-)", {"1.9"}, {"2.0"}},
                           {"^0.2.3", "[0.2.3,0.3-)"},
                           {"^0.0.3", "[0.0.3,0.0.4-)"},
                           {"^0", "[0,1-)"},
                           {"~1.2-", "[1.2,1.3-)"},
                           {">=1.0 <2.0", "[1.0,2.0)", {"1.5"}, {"2.0"}},
                           {">=1.0, include_prerelease", "[1.0,+inf)"},
                           {"*", "[0.0.0,+inf)"},
                           {"*-", "[0.0.0,+inf)"},
                           {">1 <2 || >=3", "(1,2) [3,+inf)", {"1.5", "3"}, {"2", "1"}},
                       });
  // The rejected texts are a wildcard after tilde, a bare caret, and an empty number part.
  CheckRanges("conan",
              {
                  {"~1.x", "invalid conan version range: ~1.x"},
                  {"^", "invalid conan version range: ^"},
                  {"^1..2", "invalid conan version range: ^1..2"},
              },
              /*errors=*/true);
  // "*" has the finite lower bound 0.0.0, so MinimumVersion returns it instead of nothing.
  auto r = ParseNative("*", "conan");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->MinimumVersion(), "0.0.0");
}

}  // namespace
}  // namespace tarnwick::vers
