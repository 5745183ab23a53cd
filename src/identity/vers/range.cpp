#include "identity/vers/range.h"

#include <algorithm>

#include "identity/vers/schemes/composer.h"
#include "identity/vers/schemes/pypi.h"
#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace detail {
namespace {

// Equality of two parsed records with the local labels left out.
bool equalIgnoringLocal(pep440Version a, pep440Version b) {
  a.local = {};
  b.local = {};
  return comparePEP440(a, b) == 0;
}

bool sameEpochAndRelease(const pep440Version& a, const pep440Version& b) {
  return cmpNumStr(a.epoch, b.epoch) == 0 && cmpPEP440Release(a.release, b.release) == 0;
}

// The concatenation rule of combined ranges: each operand's raw list, or its
// intervals when it has none.
std::vector<Interval> concatRaw(const Range& a, const Range& b) {
  std::vector<Interval> out;
  const auto& ra = a.RawConstraints.empty() ? a.Intervals : a.RawConstraints;
  const auto& rb = b.RawConstraints.empty() ? b.Intervals : b.RawConstraints;
  out.reserve(ra.size() + rb.size());
  out.insert(out.end(), ra.begin(), ra.end());
  out.insert(out.end(), rb.begin(), rb.end());
  return out;
}

// The release part of a RubyGems version: its leading numeric segments, up
// to the first word ("7.1.0.RC1" -> 7.1.0). No value when the version has no
// word (it is its own release) or starts with one.
std::optional<std::string> gemRelease(std::string_view x) {
  std::vector<gemSegment> segs = parseGemRawSegments(x);
  size_t n = 0;
  while (n < segs.size() && segs[n].num) n++;
  if (n == 0 || n == segs.size()) return std::nullopt;
  std::string out;
  for (size_t k = 0; k < n; k++) {
    if (k) out += '.';
    out += segs[k].value;
  }
  return out;
}

bool rangeEmptyCmp(const Range& r, Comparator cmp) {
  for (const Interval& i : r.Intervals) {
    if (!isEmptyCmp(i, cmp)) return false;
  }
  return true;
}

}  // namespace

bool pep440SpecifierEqual(std::string_view x, std::string_view spec) {
  auto px = parsePEP440(x);
  auto ps = parsePEP440(spec);
  if (!px || !ps) return comparePyPI(x, spec) == 0;
  if (cmpNumStr(px->epoch, ps->epoch) != 0) return false;
  if (cmpPEP440Release(px->release, ps->release) != 0) return false;
  if (cmpPEP440Pre(*px, *ps) != 0 || cmpPEP440Post(*px, *ps) != 0 || cmpPEP440Dev(*px, *ps) != 0) return false;
  if (!ps->hasLocal()) return true;
  return cmpPEP440Local(*px, *ps) == 0;
}

bool pypiIntervalContains(const Interval& i, std::string_view x) {
  if (!i.Min.empty() && !i.Max.empty() && i.MinInclusive && i.MaxInclusive && comparePyPI(i.Min, i.Max) == 0) {
    return pep440SpecifierEqual(x, i.Min);
  }
  auto px = parsePEP440(x);
  if (!px) return false;
  // A bound written without a local label matches every local build of a
  // version as that version: <=2.0.1 holds 2.0.1+cu118. Each bound is read
  // on its own, since an intersection may join bounds of both kinds.
  pep440Version pub = *px;
  pub.local = {};
  auto against = [&](const std::string& text, const std::optional<pep440Version>& bound) {
    if (!bound) return comparePyPI(x, text);
    return comparePEP440(bound->hasLocal() ? *px : pub, *bound);
  };
  std::optional<pep440Version> lo, hi;
  if (!i.Min.empty()) {
    lo = parsePEP440(i.Min);
    int c = against(i.Min, lo);
    if (i.MinInclusive ? c < 0 : c <= 0) return false;
  }
  if (!i.Max.empty()) {
    hi = parsePEP440(i.Max);
    int c = against(i.Max, hi);
    if (i.MaxInclusive ? c > 0 : c >= 0) return false;
  }
  if (lo && !i.MinInclusive) {
    // The local versions and post-releases of an excluded lower bound stay
    // out: >1.0 means "after every 1.0 build", not 1.0+local or 1.0.post1.
    if (pep440SpecifierEqual(x, i.Min)) return false;
    if (px->hasPost) {
      pep440Version base = *px;
      base.hasPost = false, base.postNum = {};
      base.hasDev = false, base.devNum = {};
      if (equalIgnoringLocal(base, *lo)) return false;
    }
  }
  if (!hi || i.MaxInclusive) return true;
  const pep440Version& v = *hi;
  // <2.0 keeps the prereleases of 2.0 out unless the bound names one itself.
  if (!v.hasPre && !v.hasPost && !v.hasDev && sameEpochAndRelease(*px, v) && (px->hasPre || px->hasDev)) {
    return false;
  }
  if (px->hasDev) {
    pep440Version base = *px;
    base.hasDev = false, base.devNum = {};
    if (equalIgnoringLocal(base, v)) return false;
  }
  return true;
}

bool composerIntervalContains(const Interval& i, std::string_view x) {
  bool bx = isComposerBranchVersion(x), bmin = isComposerBranchVersion(i.Min), bmax = isComposerBranchVersion(i.Max);
  if (!bx && !bmin && !bmax) return containsCmp(i, x, &compareComposer);
  if (i.Min.empty() && i.Max.empty()) return true;
  return bx && bmin && bmax && i.MinInclusive && i.MaxInclusive && i.Min == i.Max && x == i.Min;
}

bool semverIntervalAllowsPrerelease(const Interval& i, std::string_view x) {
  auto px = ParseVersion(x);
  if (!px) return false;
  const VersionInfo& v = **px;
  if (v.Prerelease.empty()) return true;
  for (const std::string* bound : {&i.Min, &i.Max}) {
    if (bound->empty()) continue;
    auto pb = ParseVersion(*bound);
    if (!pb) continue;
    const VersionInfo& b = **pb;
    if (!b.Prerelease.empty() && b.MajorText == v.MajorText && b.MinorText == v.MinorText &&
        b.PatchText == v.PatchText) {
      return true;
    }
  }
  return false;
}

std::vector<Interval> mergeIntervals(std::vector<Interval> intervals, Comparator cmp) {
  if (intervals.size() < 2) return intervals;
  std::erase_if(intervals, [&](const Interval& i) { return isEmptyCmp(i, cmp); });
  if (intervals.empty()) return intervals;
  // A stable merge sort: it never reads outside the list even when a
  // comparator's fallback order is not transitive, which std::sort needs.
  std::stable_sort(intervals.begin(), intervals.end(), [&](const Interval& a, const Interval& b) {
    if (a.Min.empty() != b.Min.empty()) return a.Min.empty();
    int c = a.Min.empty() ? 0 : cmp(a.Min, b.Min);
    if (c != 0) return c < 0;
    return a.MinInclusive && !b.MinInclusive;
  });
  std::vector<Interval> out;
  out.reserve(intervals.size());
  out.push_back(std::move(intervals[0]));
  for (size_t k = 1; k < intervals.size(); k++) {
    Interval& last = out.back();
    if (overlapsCmp(last, intervals[k], cmp) || adjacentCmp(last, intervals[k], cmp)) {
      if (auto joined = unionCmp(last, intervals[k], cmp)) {
        last = std::move(*joined);
        continue;
      }
    }
    out.push_back(std::move(intervals[k]));
  }
  return out;
}

}  // namespace detail

bool Range::Contains(std::string_view x) const {
  Comparator cmp = compareFuncFor(Scheme);
  const bool npm = Scheme == "npm", cargo = Scheme == "cargo";
  const bool pypi = Scheme == "pypi", composer = Scheme == "composer";
  if (Scheme == "bazel" && !validVersionForScheme(x, "bazel")) return false;
  // Cargo orders build metadata, but a requirement never looks at it.
  if (cargo) cmp = &detail::compareSemver;
  if ((npm || cargo) && !ParseVersion(x)) return false;
  for (const std::string& e : Exclusions) {
    bool equal;
    if (pypi) {
      equal = detail::pep440SpecifierEqual(x, e);
    } else if (composer && (detail::isComposerBranchVersion(x) || detail::isComposerBranchVersion(e))) {
      equal = x == e;
    } else {
      equal = cmp(x, e) == 0;
    }
    if (equal) return false;
  }
  for (const Interval& i : Intervals) {
    bool in;
    if (pypi) {
      in = detail::pypiIntervalContains(i, x);
    } else if (composer) {
      in = detail::composerIntervalContains(i, x);
    } else {
      in = detail::containsCmp(i, x, cmp);
      if (in && i.MaxOnRelease && !i.Max.empty()) {
        if (auto release = detail::gemRelease(x)) {
          int c = cmp(*release, i.Max);
          in = i.MaxInclusive ? c <= 0 : c < 0;
        }
      }
    }
    if (in && (npm || cargo) && !detail::semverIntervalAllowsPrerelease(i, x)) in = false;
    if (in) return true;
  }
  return false;
}

bool Range::isEmptyFor(std::string_view scheme) const { return detail::rangeEmptyCmp(*this, compareFuncFor(scheme)); }

std::optional<std::string> Range::MinimumVersion() const {
  Comparator cmp = compareFuncFor(Scheme);
  const std::string* best = nullptr;
  for (const Interval& i : Intervals) {
    if (detail::isEmptyCmp(i, cmp)) continue;
    if (i.Min.empty()) return std::nullopt;
    bool point = !i.Max.empty() && i.MinInclusive && i.MaxInclusive && cmp(i.Max, i.Min) == 0;
    if (point && !Contains(i.Min)) continue;
    if (best == nullptr || cmp(i.Min, *best) < 0) best = &i.Min;
  }
  if (best != nullptr && Contains(*best)) return *best;
  return std::nullopt;
}

std::optional<std::string> MinimumVersion(const Range* r) {
  if (r == nullptr) return std::nullopt;
  return r->MinimumVersion();
}

Range Range::Union(const Range& other) const {
  const std::string& scheme = Scheme.empty() ? other.Scheme : Scheme;
  Comparator cmp = compareFuncFor(scheme);
  if (detail::rangeEmptyCmp(*this, cmp)) {
    Range out = other;
    out.Scheme = scheme;
    return out;
  }
  if (detail::rangeEmptyCmp(other, cmp)) {
    Range out = *this;
    out.Scheme = scheme;
    return out;
  }
  // Both operands are read under the chosen scheme; copy only the side
  // whose own scheme differs (and only when it has exclusions to test).
  auto under = [&](const Range& r, std::optional<Range>& copy) -> const Range& {
    if (r.Scheme == scheme) return r;
    copy = r;
    copy->Scheme = scheme;
    return *copy;
  };
  std::optional<Range> ca, cb;
  const Range& a = other.Exclusions.empty() ? *this : under(*this, ca);
  const Range& b = Exclusions.empty() ? other : under(other, cb);
  Range out;
  out.Scheme = scheme;
  std::vector<Interval> all = Intervals;
  all.insert(all.end(), other.Intervals.begin(), other.Intervals.end());
  out.Intervals = detail::mergeIntervals(std::move(all), cmp);
  // An exclusion survives only where the other side does not cover it.
  for (const std::string& e : Exclusions) {
    if (!b.Contains(e)) out.Exclusions.push_back(e);
  }
  for (const std::string& e : other.Exclusions) {
    if (a.Contains(e)) continue;
    bool dup = false;
    for (size_t k = 0; k < out.Exclusions.size() && !dup; k++) dup = cmp(out.Exclusions[k], e) == 0;
    if (!dup) out.Exclusions.push_back(e);
  }
  out.RawConstraints = detail::concatRaw(*this, other);
  return out;
}

Range Range::Intersect(const Range& other) const {
  const std::string& scheme = Scheme.empty() ? other.Scheme : Scheme;
  Comparator cmp = compareFuncFor(scheme);
  Range out;
  out.Scheme = scheme;
  out.RawConstraints = detail::concatRaw(*this, other);
  if (detail::rangeEmptyCmp(*this, cmp) || detail::rangeEmptyCmp(other, cmp)) return out;
  std::vector<Interval> kept;
  for (const Interval& a : Intervals) {
    for (const Interval& b : other.Intervals) {
      Interval i = detail::intersectCmp(a, b, cmp);
      if (!detail::isEmptyCmp(i, cmp)) kept.push_back(std::move(i));
    }
  }
  out.Intervals = detail::mergeIntervals(std::move(kept), cmp);
  out.Exclusions = Exclusions;
  for (const std::string& e : other.Exclusions) {
    bool dup = false;
    for (size_t k = 0; k < out.Exclusions.size() && !dup; k++) dup = cmp(out.Exclusions[k], e) == 0;
    if (!dup) out.Exclusions.push_back(e);
  }
  return out;
}

Range Range::Exclude(std::string_view version) const {
  if (!Contains(version)) return *this;
  Range out = *this;
  out.Exclusions.emplace_back(version);
  return out;
}

}  // namespace tarnwick::vers
