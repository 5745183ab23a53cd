#pragma once
// Lookups by package URL: the URL's type is the ecosystem name of the
// registration table and its "repository_url" qualifier the base URL. Each
// call builds its own client through New. Failures of a malformed package
// URL, an unknown type or a missing base URL come back as New gives them.
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "registries/core/registry.h"

namespace tarnwick::core {

struct PURLClient {
  std::unique_ptr<core::Registry> Registry;
  std::string Name;     // the full name, as the registry spells it
  std::string Version;  // possibly empty
};

base::Result<PURLClient> NewFromPURL(std::string_view purl, std::shared_ptr<const client::Client> c);
base::Result<std::optional<Package>> FetchPackageFromPURL(const base::Context& ctx, std::string_view purl,
                                                          std::shared_ptr<const client::Client> c);
// Fails with "PURL has no version: ..." before any request for a package
// URL without a version; uses the client's own FetchVersion when it has one.
base::Result<Version> FetchVersionFromPURL(const base::Context& ctx, std::string_view purl,
                                           std::shared_ptr<const client::Client> c);

// The registry's own latest mark preferred, else SelectLatestVersion over
// the listing. No value when nothing qualifies.
base::Result<std::optional<Version>> FetchLatestVersion(const base::Context& ctx, const Registry& r,
                                                        std::string_view name);
base::Result<std::optional<Version>> FetchLatestVersionFromPURL(const base::Context& ctx, std::string_view purl,
                                                                std::shared_ptr<const client::Client> c);

// With a preferred number: the first version equal to it under the scheme
// (whatever its status), else a bare Version of that number. Without one:
// among versions with a number and no status, the latest published, ties to
// the higher number; when none is dated, the highest number; ties to the
// earlier entry. No value when nothing qualifies.
std::optional<Version> SelectLatestVersion(std::span<const Version> versions, std::string_view scheme,
                                           std::string_view preferred);

// Bulk lookups keyed by the package URL text as passed; failed keys are
// missing.
std::map<std::string, Package> BulkFetchPackagesWithConcurrency(const base::Context& ctx,
                                                                std::span<const std::string> purls,
                                                                std::shared_ptr<const client::Client> c,
                                                                int concurrency);
std::map<std::string, Version> BulkFetchLatestVersionsWithConcurrency(const base::Context& ctx,
                                                                      std::span<const std::string> purls,
                                                                      std::shared_ptr<const client::Client> c,
                                                                      int concurrency);

}  // namespace tarnwick::core
