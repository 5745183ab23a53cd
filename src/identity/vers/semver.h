#pragma once
// Semantic-version scanning shared by the semver-family comparators, the
// generic parser and the range parsers. Everything here reads the caller's
// text in place: the records hold views into it, so the text must outlive them.
#include <optional>
#include <string_view>

#include "identity/vers/comparators.h"

namespace tarnwick::vers::detail {

// The numeric parts stay digit texts (leading zeros kept as written) so that
// numbers of any length order correctly through cmpNumStr. minor and patch are
// empty when the text omits them (parseGoVersion fills them with "0").
struct semverValue {
  std::string_view major;
  std::string_view minor;
  std::string_view patch;
  std::string_view prerelease;  // between the first "-" after the numbers and the next "+"
};

// An optional lower-case "v", one to three dot-separated digit runs, an
// optional non-empty "-" pre-release (anything up to "+"), an optional
// non-empty "+" build without line feeds, and nothing else. The text is not
// trimmed. Build metadata is not kept: read it with semverBuild.
std::optional<semverValue> parseSemverValue(std::string_view v);

// The text after the first "+", or empty.
std::string_view semverBuild(std::string_view v);

// The part before the first ".", the rest after it, and whether a "." was found.
struct dotPart {
  std::string_view part;
  std::string_view rest;
  bool found = false;
};
dotPart nextDotPart(std::string_view s);

// Walks two dot-separated lists in step over their common length and returns
// the first non-zero cmp(x, y); when that part is equal, the list that still
// has parts is higher.
template <typename Cmp>
int compareDotLists(std::string_view a, std::string_view b, Cmp&& cmp) {
  while (true) {
    dotPart pa = nextDotPart(a), pb = nextDotPart(b);
    if (int c = cmp(pa.part, pb.part)) return c;
    if (!pa.found || !pb.found) return pa.found == pb.found ? 0 : (pa.found ? 1 : -1);
    a = pa.rest;
    b = pb.rest;
  }
}

// Walks two dot-separated lists in step up to the end of the longer one (a
// list past its end yields the empty part) and returns the first non-zero
// cmp(x, y), or 0.
template <typename Cmp>
int compareDotListsPadded(std::string_view a, std::string_view b, Cmp&& cmp) {
  bool moreA = true, moreB = true;
  while (moreA || moreB) {
    std::string_view x, y;
    if (moreA) {
      dotPart p = nextDotPart(a);
      x = p.part;
      a = p.rest;
      moreA = p.found;
    }
    if (moreB) {
      dotPart p = nextDotPart(b);
      y = p.part;
      b = p.rest;
      moreB = p.found;
    }
    if (int c = cmp(x, y)) return c;
  }
  return 0;
}

// Dot-separated identifiers, each non-empty and made of ASCII letters,
// digits and "-" (semver pre-release and build identifiers).
bool validDotIdentifiers(std::string_view s);

// Numbers, then pre-releases: the order of two parsed versions, build
// metadata aside.
inline int compareCore(const semverValue& x, const semverValue& y) {
  if (int c = cmpNumStr(x.major, y.major)) return c;
  if (int c = cmpNumStr(x.minor, y.minor)) return c;
  if (int c = cmpNumStr(x.patch, y.patch)) return c;
  return compareSemverPrereleaseStrings(x.prerelease, y.prerelease);
}

// compareSemverPrereleaseStrings on the ASCII-lower-cased texts, without
// copying them.
int compareSemverPrereleaseFoldASCII(std::string_view a, std::string_view b);

}  // namespace tarnwick::vers::detail
