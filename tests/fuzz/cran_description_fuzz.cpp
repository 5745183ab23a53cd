// libFuzzer target: the DESCRIPTION reader and the dependency fields read
// from it never crash on what a CRAN site serves; every field comes back
// trimmed and on one line, and every dependency is a name the field's
// pattern allows, never R itself, with its requirement out of parentheses.
//   scripts/fuzz cran_description [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "registries/cran/description.h"

using namespace tarnwick;

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  cran::descriptionFields d = cran::parseDescription(in);
  for (const std::string* f : {&d.Package, &d.Version, &d.Title, &d.License, &d.URL, &d.BugReports, &d.Author,
                               &d.Maintainer, &d.Depends, &d.Imports, &d.Suggests, &d.LinkingTo, &d.Published,
                               &d.NeedsCompilation}) {
    if (base::TrimSpace(*f) != *f || f->find('\n') != std::string::npos) std::abort();
  }
  for (const std::string* f : {&d.Depends, &d.Imports, &d.Suggests, &d.LinkingTo}) {
    for (const core::Dependency& dep : cran::parseDependencyField(*f, "optional")) {
      if (dep.Name.empty() || !isAlpha(dep.Name[0]) || dep.Name == "R" || !dep.Optional) std::abort();
      if (dep.Name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.") !=
          std::string::npos) {
        std::abort();
      }
      if (dep.Requirements.starts_with('(') || dep.Requirements.ends_with(')')) std::abort();
    }
  }
  // A name from the input quoted into the archive pattern matches only
  // itself: every version found follows that name in the listing.
  for (const std::string& v : cran::archiveVersions(in, d.Package)) {
    if (in.find(d.Package + "_" + v + ".tar.gz") == std::string_view::npos) std::abort();
  }
  return 0;
}
