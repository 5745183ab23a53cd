#pragma once
// Reading rows into records, shared by the query files of the handle.
#include <optional>
#include <string_view>
#include <vector>

#include "store/database/db.h"

namespace tarnwick::database {

constexpr std::string_view kArtifactColumns =
    "id, version_purl, filename, upstream_url, storage_path, content_hash, size, content_type, fetched_at, "
    "hit_count, last_accessed_at, created_at, updated_at, source";

// A stored time that is NULL (or unreadable) reads as the zero time.
inline base::Time timeOr(const Row& r, std::string_view col) { return r.Time(col).value_or(base::Time{}); }

Artifact scanArtifact(const Row& r);

// One row or none; other failures unwrapped.
template <typename T, typename Scan>
base::Result<std::optional<T>> getOne(DB& db, std::string_view sql, const Args& args, Scan scan) {
  auto row = db.Get(sql, args);
  if (!row) {
    if (base::Is(row.error(), ErrNoRows)) return std::optional<T>();
    return base::Fail(row.error());
  }
  return std::optional<T>(scan(*row));
}

template <typename T, typename Scan>
base::Result<std::vector<T>> getAll(DB& db, std::string_view sql, const Args& args, Scan scan) {
  auto rows = db.Select(sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(scan(r));
  return out;
}

// A one-number answer; NULL reads as 0.
inline base::Result<int64_t> getInt(DB& db, std::string_view sql, const Args& args = {}) {
  auto row = db.Get(sql, args);
  if (!row) return base::Fail(row.error());
  return row->FirstInt().value_or(0);
}

}  // namespace tarnwick::database
