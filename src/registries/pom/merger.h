#pragma once
// Folds a chain of POMs, root ancestor first and the requested project
// last, into one model: inherited and overridden properties, metadata,
// dependency management, declared dependencies and active profiles; then
// applies management and Maven's defaults to every declared dependency and
// says, for each, whether it resolved or why not. No input or output: the
// resolver drives the steps in a fixed order (see resolver.cpp) and feeds
// BOM imports back in.
#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registries/pom/pom.h"

namespace tarnwick::pom {

enum ProfileMode : int {
  ProfileModeDefault = 0,  // profiles whose activeByDefault is "true" (any case)
  ProfileModeAll = 1,      // every profile
  ProfileModeListed = 2,   // those of the default mode and those named in IDs
};

// Any other mode value behaves as the default. The JDK, OS and property
// conditions of an activation are never evaluated.
struct ProfileActivation {
  ProfileMode Mode = ProfileModeDefault;
  std::vector<std::string> IDs;
  bool active(const Profile& p) const;
};

namespace Resolution {
inline constexpr std::string_view Resolved = "resolved";
inline constexpr std::string_view UnresolvedMissing = "unresolved_missing";
inline constexpr std::string_view UnresolvedParent = "unresolved_parent";
inline constexpr std::string_view UnresolvedEnv = "unresolved_env";
inline constexpr std::string_view UnresolvedProfileGated = "unresolved_profile_gated";
inline constexpr std::string_view UnresolvedProperty = "unresolved_property";
}  // namespace Resolution

struct ResolvedDep {
  std::string GroupID, ArtifactID, Version, Type, Classifier, Scope;
  bool Optional = false;
  std::vector<pom::Exclusion> Exclusions;
  std::string Resolution;  // one of Resolution
  std::string Expression;  // the text that kept it unresolved
  std::string Profile;     // the profile that declared or last overlaid it
  pom::GAV GAV() const { return {GroupID, ArtifactID, Version}; }
};

// Management key -> managed dependency.
using DepMgmtMap = std::unordered_map<std::string, Dep>;

struct metadata {
  std::string name, description, url;
  std::vector<License> licenses;
  pom::SCM scm;
};

struct merger {
  // newMerger: empty maps and lists, sized by one counting pass over chain.
  merger(ProfileActivation a, std::span<const POM* const> chain);

  void apply(const POM& p);
  // The built-in "project." properties of the requested project; a declared
  // property of the same name wins.
  void synthesiseProjectProps(const POM& p, const GAV& effective);
  void interpolateProps();
  void interpolateDepMgmt();
  pom::SCM interpolateSCM() const;
  std::vector<Dep> takeImports();
  // Entries already present win over the BOM's.
  void importBOM(const DepMgmtMap& m);
  std::vector<ResolvedDep> resolveDeps(bool chainIncomplete) const;

  ProfileActivation activation;
  Properties props;
  metadata meta;
  DepMgmtMap depMgmt;
  std::vector<Dep> imports;  // scope "import" entries not yet expanded
  std::vector<Dep> deps;     // in order of first declaration
  std::unordered_map<std::string, size_t> depKeys;
  std::vector<std::string> depProf;  // parallel to deps
  std::set<std::string, std::less<>> profDefs;  // properties of inactive profiles
  std::vector<std::string> activeProfiles;

 private:
  void mergeMeta(const POM& p);
  void mergeDepMgmt(const std::vector<Dep>& entries);
  void mergeDeps(const std::vector<Dep>& list, const std::string& profile);
  ResolvedDep resolveDep(const Dep& d, const std::string& profile, bool chainIncomplete) const;
  const Dep* lookupManaged(const Dep& d) const;
  void classify(ResolvedDep& r, const std::string& declared, bool chainIncomplete) const;
  void classifyExpr(ResolvedDep& r, const std::string& text, bool chainIncomplete) const;
};

}  // namespace tarnwick::pom
