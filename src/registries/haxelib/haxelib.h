/*
 * Declares the Haxelib URL builder and registry client. Each of the four queries fetches and
 * decodes the package-info document afresh through the private get, and links are formed from the
 * same base URL.
 */
#pragma once
// The Haxelib client: everything from the package-info document of the
// Haxe library site, which lists versions oldest first.
#include <memory>
#include <string>
#include <string_view>

#include "registries/core/registry.h"

namespace tarnwick::haxelib {

inline constexpr std::string_view kEcosystem = "haxelib";
inline constexpr std::string_view kDefaultURL = "https://lib.haxe.org";

// Builds links from the base URL alone, without any request; Download needs a version to name an
// archive.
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
  // The base URL passes through core::TrimBaseURL together with the default URL. The client
  // pointer is shared with the caller.
  Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c);

  std::string Ecosystem() const override { return std::string(kEcosystem); }
  // Sorted by name.
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  // The owner, then the other contributors.
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  // Newest first, each with the package's licence.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

  // Declared public, but its members are defined only in the source file, where get fills it.
  struct info;

 private:
  // Fetches and decodes the document for name. version is passed along to the document request and
  // is empty for package-level queries.
  base::Result<info> get(const base::Context& ctx, std::string_view name, std::string_view version) const;

  std::string baseURL_;
  std::shared_ptr<const client::Client> client_;
  // Built from baseURL_, which is declared before it and so is initialised first.
  haxelib::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::haxelib
