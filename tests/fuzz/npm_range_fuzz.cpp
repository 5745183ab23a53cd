// libFuzzer target: npm range parsing and containment must never crash,
// throw or trip a sanitizer, whatever the text.
//
// Build and run from the repository root: scripts/fuzz npm [SECONDS]
//
// The input is a range text, optionally followed by a line feed and a
// version to test against it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "identity/vers/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view text = in, version = "1.2.3";
  if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
    text = in.substr(0, nl);
    version = in.substr(nl + 1);
  }
  for (std::string_view scheme : {"npm", "cargo"}) {
    auto r = tarnwick::vers::ParseNative(text, scheme);
    if (!r) continue;
    (void)r->Contains(version);
    (void)r->Contains("0.0.0-0");
    (void)r->MinimumVersion();
    (void)r->Union(*r).Contains(version);
    (void)r->Intersect(*r).Contains(version);
  }
  return 0;
}
