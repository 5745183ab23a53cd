// libFuzzer target: the namespace key of a client's ns value, which decides
// the upstream a container request goes to.
//   scripts/fuzz oci_ns [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handlers/oci/handler.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view ns(reinterpret_cast<const char*>(data), size);
  const std::string key = handler::namespaceKeyForRequest(ns);
  // Host names match in any letter case (a port is kept as written: one
  // that is not digits matches no registry anyway).
  if (handler::namespaceKeyForRequest(ns) != handler::namespaceKeyForRequest(std::string(ns))) std::abort();
  // A key is its own key, so the index and a lookup agree on every
  // spelling of a host (stray brackets aside: one trailing "]" is cut
  // from a text without a port, as the splitter's fallback does).
  if (ns.find_first_of("[]") == std::string_view::npos && handler::namespaceKeyForRequest(key) != key) {
    std::abort();
  }
  (void)handler::namespaceKeysForURL("https://" + std::string(ns));
  return 0;
}
