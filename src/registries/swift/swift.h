#pragma once
// The Swift client: version 1 of the Swift package registry protocol, in
// which a package is named by an identity "scope.name". Releases are listed
// page by page through the "next" links of the Link header; each release's
// own document gives its metadata, publication time and source archive.
//
// A client works on the registry its caller names; there is no default.
// The base URL is checked on every request rather than when the client is
// made, since the factory cannot fail.
#include <memory>
#include <string>
#include <string_view>

#include "registries/core/registry.h"

namespace tarnwick::swift {

inline constexpr std::string_view kEcosystem = "swift";

class URLs final : public core::URLBuilder {
 public:
  explicit URLs(std::string baseURL) : baseURL_(std::move(baseURL)) {}
  std::string Documentation(std::string_view name, std::string_view version) const override;
  std::string Download(std::string_view name, std::string_view version) const override;
  std::string PURL(std::string_view name, std::string_view version) const override;
  std::string Registry(std::string_view name, std::string_view version) const override;

  // The package endpoint (empty version) or a release's, after checking
  // the identity, the base URL and the version.
  base::Result<std::string> endpoint(std::string_view identity, std::string_view version) const;

 private:
  std::string baseURL_;  // as given
};

class Registry final : public core::Registry {
 public:
  Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c);

  std::string Ecosystem() const override { return std::string(kEcosystem); }
  // The protocol carries neither; both fail at once with core::ErrUnsupported.
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

  struct listing;

 private:
  base::Result<listing> list(const base::Context& ctx, std::string_view identity) const;

  std::shared_ptr<const client::Client> client_;
  swift::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::swift
