/*
 * Parses Dart pub constraint text into ranges tagged "pub". parsePubRange is the entry point. It
 * accepts "any" as every version, fails on empty text and rejects ",", "|", "*" and "!=". A "^"
 * operand goes to parsePubCaretRange. Other text is split by tokenizePubConstraints, even when
 * operator-version pairs run together. Each token becomes one interval through parsePubConstraint,
 * and the intervals are intersected. adjustPubExclusiveUpperBounds then moves each plain exclusive
 * upper bound below the first prerelease of that release, and updates the matching raw constraints
 * with it.
 */
#include "identity/vers/native/pub.h"

#include "identity/vers/constraint.h"
#include "identity/vers/parser.h"
#include "identity/vers/range_text.h"
#include "identity/vers/schemes/pub.h"
#include "identity/vers/semver.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {
namespace {

using namespace rangetext;

bool hasPreOrBuild(std::string_view v) { return v.find_first_of("-+") != std::string_view::npos; }
bool hasPre(std::string_view v) { return !splitPub(v).pre.empty(); }

Range pubRange(Interval i) { return Range{{std::move(i)}, {}, {}, "pub"}; }

}  // namespace

// ">=1.0.0<2.0.0" and ">=1.0.0 <2.0.0" both give [">=1.0.0", "<2.0.0"]. A token with no operator
// is a bare version.
base::Result<std::vector<std::string>> tokenizePubConstraints(std::string_view text) {
  std::string_view whole = trimSpace(text);
  std::string_view rest = whole;
  std::vector<std::string> tokens;
  while (!rest.empty()) {
    std::string_view op = leadingOperator(rest);
    if (op == "=" || op == "!=") return base::Failf("unsupported pub operator: {}", op);
    rest = trimSpace(rest.substr(op.size()));
    size_t n = pubVersionPrefixLen(rest);
    if (n == 0) return base::Failf("invalid pub constraint: {}", whole);
    tokens.push_back(std::string(op) + std::string(rest.substr(0, n)));
    rest = trimSpace(rest.substr(n));
  }
  return tokens;
}

base::Result<Range> parsePubConstraint(std::string_view token) {
  std::string_view t = trimSpace(token);
  std::string_view op = leadingOperator(t);
  if (op == "=" || op == "!=") return base::Failf("unsupported pub operator: {}", op);
  std::string_view version = trimSpace(t.substr(op.size()));
  if (!validPubVersion(version)) return base::Failf("invalid pub version: {}", version);
  auto c = parseConstraintWithScheme(t, "pub");
  if (!c) return base::Fail(c.error());
  auto [interval, ok] = c->ToInterval();
  if (!ok) return base::Failf("invalid pub constraint: {}", t);
  return pubRange(std::move(interval));
}

// Major is compared as a number, so "00" counts as zero. "^1.2.3" ends below 2.0.0-0, while
// "^0.2.3" and "^0.0.3" both end below 0.3.0-0 and 0.1.0-0 respectively.
base::Result<Range> parsePubCaretRange(std::string_view version) {
  auto v = parseSemverValue(version);
  if (!v) return base::Failf("invalid pub caret version: {}", version);
  std::string upper;
  if (cmpNumStr(v->major, "0") != 0) {
    upper = incNumStr(v->major) + ".0.0-0";
  } else {
    upper = "0." + incNumStr(v->minor) + ".0-0";
  }
  return pubRange(Interval{std::string(version), std::move(upper), true, false});
}

// ">=1.0.0 <2.0.0" yields true (Max becomes 2.0.0-0), and so does ">=1.0.0-dev <2.0.0", since
// their patch lines differ. ">=2.0.0-dev <2.0.0" yields false.
bool pubUpperNeedsFirstPrerelease(const Interval& i) {
  if (i.Max.empty() || i.MaxInclusive || !validPubVersion(i.Max) || hasPreOrBuild(i.Max)) return false;
  if (i.Min.empty() || !validPubVersion(i.Min) || !hasPre(i.Min)) return true;
  // A range that starts at a prerelease of the very release it stops below
  // (>=2.0.0-dev <2.0.0) means those prereleases: keep its bound.
  pubParts lo = splitPub(i.Min), hi = splitPub(i.Max);
  return cmpNumStr(lo.major, hi.major) != 0 || cmpNumStr(lo.minor, hi.minor) != 0 ||
         cmpNumStr(lo.patch, hi.patch) != 0;
}

Range adjustPubExclusiveUpperBounds(Range r) {
  for (Interval& i : r.Intervals) {
    if (!pubUpperNeedsFirstPrerelease(i)) continue;
    std::string old = i.Max;
    i.Max += "-0";
    // Only raw constraints that were exclusive at the old bound move with it, so the raw and
    // effective readings stay paired.
    for (Interval& raw : r.RawConstraints) {
      if (raw.Max == old && !raw.MaxInclusive) raw.Max = i.Max;
    }
  }
  return r;
}

base::Result<Range> parsePubRange(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t == "any") return pubRange(Interval{});
  if (t.empty()) return base::Fail(ErrEmptyPubConstraint);
  if (t.find_first_of(",|*") != std::string_view::npos || hasSubstr(t, "!=")) {
    return base::Failf("unsupported pub constraint: {}", t);
  }
  if (t[0] == '^') {
    std::string_view rest = trimSpace(t.substr(1));
    if (!validPubVersion(rest)) return base::Failf("invalid pub caret version: {}", rest);
    return parsePubCaretRange(rest);
  }
  auto tokens = tokenizePubConstraints(t);
  if (!tokens) return base::Fail(tokens.error());
  auto combined = intersectEach(*tokens, [](const std::string& token) { return parsePubConstraint(token); });
  if (!combined) return combined;
  combined->Scheme = "pub";
  return adjustPubExclusiveUpperBounds(std::move(*combined));
}

}  // namespace tarnwick::vers::detail
