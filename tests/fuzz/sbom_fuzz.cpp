// Feeds arbitrary bytes to the SBOM reader: whatever the form it detects, a
// document must end in a model or an error, never a crash, a hang or a read
// past its end. The document is read both borrowed and handed over; the two
// models must agree, and the borrowed one must not point into the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mirror/sbom/sbom.h"

namespace {

std::string summary(const tarnwick::base::Result<tarnwick::sbom::SBOM>& res) {
  if (!res) return "error " + res.error().Message();
  std::string out;
  for (const auto& p : res->Packages) {
    out.append(p.Name).append("@").append(p.Version).append(" ");
    for (const auto& r : p.ExternalRefs) out.append(r.Locator).append(",");
    out += '\n';
  }
  for (const auto& r : res->Relationships) out.append(r.Source).append(">").append(r.Target).append("\n");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto borrowed = tarnwick::sbom::Parse(std::string_view(input));
  // Scribbled over and freed: a view left in the model would now read
  // garbage (or, under the address sanitizer, freed memory).
  input.assign(input.size(), '\0');
  input = std::string();
  auto owned = tarnwick::sbom::Parse(std::string(reinterpret_cast<const char*>(data), size));
  if (summary(borrowed) != summary(owned)) abort();
  return 0;
}
