// Debian relations: the range each text parses to (in interval notation),
// versions inside and outside, and the errors of bad texts.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "identity/vers/range_test_util.h"

namespace tarnwick::vers {
namespace {

using testing::CheckRanges;

TEST(DebianRange, Forms) {
  for (std::string_view scheme : {"deb", "debian"}) {
    CheckRanges(scheme, {
                            {">= 1.0-1", "[1.0-1,+inf)", {"1.0-2", "1:0.1"}, {"1.0-0"}},
                            {"<< 2.0", "(-inf,2.0)", {"2.0~rc1"}, {"2.0"}},
                            {">> 1.0|<< 2.0", "(1.0,2.0)", {"1.5"}, {"1.0", "2.0"}},
                            {"< 2.0", "(-inf,2.0)"},
                            {"= 1.0-1", "[1.0-1,1.0-1]"},
                        });
  }
}

}  // namespace
}  // namespace tarnwick::vers
