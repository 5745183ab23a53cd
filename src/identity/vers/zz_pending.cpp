// Weak placeholders so the module links while its comparators are written in
// parallel; each real definition replaces its placeholder. This file is
// removed once every comparator exists.
#include "identity/vers/comparators.h"

namespace tarnwick::vers::detail {
// Each expansion defines a weak comparator that orders the two texts by plain byte comparison and
// returns -1, 0 or 1. A strong definition of the same name, such as compareSemver in semver.cpp,
// takes its place at link time.
#define TW_PENDING_CMP(name) \
  __attribute__((weak)) int name(std::string_view a, std::string_view b) { return a < b ? -1 : (a == b ? 0 : 1); }
// Each expansion defines a weak validator that accepts any non-empty text. For example, the strong
// validSemverLike in semver.cpp replaces its weak one.
#define TW_PENDING_VALID(name) \
  __attribute__((weak)) bool name(std::string_view v) { return !v.empty(); }
// Strips leading zeros, then a shorter run is smaller and equal lengths compare by bytes. For
// example, "007" against "10" becomes "7" against "10" and gives -1, and "000" equals "0" because
// both become empty. The result is a magnitude order only for digit-only input.
__attribute__((weak)) int cmpNumStr(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a == b ? 0 : 1);
}
__attribute__((weak)) std::string incNumStr(std::string_view n) { return std::string(n) + "1"; }
TW_PENDING_CMP(cmpString)
TW_PENDING_CMP(compareSemver)
TW_PENDING_CMP(compareCargo)
TW_PENDING_CMP(compareGo)
TW_PENDING_CMP(compareSemverPrereleaseStrings)
TW_PENDING_CMP(compareMaven)
TW_PENDING_CMP(compareNuGet)
TW_PENDING_CMP(compareDatetime)
TW_PENDING_CMP(compareGem)
TW_PENDING_CMP(compareDebian)
TW_PENDING_CMP(compareRPM)
TW_PENDING_CMP(compareIntDot)
TW_PENDING_CMP(compareOpenSSL)
TW_PENDING_CMP(comparePyPI)
TW_PENDING_CMP(compareAPK)
TW_PENDING_CMP(compareBazel)
TW_PENDING_CMP(compareALPM)
TW_PENDING_CMP(compareConan)
TW_PENDING_CMP(compareGentoo)
TW_PENDING_CMP(compareComposer)
TW_PENDING_CMP(comparePub)
TW_PENDING_VALID(validSemverLike)
TW_PENDING_VALID(validDebianVersion)
TW_PENDING_VALID(validRPMVersion)
TW_PENDING_VALID(validOpenSSLVersion)
TW_PENDING_VALID(validPEP440Version)
TW_PENDING_VALID(validAPKVersion)
TW_PENDING_VALID(validBazelVersion)
TW_PENDING_VALID(validComposerVersion)
TW_PENDING_VALID(validPubVersion)
}  // namespace tarnwick::vers::detail
