/*
 * Answers whether a package version is denied by building its package URL and asking the denylist
 * policy.
 */
#include "core/policy/denylist.h"

#include "identity/purl/ecosystem.h"

namespace tarnwick::handler {

bool versionDenied(const denylist::Policy* list, std::string_view ecosystem, std::string_view name,
                   std::string_view version) {
  // A null policy denies nothing.
  if (!list) return false;
  return list->Denied(purl::MakePURLString(ecosystem, name, version));
}

}  // namespace tarnwick::handler
