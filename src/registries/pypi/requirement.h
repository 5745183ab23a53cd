#pragma once
// Names and dependency specifications as the Python package index writes
// them. Plain text work, so a fuzzer can drive it alone.
#include <string>
#include <string_view>

#include "registries/core/registry.h"

namespace tarnwick::pypi {

// The project name as the index compares names: lower case, every "_" and
// "." a "-" (runs are kept, not merged).
std::string normalizedName(std::string_view name);

// One "requires_dist" specification: the bare name, the version range
// without its parentheses ("*" when there is none), and an environment
// marker as the scope (which makes the dependency optional).
core::Dependency parseRequirement(std::string_view spec);

}  // namespace tarnwick::pypi
