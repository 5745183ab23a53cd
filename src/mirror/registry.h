#pragma once
// The file table of the registry-driven routes: how an item's qualifiers
// pick files out of a version the registry lists, and the identity each
// picked file is cached under.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/fetch/registry_records.h"
#include "mirror/mirror.h"

namespace tarnwick::mirror {

// Where the proxy keeps one file; not ok means the file is skipped.
struct fileIdentity {
  std::string name, version, filename;
  bool ok = false;
};

struct fileEcosystem {
  std::string ecosystem;
  // The qualifier keys that select files, in this order.
  std::vector<std::string> qualifiers;
  // The file's own values of those keys.
  std::function<std::map<std::string, std::string>(const core::Artifact&)> attrs;
  std::function<fileIdentity(const PackageVersion&, const core::Artifact&)> cacheKey;
  // Run before anything is asked of the registry; may be empty.
  std::function<base::Status(const PackageVersion&)> check;

  // Every qualifier the item sets equals the file's value of it.
  bool selects(const PackageVersion& item, const core::Artifact& a) const;
  // "key=value" of the qualifiers the item sets, joined by blanks.
  std::string selection(const PackageVersion& item) const;
};

// The row of "pypi" or "conda"; null for any other ecosystem.
const fileEcosystem* fileEcosystemFor(std::string_view ecosystem);

// "sha256:<hex>" of a registry's "sha256-<hex>"; "" for any other
// integrity, which the mirror leaves to the handler that serves the file.
std::string fileDigest(std::string_view integrity);

// A registry scope and a name, "scope/name"; refused with the forms an
// item may take.
base::Result<std::pair<std::string, std::string>> swiftScopeAndName(std::string_view name);

}  // namespace tarnwick::mirror
