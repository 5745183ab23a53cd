#pragma once
// The Hex client for Erlang and Elixir packages: the package document of
// the registry's web API for the package and its owners, and one release
// document per version for its checksum, retirement and requirements.
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "registries/core/registry.h"

namespace tarnwick::hex {

inline constexpr std::string_view kEcosystem = "hex";
inline constexpr std::string_view kDefaultURL = "https://hex.pm";

class URLs final : public core::URLBuilder {
 public:
  explicit URLs(std::string baseURL) : baseURL_(std::move(baseURL)) {}
  // On the public documentation site whatever the registry.
  std::string Documentation(std::string_view name, std::string_view version) const override;
  // On the public package repository whatever the registry.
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
  // In the release document's order; optional requirements in scope "optional".
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  // One request per release, one after another. A release whose document
  // cannot be read keeps the package document's number and date.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  base::Status get(const base::Context& ctx, std::string_view format, std::string_view name, std::string_view version,
                   boost::json::value& dst) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  hex::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::hex
