#pragma once
// The Clojars client: an artifact's facts from its artifact document, and
// dates, licences, repository and dependencies from the document of each
// version, which the repository serves separately.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "registries/core/registry.h"

namespace tarnwick::clojars {

inline constexpr std::string_view kEcosystem = "clojars";
inline constexpr std::string_view kDefaultURL = "https://clojars.org";

// "group/artifact", cut at the first "/" ("a/b/c" is group "a", artifact
// "b/c"); a name without "/" is both group and artifact.
std::pair<std::string, std::string> ParseCoordinates(std::string_view name);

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
  // None listed: an empty list without a request.
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  // Repository and licences come from the newest version's document; when
  // that cannot be read the package comes without them.
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  // One request per listed version for its date and licences; a version
  // whose document cannot be read keeps only its number and downloads.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  base::Status get(const base::Context& ctx, std::string_view name, std::optional<std::string_view> version,
                   boost::json::value& dst) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  clojars::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::clojars
