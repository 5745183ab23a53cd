// Semantic versions: the scanner and the order that Cargo and Go build on.
#include "identity/vers/semver.h"

#include "identity/vers/numeric.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {

namespace {

// Orders two pre-release texts: an empty one (a release) ranks above any non-empty one. Otherwise
// identifiers are taken in step, numeric identifiers compare by value, and a numeric identifier
// ranks below an alphanumeric one. Other pairs compare by bytes, ASCII case-folded when Fold is
// set. Example: "alpha.1" against "alpha.beta" ties on "alpha", then numeric "1" ranks below
// "beta", giving -1.
template <bool Fold>
int comparePrereleaseIdentifiers(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  return compareDotLists(a, b, [](std::string_view x, std::string_view y) {
    bool nx = allDigits(x), ny = allDigits(y);
    if (nx && ny) return cmpNumStr(x, y);
    if (nx != ny) return nx ? -1 : 1;
    if constexpr (Fold) {
      return cmpBytesFoldASCII(x, y);
    } else {
      return cmpBytes(x, y);
    }
  });
}

// One to three dot-separated digit runs at the front of s; advances s.
bool scanCoreNumbers(std::string_view& s, semverValue& out) {
  // The three fields are filled in order, so a text with one or two numbers leaves the later
  // fields empty.
  std::string_view* parts[3] = {&out.major, &out.minor, &out.patch};
  for (int i = 0; i < 3; ++i) {
    size_t n = 0;
    while (n < s.size() && isDigit(s[n])) ++n;
    // A missing digit run fails the scan, as in "v", "1." or "1..2".
    if (n == 0) return false;
    *parts[i] = s.substr(0, n);
    s.remove_prefix(n);
    // Anything other than a dot ends the core, leaving the rest (such as "-rc" or "+b") in s for
    // the caller.
    if (s.empty() || s.front() != '.') return true;
    if (i == 2) return false;  // a fourth number
    s.remove_prefix(1);
  }
  return true;
}

}  // namespace

std::optional<semverValue> parseSemverValue(std::string_view v) {
  semverValue out;
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (!scanCoreNumbers(v, out)) return std::nullopt;
  if (!v.empty() && v.front() == '-') {
    v.remove_prefix(1);
    // Without a "+", substr runs to the end, so the pre-release is the whole remainder.
    size_t plus = v.find('+');
    std::string_view pre = v.substr(0, plus);
    // "1.2.3-" and "1.2.3-+b" are rejected.
    if (pre.empty()) return std::nullopt;
    out.prerelease = pre;
    v.remove_prefix(pre.size());
  }
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    // The build text is checked to be non-empty and free of line feeds, then dropped.
    if (v.empty() || v.find('\n') != std::string_view::npos) return std::nullopt;
    v = {};
  }
  // Any other trailing text, such as "1.2.3x" or "1.2.3 ", rejects the whole version.
  if (!v.empty()) return std::nullopt;
  return out;
}

// An empty identifier fails, whether it comes from empty input or from a leading, trailing or
// doubled dot. For example, "a..b" fails.
bool validDotIdentifiers(std::string_view s) {
  while (true) {
    dotPart p = nextDotPart(s);
    if (p.part.empty()) return false;
    for (char c : p.part) {
      if (!isAlnum(c) && c != '-') return false;
    }
    if (!p.found) return true;
    s = p.rest;
  }
}

std::string_view semverBuild(std::string_view v) {
  size_t plus = v.find('+');
  return plus == std::string_view::npos ? std::string_view() : v.substr(plus + 1);
}

int compareSemverPrereleaseStrings(std::string_view a, std::string_view b) {
  return comparePrereleaseIdentifiers<false>(a, b);
}

int compareSemverPrereleaseFoldASCII(std::string_view a, std::string_view b) {
  return comparePrereleaseIdentifiers<true>(a, b);
}

// parseSemverValue accepts any pre-release characters, so identifiers are checked here. The build
// is re-found by the first "+" in the full text.
bool validSemverLike(std::string_view v) {
  auto sv = parseSemverValue(v);
  if (!sv) return false;
  if (!sv->prerelease.empty() && !validDotIdentifiers(sv->prerelease)) return false;
  size_t plus = v.find('+');
  if (plus != std::string_view::npos && !validDotIdentifiers(v.substr(plus + 1))) return false;
  return true;
}

// The text is trimmed here because the parse does not trim. b is parsed only when a parses. Either
// failure sends both trimmed texts to CompareVersions. Build metadata is ignored, so "1.0.0+a"
// equals "1.0.0+b".
int compareSemver(std::string_view a, std::string_view b) {
  a = trimSpace(a);
  b = trimSpace(b);
  auto x = parseSemverValue(a);
  auto y = x ? parseSemverValue(b) : std::nullopt;
  if (!x || !y) return CompareVersions(a, b);
  return compareCore(*x, *y);
}

}  // namespace tarnwick::vers::detail
