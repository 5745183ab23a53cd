#pragma once
// The Conda client: one package document per channel and package, from an
// Anaconda-style web API, holds the package, its version numbers and one
// entry per uploaded file with digests, upload time and dependencies.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "registries/core/registry.h"

namespace tarnwick::conda {

inline constexpr std::string_view kEcosystem = "conda";
inline constexpr std::string_view kDefaultURL = "https://api.anaconda.org";
inline constexpr std::string_view kDefaultChannel = "conda-forge";

// "channel/name" names its channel (the name may hold further "/"); a name
// without "/" is looked up in fallback.
std::pair<std::string_view, std::string_view> parsePackageName(std::string_view name, std::string_view fallback);
// A "depends" entry: the name before the first blank, the rest (a version
// constraint, perhaps a build string) trimmed.
std::pair<std::string_view, std::string_view> parseDependency(std::string_view entry);
// An upload time as the API writes it, "2024-03-01 12:30:45.123456+00:00";
// the zero time for any other form.
base::Time parseUploadTime(std::string_view text);

class URLs final : public core::URLBuilder {
 public:
  URLs(std::string baseURL, std::string channel) : baseURL_(std::move(baseURL)), channel_(std::move(channel)) {}
  // Package pages are on the public site whatever the API.
  std::string Documentation(std::string_view name, std::string_view version) const override;
  // Files are named per platform build, so a version has no one download.
  std::string Download(std::string_view name, std::string_view version) const override;
  std::string PURL(std::string_view name, std::string_view version) const override;
  std::string Registry(std::string_view name, std::string_view version) const override;

 private:
  std::string baseURL_;
  std::string channel_;
};

class Registry final : public core::Registry {
 public:
  Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c);
  // The same registry reading another channel for names without one.
  Registry WithChannel(std::string channel) const;

  std::string Ecosystem() const override { return std::string(kEcosystem); }
  // From the first file of the version; none (and no failure) when no file has it.
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  // In the order of the document's version list, each version with the
  // files uploaded for it.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  Registry(std::string baseURL, std::string channel, std::shared_ptr<const client::Client> c);
  base::Status get(const base::Context& ctx, std::string_view name, std::string_view version,
                   boost::json::value& dst) const;

  std::string baseURL_;
  std::string channel_;
  std::shared_ptr<const client::Client> client_;
  conda::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::conda
