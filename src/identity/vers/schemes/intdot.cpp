// Integer-dot order: dot-separated numbers, a missing part counting as 0.
#include <string_view>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"
#include "identity/vers/semver.h"

namespace tarnwick::vers::detail {

int compareIntDot(std::string_view a, std::string_view b) {
  auto cut = [](std::string_view s) {
    size_t n = 0;
    while (n < s.size() && (isDigit(s[n]) || s[n] == '.')) ++n;
    return s.substr(0, n);
  };
  a = cut(a);
  b = cut(b);
  // A missing part reads as empty, which counts as 0.
  return compareDotListsPadded(a, b, cmpNumStr);
}

// [0-9]+(\.[0-9]+)*
bool validIntDotVersion(std::string_view s) {
  while (true) {
    dotPart p = nextDotPart(s);
    if (!allDigits(p.part)) return false;
    if (!p.found) return true;
    s = p.rest;
  }
}

}  // namespace tarnwick::vers::detail
