// Conan order. Any text is accepted; numbers stay digit texts ordered by
// cmpNumStr, so no length overflows.
#include <algorithm>
#include <string_view>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"
#include "identity/vers/schemes/internal.h"
#include "identity/vers/semver.h"

namespace tarnwick::vers::detail {

namespace {

struct conanVersion {
  std::string_view main;
  std::string_view pre;
  std::string_view build;
  bool hasPre = false;
  bool hasBuild = false;
};

conanVersion splitConanVersion(std::string_view s) {
  conanVersion v;
  if (size_t plus = s.rfind('+'); plus != std::string_view::npos) {
    v.build = s.substr(plus + 1);
    v.hasBuild = true;
    s = s.substr(0, plus);
  }
  if (size_t dash = s.rfind('-'); dash != std::string_view::npos) {
    v.pre = s.substr(dash + 1);
    v.hasPre = true;
    s = s.substr(0, dash);
  }
  v.main = s;
  return v;
}

bool isZeroNumber(std::string_view part) { return allDigits(part) && cmpNumStr(part, "0") == 0; }

// The number of dot parts without the trailing zero parts: 1.0.0 has 1.
size_t conanMainLen(std::string_view main) {
  size_t total = 0, trailingZeros = 0;
  for (;;) {
    dotPart dp = nextDotPart(main);
    ++total;
    trailingZeros = isZeroNumber(dp.part) ? trailingZeros + 1 : 0;
    if (!dp.found) break;
    main = dp.rest;
  }
  return total - trailingZeros;
}

int compareConanMain(std::string_view a, std::string_view b) {
  size_t la = conanMainLen(a), lb = conanMainLen(b);
  size_t n = std::min(la, lb);
  for (size_t i = 0; i < n; ++i) {
    dotPart pa = nextDotPart(a), pb = nextDotPart(b);
    int c = (allDigits(pa.part) && allDigits(pb.part)) ? cmpNumStr(pa.part, pb.part) : cmpBytes(pa.part, pb.part);
    if (c != 0) return c;
    a = pa.rest;
    b = pb.rest;
  }
  if (la != lb) return sign(la < lb);
  return 0;
}

int compareConanImpl(std::string_view a, std::string_view b);

// A part only one side has: missingHigher says where the side without it goes.
int compareOptionalConan(std::string_view a, bool hasA, std::string_view b, bool hasB, bool missingHigher) {
  if (!hasA && !hasB) return 0;
  if (hasA && hasB) return compareConanImpl(a, b);
  // Exactly one side has it.
  bool aMissing = !hasA;
  return aMissing == missingHigher ? 1 : -1;
}

int compareConanImpl(std::string_view a, std::string_view b) {
  conanVersion va = splitConanVersion(a), vb = splitConanVersion(b);
  if (int c = compareConanMain(va.main, vb.main); c != 0) return c;
  if (int c = compareOptionalConan(va.pre, va.hasPre, vb.pre, vb.hasPre, true); c != 0) return c;
  return compareOptionalConan(va.build, va.hasBuild, vb.build, vb.hasBuild, false);
}

}  // namespace

int compareConan(std::string_view a, std::string_view b) { return compareConanImpl(a, b); }

}  // namespace tarnwick::vers::detail
