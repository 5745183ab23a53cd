// Feeds arbitrary bytes to the SBOM reader: whatever the form it detects, a
// document must end in a model or an error, never a crash, a hang or a read
// past its end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mirror/sbom/sbom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto res = tarnwick::sbom::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (res) {
    // Touch what the reader built so the sanitizers see every string.
    size_t n = 0;
    for (const auto& p : res->Packages) n += p.Name.size() + p.Version.size();
    for (const auto& r : res->Relationships) n += r.Source.size() + r.Target.size();
    (void)n;
  }
  return 0;
}
