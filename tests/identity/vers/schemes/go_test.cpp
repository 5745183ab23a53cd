// Go module versions.
#include "identity/vers/schemes/go.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include "identity/vers/ordered_lists.h"
#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace {

using testing::ExpectEquivalent;
using testing::ExpectOrdered;

TEST(CompareGo, ModuleVersionOrder) {
  // The invalid "v01.2.3" sorts first, a pseudo-version's pre-release keeps it below v0.0.1, and
  // major numbers past 64 bits compare by magnitude.
  ExpectOrdered("go", {"v01.2.3", "v0.0.0-20200101000000-abcdef123456", "v0.0.1", "v1.0.0-rc.1",
                       "v1.0.0", "v1.2.0", "v2.0.0", "v99999999999999999999.0.0",
                       "v100000000000000000000.0.0"});
  ExpectEquivalent("golang", {"v1.2", "v1.2.0"});
  // The "+incompatible" build tag does not change the order.
  ExpectEquivalent("go", {"v2.0.0+incompatible", "v2.0.0"});
  // Invalid texts sort below valid ones and equal each other.
  struct Case { std::string_view a, b; int want; };
  // When only one side is a valid v-version it ranks higher, and two invalid texts tie, so
  // "v1.2-pre" equals "v"; texts without v use semver order or the generic fallback.
  for (const Case& c : std::initializer_list<Case>{
           {"1.0.0", "v1.0.0", -1},
           {"v1.0.0-rc.01", "v0.0.1", -1},
           {"v01.2.3", "v1.0.0-rc.01", 0},
           {"v1.2-pre", "v", 0},
           {"v1.2+meta", "x", 0},
           {"", "v1.0.0", -1},
           {"", "v1", -1},
           {"1.0.0", "1.0.1", -1},  // neither starts with v: semver order
           {"V1.0.0", "1.0.0", -1},  // generic fallback: V1.0.0 is unparsable
       }) {
    EXPECT_EQ(CompareWithScheme(c.a, c.b, "go"), c.want) << c.a << " vs " << c.b;
    // The swapped call must negate each result.
    EXPECT_EQ(CompareWithScheme(c.b, c.a, "go"), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ParseGoVersion, StrictForm) {
  // A shortened version may have nothing after it: "v1.2-pre" and "v1+m" fail, while the full
  // "v1.2.3-pre.0a" passes.
  for (std::string_view ok : {"v1", "v1.2", "v0.0.0", "v1.2.3-pre.0a", "v1.2.3+meta.01",
                              "v1.2.3-0.20200101-abc+incompatible"}) {
    EXPECT_TRUE(detail::parseGoVersion(ok).has_value()) << ok;
  }
  // Leading zeros in numbers and in numeric pre-release identifiers, empty identifiers, a fourth
  // number and "_" in metadata are all rejected.
  for (std::string_view bad : {"v", "1.2.3", "v1.2.3.4", "v01.2.3", "v1.02", "v1.2-pre", "v1+m",
                               "v1.2.3-", "v1.2.3-01", "v1.2.3-a..b", "v1.2.3+", "v1.2.3+a_b", "v1..2"}) {
    EXPECT_FALSE(detail::parseGoVersion(bad).has_value()) << bad;
  }
  // An omitted minor and patch come back as "0".
  auto v = detail::parseGoVersion("v3");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->minor, "0");
  EXPECT_EQ(v->patch, "0");
}

}  // namespace
}  // namespace tarnwick::vers
