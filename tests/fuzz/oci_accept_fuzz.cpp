// libFuzzer target: manifest Accept normalisation and matching over any
// header a client may send. The first line is the media type to match.
//   scripts/fuzz oci_accept [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handlers/oci/handler.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  std::string_view type = nl == std::string_view::npos ? std::string_view("a/b") : in.substr(0, nl);
  std::string_view accept = nl == std::string_view::npos ? in : in.substr(nl + 1);
  const std::string norm = handler::normalizeContainerManifestAccept(accept);
  // The normal form has no blanks around its separators and no empty element.
  if (norm.starts_with(',') || norm.ends_with(',') || norm.find(",,") != std::string::npos) std::abort();
  const bool takes = handler::containerManifestAccepts(accept, type);
  // A lone wildcard takes every media type that has a subtype.
  if (handler::containerManifestAccepts("*/*", type) != (handler::parseMediaType(type).has_value() &&
                                                          handler::parseMediaType(type)->type.find('/') !=
                                                              std::string::npos)) {
    std::abort();
  }
  (void)takes;
  (void)handler::containerManifestAcceptsIndex(accept);
  return 0;
}
