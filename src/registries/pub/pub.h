#pragma once
// The pub client for Dart packages: one package document holds the package
// and every version with its pubspec; a version document holds one
// version's dependencies.
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "registries/core/registry.h"

namespace tarnwick::pub {

inline constexpr std::string_view kEcosystem = "pub";
inline constexpr std::string_view kDefaultURL = "https://pub.dev";

// A pubspec dependency's requirement as one text: a version constraint as
// written, or "git:", "hosted:" or "path:" and where the package comes
// from; empty for an SDK dependency or a value of another shape.
std::string requirementText(const boost::json::value& v);

class URLs final : public core::URLBuilder {
 public:
  explicit URLs(std::string baseURL) : baseURL_(std::move(baseURL)) {}
  // Documentation and downloads are on the public site whatever the registry.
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
  // Runtime dependencies, then development ones.
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  // The registry publishes no owners: always empty, without a request.
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  // A "published" time that is not RFC 3339 fails the whole document.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  base::Status get(const base::Context& ctx, std::string_view format, std::string_view name, std::string_view version,
                   boost::json::value& dst) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  pub::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::pub
