#pragma once
// Ecosystem words and the package-URL identity keys built from them. The key
// text of MakePURLString is the stored identity of packages and versions
// (database rows, cooldown, denylist and retention policies): every rule
// here (type aliases, namespace split, case folding, escaping set) is part of
// the stored data format, and changing one orphans existing rows.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/purl/purl.h"

namespace tarnwick::purl {

// The ecosystem lower-cased, with the aliases go -> golang, gem -> rubygems
// and composer -> packagist applied.
std::string NormalizeEcosystem(std::string_view ecosystem);

// The package-URL type of an ecosystem word (alpine -> apk, arch -> alpm,
// freebsd -> bsd, rubygems -> gem, packagist -> composer, github-actions ->
// githubactions, other words lower-cased as they are).
std::string EcosystemToPURLType(std::string_view ecosystem);

// The ecosystem word a type stands for; the type itself when no word maps
// to it.
std::string PURLTypeToEcosystem(std::string_view type);

// The identity key: package key when version is empty, version key
// otherwise. Empty when the name cannot be represented for the ecosystem
// (malformed git, swift and vscode-extension names); an empty key must never
// be used as a key. Keeps ! $ & ' ( ) * , ; = unescaped, unlike
// PURL::ToString.
std::string MakePURLString(std::string_view ecosystem, std::string_view name, std::string_view version);

// The same identity as a normalised PURL value (no qualifiers); none when
// the name cannot be split for the ecosystem.
std::optional<PURL> MakePURL(std::string_view ecosystem, std::string_view name, std::string_view version);

// Every known package-URL type, then the alias and ecosystem words that are
// not types themselves.
std::vector<std::string> SupportedEcosystems();

// False when name cannot name a package of ecosystem because of its
// slashes: an unscoped npm name, or a PyPI, Cargo, RubyGems, NuGet, Hex,
// Pub, CRAN or Maven name, holds none; a scoped npm or Packagist name holds
// one. Ecosystems whose names may hold any number are not judged.
bool MayBePackageName(std::string_view ecosystem, std::string_view name);

namespace detail {

// The type and the split namespace and name of an ecosystem's package name.
// Views point into the arguments or into constant tables.
struct SplitName {
  std::string_view type;
  std::string_view ns;
  std::string_view name;
};

// Splits a package name the way its ecosystem writes namespaces; none when
// the name cannot be represented. `typeScratch` holds the type when it had
// to be computed rather than borrowed.
std::optional<SplitName> splitForEcosystem(std::string_view ecosystem, std::string_view name,
                                           std::string& typeScratch);

// Normalises borrowed components and writes the identity text: the shared
// back end of MakePURLString and BuildPURLString. A non-empty repositoryURL
// is written as the repository_url qualifier.
std::string buildPURLString(const SplitName& split, std::string_view version, std::string_view repositoryURL);

}  // namespace detail

}  // namespace tarnwick::purl
