/*
 * Resolves package URLs to registry clients and runs lookups through them. A package URL is
 * parsed, and its type and last repository_url qualifier are passed to New, which builds a new
 * Registry for each call. Version lookups prefer a registry's single-version fetch when it has
 * one; latest-version lookups combine the package's own latest mark with a choice over the full
 * listing. The bulk forms run these per-key lookups through ParallelMap and drop the failures.
 */
#include "registries/core/lookup.h"

#include "identity/purl/purl.h"
#include "identity/vers/version.h"
#include "registries/core/parallel.h"

namespace tarnwick::core {

namespace {

// The base URL a package URL names: its last "repository_url" qualifier.
std::string repositoryURL(const purl::PURL& p) {
  std::string out;
  for (const purl::Qualifier& q : p.Qualifiers) {
    // Later qualifiers overwrite earlier ones. When there is none, the result is empty and New
    // uses the ecosystem's default URL.
    if (q.Key == "repository_url") out = q.Value;
  }
  return out;
}

}  // namespace

base::Result<PURLClient> NewFromPURL(std::string_view text, std::shared_ptr<const client::Client> c) {
  auto p = purl::Parse(text);
  if (!p) return base::Fail(p.error());
  auto r = New(p->Type, repositoryURL(*p), std::move(c));
  if (!r) return base::Fail(r.error());
  return PURLClient{std::move(*r), p->FullName(), p->Version};
}

base::Result<std::optional<Package>> FetchPackageFromPURL(const base::Context& ctx, std::string_view text,
                                                          std::shared_ptr<const client::Client> c) {
  auto pc = NewFromPURL(text, std::move(c));
  if (!pc) return base::Fail(pc.error());
  return pc->Registry->FetchPackage(ctx, pc->Name);
}

base::Result<Version> FetchVersionFromPURL(const base::Context& ctx, std::string_view text,
                                           std::shared_ptr<const client::Client> c) {
  auto p = purl::Parse(text);
  if (!p) return base::Fail(p.error());
  // The version is checked before New, so a package URL without one fails without building a
  // client or sending a request.
  if (p->Version.empty()) return base::Failf("PURL has no version: {}", text);
  auto r = New(p->Type, repositoryURL(*p), std::move(c));
  if (!r) return base::Fail(r.error());
  const std::string name = p->FullName();
  // A registry that also implements VersionFetcher answers with one request; others list every
  // version.
  if (const auto* one = dynamic_cast<const VersionFetcher*>(r->get())) return one->FetchVersion(ctx, name, p->Version);
  auto all = (*r)->FetchVersions(ctx, name);
  if (!all) return base::Fail(all.error());
  for (Version& v : *all) {
    // The listing is matched by exact text, not by scheme comparison, so "1.0" does not match a
    // listed "1.0.0".
    if (v.Number == p->Version) return std::move(v);
  }
  return base::Fail(client::NewNotFoundError(p->Type, name, p->Version));
}

base::Result<std::optional<Version>> FetchLatestVersion(const base::Context& ctx, const Registry& r,
                                                        std::string_view name) {
  std::string preferred;
  // A package that cannot be read only costs the registry's own latest mark.
  if (auto pkg = r.FetchPackage(ctx, name); pkg && *pkg) preferred = (*pkg)->LatestVersion;
  auto all = r.FetchVersions(ctx, name);
  // The ecosystem name serves as the version scheme.
  if (all) return SelectLatestVersion(*all, r.Ecosystem(), preferred);
  // When the listing fails but the package named a latest version, the result is a bare Version
  // that carries only that number.
  if (!preferred.empty()) return std::optional<Version>(Version{.Number = preferred});
  return base::Fail(all.error());
}

base::Result<std::optional<Version>> FetchLatestVersionFromPURL(const base::Context& ctx, std::string_view text,
                                                                std::shared_ptr<const client::Client> c) {
  auto pc = NewFromPURL(text, std::move(c));
  if (!pc) return base::Fail(pc.error());
  return FetchLatestVersion(ctx, *pc->Registry, pc->Name);
}

std::optional<Version> SelectLatestVersion(std::span<const Version> versions, std::string_view scheme,
                                           std::string_view preferred) {
  if (!preferred.empty()) {
    for (const Version& v : versions) {
      // The first match under the scheme wins, whatever its status.
      if (vers::CompareWithScheme(v.Number, preferred, scheme) == 0) return v;
    }
    return Version{.Number = std::string(preferred)};
  }
  const Version* best = nullptr;
  bool dated = false;
  for (const Version& v : versions) {
    // Versions with no number, or with any status, never qualify.
    if (v.Number.empty() || !v.Status.empty()) continue;
    // A dated version always displaces an undated best, because dated is still false when the
    // first one is seen. For example, with undated "3.0" then "1.0" published at t, the result is
    // "1.0". Equal dates go to the strictly higher number, so equal numbers keep the earlier
    // entry.
    if (!v.PublishedAt.IsZero()) {
      if (!dated || !best || v.PublishedAt > best->PublishedAt ||
          (v.PublishedAt == best->PublishedAt && vers::CompareWithScheme(v.Number, best->Number, scheme) == 1)) {
        best = &v;
      }
      dated = true;
    } else if (!dated && (!best || vers::CompareWithScheme(v.Number, best->Number, scheme) == 1)) {
      best = &v;
    }
  }
  if (!best) return std::nullopt;
  // The result is a copy, because best points into the caller's span.
  return *best;
}

std::map<std::string, Package> BulkFetchPackagesWithConcurrency(const base::Context& ctx,
                                                                std::span<const std::string> purls,
                                                                std::shared_ptr<const client::Client> c,
                                                                int concurrency) {
  // The client is captured by reference; this is sound because ParallelMap waits for every worker
  // before it returns.
  return ParallelMap<Package>(ctx, purls, concurrency, [&](const base::Context& cx, const std::string& key) {
    return FetchPackageFromPURL(cx, key, c);
  });
}

std::map<std::string, Version> BulkFetchLatestVersionsWithConcurrency(const base::Context& ctx,
                                                                      std::span<const std::string> purls,
                                                                      std::shared_ptr<const client::Client> c,
                                                                      int concurrency) {
  return ParallelMap<Version>(ctx, purls, concurrency, [&](const base::Context& cx, const std::string& key) {
    return FetchLatestVersionFromPURL(cx, key, c);
  });
}

}  // namespace tarnwick::core
