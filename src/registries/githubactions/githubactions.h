#pragma once
// The GitHub Actions client: an action is a repository of the code-hosting
// site, optionally followed by a path to the action inside it; its package
// is the repository as the REST API describes it and its versions are the
// repository's tags. Links point at the web site that belongs to the API.
#include <memory>
#include <string>
#include <string_view>

#include "registries/core/registry.h"

namespace tarnwick::githubactions {

inline constexpr std::string_view kEcosystem = "githubactions";
inline constexpr std::string_view kDefaultURL = "https://api.github.com";
// The web site of the public API; a self-hosted installation serves its API
// under "/api/v3" of its web site.
inline constexpr std::string_view kWebURL = "https://github.com";

// The web base that links of an API base point at.
std::string WebURLFor(std::string_view apiBase);

class URLs final : public core::URLBuilder {
 public:
  explicit URLs(std::string webURL) : webURL_(std::move(webURL)) {}
  std::string Documentation(std::string_view name, std::string_view version) const override;
  std::string Download(std::string_view name, std::string_view version) const override;
  std::string PURL(std::string_view name, std::string_view version) const override;
  std::string Registry(std::string_view name, std::string_view version) const override;

 private:
  std::string webURL_;
};

class Registry final : public core::Registry {
 public:
  Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c);

  std::string Ecosystem() const override { return std::string(kEcosystem); }
  // Neither is offered by the API: both wrap core::ErrUnsupported.
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  // Every tag, 100 to a page, until a page comes back short.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  base::Status get(const base::Context& ctx, std::string_view name, std::string_view url, boost::json::value& dst) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  githubactions::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::githubactions
