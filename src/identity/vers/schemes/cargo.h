#pragma once
// Cargo versions: semantic versions whose build metadata breaks ties.
#include <string_view>

namespace tarnwick::vers::detail {

// Cargo's order of build metadata: absent lowest, then identifier by
// identifier (numbers below words, numbers by value and then by fewer leading
// zeros), a shorter list lower.
int compareCargoBuild(std::string_view a, std::string_view b);
int compareCargoBuildIdentifier(std::string_view a, std::string_view b);

}  // namespace tarnwick::vers::detail
