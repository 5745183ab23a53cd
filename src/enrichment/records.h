#pragma once
// What the enrichment knows about a package and a version, gathered from
// the upstream registries and the package-metadata service for the JSON API
// and the UI. The records live in memory only: callers copy them into their
// own response records. Packages are named by package-URL text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/fetch/registry_records.h"

namespace tarnwick::enrichment {

struct Maintainer {
  std::string Login, Name, Email, URL, Role;
  bool operator==(const Maintainer&) const = default;
};

struct Advisory {
  std::string Title;
  std::string Severity;
  float CVSSScore = 0;
  std::string URL;
  std::vector<std::string> Identifiers;
  bool operator==(const Advisory&) const = default;
};

// The repository a package's repository was forked from. Evidence says how
// that is known ("declared_fork": the hosting service says so).
struct RepositoryParent {
  std::string FullName, Evidence, HostName, HostKind, HostURL;
  bool operator==(const RepositoryParent&) const = default;
};

// Registry lookups fill Ecosystem to Source, FundingLinks and Maintainers;
// the rest comes only from the package-metadata service.
struct PackageInfo {
  std::string Ecosystem;  // the caller's ecosystem text or the package-URL type
  std::string Name;
  std::string LatestVersion;  // empty when the source names none
  std::string License;
  std::string Description;
  std::string Homepage;
  std::string Repository;
  std::string RegistryURL;  // base URL of the registry the facts came from
  std::string ChangelogFilename;
  std::string Source;  // "registries" or "metadata_service"
  int64_t Downloads = 0;
  std::string DownloadsPeriod;
  int64_t DependentPackagesCount = 0;
  int64_t DependentReposCount = 0;
  std::vector<Advisory> Advisories;
  std::vector<std::string> FundingLinks;
  std::vector<enrichment::Maintainer> Maintainers;
  std::optional<enrichment::RepositoryParent> RepositoryParent;
};

struct VersionInfo {
  std::string Number;
  base::Time PublishedAt{};  // the zero time when the registry gives none
  std::string Integrity;
  std::string License;
  std::string Status;  // empty for a normal version, else "yanked", "retracted", ...
  bool Yanked = false;
  core::Metadata Metadata;  // as the registry client returns it
};

// A licence category: LicenseCopyleft, LicensePermissive or LicenseUnknown.
using LicenseCategory = std::string;
inline const LicenseCategory LicenseCopyleft = "copyleft";
inline const LicenseCategory LicensePermissive = "permissive";
inline const LicenseCategory LicenseUnknown = "unknown";

// The category of a licence text read leniently as an SPDX expression:
// copyleft when any of its licences is, permissive when all of them are,
// unknown otherwise (also for an empty or unreadable text).
LicenseCategory CategorizeLicense(std::string_view license);

// Whether current ranks below latest; false when either is empty.
bool IsOutdated(std::string_view current, std::string_view latest);

}  // namespace tarnwick::enrichment
