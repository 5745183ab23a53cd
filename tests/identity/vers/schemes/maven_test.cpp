// Maven versions.
#include <gtest/gtest.h>

#include "identity/vers/comparators.h"
#include "identity/vers/ordered_lists.h"
#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace {

using testing::ExpectEquivalent;
using testing::ExpectOrdered;

TEST(CompareMaven, QualifierOrder) {
  ExpectOrdered("maven", {"1.0-alpha-1", "1.0-beta", "1.0-m1", "1.0-rc1", "1.0-SNAPSHOT", "1.0",
                          "1.0-sp", "1.0-abc", "1.0-abd", "1.0-foo", "1.0.1", "1.1", "2.0", "10.0"});
  ExpectOrdered("maven", {"1.0-alpha", "1.0-alpha-1", "1.0-alpha-2", "1.0-alpha-10", "1.0-beta-1",
                          "1.0-milestone-1", "1.0-cr1", "1.0-rc2"});
  // A dashed number after the release is above it, but below a dotted one.
  ExpectOrdered("maven", {"1", "1-0.0.1", "1-1", "1.0.0.1", "1.1-alpha", "1.1"});
  ExpectOrdered("maven", {"1.99999999999999999999", "1.100000000000000000000",
                          "1.100000000000000000000.1"});
}

TEST(CompareMaven, EquivalentSpellings) {
  ExpectEquivalent("maven", {"1", "1.0", "1.0.0", "1.0-ga", "1.0-final", "1.0.RELEASE", "1-GA",
                             "1.0.0.0"});
  ExpectEquivalent("maven", {"1.0a1", "1.0-alpha-1", "1.0-a1", "1.0ALPHA1"});
  ExpectEquivalent("maven", {"1.0-rc1", "1.0-cr1", "1.0-CR-1", "1.0rc1"});
  ExpectEquivalent("maven", {"1.0-abc", "1.0-ABC"});
  ExpectEquivalent("maven", {"1.0-b2", "1.0-beta-2", "1.0-beta2"});
  ExpectEquivalent("maven", {"1.0-m3", "1.0-milestone-3"});
  // Zero-only versions parse to no items at all.
  ExpectEquivalent(detail::compareMaven, {"0.0", "", "0", "00.000", "0-ga", ".", "-"});
  // Non-ASCII qualifiers are lower-cased with Unicode case rules.
  ExpectEquivalent("maven", {"1.0-ÄBC", "1.0-äbc"});
}

TEST(CompareMaven, SeparatorsAndShapes) {
  struct Case { std::string_view a, b; int want; };
  for (const Case& c : std::initializer_list<Case>{
           {"1.0-a", "1.0", 1},          // "a" with no number is an unknown qualifier
           {"1.0.1", "1.0-foo", 1},      // a dotted number is above a dashed qualifier
           {"1.0-1", "1.0.1", -1},       // a dashed number is below a dotted one
           {"1-0.0.1", "1", 1},          // zeros after the first dash stay
           {"0-alpha", "0", -1},         // the first item is never trimmed
           {"1.0..1", "1.0.1", 0},       // empty tokens vanish
           {"1.0-", "1.0", 0},
           {"1_0", "1", 1},              // "_" belongs to a token: "1", then qualifier "_"
           {"1.0.0-SNAPSHOT", "1.0-alpha", 1},
           {"1.0-sp1", "1.0-sp", 1},
           {"1.0-\xff", "1.0-z", 1},     // malformed UTF-8 reads as U+FFFD
       }) {
    EXPECT_EQ(CompareWithScheme(c.a, c.b, "maven"), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareWithScheme(c.b, c.a, "maven"), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tarnwick::vers
