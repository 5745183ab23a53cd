// The semantic-version family: semver, Cargo and Go module versions.
#include "identity/vers/semver.h"

#include "identity/vers/numeric.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {

namespace {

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
  std::string_view* parts[3] = {&out.major, &out.minor, &out.patch};
  for (int i = 0; i < 3; ++i) {
    size_t n = 0;
    while (n < s.size() && isDigit(s[n])) ++n;
    if (n == 0) return false;
    *parts[i] = s.substr(0, n);
    s.remove_prefix(n);
    if (s.empty() || s.front() != '.') return true;
    if (i == 2) return false;  // a fourth number
    s.remove_prefix(1);
  }
  return true;
}

bool canonicalNumber(std::string_view s) {
  return allDigits(s) && (s.size() == 1 || s.front() != '0');
}

int compareCore(const semverValue& x, const semverValue& y) {
  if (int c = cmpNumStr(x.major, y.major)) return c;
  if (int c = cmpNumStr(x.minor, y.minor)) return c;
  if (int c = cmpNumStr(x.patch, y.patch)) return c;
  return compareSemverPrereleaseStrings(x.prerelease, y.prerelease);
}

}  // namespace

std::optional<semverValue> parseSemverValue(std::string_view v) {
  semverValue out;
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (!scanCoreNumbers(v, out)) return std::nullopt;
  if (!v.empty() && v.front() == '-') {
    v.remove_prefix(1);
    size_t plus = v.find('+');
    std::string_view pre = v.substr(0, plus);
    if (pre.empty()) return std::nullopt;
    out.prerelease = pre;
    v.remove_prefix(pre.size());
  }
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (v.empty() || v.find('\n') != std::string_view::npos) return std::nullopt;
    v = {};
  }
  if (!v.empty()) return std::nullopt;
  return out;
}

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

bool validSemverLike(std::string_view v) {
  auto sv = parseSemverValue(v);
  if (!sv) return false;
  if (!sv->prerelease.empty() && !validDotIdentifiers(sv->prerelease)) return false;
  size_t plus = v.find('+');
  if (plus != std::string_view::npos && !validDotIdentifiers(v.substr(plus + 1))) return false;
  return true;
}

int compareSemver(std::string_view a, std::string_view b) {
  a = trimSpace(a);
  b = trimSpace(b);
  auto x = parseSemverValue(a);
  auto y = x ? parseSemverValue(b) : std::nullopt;
  if (!x || !y) return CompareVersions(a, b);
  return compareCore(*x, *y);
}

int compareCargoBuildIdentifier(std::string_view a, std::string_view b) {
  bool na = allDigits(a), nb = allDigits(b);
  if (na != nb) return na ? -1 : 1;
  if (!na) return cmpBytes(a, b);
  if (int c = cmpNumStr(a, b)) return c;
  // Same value: fewer leading zeros first, so 1 < 01 < 001.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int compareCargoBuild(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  return compareDotLists(a, b, compareCargoBuildIdentifier);
}

int compareCargo(std::string_view a, std::string_view b) {
  a = trimSpace(a);
  b = trimSpace(b);
  if (int c = compareSemver(a, b)) return c;
  return compareCargoBuild(semverBuild(a), semverBuild(b));
}

bool validGoIdentifiers(std::string_view s, bool build) {
  if (!validDotIdentifiers(s)) return false;
  if (build) return true;
  // Outside build metadata a numeric identifier has no leading zero.
  for (dotPart p{{}, s, true}; p.found;) {
    p = nextDotPart(p.rest);
    if (p.part.size() > 1 && p.part.front() == '0' && allDigits(p.part)) return false;
  }
  return true;
}

std::optional<semverValue> parseGoVersion(std::string_view v) {
  if (v.size() < 2 || v.front() != 'v') return std::nullopt;
  v.remove_prefix(1);
  size_t end = v.find_first_of("-+");
  std::string_view core = v.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : v.substr(end);
  semverValue out;
  std::string_view* parts[3] = {&out.major, &out.minor, &out.patch};
  int count = 0;
  while (true) {
    dotPart p = nextDotPart(core);
    if (count == 3 || !canonicalNumber(p.part)) return std::nullopt;
    *parts[count++] = p.part;
    if (!p.found) break;
    core = p.rest;
  }
  if (count < 3) {
    if (!tail.empty()) return std::nullopt;
    if (count < 2) out.minor = "0";
    out.patch = "0";
    return out;
  }
  if (!tail.empty() && tail.front() == '-') {
    tail.remove_prefix(1);
    size_t plus = tail.find('+');
    std::string_view pre = tail.substr(0, plus);
    if (!validGoIdentifiers(pre, false)) return std::nullopt;
    out.prerelease = pre;
    tail.remove_prefix(pre.size());
  }
  if (!tail.empty()) {  // must be "+" and the build
    if (!validGoIdentifiers(tail.substr(1), true)) return std::nullopt;
  }
  return out;
}

int compareGo(std::string_view a, std::string_view b) {
  bool va = !a.empty() && a.front() == 'v', vb = !b.empty() && b.front() == 'v';
  if (!va && !vb) return compareSemver(a, b);
  auto x = parseGoVersion(a), y = parseGoVersion(b);
  if (x && y) return compareCore(*x, *y);
  if (x) return 1;
  if (y) return -1;
  return 0;
}

}  // namespace tarnwick::vers::detail
