#pragma once
// The Julia client: the package files of a Julia package registry laid out
// as a file tree (by default the General registry's raw files), one file
// per operation.
#include <memory>
#include <string>
#include <string_view>

#include "registries/core/registry.h"

namespace tarnwick::julia {

inline constexpr std::string_view kEcosystem = "julia";
inline constexpr std::string_view kDefaultURL = "https://raw.githubusercontent.com/JuliaRegistries/General/master";

// "Example" -> "E/Example": the registry's folder of a package, under the
// upper-cased first character (the character of the first byte's code).
std::string getPackagePath(std::string_view name);

class URLs final : public core::URLBuilder {
 public:
  explicit URLs(std::string baseURL) : baseURL_(std::move(baseURL)) {}
  // Pages are on the public package hub whatever the registry.
  std::string Documentation(std::string_view name, std::string_view version) const override;
  // Versions are git trees of the package's repository: no download.
  std::string Download(std::string_view name, std::string_view version) const override;
  // The name keeps only letters, digits, "-", "." and "_".
  std::string PURL(std::string_view name, std::string_view version) const override;
  std::string Registry(std::string_view name, std::string_view version) const override;

 private:
  std::string baseURL_;
};

class Registry final : public core::Registry {
 public:
  Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c);

  std::string Ecosystem() const override { return std::string(kEcosystem); }
  // The dependencies of every section whose version range covers the
  // version, sorted by name; none (and no failure) without a dependencies
  // file.
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  // The registry names no maintainers: always empty, without a request.
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  // Sorted by text, descending ("1.9.0" before "1.10.0"), not by precedence.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  base::Result<std::string> get(const base::Context& ctx, std::string_view name, std::string_view file) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  julia::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::julia
