#pragma once
// Go module versions: strict semantic versions behind a "v".
#include <optional>
#include <string_view>

#include "identity/vers/semver.h"

namespace tarnwick::vers::detail {

// The strict Go module version form: "v", one to three canonical numbers (a
// missing minor or patch reads as "0" but then nothing may follow), checked
// pre-release and build identifiers.
std::optional<semverValue> parseGoVersion(std::string_view v);
// Dot-separated identifiers of letters, digits and "-"; outside build
// metadata a numeric identifier may not have a leading zero.
bool validGoIdentifiers(std::string_view s, bool build);

}  // namespace tarnwick::vers::detail
