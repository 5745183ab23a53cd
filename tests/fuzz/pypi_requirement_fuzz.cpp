// libFuzzer target: every dependency specification a project can publish
// reads into a dependency without crashing, and the reading keeps its
// promises: a name without "[", a requirement that is never empty, and an
// optional dependency exactly when a marker gave its scope.
//   scripts/fuzz pypi_requirement [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "registries/pypi/requirement.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  core::Dependency d = pypi::parseRequirement(in);
  if (d.Name.find('[') != std::string::npos) std::abort();
  if (d.Requirements.empty()) std::abort();
  size_t semi = in.find(';');
  const bool marker = semi != std::string_view::npos && !base::TrimSpace(in.substr(semi + 1)).empty();
  if (d.Optional != marker || (!marker && d.Scope != "runtime")) std::abort();
  if (d.Name.size() > in.size() || d.Requirements.size() > in.size() + 1) std::abort();
  std::string n = pypi::normalizedName(in);
  if (n.find('_') != std::string::npos) std::abort();
  return 0;
}
