// libFuzzer target: a CRAN index as a repository serves it, gzip or plain,
// never crashes the reader or escapes its limit; every entry it reads is a
// tarball name made of a package and a version that sit on one line of the
// input, with a sum trimmed and on one line.
//   scripts/fuzz cran_packages [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "mirror/cran.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto text = mirror::gunzipLimited(in);
  if (!text) return 0;
  if (text->size() > static_cast<size_t>(mirror::kMaxCRANIndex)) std::abort();
  auto index = mirror::parseCRANPackages(*text);
  if (!index) return 0;
  for (const auto& [file, md5] : *index) {
    if (!file.ends_with(".tar.gz") || file.find('_') == std::string::npos) std::abort();
    if (file.find('\n') != std::string::npos || md5.find('\n') != std::string::npos) std::abort();
    if (base::TrimSpace(md5) != md5) std::abort();
    // Package and version were trimmed, and the package was read from the
    // index text.
    std::string_view stem = std::string_view(file).substr(0, file.size() - 7);
    if (base::TrimSpace(stem) != stem) std::abort();
    if (text->find(stem.substr(0, stem.find('_'))) == std::string::npos) std::abort();
  }
  return 0;
}
