#pragma once
// What every registry client must do the same way, as one table: each
// client adds its row, and tests/registries/conformance_test.cpp holds it
// to the shared rules (one trailing "/" of the base URL trimmed, its
// ecosystem name, a 404 as NotFoundError with the name as passed, a 500
// and a malformed document returned unchanged).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_registry.h"

namespace testsupport {

struct RegistryConformance {
  std::string ecosystem;  // the registered name
  std::string fixtures;   // the fixture tree under tests/fixtures
  FakeRegistry::Options options;
  std::string present;  // a package the fixture tree has
  std::string missing;  // one it does not, spelled as a caller might
  // The decoded path FetchPackage of a name requests.
  std::function<std::string(std::string_view name)> packagePath;
  // Whether the package document is JSON, so that a malformed one fails
  // (a Go module's version list is plain text).
  bool json = true;
};

std::vector<RegistryConformance> RegistryConformanceTable();

}  // namespace testsupport
