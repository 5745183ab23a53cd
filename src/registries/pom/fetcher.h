#pragma once
// Where the resolver gets POMs from, and the cache in front of it.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "registries/pom/pom.h"

namespace tarnwick::pom {

using POMPtr = std::shared_ptr<const POM>;

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual base::Result<POMPtr> Fetch(const base::Context& ctx, const GAV& gav) = 0;
};

// Keeps every POM fetched successfully for the life of its owner; failures
// are not kept. Safe to share: the inner fetch runs with no lock held, so
// concurrent misses for one coordinate each fetch and the last store wins.
class CachingFetcher final : public Fetcher {
 public:
  explicit CachingFetcher(std::shared_ptr<Fetcher> inner) : inner_(std::move(inner)) {}
  base::Result<POMPtr> Fetch(const base::Context& ctx, const GAV& gav) override;

 private:
  std::shared_ptr<Fetcher> inner_;
  std::shared_mutex mu_;
  std::map<GAV, POMPtr> cache_;
};

// "<base>/<group with "." as "/">/<artifact>/<version>/<artifact>-<version>.pom".
// Coordinates come from package URLs and from other POMs, so each segment
// is escaped, and a "." or ".." artifact or version fails without a request
// (it would aim the request at another path of the repository); valid
// coordinates are unchanged.
base::Result<std::string> POMURL(std::string_view base, std::string_view group, std::string_view artifact,
                                 std::string_view version);
// The group id as a repository path: "." becomes "/", each piece escaped.
std::string groupIDToPath(std::string_view group);

}  // namespace tarnwick::pom
