#pragma once
// What the statistics, search and listing queries answer. "Cached" means an
// artifact row with a storage path: its blob is in storage.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace tarnwick::database {

struct CacheStats {
  int64_t TotalPackages = 0;
  int64_t TotalVersions = 0;
  int64_t TotalArtifacts = 0;  // cached artifacts
  int64_t TotalSize = 0;       // their bytes
  int64_t TotalHits = 0;       // over every artifact row, cached or not
  std::map<std::string, int64_t> EcosystemCounts;  // per stored spelling
};

struct PopularPackage {
  std::string Ecosystem;
  std::string Name;
  int64_t Hits = 0;
  int64_t Size = 0;
};

struct RecentPackage {
  std::string Ecosystem;
  std::string Name;
  std::string VersionPURL;
  base::Time CachedAt{};
  int64_t Size = 0;
  std::string Version;  // the version of VersionPURL
};

struct SearchResult {
  std::string Ecosystem;
  std::string Name;
  std::optional<std::string> LatestVersion;
  std::optional<std::string> License;
  int64_t Hits = 0;
  int64_t Size = 0;
  // The latest fetch time of the package's cached files, as the database
  // writes a timestamp.
  std::optional<std::string> CachedAt;
};

struct PackageListItem : SearchResult {
  int64_t VulnCount = 0;
};

struct EcosystemStats {
  std::string Ecosystem;
  int64_t Packages = 0;
  int64_t Versions = 0;
  int64_t Artifacts = 0;
  int64_t CacheSize = 0;
  int64_t Downloads = 0;        // hits of cached artifacts
  int64_t DownloadedBytes = 0;  // hits times size over them
};

struct MetadataCacheStats {
  std::string Ecosystem;
  int64_t Entries = 0;
  int64_t Size = 0;
};

struct EnrichmentStats {
  int64_t TotalPackages = 0;
  int64_t EnrichedPackages = 0;
  int64_t VulnSyncedPackages = 0;
  int64_t TotalVulnerabilities = 0;
  int64_t CriticalVulns = 0;
  int64_t HighVulns = 0;
  int64_t MediumVulns = 0;
  int64_t LowVulns = 0;
};

struct Vulnerability {
  int64_t ID = 0;
  std::string VulnID;
  std::string Ecosystem;
  std::string PackageName;
  std::optional<std::string> Severity, Summary, FixedVersion;
  std::optional<double> CVSSScore;
  std::optional<std::string> References;
  std::optional<base::Time> FetchedAt;
  base::Time CreatedAt{}, UpdatedAt{};
};

// Groups spellings of one ecosystem (go and golang, gem and rubygems, …)
// into one entry named after the spelling with the largest single cache
// size (the smaller text on a tie), in the order groups first appear.
std::vector<EcosystemStats> mergeAliasedEcosystems(const std::vector<EcosystemStats>& in);

}  // namespace tarnwick::database
