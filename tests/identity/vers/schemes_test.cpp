// Maven, NuGet, datetime and lexicographic order.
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

TEST(CompareNuGet, Order) {
  ExpectOrdered("nuget", {"0.9", "1.0.0-alpha", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.10",
                          "1.0.0-rc.1", "1.0.0", "1.0.0.1", "1.0.1", "1.1", "1.10",
                          "99999999999999999999.0", "100000000000000000000.0"});
  ExpectEquivalent("nuget", {"1.0", "1.0.0.0", "1.0.0+abc", "1.x", "1", "1.0.0.0.9"});
  ExpectEquivalent("nuget", {"1.0.0-Beta", "1.0.0-beta", "1.0.0-BETA+meta"});
  ExpectEquivalent("nuget", {"1.0.0-ÄLPHA", "1.0.0-älpha"});
  EXPECT_EQ(CompareWithScheme("1.0.0-beta", "1.0.0", "nuget"), -1);
  EXPECT_EQ(CompareWithScheme("1.0.0-Beta.A", "1.0.0-beta.b", "nuget"), -1);
}

TEST(CompareDatetime, Instants) {
  ExpectOrdered("datetime", {"2023-12-31T23:59:59.999999999Z", "2024-01-01T00:00:00Z",
                             "2024-01-01T00:00:00.5Z", "2024-01-01T01:00:00+00:30",
                             "2024-02-29T12:00:00-05:00", "2024-03-01T00:00:00Z"});
  ExpectEquivalent("datetime", {"2024-01-01T10:00:00Z", "2024-01-01T11:00:00+01:00",
                                "2024-01-01T05:30:00-04:30", "2024-01-01T10:00:00.000Z"});
}

TEST(CompareDatetime, TextsThatAreNotTimestampsCompareByteWise) {
  struct Case { std::string_view a, b; int want; };
  for (const Case& c : std::initializer_list<Case>{
           {"2024-01-01", "2023-01-01T00:00:00Z", 1},
           {"2024-01-01T11:00:00+01:00", "2024-01-01T10:00:00", 1},  // one side unparsable
           {"2023-02-29T00:00:00Z", "2023-03-01T00:00:00Z", -1},     // no such day: bytes
           {"2024-01-01T24:00:00Z", "2024-01-01T23:00:00Z", 1},      // hour 24: bytes
           {"2024-01-01T00:00:00.1234567891Z", "2024-01-01T00:00:00Z", -1},  // ten digits: bytes
           {"2024-01-01t00:00:00z", "2024-01-01T00:00:00Z", 1},
       }) {
    EXPECT_EQ(CompareWithScheme(c.a, c.b, "datetime"), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareWithScheme(c.b, c.a, "datetime"), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(CompareLexicographic, Bytes) {
  ExpectOrdered("lexicographic", {"1.0", "10", "9", "A", "a", "\xff"});
}

}  // namespace
}  // namespace tarnwick::vers
