// Go module comparator lists: the range each text parses to (in interval notation),
// versions inside and outside, and the errors of bad texts.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "identity/vers/range_test_util.h"

namespace tarnwick::vers {
namespace {

using testing::CheckRanges;

TEST(GoRange, Forms) {
  for (std::string_view scheme : {"go", "golang"}) {
    CheckRanges(scheme, {
                            {">=v1.2.0|<v2.0.0", "[v1.2.0,v2.0.0)", {"v1.5.0"}, {"v2.0.0"}},
                            {">=v1.2.0, <v2.0.0", "[v1.2.0,v2.0.0)", {"v1.5.0"}, {"v2.0.0"}},
                            {"v1.2.3", "[v1.2.3,v1.2.3]", {"v1.2.3"}},
                            // "!=" in a comma list excludes, as in the "|" form.
                            {">=v1.0.0, !=v1.2.0", "[v1.0.0,+inf) except v1.2.0", {"v1.3.0"}, {"v1.2.0"}},
                            {"!=v1.2.0, !=v1.3.0", "(-inf,+inf) except v1.2.0 v1.3.0", {"v1.4.0"}, {"v1.3.0"}},
                        });
    CheckRanges(scheme, {{">=v1.0.0,", "empty constraint"}, {">=,<v2", "invalid constraint format: >="}},
                /*errors=*/true);
  }
  auto r = ParseNative("!=v1.2.0, !=v1.3.0", "go");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->MinimumVersion().has_value());
}

}  // namespace
}  // namespace tarnwick::vers
