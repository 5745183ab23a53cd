// libFuzzer target: the strict reader of maven-metadata.xml and developers
// never crashes, and every element it reports has a path below the root
// whose start and end pair up.
//   scripts/fuzz maven_xml [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registries/maven/strict_xml.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t open = 0;
  maven::XMLVisitor v{
      .start =
          [&](maven::XMLPath p) {
            if (p.empty()) std::abort();
            ++open;
          },
      .end =
          [&](maven::XMLPath p, std::string_view) {
            if (p.empty() || open == 0) std::abort();
            --open;
          },
  };
  if (maven::readStrictXML(in, v) && open != 0) std::abort();
  return 0;
}
