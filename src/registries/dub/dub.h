#pragma once
// The DUB client: everything from the package document of the D package
// registry, which lists each version with its date, licence and
// dependencies.
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "registries/core/registry.h"

namespace tarnwick::dub {

inline constexpr std::string_view kEcosystem = "dub";
inline constexpr std::string_view kDefaultURL = "https://code.dlang.org";

// A version's date: RFC 3339, or date and time without a zone (a fraction
// of a second allowed) taken as UTC; the zero time when neither reads.
base::Time versionDate(std::string_view text);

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
  // Sorted by name.
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  // The owner, when the document names one.
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  base::Status get(const base::Context& ctx, std::string_view name, std::string_view version,
                   boost::json::value& dst) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  dub::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::dub
