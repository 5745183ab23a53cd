/*
 * Reads and orders Dart Pub versions and parses Pub constraint texts into ranges.
 * pubVersionPrefixLen scans a version off the front of a text; validPubVersion requires the scan
 * to cover the whole text, and only then does splitPub cut it into views for comparePub.
 * parsePubRange rejects unsupported syntax, handles a caret text directly, and otherwise tokenizes
 * into operator-plus-version tokens, intersects their intervals left to right, and finally moves
 * plain exclusive upper bounds down to their first prerelease.
 */
#include "identity/vers/pub.h"

#include "identity/vers/constraint.h"
#include "identity/vers/parser.h"
#include "identity/vers/range_text.h"
#include "identity/vers/semver.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {
namespace {

using namespace rangetext;

bool isIdentChar(char c) { return isDigit(c) || isAlpha(c) || c == '-'; }

// Scans "[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*" from i; returns the end, or i when
// not even one identifier starts there.
size_t scanIdentifiers(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && isIdentChar(s[j])) j++;
  if (j == i) return i;
  // A dot is taken only when an identifier character follows it, so "dev.1." stops before the
  // trailing dot; from 0, "alpha.1+b" ends at 7.
  while (j + 1 < s.size() && s[j] == '.' && isIdentChar(s[j + 1])) {
    j++;
    while (j < s.size() && isIdentChar(s[j])) j++;
  }
  return j;
}

size_t scanDigits(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) i++;
  return i;
}

// The parts of a valid Pub version, as views into it.
struct pubParts {
  std::string_view major, minor, patch, pre, build;
};

// Assumes a valid version: each a + 1 skips a dot. For "1.2.3-beta.1+7" this gives 1, 2, 3, pre
// "beta.1" and build "7"; for "1.2.3+7" the core is empty, so pre stays empty.
pubParts splitPub(std::string_view v) {
  pubParts p;
  size_t a = scanDigits(v, 0);
  p.major = v.substr(0, a);
  size_t b = scanDigits(v, a + 1);
  p.minor = v.substr(a + 1, b - a - 1);
  size_t c = scanDigits(v, b + 1);
  p.patch = v.substr(b + 1, c - b - 1);
  std::string_view rest = v.substr(c);
  size_t plus = rest.find('+');
  std::string_view core = rest.substr(0, plus);
  // A non-empty core always starts with "-", which substr(1) drops.
  if (!core.empty()) p.pre = core.substr(1);
  if (plus != std::string_view::npos) p.build = rest.substr(plus + 1);
  return p;
}

bool hasPreOrBuild(std::string_view v) { return v.find_first_of("-+") != std::string_view::npos; }
bool hasPre(std::string_view v) { return !splitPub(v).pre.empty(); }

Range pubRange(Interval i) { return Range{{std::move(i)}, {}, {}, "pub"}; }

}  // namespace

// Needs three dot-separated digit groups from the start, else 0. For "1.2.3-dev <2.0.0" it returns
// 9: the digits end at 5, then "-dev" runs to the space.
size_t pubVersionPrefixLen(std::string_view s) {
  size_t i = 0;
  for (int part = 0; part < 3; part++) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return 0;
      i++;
    }
    size_t j = scanDigits(s, i);
    if (j == i) return 0;
    i = j;
  }
  // The optional groups give way when no identifier follows their sign, the
  // way the greedy pattern backs off.
  if (i < s.size() && s[i] == '-') {
    size_t j = scanIdentifiers(s, i + 1);
    // A bare sign such as "1.2.3-" is left unconsumed, so validPubVersion rejects that text.
    if (j > i + 1) i = j;
  }
  if (i < s.size() && s[i] == '+') {
    size_t j = scanIdentifiers(s, i + 1);
    if (j > i + 1) i = j;
  }
  return i;
}

std::string_view pubBuildIdentifier(std::string_view v) {
  size_t plus = v.find('+');
  return plus == std::string_view::npos ? std::string_view() : v.substr(plus + 1);
}

// The pattern's identifier rules already make every Pub version semver-like.
bool validPubVersion(std::string_view v) {
  // Without the empty test an empty text would pass, since its prefix length 0 equals its size.
  if (v.empty() || v[0] == 'v' || v[0] == 'V') return false;
  return pubVersionPrefixLen(v) == v.size();
}

int comparePub(std::string_view a, std::string_view b) {
  // If either side is not a valid Pub version, the generic comparison decides.
  if (!validPubVersion(a) || !validPubVersion(b)) return CompareVersions(a, b);
  pubParts pa = splitPub(a), pb = splitPub(b);
  if (int c = cmpNumStr(pa.major, pb.major)) return c;
  if (int c = cmpNumStr(pa.minor, pb.minor)) return c;
  if (int c = cmpNumStr(pa.patch, pb.patch)) return c;
  if (int c = compareSemverPrereleaseStrings(pa.pre, pb.pre)) return c;
  // Unlike semver, Pub orders build metadata: a build is above its release.
  if (pa.build.empty() && pb.build.empty()) return 0;
  if (pa.build.empty()) return -1;
  if (pb.build.empty()) return 1;
  // Two builds are ordered by the prerelease identifier rules, so 1.0.0+2 sorts below 1.0.0+10.
  return compareSemverPrereleaseStrings(pa.build, pb.build);
}

// ">=1.0.0 <2.0.0" yields ">=1.0.0" and "<2.0.0"; space between tokens is optional because the
// version scan stops at the next operator. "=" and "!=" fail here as well as in
// parsePubConstraint.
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
  // The version is checked under Pub's own rules before the generic constraint parser sees it.
  if (!validPubVersion(version)) return base::Failf("invalid pub version: {}", version);
  auto c = parseConstraintWithScheme(t, "pub");
  if (!c) return base::Fail(c.error());
  auto [interval, ok] = c->ToInterval();
  if (!ok) return base::Failf("invalid pub constraint: {}", t);
  return pubRange(std::move(interval));
}

// A nonzero major bounds below the next major, otherwise below the next minor: ^1.2.3 gives
// [1.2.3, 2.0.0-0) and ^0.4.1 gives [0.4.1, 0.5.0-0). The "-0" suffix keeps the next release's
// prereleases out.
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

bool pubUpperNeedsFirstPrerelease(const Interval& i) {
  // Only an exclusive upper bound that is a plain valid release qualifies; bounds already carrying
  // "-" or "+" are left as written.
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
    // Matching exclusive raw constraints are rewritten too, so the raw list agrees with the
    // intervals: "<2.0.0" becomes "<2.0.0-0" in both, keeping 2.0.0-beta out.
    i.Max += "-0";
    for (Interval& raw : r.RawConstraints) {
      if (raw.Max == old && !raw.MaxInclusive) raw.Max = i.Max;
    }
  }
  return r;
}

base::Result<Range> parsePubRange(std::string_view text) {
  std::string_view t = trimSpace(text);
  // "any" is tested before emptiness and gives the unbounded Pub range.
  if (t == "any") return pubRange(Interval{});
  if (t.empty()) return base::Fail(ErrEmptyPubConstraint);
  if (t.find_first_of(",|*") != std::string_view::npos || hasSubstr(t, "!=")) {
    return base::Failf("unsupported pub constraint: {}", t);
  }
  // A caret is accepted only as the whole text; "^1.0.0 <1.5.0" fails because the rest is not one
  // version. Its upper bound already ends in "-0", so it skips the adjustment.
  if (t[0] == '^') {
    std::string_view rest = trimSpace(t.substr(1));
    if (!validPubVersion(rest)) return base::Failf("invalid pub caret version: {}", rest);
    return parsePubCaretRange(rest);
  }
  auto tokens = tokenizePubConstraints(t);
  if (!tokens) return base::Fail(tokens.error());
  // The token list is never empty here, since a non-empty text either fails to tokenize or yields
  // at least one token.
  auto combined = intersectEach(*tokens, [](const std::string& token) { return parsePubConstraint(token); });
  if (!combined) return combined;
  combined->Scheme = "pub";
  return adjustPubExclusiveUpperBounds(std::move(*combined));
}

}  // namespace tarnwick::vers::detail
