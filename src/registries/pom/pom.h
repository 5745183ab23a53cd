#pragma once
// Maven project object model documents ("pom.xml"), cut down to the
// sections the effective-model resolver needs. Texts hold exactly what the
// document holds (white space included, nothing interpolated); only
// property values are trimmed. A parsed POM is never changed afterwards:
// the fetcher's cache and the resolver share it read-only.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::pom {

// A coordinate: compared on all three texts, a map key throughout.
struct GAV {
  std::string GroupID, ArtifactID, Version;
  auto operator<=>(const GAV&) const = default;
  // "group:artifact:version", the form every resolver message prints.
  std::string String() const;
  std::string GA() const;
};

struct XMLName {
  std::string Space, Local;
  bool operator==(const XMLName&) const = default;
};

struct Parent {
  std::string GroupID, ArtifactID, Version;
  // A missing element and an empty one differ.
  std::optional<std::string> RelativePath;
  pom::GAV GAV() const { return {GroupID, ArtifactID, Version}; }
  // Where the parent lies beside a checkout: the trimmed relative path, or
  // "../pom.xml" without the element.
  std::string LocalPath() const;
};

struct License {
  std::string Name, URL;
};

struct SCM {
  std::string URL, Connection, DeveloperConnection;
  bool empty() const { return URL.empty() && Connection.empty() && DeveloperConnection.empty(); }
};

struct Relocation {
  std::string GroupID, ArtifactID, Version, Message;
  // The given coordinate with each non-empty field of the relocation in place.
  pom::GAV Target(const pom::GAV& from) const;
};

struct DistMgmt {
  std::optional<pom::Relocation> Relocation;
};

using Properties = std::map<std::string, std::string, std::less<>>;

struct Exclusion {
  std::string GroupID, ArtifactID;
  bool operator==(const Exclusion&) const = default;
};

// A declared or a managed dependency.
struct Dep {
  std::string GroupID, ArtifactID, Version, Type, Classifier, Scope;
  std::string Optional;  // as written
  std::vector<Exclusion> Exclusions;
  pom::GAV GAV() const { return {GroupID, ArtifactID, Version}; }
};

// "group:artifact:type:classifier", the type "jar" when empty: how every
// merge identifies a dependency.
std::string managementKey(const Dep& d);
inline constexpr std::string_view defaultType = "jar";

struct DepMgmt {
  std::vector<Dep> Dependencies;
};

struct Plugin {
  std::string GroupID, ArtifactID, Version;
  std::vector<Dep> Dependencies;
};

struct PluginManagement {
  std::vector<Plugin> Plugins;
};

struct Extension {
  std::string GroupID, ArtifactID, Version;
};

struct Build {
  std::vector<Plugin> Plugins;
  pom::PluginManagement PluginManagement;
  std::vector<Extension> Extensions;
};

struct ActivationOS {
  std::string Name, Family, Arch;
};

struct ActivationProperty {
  std::string Name, Value;
};

// Only ActiveByDefault is ever evaluated; the other conditions are kept.
struct Activation {
  std::string ActiveByDefault, JDK;
  ActivationOS OS;
  ActivationProperty Property;
};

struct Profile {
  std::string ID;
  pom::Activation Activation;
  pom::Properties Properties;
  std::vector<Dep> Dependencies;
  DepMgmt DependencyManagement;
  pom::Build Build;
};

struct POM {
  pom::XMLName XMLName;
  std::string GroupID, ArtifactID, Version, Packaging;
  std::optional<pom::Parent> Parent;
  std::string Name, Description, URL;
  std::vector<License> Licenses;
  pom::SCM SCM;
  DistMgmt DistributionManagement;
  pom::Properties Properties;
  std::vector<Dep> Dependencies;
  DepMgmt DependencyManagement;
  pom::Build Build;
  std::vector<Profile> Profiles;

  // The POM's own coordinate, group and version taken from the parent when
  // empty; the artifact is never inherited.
  GAV EffectiveGAV() const;
};

// The largest input ParsePOM accepts; set before use.
inline size_t MaxPOMBytes = 10 << 20;

// Reads a POM leniently (see lexer.h): it fails only on input over
// MaxPOMBytes, on what the tokenizer cannot get past (an end of input
// inside the document among it), or when the root is not a project or is
// preceded by text.
base::Result<POM> ParsePOM(std::string_view in);

}  // namespace tarnwick::pom
