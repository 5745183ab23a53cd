#pragma once
// Package and version facts from the upstream registry of the package's own
// ecosystem, through the registry clients. Registry requests go through the
// retrying client behind the address guard, so a package URL's
// "repository_url" can never point a lookup at this host's own network.
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "core/client/client.h"
#include "core/safehttp/safehttp.h"
#include "enrichment/records.h"

namespace tarnwick::enrichment {

class RegistriesClient {
 public:
  // Facts about a package; none when the registry answers without one.
  // When the record names no latest version the versions are listed and
  // the latest chosen from them.
  base::Result<std::optional<PackageInfo>> GetPackage(const base::Context& ctx, std::string_view purl) const;
  // Facts about the version a package URL names; none when the registry
  // answers without one.
  base::Result<std::optional<VersionInfo>> GetVersion(const base::Context& ctx, std::string_view purl) const;
  // Facts about many packages, 15 lookups at a time, keyed by the package-URL
  // text as given. Whatever fails is missing; never fails itself.
  std::map<std::string, PackageInfo> BulkLookup(const base::Context& ctx, std::span<const std::string> purls) const;

 private:
  friend RegistriesClient NewRegistriesClient(std::string_view, const safehttp::Options&);
  std::shared_ptr<const client::Client> client_;
};

// The strict address guard unless addressPolicy allows more (tests reach
// loopback registries that way).
RegistriesClient NewRegistriesClient(std::string_view userAgent, const safehttp::Options& addressPolicy = {});

}  // namespace tarnwick::enrichment
