// libFuzzer target: PEP 440 specifier sets must parse or fail cleanly, and
// containment must never crash, throw or trip a sanitizer.
//
// Build and run from the repository root: scripts/fuzz pep440 [SECONDS]
//
// The input is a specifier set, optionally followed by a line feed and a
// version to test against it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "identity/vers/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view text = in, version = "1.0.post1";
  if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
    text = in.substr(0, nl);
    version = in.substr(nl + 1);
  }
  auto r = tarnwick::vers::ParseNative(text, "pypi");
  if (!r) return 0;
  (void)r->Contains(version);
  (void)r->Contains("1.0rc1.dev2+local.7");
  (void)r->MinimumVersion();
  (void)r->Union(*r).Contains(version);
  (void)r->Intersect(*r).Contains(version);
  return 0;
}
