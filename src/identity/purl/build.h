#pragma once
// Identity keys for dependencies as registry documents describe them: the
// version field may hold a requirement ("^1.3.0") rather than a version, and
// the package may come from a registry other than the type's public one.
#include <string>
#include <string_view>

namespace tarnwick::purl {

// The identity key (MakePURLString text) with the version cleaned by
// CleanVersion and, when repositoryURL is not the type's default registry, a
// repository_url qualifier. Helm keys never carry the qualifier. Empty when
// the name cannot be represented for the ecosystem.
std::string BuildPURLString(std::string_view ecosystem, std::string_view name, std::string_view version,
                            std::string_view repositoryURL);

// A requirement is replaced by the smallest version it admits, read with the
// range syntax of the type's scheme. Versions, requirements that do not
// parse and requirements without a smallest version come back unchanged.
std::string CleanVersion(std::string_view version, std::string_view type);

}  // namespace tarnwick::purl
