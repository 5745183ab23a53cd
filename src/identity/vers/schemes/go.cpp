// Go module order: versions with a "v" in the strict module form, above
// anything else; texts without a "v" on either side order as semver.
#include "identity/vers/schemes/go.h"

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"

namespace tarnwick::vers::detail {

namespace {

bool canonicalNumber(std::string_view s) {
  return allDigits(s) && (s.size() == 1 || s.front() != '0');
}

}  // namespace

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
