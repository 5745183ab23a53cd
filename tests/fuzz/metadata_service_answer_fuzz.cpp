// Feeds arbitrary bytes to the package-metadata service's answer decoder:
// whatever kinds the members hold, an answer must end in records or an
// error, never a crash, a hang or a read past its end; every record kept
// has the key it was found under.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "enrichment/metadata_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto records = tarnwick::enrichment::DecodeBulkLookupResponse(input);
  if (!records) return 0;
  for (const auto& [key, info] : *records) {
    if (key.empty() || info.Source != "metadata_service") std::abort();
    if (info.RepositoryParent && (info.RepositoryParent->FullName.empty() ||
                                  info.RepositoryParent->Evidence != "declared_fork")) {
      std::abort();
    }
  }
  return 0;
}
