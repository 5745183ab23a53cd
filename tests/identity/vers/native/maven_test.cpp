// Maven (and NuGet) interval notation: the range each text parses to (in interval notation),
// versions inside and outside, and the errors of bad texts.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "identity/vers/range_test_util.h"

namespace tarnwick::vers {
namespace {

using testing::CheckRanges;

TEST(MavenRange, Forms) {
  for (std::string_view scheme : {"maven", "nuget"}) {
    CheckRanges(scheme, {
                            {"[1.0,2.0)", "[1.0,2.0)", {"1.0", "1.5"}, {"2.0"}},
                            {"[1.0]", "[1.0,1.0]", {"1.0"}, {"1.1"}},
                            {"(1.0)", "[1.0,1.0]"},
                            {"(,1.0]", "(-inf,1.0]", {"0.1"}, {"1.1"}},
                            {"[,1.0]", "[-inf,1.0]"},
                            {"[1.5,)", "[1.5,+inf)"},
                            {"1.0", "[1.0,+inf)", {"3.0"}, {"0.9"}},
                            {"1.0-SNAPSHOT", "[1.0-SNAPSHOT,+inf)"},
                            {">=1.0", "[1.0,+inf)"},
                            {"v1.0", "[1.0,1.0]"},
                            {"[1.0,2.0],[3.0,4.0]", "[1.0,2.0],[3.0,4.0]"},  // Max is "2.0],[3.0,4.0"
                            {"[]", "(-inf,+inf)"},
                        });
  }
  auto r = ParseNative("[,1.0]", "maven");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Intervals[0].MinInclusive);
  EXPECT_TRUE(r->Intervals[0].Min.empty());
}

}  // namespace
}  // namespace tarnwick::vers
