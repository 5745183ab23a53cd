#pragma once
// Bazel module versions: release and pre-release identifiers, build metadata
// checked and ignored, and the empty version above every other.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwick::vers::detail {

struct bazelIdentifier {
  std::string_view text;  // a view into the input
  uint64_t number = 0;    // set for numeric release and pre-release identifiers
  bool numeric = false;   // all ASCII digits
};

struct bazelVersion {
  std::vector<bazelIdentifier> release;
  std::vector<bazelIdentifier> prerelease;  // empty when there is none
  bool empty = false;                       // the empty version text
};

// No value when the text is not a Bazel version. The empty text is valid.
std::optional<bazelVersion> parseBazelVersion(std::string_view v);
// Splits a dot-separated text; false when an identifier is empty or (with
// parseNumbers) a numeric identifier does not fit in 64 bits.
bool parseBazelIdentifiers(std::string_view s, bool parseNumbers, std::vector<bazelIdentifier>& out);

int compareBazelIdentifiers(std::span<const bazelIdentifier> a, std::span<const bazelIdentifier> b);
int compareBazel(std::string_view a, std::string_view b);
// Non-empty and accepted by parseBazelVersion.
bool validBazelVersion(std::string_view v);

}  // namespace tarnwick::vers::detail
