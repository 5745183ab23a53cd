#pragma once
// The Cargo client: a crate's facts and every version from the crate
// document of a crates registry's web API, a version's dependencies, and
// the crate's user owners.
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "registries/core/registry.h"

namespace tarnwick::cargo {

inline constexpr std::string_view kEcosystem = "cargo";
inline constexpr std::string_view kDefaultURL = "https://crates.io";

class URLs final : public core::URLBuilder {
 public:
  explicit URLs(std::string baseURL) : baseURL_(std::move(baseURL)) {}
  std::string Documentation(std::string_view name, std::string_view version) const override;
  // On the public download site whatever the registry: the web API names
  // no download host of its own.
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
  // No latest version: the registry's marks are left to the publication
  // times of the versions.
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  base::Status get(const base::Context& ctx, std::string_view name, std::string_view version, std::string_view tail,
                   boost::json::value& dst) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  cargo::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::cargo
