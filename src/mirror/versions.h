#pragma once
// Registry lookups for mirroring: which versions a package has, its newest,
// one version's record (files, archive location) and the package record,
// asked of the upstream registry clients over one shared HTTP client. The
// base URL per package comes from a function the server builds from the
// upstream configuration, so a mirror looks packages up in the registries
// the proxy serves from.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/client/client.h"
#include "mirror/mirror.h"

namespace tarnwick::mirror {

// A value: copied freely, no state kept between calls.
class RegistryVersions final : public VersionLister, public VersionFinder, public PackageFinder, public LatestFinder {
 public:
  // Absent: a fresh default client per lookup.
  std::shared_ptr<const client::Client> Client;
  // The base URL for a package-URL type and name; absent or "" means the
  // registry client's own default.
  std::function<base::Result<std::string>(std::string_view type, std::string_view name)> URL;

  base::Result<std::vector<std::string>> ListVersions(const base::Context& ctx, std::string_view ecosystem,
                                                      std::string_view name) const override;
  // The listed version whose number is exactly version; ErrNotFound wrapped
  // as "not found: <ecosystem> <name>@<version>" when none is.
  base::Result<core::Version> FindVersion(const base::Context& ctx, std::string_view ecosystem,
                                          std::string_view name, std::string_view version) const override;
  base::Result<std::string> LatestVersion(const base::Context& ctx, std::string_view ecosystem,
                                          std::string_view name) const override;
  base::Result<std::optional<core::Package>> FindPackage(const base::Context& ctx, std::string_view ecosystem,
                                                         std::string_view name) const override;

  struct resolved {
    std::unique_ptr<core::Registry> registry;
    std::string name;  // the name the registry knows the package by
  };
  base::Result<std::unique_ptr<core::Registry>> registry(std::string_view ecosystem, std::string_view name) const;
  base::Result<resolved> registryFor(const base::Context& ctx, std::string_view ecosystem,
                                     std::string_view name) const;

 private:
  std::shared_ptr<const client::Client> client() const;
  base::Result<std::vector<core::Version>> fetchVersions(const base::Context& ctx, std::string_view ecosystem,
                                                         std::string_view name) const;
};

// "scope.name" of a Swift package: a source repository ("host.tld/owner/repo")
// through the registry's identifier lookup (the public registry when
// baseURL is empty), "scope/name" directly.
base::Result<std::string> swiftIdentity(const base::Context& ctx, const client::Client& c, std::string_view baseURL,
                                        std::string_view name);

}  // namespace tarnwick::mirror
