// OpenSSL order: from 3.0 on, semantic versions; before, three numbers and a
// letter suffix, with alpha and beta suffixes below the release.
#include <string_view>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"
#include "identity/vers/semver.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {

namespace {

struct openSSLVersion {
  std::string_view major, minor, patch, suffix;
};

// Needs two dots. The third part's leading digits are the patch and the rest is the suffix:
// "1.1.1w" gives patch "1" and suffix "w", and "1.0.2-beta1" gives suffix "-beta1".
bool parseOpenSSLVersion(std::string_view v, openSSLVersion& out) {
  dotPart p0 = nextDotPart(v);
  if (!p0.found) return false;
  dotPart p1 = nextDotPart(p0.rest);
  if (!p1.found) return false;
  std::string_view third = p1.rest;  // keeps any further dots
  if (!allDigits(p0.part) || !allDigits(p1.part)) return false;
  size_t n = 0;
  while (n < third.size() && isDigit(third[n])) ++n;
  if (n == 0) return false;
  out = {p0.part, p1.part, third.substr(0, n), third.substr(n)};
  return true;
}

bool openSSLPrerelease(std::string_view suffix) {
  return suffix.starts_with("-alpha") || suffix.starts_with("-beta");
}

}  // namespace

bool validOpenSSLVersion(std::string_view v) {
  openSSLVersion ov;
  return parseOpenSSLVersion(v, ov);
}

int compareOpenSSL(std::string_view a, std::string_view b) {
  openSSLVersion x, y;
  // If either side fails to parse, both go to the generic comparison.
  if (!parseOpenSSLVersion(a, x) || !parseOpenSSLVersion(b, y)) return CompareVersions(a, b);
  // Only when both majors are at least 3 is the full text compared as semver. A 1.x against a 3.x
  // falls through to the major numbers.
  if (cmpNumStr(x.major, "3") >= 0 && cmpNumStr(y.major, "3") >= 0) return compareSemver(a, b);
  if (int c = cmpNumStr(x.major, y.major)) return c;
  if (int c = cmpNumStr(x.minor, y.minor)) return c;
  if (int c = cmpNumStr(x.patch, y.patch)) return c;
  bool px = openSSLPrerelease(x.suffix), py = openSSLPrerelease(y.suffix);
  // Suffixes of the same class compare as bytes, so "" < "a" < "b". An alpha or beta suffix is
  // below every other suffix, the empty one included.
  if (px == py) return cmpBytes(x.suffix, y.suffix);
  return px ? -1 : 1;
}

}  // namespace tarnwick::vers::detail
