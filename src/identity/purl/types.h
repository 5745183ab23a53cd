#pragma once
// The table of package-URL types: namespace requirements, the public default
// registry of each type and the URL templates of its package pages. Built
// once on first use and read-only afterwards.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::purl {

struct RegistryComponents {
  bool Namespace = false;
  bool NamespaceRequired = false;
  std::string NamespacePrefix;  // put in front of a namespace that lacks it
  bool VersionInURL = false;    // the templates can name a version
  std::string VersionPath;
  std::string VersionPrefix;
  std::string VersionSeparator;
  std::string DefaultVersion;
  bool TrailingSlash = false;
  std::string SpecialHandling;
};

struct RegistryConfig {
  std::string BaseURL;
  std::string ReverseRegex;
  // Templates with the placeholders {namespace}, {name} and {version}.
  std::string URITemplate;
  std::string URITemplateNoNamespace;
  std::string URITemplateWithVersion;
  std::string URITemplateWithVersionNoNamespace;
  RegistryComponents Components;
};

struct TypeConfig {
  std::string Description;
  std::optional<std::string> DefaultRegistry;
  std::string NamespaceRequirement;  // "required", "prohibited", "optional" or ""
  std::vector<std::string> Examples;
  std::optional<purl::RegistryConfig> RegistryConfig;

  bool NamespaceRequired() const { return NamespaceRequirement == "required"; }
  bool NamespaceProhibited() const { return NamespaceRequirement == "prohibited"; }
};

// A copy of the type's entry; none for an unknown type.
std::optional<TypeConfig> TypeInfo(std::string_view type);
// The type names in sorted order.
std::vector<std::string> KnownTypes();
// Exact, case-sensitive membership.
bool IsKnownType(std::string_view type);

// True for an empty URL, or when the URL's host is the type's default
// registry host or a subdomain of it (byte-exact, port ignored). False for
// unknown types, types without a default registry and URLs without a
// "//" authority.
bool IsDefaultRegistry(std::string_view type, std::string_view url);

// The host of a URL reference without port and IPv6 brackets; empty when the
// text has no authority part or does not parse.
std::string extractHost(std::string_view url);

// The OSV ecosystem name for an ecosystem, through its package-URL type; the
// argument unchanged when the type has no OSV name.
std::string EcosystemToOSV(std::string_view ecosystem);

}  // namespace tarnwick::purl
