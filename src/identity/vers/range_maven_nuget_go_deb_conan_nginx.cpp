// Maven and NuGet interval notation, Go modules comparator lists, Debian
// relations, Conan ranges and nginx ranges.
#include "identity/vers/parser.h"
#include "identity/vers/range_text.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {
namespace {

using namespace rangetext;

// "1.3.9-1.4.0": two dotted numbers of at least two parts each, joined by "-".
bool isNginxSpan(std::string_view t) {
  // Both sides are walked with one index: "1.3.9-1.4.0" reads three parts, the dash, then three
  // more, and must end exactly at the end of the text.
  size_t i = 0;
  for (int side = 0; side < 2; side++) {
    if (side == 1) {
      if (i >= t.size() || t[i] != '-') return false;
      i++;
    }
    int parts = 0;
    while (true) {
      size_t j = i;
      while (j < t.size() && isDigit(t[j])) j++;
      if (j == i) return false;
      parts++;
      i = j;
      // A dot continues the number only when a digit follows, so "1.3.-1.4" stops before the dot
      // and then fails the dash test.
      if (i + 1 < t.size() && t[i] == '.' && isDigit(t[i + 1])) {
        i++;
        continue;
      }
      break;
    }
    // A single number such as "1-2" is not a span.
    if (parts < 2) return false;
  }
  return i == t.size();
}

}  // namespace

Range parseBracketRange(std::string_view t) {
  // The caller has checked that both ends are brackets, so the first and last characters are cut
  // off unread.
  std::string_view inner = t.substr(1, t.size() - 2);
  size_t comma = inner.find(',');
  // "[1.0]" has no comma and pins one version, with both ends inclusive.
  if (comma == std::string_view::npos) {
    std::string v(trimSpace(inner));
    return singleIntervalRange(Interval{v, v, true, true});
  }
  // Only one bracketed interval is understood: a union such as
  // "[1.0,2.0],[3.0,4.0]" reads as one interval whose Max is the rest.
  return singleIntervalRange(Interval{std::string(trimSpace(inner.substr(0, comma))),
                                      std::string(trimSpace(inner.substr(comma + 1))), t.front() == '[',
                                      t.back() == ']'});
}

base::Result<Range> parseMavenRange(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.size() >= 2 && (t.front() == '[' || t.front() == '(') && (t.back() == ']' || t.back() == ')')) {
    return parseBracketRange(t);
  }
  // Text that is empty or does not start with a digit goes to the shared constraint parser.
  if (t.empty() || !isDigit(t[0])) return parseConstraints(t, "maven");
  // A bare version in a dependency declaration is a soft minimum.
  return singleIntervalRange(Interval{std::string(t), "", true, false});
}

base::Result<Range> parseGoRange(std::string_view text) {
  // Without a comma, the whole text is one constraint list for the shared parser.
  if (text.find(',') == std::string_view::npos) return parseConstraints(text, "go");
  std::optional<Range> acc;
  std::vector<std::string> exclusions;
  for (std::string_view item : splitAll(text, ",")) {
    auto c = parseConstraintWithScheme(trimSpace(item), "go");
    if (!c) return base::Fail(c.error());
    auto [interval, ok] = c->ToInterval();
    if (!ok) {
      // "!=" excludes, as it does in the "|" form of the same syntax.
      exclusions.push_back(std::move(c->Version));
      continue;
    }
    Range r = singleIntervalRange(std::move(interval));
    // Intervals intersect left to right: ">=1.2,<2.0" gives [1.2, 2.0).
    acc = acc ? acc->Intersect(r) : std::move(r);
  }
  // A list made only of exclusions, such as "!=1.0,!=2.0", keeps every version but those two.
  Range out = acc ? std::move(*acc) : Range::Unbounded();
  out.Exclusions.insert(out.Exclusions.end(), exclusions.begin(), exclusions.end());
  return out;
}

base::Result<Range> parseDebianRange(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    t.push_back(text[i]);
    // A doubled "<<" or ">>" keeps one character, so "<< 2.0" reaches the shared parser as "<
    // 2.0"; "<=" and ">=" pass unchanged.
    if ((text[i] == '>' || text[i] == '<') && i + 1 < text.size() && text[i + 1] == text[i]) i++;
  }
  return parseConstraints(t, "deb");
}

base::Result<std::string> conanUpperBound(std::string_view v, char op) {
  std::vector<std::string_view> parts = splitAll(v, ".");
  for (std::string_view p : parts) {
    // Each dotted part must be all digits. Empty text yields one empty part and fails as well.
    if (!allDigits(p)) return base::Failf("invalid conan version range: {}{}", op, v);
  }
  size_t pos = 0;
  if (op == '~') {
    // Tilde bumps the second part when there is one: "~1.2.3" gives 1.3- and "~1" gives 2-.
    pos = parts.size() >= 2 ? 1 : 0;
  } else {
    pos = parts.size() - 1;
    // Caret bumps the first non-zero part before the last one, or else the last part: "^1.2.3"
    // gives 2-, "^0.2.3" gives 0.3- and "^0.0.3" gives 0.0.4-.
    for (size_t i = 0; i + 1 < parts.size(); i++) {
      if (cmpNumStr(parts[i], "0") != 0) {
        pos = i;
        break;
      }
    }
  }
  std::string out;
  // Parts after the bumped one are dropped.
  for (size_t i = 0; i <= pos; i++) {
    if (i) out += '.';
    out += i == pos ? incNumStr(parts[i]) : std::string(parts[i]);
  }
  return out + "-";
}

base::Result<Range> parseConanRange(std::string_view text) {
  std::string_view t = trimSpace(text);
  // Options after the first comma (include_prerelease, loose) do not narrow
  // the versions.
  if (size_t comma = t.find(','); comma != std::string_view::npos) t = trimSpace(t.substr(0, comma));
  // "*" and "*-" start at 0.0.0 and have no upper end.
  if (t == "*" || t == "*-") return singleIntervalRange(Interval{"0.0.0", "", true, false});
  if (hasSubstr(t, "||")) {
    std::vector<Range> alternatives;
    for (std::string_view alt : splitAll(t, "||")) {
      auto r = parseConanRange(alt);
      if (!r) return r;
      alternatives.push_back(std::move(*r));
    }
    return unionAlternatives(alternatives, &compareConan);
  }
  bool blank = false;
  // Any ASCII blank makes the text a space-separated list, which is tokenized the npm way and
  // intersected.
  for (char c : t) blank = blank || isASCIISpace(c);
  if (blank) {
    return intersectEach(tokenizeNpmConstraints(t), [](const std::string& token) { return parseConanRange(token); });
  }
  // A trailing "-" is cut before the operator test, so "~1.2-" reads as "~1.2".
  if (t.ends_with('-')) t.remove_suffix(1);
  if (!t.starts_with('~') && !t.starts_with('^')) return parseConstraints(t, "conan");
  std::string_view v = trimSpace(t.substr(1));
  auto upper = conanUpperBound(v, t[0]);
  if (!upper) return base::Fail(upper.error());
  return singleIntervalRange(Interval{std::string(v), std::move(*upper), true, false});
}

base::Result<Range> parseNginxRange(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.find(',') != std::string_view::npos) {
    std::vector<Range> parts;
    std::vector<Interval> raw;
    for (std::string_view part : splitAll(t, ",")) {
      auto r = parseNginxRange(part);
      if (!r) return r;
      raw.insert(raw.end(), r->Intervals.begin(), r->Intervals.end());
      parts.push_back(std::move(*r));
    }
    // The comma parts are joined under semver order, while RawConstraints keeps every part's
    // intervals as they were before merging.
    Range out = unionAlternatives(parts, &compareSemver);
    out.RawConstraints = std::move(raw);
    return out;
  }
  if (t.ends_with('+')) {
    std::string_view v = t.substr(0, t.size() - 1);
    std::vector<std::string_view> parts = splitAll(v, ".");
    // "1.2+" needs a semver-like version with a numeric minor part.
    if (!validSemverLike(v) || parts.size() < 2 || !allDigits(parts[1])) {
      return base::Failf("invalid nginx version range: {}", t);
    }
    Interval i{std::string(v), "", true, false};
    // An even minor version is a stable branch: it ends where the next
    // (mainline) minor begins. An odd one is mainline and open-ended.
    if ((parts[1].back() - '0') % 2 == 0) {
      i.Max = std::string(parts[0]) + "." + incNumStr(parts[1]) + ".0";
    }
    return singleIntervalRange(std::move(i));
  }
  // Both span ends are inclusive: "1.3.9-1.4.0" gives [1.3.9, 1.4.0].
  if (isNginxSpan(t)) {
    size_t dash = t.find('-');
    return singleIntervalRange(
        Interval{std::string(t.substr(0, dash)), std::string(t.substr(dash + 1)), true, true});
  }
  return parseConstraints(t, "nginx");
}

}  // namespace tarnwick::vers::detail
