#pragma once
// The PyPI client: a project's facts from the "info" block of its JSON API
// document, its versions and release files from "releases", and a version's
// dependencies from the "requires_dist" of that version's document.
#include <memory>
#include <string>
#include <string_view>

#include "registries/core/registry.h"
#include "registries/pypi/requirement.h"

namespace tarnwick::pypi {

inline constexpr std::string_view kEcosystem = "pypi";
inline constexpr std::string_view kDefaultURL = "https://pypi.org";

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
  // PyPI's API names no maintainers: always empty, without a request.
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  // In the order of the document's "releases" member.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  pypi::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::pypi
