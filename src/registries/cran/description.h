#pragma once
// The plain texts a CRAN site serves: an R package's DESCRIPTION file
// (lines of "Field: value", a value going on over indented continuation
// lines) and the directory listing of its archive. Reading never fails; a
// field this client does not use is dropped. Plain text work, so a fuzzer
// can drive it alone.
#include <string>
#include <string_view>
#include <vector>

#include "registries/core/registry.h"

namespace tarnwick::cran {

// The fields read, each empty when absent; names match exactly.
struct descriptionFields {
  std::string Package, Version, Title, License, URL, BugReports, Author, Maintainer, Depends, Imports, Suggests,
      LinkingTo, Published, NeedsCompilation;
};

descriptionFields parseDescription(std::string_view text);

// The trimmed, non-empty entries of a comma-separated field.
std::vector<std::string_view> commaEntries(std::string_view field);
// One dependency field ("Depends", "Imports", ...): names with their
// parenthesised requirement, R itself left out.
std::vector<core::Dependency> parseDependencyField(std::string_view field, std::string_view scope);
// The archived version numbers a directory listing names for the package,
// each once, in order of appearance.
std::vector<std::string> archiveVersions(std::string_view listing, std::string_view name);

}  // namespace tarnwick::cran
