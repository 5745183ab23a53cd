#pragma once
// A version range of any ecosystem in parsed form: a union of intervals minus
// a list of excluded versions, under a named version scheme that picks the
// comparator and the per-scheme containment rules (npm and Cargo prerelease
// gating, PEP 440 rules, Composer branch versions, Bazel validity).
//
// Ranges are values: Union and Intersect build new ranges, Exclude returns
// its receiver unchanged or a copy with one more exclusion.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/vers/comparators.h"
#include "identity/vers/interval.h"

namespace tarnwick::vers {

struct Range {
  // A version is in the range when it is in at least one interval ...
  std::vector<Interval> Intervals;
  // ... and equals none of these (range-wide, whatever interval it lies in).
  std::vector<std::string> Exclusions;
  // The intervals as written, before widening, intersection or merging.
  // Carried for callers; never read for containment, emptiness or minimum.
  std::vector<Interval> RawConstraints;
  // Picks the comparator and the containment rules; empty: generic.
  std::string Scheme;

  // One zero interval: every version.
  static Range Unbounded() { return Range{{Interval{}}, {}, {}, {}}; }

  bool Contains(std::string_view version) const;
  // True when there are no intervals or all are empty under the scheme's
  // comparator; exclusions are not consulted.
  bool isEmptyFor(std::string_view scheme) const;
  // The smallest version the range contains, when it has a usable one.
  std::optional<std::string> MinimumVersion() const;

  Range Union(const Range& other) const;
  Range Intersect(const Range& other) const;
  Range Exclude(std::string_view version) const;

  bool operator==(const Range&) const = default;
};

// MinimumVersion of a possibly absent range: an absent one has no minimum.
std::optional<std::string> MinimumVersion(const Range* r);

namespace detail {

// Drops empty intervals, sorts by lower bound and joins overlapping or
// touching neighbours. Lists of fewer than two intervals come back as given.
std::vector<Interval> mergeIntervals(std::vector<Interval> intervals, Comparator cmp);

// PEP 440 equality as "==" specifiers use it: the local label of x is ignored
// when spec has none.
bool pep440SpecifierEqual(std::string_view x, std::string_view spec);
bool pypiIntervalContains(const Interval& i, std::string_view x);
bool composerIntervalContains(const Interval& i, std::string_view x);
bool semverIntervalAllowsPrerelease(const Interval& i, std::string_view x);

}  // namespace detail
}  // namespace tarnwick::vers
