#pragma once
// The CRAN client for R packages: the current DESCRIPTION file of a
// package gives the package, its current version, its dependencies and its
// maintainer; the directory listing of its archive folder gives the
// numbers of older versions.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registries/core/registry.h"
#include "registries/cran/description.h"

namespace tarnwick::cran {

inline constexpr std::string_view kEcosystem = "cran";
inline constexpr std::string_view kDefaultURL = "https://cloud.r-project.org";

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
  // Always the current version's, whatever version is asked for: archived
  // DESCRIPTION files are not published apart from their tarballs.
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  // The current version (dated, with its licence), then the archived
  // numbers as the listing names them; an unreadable listing adds none.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  base::Result<descriptionFields> description(const base::Context& ctx, std::string_view name,
                                              std::string_view version) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  cran::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::cran
