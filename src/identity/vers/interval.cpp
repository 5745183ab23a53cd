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

namespace {

// Sets out to the bound of a or b that the comparison picks when both are
// present: a's when cmp(a, b) has the sign keepA, b's on the opposite sign,
// and on a tie a's text with the two flags joined by `both` (intersection:
// both flags must hold) or by either (union: one flag is enough). Returns
// which was picked: 1 a, -1 b, 0 a tie.
int pickBound(const std::string& a, bool aIncl, const std::string& b, bool bIncl, int keepA, bool both,
              Comparator cmp, std::string& out, bool& outIncl) {
  int c = cmp(a, b);
  if (c == 0) {
    out = a, outIncl = both ? aIncl && bIncl : aIncl || bIncl;
    return 0;
  }
  if ((c > 0) == (keepA > 0)) {
    out = a, outIncl = aIncl;
    return 1;
  }
  out = b, outIncl = bIncl;
  return -1;
}

// The release mark of the upper bound pickBound chose; on a tie the
// stricter reading for an intersection, the looser one for a union.
bool pickedOnRelease(int picked, const Interval& a, const Interval& b, bool both) {
  if (picked > 0) return a.MaxOnRelease;
  if (picked < 0) return b.MaxOnRelease;
  return both ? a.MaxOnRelease || b.MaxOnRelease : a.MaxOnRelease && b.MaxOnRelease;
}

}  // namespace

Interval intersectCmp(const Interval& a, const Interval& b, Comparator cmp) {
  if (isEmptyCmp(a, cmp) || isEmptyCmp(b, cmp)) return emptyInterval();
  // An absent bound does not narrow: the other side's bound stands (none,
  // flag false, when both lack one).
  Interval out;
  if (a.Min.empty() || b.Min.empty()) {
    const Interval& side = a.Min.empty() ? b : a;
    out.Min = side.Min, out.MinInclusive = !side.Min.empty() && side.MinInclusive;
  } else {
    pickBound(a.Min, a.MinInclusive, b.Min, b.MinInclusive, +1, true, cmp, out.Min, out.MinInclusive);
  }
  if (a.Max.empty() || b.Max.empty()) {
    const Interval& side = a.Max.empty() ? b : a;
    out.Max = side.Max, out.MaxInclusive = !side.Max.empty() && side.MaxInclusive;
    out.MaxOnRelease = !side.Max.empty() && side.MaxOnRelease;
  } else {
    int picked = pickBound(a.Max, a.MaxInclusive, b.Max, b.MaxInclusive, -1, true, cmp, out.Max, out.MaxInclusive);
    out.MaxOnRelease = pickedOnRelease(picked, a, b, true);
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
  // An absent bound on either side leaves the union open on that side.
  Interval out;
  if (!a.Min.empty() && !b.Min.empty()) {
    pickBound(a.Min, a.MinInclusive, b.Min, b.MinInclusive, -1, false, cmp, out.Min, out.MinInclusive);
  }
  if (!a.Max.empty() && !b.Max.empty()) {
    int picked = pickBound(a.Max, a.MaxInclusive, b.Max, b.MaxInclusive, +1, false, cmp, out.Max, out.MaxInclusive);
    out.MaxOnRelease = pickedOnRelease(picked, a, b, false);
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
