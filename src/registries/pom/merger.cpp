/*
 * Merges a chain of POMs into one effective model. The constructor sizes the containers from the
 * chain and the profile activation. apply is then called for each POM in turn, so later ones
 * overwrite properties, metadata, managed entries and dependency fields. The interpolate steps
 * expand properties and management, and resolveDeps fills each dependency from management and
 * classifies any reference left unresolved. Inactive profiles only record their property names,
 * which classifyExpr uses to report profile-gated references.
 */
#include "registries/pom/merger.h"

#include <algorithm>

#include "base/text.h"
#include "registries/pom/interpolate.h"

namespace tarnwick::pom {

namespace {

// The text is trimmed and compared case-insensitively, so " TRUE " counts as true.
bool isTrue(std::string_view text) { return base::EqualFoldASCII(base::TrimSpace(text), "true"); }

// Texts without a reference are left untouched, which avoids a copy.
void setIfChanged(std::string& field, const Properties& props) {
  if (!containsExpr(field)) return;
  field = interpolate(field, props);
}

}  // namespace

bool ProfileActivation::active(const Profile& p) const {
  // activeByDefault activates a profile in every mode. In listed mode an ID match also activates
  // it; any other mode yields false.
  if (Mode == ProfileModeAll) return true;
  if (isTrue(p.Activation.ActiveByDefault)) return true;
  if (Mode == ProfileModeListed) return std::find(IDs.begin(), IDs.end(), p.ID) != IDs.end();
  return false;
}

merger::merger(ProfileActivation a, std::span<const POM* const> chain) : activation(std::move(a)) {
  // mergerCapacities: size everything once so that merging never regrows.
  size_t nDeps = 0, nMgmt = 0, nImports = 0, nActive = 0;
  const auto countMgmt = [&](const DepMgmt& m) {
    // Import-scoped entries are counted apart because apply sends them to imports rather than
    // depMgmt.
    for (const Dep& d : m.Dependencies) (d.Scope == "import" ? nImports : nMgmt)++;
  };
  for (const POM* p : chain) {
    nDeps += p->Dependencies.size();
    countMgmt(p->DependencyManagement);
    for (const Profile& pr : p->Profiles) {
      // This is the same activation test apply uses. The counts are upper bounds, since overlaid
      // dependencies add no entry.
      if (!activation.active(pr)) continue;
      ++nActive;
      nDeps += pr.Dependencies.size();
      countMgmt(pr.DependencyManagement);
    }
  }
  deps.reserve(nDeps);
  depProf.reserve(nDeps);
  depKeys.reserve(nDeps);
  depMgmt.reserve(nMgmt);
  imports.reserve(nImports);
  activeProfiles.reserve(nActive);
}

void merger::apply(const POM& p) {
  // A later POM's properties overwrite those of earlier ones.
  for (const auto& [k, v] : p.Properties) props.insert_or_assign(k, v);
  mergeMeta(p);
  mergeDepMgmt(p.DependencyManagement.Dependencies);
  // Dependencies outside any profile carry this empty profile name.
  static const std::string none;
  mergeDeps(p.Dependencies, none);
  for (const Profile& pr : p.Profiles) {
    if (activation.active(pr)) {
      // Properties of an active profile are applied after the POM's own, so they override them.
      activeProfiles.push_back(pr.ID);
      for (const auto& [k, v] : pr.Properties) props.insert_or_assign(k, v);
      mergeDepMgmt(pr.DependencyManagement.Dependencies);
      mergeDeps(pr.Dependencies, pr.ID);
    } else {
      // recordProfileGated
      for (const auto& kv : pr.Properties) profDefs.insert(kv.first);
    }
  }
}

void merger::mergeMeta(const POM& p) {
  // Metadata is replaced only by non-empty values. A description of only whitespace keeps the
  // earlier one.
  if (!p.Name.empty()) meta.name = p.Name;
  if (!base::TrimSpace(p.Description).empty()) meta.description = p.Description;
  if (!p.URL.empty()) meta.url = p.URL;
  if (!p.Licenses.empty()) meta.licenses = p.Licenses;
  if (!p.SCM.empty()) meta.scm = p.SCM;
}

void merger::mergeDepMgmt(const std::vector<Dep>& entries) {
  for (const Dep& d : entries) {
    if (d.Scope == "import") {
      imports.push_back(d);
    } else {
      // A later entry with the same management key replaces the earlier one.
      depMgmt.insert_or_assign(managementKey(d), d);
    }
  }
}

void merger::mergeDeps(const std::vector<Dep>& list, const std::string& profile) {
  for (const Dep& d : list) {
    std::string key = managementKey(d);
    // A dependency whose key was already seen updates only the fields it sets. Its profile changes
    // only when it comes from a profile.
    if (auto it = depKeys.find(key); it != depKeys.end()) {
      // overlayDep: coordinates, type and classifier stay.
      Dep& stored = deps[it->second];
      if (!d.Version.empty()) stored.Version = d.Version;
      if (!d.Scope.empty()) stored.Scope = d.Scope;
      if (!d.Optional.empty()) stored.Optional = d.Optional;
      if (!d.Exclusions.empty()) stored.Exclusions = d.Exclusions;
      if (!profile.empty()) depProf[it->second] = profile;
      continue;
    }
    // depKeys maps a key to its index in deps and depProf, which stay parallel.
    depKeys.emplace(std::move(key), deps.size());
    deps.push_back(d);
    depProf.push_back(profile);
  }
}

void merger::synthesiseProjectProps(const POM& p, const GAV& effective) {
  const auto put = [&](std::string_view name, const std::string& value) {
    // Existing properties win, including declared ones such as project.version. Empty values are
    // not added.
    if (value.empty() || props.contains(name)) return;
    props.emplace(std::string(name), value);
  };
  put("project.groupId", effective.GroupID);
  put("project.artifactId", effective.ArtifactID);
  put("project.version", effective.Version);
  if (p.Parent) {
    put("project.parent.groupId", p.Parent->GroupID);
    put("project.parent.artifactId", p.Parent->ArtifactID);
    put("project.parent.version", p.Parent->Version);
  }
  put("project.packaging", p.Packaging);
}

void merger::interpolateProps() {
  // Values are replaced in place, so within one sweep a later value can see values expanded
  // earlier. Sweeping stops when nothing changes or at the pass limit.
  for (int sweep = 0; sweep < maxInterpolationPasses; ++sweep) {
    bool changed = false;
    for (auto& [name, value] : props) {
      if (!containsExpr(value)) continue;
      std::string v = interpolate(value, props);
      if (v != value) {
        value = std::move(v);
        changed = true;
      }
    }
    if (!changed) break;
  }
}

void merger::interpolateDepMgmt() {
  // Keys must be recomputed only if some key field holds a reference.
  const bool rekey = std::any_of(depMgmt.begin(), depMgmt.end(), [](const auto& kv) {
    const Dep& d = kv.second;
    return containsExpr(d.GroupID) || containsExpr(d.ArtifactID) || containsExpr(d.Type) || containsExpr(d.Classifier);
  });
  if (!rekey) {
    for (auto& kv : depMgmt) {
      setIfChanged(kv.second.Version, props);
      setIfChanged(kv.second.Scope, props);
    }
    return;
  }
  // interpolateDepMgmtKeys: of two entries that meet under one key, one remains.
  DepMgmtMap rebuilt;
  rebuilt.reserve(depMgmt.size());
  for (auto& kv : depMgmt) {
    Dep d = std::move(kv.second);
    for (std::string* f : {&d.GroupID, &d.ArtifactID, &d.Version, &d.Scope, &d.Type, &d.Classifier}) {
      setIfChanged(*f, props);
    }
    std::string key = managementKey(d);
    // When two entries meet under one key, the one met later in the iteration stays.
    rebuilt.insert_or_assign(std::move(key), std::move(d));
  }
  depMgmt = std::move(rebuilt);
}

SCM merger::interpolateSCM() const {
  // Each SCM field is expanded against the final properties when it is read.
  return {interpolate(meta.scm.URL, props), interpolate(meta.scm.Connection, props),
          interpolate(meta.scm.DeveloperConnection, props)};
}

// exchange leaves imports empty, so a second call returns only imports added since.
std::vector<Dep> merger::takeImports() { return std::exchange(imports, {}); }

void merger::importBOM(const DepMgmtMap& m) {
  // try_emplace keeps entries that are already managed, so a BOM never overrides them.
  for (const auto& [k, d] : m) depMgmt.try_emplace(k, d);
}

std::vector<ResolvedDep> merger::resolveDeps(bool chainIncomplete) const {
  std::vector<ResolvedDep> out;
  out.reserve(deps.size());
  for (size_t i = 0; i < deps.size(); ++i) out.push_back(resolveDep(deps[i], depProf[i], chainIncomplete));
  return out;
}

const Dep* merger::lookupManaged(const Dep& d) const {
  if (auto it = depMgmt.find(managementKey(d)); it != depMgmt.end()) return &it->second;
  // A plain dependency has no further fallback.
  if (d.Type.empty() && d.Classifier.empty()) return nullptr;
  // A typed or classified artifact falls back to the plain jar's entry.
  if (auto it = depMgmt.find(managementKey(Dep{.GroupID = d.GroupID, .ArtifactID = d.ArtifactID})); it != depMgmt.end()) {
    return &it->second;
  }
  return nullptr;
}

ResolvedDep merger::resolveDep(const Dep& decl, const std::string& profile, bool chainIncomplete) const {
  Dep d = decl;
  // Key fields are expanded before the lookup so that they match keys rebuilt by
  // interpolateDepMgmt.
  for (std::string* f : {&d.GroupID, &d.ArtifactID, &d.Type, &d.Classifier}) setIfChanged(*f, props);
  if (const Dep* m = lookupManaged(d)) {
    // The version comes from management only when the declaration leaves it empty. Scope and
    // exclusions are taken only when the declaration's are empty and the managed ones are not.
    if (d.Version.empty()) d.Version = m->Version;
    if (d.Scope.empty() && !m->Scope.empty()) d.Scope = m->Scope;
    if (d.Exclusions.empty() && !m->Exclusions.empty()) d.Exclusions = m->Exclusions;
  }
  // Expanding after the merge also expands references inside managed versions and scopes.
  setIfChanged(d.Version, props);
  setIfChanged(d.Scope, props);
  ResolvedDep r{.GroupID = std::move(d.GroupID),
                .ArtifactID = std::move(d.ArtifactID),
                .Version = std::move(d.Version),
                .Type = d.Type.empty() ? std::string(defaultType) : std::move(d.Type),
                .Classifier = std::move(d.Classifier),
                .Scope = d.Scope.empty() ? std::string("compile") : std::move(d.Scope),
                .Optional = isTrue(d.Optional),
                .Exclusions = std::move(d.Exclusions),
                .Profile = profile};
  // The declared, unexpanded version is passed so that an empty result can report what was
  // written.
  classify(r, decl.Version, chainIncomplete);
  return r;
}

void merger::classify(ResolvedDep& r, const std::string& declared, bool chainIncomplete) const {
  if (r.Version.empty()) {
    // An empty version is blamed on the parent when the chain is incomplete, and otherwise
    // reported as missing.
    r.Resolution = chainIncomplete ? Resolution::UnresolvedParent : Resolution::UnresolvedMissing;
    r.Expression = declared;
    return;
  }
  // The version is checked first, then group, artifact and classifier in that order. The first
  // field holding a reference decides the classification.
  if (containsExpr(r.Version)) return classifyExpr(r, r.Version, chainIncomplete);
  // The type is not examined.
  for (const std::string* f : {&r.GroupID, &r.ArtifactID, &r.Classifier}) {
    if (containsExpr(*f)) return classifyExpr(r, *f, chainIncomplete);
  }
  r.Resolution = Resolution::Resolved;
}

void merger::classifyExpr(ResolvedDep& r, const std::string& text, bool chainIncomplete) const {
  const std::string_view name = firstExpr(text);
  // The first reference's name decides the reason. For example, "${revision}" defined only in an
  // inactive profile gives UnresolvedProfileGated unless it starts with "env.".
  if (name.starts_with("env.")) {
    r.Resolution = Resolution::UnresolvedEnv;
  } else if (profDefs.contains(name)) {
    r.Resolution = Resolution::UnresolvedProfileGated;
  } else if (chainIncomplete) {
    r.Resolution = Resolution::UnresolvedParent;
  } else {
    r.Resolution = Resolution::UnresolvedProperty;
  }
  r.Expression = text;
}

}  // namespace tarnwick::pom
