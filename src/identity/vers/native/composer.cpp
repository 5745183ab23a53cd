/*
 * Parses Composer constraint text into ranges tagged "composer". parseComposerRange splits the
 * text into OR pieces and unions them in order. For each piece, parseComposerConjunction drops an
 * inline alias, tries a hyphen range, and otherwise intersects one parseComposerConstraint per
 * comma- or blank-separated token. parseComposerConstraint hands caret, tilde and wildcard forms
 * to their own builders and reads the rest as a plain comparison. Every computed upper bound comes
 * from incrementComposerRelease, so it is exclusive and ends in "-dev".
 */
#include "identity/vers/native/composer.h"

#include <re2/re2.h>

#include "base/text.h"
#include "identity/vers/schemes/composer.h"
#include "identity/vers/constraint.h"
#include "identity/vers/parser.h"
#include "identity/vers/range_text.h"

namespace tarnwick::vers::detail {
namespace {

using namespace rangetext;

// Tilde on a branch raises the number just before the first part equal to this text.
constexpr std::string_view kDevBoundPart = "9999999";

const RE2& aliasPattern() {
  // Lazy and case-insensitive, so only the text before the first " as " is kept.
  static const RE2 re(R"((?i)^(.+?)\s+as\s+.+$)");
  return re;
}
const RE2& hyphenPattern() {
  // Needs blanks around the dash and none inside either side: "1.0 - 2.0" matches, "1.0-2.0" does
  // not.
  static const RE2 re(R"(^\s*(\S+)\s+-\s+(\S+)\s*$)");
  return re;
}
const RE2& stabilityFlagPattern() {
  // The flag must end the text: "^1.2@beta" gives "^1.2" and "beta".
  static const RE2 re(R"((?i)^(.*?)@(dev|alpha|beta|rc|stable)$)");
  return re;
}

Range composerRange(Interval i) { return Range{{std::move(i)}, {}, {}, "composer"}; }

Range composerUnbounded() { return composerRange(Interval{}); }

// Compares as numbers, so "00" also counts as zero.
bool isZero(std::string_view n) { return cmpNumStr(n, "0") == 0; }

// Splits at "|" or "||"; the pieces keep their blanks (callers trim).
std::vector<std::string_view> splitOr(std::string_view t) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] != '|') continue;
    out.push_back(t.substr(start, i - start));
    // A doubled bar is one separator. A tripled one leaves an empty piece: "a|||b" gives "a", ""
    // and "b", and parseComposerRange rejects the empty piece.
    if (i + 1 < t.size() && t[i + 1] == '|') i++;
    start = i + 1;
  }
  out.push_back(t.substr(start));
  return out;
}

}  // namespace

std::string incrementComposerRelease(std::vector<std::string> numbers, size_t position) {
  while (numbers.size() < 3) numbers.push_back("0");
  std::string out;
  for (size_t i = 0; i < numbers.size(); i++) {
    if (i) out += '.';
    if (i < position) {
      out += numbers[i];
    } else if (i == position) {
      out += incNumStr(numbers[i]);
    } else {
      out += '0';
    }
  }
  return out + "-dev";
}

// "1.2.*" gives ["1","2"] and true. A number after the wildcard ("1.*.3") or a non-digit part
// fails, and "1.2" is not a wildcard.
std::pair<std::vector<std::string>, bool> composerWildcardReleaseParts(std::string_view text) {
  std::string_view t = normalizeComposerLower(text);
  if (t.starts_with('v') || t.starts_with('V')) t.remove_prefix(1);
  std::vector<std::string> numbers;
  bool wildcard = false;
  for (std::string_view part : splitAll(t, ".")) {
    if (part == "*" || part == "x" || part == "X") {
      wildcard = true;
      continue;
    }
    if (wildcard || !allDigits(part)) return {{}, false};
    numbers.emplace_back(part);
  }
  if (!wildcard) return {{}, false};
  return {std::move(numbers), true};
}

base::Result<Range> parseComposerWildcardRange(std::string_view text) {
  auto [numbers, ok] = composerWildcardReleaseParts(text);
  if (!ok) return base::Failf("invalid composer wildcard: {}", text);
  // "*.*" has no numbers yet is not a lone star, so it keeps a lower bound.
  if (numbers.empty()) {
    std::string_view t = trimSpace(text);
    if (t == "*" || t == "x" || t == "X") return composerUnbounded();
    return composerRange(Interval{"0.0.0.0-dev", "", true, false});
  }
  std::vector<std::string_view> views(numbers.begin(), numbers.end());
  std::string lower = completeComposerRelease(views) + "-dev";
  size_t last = numbers.size() - 1;
  // "1.2.*" raises its last given number, giving the upper bound "1.3.0-dev".
  return composerRange(Interval{std::move(lower), incrementComposerRelease(numbers, last), true, false});
}

base::Result<Range> parseComposerCaretRange(std::string_view v) {
  if (auto branch = composerDevWildcardBound(v)) {
    return composerRange(Interval{branch->bound, incrementComposerRelease({branch->parts[0]}, 0), true, false});
  }
  auto numbers = composerReleaseParts(v);
  auto lower = canonicalComposerNumericVersion(v, "dev");
  if (!numbers || numbers->empty() || !lower) return base::Failf("invalid composer caret version: {}", v);
  const auto& n = *numbers;
  size_t pos = 2;
  // Raises the first nonzero number among the first two, or the last given one when the version is
  // shorter. For example, ^1.2.3 gives <2.0.0-dev, ^0.3.1 gives <0.4.0-dev, ^0.0.3 gives
  // <0.0.4-dev and ^0 gives <1.0.0-dev.
  if (!isZero(n[0]) || n.size() == 1) {
    pos = 0;
  } else if (!isZero(n[1]) || n.size() == 2) {
    pos = 1;
  }
  return composerRange(Interval{std::move(*lower), incrementComposerRelease(n, pos), true, false});
}

base::Result<Range> parseComposerTildeRange(std::string_view v) {
  if (auto branch = composerDevWildcardBound(v)) {
    size_t i = 0;
    while (i < branch->parts.size() && branch->parts[i] != kDevBoundPart) i++;
    // A branch whose first number is itself 9999999 has no position to raise.
    if (i == 0 || i == branch->parts.size()) return base::Failf("invalid composer tilde version: {}", v);
    std::vector<std::string> numbers(branch->parts.begin(), branch->parts.begin() + i);
    return composerRange(Interval{branch->bound, incrementComposerRelease(numbers, i - 1), true, false});
  }
  auto numbers = composerReleaseParts(v);
  auto lower = canonicalComposerNumericVersion(v, "dev");
  if (!numbers || numbers->empty() || !lower) return base::Failf("invalid composer tilde version: {}", v);
  // Raises the second-to-last number, or the first when fewer than three are given. For example,
  // ~1.2.3 gives <1.3.0-dev, and ~1.2 gives <2.0.0-dev.
  size_t pos = numbers->size() < 3 ? 0 : numbers->size() - 2;
  return composerRange(Interval{std::move(*lower), incrementComposerRelease(*numbers, pos), true, false});
}

base::Result<Range> parseComposerHyphenRange(std::string_view lowerText, std::string_view upperText) {
  auto fail = [&] { return base::Failf("invalid composer hyphen range: {} - {}", lowerText, upperText); };
  std::string lower;
  if (auto branch = composerDevWildcardBound(lowerText)) {
    lower = branch->bound;
  } else if (auto canon = canonicalComposerNumericVersion(lowerText, "dev"); canon && composerReleaseParts(lowerText)) {
    lower = std::move(*canon);
  } else {
    return fail();
  }
  Interval i{std::move(lower), "", true, false};
  if (auto branch = composerDevWildcardBound(upperText)) {
    i.Max = branch->bound;
    i.MaxInclusive = true;
  } else if (auto numbers = composerReleaseParts(upperText)) {
    // A short upper bound covers its whole line: "2" gives <3.0.0-dev. A full version or a flagged
    // one stays an inclusive bound.
    if (numbers->size() < 3 && !hasComposerStability(upperText)) {
      // "1.0 - 2.0" means every 2.0.x: stop before the next minor's dev.
      i.Max = incrementComposerRelease(*numbers, numbers->size() - 1);
      i.MaxInclusive = false;
    } else {
      auto canon = canonicalComposerNumericVersion(upperText, "");
      if (!canon) return fail();
      i.Max = std::move(*canon);
      i.MaxInclusive = true;
    }
  } else {
    return fail();
  }
  return composerRange(std::move(i));
}

std::pair<std::string, std::string> splitComposerStabilityFlag(std::string_view text) {
  std::string_view t = trimSpace(text);
  std::string constraint, flag;
  if (RE2::FullMatch(t, stabilityFlagPattern(), &constraint, &flag)) {
    flag = base::ToLowerASCII(flag);
    if (flag == "stable") flag.clear();
    return {std::string(trimSpace(constraint)), std::move(flag)};
  }
  return {std::string(t), {}};
}

base::Result<Range> parseComposerConstraint(std::string_view text) {
  auto [c, flag] = splitComposerStabilityFlag(text);
  // A bare flag such as "@dev" constrains nothing by itself.
  if (c.empty()) c = "*";
  // "==" and "<>" are reduced to the "=" and "!=" forms the comparison parser reads.
  if (c.starts_with("==")) c.erase(0, 1);
  if (c.starts_with("<>")) c.replace(0, 2, "!=");
  std::string_view op = leadingOperator(c);
  std::string_view rest = trimSpace(std::string_view(c).substr(op.size()));
  // An operator before a wildcard, as in ">=1.*", is an error rather than a range.
  if (!op.empty() && composerWildcardReleaseParts(rest).second) {
    return base::Failf("composer wildcard cannot be combined with {}", op);
  }
  if (c == "*") return composerUnbounded();
  if (c.starts_with('^')) return parseComposerCaretRange(trimSpace(std::string_view(c).substr(1)));
  if (c.starts_with('~')) return parseComposerTildeRange(trimSpace(std::string_view(c).substr(1)));
  if (composerWildcardReleaseParts(c).second) return parseComposerWildcardRange(c);

  auto parsed = parseConstraintWithScheme(c, "composer");
  if (!parsed) return base::Fail(parsed.error());
  Constraint& k = *parsed;
  if (!validComposerVersion(k.Version)) return base::Failf("invalid composer version: {}", k.Version);
  // An open lower bound (>=) or an exclusive upper bound (<) on a plain
  // release reaches down to its dev versions; "=" and "!=" name one version.
  std::string word = flag;
  if (k.Operator == "=" || k.Operator == "!=") {
    word.clear();
  } else if (word.empty() && (k.Operator == "<" || k.Operator == ">=")) {
    word = "dev";
  }
  // When canonicalizing fails, the version keeps its parsed text.
  if (auto canon = canonicalComposerNumericVersion(k.Version, word)) k.Version = std::move(*canon);
  // "!=" is everything except that one version.
  if (k.Operator == "!=") return composerUnbounded().Exclude(k.Version);
  auto [interval, ok] = k.ToInterval();
  if (!ok) return base::Failf("invalid composer constraint: {}", c);
  return composerRange(std::move(interval));
}

base::Result<Range> parseComposerConjunction(std::string_view text) {
  std::string_view t = trimSpace(text);
  std::string aliased;
  if (RE2::FullMatch(t, aliasPattern(), &aliased)) t = trimSpace(aliased);
  std::string lower, upper;
  // The hyphen form is tried before tokenizing, which would split it into three tokens.
  if (RE2::FullMatch(t, hyphenPattern(), &lower, &upper)) return parseComposerHyphenRange(lower, upper);
  std::string spaced(t);
  for (char& ch : spaced) {
    // Turning commas into blanks lets "a, b", "a,b" and "a b" tokenize alike.
    if (ch == ',') ch = ' ';
  }
  std::vector<std::string> tokens = tokenizeNpmConstraints(spaced);
  if (tokens.empty()) return base::Fail(ErrEmptyComposerConstraint);
  return intersectEach(tokens, [](const std::string& token) { return parseComposerConstraint(token); });
}

base::Result<Range> parseComposerRange(std::string_view text) {
  std::string_view t = trimSpace(text);
  // A lone star is caught before splitting, so it never reaches the OR or token paths.
  if (t == "*") return composerUnbounded();
  if (t.empty()) return base::Fail(ErrEmptyComposerConstraint);
  std::vector<std::string_view> pieces = splitOr(t);
  if (pieces.size() == 1) return parseComposerConjunction(pieces[0]);
  std::optional<Range> acc;
  for (std::string_view piece : pieces) {
    // A blank piece, as in "1.0 || ", fails the whole text instead of being skipped.
    if (trimSpace(piece).empty()) return base::Failf("invalid composer OR constraint: {}", t);
    auto r = parseComposerConjunction(piece);
    if (!r) return r;
    acc = acc ? acc->Union(*r) : std::move(*r);
  }
  return std::move(*acc);
}

}  // namespace tarnwick::vers::detail
