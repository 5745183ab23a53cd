// Dart Pub versions.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "identity/vers/schemes/pub.h"
#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace {

// Only three dot-separated numbers count as valid, each optionally followed by a hyphen
// pre-release and a plus build. A leading v in either case, surrounding blanks, an empty
// identifier, a bare hyphen or plus, and an underscore are all rejected.
TEST(PubVersion, Validity) {
  for (std::string_view v : {"1.2.3", "1.2.3-beta.1", "1.2.3+build.7", "0.0.0-0", "10.20.30-a-b.c+d-e.1"}) {
    EXPECT_TRUE(detail::validPubVersion(v)) << v;
  }
  for (std::string_view v : {"1.2", "v1.2.3", "V1.2.3", "1.2.3-beta..1", "1.2.3-", "1.2.3+", "1.2.3.4", "", " 1.2.3",
                             "1.2.3-beta+", "1.2.3_x"}) {
    EXPECT_FALSE(detail::validPubVersion(v)) << v;
  }
}

// Build metadata takes part in the order here. 1.0.0+1 sits above 1.0.0 and below 1.0.1, and
// builds compare among themselves as +1 < +2 < +a.
TEST(PubVersion, OrderCountsBuildMetadata) {
  const std::vector<std::string_view> ascending = {"1.0.0-alpha", "1.0.0-beta.2", "1.0.0", "1.0.0+1",
                                                   "1.0.0+2",     "1.0.0+a",      "1.0.1", "1.10.0"};
  // Every ordered pair is compared, and the expected sign comes from the list positions. For
  // example, i=2 ("1.0.0") against j=5 ("1.0.0+a") wants -1.
  for (size_t i = 0; i < ascending.size(); i++) {
    for (size_t j = 0; j < ascending.size(); j++) {
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(detail::comparePub(ascending[i], ascending[j]), want) << ascending[i] << " vs " << ascending[j];
      // Dispatch by the name "pub" must give the same answer as comparePub.
      EXPECT_EQ(CompareWithScheme(ascending[i], ascending[j], "pub"), want);
    }
  }
  // An invalid side falls back to the generic order, where 1.0 equals 1.0.0.
  EXPECT_EQ(detail::comparePub("1.0.0", "1.0"), CompareVersions("1.0.0", "1.0"));
  // A leading zero in the major number makes no difference to the order.
  EXPECT_EQ(detail::comparePub("01.2.3", "1.2.3"), 0);
}

}  // namespace
}  // namespace tarnwick::vers
