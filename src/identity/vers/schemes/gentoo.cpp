// Gentoo order. Any text is accepted; numbers stay digit texts ordered by
// cmpNumStr, so no length overflows.
#include <algorithm>
#include <string_view>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"
#include "identity/vers/schemes/internal.h"
#include "identity/vers/semver.h"

namespace tarnwick::vers::detail {

namespace {

struct gentooRevision {
  std::string_view base;
  std::string_view revision;  // empty counts as 0
};

// Splits at the last "-r" only when digits follow it: "1.2-r3" gives base "1.2" and revision "3".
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

// Splits at the first "_": "1.2_beta3_p1" gives version "1.2" and suffixes "beta3_p1". hasSuffixes
// tells a trailing "_" apart from no suffix at all.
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
  // Otherwise the components compare as plain numbers.
  return cmpNumStr(a, b);
}

int compareGentooBase(std::string_view a, std::string_view b) {
  // Takes one trailing letter off each side. It counts only once all numeric components tie, and a
  // missing letter is -1, so "1.2" is below "1.2a".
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
    if (!pa.found || !pb.found) {
      if (pa.found == pb.found) return letterA == letterB ? 0 : sign(letterA < letterB);
      // The side with more components is higher: "1.2.1" is above "1.2".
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

// Orders alpha < beta < pre < rc < any other word < p. Any other word ranks like a release.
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
  if (!more) return false;
  size_t u = list.find('_');
  std::string_view piece = list.substr(0, u);
  if (u == std::string_view::npos) {
    more = false;
    list = {};
  } else {
    list.remove_prefix(u + 1);
  }
  // Splits trailing digits from the word: "beta10" gives rank -3 and number "10", and "p" gives
  // rank 1 with an empty number.
  size_t digits = piece.size();
  while (digits > 0 && isDigit(piece[digits - 1])) --digits;
  out.rank = gentooSuffixRank(piece.substr(0, digits));
  out.number = piece.substr(digits);
  return true;
}

// A suffix the other side lacks: pre-release words go below, patch levels above.
int loneSuffix(const gentooSuffix& s) {
  // A word ranking like a release decides by its number alone: with number "2" the side holding it
  // is higher, with none the two sides tie.
  if (s.rank < 0) return -1;
  if (s.rank > 0) return 1;
  return cmpNumStr(s.number, "0");
}

// Walks both suffix lists in step, comparing rank and then number. When one list ends, the other's
// next suffix alone decides: "1_rc1" is below "1".
int compareGentooSuffixes(gentooBase a, gentooBase b) {
  bool moreA = a.hasSuffixes, moreB = b.hasSuffixes;
  gentooSuffix sa, sb;
  for (;;) {
    bool ha = nextGentooSuffix(a.suffixes, moreA, sa);
    bool hb = nextGentooSuffix(b.suffixes, moreB, sb);
    if (ha && hb) {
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

int compareGentoo(std::string_view a, std::string_view b) {
  gentooRevision ra = splitGentooRevision(a), rb = splitGentooRevision(b);
  // Bases that are equal as text are not parsed. Only their revisions are compared, so "1.0"
  // equals "1.0-r0".
  if (ra.base != rb.base) {
    gentooBase ba = splitGentooBase(ra.base), bb = splitGentooBase(rb.base);
    if (int c = compareGentooBase(ba.version, bb.version); c != 0) return c;
    if (int c = compareGentooSuffixes(ba, bb); c != 0) return c;
  }
  return cmpNumStr(ra.revision, rb.revision);
}

}  // namespace tarnwick::vers::detail
