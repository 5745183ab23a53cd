/*
 * Adapts the registry clients to PackageInfo and VersionInfo. Single lookups go through the
 * registry picked from the package URL. BulkLookup runs two concurrent phases: first the packages,
 * then latest versions for only those packages whose registry named none. All calls share one
 * client built by NewRegistriesClient with an address policy. Registry lookups fill only what a
 * registry gives, so download counts, advisories and dependent counts stay empty.
 */
#include "enrichment/registries.h"

#include "identity/purl/purl.h"
#include "registries/core/lookup.h"

namespace tarnwick::enrichment {

namespace {

// Lookups at once per phase of BulkLookup: what upstream registries are
// asked to bear from one caller.
constexpr int kBulkConcurrency = 15;

// Ecosystem and RegistryURL come from the package URL, not from pkg. A purl text that does not
// parse leaves both empty, and a purl naming its own repository URL gets that URL instead of the
// ecosystem's default registry.
PackageInfo packageInfoFromRegistry(std::string_view purlText, const core::Package& pkg) {
  PackageInfo info;
  std::string repositoryURL;
  if (auto p = purl::Parse(purlText)) {
    info.Ecosystem = p->Type;
    repositoryURL = p->RepositoryURL();
    info.RegistryURL = repositoryURL.empty() ? core::DefaultURL(p->Type) : repositoryURL;
  }
  info.Name = pkg.Name;
  info.LatestVersion = pkg.LatestVersion;
  info.License = pkg.Licenses;
  info.Description = pkg.Description;
  info.Homepage = pkg.Homepage;
  info.Repository = pkg.Repository;
  info.FundingLinks = pkg.FundingLinks;
  info.Maintainers.reserve(pkg.Maintainers.size());
  for (const core::Maintainer& m : pkg.Maintainers) info.Maintainers.push_back({m.Login, m.Name, m.Email, m.URL, m.Role});
  info.Source = "registries";
  return info;
}

}  // namespace

RegistriesClient NewRegistriesClient(std::string_view userAgent, const safehttp::Options& addressPolicy) {
  client::Client c = client::NewClient();
  // Hands the default HTTP client to safehttp::New and lets the result replace it, so registry
  // requests go through the address policy.
  c.HTTPClient = safehttp::New(&c.HTTPClient, addressPolicy);
  c.UserAgent = std::string(userAgent);
  RegistriesClient out;
  // Held through a shared_ptr to const, so copies of RegistriesClient share one client and cannot
  // change it.
  out.client_ = std::make_shared<const client::Client>(std::move(c));
  return out;
}

base::Result<std::optional<PackageInfo>> RegistriesClient::GetPackage(const base::Context& ctx,
                                                                     std::string_view purl) const {
  auto pc = core::NewFromPURL(purl, client_);
  if (!pc) return base::Fail(pc.error());
  auto pkg = pc->Registry->FetchPackage(ctx, pc->Name);
  if (!pkg) return base::Fail(pkg.error());
  // A package the registry does not have is an empty optional, not an error.
  if (!*pkg) return std::optional<PackageInfo>{};
  PackageInfo info = packageInfoFromRegistry(purl, **pkg);
  if (info.LatestVersion.empty()) {
    // A FetchVersions error is not returned; the facts come back without a latest version. Only a
    // done context turns this step into a failure.
    auto versions = pc->Registry->FetchVersions(ctx, pc->Name);
    // A caller that has gone away gets its context's error, not half facts.
    if (base::Error err = ctx.Err()) return base::Fail(err);
    if (versions) {
      if (auto latest = core::SelectLatestVersion(*versions, pc->Registry->Ecosystem(), "")) {
        info.LatestVersion = latest->Number;
      }
    }
  }
  return std::optional<PackageInfo>(std::move(info));
}

base::Result<std::optional<VersionInfo>> RegistriesClient::GetVersion(const base::Context& ctx,
                                                                     std::string_view purl) const {
  auto v = core::FetchVersionFromPURL(ctx, purl, client_);
  if (!v) return base::Fail(v.error());
  VersionInfo info;
  info.Number = std::move(v->Number);
  info.PublishedAt = v->PublishedAt;
  info.Integrity = std::move(v->Integrity);
  info.License = std::move(v->Licenses);
  info.Status = std::move(v->Status);
  // Derives Yanked from Status alone, so "retracted" and other statuses leave it false.
  info.Yanked = info.Status == core::VersionStatus::Yanked;
  info.Metadata = std::move(v->Metadata);
  return std::optional<VersionInfo>(std::move(info));
}

std::map<std::string, PackageInfo> RegistriesClient::BulkLookup(const base::Context& ctx,
                                                                std::span<const std::string> purls) const {
  std::map<std::string, PackageInfo> out;
  if (purls.empty()) return out;
  // Reports no errors of its own: only packages present in found reach out, so a purl missing
  // there is simply missing from the result.
  std::map<std::string, core::Package> found = core::BulkFetchPackagesWithConcurrency(ctx, purls, client_, kBulkConcurrency);
  std::vector<std::string> withoutLatest;
  for (const auto& [key, pkg] : found) {
    if (pkg.LatestVersion.empty()) withoutLatest.push_back(key);
  }
  std::map<std::string, core::Version> latest;
  if (!withoutLatest.empty()) {
    // The second phase runs only when some package lacks a latest version, and it asks only for
    // those keys.
    latest = core::BulkFetchLatestVersionsWithConcurrency(ctx, withoutLatest, client_, kBulkConcurrency);
  }
  for (const auto& [key, pkg] : found) {
    PackageInfo info = packageInfoFromRegistry(key, pkg);
    if (info.LatestVersion.empty()) {
      if (auto it = latest.find(key); it != latest.end()) info.LatestVersion = it->second.Number;
    }
    // Keys are the purl texts as found holds them; since found's keys are unique, emplace never
    // meets an existing key.
    out.emplace(key, std::move(info));
  }
  return out;
}

}  // namespace tarnwick::enrichment
