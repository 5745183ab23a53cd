/*
 * Builds the package and version PURLs of a package, failing when either comes out empty, and
 * hashes lists of texts into SHA-256 hex keys.
 */
#include "core/artifacts/cache_key.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "identity/purl/ecosystem.h"

namespace tarnwick::handler {

base::Result<packagePURLs> packagePURLStrings(std::string_view ecosystem, std::string_view name,
                                              std::string_view version) {
  packagePURLs p{purl::MakePURLString(ecosystem, name, ""), purl::MakePURLString(ecosystem, name, version)};
  // An empty result means the identity could not be written as a PURL, so an empty string never
  // stands in for it.
  if (p.Package.empty() || p.Version.empty()) {
    return base::Failf("{}: {} {}", errPackageIdentity, ecosystem, base::Quote(name));
  }
  return p;
}

std::string hashedCacheKey(const std::vector<std::string_view>& parts) {
  base::Hasher h = base::Hasher::New(base::HashAlgorithm::SHA256);
  for (std::string_view part : parts) {
    // ("ab", "c") feeds "2:ab1:c" while ("a", "bc") feeds "1:a2:bc".
    h.Update(std::to_string(part.size()));
    h.Update(":");
    h.Update(part);
  }
  return base::HexEncode(h.Sum());
}

}  // namespace tarnwick::handler
