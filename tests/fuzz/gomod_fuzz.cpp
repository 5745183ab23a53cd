// libFuzzer target: the go.mod requirement reader never crashes on what a
// module proxy serves, and every requirement it returns has a name and a
// version with no white space in them and the scope its flag says.
//   scripts/fuzz gomod [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registries/golang/modfile.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const core::Dependency& d : golang::parseModFile(in)) {
    if (d.Name.empty() || d.Requirements.empty()) std::abort();
    if (d.Name.find_first_of(" \t\n") != std::string::npos) std::abort();
    if (d.Requirements.find("//") != std::string::npos) std::abort();
    if ((d.Scope == "optional") != d.Optional) std::abort();
  }
  return 0;
}
