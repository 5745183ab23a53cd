#pragma once
// Where a run's items come from: package URLs (a version each, or every or
// only the newest version listed by the registry), or the package URLs a
// bill of materials names.
#include <memory>
#include <string>
#include <vector>

#include "identity/purl/purl.h"
#include "mirror/mirror.h"

namespace tarnwick::mirror {

class PURLSource final : public Source {
 public:
  std::vector<std::string> PURLs;
  // For URLs without a version; absent: a RegistryVersions with no fields set.
  std::shared_ptr<VersionLister> Versions;
  bool Latest = false;  // only the newest version instead of all
  std::vector<std::string> Platforms;  // given to docker, oci and brew items

  base::Status Enumerate(const base::Context& ctx, const Yield& yield) override;
  base::Result<std::vector<std::string>> listVersions(const base::Context& ctx, const VersionLister& lister,
                                                      std::string_view ecosystem, std::string_view name) const;
};

class SBOMSource final : public Source {
 public:
  std::string Data;  // the whole document
  std::string Name;  // for messages; "" for none
  std::shared_ptr<VersionLister> Versions;
  bool Latest = false;
  std::vector<std::string> Platforms;

  base::Status Enumerate(const base::Context& ctx, const Yield& yield) override;
  // Each package's "purl" references in document order, given the package's
  // version where the locator has none; duplicates stay.
  base::Result<std::vector<std::string>> extractPURLs() const;
};

struct mirrorTargetResult {
  std::string ecosystem;
  std::string name;
  std::optional<std::map<std::string, std::string>> qualifiers;
};
// The ecosystem, name and kept qualifiers of a package URL.
mirrorTargetResult mirrorTarget(const purl::PURL& p);

}  // namespace tarnwick::mirror
