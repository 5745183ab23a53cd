// libFuzzer target: the readers of a Hackage server's plain texts (the
// ".cabal" fields, its build-depends, the preferred versions) never crash;
// dependencies are named once each, never "base", and the preferred
// versions come back newest first.
//   scripts/fuzz hackage_cabal [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/text.h"
#include "registries/hackage/cabal.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  hackage::cabalFields f = hackage::parseCabal(in);
  for (const std::string* v : {&f.synopsis, &f.license, &f.homepage, &f.maintainer, &f.category, &f.location}) {
    if (base::TrimSpace(*v) != *v || v->find('\n') != std::string::npos) std::abort();
  }

  std::set<std::string> seen;
  for (const core::Dependency& d : hackage::parseBuildDepends(in)) {
    if (d.Name.empty() || d.Name == "base" || !seen.insert(d.Name).second) std::abort();
    if (d.Name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") != std::string::npos) {
      std::abort();
    }
    if (base::TrimSpace(d.Requirements) != d.Requirements || d.Requirements.find(',') != std::string::npos) std::abort();
    if (!d.Requirements.empty() && d.Requirements.find_first_of("<>=^") != 0) std::abort();
  }

  std::vector<std::string> versions = hackage::parsePreferred(in);
  for (size_t i = 0; i < versions.size(); ++i) {
    if (versions[i].empty() || versions[i].find(',') != std::string::npos) std::abort();
    if (i > 0 && hackage::compareVersions(versions[i - 1], versions[i]) < 0) std::abort();
  }
  return 0;
}
