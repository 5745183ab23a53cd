// libFuzzer target: the Link rewrite of container tag lists over any header
// text a registry may send. The first line is the client's ns, the rest the
// upstream Link value.
//   scripts/fuzz oci_link [SECONDS]
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handlers/oci/handler.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  std::string_view ns = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view link = nl == std::string_view::npos ? in : in.substr(nl + 1);
  const std::string out = handler::rewriteTagsLink(link, "https://registry.example:5000", "http://proxy.test/base/",
                                                   "/team/app/tags/list", ns);
  // Nothing is invented: an empty Link stays absent, one without a
  // bracketed URL passes unchanged.
  if (link.empty() != out.empty()) std::abort();
  if (link.find('<') == std::string_view::npos && out != link) std::abort();
  // Every rewritten URL points at the proxy's own path for the request.
  for (size_t at = out.find("<http://proxy.test"); at != std::string::npos; at = out.find("<http://proxy.test", at + 1)) {
    if (out.compare(at, 41, "<http://proxy.test/base/v2/team/app/tags/") != 0 &&
        link.find("http://proxy.test") == std::string_view::npos) {
      std::abort();
    }
  }
  return 0;
}
