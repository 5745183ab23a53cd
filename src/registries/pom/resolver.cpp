/*
 * Builds effective models: it fetches the parent chain, folds it root first through a merger,
 * expands BOM imports recursively into the merger's management, then reads the merger into an
 * EffectivePOM. Resolve and resolveBOM share cache_, which holds one entry per coordinate with a
 * default-profile, an all-profile and a BOM model. Listed-profile models and ResolvePOM's own
 * result are not stored. Past the requested POM itself, trouble becomes a warning rather than a
 * failure.
 */
#include "registries/pom/resolver.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "registries/pom/interpolate.h"

namespace tarnwick::pom {

namespace {

std::vector<const POM*> pointers(const std::vector<POMPtr>& poms) {
  std::vector<const POM*> out;
  out.reserve(poms.size());
  for (const POMPtr& p : poms) out.push_back(p.get());
  return out;
}

// A merger over the chain with every step up to BOM expansion done.
merger merged(const std::vector<POMPtr>& poms, ProfileActivation activation, const POM& self) {
  const std::vector<const POM*> chain = pointers(poms);
  merger m(std::move(activation), chain);
  for (const POM* p : chain) m.apply(*p);
  // This runs after every apply, so a declared property of the same name from anywhere in the
  // chain is already there to win. It runs before interpolation, so references to these names
  // expand.
  m.synthesiseProjectProps(self, self.EffectiveGAV());
  m.interpolateProps();
  return m;
}

}  // namespace

ModelPtr* Resolver::slot(cachedModels& c, const Options& opts) {
  // Listed mode with no IDs activates only the default profiles, so it shares the defaults slot,
  // as does any unknown mode value.
  if (opts.Profiles.Mode == ProfileModeAll) return &c.pessimistic;
  // Listed profiles vary per call: such a model is never cached.
  if (opts.Profiles.Mode == ProfileModeListed && !opts.Profiles.IDs.empty()) return nullptr;
  return &c.defaults;
}

base::Result<ModelPtr> Resolver::Resolve(const base::Context& ctx, const GAV& gav, const Options& opts) {
  if (auto it = cache_.find(gav); it != cache_.end()) {
    if (ModelPtr* s = slot(it->second, opts); s && *s) return *s;
  }
  auto p = fetcher_->Fetch(ctx, gav);
  if (!p) return base::Fail(base::Errorf("pom: fetch {}: {}", gav.String(), p.error()));
  auto model = ResolvePOM(ctx, **p, opts);
  if (!model) return model;
  if (ModelPtr* s = slot(cache_[gav], opts)) *s = *model;
  return model;
}

base::Result<ModelPtr> Resolver::ResolvePOM(const base::Context& ctx, const POM& p, const Options& opts) {
  chain c = parentChain(ctx, p, nullptr);
  merger m = merged(c.poms, opts.Profiles, p);
  std::vector<std::string> warnings = std::move(c.warnings);
  // This is taken before BOM warnings are added, so only trouble in the parent chain marks the
  // dependencies as resolved over an incomplete chain.
  const bool incomplete = !warnings.empty();
  for (std::string& w : expandBOMs(ctx, m, 0)) warnings.push_back(std::move(w));
  // Management is interpolated only after the imports are merged in, and before resolveDeps reads
  // it.
  m.interpolateDepMgmt();

  auto e = std::make_shared<EffectivePOM>();
  e->GAV = p.EffectiveGAV();
  e->Packaging = p.Packaging.empty() ? std::string(defaultType) : p.Packaging;
  e->Dependencies = m.resolveDeps(incomplete);
  e->Name = interpolate(m.meta.name, m.props);
  e->Description = interpolate(base::TrimSpace(m.meta.description), m.props);
  e->URL = interpolate(m.meta.url, m.props);
  e->Licenses = std::move(m.meta.licenses);
  e->SCM = m.interpolateSCM();
  e->Relocation = p.DistributionManagement.Relocation;
  // props and depMgmt are moved out only after resolveDeps and every interpolate call above have
  // read them.
  e->Properties = std::move(m.props);
  e->DependencyManagement = std::move(m.depMgmt);
  // parentsOf: nearest ancestor first.
  for (auto it = c.poms.rbegin() + 1; it != c.poms.rend(); ++it) e->Parents.push_back((*it)->EffectiveGAV());
  e->ActiveProfiles = std::move(m.activeProfiles);
  e->Warnings = std::move(warnings);
  return ModelPtr(std::move(e));
}

Resolver::chain Resolver::parentChain(const base::Context& ctx, const POM& p, POMPtr self) {
  chain c;
  // The POM itself is not owned here when the caller passed it in; an
  // aliasing pointer lends it to the chain without copying.
  c.poms.push_back(self ? self : POMPtr(POMPtr(), &p));
  // Seeding the set with the POM's own coordinate makes a parent that points back to it a cycle.
  std::set<GAV> seen{p.EffectiveGAV()};
  int fetched = 0;
  for (;;) {
    const POM& last = *c.poms.back();
    if (!last.Parent) break;
    const GAV ref = last.Parent->GAV();
    // This is checked before the cycle test and the fetch: with maxParentDepth at 32, a 33rd
    // parent is reported and the 32 already fetched are kept.
    if (fetched == maxParentDepth) {
      c.warnings.push_back(fmt::format("parent chain exceeds {} levels at {}", maxParentDepth, ref.String()));
      break;
    }
    if (!seen.insert(ref).second) {
      c.warnings.push_back(fmt::format("parent cycle detected at {}", ref.String()));
      break;
    }
    auto parent = fetcher_->Fetch(ctx, ref);
    if (!parent) {
      c.warnings.push_back(fmt::format("fetch parent {}: {}", ref.String(), parent.error().Message()));
      break;
    }
    c.poms.push_back(*parent);
    ++fetched;
  }
  std::reverse(c.poms.begin(), c.poms.end());
  return c;
}

std::vector<std::string> Resolver::expandBOMs(const base::Context& ctx, merger& m, int depth) {
  std::vector<std::string> warnings;
  // At the limit the imports stay in the merger unexpanded, and a single warning is returned.
  if (depth >= maxBOMDepth) {
    warnings.push_back(fmt::format("BOM import depth exceeds {}", maxBOMDepth));
    return warnings;
  }
  for (const Dep& imp : m.takeImports()) {
    const GAV gav{interpolate(imp.GroupID, m.props), interpolate(imp.ArtifactID, m.props),
                  interpolate(imp.Version, m.props)};
    // Imports are interpolated with the requesting model's properties. A version that is still
    // empty or still holds an expression is skipped with a warning.
    if (gav.Version.empty() || containsExpr(gav.Version)) {
      warnings.push_back(fmt::format("BOM import {}:{} has unresolvable version {}", gav.GroupID, gav.ArtifactID,
                                     base::Quote(imp.Version)));
      continue;
    }
    auto bom = resolveBOM(ctx, gav, depth + 1);
    if (!bom) {
      warnings.push_back(fmt::format("fetch BOM {}: {}", gav.String(), bom.error().Message()));
      continue;
    }
    m.importBOM((*bom)->DependencyManagement);
    for (const std::string& w : (*bom)->Warnings) warnings.push_back(w);
  }
  return warnings;
}

base::Result<ModelPtr> Resolver::resolveBOM(const base::Context& ctx, const GAV& gav, int depth) {
  // The cached BOM model was built with default profiles, so one entry serves every requester.
  if (auto it = cache_.find(gav); it != cache_.end() && it->second.bom) return it->second.bom;
  auto p = fetcher_->Fetch(ctx, gav);
  if (!p) return base::Fail(p.error());
  chain c = parentChain(ctx, **p, *p);
  // A BOM's management is read with its default profiles, whatever the
  // requesting call asked for.
  merger m = merged(c.poms, {}, **p);
  std::vector<std::string> warnings = std::move(c.warnings);
  for (std::string& w : expandBOMs(ctx, m, depth)) warnings.push_back(std::move(w));
  m.interpolateDepMgmt();
  auto e = std::make_shared<EffectivePOM>();
  e->GAV = (*p)->EffectiveGAV();
  e->Properties = std::move(m.props);
  e->DependencyManagement = std::move(m.depMgmt);
  e->Warnings = std::move(warnings);
  ModelPtr model(std::move(e));
  cache_[gav].bom = model;
  return model;
}

}  // namespace tarnwick::pom
