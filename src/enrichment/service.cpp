#include "enrichment/service.h"

#include "base/sync.h"
#include "base/task.h"
#include "enrichment/spdx/expression.h"
#include "identity/purl/ecosystem.h"
#include "registries/core/registry.h"

namespace tarnwick::enrichment {

namespace {

// A licence that reads as an SPDX expression in its canonical text, any
// other text as the registry wrote it.
std::string normalizeLicense(const std::string& license) {
  // Empty text stays empty without reaching the parser, which would refuse it as an empty
  // expression.
  if (license.empty()) return license;
  auto n = spdx::NormalizeExpressionLax(license);
  // Text the parser cannot read, even after its lax rewrite, is kept verbatim rather than dropped.
  return n ? std::move(*n) : license;
}

}  // namespace

Service New(base::Logger logger) {
  return New(std::move(logger), NewRegistriesClient("enrichment"), NewVulnerabilityClient());
}

Service New(base::Logger logger, RegistriesClient registries, VulnerabilityClient vulns) {
  Service s;
  s.logger_ = std::move(logger);
  s.registries_ = std::move(registries);
  s.vulns_ = std::move(vulns);
  return s;
}

base::Result<std::optional<PackageInfo>> Service::EnrichPackage(const base::Context& ctx, std::string_view ecosystem,
                                                                std::string_view name) const {
  // An empty version gives the package-level URL. An empty key means ecosystem and name make no
  // package URL, which is answered with none and no registry call.
  const std::string key = purl::MakePURLString(ecosystem, name, "");
  if (key.empty()) return std::optional<PackageInfo>{};
  auto info = registries_.GetPackage(ctx, key);
  if (!info) {
    // Only the not-found error becomes none; every other failure reaches the caller.
    if (base::Is(info.error(), core::ErrNotFound)) return std::optional<PackageInfo>{};
    return base::Fail(info.error());
  }
  if (*info) {
    (*info)->Ecosystem = std::string(ecosystem);
    (*info)->License = normalizeLicense((*info)->License);
  }
  return info;
}

base::Result<std::optional<VersionInfo>> Service::EnrichVersion(const base::Context& ctx, std::string_view ecosystem,
                                                                std::string_view name, std::string_view version) const {
  const std::string key = purl::MakePURLString(ecosystem, name, version);
  if (key.empty()) return std::optional<VersionInfo>{};
  auto info = registries_.GetVersion(ctx, key);
  // Unlike EnrichPackage, a not-found error is passed on here, so EnrichFull records it as a
  // version failure.
  if (!info) return base::Fail(info.error());
  if (*info) {
    // Retraction only ever sets Yanked; a version the registry already marked yanked stays so.
    if ((*info)->Status == core::VersionStatus::Retracted) (*info)->Yanked = true;
    (*info)->License = normalizeLicense((*info)->License);
  }
  return info;
}

std::map<std::string, PackageInfo> Service::BulkEnrichPackages(const base::Context& ctx,
                                                               const std::vector<PackageRef>& packages) const {
  std::vector<std::string> keys;
  keys.reserve(packages.size());
  for (const PackageRef& p : packages) {
    // References that make no package URL are dropped, so the map can have fewer entries than
    // packages; callers find entries by rebuilding the key with MakePURLString.
    if (std::string key = purl::MakePURLString(p.Ecosystem, p.Name, ""); !key.empty()) keys.push_back(std::move(key));
  }
  if (keys.empty()) return {};
  std::map<std::string, PackageInfo> out = registries_.BulkLookup(ctx, keys);
  for (auto& [key, info] : out) info.License = normalizeLicense(info.License);
  return out;
}

base::Result<std::string> Service::GetLatestVersion(const base::Context& ctx, std::string_view ecosystem,
                                                    std::string_view name) const {
  auto info = EnrichPackage(ctx, ecosystem, name);
  if (!info) return base::Fail(info.error());
  if (!*info) return std::string();
  return (*info)->LatestVersion;
}

base::Result<std::vector<VulnInfo>> Service::CheckVulnerabilities(const base::Context& ctx, std::string_view ecosystem,
                                                                  std::string_view name,
                                                                  std::string_view version) const {
  return vulns_.Check(ctx, ecosystem, name, version);
}

base::Result<EnrichmentResult> Service::EnrichFull(const base::Context& ctx, std::string_view ecosystem,
                                                   std::string_view name, std::string_view version) const {
  EnrichmentResult result;
  base::Error pkgErr, versionErr, vulnErr;
  // Each lookup writes only its own part and its own error; the wait below
  // orders those writes before the reads after it.
  std::function<void()> lookups[] = {
      [&] {
        auto r = EnrichPackage(ctx, ecosystem, name);
        if (r) result.Package = std::move(*r);
        else pkgErr = r.error();
      },
      [&] {
        auto r = EnrichVersion(ctx, ecosystem, name, version);
        if (r) result.Version = std::move(*r);
        else versionErr = r.error();
      },
      [&] {
        auto r = CheckVulnerabilities(ctx, ecosystem, name, version);
        if (r) result.Vulnerabilities = std::move(*r);
        else vulnErr = r.error();
      },
  };
  base::WaitGroup wg;
  // Lookups 1 and 2 go to other threads where possible, and lookup 0 then runs on this one, so all
  // three overlap.
  for (size_t i = 1; i < std::size(lookups); ++i) {
    // Add comes before the task starts so Wait cannot see a zero count while a lookup is pending.
    wg.Add();
    if (!base::TryRunDetached([&wg, &fn = lookups[i]] {
          fn();
          wg.Done();
        })) {
      // Without a thread to spare the lookup runs here, later but complete.
      lookups[i]();
      // A false return is taken to mean the task never started, so Done is called here to keep the
      // count balanced.
      wg.Done();
    }
  }
  lookups[0]();
  // Every lambda holds references to result, the error slots and the arguments; returning before
  // this wait would leave tasks writing into a dead frame.
  wg.Wait();

  // Only this error fails the whole call; any other failure leaves its part empty and is logged
  // below.
  if (vulnErr && base::Is(vulnErr, ErrUnsupportedPackageIdentity)) return base::Fail(vulnErr);
  if (pkgErr) {
    logger_.Debug("failed to enrich package", {{"ecosystem", ecosystem}, {"name", name}, {"error", pkgErr}});
  }
  if (versionErr) {
    logger_.Debug("failed to enrich version",
                  {{"ecosystem", ecosystem}, {"name", name}, {"version", version}, {"error", versionErr}});
  }
  if (vulnErr) {
    logger_.Debug("failed to check vulnerabilities",
                  {{"ecosystem", ecosystem}, {"name", name}, {"version", version}, {"error", vulnErr}});
  }
  if (result.Package) result.IsOutdated = IsOutdated(version, result.Package->LatestVersion);
  // The version's own licence wins when it has one; an empty one falls back to the package's, and
  // with neither, empty text is categorised.
  if (result.Version && !result.Version->License.empty()) {
    result.LicenseCategory = CategorizeLicense(result.Version->License);
  } else if (result.Package) {
    result.LicenseCategory = CategorizeLicense(result.Package->License);
  } else {
    result.LicenseCategory = CategorizeLicense("");
  }
  return result;
}

}  // namespace tarnwick::enrichment
