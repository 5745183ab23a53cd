// Arch Linux (ALPM) order. Any text is accepted; numbers stay digit texts
// ordered by cmpNumStr, so no length overflows.
#include <algorithm>
#include <string_view>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"
#include "identity/vers/schemes/internal.h"
#include "identity/vers/semver.h"

namespace tarnwick::vers::detail {

namespace {

struct alpmVersion {
  std::string_view epoch;
  std::string_view version;
  std::string_view release;
  bool hasRelease = false;
};

alpmVersion splitALPMVersion(std::string_view s) {
  alpmVersion v;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) {
    v.epoch = "0";
  } else {
    v.epoch = s.substr(0, colon);
    s.remove_prefix(colon + 1);
  }
  size_t dash = s.rfind('-');
  if (dash == std::string_view::npos) {
    v.version = s;
  } else {
    v.version = s.substr(0, dash);
    v.release = s.substr(dash + 1);
    v.hasRelease = true;
  }
  return v;
}

enum segmentClass { segDigits = 0, segLetters = 1, segOther = 2 };

int classOf(char c) {
  if (isDigit(c)) return segDigits;
  if (isAlpha(c)) return segLetters;
  return segOther;
}

// Cuts the next maximal run of one class off the front of s; false when s is empty.
bool nextTypedSegment(std::string_view& s, std::string_view& run, int& cls) {
  if (s.empty()) return false;
  cls = classOf(s[0]);
  size_t n = 1;
  while (n < s.size() && classOf(s[n]) == cls) ++n;
  run = s.substr(0, n);
  s.remove_prefix(n);
  return true;
}

// Between runs of different classes: digits highest, other bytes next, letters lowest.
int classRank(int cls) { return cls == segDigits ? 2 : (cls == segOther ? 1 : 0); }

int compareALPMPart(std::string_view a, std::string_view b) {
  std::string_view ra, rb;
  int ca = 0, cb = 0;
  for (;;) {
    bool ha = nextTypedSegment(a, ra, ca);
    bool hb = nextTypedSegment(b, rb, cb);
    if (!ha && !hb) return 0;
    if (!ha) return cb == segLetters ? 1 : -1;
    if (!hb) return ca == segLetters ? -1 : 1;
    if (ca != cb) return sign(classRank(ca) < classRank(cb));
    int c = 0;
    switch (ca) {
      case segDigits: c = cmpNumStr(ra, rb); break;
      case segLetters: c = cmpBytes(ra, rb); break;
      default: c = ra.size() == rb.size() ? 0 : sign(ra.size() < rb.size()); break;
    }
    if (c != 0) return c;
  }
}

}  // namespace

int compareALPM(std::string_view a, std::string_view b) {
  alpmVersion va = splitALPMVersion(a), vb = splitALPMVersion(b);
  if (int c = compareALPMPart(va.epoch, vb.epoch); c != 0) return c;
  if (int c = compareALPMPart(va.version, vb.version); c != 0) return c;
  if (va.hasRelease && vb.hasRelease) return compareALPMPart(va.release, vb.release);
  return 0;
}

}  // namespace tarnwick::vers::detail
