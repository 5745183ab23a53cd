/*
 * Turns an ecosystem, a name, a version and a repository URL into an identity key. The version
 * loses any requirement syntax, the repository qualifier is dropped where it adds nothing, and
 * detail::buildPURLString writes the text.
 */
#include "identity/purl/build.h"

#include "base/text.h"
#include "identity/purl/ecosystem.h"
#include "identity/purl/types.h"
#include "identity/vers/parser.h"
#include "identity/vers/version.h"

namespace tarnwick::purl {

namespace {

// Requirement operators, plus the bracket intervals of Maven and the
// wildcards, open ranges and lists of Conan.
bool hasConstraintSyntax(std::string_view version, std::string_view type) {
  // Whitespace is trimmed first, so " >=1.0" still counts as a requirement.
  std::string_view v = base::TrimSpace(version);
  if (v.empty()) return false;
  switch (v.front()) {
    case '!': case '<': case '=': case '>': case '^': case '~':
      return true;
    default:
      break;
  }
  if (type == "maven") return v.front() == '[' || v.front() == '(';
  if (type == "conan") {
    // For Conan, "*", "1.0-", "1.0 || 2.0" and "1.0,2.0" all read as requirements.
    return v == "*" || v.ends_with('-') || v.find("||") != std::string_view::npos ||
           v.find(',') != std::string_view::npos;
  }
  return false;
}

}  // namespace

std::string CleanVersion(std::string_view version, std::string_view type) {
  if (version.empty()) return "";
  // A plain version that is valid for the scheme is returned as given, without parsing a range.
  if (!hasConstraintSyntax(version, type) && vers::validVersionForScheme(version, type)) return std::string(version);
  auto range = vers::ParseNative(version, type);
  if (!range) return std::string(version);
  if (auto min = range->MinimumVersion()) return *min;
  return std::string(version);
}

std::string BuildPURLString(std::string_view ecosystem, std::string_view name, std::string_view version,
                            std::string_view repositoryURL) {
  std::string typeScratch;
  // split may view typeScratch, so the scratch string must live until buildPURLString returns.
  auto split = detail::splitForEcosystem(ecosystem, name, typeScratch);
  if (!split) return "";
  std::string cleaned = CleanVersion(version, split->type);
  // A chart reached through different repository URLs stays one package.
  if (split->type == "helm") repositoryURL = {};
  // A URL naming the type's default registry is dropped, so a package keeps one key whether the
  // URL is given or not.
  if (!repositoryURL.empty() && IsDefaultRegistry(split->type, repositoryURL)) repositoryURL = {};
  return detail::buildPURLString(*split, cleaned, repositoryURL);
}

}  // namespace tarnwick::purl
