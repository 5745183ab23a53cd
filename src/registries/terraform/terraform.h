#pragma once
// The Terraform client: modules of the public module registry, named
// "namespace/name/provider", from the registry's module document, its
// version list and the document of each version.
#include <memory>
#include <string>
#include <string_view>

#include "registries/core/registry.h"

namespace tarnwick::terraform {

inline constexpr std::string_view kEcosystem = "terraform";
inline constexpr std::string_view kDefaultURL = "https://registry.terraform.io";
// The public registry's web pages (the same site as its API), which
// homepages and links name whatever registry the client reads.
inline constexpr std::string_view kWebURL = "https://registry.terraform.io";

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
  // The root module's module and provider dependencies, sorted by name.
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  // The namespace, without a request.
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  // Named as the registry answers, not as asked.
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  // In descending byte order of the version texts.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  base::Status get(const base::Context& ctx, std::string_view name, std::optional<std::string_view> tail,
                   std::string_view version,
                   boost::json::value& dst) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  terraform::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::terraform
