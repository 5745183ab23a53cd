// libFuzzer target: the chart repository client's decoding of index.yaml.
// Beyond never crashing, overflowing the stack or running out of memory on
// nested aliases, a timestamp that decodes reads back the same.
//   scripts/fuzz helm_repo_index [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/time.h"
#include "registries/helm/index.h"

using namespace tarnwick;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto idx = helm::decodeIndex(in);
  if (idx) {
    for (const auto& [chart, versions] : idx->Entries) {
      for (const helm::chartVersion& v : versions) {
        for (const helm::dependencyInfo& d : v.Dependencies) (void)helm::toJSON(d);
      }
    }
  }
  if (auto t = helm::parseTimestamp(in)) {
    auto again = helm::parseTimestamp(base::FormatRFC3339Nano(*t));
    check(again && *again == *t);
  }
  return 0;
}
