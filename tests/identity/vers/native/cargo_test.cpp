// Cargo requirements: the range each text parses to (in interval notation),
// versions inside and outside, and the errors of bad texts.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "identity/vers/range_test_util.h"

namespace tarnwick::vers {
namespace {

using testing::CheckRanges;

TEST(CargoRange, Forms) {
  CheckRanges("cargo", {
                           {"1.2.3", "[1.2.3,2.0.0)", {"1.9.0"}, {"2.0.0", "1.3.0-alpha"}},
                           {"0.2", "[0.2,0.3.0)", {"0.2.5"}, {"0.3.0"}},
                           {"0", "[0,1.0.0)"},
                           {"=1.2.3", "[1.2.3,1.2.3]", {"1.2.3"}, {"1.2.4"}},
                           {">=1.2, <1.5", "[1.2.0,1.5.0-0)", {"1.4.9"}, {"1.5.0-alpha", "1.5.0"}},
                           {"<1.2.3", "(-inf,1.2.3)"},
                           {"<1.2", "(-inf,1.2.0-0)", {"1.1.9"}, {"1.2.0-alpha"}},
                           {"1.*", "[1.0.0,2.0.0)"},
                           {"*", "(-inf,+inf)"},
                           {"!=1.2.3", "(-inf,+inf) except 1.2.3", {"1.2.4"}, {"1.2.3"}},
                           {">=1.0,", "[1.0.0,+inf)"},
                           // Requirements never look at build metadata, though Cargo orders it.
                           {"=1.0.0+a", "[1.0.0+a,1.0.0+a]", {"1.0.0+b", "1.0.0"}},
                       });
  CheckRanges("cargo", {{"!=1.2", "invalid operator for npm partial range: !="}}, /*errors=*/true);
}

}  // namespace
}  // namespace tarnwick::vers
