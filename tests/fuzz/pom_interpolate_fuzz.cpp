// libFuzzer target: property expansion always ends, within its budget, and
// a text without references comes back unchanged. The first line is the
// text; every further line "name=value" is a property.
//   scripts/fuzz pom_interpolate [SECONDS]
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registries/pom/interpolate.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view text = in.substr(0, nl);
  pom::Properties props;
  for (std::string_view rest = nl == std::string_view::npos ? "" : in.substr(nl + 1); !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      props.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  const std::string out = pom::interpolate(text, props);
  if (out.size() > std::max(text.size(), pom::maxInterpolatedBytes)) std::abort();
  if (!pom::containsExpr(text) && out != text) std::abort();
  (void)pom::firstExpr(out);
  return 0;
}
