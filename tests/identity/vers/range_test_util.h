#pragma once
// Helpers shared by the range tests: a range printed in interval notation,
// a table runner for (text, expected form, inside, outside) cases, and one
// for (text, version, inside or outside) rows.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "identity/vers/parser.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::testing {

// An interval from its text form: "[1.0,2.0)", "(-inf,1.0]", "[1.0,+inf)".
inline Interval I(std::string_view text) {
  Interval i;
  i.MinInclusive = text.front() == '[';
  i.MaxInclusive = text.back() == ']';
  std::string_view inner = text.substr(1, text.size() - 2);
  size_t comma = inner.find(',');
  std::string_view lo = inner.substr(0, comma), hi = inner.substr(comma + 1);
  if (lo != "-inf") i.Min = std::string(lo);
  if (hi != "+inf") i.Max = std::string(hi);
  return i;
}

// "[1.0,2.0) [3.0,+inf) except 1.5" under the range's own comparator; a range
// with no intervals prints "none".
inline std::string Describe(const Range& r) {
  Comparator cmp = compareFuncFor(r.Scheme);
  std::string out;
  for (const Interval& i : r.Intervals) {
    if (!out.empty()) out += ' ';
    out += detail::stringCmp(i, cmp);
  }
  if (out.empty()) out = "none";
  if (!r.Exclusions.empty()) {
    out += " except";
    for (const std::string& e : r.Exclusions) out += " " + e;
  }
  return out;
}

struct RangeCase {
  std::string_view text;
  std::string_view want;  // Describe() of the result, or the error text
  std::vector<std::string_view> inside = {};
  std::vector<std::string_view> outside = {};
};

// Parses every case with ParseNative under scheme and checks its form and
// its containment; a case whose want is an error message expects that error.
inline void CheckRanges(std::string_view scheme, std::initializer_list<RangeCase> cases, bool errors = false) {
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << scheme << " " << c.text);
    auto r = ParseNative(c.text, scheme);
    if (errors) {
      ASSERT_FALSE(r.has_value()) << Describe(*r);
      EXPECT_EQ(r.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Scheme, scheme);
    EXPECT_EQ(Describe(*r), c.want);
    for (std::string_view v : c.inside) EXPECT_TRUE(r->Contains(v)) << v << " should be inside";
    for (std::string_view v : c.outside) EXPECT_FALSE(r->Contains(v)) << v << " should be outside";
  }
}

constexpr bool kInside = true, kOutside = false;

struct MemberCase {
  std::string_view text, version;
  bool inside;
};

// Parses every row's text with ParseNative under scheme and checks whether
// the row's version is inside.
inline void CheckMembership(std::string_view scheme, std::initializer_list<MemberCase> rows) {
  for (const MemberCase& c : rows) {
    auto r = ParseNative(c.text, scheme);
    ASSERT_TRUE(r.has_value()) << scheme << " " << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->Contains(c.version), c.inside)
        << scheme << " " << c.text << " (" << Describe(*r) << ") with " << c.version << " should be "
        << (c.inside ? "inside" : "outside");
  }
}

}  // namespace tarnwick::vers::testing
