// libFuzzer target: the repository URL normaliser must never crash on what
// registries write, and its answers must keep their shape.
//   scripts/fuzz repourl [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "registries/urlparser/urlparser.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string parsed = urlparser::Parse(in);
  if (!parsed.empty() && !parsed.starts_with("https://")) std::abort();
  std::string canonical = urlparser::CanonicalURL(in);
  if (!canonical.empty() && canonical != parsed) std::abort();
  std::string ownerRepo = urlparser::ExtractOwnerRepo(in);
  if (!ownerRepo.empty()) {
    size_t slash = ownerRepo.find('/');
    if (slash == 0 || slash == std::string::npos || slash + 1 == ownerRepo.size() ||
        ownerRepo.find('/', slash + 1) != std::string::npos) {
      std::abort();
    }
    if (!parsed.empty() && !parsed.ends_with("/" + ownerRepo)) std::abort();
  }
  (void)urlparser::IsKnownHost(in);
  (void)urlparser::ExtractHost(in);
  (void)urlparser::Clean(in);
  return 0;
}
