#pragma once
// The Elm client: the package site has no package document, so a package
// is read from its release list (version -> publication time) and the
// elm.json manifest of its newest release. Names are "author/name".
#include <memory>
#include <string>
#include <string_view>

#include "registries/core/registry.h"

namespace tarnwick::elm {

inline constexpr std::string_view kEcosystem = "elm";
inline constexpr std::string_view kDefaultURL = "https://package.elm-lang.org";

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
  // Runtime and test dependencies of one manifest, sorted by name.
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  // The author's account, without a request.
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  // The manifest of the release with the greatest time; a failure to read
  // it is returned as it came, a 404 included, since the package itself
  // was found.
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  // Newest first.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

  // A release and its publication time in milliseconds.
  struct versionTime {
    std::string version;
    int64_t time = 0;
  };

 private:
  base::Result<std::vector<versionTime>> releases(const base::Context& ctx, std::string_view name) const;
  base::Result<std::string> manifestURL(std::string_view name, std::string_view version) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  elm::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::elm
