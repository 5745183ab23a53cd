// Debian order: epoch, upstream version and revision, each walked in place.
#include <string_view>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"
#include "identity/vers/schemes/internal.h"

namespace tarnwick::vers::detail {

namespace {

// A Debian version without a revision has the revision "0".
threeParts splitDebianVersion(std::string_view v) { return splitEpochMainTail(v, "0"); }

// The position of a non-digit byte in Debian order: "~" before the end,
// the end before letters, letters before everything else.
int debianOrder(std::string_view s, size_t i) {
  if (i >= s.size() || isDigit(s[i])) return 0;
  auto c = static_cast<unsigned char>(s[i]);
  if (isAlpha(s[i])) return c;
  if (c == '~') return -1;
  return c + 256;
}

int compareDebianPart(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !isDigit(a[i])) || (j < b.size() && !isDigit(b[j]))) {
      int x = debianOrder(a, i), y = debianOrder(b, j);
      if (x != y) return x < y ? -1 : 1;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    size_t ei = i, ej = j;
    while (ei < a.size() && isDigit(a[ei])) ++ei;
    while (ej < b.size() && isDigit(b[ej])) ++ej;
    // Leading zeros are gone, so the longer run is the larger number.
    if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
    if (int c = cmpBytes(a.substr(i, ei - i), b.substr(j, ej - j))) return c;
    i = ei;
    j = ej;
  }
  return 0;
}

}  // namespace

int compareDebian(std::string_view a, std::string_view b) {
  return compareThreeParts(splitDebianVersion(a), splitDebianVersion(b), compareDebianPart);
}

bool validDebianVersion(std::string_view v) {
  threeParts p = splitDebianVersion(v);
  if (!p.epoch.empty() && !allDigits(p.epoch)) return false;
  if (p.main.empty() || !isDigit(p.main.front()) || !onlyChars(p.main, ".+-~")) return false;
  if (p.tail.empty()) return false;
  return onlyChars(p.tail, ".+~");
}

}  // namespace tarnwick::vers::detail
