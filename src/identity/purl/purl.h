#pragma once
// PURL: the parsed, structured form of a package URL
// (pkg:type/namespace/name@version?qualifiers#subpath). Package URLs that
// arrive as text (configuration, requests, documents) are parsed into this
// record; policies compare them in their comparison form.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tarnwick::purl {

struct Qualifier {
  std::string Key;
  std::string Value;
  bool operator==(const Qualifier&) const = default;
};

inline const base::Error ErrNoRegistryConfig = base::Error::New("no registry configuration for this type");

struct PURL {
  std::string Type;       // lower-case after construction or parsing
  std::string Namespace;  // "/"-separated segments, decoded; may be empty
  std::string Name;       // decoded
  std::string Version;    // decoded; may be empty
  // Keys lower-case and sorted after parsing or construction; WithQualifier
  // may append out of order.
  std::vector<purl::Qualifier> Qualifiers;
  std::string Subpath;  // decoded; may be empty

  bool operator==(const PURL&) const = default;

  // The canonical text: components escaped keeping only letters, digits and
  // "-._~:" (the subpath also keeps "/"), qualifiers sorted by key.
  std::string ToString() const;
  std::string String() const { return ToString(); }

  // Runs the record normalisation on this value in place (without the Go
  // case restore and the bsd/vscode-extension folding of New) and returns
  // its error.
  base::Status Normalize();

  PURL WithVersion(std::string_view version) const;
  PURL WithoutVersion() const;
  // Replaces every qualifier with exactly this key in place, or appends the
  // pair at the end when there is none.
  PURL WithQualifier(std::string_view key, std::string_view value) const;
  // A copy folded for equality tests (pypi name spelling, nuget case, oci
  // repository paths, swift registry scopes, composer "v" prefixes, conda
  // channels).
  PURL ComparisonForm() const;

  // The value of the last qualifier with exactly this key, or "".
  std::string Qualifier(std::string_view key) const;
  std::string RepositoryURL() const { return Qualifier("repository_url"); }
  // True when a repository_url is set and is not the type's default registry.
  bool IsPrivateRegistry() const;
  // The display name: "group:artifact" for maven, "scope.name" for swift
  // registry packages, "namespace/name" otherwise, the name alone without a
  // namespace.
  std::string FullName() const;

  // The package's page on its public registry, from the type's URL templates.
  // Fails with ErrNoRegistryConfig for types without templates.
  base::Result<std::string> RegistryURL() const;
  base::Result<std::string> RegistryURLWithVersion(std::string_view version) const;
};

// Parse reads package-URL text. Go module paths keep their case; git values
// keep the host alone in the namespace and the repository path in the name.
base::Result<PURL> Parse(std::string_view text);

// New builds a normalised value; it never fails (normalisation errors are
// ignored and leave the components as given).
PURL New(std::string_view type, std::string_view ns, std::string_view name, std::string_view version,
         const std::map<std::string, std::string, std::less<>>& qualifiers = {});

}  // namespace tarnwick::purl
