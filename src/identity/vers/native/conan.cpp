// Conan version ranges: "~" and "^", blank-separated conjunctions, "||"
// alternatives and options after a comma.
#include "identity/vers/parser.h"
#include "identity/vers/range_text.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {

using namespace rangetext;

// Every part must be all digits. The result is the raised prefix followed by "-".
base::Result<std::string> conanUpperBound(std::string_view v, char op) {
  std::vector<std::string_view> parts = splitAll(v, ".");
  for (std::string_view p : parts) {
    if (!allDigits(p)) return base::Failf("invalid conan version range: {}{}", op, v);
  }
  size_t pos = 0;
  // "~" raises the second part, or the first when only one is given: ~1.2.3 gives "1.3-".
  if (op == '~') {
    pos = parts.size() >= 2 ? 1 : 0;
  } else {
    // "^" raises the first nonzero part before the last, else the last: ^0.2.1 gives "0.3-", and
    // ^0.0.1 gives "0.0.2-".
    pos = parts.size() - 1;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
      if (cmpNumStr(parts[i], "0") != 0) {
        pos = i;
        break;
      }
    }
  }
  std::string out;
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
  for (char c : t) blank = blank || isASCIISpace(c);
  // Any blank makes the text a conjunction of tokens, each parsed again by this function.
  if (blank) {
    return intersectEach(tokenizeNpmConstraints(t), [](const std::string& token) { return parseConanRange(token); });
  }
  // A trailing "-" is dropped before parsing.
  if (t.ends_with('-')) t.remove_suffix(1);
  // Anything without "~" or "^" goes to the generic constraint parser.
  if (!t.starts_with('~') && !t.starts_with('^')) return parseConstraints(t, "conan");
  std::string_view v = trimSpace(t.substr(1));
  auto upper = conanUpperBound(v, t[0]);
  if (!upper) return base::Fail(upper.error());
  return singleIntervalRange(Interval{std::string(v), std::move(*upper), true, false});
}

}  // namespace tarnwick::vers::detail
