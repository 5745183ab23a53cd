// nginx ranges: "1.2.3+" to the end of a stable branch (or open for mainline),
// "1.3.9-1.4.0" spans and comma-separated lists.
#include "identity/vers/parser.h"
#include "identity/vers/range_text.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {
namespace {

using namespace rangetext;

// "1.3.9-1.4.0": two dotted numbers of at least two parts each, joined by "-".
bool isNginxSpan(std::string_view t) {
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
      if (i + 1 < t.size() && t[i] == '.' && isDigit(t[i + 1])) {
        i++;
        continue;
      }
      break;
    }
    if (parts < 2) return false;
  }
  return i == t.size();
}

}  // namespace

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
    Range out = unionAlternatives(parts, &compareSemver);
    out.RawConstraints = std::move(raw);
    return out;
  }
  if (t.ends_with('+')) {
    std::string_view v = t.substr(0, t.size() - 1);
    std::vector<std::string_view> parts = splitAll(v, ".");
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
  if (isNginxSpan(t)) {
    size_t dash = t.find('-');
    return singleIntervalRange(
        Interval{std::string(t.substr(0, dash)), std::string(t.substr(dash + 1)), true, true});
  }
  return parseConstraints(t, "nginx");
}

}  // namespace tarnwick::vers::detail
