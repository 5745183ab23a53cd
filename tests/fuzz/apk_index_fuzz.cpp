// libFuzzer target: an APK repository's index text. Beyond never crashing
// or reading out of bounds:
//  - a failure is always a malformed index;
//  - every record read has a name and a version;
//  - the built index lists each package newest first and only chooses
//    providers among its packages.
//   scripts/fuzz apk_index [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/vers/version.h"
#include "registries/apk/index.h"

using namespace tarnwick;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto records = apk::parseIndex(in);
  if (!records) {
    check(base::Is(records.error(), apk::ErrMalformedIndex));
    return 0;
  }
  for (const apk::record& r : *records) check(!r.name.empty() && !r.version.empty());
  const size_t n = records->size();
  apk::repoIndex idx = apk::buildIndex(std::move(*records));
  size_t total = 0;
  for (const auto& [name, group] : idx.packages) {
    total += group.size();
    for (size_t i = 1; i < group.size(); ++i) check(vers::CompareWithScheme(group[i - 1].version, group[i].version, "apk") >= 0);
  }
  check(total == n);
  for (const auto& [provided, by] : idx.providers) check(idx.packages.contains(by));
  return 0;
}
