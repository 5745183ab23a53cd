#pragma once
// The rows of the packages, versions and artifacts tables, and the shapes
// that lookups of stored files return.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "identity/artifacts/artifact.h"

namespace tarnwick::database {

// Neither a fetched nor a pushed file replaces a pushed one.
inline const base::Error ErrLocalArtifactExists = base::Error::New("a pushed artifact already exists");

struct Package {
  int64_t ID = 0;
  std::string PURL;
  std::string Ecosystem;
  std::string Name;
  std::optional<std::string> LatestVersion, License, Description, Homepage, RepositoryURL, RegistryURL,
      SupplierName, SupplierType, Source;
  std::optional<base::Time> EnrichedAt, VulnsSyncedAt;
  base::Time CreatedAt{}, UpdatedAt{};
};

struct Version {
  int64_t ID = 0;
  std::string PURL;
  std::string PackagePURL;
  std::optional<std::string> License;
  std::optional<base::Time> PublishedAt;
  std::optional<std::string> Integrity;
  bool Yanked = false;
  std::optional<std::string> Source;
  std::optional<base::Time> EnrichedAt;
  base::Time CreatedAt{}, UpdatedAt{};

  // The version of the row's purl, decoded.
  std::string VersionString() const;
  // That version escaped as one URL path segment, for links.
  std::string EscapedVersion() const;
  // The purl with its path segments and version decoded, for display.
  std::string DisplayPURL() const;
};

struct Artifact {
  int64_t ID = 0;
  std::string VersionPURL;
  std::string Filename;
  std::string UpstreamURL;
  std::optional<std::string> StoragePath, ContentHash;
  std::optional<int64_t> Size;
  std::optional<std::string> ContentType;
  std::optional<base::Time> FetchedAt;
  int64_t HitCount = 0;
  std::optional<base::Time> LastAccessedAt;
  base::Time CreatedAt{}, UpdatedAt{};
  std::string Source;  // "upstream" or "local"
  std::optional<std::string> Manifest;

  bool IsCached() const { return StoragePath.has_value() && FetchedAt.has_value(); }
};

struct CachedArtifact {
  std::string Ecosystem;
  std::string StoragePath;
  artifacts::Artifact Artifact;
  std::optional<std::string> Integrity;
  base::Time StoredAt;  // the row's fetched_at: when its blob was stored
};

struct StoredContent {
  std::string StoragePath;
  int64_t Size = 0;
  std::optional<std::string> ContentType;
};

// A pushed file with its version's integrity.
struct LocalArtifact : Artifact {
  std::optional<std::string> Integrity;
};

// The version of a package URL text, decoded; empty when it has none.
std::string VersionFromPURL(std::string_view purl);

}  // namespace tarnwick::database
