#pragma once
// The per-scheme comparators and the helpers they share. Internal to the
// version module: other modules call CompareWithScheme (vers/version.h).
// Every comparator returns exactly -1, 0 or 1 and never fails.
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::vers::detail {

using Comparator = int (*)(std::string_view a, std::string_view b);

// Digit texts: numeric order without overflow, leading zeros ignored, an
// empty text counts as 0.
int cmpNumStr(std::string_view a, std::string_view b);
// The decimal digit text one larger than n.
std::string incNumStr(std::string_view n);
int cmpString(std::string_view a, std::string_view b);

// Semver, Cargo, Go.
int compareSemver(std::string_view a, std::string_view b);
int compareCargo(std::string_view a, std::string_view b);
int compareGo(std::string_view a, std::string_view b);
int compareSemverPrereleaseStrings(std::string_view a, std::string_view b);

// Maven, NuGet, datetime.
int compareMaven(std::string_view a, std::string_view b);
int compareNuGet(std::string_view a, std::string_view b);
int compareDatetime(std::string_view a, std::string_view b);

// RubyGems, Debian, RPM, integer-dot, OpenSSL.
int compareGem(std::string_view a, std::string_view b);
int compareDebian(std::string_view a, std::string_view b);
int compareRPM(std::string_view a, std::string_view b);
int compareIntDot(std::string_view a, std::string_view b);
int compareOpenSSL(std::string_view a, std::string_view b);

// RubyGems segments: digit runs are numeric, letter runs are words, each "-"
// is the word "pre", other bytes only separate. Values view the input text
// (or a static "pre"). The raw list is the scan before canonical trimming; the
// pessimistic range operator builds its bounds from it.
struct gemSegment {
  std::string_view value;
  bool num = false;
};
std::vector<gemSegment> parseGemRawSegments(std::string_view v);

// PEP 440.
int comparePyPI(std::string_view a, std::string_view b);

// APK, Bazel, ALPM, Conan, Gentoo.
int compareAPK(std::string_view a, std::string_view b);
int compareBazel(std::string_view a, std::string_view b);
int compareALPM(std::string_view a, std::string_view b);
int compareConan(std::string_view a, std::string_view b);
int compareGentoo(std::string_view a, std::string_view b);

// Composer and Pub.
int compareComposer(std::string_view a, std::string_view b);
int comparePub(std::string_view a, std::string_view b);

// Validity tests used by validVersionForScheme.
bool validSemverLike(std::string_view v);
bool validDebianVersion(std::string_view v);
bool validRPMVersion(std::string_view v);
bool validOpenSSLVersion(std::string_view v);
bool validPEP440Version(std::string_view v);
bool validAPKVersion(std::string_view v);
bool validBazelVersion(std::string_view v);
bool validComposerVersion(std::string_view v);
bool validPubVersion(std::string_view v);
bool validGemVersion(std::string_view v);
bool validNuGetVersion(std::string_view v);
bool validIntDotVersion(std::string_view v);

}  // namespace tarnwick::vers::detail
