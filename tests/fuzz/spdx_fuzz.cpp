// libFuzzer target: licence expression parsing, its lax rewrite and name
// normalisation must never crash, throw or trip a sanitizer, and the
// canonical text of a parsed expression must parse back to itself.
//
// Build and run from the repository root: scripts/fuzz spdx [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "enrichment/spdx/expression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick::spdx;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)Normalize(in);
  auto tree = Parse(in);
  if (!tree) return 0;
  std::string canonical = (*tree)->String();
  (void)(*tree)->Licenses();
  auto again = Parse(canonical);
  if (!again || (*again)->String() != canonical) std::abort();
  return 0;
}
