// NuGet order: four numbers, then a pre-release compared case-insensitively.
// Both texts are read in place.
#include <string>
#include <string_view>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"
#include "identity/vers/semver.h"

namespace tarnwick::vers::detail {

namespace {

struct nugetVersion {
  // Up to four numbers. A part that is missing or not all digits stays empty and counts as 0.
  std::string_view numbers[4];
  std::string_view prerelease;
};

nugetVersion parseNuGetVersion(std::string_view v) {
  nugetVersion out;
  // Drops build metadata first. The pre-release is everything after the first "-" that remains.
  v = v.substr(0, v.find('+'));
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    out.prerelease = v.substr(dash + 1);
    v = v.substr(0, dash);
  }
  // Parts after the fourth are ignored.
  for (int i = 0; i < 4; ++i) {
    dotPart p = nextDotPart(v);
    if (allDigits(p.part)) out.numbers[i] = p.part;
    if (!p.found) break;
    v = p.rest;
  }
  return out;
}

int compareNuGetPrerelease(std::string_view a, std::string_view b) {
  // Non-ASCII text is Unicode-lowercased into copies. ASCII text is case-folded while comparing
  // instead.
  if (hasNonASCII(a) || hasNonASCII(b)) {
    return compareSemverPrereleaseStrings(toLowerUnicode(a), toLowerUnicode(b));
  }
  return compareSemverPrereleaseFoldASCII(a, b);
}

size_t digitRun(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && isDigit(s[j])) ++j;
  return j - i;
}

}  // namespace

// [0-9]+(\.[0-9]+){0,3}(-ids)?(\+ids)?
bool validNuGetVersion(std::string_view s) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      // Takes one to four digit runs joined by dots. For "1.2.3.4.5" the rest ".5" does not start
      // with "-", so it fails.
      if (i >= s.size() || s[i] != '.') break;
      ++i;
    }
    size_t n = digitRun(s, i);
    if (n == 0) return false;
    i += n;
  }
  std::string_view rest = s.substr(i);
  if (rest.empty()) return true;
  size_t plus = rest.find('+');
  std::string_view pre = rest.substr(0, plus);
  if (!pre.empty()) {
    if (pre.front() != '-' || !validDotIdentifiers(pre.substr(1))) return false;
  }
  if (plus == std::string_view::npos) return true;
  return validDotIdentifiers(rest.substr(plus + 1));
}

int compareNuGet(std::string_view a, std::string_view b) {
  nugetVersion x = parseNuGetVersion(a), y = parseNuGetVersion(b);
  for (int i = 0; i < 4; ++i) {
    if (int c = cmpNumStr(x.numbers[i], y.numbers[i])) return c;
  }
  // A release is above any pre-release of the same numbers.
  if (x.prerelease.empty() && y.prerelease.empty()) return 0;
  if (x.prerelease.empty()) return 1;
  if (y.prerelease.empty()) return -1;
  return compareNuGetPrerelease(x.prerelease, y.prerelease);
}

}  // namespace tarnwick::vers::detail
