#pragma once
// The Packagist client for Composer packages: every operation reads the one
// package document that carries the package and all of its versions.
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "registries/core/registry.h"

namespace tarnwick::packagist {

inline constexpr std::string_view kEcosystem = "composer";
inline constexpr std::string_view kDefaultURL = "https://packagist.org";

// The file name of a distribution archive: the last element of the URL's
// path, with ".zip" added for a "zip" archive whose element has no
// extension (a GitHub zipball ends in a commit hash).
std::string distFilename(std::string_view url, std::string_view type);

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

 private:
  base::Status get(const base::Context& ctx, std::string_view name, std::string_view version,
                   boost::json::value& dst) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  packagist::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::packagist
