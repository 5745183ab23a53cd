#pragma once
// The Hackage client for Haskell packages: a package's preferred-versions
// document (its normal versions), the ".cabal" description file of a
// version, and each version's upload time, all plain text.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registries/core/registry.h"

namespace tarnwick::hackage {

inline constexpr std::string_view kEcosystem = "hackage";
inline constexpr std::string_view kDefaultURL = "https://hackage.haskell.org";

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
  // Every build-depends of the version's description file, in file order,
  // all "runtime" whatever the section.
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  // The newest version's "maintainer" field as a name and an address.
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  // From the newest normal version's description file, or the package's
  // own when that one cannot be had.
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  // The normal versions, newest first; deprecated ones are left out. One
  // request per version for its upload time; a time that cannot be had
  // leaves the version undated.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  base::Result<std::vector<std::string>> preferred(const base::Context& ctx, std::string_view name) const;
  base::Result<std::string> body(const base::Context& ctx, std::string_view format,
                                 std::initializer_list<std::string_view> parts) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  hackage::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::hackage
