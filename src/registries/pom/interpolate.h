#pragma once
// Expansion of "${name}" references in POM texts against a property map.
// It never fails: a reference it cannot expand stays exactly as written, so
// the dependency classification can name it later. There is no nesting,
// escaping or default: a reference runs from "${" to the first "}" after
// it. Expansion repeats so that values may refer to further properties,
// bounded by 10 passes and a 1 MiB result.
#include <cstddef>
#include <string>
#include <string_view>

#include "registries/pom/pom.h"

namespace tarnwick::pom {

inline constexpr int maxInterpolationPasses = 10;
inline constexpr size_t maxInterpolatedBytes = 1 << 20;

std::string interpolate(std::string_view text, const Properties& props);
// The map's value, then "project."+rest for "pom."+rest, then
// "project."+name for the bare groupId, artifactId and version. Nothing
// from the environment or build settings.
const std::string* lookup(const Properties& props, std::string_view name);
// The name inside the first reference with a non-empty name, or empty.
std::string_view firstExpr(std::string_view text);
inline bool containsExpr(std::string_view text) { return text.find("${") != std::string_view::npos; }

}  // namespace tarnwick::pom
