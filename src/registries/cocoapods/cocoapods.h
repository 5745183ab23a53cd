#pragma once
// The CocoaPods client: everything from the pod document of the trunk API,
// which lists every version with its specification and the pod's owners.
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "registries/core/registry.h"

namespace tarnwick::cocoapods {

inline constexpr std::string_view kEcosystem = "cocoapods";
inline constexpr std::string_view kDefaultURL = "https://trunk.cocoapods.org";

// A dependency's requirement as a specification writes it: a text, or a
// list of texts joined with ", " (a member that is not a text counts as
// empty); anything else is no requirement.
std::string formatRequirement(const boost::json::value& v);

class URLs final : public core::URLBuilder {
 public:
  URLs() = default;
  std::string Documentation(std::string_view name, std::string_view version) const override;
  std::string Download(std::string_view name, std::string_view version) const override;
  std::string PURL(std::string_view name, std::string_view version) const override;
  std::string Registry(std::string_view name, std::string_view version) const override;
};

class Registry final : public core::Registry {
 public:
  Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c);

  std::string Ecosystem() const override { return std::string(kEcosystem); }
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  // Described by the newest specification that names itself.
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

  struct pod;

 private:
  base::Result<pod> get(const base::Context& ctx, std::string_view name, std::string_view version) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  cocoapods::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::cocoapods
