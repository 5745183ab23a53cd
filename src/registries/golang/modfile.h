#pragma once
// The requirements of a go.mod file, read line by line without a full
// parse of the format. Plain text work, so a fuzzer can drive it alone.
#include <string_view>
#include <vector>

#include "registries/core/registry.h"

namespace tarnwick::golang {

// In file order; a requirement marked "// indirect" is optional.
std::vector<core::Dependency> parseModFile(std::string_view mod);

}  // namespace tarnwick::golang
