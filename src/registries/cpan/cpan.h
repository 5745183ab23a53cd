#pragma once
// The CPAN client, over the MetaCPAN API: a package from its module
// document, versions from a release search, dependencies from a release
// document and the maintainer from the author document. A name is used in
// two spellings: the module form ("Foo::Bar") and the distribution form
// ("Foo-Bar").
#include <memory>
#include <string>
#include <string_view>

#include "registries/core/registry.h"

namespace tarnwick::cpan {

inline constexpr std::string_view kEcosystem = "cpan";
inline constexpr std::string_view kDefaultURL = "https://fastapi.metacpan.org";

class URLs final : public core::URLBuilder {
 public:
  URLs() = default;
  std::string Documentation(std::string_view name, std::string_view version) const override;
  // Empty: a release's archive lies under its author's ID, which a link
  // built from name and version alone cannot know.
  std::string Download(std::string_view name, std::string_view version) const override;
  std::string PURL(std::string_view name, std::string_view version) const override;
  // The distribution's page; empty with a version, for the same reason as
  // Download.
  std::string Registry(std::string_view name, std::string_view version) const override;
};

class Registry final : public core::Registry {
 public:
  Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c);

  std::string Ecosystem() const override { return std::string(kEcosystem); }
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  // The module's author; only the ID when the author cannot be looked up.
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  // The newest 100 releases; a search without hits is not found.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  base::Status get(const base::Context& ctx, std::string_view url, std::string_view name, std::string_view version,
                   boost::json::value& dst) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  cpan::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::cpan
