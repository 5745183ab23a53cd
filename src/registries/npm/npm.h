/*
 * Declares the npm URL builder and registry. Beyond the core::Registry calls, the registry's
 * FetchVersion decodes one version straight from the stream. The registry keeps the trimmed base
 * URL that both its requests and its URL builder use.
 */
#pragma once
// The npm registry client: packages, versions, dependencies and maintainers
// read from a streamed packument. It is the only client that answers for a
// single version without listing them all (core::VersionFetcher).
#include <memory>
#include <string>
#include <string_view>

#include "registries/core/registry.h"

namespace tarnwick::npm {

inline constexpr std::string_view kEcosystem = "npm";
// Passed to core::TrimBaseURL in the constructor and registered as this client's default.
inline constexpr std::string_view kDefaultURL = "https://registry.npmjs.org";

class URLs final : public core::URLBuilder {
 public:
  // Only Download uses the base URL; the other pages point at the public website.
  explicit URLs(std::string baseURL) : baseURL_(std::move(baseURL)) {}
  std::string Documentation(std::string_view name, std::string_view version) const override;
  std::string Download(std::string_view name, std::string_view version) const override;
  std::string PURL(std::string_view name, std::string_view version) const override;
  std::string Registry(std::string_view name, std::string_view version) const override;

 private:
  std::string baseURL_;
};

class Registry final : public core::Registry, public core::VersionFetcher {
 public:
  Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c);

  std::string Ecosystem() const override { return std::string(kEcosystem); }
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  base::Result<core::Version> FetchVersion(const base::Context& ctx, std::string_view name,
                                           std::string_view version) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  // Declared before urls_, which the constructor builds from it. Moving it below urls_ would build
  // the URL builder from a string not yet constructed.
  std::string baseURL_;
  // Every fetch streams its packument through this client.
  std::shared_ptr<const client::Client> client_;
  npm::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::npm
