// npm ranges. Cargo requirements build on them (native/cargo.cpp).
#include <charconv>
#include <cstdint>

#include <algorithm>

#include "identity/vers/parser.h"
#include "identity/vers/range_text.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {
namespace {

using namespace rangetext;

// Empty text counts as a wildcard too, so an empty operand reads like "*".
bool isWildcardText(std::string_view v) { return v.empty() || v == "*" || v == "x" || v == "X"; }
// Only the last dot part is checked: "1.x" and "1.2.*" match, but "x.1" does not.
bool endsWithWildcard(std::string_view v) { return v.ends_with(".x") || v.ends_with(".X") || v.ends_with(".*"); }
bool isWildcardPart(std::string_view p) { return p == "*" || p == "x" || p == "X"; }

// Drops one leading 'v' and then one leading 'V', so "v1.2" reads as "1.2".
std::string_view stripV(std::string_view t) {
  if (t.starts_with('v')) t.remove_prefix(1);
  if (t.starts_with('V')) t.remove_prefix(1);
  return t;
}

// n + 1 as decimal text. Non-negative numbers go through the digit-text
// increment so the generic parser's saturated 64-bit values never overflow.
std::string plusOne(int64_t n, const std::string& text) {
  // The text path turns "9" into "10" and works past the int64 limit; from_chars-limited or
  // saturated values never reach to_string(n + 1).
  if (n >= 0) return incNumStr(text);
  return std::to_string(n + 1);
}

// The version before any build and prerelease suffix ("1.2.3-rc.1+b" -> 1.2.3).
std::string_view versionCore(std::string_view v) {
  // Cuts at '+' first, then at '-': "1.2.3-rc.1+b" becomes "1.2.3-rc.1", then "1.2.3".
  v = v.substr(0, v.find('+'));
  return v.substr(0, v.find('-'));
}

}  // namespace

// Splits at white space and glues a lone operator to the field after it, so ">= 1.2.3 < 2" gives
// [">=1.2.3", "<2"]. A trailing lone operator stays its own token.
std::vector<std::string> tokenizeNpmConstraints(std::string_view text) {
  std::vector<std::string_view> f = fields(text);
  std::vector<std::string> out;
  if (f.size() < 2) {
    for (std::string_view s : f) out.emplace_back(s);
    return out;
  }
  for (size_t i = 0; i < f.size(); i++) {
    std::string_view s = f[i];
    bool lone = s == "<" || s == "=" || s == ">" || s == "^" || s == "~" || s == ">=" || s == "<=" || s == "!=" ||
                s == "~>";
    if (lone && i + 1 < f.size()) {
      out.push_back(std::string(s) + std::string(f[i + 1]));
      i++;
      continue;
    }
    out.emplace_back(s);
  }
  return out;
}

// True for at most three dot parts that are digits or a single wildcard, when there are fewer than
// three parts or any part is a wildcard. So "1.2" and "1.x.3" are true, while "1.2.3" and
// "1.2.3-rc" are false.
bool isPartialNpmVersion(std::string_view text) {
  std::string_view t = stripV(trimSpace(text));
  size_t parts = 0;
  bool wildcard = false;
  for (std::string_view p : splitAll(t, ".")) {
    if (++parts > 3) return false;
    if (p.size() == 1 && (p[0] == '*' || p[0] == 'x' || p[0] == 'X')) {
      wildcard = true;
    } else if (!allDigits(p)) {
      return false;
    }
  }
  return parts < 3 || wildcard;
}

// Gives the inclusive low and exclusive high full versions that a partial version covers. An empty
// pair means every version.
base::Result<std::pair<std::string, std::string>> npmPartialBounds(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (isWildcardText(t)) return std::pair<std::string, std::string>{};
  t = stripV(t);
  std::vector<std::string_view> parts = splitAll(t, ".");
  if (parts.size() > 3) return base::Failf("invalid npm partial version: {}", t);
  std::vector<int64_t> nums;
  bool wildcard = false;
  for (std::string_view p : parts) {
    if (isWildcardPart(p)) {
      wildcard = true;
      continue;
    }
    int64_t n = 0;
    // A number after a wildcard ("1.x.3") is rejected. from_chars also rejects parts too large for
    // int64.
    if (wildcard || !allDigits(p)) return base::Failf("invalid npm partial version: {}", t);
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (ec != std::errc() || ptr != p.data() + p.size()) return base::Failf("invalid npm partial version: {}", t);
    nums.push_back(n);
  }
  // All parts were wildcards ("x.x"), so nothing is bounded.
  if (nums.empty()) return std::pair<std::string, std::string>{};
  std::string lo, hi;
  // Pads to three parts. lo fills missing parts with 0; hi bumps the last given number and zeroes
  // the rest. "1.2" gives lo 1.2.0 and hi 1.3.0. "1" gives 1.0.0 and 2.0.0. Leading zeros vanish
  // through to_string ("01" becomes 1).
  for (size_t i = 0; i < 3; i++) {
    int64_t n = i < nums.size() ? nums[i] : 0;
    std::string part = std::to_string(n);
    lo += (i ? "." : "") + part;
    if (i + 1 == nums.size()) {
      part = incNumStr(part);
    } else if (i >= nums.size()) {
      part = "0";
    }
    hi += (i ? "." : "") + part;
  }
  return std::pair{std::move(lo), std::move(hi)};
}

// Maps the operator onto the partial bounds. ">1.2" starts at hi (>=1.3.0), "<=1.2" ends before hi
// (<1.3.0), and "<1.2" ends before lo (<1.2.0).
base::Result<Range> parseNpmPartialRange(std::string_view text, std::string_view op, npmDialect dialect) {
  auto bounds = npmPartialBounds(text);
  if (!bounds) return base::Fail(bounds.error());
  auto& [lo, hi] = *bounds;
  if (lo.empty()) {
    // Nothing lies below every version, nor above every one: npm reads "<x"
    // and ">x" alike as the empty range.
    if ((op == "<" || op == ">") && dialect == npmDialect::npm) return Range{};
    // Other dialects, and every other operator, read a bare wildcard as every version.
    return Range::Unbounded();
  }
  Interval i;
  if (op.empty() || op == "=") {
    i = Interval{lo, hi, true, false};
  } else if (op == ">=") {
    i = Interval{lo, "", true, false};
  } else if (op == ">") {
    i = Interval{hi, "", true, false};
  } else if (op == "<") {
    i = Interval{"", lo, false, false};
  } else if (op == "<=") {
    i = Interval{"", hi, false, false};
  } else {
    return base::Failf("invalid operator for npm partial range: {}", op);
  }
  // As written: a wildcard stands for its whole line, a partial number for
  // the comparator on its lower bound (">1.2" is recorded as >1.2.0).
  Interval raw = text.find_first_of("xX*") != std::string_view::npos
                     ? Interval{lo, hi, true, false}
                     : Constraint{op.empty() ? "=" : std::string(op), lo, ""}.ToInterval().first;
  // Intervals hold the effective reading; RawConstraints keeps the as-written one beside it.
  Range out = singleIntervalRange(std::move(i));
  out.RawConstraints.push_back(std::move(raw));
  return out;
}

namespace {

// "^" and "~" do not widen a wildcard operand: it keeps its partial-version
// range (^1.2.x is [1.2.0,1.3.0)). No value for any other operand.
std::optional<base::Result<Range>> wildcardOperand(std::string_view v) {
  if (isWildcardText(v)) return Range::Unbounded();
  if (endsWithWildcard(v)) return parseNpmPartialRange(v, "");
  return std::nullopt;
}

}  // namespace

// Bumps the leftmost non-zero part among those written. "^1.2.3" gives <2.0.0 and "^0.2.3" gives
// <0.3.0. "^0.0.3" gives <0.0.4, "^0.0" gives <0.1.0 and "^0" gives <1.0.0. The lower bound stays
// as written, prerelease included.
base::Result<Range> parseCaretRange(std::string_view v) {
  if (auto r = wildcardOperand(v)) return std::move(*r);
  auto parsed = ParseVersion(v);
  if (!parsed) return base::Fail(parsed.error());
  const VersionInfo& p = **parsed;
  std::string_view core = versionCore(v);
  // Dots are counted in the core only, so the dots of "rc.1" do not count as parts.
  size_t dots = std::count(core.begin(), core.end(), '.');
  std::string upper;
  if (dots >= 1 && p.Major == 0) {
    if (dots == 1 || p.Minor > 0) {
      upper = "0." + plusOne(p.Minor, p.MinorText) + ".0";
    } else {
      upper = "0.0." + plusOne(p.Patch, p.PatchText);
    }
  } else {
    upper = plusOne(p.Major, p.MajorText) + ".0.0";
  }
  return singleIntervalRange(Interval{std::string(v), std::move(upper), true, false});
}

base::Result<Range> parseTildeRange(std::string_view v) {
  if (auto r = wildcardOperand(v)) return std::move(*r);
  auto parsed = ParseVersion(v);
  if (!parsed) return base::Fail(parsed.error());
  const VersionInfo& p = **parsed;
  std::string_view core = versionCore(v);
  std::string upper;
  // "~1" gives <2.0.0. "~1.2" and "~1.2.3" both give <1.3.0. MajorText keeps the written digits.
  if (core.find('.') == std::string_view::npos) {
    upper = plusOne(p.Major, p.MajorText) + ".0.0";
  } else {
    upper = p.MajorText + "." + plusOne(p.Minor, p.MinorText) + ".0";
  }
  Range out = singleIntervalRange(Interval{std::string(v), upper, true, false});
  if (!p.Prerelease.empty()) {
    // ~1.2.3-beta.2 is written as "the betas of 1.2.3 from beta.2 on, then
    // 1.2.3 up to the next patch"; keep that reading for callers.
    std::string mmp = p.MajorText + "." + p.MinorText + "." + p.PatchText;
    std::string next = p.MajorText + "." + p.MinorText + "." + plusOne(p.Patch, p.PatchText);
    out.RawConstraints.push_back(Interval{std::string(v), mmp, true, false});
    out.RawConstraints.push_back(Interval{mmp, next, true, false});
  }
  return out;
}

// A partial end widens to its whole line: "1.2 - 2.3" is [1.2.0, 2.4.0). A full upper end stays
// inclusive, as in "1.2.3 - 2.3.4". An all-wildcard end gets an empty bound, leaving that side
// open.
base::Result<Range> parseNpmHyphenRange(std::string_view a, std::string_view b) {
  Interval i;
  i.MinInclusive = true;
  if (isPartialNpmVersion(a)) {
    auto bounds = npmPartialBounds(a);
    if (!bounds) return base::Fail(bounds.error());
    i.Min = bounds->first;
  } else {
    i.Min = std::string(a);
  }
  if (isPartialNpmVersion(b)) {
    auto bounds = npmPartialBounds(b);
    if (!bounds) return base::Fail(bounds.error());
    i.Max = bounds->second;
    i.MaxInclusive = false;
  } else {
    i.Max = std::string(b);
    i.MaxInclusive = true;
  }
  return singleIntervalRange(std::move(i));
}

base::Result<Range> parseNpmSingleRange(std::string_view text, npmDialect dialect) {
  std::string_view s = trimSpace(text);
  if (s.starts_with('^')) return parseCaretRange(s.substr(1));
  // "~>" is tested before "~", so its '>' does not end up in front of the version.
  if (s.starts_with("~>")) return parseTildeRange(trimSpace(s.substr(2)));
  if (s.starts_with('~')) return parseTildeRange(trimSpace(s.substr(1)));
  if (size_t dash = s.find(" - "); dash != std::string_view::npos) {
    return parseNpmHyphenRange(trimSpace(s.substr(0, dash)), trimSpace(s.substr(dash + 3)));
  }
  std::string_view op = leadingOperator(s);
  std::string_view rest = s.substr(op.size());
  // With no operator, the whole text goes on as the wildcard operand. Otherwise only the text
  // after the operator goes on.
  if (endsWithWildcard(s)) return parseNpmPartialRange(op.empty() ? s : rest, op, dialect);
  if (isPartialNpmVersion(rest)) return parseNpmPartialRange(rest, op, dialect);
  // A full version with any operator is read as a plain comparator.
  return comparatorRange(std::string(op) + std::string(trimSpace(rest)));
}

base::Result<Range> parseNpmRange(std::string_view text, npmDialect dialect) {
  std::string_view t = trimSpace(text);
  if (t.empty() || t == "*" || t == "x" || t == "X") return Range::Unbounded();
  // Each "||" alternative is parsed on its own, even one holding spaces, and the results are
  // unioned.
  if (hasSubstr(t, "||")) {
    std::vector<Range> alternatives;
    for (std::string_view alt : splitAll(t, "||")) {
      auto r = parseNpmRange(trimSpace(alt), dialect);
      if (!r) return r;
      alternatives.push_back(std::move(*r));
    }
    return unionAlternatives(alternatives, &CompareVersions);
  }
  bool blank = false;
  for (char c : t) blank = blank || isASCIISpace(c);
  // A text with no blanks, or one holding " - ", is a single comparator or hyphen range. Other
  // blank-separated texts are tokenized and intersected left to right.
  if (!blank || hasSubstr(t, " - ")) return parseNpmSingleRange(t, dialect);
  return intersectEach(tokenizeNpmConstraints(t),
                       [dialect](const std::string& token) { return parseNpmSingleRange(token, dialect); });
}

}  // namespace tarnwick::vers::detail
