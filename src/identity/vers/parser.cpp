/*
 * Turns a range text in an ecosystem's own syntax into a Range: ParseNative first refuses texts
 * over the byte or term limits, then parseNative picks a parser by exact scheme name, and the
 * scheme is stamped on the result. Names without their own syntax fall to the generic comparator
 * list, which splits on "|", keeps "!=" items as exclusions and joins neighbouring one-sided
 * intervals into bounded ones. The small shapes and the OR-list union here are shared by the
 * per-ecosystem parsers.
 */
#include "identity/vers/parser.h"

#include <algorithm>

#include "identity/vers/native/composer.h"
#include "identity/vers/native/pub.h"
#include "identity/vers/range_text.h"
#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace detail {

using namespace rangetext;

Range singleIntervalRange(Interval i) { return Range{{std::move(i)}, {}, {}, {}}; }

// An exclusion range is one unbounded interval with a single version left out, so every other
// version stays in.
Range exclusionRange(std::string version) { return Range{{Interval{}}, {std::move(version)}, {}, {}}; }

base::Result<Range> comparatorRange(std::string_view text) {
  auto c = parseConstraintWithScheme(text, "");
  if (!c) return base::Fail(c.error());
  auto [interval, ok] = c->ToInterval();
  // A false flag from ToInterval, the "!=" case, becomes an exclusion rather than an interval.
  if (!ok) return exclusionRange(std::move(c->Version));
  return singleIntervalRange(std::move(interval));
}

// The upper bound bumps the major when the text has at most one dot, else the minor: "2.2" gives
// [2.2, 3.0) and "2.2.3" gives [2.2.3, 2.3). incNumStr works on the digit text, so long numbers do
// not overflow; the numeric fallback is taken only when the parsed field is negative.
base::Result<Range> parsePessimisticRange(std::string_view v) {
  auto parsed = ParseVersion(v);
  if (!parsed) return base::Fail(parsed.error());
  const VersionInfo& p = **parsed;
  std::string upper;
  if (std::count(v.begin(), v.end(), '.') <= 1) {
    upper = (p.Major >= 0 ? incNumStr(p.MajorText) : std::to_string(p.Major + 1)) + ".0";
  } else {
    upper = p.MajorText + "." + (p.Minor >= 0 ? incNumStr(p.MinorText) : std::to_string(p.Minor + 1));
  }
  return singleIntervalRange(Interval{std::string(v), std::move(upper), true, false});
}

// Counts maximal runs of bytes that are neither white space nor separator or operator characters.
// Dots are not separators, so ">=1.0, <2.0" has two terms ("1.0" and "2.0") and "||" has none.
size_t countRangeTerms(std::string_view text) {
  size_t terms = 0;
  bool inTerm = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t space = spaceLenAt(text, i);
    bool separator = space > 0 || std::string_view("|,<>=!^~()[]").find(text[i]) != std::string_view::npos;
    if (!separator && !inTerm) terms++;
    inTerm = !separator;
    i += space > 0 ? space : 1;
  }
  return terms;
}

Range unionAlternatives(const std::vector<Range>& alternatives, Comparator cmp) {
  Range out;
  std::vector<Interval> all;
  for (const Range& r : alternatives) {
    all.insert(all.end(), r.Intervals.begin(), r.Intervals.end());
    // An alternative without raw constraints contributes its intervals to the raw list instead.
    const auto& raw = r.RawConstraints.empty() ? r.Intervals : r.RawConstraints;
    out.RawConstraints.insert(out.RawConstraints.end(), raw.begin(), raw.end());
  }
  out.Intervals = mergeIntervals(std::move(all), cmp);
  // A version excluded by one alternative is still in the union when another
  // alternative holds it ("!=1.0 or >=2.0" leaves out 1.0 only).
  for (size_t k = 0; k < alternatives.size(); k++) {
    for (const std::string& e : alternatives[k].Exclusions) {
      bool held = false;
      // Contains reads each other alternative under its own scheme and exclusions.
      for (size_t j = 0; j < alternatives.size() && !held; j++) held = j != k && alternatives[j].Contains(e);
      if (held) continue;
      bool dup = false;
      // Duplicates are matched by exact text, so "1.0" and "1.0.0" are both kept.
      for (size_t m = 0; m < out.Exclusions.size() && !dup; m++) dup = out.Exclusions[m] == e;
      if (!dup) out.Exclusions.push_back(e);
    }
  }
  return out;
}

// Only neighbours are paired, and a used pair is skipped: ">=1.0|<2.0|>=3.0" gives [1.0, 2.0) and
// [3.0, ∞). When a pair's intersection is empty, as in "<1.0|>=2.0", both intervals are kept as
// they are.
std::optional<Range> intersectConsecutiveIntervals(const std::vector<Interval>& intervals, std::string_view scheme) {
  if (intervals.empty()) return std::nullopt;
  Range out;
  if (intervals.size() == 1) {
    out.Intervals = intervals;
    return out;
  }
  Comparator cmp = compareFuncFor(scheme);
  auto lowerOnly = [](const Interval& i) { return !i.Min.empty() && i.Max.empty(); };
  auto upperOnly = [](const Interval& i) { return i.Min.empty() && !i.Max.empty(); };
  size_t i = 0;
  while (i < intervals.size()) {
    if (i + 1 < intervals.size()) {
      const Interval& a = intervals[i];
      const Interval& b = intervals[i + 1];
      if ((lowerOnly(a) && upperOnly(b)) || (upperOnly(a) && lowerOnly(b))) {
        Interval both = intersectCmp(a, b, cmp);
        if (!isEmptyCmp(both, cmp)) {
          out.Intervals.push_back(std::move(both));
          i += 2;
          continue;
        }
      }
    }
    out.Intervals.push_back(intervals[i]);
    i++;
  }
  return out;
}

base::Result<Range> parseConstraints(std::string_view text, std::string_view scheme) {
  std::vector<Interval> intervals;
  std::vector<std::string> exclusions;
  size_t start = 0;
  // Looping while start is at most the size reads the piece after the last "|"; start = bar + 1
  // then passes the size and ends it.
  while (start <= text.size()) {
    size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) bar = text.size();
    std::string_view piece = trimSpace(text.substr(start, bar - start));
    start = bar + 1;
    // Empty pieces, as in "a||b" or a trailing "|", are skipped, not errors.
    if (piece.empty()) continue;
    auto c = parseConstraintWithScheme(piece, scheme);
    if (!c) return base::Fail(c.error());
    if (scheme == "bazel" && !validVersionForScheme(c->Version, "bazel")) {
      return base::Failf("invalid {} version: {}", scheme, c->Version);
    }
    if (c->Operator == "!=") {
      exclusions.push_back(std::move(c->Version));
      continue;
    }
    // The ok flag is not needed here because "!=" items were handled above.
    intervals.push_back(c->ToInterval().first);
  }
  Range out;
  if (auto r = intersectConsecutiveIntervals(intervals, scheme)) {
    out = std::move(*r);
  } else if (!exclusions.empty()) {
    out.Intervals.push_back(Interval{});
  }
  out.Exclusions = std::move(exclusions);
  out.Scheme = std::string(scheme);
  return out;
}

base::Result<Range> parseExactList(std::string_view text, std::string_view scheme) {
  Range out;
  for (std::string_view item : splitAll(text, ",")) {
    item = trimSpace(item);
    // An empty item, from ",," or a trailing comma, fails the whole list.
    if (item.empty()) return base::Failf("empty {} version", scheme);
    if (!validVersionForScheme(item, scheme)) return base::Failf("invalid {} version: {}", scheme, item);
    out.Intervals.push_back(Interval{std::string(item), std::string(item), true, true});
  }
  out.Scheme = std::string(scheme);
  return out;
}

base::Result<Range> parseNative(std::string_view text, std::string_view scheme) {
  if (scheme == "npm") return parseNpmRange(text);
  if (scheme == "cargo") return parseCargoRange(text);
  if (scheme == "gem" || scheme == "rubygems") return parseGemRange(text);
  if (scheme == "pypi") return parsePypiRange(text);
  if (scheme == "maven" || scheme == "nuget") return parseMavenRange(text);
  if (scheme == "go" || scheme == "golang") return parseGoRange(text);
  if (scheme == "hex" || scheme == "elixir") return parseHexRange(text);
  if (scheme == "deb" || scheme == "debian") return parseDebianRange(text);
  if (scheme == "conan") return parseConanRange(text);
  if (scheme == "nginx") return parseNginxRange(text);
  if (scheme == "composer") return parseComposerRange(text);
  if (scheme == "pub") return parsePubRange(text);
  if (scheme == "openssl") return parseExactList(text, "openssl");
  // Any name not matched above, including other letter cases, gets the generic comparator list.
  return parseConstraints(text, scheme);
}

}  // namespace detail

base::Result<Range> ParseNative(std::string_view text, std::string_view scheme) {
  if (text.size() > kMaxRangeBytes) {
    return base::Failf("{}: {} bytes (at most {})", ErrRangeTooLarge, text.size(), kMaxRangeBytes);
  }
  // Both limits are checked before any parser runs, so the quadratic combining work never starts
  // on oversized input.
  if (size_t terms = detail::countRangeTerms(text); terms > kMaxRangeTerms) {
    return base::Failf("{}: {} terms (at most {})", ErrRangeTooLarge, terms, kMaxRangeTerms);
  }
  auto r = detail::parseNative(text, scheme);
  if (!r) return r;
  r->Scheme = std::string(scheme);
  return r;
}

}  // namespace tarnwick::vers
