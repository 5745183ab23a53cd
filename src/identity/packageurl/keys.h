#pragma once
// Keys derived from package URLs: the policy key that cooldown, denylist and
// retention entries are matched under, and the formatter-text cache keys.
#include <string>
#include <string_view>

namespace tarnwick::packageurl {

// Go module paths are matched without regard to case, so a text that begins
// with exactly "pkg:golang/" is lower-cased whole; every other text is
// returned unchanged.
std::string PolicyPackageKey(std::string_view purl);
// The same key, built in buf only where it differs from purl (a lookup per
// request mostly needs no copy); the view lives as long as purl and buf.
std::string_view PolicyPackageKeyView(std::string_view purl, std::string& buf);

// The package URL re-targeted to another version (an empty version removes
// it), written as the stored keys are (purl::MakePURLString); empty when the
// text does not parse.
std::string WithVersionString(std::string_view purl, std::string_view version);

struct CacheStrings {
  std::string Package;  // no version
  std::string Version;  // with "@" and the version (the package key when the version is empty)
};

// The package and version keys in formatter text. Swift registry identities
// ("scope.name" or "scope/name") become pkg:generic/swift-registry/scope.name.
// Both empty when the name cannot be represented.
CacheStrings MakeCacheStrings(std::string_view ecosystem, std::string_view name, std::string_view version);

}  // namespace tarnwick::packageurl
