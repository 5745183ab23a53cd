// RPM order: epoch, version and release, with "~" below and "^" above the
// end of a part. Both texts are walked in place.
#include <string_view>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"
#include "identity/vers/schemes/internal.h"

namespace tarnwick::vers::detail {

namespace {

// An RPM version without a release has the empty release (not "0").
threeParts splitRPMVersion(std::string_view v) { return splitEpochMainTail(v, {}); }

// Bytes that take part in the order; every other byte only separates runs, so "1.0" and "1_0"
// compare equal.
bool rpmSignificant(char c) { return isAlnum(c) || c == '~' || c == '^'; }

// Walks both texts in step, one run or marker at a time. "~" sorts below anything, the end
// included; "^" sorts above the end but below any run; a digit run beats a letter run; digit runs
// compare by value and letter runs by bytes. So "1.0~rc1" is below "1.0", and "1.0^git1" is above
// "1.0" but below "1.0.1".
int compareRPMPart(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (true) {
    if (i >= a.size() && j >= b.size()) return 0;
    while (i < a.size() && !rpmSignificant(a[i])) ++i;
    while (j < b.size() && !rpmSignificant(b[j])) ++j;
    bool endA = i >= a.size(), endB = j >= b.size();
    bool tildeA = !endA && a[i] == '~', tildeB = !endB && b[j] == '~';
    if (tildeA || tildeB) {
      if (!tildeA) return 1;
      if (!tildeB) return -1;
      ++i;
      ++j;
      continue;
    }
    bool caretA = !endA && a[i] == '^', caretB = !endB && b[j] == '^';
    if (caretA || caretB) {
      if (endA) return -1;
      if (endB) return 1;
      if (!caretA) return 1;
      if (!caretB) return -1;
      ++i;
      ++j;
      continue;
    }
    // Reached when a side has run out after its separators were skipped. Both out, as for "1."
    // against "1", is equal; otherwise the text with more runs is higher.
    if (endA || endB) return endA == endB ? 0 : (endA ? -1 : 1);
    bool digitA = isDigit(a[i]), digitB = isDigit(b[j]);
    if (digitA != digitB) return digitA ? 1 : -1;
    size_t ei = i, ej = j;
    auto sameClass = [digitA](char c) { return digitA ? isDigit(c) : isAlpha(c); };
    while (ei < a.size() && sameClass(a[ei])) ++ei;
    while (ej < b.size() && sameClass(b[ej])) ++ej;
    std::string_view ra = a.substr(i, ei - i), rb = b.substr(j, ej - j);
    if (int c = digitA ? cmpNumStr(ra, rb) : cmpBytes(ra, rb)) return c;
    i = ei;
    j = ej;
  }
}

}  // namespace

int compareRPM(std::string_view a, std::string_view b) {
  return compareThreeParts(splitRPMVersion(a), splitRPMVersion(b), compareRPMPart);
}

// A trailing "-" would split off an empty release, so it is rejected. The main part may not hold
// "-", so a valid text has at most one.
bool validRPMVersion(std::string_view v) {
  if (v.ends_with('-')) return false;
  threeParts p = splitRPMVersion(v);
  if (!p.epoch.empty() && !allDigits(p.epoch)) return false;
  if (p.main.empty()) return false;
  return onlyChars(p.main, "._+~^") && onlyChars(p.tail, "._+~^");
}

}  // namespace tarnwick::vers::detail
