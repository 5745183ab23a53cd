// Arch Linux (ALPM), Conan and Gentoo version orders. All three accept any
// text; numbers stay digit texts ordered by cmpNumStr, so no length overflows.
#include <algorithm>
#include <string_view>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"
#include "identity/vers/semver.h"

namespace tarnwick::vers::detail {
namespace {

// Maps a strict ordering test to -1 or 1; callers have already ruled out equality.
int sign(bool less) { return less ? -1 : 1; }

// ---- ALPM ----------------------------------------------------------------

struct alpmVersion {
  std::string_view epoch;
  std::string_view version;
  std::string_view release;
  bool hasRelease = false;
};

// "1:2.0-3" splits into epoch "1", version "2.0" and release "3". Without a colon the epoch is
// "0", and the release is whatever follows the last dash.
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

// Runs are paired in order. When one side runs out, the other side's next run decides. A letter
// run there makes it lower, so "1.0a" < "1.0". Any other run makes it higher, so "1.0" < "1.0.1".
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
      // Separator runs compare only by length, so "1..2" > "1.2" and "1-2" == "1.2".
      default: c = ra.size() == rb.size() ? 0 : sign(ra.size() < rb.size()); break;
    }
    if (c != 0) return c;
  }
}

// ---- Conan ---------------------------------------------------------------

struct conanVersion {
  std::string_view main;
  std::string_view pre;
  std::string_view build;
  bool hasPre = false;
  bool hasBuild = false;
};

// The build is taken after the last '+' first, then the pre-release after the last '-' of what
// remains: "1.0-rc1+b2" gives main "1.0", pre "rc1" and build "b2".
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

// Leading zeros do not matter, so "00" counts as zero.
bool isZeroNumber(std::string_view part) { return allDigits(part) && cmpNumStr(part, "0") == 0; }

// The number of dot parts without the trailing zero parts: 1.0.0 has 1.
size_t conanMainLen(std::string_view main) {
  // The loop counts one part more than there are dots. Only a run of zero parts at the end is
  // subtracted.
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
    // Parts compare numerically only when both are all digits; otherwise they compare by bytes.
    int c = (allDigits(pa.part) && allDigits(pb.part)) ? cmpNumStr(pa.part, pb.part) : cmpBytes(pa.part, pb.part);
    if (c != 0) return c;
    a = pa.rest;
    b = pb.rest;
  }
  // Trailing zeros were trimmed, so "1.0" == "1.0.0" while "1.0.1" > "1.0".
  if (la != lb) return sign(la < lb);
  return 0;
}

// Declared ahead because pre-release and build parts are themselves compared as whole Conan
// versions.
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
  // For pre-releases, a missing part ranks higher, so "1.0" > "1.0-rc1".
  if (int c = compareOptionalConan(va.pre, va.hasPre, vb.pre, vb.hasPre, true); c != 0) return c;
  // For builds, a missing part ranks lower, so "1.0" < "1.0+b1".
  return compareOptionalConan(va.build, va.hasBuild, vb.build, vb.hasBuild, false);
}

// ---- Gentoo --------------------------------------------------------------

struct gentooRevision {
  std::string_view base;
  std::string_view revision;  // empty counts as 0
};

// Only a final "-r" followed by digits is a revision: "1.2-r3" gives base "1.2" and revision "3".
gentooRevision splitGentooRevision(std::string_view s) {
  size_t r = s.rfind("-r");
  if (r != std::string_view::npos && allDigits(s.substr(r + 2))) return {s.substr(0, r), s.substr(r + 2)};
  return {s, {}};
}

struct gentooBase {
  std::string_view version;
  std::string_view suffixes;
  bool hasSuffixes = false;
};

// Suffixes start at the first '_'; "1.2_rc1_p2" gives version "1.2" and suffixes "rc1_p2".
gentooBase splitGentooBase(std::string_view base) {
  size_t u = base.find('_');
  if (u == std::string_view::npos) return {base, {}, false};
  return {base.substr(0, u), base.substr(u + 1), true};
}

std::string_view trimTrailingZeros(std::string_view s) {
  while (!s.empty() && s.back() == '0') s.remove_suffix(1);
  return s;
}

int compareGentooComponent(size_t pos, std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // Past the first component a leading zero marks a decimal fraction: 1.01 < 1.1 and 1.010 == 1.01.
  if (pos > 0 && ((!a.empty() && a.front() == '0') || (!b.empty() && b.front() == '0')))
    return cmpBytes(trimTrailingZeros(a), trimTrailingZeros(b));
  return cmpNumStr(a, b);
}

int compareGentooBase(std::string_view a, std::string_view b) {
  // -1 stands for no trailing letter, so "1.2" < "1.2a", and the letter decides only after all
  // components tie.
  int letterA = -1, letterB = -1;
  if (!a.empty() && isAlpha(a.back())) {
    letterA = static_cast<unsigned char>(a.back());
    a.remove_suffix(1);
  }
  if (!b.empty() && isAlpha(b.back())) {
    letterB = static_cast<unsigned char>(b.back());
    b.remove_suffix(1);
  }
  for (size_t pos = 0;; ++pos) {
    dotPart pa = nextDotPart(a), pb = nextDotPart(b);
    if (int c = compareGentooComponent(pos, pa.part, pb.part); c != 0) return c;
    // The last parts were compared before this check. If only one side has more components it
    // ranks higher, so "1.2" < "1.2.1".
    if (!pa.found || !pb.found) {
      if (pa.found == pb.found) return letterA == letterB ? 0 : sign(letterA < letterB);
      return pa.found ? 1 : -1;
    }
    a = pa.rest;
    b = pb.rest;
  }
}

struct gentooSuffix {
  int rank = 0;
  std::string_view number;  // empty counts as 0
};

// Orders alpha < beta < pre < rc < no suffix < p. Unknown words rank like no suffix.
int gentooSuffixRank(std::string_view word) {
  if (word == "alpha") return -4;
  if (word == "beta") return -3;
  if (word == "pre") return -2;
  if (word == "rc") return -1;
  if (word == "p") return 1;
  return 0;
}

// Takes the next "_"-separated suffix off the list; false when the list is done.
bool nextGentooSuffix(std::string_view& list, bool& more, gentooSuffix& out) {
  // The flag is needed because a trailing '_' still leaves one empty piece: "1.0_" yields one
  // suffix with rank 0 and an empty number.
  if (!more) return false;
  size_t u = list.find('_');
  std::string_view piece = list.substr(0, u);
  if (u == std::string_view::npos) {
    more = false;
    list = {};
  } else {
    list.remove_prefix(u + 1);
  }
  size_t digits = piece.size();
  while (digits > 0 && isDigit(piece[digits - 1])) --digits;
  out.rank = gentooSuffixRank(piece.substr(0, digits));
  out.number = piece.substr(digits);
  return true;
}

// A suffix the other side lacks: pre-release words go below, patch levels above.
int loneSuffix(const gentooSuffix& s) {
  if (s.rank < 0) return -1;
  if (s.rank > 0) return 1;
  // A rank-0 word counts only by its number, so "1.0_foo" == "1.0" but "1.0_foo1" > "1.0".
  return cmpNumStr(s.number, "0");
}

int compareGentooSuffixes(gentooBase a, gentooBase b) {
  bool moreA = a.hasSuffixes, moreB = b.hasSuffixes;
  gentooSuffix sa, sb;
  for (;;) {
    bool ha = nextGentooSuffix(a.suffixes, moreA, sa);
    bool hb = nextGentooSuffix(b.suffixes, moreB, sb);
    if (ha && hb) {
      // Paired suffixes compare by rank, then numerically: "_rc2" > "_rc1", and "_rc1" > "_beta9".
      if (sa.rank != sb.rank) return sign(sa.rank < sb.rank);
      if (int c = cmpNumStr(sa.number, sb.number); c != 0) return c;
      continue;
    }
    if (ha) return loneSuffix(sa);
    if (hb) return -loneSuffix(sb);
    return 0;
  }
}

}  // namespace

int compareALPM(std::string_view a, std::string_view b) {
  alpmVersion va = splitALPMVersion(a), vb = splitALPMVersion(b);
  if (int c = compareALPMPart(va.epoch, vb.epoch); c != 0) return c;
  if (int c = compareALPMPart(va.version, vb.version); c != 0) return c;
  // The release counts only when both sides have one, so "1.0" == "1.0-2".
  if (va.hasRelease && vb.hasRelease) return compareALPMPart(va.release, vb.release);
  return 0;
}

int compareConan(std::string_view a, std::string_view b) { return compareConanImpl(a, b); }

int compareGentoo(std::string_view a, std::string_view b) {
  gentooRevision ra = splitGentooRevision(a), rb = splitGentooRevision(b);
  // Byte-equal bases skip straight to the revision, and an empty revision counts as 0, so "1.2" ==
  // "1.2-r0".
  if (ra.base != rb.base) {
    gentooBase ba = splitGentooBase(ra.base), bb = splitGentooBase(rb.base);
    if (int c = compareGentooBase(ba.version, bb.version); c != 0) return c;
    if (int c = compareGentooSuffixes(ba, bb); c != 0) return c;
  }
  return cmpNumStr(ra.revision, rb.revision);
}

}  // namespace tarnwick::vers::detail
