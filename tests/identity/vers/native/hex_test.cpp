// Elixir (Hex) requirements: the range each text parses to (in interval notation),
// versions inside and outside, and the errors of bad texts.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "identity/vers/range_test_util.h"

namespace tarnwick::vers {
namespace {

using testing::CheckRanges;

TEST(HexRange, Forms) {
  CheckRanges("hex", {
                         {"~> 2.0", "[2.0,3.0.0-0)", {"2.9.9"}, {"3.0.0"}},
                         {"~> 2.1.3", "[2.1.3,2.2.0-0)", {"2.1.9"}, {"2.2.0"}},
                         {">= 1.0.0 and < 2.0.0", "[1.0.0,2.0.0)", {"1.5.0"}, {"2.0.0"}},
                         {"== 1.0.0", "[1.0.0,1.0.0]"},
                         {"~> 1.0 or ~> 2.0", "[1.0,2.0.0-0) [2.0,3.0.0-0)", {"2.5.0"}, {"3.0.0"}},
                         {"!= 1.0.0", "(-inf,+inf) except 1.0.0", {"1.0.1"}, {"1.0.0"}},
                         // The exclusion stands: 1.0.0 satisfies neither alternative.
                         {"!= 1.0.0 or >= 2.0.0", "(-inf,+inf) except 1.0.0", {"3.0.0", "0.1.0"}, {"1.0.0"}},
                         {"!= 1.0.0 or 1.0.0", "(-inf,+inf)", {"1.0.0"}},
                     });
  CheckRanges("elixir", {{"~> 2.0", "[2.0,3.0.0-0)"}});
  CheckRanges("hex", {{"", "empty constraint"}, {">= 1.0 and <", "invalid constraint format: <"}},
              /*errors=*/true);
}

// "~>" stops below the lowest prerelease of the version it bumps to, so the
// prereleases of that version are outside; "<" keeps them. Rows as Elixir's
// own Version module answers them.
TEST(HexRange, PessimisticBoundKeepsItsPrereleasesOut) {
  using testing::kInside, testing::kOutside;
  testing::CheckMembership("hex", {
                                      {"~> 1.14", "2.0.0-rc.0", kOutside},
                                      {"~> 1.14", "1.99.0", kInside},
                                      {"~> 1.14", "1.14.0", kInside},
                                      {"~> 1.14", "1.14.0-rc.0", kOutside},
                                      {"~> 1.14", "2.0.0", kOutside},
                                      {"~> 1.14.2", "1.15.0-rc.0", kOutside},
                                      {"~> 1.14.2", "1.15.0-0", kOutside},
                                      {"~> 1.14.2", "1.14.9", kInside},
                                      {"~> 1.14.2", "1.14.3-rc.1", kInside},
                                      {"~> 1.0 or ~> 2.0", "1.9.0", kInside},
                                      {"~> 1.0 or ~> 2.0", "2.0.0-rc.1", kOutside},
                                      {"~> 1.0 or ~> 2.0", "2.5.0", kInside},
                                      {"~> 1.0 or ~> 2.0", "3.0.0-rc.1", kOutside},
                                      {"~> 1.14 and >= 1.15.0", "2.0.0-rc.0", kOutside},
                                      {">= 1.0.0 and < 2.0.0", "2.0.0-rc.0", kInside},
                                  });
}

}  // namespace
}  // namespace tarnwick::vers
