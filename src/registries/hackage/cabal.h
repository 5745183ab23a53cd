#pragma once
// The plain-text resources of a Hackage server as this client reads them:
// the preferred-versions document and a package's ".cabal" description
// file. Reading never fails; lines of other shapes are skipped. Plain text
// work, so a fuzzer can drive it alone.
#include <string>
#include <string_view>
#include <vector>

#include "registries/core/registry.h"

namespace tarnwick::hackage {

// The top-level fields read, and the "location" of a source-repository
// section; each empty when absent.
struct cabalFields {
  std::string synopsis, license, homepage, author, maintainer, category, location;
};

cabalFields parseCabal(std::string_view text);
// Every package named in the file's build-depends fields, each once (the
// first occurrence wins, across sections), "base" left out.
std::vector<core::Dependency> parseBuildDepends(std::string_view text);
// The "normal-versions:" entries, newest first.
std::vector<std::string> parsePreferred(std::string_view text);
// Dotted versions compared component by component as decimal numbers (a
// missing or non-numeric component counts as 0): <0, 0 or >0.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace tarnwick::hackage
