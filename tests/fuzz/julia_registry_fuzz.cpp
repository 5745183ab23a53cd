// libFuzzer target: Registry.toml read by hand never disagrees with the TOML
// parser. Whatever the scanner accepts, the parser accepts too, with the
// same names; whatever it passes over, the parser still reads or refuses.
//   scripts/fuzz julia_registry [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "handlers/julia/registry.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // toml++ 3.3 reaches an unreachable branch on some non-ASCII bytes where
  // white space may stand, whoever calls it; the scanner takes no
  // non-ASCII byte of its own, so ASCII inputs cover all it decides.
  for (unsigned char c : in) {
    if (c >= 0x80) return 0;
  }
  auto scanned = handler::scanRegistryToml(in);
  if (!scanned) return 0;
  auto parsed = handler::parseRegistryTomlDocument(in);
  if (!parsed || *parsed != *scanned) std::abort();
  return 0;
}
