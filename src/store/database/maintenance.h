#pragma once
// The shapes of the eviction and retention passes: entries of the merged
// least-recently-used list, and artifacts that retention may expire.
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"

namespace tarnwick::database {

struct CacheEntry {
  std::string Kind;  // "artifact" or "metadata"
  std::string Key;   // an artifact's version PURL, a document's ecosystem
  std::string Name;  // the artifact's filename, the document's name
  std::optional<std::string> StoragePath;
  std::optional<int64_t> Size;
  std::optional<base::Time> LastAccessedAt;
  std::optional<base::Time> FetchedAt;  // artifacts only
  std::optional<base::Time> UpdatedAt;  // metadata only, in UTC

  // The first known of last access, fetch and update; none when timeless.
  std::optional<base::Time> LastUse() const;
  // True when this entry was used after the other; a timeless entry never
  // was, and any entry with a use was used after a timeless one.
  bool usedAfter(const CacheEntry& other) const;
};

struct RetentionCandidate {
  int64_t ID = 0;
  std::string VersionPURL;
  std::string Filename;
  std::string StoragePath;
  std::optional<int64_t> Size;
  std::optional<base::Time> FetchedAt, LastAccessedAt;
  std::string Ecosystem;
  std::string PackagePURL;

  // Fetched strictly before the cutoff and not used since; a file never
  // fetched never expires.
  bool ExpiredBefore(base::Time cutoff) const;
};

}  // namespace tarnwick::database
