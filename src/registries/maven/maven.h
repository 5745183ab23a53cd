#pragma once
// The Maven client. A package is a coordinate "group:artifact" (or
// "group/artifact"). Versions come from the artifact's maven-metadata.xml,
// publication times from the central repository's search service (only on
// that repository), package facts and dependencies from the effective POM
// of a version (src/registries/pom), and maintainers from the developers
// of the latest version's POM, read strictly.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "registries/core/registry.h"
#include "registries/pom/resolver.h"

namespace tarnwick::maven {

inline constexpr std::string_view kEcosystem = "maven";

// The central repository and its search service. Only a client on exactly
// that repository asks the search service for publication times. Tests
// point both at fakes.
struct Endpoints {
  std::string Central = "https://repo1.maven.org/maven2";
  std::string Search = "https://search.maven.org";
};
Endpoints PublicEndpoints();
void SetPublicEndpoints(Endpoints e);

// (group, artifact, version) of "g:a[:v...]", else of "g/a[/v...]"; all
// empty when neither gives two parts.
std::tuple<std::string, std::string, std::string> ParseCoordinates(std::string_view name);

// The POM source of a client: each POM downloaded from the repository at
// baseURL and read leniently; not cached.
std::shared_ptr<pom::Fetcher> NewRepositoryFetcher(std::shared_ptr<const client::Client> c, std::string baseURL);

class URLs final : public core::URLBuilder {
 public:
  explicit URLs(std::string baseURL) : baseURL_(std::move(baseURL)) {}
  std::string Documentation(std::string_view name, std::string_view version) const override;
  std::string Download(std::string_view name, std::string_view version) const override;
  std::string PURL(std::string_view name, std::string_view version) const override;
  std::string Registry(std::string_view name, std::string_view version) const override;

 private:
  std::string baseURL_;
};

class Registry final : public core::Registry {
 public:
  Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c);

  std::string Ecosystem() const override { return std::string(kEcosystem); }
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

  const std::string& searchURL() const { return searchURL_; }

  struct metadata {
    std::string GroupID, ArtifactID, Latest, Release;
    std::vector<std::string> Versions;
  };

 private:
  base::Result<metadata> fetchMetadata(const base::Context& ctx, std::string_view name, std::string_view group,
                                       std::string_view artifact) const;
  std::map<std::string, base::Time, std::less<>> searchDates(const base::Context& ctx, std::string_view group,
                                                             std::string_view artifact) const;
  base::Result<pom::ModelPtr> effectivePOM(const base::Context& ctx, const pom::GAV& gav) const;

  std::string baseURL_;
  std::string searchURL_;
  std::shared_ptr<const client::Client> client_;
  // The resolver serves one call at a time; its caches live as long as
  // this client.
  mutable std::mutex resolverMu_;
  std::unique_ptr<pom::Resolver> resolver_;
  maven::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::maven
