#pragma once
// The denylist question as the core asks it, by ecosystem, name and version.
#include <string_view>

#include "config/denylist.h"

namespace tarnwick::handler {

// Whether the version is denied; no denylist denies nothing. The Proxy asks
// it with its own denylist.
bool versionDenied(const denylist::Policy* list, std::string_view ecosystem, std::string_view name,
                   std::string_view version);

}  // namespace tarnwick::handler
