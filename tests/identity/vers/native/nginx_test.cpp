// nginx ranges: the range each text parses to (in interval notation),
// versions inside and outside, and the errors of bad texts.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "identity/vers/range_test_util.h"

namespace tarnwick::vers {
namespace {

using testing::CheckRanges;

TEST(NginxRange, Forms) {
  CheckRanges("nginx", {
                           {"1.18.0+", "[1.18.0,1.19.0)", {"1.18.5"}, {"1.19.0"}},
                           {"1.19.3+", "[1.19.3,+inf)", {"1.25.0"}},
                           {"1.0+", "[1.0,1.1.0)"},
                           {"1.1+", "[1.1,+inf)"},
                           {"1.18+", "[1.18,1.19.0)"},
                           {"1.3.9-1.4.0", "[1.3.9,1.4.0]", {"1.4.0"}, {"1.4.1"}},
                           {"<1.20.0", "(-inf,1.20.0)"},
                           {"1.18.0+, 1.21.0+", "[1.18.0,1.19.0) [1.21.0,+inf)", {"1.22.0"}, {"1.20.0"}},
                       });
  CheckRanges("nginx",
              {
                  {"1.x+", "invalid nginx version range: 1.x+"},
                  {"1+", "invalid nginx version range: 1+"},
                  {"+", "invalid nginx version range: +"},
                  {"1.18.0+, >=", "invalid constraint format: >="},
              },
              /*errors=*/true);
}

}  // namespace
}  // namespace tarnwick::vers
