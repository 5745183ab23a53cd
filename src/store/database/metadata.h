#pragma once
// Rows of the metadata-document cache, and the validators the proxy keeps
// for documents it synthesizes itself.
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"

namespace tarnwick::database {

// One cached upstream metadata document: where its blob is and how it was
// fetched. fetched_at and last_accessed_at are written in UTC, created_at
// and updated_at in the server's local zone, last_modified as given.
struct MetadataCacheEntry {
  int64_t ID = 0;
  std::string Ecosystem;
  std::string Name;
  std::string StoragePath;
  std::optional<std::string> ETag, Link, ContentType, ContentEncoding;
  std::optional<std::string> ContentDigest;  // "sha256:" and lower-case hex
  std::optional<int64_t> Size;
  std::optional<base::Time> LastModified, FetchedAt, LastAccessedAt;
  base::Time CreatedAt{}, UpdatedAt{};
};

// The ETag and Last-Modified (whole seconds, UTC) of a synthesized document,
// shared by every instance so conditional requests are answered alike.
struct MetadataDate {
  std::string ETag;
  base::Time LastModified{};
};

}  // namespace tarnwick::database
