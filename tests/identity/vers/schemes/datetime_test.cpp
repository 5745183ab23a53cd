// RFC 3339 timestamps as versions.
#include <gtest/gtest.h>

#include "identity/vers/comparators.h"
#include "identity/vers/ordered_lists.h"
#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace {

using testing::ExpectEquivalent;
using testing::ExpectOrdered;

TEST(CompareDatetime, Instants) {
  // Offsets shift the instant: "01:00:00+00:30" is 00:30 UTC, so it comes after 00:00:00.5Z.
  ExpectOrdered("datetime", {"2023-12-31T23:59:59.999999999Z", "2024-01-01T00:00:00Z",
                             "2024-01-01T00:00:00.5Z", "2024-01-01T01:00:00+00:30",
                             "2024-02-29T12:00:00-05:00", "2024-03-01T00:00:00Z"});
  // All four are 10:00 UTC; "05:30-04:30" adds 4h30 to reach it.
  ExpectEquivalent("datetime", {"2024-01-01T10:00:00Z", "2024-01-01T11:00:00+01:00",
                                "2024-01-01T05:30:00-04:30", "2024-01-01T10:00:00.000Z"});
}

TEST(CompareDatetime, TextsThatAreNotTimestampsCompareByteWise) {
  struct Case { std::string_view a, b; int want; };
  // One unparsable side sends the pair to byte order: no time, 29 February in 2023, hour 24, ten
  // fraction digits, or lower-case t and z, where 't' sorts above 'T'.
  for (const Case& c : std::initializer_list<Case>{
           {"2024-01-01", "2023-01-01T00:00:00Z", 1},
           {"2024-01-01T11:00:00+01:00", "2024-01-01T10:00:00", 1},  // one side unparsable
           {"2023-02-29T00:00:00Z", "2023-03-01T00:00:00Z", -1},     // no such day: bytes
           {"2024-01-01T24:00:00Z", "2024-01-01T23:00:00Z", 1},      // hour 24: bytes
           {"2024-01-01T00:00:00.1234567891Z", "2024-01-01T00:00:00Z", -1},  // ten digits: bytes
           {"2024-01-01t00:00:00z", "2024-01-01T00:00:00Z", 1},
       }) {
    EXPECT_EQ(CompareWithScheme(c.a, c.b, "datetime"), c.want) << c.a << " vs " << c.b;
    // The swapped call must negate the result, keeping the fallback antisymmetric.
    EXPECT_EQ(CompareWithScheme(c.b, c.a, "datetime"), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tarnwick::vers
