#include "identity/vers/interval.h"

#include <fmt/format.h>

#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace detail {

Interval emptyInterval() { return Interval{"1", "0", true, true}; }

bool isEmptyCmp(const Interval& i, Comparator cmp) {
  // An interval open on either side always holds versions.
  if (i.Min.empty() || i.Max.empty()) return false;
  int c = cmp(i.Min, i.Max);
  if (c > 0) return true;
  return c == 0 && !(i.MinInclusive && i.MaxInclusive);
}

bool containsCmp(const Interval& i, std::string_view version, Comparator cmp) {
  if (!i.Min.empty()) {
    int c = cmp(version, i.Min);
    if (i.MinInclusive ? c < 0 : c <= 0) return false;
  }
  if (!i.Max.empty()) {
    int c = cmp(version, i.Max);
    if (i.MaxInclusive ? c > 0 : c >= 0) return false;
  }
  return true;
}

Interval intersectCmp(const Interval& a, const Interval& b, Comparator cmp) {
  if (isEmptyCmp(a, cmp) || isEmptyCmp(b, cmp)) return emptyInterval();
  Interval out;
  if (a.Min.empty() && b.Min.empty()) {
    // no lower bound
  } else if (b.Min.empty()) {
    out.Min = a.Min, out.MinInclusive = a.MinInclusive;
  } else if (a.Min.empty()) {
    out.Min = b.Min, out.MinInclusive = b.MinInclusive;
  } else {
    int c = cmp(a.Min, b.Min);
    if (c > 0) {
      out.Min = a.Min, out.MinInclusive = a.MinInclusive;
    } else if (c < 0) {
      out.Min = b.Min, out.MinInclusive = b.MinInclusive;
    } else {
      out.Min = a.Min, out.MinInclusive = a.MinInclusive && b.MinInclusive;
    }
  }
  if (a.Max.empty() && b.Max.empty()) {
    // no upper bound
  } else if (b.Max.empty()) {
    out.Max = a.Max, out.MaxInclusive = a.MaxInclusive;
  } else if (a.Max.empty()) {
    out.Max = b.Max, out.MaxInclusive = b.MaxInclusive;
  } else {
    int c = cmp(a.Max, b.Max);
    if (c < 0) {
      out.Max = a.Max, out.MaxInclusive = a.MaxInclusive;
    } else if (c > 0) {
      out.Max = b.Max, out.MaxInclusive = b.MaxInclusive;
    } else {
      out.Max = a.Max, out.MaxInclusive = a.MaxInclusive && b.MaxInclusive;
    }
  }
  return out;
}

bool overlapsCmp(const Interval& a, const Interval& b, Comparator cmp) {
  if (isEmptyCmp(a, cmp) || isEmptyCmp(b, cmp)) return false;
  return !isEmptyCmp(intersectCmp(a, b, cmp), cmp);
}

bool adjacentCmp(const Interval& a, const Interval& b, Comparator cmp) {
  if (isEmptyCmp(a, cmp) || isEmptyCmp(b, cmp)) return false;
  if (!a.Max.empty() && !b.Min.empty() && cmp(a.Max, b.Min) == 0) return a.MaxInclusive != b.MinInclusive;
  if (!a.Min.empty() && !b.Max.empty() && cmp(a.Min, b.Max) == 0) return a.MinInclusive != b.MaxInclusive;
  return false;
}

std::optional<Interval> unionCmp(const Interval& a, const Interval& b, Comparator cmp) {
  if (isEmptyCmp(a, cmp)) return b;
  if (isEmptyCmp(b, cmp)) return a;
  if (!overlapsCmp(a, b, cmp) && !adjacentCmp(a, b, cmp)) return std::nullopt;
  Interval out;
  if (!a.Min.empty() && !b.Min.empty()) {
    int c = cmp(a.Min, b.Min);
    if (c < 0) {
      out.Min = a.Min, out.MinInclusive = a.MinInclusive;
    } else if (c > 0) {
      out.Min = b.Min, out.MinInclusive = b.MinInclusive;
    } else {
      out.Min = a.Min, out.MinInclusive = a.MinInclusive || b.MinInclusive;
    }
  }
  if (!a.Max.empty() && !b.Max.empty()) {
    int c = cmp(a.Max, b.Max);
    if (c > 0) {
      out.Max = a.Max, out.MaxInclusive = a.MaxInclusive;
    } else if (c < 0) {
      out.Max = b.Max, out.MaxInclusive = b.MaxInclusive;
    } else {
      out.Max = a.Max, out.MaxInclusive = a.MaxInclusive || b.MaxInclusive;
    }
  }
  return out;
}

std::string stringCmp(const Interval& i, Comparator cmp) {
  if (isEmptyCmp(i, cmp)) return "empty";
  if (i.IsUnbounded()) return "(-inf,+inf)";
  return fmt::format("{}{},{}{}", i.MinInclusive ? "[" : "(", i.Min.empty() ? std::string_view("-inf") : i.Min,
                     i.Max.empty() ? std::string_view("+inf") : i.Max, i.MaxInclusive ? "]" : ")");
}

}  // namespace detail

namespace {
Comparator plain() { return &CompareVersions; }
}  // namespace

bool Interval::IsEmpty() const { return detail::isEmptyCmp(*this, plain()); }
bool Interval::IsEmptyWithScheme(std::string_view scheme) const {
  return detail::isEmptyCmp(*this, compareFuncFor(scheme));
}
bool Interval::Contains(std::string_view version) const { return detail::containsCmp(*this, version, plain()); }
bool Interval::ContainsWithScheme(std::string_view version, std::string_view scheme) const {
  return detail::containsCmp(*this, version, compareFuncFor(scheme));
}
Interval Interval::Intersect(const Interval& other) const { return detail::intersectCmp(*this, other, plain()); }
Interval Interval::IntersectWithScheme(const Interval& other, std::string_view scheme) const {
  return detail::intersectCmp(*this, other, compareFuncFor(scheme));
}
bool Interval::Overlaps(const Interval& other) const { return detail::overlapsCmp(*this, other, plain()); }
bool Interval::OverlapsWithScheme(const Interval& other, std::string_view scheme) const {
  return detail::overlapsCmp(*this, other, compareFuncFor(scheme));
}
bool Interval::Adjacent(const Interval& other) const { return detail::adjacentCmp(*this, other, plain()); }
bool Interval::AdjacentWithScheme(const Interval& other, std::string_view scheme) const {
  return detail::adjacentCmp(*this, other, compareFuncFor(scheme));
}
std::optional<Interval> Interval::Union(const Interval& other) const {
  return detail::unionCmp(*this, other, plain());
}
std::optional<Interval> Interval::UnionWithScheme(const Interval& other, std::string_view scheme) const {
  return detail::unionCmp(*this, other, compareFuncFor(scheme));
}
std::string Interval::String() const { return detail::stringCmp(*this, plain()); }
std::string Interval::StringWithScheme(std::string_view scheme) const {
  return detail::stringCmp(*this, compareFuncFor(scheme));
}

}  // namespace tarnwick::vers
