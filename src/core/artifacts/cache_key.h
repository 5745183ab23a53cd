#pragma once
// Keys the core derives from package identities and free-form texts.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::handler {

inline const base::Error errPackageIdentity = base::Error::New("package identity cannot be represented as a PURL");

struct packagePURLs {
  std::string Package;  // without version
  std::string Version;  // with version; equal to Package for an empty version
};

// The package URL of a package and of its version; errPackageIdentity
// (with the ecosystem and the quoted name) when the name cannot be one.
base::Result<packagePURLs> packagePURLStrings(std::string_view ecosystem, std::string_view name,
                                              std::string_view version);

// SHA-256 hex of the parts, each written as its decimal length, a colon and
// its bytes, so ("ab", "c") and ("a", "bc") never share a key.
std::string hashedCacheKey(const std::vector<std::string_view>& parts);

// The hex of a digest written "algorithm:hex"; the whole text when it has no colon.
inline std::string_view hexOfDigest(std::string_view digest) {
  size_t colon = digest.find(':');
  return colon == std::string_view::npos ? digest : digest.substr(colon + 1);
}

}  // namespace tarnwick::handler
