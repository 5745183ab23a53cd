// Cargo order: semver first, then the build metadata.
#include "identity/vers/schemes/cargo.h"

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"
#include "identity/vers/semver.h"

namespace tarnwick::vers::detail {

// A numeric identifier sorts below an alphanumeric one; alphanumeric identifiers compare as bytes.
int compareCargoBuildIdentifier(std::string_view a, std::string_view b) {
  bool na = allDigits(a), nb = allDigits(b);
  if (na != nb) return na ? -1 : 1;
  if (!na) return cmpBytes(a, b);
  if (int c = cmpNumStr(a, b)) return c;
  // Same value: fewer leading zeros first, so 1 < 01 < 001.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

// The equality test also covers two empty builds; an empty build sorts lowest.
int compareCargoBuild(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  return compareDotLists(a, b, compareCargoBuildIdentifier);
}

// The build breaks a tie only when the two semantic versions compare equal.
int compareCargo(std::string_view a, std::string_view b) {
  a = trimSpace(a);
  b = trimSpace(b);
  if (int c = compareSemver(a, b)) return c;
  return compareCargoBuild(semverBuild(a), semverBuild(b));
}

}  // namespace tarnwick::vers::detail
