#pragma once
// Version texts of every supported ecosystem: the scheme-less generic parse and
// order, and the dispatch from a scheme name to that scheme's comparator.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "identity/vers/comparators.h"

namespace tarnwick::vers {

using detail::Comparator;

// The generic reading of a version text.
struct VersionInfo {
  // Numeric parts; 0 when absent or not a number, saturated at the 64-bit
  // limits for longer digit runs.
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string Prerelease;  // without its leading "-"; empty for a release
  std::string Build;       // after the first "+"; only for semver-shaped input
  std::string Original;

  // The same three numbers as canonical decimal texts (optional "-", no
  // leading zeros). Compare uses these, so components beyond 64 bits still
  // order by magnitude instead of all saturating to one value.
  std::string MajorText = "0";
  std::string MinorText = "0";
  std::string PatchText = "0";

  // Numbers, then a release above any pre-release, then the pre-releases.
  int Compare(const VersionInfo& other) const;
};

// Parse results are cached and shared between callers: never modify one.
using VersionInfoPtr = std::shared_ptr<const VersionInfo>;

inline const base::Error ErrEmptyVersion = base::Error::New("empty version string");

// ParseVersion reads a version text generically. Errors: ErrEmptyVersion, and
// "invalid version format: <text>" for text of no recognised shape.
base::Result<VersionInfoPtr> ParseVersion(std::string_view text);

// The scheme-less order, and the fallback for unknown schemes. Never fails.
int CompareVersions(std::string_view a, std::string_view b);

// Orders two versions under a scheme name (exact, lower case); unknown names
// use CompareVersions. Returns -1, 0 or 1 and never fails.
int CompareWithScheme(std::string_view a, std::string_view b, std::string_view scheme);

// The comparator of a scheme name; CompareVersions for unknown names. Fix it
// once when many comparisons run under one scheme.
Comparator compareFuncFor(std::string_view scheme);

// Whether text is a well-formed version under the scheme.
bool validVersionForScheme(std::string_view text, std::string_view scheme);

namespace detail {
// The generic pre-release order: dot-separated identifiers, numbers by value.
int comparePrerelease(std::string_view a, std::string_view b);
// Test hooks on the process-wide parse cache.
size_t parseCacheSize();
inline constexpr size_t kParseCacheLimit = 10000;
// Longer texts are parsed every time instead of being cached: versions come
// from upstream documents, and 10000 huge texts would pin gigabytes.
inline constexpr size_t kParseCacheMaxText = 256;
}  // namespace detail

}  // namespace tarnwick::vers
