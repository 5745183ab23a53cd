// libFuzzer target: upstream manifest and index bytes decoded into the
// mirror's records, and platform texts. The first line is read as a
// platform, the rest as the document.
//   scripts/fuzz oci_manifest [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handlers/oci/mirror.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view platform = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  const std::string_view doc = nl == std::string_view::npos ? in : in.substr(nl + 1);

  if (auto p = handler::ParsePlatform(platform)) {
    // A platform that parsed writes back to a text that parses the same.
    std::string text = p->OS + "/" + p->Architecture;
    if (!p->Variant.empty()) text += "/" + p->Variant;
    auto again = handler::ParsePlatform(text);
    if (!again || again->OS != p->OS || again->Architecture != p->Architecture || again->Variant != p->Variant) {
      std::abort();
    }
  }

  if (auto m = handler::decodeOCIManifest(doc)) {
    size_t digests = 0;
    if (m->Manifests) {
      for (const auto& d : *m->Manifests) digests += handler::isImageDigest(d.Digest) ? 1 : 0;
    }
    for (const auto& l : m->Layers) digests += handler::isImageDigest(l.Digest) ? 1 : 0;
    (void)digests;
  }
  return 0;
}
