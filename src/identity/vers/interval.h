#pragma once
// An interval of versions: an optional lower and an optional upper bound,
// each inclusive or exclusive. Bounds stay the texts that were written (or
// computed by a range parser) and are compared on demand by a version
// comparator, never converted to numbers.
//
// Every operation has a plain form that compares with CompareVersions and a
// ...WithScheme form that uses the scheme's comparator; both share one core
// (detail::...Cmp) that the range code calls with the comparator it holds.
#include <optional>
#include <string>
#include <string_view>

#include "identity/vers/comparators.h"

namespace tarnwick::vers {

struct Interval {
  std::string Min;  // empty: no lower bound
  std::string Max;  // empty: no upper bound
  bool MinInclusive = false;
  bool MaxInclusive = false;
  // RubyGems' "~>" holds its upper bound against the version's release
  // part, its prerelease segments dropped: 7.1.0.RC1 is tested as 7.1.0, so
  // no prerelease of the bumped version gets in, whatever its letter case.
  // Only containment reads it; intersection and union carry it with the
  // bound it belongs to.
  bool MaxOnRelease = false;

  // The zero interval (no bounds) is unbounded and contains every version.
  bool IsUnbounded() const { return Min.empty() && Max.empty(); }

  bool IsEmpty() const;
  bool IsEmptyWithScheme(std::string_view scheme) const;
  bool Contains(std::string_view version) const;
  bool ContainsWithScheme(std::string_view version, std::string_view scheme) const;
  Interval Intersect(const Interval& other) const;
  Interval IntersectWithScheme(const Interval& other, std::string_view scheme) const;
  bool Overlaps(const Interval& other) const;
  bool OverlapsWithScheme(const Interval& other, std::string_view scheme) const;
  bool Adjacent(const Interval& other) const;
  bool AdjacentWithScheme(const Interval& other, std::string_view scheme) const;
  // The one interval covering both, or none when they neither overlap nor touch.
  std::optional<Interval> Union(const Interval& other) const;
  std::optional<Interval> UnionWithScheme(const Interval& other, std::string_view scheme) const;
  // "[1.0,2.0)", "(-inf,1.0]", "(-inf,+inf)" or "empty".
  std::string String() const;
  std::string StringWithScheme(std::string_view scheme) const;

  bool operator==(const Interval&) const = default;
};

namespace detail {

// The interval that intersection yields when an operand is empty.
Interval emptyInterval();

bool isEmptyCmp(const Interval& i, Comparator cmp);
bool containsCmp(const Interval& i, std::string_view version, Comparator cmp);
Interval intersectCmp(const Interval& a, const Interval& b, Comparator cmp);
bool overlapsCmp(const Interval& a, const Interval& b, Comparator cmp);
bool adjacentCmp(const Interval& a, const Interval& b, Comparator cmp);
std::optional<Interval> unionCmp(const Interval& a, const Interval& b, Comparator cmp);
std::string stringCmp(const Interval& i, Comparator cmp);

}  // namespace detail
}  // namespace tarnwick::vers
