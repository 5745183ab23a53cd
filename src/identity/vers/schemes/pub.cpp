// Dart Pub order: semver, except that a build is above its release.
#include "identity/vers/schemes/pub.h"

#include "identity/vers/range_text.h"
#include "identity/vers/semver.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {
namespace {

using namespace rangetext;

bool isIdentChar(char c) { return isDigit(c) || isAlpha(c) || c == '-'; }

// Scans "[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*" from i; returns the end, or i when
// not even one identifier starts there.
size_t scanIdentifiers(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && isIdentChar(s[j])) j++;
  if (j == i) return i;
  while (j + 1 < s.size() && s[j] == '.' && isIdentChar(s[j + 1])) {
    j++;
    while (j < s.size() && isIdentChar(s[j])) j++;
  }
  return j;
}

size_t scanDigits(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) i++;
  return i;
}

}  // namespace

pubParts splitPub(std::string_view v) {
  pubParts p;
  size_t a = scanDigits(v, 0);
  p.major = v.substr(0, a);
  size_t b = scanDigits(v, a + 1);
  p.minor = v.substr(a + 1, b - a - 1);
  size_t c = scanDigits(v, b + 1);
  p.patch = v.substr(b + 1, c - b - 1);
  std::string_view rest = v.substr(c);
  size_t plus = rest.find('+');
  std::string_view core = rest.substr(0, plus);
  if (!core.empty()) p.pre = core.substr(1);
  if (plus != std::string_view::npos) p.build = rest.substr(plus + 1);
  return p;
}

size_t pubVersionPrefixLen(std::string_view s) {
  size_t i = 0;
  for (int part = 0; part < 3; part++) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return 0;
      i++;
    }
    size_t j = scanDigits(s, i);
    if (j == i) return 0;
    i = j;
  }
  // The optional groups give way when no identifier follows their sign, the
  // way the greedy pattern backs off.
  if (i < s.size() && s[i] == '-') {
    size_t j = scanIdentifiers(s, i + 1);
    if (j > i + 1) i = j;
  }
  if (i < s.size() && s[i] == '+') {
    size_t j = scanIdentifiers(s, i + 1);
    if (j > i + 1) i = j;
  }
  return i;
}

std::string_view pubBuildIdentifier(std::string_view v) {
  size_t plus = v.find('+');
  return plus == std::string_view::npos ? std::string_view() : v.substr(plus + 1);
}

// The pattern's identifier rules already make every Pub version semver-like.
bool validPubVersion(std::string_view v) {
  if (v.empty() || v[0] == 'v' || v[0] == 'V') return false;
  return pubVersionPrefixLen(v) == v.size();
}

int comparePub(std::string_view a, std::string_view b) {
  if (!validPubVersion(a) || !validPubVersion(b)) return CompareVersions(a, b);
  pubParts pa = splitPub(a), pb = splitPub(b);
  if (int c = cmpNumStr(pa.major, pb.major)) return c;
  if (int c = cmpNumStr(pa.minor, pb.minor)) return c;
  if (int c = cmpNumStr(pa.patch, pb.patch)) return c;
  if (int c = compareSemverPrereleaseStrings(pa.pre, pb.pre)) return c;
  // Unlike semver, Pub orders build metadata: a build is above its release.
  if (pa.build.empty() && pb.build.empty()) return 0;
  if (pa.build.empty()) return -1;
  if (pb.build.empty()) return 1;
  return compareSemverPrereleaseStrings(pa.build, pb.build);
}

}  // namespace tarnwick::vers::detail
