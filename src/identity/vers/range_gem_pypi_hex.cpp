// RubyGems requirements, PEP 440 specifier sets and Elixir requirements: the
// syntaxes of the pessimistic operator family ("~>", "~=").
#include <algorithm>

#include "identity/vers/parser.h"
#include "identity/vers/pypi.h"
#include "identity/vers/range_text.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {
namespace {

using namespace rangetext;

// Splits text at every sep, parses each trimmed part and intersects the
// results left to right; the first error ends it.
template <typename ParseFn>
base::Result<Range> intersectParts(std::string_view text, std::string_view sep, ParseFn parse) {
  // Each part is trimmed before parsing. The callers pass themselves as the parser, so a part
  // without the separator falls through to the single-constraint branch.
  return intersectEach(splitAll(text, sep), [&](std::string_view part) { return parse(trimSpace(part)); });
}

}  // namespace

base::Result<Range> parseGemPessimisticRange(std::string_view v) {
  if (!validVersionForScheme(v, "gem")) return base::Failf("invalid gem version: {}", v);
  // The leading numeric segments, up to the first word ("1.0.0.beta" -> 1, 0, 0).
  std::vector<std::string_view> nums;
  for (const gemSegment& s : parseGemRawSegments(v)) {
    if (!s.num) break;
    nums.push_back(s.value);
  }
  // A version whose first segment is not a number has nothing to bump, so it fails as invalid.
  if (nums.empty()) return base::Failf("invalid gem version: {}", v);
  std::string prefix;
  // A single segment bumps itself: "~> 2" gives prefix 3 and the bound 3.a.
  if (nums.size() == 1) {
    prefix = incNumStr(nums[0]);
  } else {
    // Otherwise the last numeric segment is dropped and the new last one is bumped: "~> 2.2.1"
    // keeps 2, 2 and gives 2.3, while "~> 2.2" gives 3.
    nums.pop_back();
    for (size_t i = 0; i < nums.size(); i++) {
      if (i) prefix += '.';
      prefix += i + 1 == nums.size() ? incNumStr(nums[i]) : std::string(nums[i]);
    }
  }
  // ".a" is below every release of the next line and its lower-case
  // prereleases (3.0.a1, 3.0.pre), which "~> 2.2" must not admit. Letters
  // sort by byte, so 3.0.RC1 sorts below 3.a; the bound is therefore held
  // against the version's release part (3.0), as RubyGems does.
  Interval bound{std::string(v), prefix + ".a", true, false};
  bound.MaxOnRelease = true;
  Range out{{std::move(bound)}, {}, {}, "gem"};
  // The recorded constraint keeps the bare prefix as its exclusive upper end, without the ".a"
  // suffix.
  out.RawConstraints.push_back(Interval{std::string(v), prefix, true, false});
  return out;
}

base::Result<Range> parseGemRange(std::string_view text) {
  std::string_view t = trimSpace(text);
  // Comma-separated requirements such as "~> 2.2, >= 2.2.5" intersect, and each part is parsed by
  // this same function.
  if (t.find(',') != std::string_view::npos) return intersectParts(t, ",", parseGemRange);
  if (t.starts_with("~>")) return parseGemPessimisticRange(trimSpace(t.substr(2)));
  return parseConstraints(t, "gem");
}

base::Result<Range> parsePessimisticRange(std::string_view v) {
  auto parsed = ParseVersion(v);
  if (!parsed) return base::Fail(parsed.error());
  const VersionInfo& p = **parsed;
  std::string upper;
  // The dot count of the raw text picks the part to bump: "1.4" gives upper 2.0 and "1.4.2" gives
  // 1.5. The interval excludes that upper end.
  if (std::count(v.begin(), v.end(), '.') <= 1) {
    // A non-negative major is bumped through its digit text; otherwise the stored number plus one
    // is used.
    upper = (p.Major >= 0 ? incNumStr(p.MajorText) : std::to_string(p.Major + 1)) + ".0";
  } else {
    upper = p.MajorText + "." + (p.Minor >= 0 ? incNumStr(p.MinorText) : std::to_string(p.Minor + 1));
  }
  return singleIntervalRange(Interval{std::string(v), std::move(upper), true, false});
}

base::Result<Range> parsePypiPrefixRange(std::string_view p, bool excluding) {
  std::string_view rest = p;
  if (p.size() > 1 && p.ends_with(".*")) rest.remove_suffix(2);
  auto v = parsePEP440(rest);
  // The prefix must be a bare release, with an epoch allowed; a prerelease, post, dev or local
  // part rejects it.
  if (!v || v->hasPre || v->hasPost || v->hasDev || v->hasLocal()) {
    return base::Failf("invalid pypi prefix constraint: {}", p);
  }
  std::vector<std::string_view> release = v->releaseParts();
  std::string next;
  // The last release part is bumped: "1.4.*" gives next 1.5, so the range is [1.4.dev0, 1.5.dev0),
  // which takes in the dev, pre and post releases of the 1.4 line.
  for (size_t i = 0; i < release.size(); i++) {
    if (i) next += '.';
    next += i + 1 == release.size() ? incNumStr(release[i]) : std::string(release[i]);
  }
  std::string lower = std::string(rest) + ".dev0";
  std::string upper = next + ".dev0";
  if (size_t bang = rest.find('!'); bang != std::string_view::npos) {
    std::string_view e = v->epoch;
    while (e.size() > 1 && e[0] == '0') e.remove_prefix(1);
    std::string epoch = e.empty() ? "0" : std::string(e);
    lower = epoch + "!" + std::string(rest.substr(bang + 1)) + ".dev0";
    upper = epoch + "!" + upper;
  }
  Range out;
  out.Scheme = "pypi";
  // "!= 1.4.*" keeps both outer sides: below 1.4.dev0, and from 1.5.dev0 upward. An empty end is
  // open.
  if (excluding) {
    out.Intervals.push_back(Interval{"", std::move(lower), false, false});
    out.Intervals.push_back(Interval{std::move(upper), "", true, false});
  } else {
    out.Intervals.push_back(Interval{std::move(lower), std::move(upper), true, false});
  }
  return out;
}

base::Result<Range> parsePypiCompatibleRelease(std::string_view v) {
  // "~=" needs at least two release parts for the PEP 440 upper bound. Any other case takes the
  // generic pessimistic rule, whose parse errors are returned as they are.
  if (auto parsed = parsePEP440(v); parsed && parsed->releaseParts().size() >= 2) {
    if (auto upper = pep440CompatibleUpper(v)) {
      return Range{{Interval{std::string(v), std::move(*upper), true, false}}, {}, {}, "pypi"};
    }
  }
  auto r = parsePessimisticRange(v);
  if (r) r->Scheme = "pypi";
  return r;
}

base::Result<Range> parsePypiRange(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.find(',') != std::string_view::npos) return intersectParts(t, ",", parsePypiRange);
  if (t.starts_with("~=")) return parsePypiCompatibleRelease(trimSpace(t.substr(2)));
  // This test must come before the "==" one, which "===" would also match.
  if (t.starts_with("===")) return base::Failf("pypi arbitrary equality constraints are not supported: {}", t);
  if (t.starts_with("==") || t.starts_with("!=")) {
    std::string_view rest = trimSpace(t.substr(2));
    // A trailing ".*" turns "==" and "!=" into prefix matches, and the first character picks
    // exclusion.
    if (rest.ends_with(".*")) return parsePypiPrefixRange(rest, t[0] == '!');
  }
  // Exact equality reaches the shared parser in its single "=" spelling.
  if (t.starts_with("==")) return parseConstraints("=" + std::string(trimSpace(t.substr(2))), "pypi");
  return parseConstraints(t, "pypi");
}

base::Result<Range> parseHexConstraint(std::string_view text) {
  if (text.starts_with("~>")) {
    // Elixir ends "~> 1.14" below 2.0.0-0, the lowest prerelease of 2.0.0,
    // so 2.0.0-rc.0 is outside as well ("~> 1.14.2" ends below 1.15.0-0).
    auto r = parsePessimisticRange(trimSpace(text.substr(2)));
    // Only a successful parse is widened: its one interval's Max, for example 2.0, becomes
    // 2.0.0-0.
    if (r) r->Intervals.front().Max += ".0-0";
    return r;
  }
  std::string c(text);
  // Only the first "==" loses one "=", so "== 1.0" is read as "= 1.0".
  if (size_t eq = c.find("=="); eq != std::string::npos) c.erase(eq, 1);
  return comparatorRange(c);
}

base::Result<Range> parseHexSingleRange(std::string_view text) {
  if (hasSubstr(text, " and ")) return intersectParts(text, " and ", parseHexConstraint);
  return parseHexConstraint(text);
}

base::Result<Range> parseHexRange(std::string_view text) {
  std::string_view t = trimSpace(text);
  // " or " binds looser than " and ": each alternative is split on " and " and intersected before
  // the union.
  if (!hasSubstr(t, " or ")) return parseHexSingleRange(t);
  std::vector<Range> alternatives;
  for (std::string_view alt : splitAll(t, " or ")) {
    auto r = parseHexSingleRange(trimSpace(alt));
    // The first alternative that fails ends the parse with its error.
    if (!r) return r;
    alternatives.push_back(std::move(*r));
  }
  return unionAlternatives(alternatives, &CompareVersions);
}

}  // namespace tarnwick::vers::detail
