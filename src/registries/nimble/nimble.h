#pragma once
// The Nimble client: everything from the package document of the Nim
// package directory, which lists versions oldest first with the lines of
// their "requires".
#include <memory>
#include <string>
#include <string_view>

#include "registries/core/registry.h"

namespace tarnwick::nimble {

inline constexpr std::string_view kEcosystem = "nimble";
inline constexpr std::string_view kDefaultURL = "https://nimble.directory";

class URLs final : public core::URLBuilder {
 public:
  explicit URLs(std::string baseURL) : baseURL_(std::move(baseURL)) {}
  std::string Documentation(std::string_view name, std::string_view version) const override;
  // Empty: packages are fetched from their repositories.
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
  // The version's requirements but Nim itself, sorted by name.
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  // None listed: an empty list without a request.
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  // Newest first, each with the package's licence.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

  struct package;

 private:
  base::Result<package> get(const base::Context& ctx, std::string_view name, std::string_view version) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  nimble::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::nimble
