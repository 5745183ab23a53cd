#pragma once
// The enrichment service: what the JSON API asks for facts about packages
// and versions. It names packages by their canonical package-URL text, asks
// the upstream registries and the vulnerability database, normalises licence
// texts, and keeps nothing: every call goes upstream again.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "enrichment/records.h"
#include "enrichment/registries.h"
#include "enrichment/vulnerabilities.h"

namespace tarnwick::enrichment {

struct EnrichmentResult {
  std::optional<PackageInfo> Package;
  std::optional<VersionInfo> Version;
  std::vector<VulnInfo> Vulnerabilities;
  bool IsOutdated = false;
  enrichment::LicenseCategory LicenseCategory = LicenseUnknown;
};

struct PackageRef {
  std::string Ecosystem;
  std::string Name;
};

class Service {
 public:
  // None (and no failure) when no package URL can be made or the registry
  // does not know the package. Ecosystem is reported as the caller wrote it.
  base::Result<std::optional<PackageInfo>> EnrichPackage(const base::Context& ctx, std::string_view ecosystem,
                                                         std::string_view name) const;
  // None when no package URL can be made; a version the registry does not
  // know is its not-found error. "retracted" counts as yanked.
  base::Result<std::optional<VersionInfo>> EnrichVersion(const base::Context& ctx, std::string_view ecosystem,
                                                         std::string_view name, std::string_view version) const;
  // Keyed by package-URL text; failures are simply missing.
  std::map<std::string, PackageInfo> BulkEnrichPackages(const base::Context& ctx,
                                                        const std::vector<PackageRef>& packages) const;
  // Empty when the package is unknown or names no latest version.
  base::Result<std::string> GetLatestVersion(const base::Context& ctx, std::string_view ecosystem,
                                             std::string_view name) const;
  base::Result<std::vector<VulnInfo>> CheckVulnerabilities(const base::Context& ctx, std::string_view ecosystem,
                                                           std::string_view name, std::string_view version) const;
  // Package, version and vulnerabilities looked up at once. Fails only with
  // ErrUnsupportedPackageIdentity; other failures leave their part empty
  // and are logged at debug.
  base::Result<EnrichmentResult> EnrichFull(const base::Context& ctx, std::string_view ecosystem,
                                            std::string_view name, std::string_view version) const;

  // The vulnerability client, for callers that check without the rest.
  const VulnerabilityClient& Vulnerabilities() const { return vulns_; }

 private:
  friend Service New(base::Logger, RegistriesClient, VulnerabilityClient);
  base::Logger logger_;
  RegistriesClient registries_;
  VulnerabilityClient vulns_;
};

// The server's service: registries behind the strict address guard and the
// public OSV API, both with the user agent "enrichment".
Service New(base::Logger logger);
// The same over the clients given (tests point them at loopback fakes).
Service New(base::Logger logger, RegistriesClient registries, VulnerabilityClient vulns);

}  // namespace tarnwick::enrichment
