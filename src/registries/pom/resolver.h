#pragma once
// The effective POM of a coordinate: metadata, properties, dependency
// management and resolved dependencies after parent inheritance, active
// profiles and BOM imports. Only the requested POM itself must be readable;
// a missing or cyclic parent, a depth limit or an unfetchable BOM becomes a
// warning, and a dependency left without a usable version says why in its
// Resolution. POMs and finished models are cached per coordinate for the
// life of the resolver (one lookup in this program).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "registries/pom/fetcher.h"
#include "registries/pom/merger.h"
#include "registries/pom/pom.h"

namespace tarnwick::pom {

inline constexpr int maxParentDepth = 32;
inline constexpr int maxBOMDepth = 16;

struct Options {
  ProfileActivation Profiles;
};

struct EffectivePOM {
  pom::GAV GAV;                // the requested POM's EffectiveGAV, not interpolated
  std::string Packaging;       // as written, "jar" when empty; never inherited
  std::string Name, Description, URL;  // merged and interpolated
  std::vector<License> Licenses;
  pom::SCM SCM;
  std::optional<pom::Relocation> Relocation;  // the requested POM's own, never followed
  pom::Properties Properties;
  std::vector<ResolvedDep> Dependencies;
  DepMgmtMap DependencyManagement;
  std::vector<pom::GAV> Parents;  // nearest parent first
  std::vector<std::string> ActiveProfiles;
  std::vector<std::string> Warnings;
};

using ModelPtr = std::shared_ptr<const EffectivePOM>;

// One resolver serves one task at a time; it keeps no lock.
class Resolver {
 public:
  explicit Resolver(std::shared_ptr<Fetcher> fetcher) : fetcher_(std::move(fetcher)) {}

  // Fails only when the requested POM cannot be fetched or read
  // ("pom: fetch <g:a:v>: <cause>", the cause kept).
  base::Result<ModelPtr> Resolve(const base::Context& ctx, const GAV& gav, const Options& opts = {});
  // The same for a POM the caller has; not cached, never fails.
  base::Result<ModelPtr> ResolvePOM(const base::Context& ctx, const POM& p, const Options& opts = {});

 private:
  struct cachedModels {
    ModelPtr defaults, pessimistic, bom;
  };
  struct chain {
    std::vector<POMPtr> poms;  // root ancestor first, the POM last
    std::vector<std::string> warnings;
  };

  chain parentChain(const base::Context& ctx, const POM& p, POMPtr self);
  std::vector<std::string> expandBOMs(const base::Context& ctx, merger& m, int depth);
  base::Result<ModelPtr> resolveBOM(const base::Context& ctx, const GAV& gav, int depth);
  static ModelPtr* slot(cachedModels& c, const Options& opts);

  std::shared_ptr<Fetcher> fetcher_;
  std::map<GAV, cachedModels> cache_;
};

}  // namespace tarnwick::pom
