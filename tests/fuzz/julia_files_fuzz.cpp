// libFuzzer target: the line reader of a Julia registry's package files
// never crashes and never fails; values come back on one line without
// surrounding quotes, and every dependencies section covers the version
// spelled like its own name.
//   scripts/fuzz julia_files [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "registries/julia/package_files.h"

using namespace tarnwick;

namespace {

void checkValue(std::string_view v) {
  if (v.find('\n') != std::string_view::npos || v.starts_with('"') || v.ends_with('"')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  julia::packageFile p = julia::parsePackageToml(in);
  for (const std::string* v : {&p.name, &p.uuid, &p.repo, &p.subdir}) checkValue(*v);
  for (const auto& [version, tree] : julia::parseVersionsToml(in)) {
    if (version.empty()) std::abort();
    checkValue(tree);
  }
  for (const auto& [range, deps] : julia::parseDepsToml(in)) {
    if (!julia::rangeCovers(range, range)) std::abort();
    for (const auto& [name, uuid] : deps) checkValue(uuid);
    // Any version text, well formed or not, gets an answer.
    (void)julia::rangeCovers(range, "0.5.1");
    (void)julia::rangeCovers(range, std::string(in.substr(0, 32)));
  }
  return 0;
}
