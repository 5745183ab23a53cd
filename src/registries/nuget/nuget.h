#pragma once
// The NuGet client: everything comes from a package's registration index
// (the leaves it carries inline; page references are never followed), plus
// one catalog leaf per version for the package hash.
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "registries/core/registry.h"

namespace tarnwick::nuget {

inline constexpr std::string_view kEcosystem = "nuget";
inline constexpr std::string_view kDefaultURL = "https://api.nuget.org/v3";

// Links go to the public gallery and package-content host, whatever feed
// the data came from.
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
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view id,
                                                                std::string_view version) const override;
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view id) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view id) const override;
  // One catalog request per version, in order; one that fails leaves that
  // version without integrity and fails nothing.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view id) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  base::Status index(const base::Context& ctx, std::string_view id, std::string_view version,
                     boost::json::value& dst) const;
  std::string catalogIntegrity(const base::Context& ctx, const std::string& url) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  nuget::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::nuget
