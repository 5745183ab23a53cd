#include "identity/packageurl/keys.h"

#include <optional>

#include "base/text.h"
#include "identity/purl/ecosystem.h"
#include "identity/purl/purl.h"
#include "identity/purl/textutil.h"

namespace tarnwick::packageurl {

namespace {

// "scope/name" or "scope.name" folded to "scope.name"; none when the name is
// something else (a repository path, or more than one dot).
std::optional<std::string> swiftRegistryIdentity(std::string_view name) {
  size_t cut = name.find('/');
  if (cut == std::string_view::npos) cut = name.find('.');
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view scope = name.substr(0, cut), pkg = name.substr(cut + 1);
  if (scope.empty() || pkg.empty() || pkg.find_first_of("/.") != std::string_view::npos) return std::nullopt;
  return base::ToLower(scope) + "." + base::ToLower(pkg);
}

}  // namespace

std::string PolicyPackageKey(std::string_view text) {
  return text.starts_with("pkg:golang/") ? base::ToLower(text) : std::string(text);
}

std::string_view PolicyPackageKeyView(std::string_view text, std::string& buf) {
  if (!text.starts_with("pkg:golang/")) return text;
  buf = base::ToLower(text);
  return buf;
}

std::string WithVersionString(std::string_view text, std::string_view version) {
  auto p = purl::Parse(text);
  if (!p) return "";
  // Written by the encoder that wrote the stored keys, so a name holding
  // characters that the formatter would escape ("=", "(", "'") finds its
  // stored version row.
  const std::string repository = p->RepositoryURL();
  return purl::detail::buildPURLString({p->Type, p->Namespace, p->Name}, version, repository);
}

CacheStrings MakeCacheStrings(std::string_view ecosystem, std::string_view name, std::string_view version) {
  std::optional<purl::PURL> p;
  if (purl::NormalizeEcosystem(ecosystem) == "swift") {
    if (auto identity = swiftRegistryIdentity(name)) p = purl::New("generic", "swift-registry", *identity, "");
  }
  if (!p) p = purl::MakePURL(ecosystem, name, "");
  if (!p) return {};
  return CacheStrings{p->ToString(), p->WithVersion(version).ToString()};
}

}  // namespace tarnwick::packageurl
