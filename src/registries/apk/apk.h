#pragma once
// The APK client: an Alpine-style repository has no per-package API, only
// one index archive beside its package files. The client downloads that
// archive once per client object and answers every operation from it.
//
// A client works on the repository directory its caller names (or on the
// index file itself); there is no default repository.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "registries/apk/index.h"
#include "registries/core/registry.h"

namespace tarnwick::apk {

inline constexpr std::string_view kEcosystem = "apk";

class URLs final : public core::URLBuilder {
 public:
  explicit URLs(std::string dirURL) : dirURL_(std::move(dirURL)) {}
  std::string Documentation(std::string_view name, std::string_view version) const override;
  std::string Download(std::string_view name, std::string_view version) const override;
  // Carries the repository as its "repository_url" qualifier, so a package
  // URL made here leads back to the same repository.
  std::string PURL(std::string_view name, std::string_view version) const override;
  std::string Registry(std::string_view name, std::string_view version) const override;

 private:
  std::string dirURL_;
};

class Registry final : public core::Registry {
 public:
  Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c);

  std::string Ecosystem() const override { return std::string(kEcosystem); }
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  base::Result<const repoIndex*> index(const base::Context& ctx) const;
  base::Result<std::string> fetchIndex(const base::Context& ctx) const;
  base::Result<const std::vector<record>*> lookup(const base::Context& ctx, std::string_view name) const;

  std::string dirURL_;
  std::string indexURL_;  // set when the base URL named the index file itself
  std::shared_ptr<const client::Client> client_;
  apk::URLs urls_;
  // Loading holds mu_ from start to end, so concurrent operations wait for
  // one download; once set, idx_ never changes and is read without it.
  mutable std::mutex mu_;
  mutable std::optional<repoIndex> idx_;
};

core::Registration Registration();

}  // namespace tarnwick::apk
