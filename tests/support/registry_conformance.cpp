#include "support/registry_conformance.h"

namespace testsupport {

std::vector<RegistryConformance> RegistryConformanceTable() {
  return {
      {.ecosystem = "npm",
       .fixtures = "registries/npm",
       .options = {},
       .present = "@tarn/streams",
       .missing = "@Tarn/No-Such",
       .packagePath = [](std::string_view name) { return "/" + std::string(name); }},
  };
}

}  // namespace testsupport
