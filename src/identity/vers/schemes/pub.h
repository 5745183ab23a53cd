#pragma once
// Dart Pub versions: strict semantic versions whose build metadata counts in
// the order. comparePub and validPubVersion are declared with the other
// comparators (comparators.h).
#include <cstddef>
#include <string_view>

namespace tarnwick::vers::detail {

// The parts of a valid Pub version, as views into it.
struct pubParts {
  std::string_view major, minor, patch, pre, build;
};
pubParts splitPub(std::string_view v);

// The length of the Pub version that starts s (MAJOR.MINOR.PATCH, optional
// "-" pre-release and "+" build identifiers), 0 when none does.
size_t pubVersionPrefixLen(std::string_view s);
// The text after the first "+", empty when none.
std::string_view pubBuildIdentifier(std::string_view v);

}  // namespace tarnwick::vers::detail
