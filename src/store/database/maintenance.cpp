// The database side of shrinking the cache: the deferred-deletion queue,
// least-recently-used eviction over artifacts and metadata documents, the
// retention scan, and the back-fill of metadata access times. Every change
// that stops a row referencing a blob queues the blob's path in the same
// transaction, so the two are committed together or not at all.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/time.h"
#include "store/database/db.h"
#include "store/database/scan.h"

namespace tarnwick::database {
namespace {

// Artifacts the cache may drop: stored, and not pushed by a client.
constexpr std::string_view kEvictable = "storage_path IS NOT NULL AND source <> 'local'";

// Runs a conditional change and queues path for deletion in one
// transaction; false (rolled back) when the condition no longer held.
base::Result<bool> changeAndQueue(DB& db, std::string_view sql, const Args& args, std::string_view path,
                                  base::Time now, bool wrapQueue) {
  auto tx = db.Begin();
  if (!tx) return base::Fail(tx.error());
  auto n = tx->Exec(sql, args);
  if (!n) return base::Fail(n.error());
  // No row matched, so the condition no longer held; returning before Commit leaves nothing
  // queued.
  if (*n == 0) return false;
  if (auto st = queuePendingDelete(*tx, path, now); !st) {
    // wrapQueue adds the path to the error text; clearAndQueue asks for it and the eviction calls
    // here do not.
    if (wrapQueue) return base::Fail(st.error(), fmt::format("queueing {} for deletion", path));
    return base::Fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return true;
}

}  // namespace

base::Result<bool> DB::clearAndQueue(std::string_view sql, const Args& args, std::string_view path) {
  return changeAndQueue(*this, sql, args, path, now(), true);
}

// ---- the queue ----

base::Status DB::QueuePendingDelete(std::string_view path) { return queuePendingDelete(*this, path, now()); }

base::Result<bool> DB::QueueOrphanedBlob(std::string_view path, base::Time since) {
  auto refs = Get(
      "SELECT (SELECT COUNT(*) FROM artifacts WHERE storage_path = ?) + "
      "(SELECT COUNT(*) FROM metadata_cache WHERE storage_path = ?) AS n",
      {path, path});
  if (!refs) return base::Fail(refs.error());
  // A row in either table that still points at path means the blob is in use.
  if (refs->Int("n").value_or(0) > 0) return false;
  // A path queued already keeps its wait; only a new one is added.
  auto n = Exec("INSERT INTO pending_deletes (path, queued_at) VALUES (?, ?) ON CONFLICT(path) DO NOTHING",
                {path, since});
  if (!n) return base::Fail(n.error());
  // True only when a new row was inserted.
  return *n > 0;
}

base::Result<std::vector<std::string>> DB::GetDuePendingDeletes(base::Time cutoff, int limit) {
  // A path is due when it was queued before cutoff and no row references it. A path that is
  // referenced again stays queued but is skipped. Results come oldest first, at most limit of
  // them.
  return getAll<std::string>(
      *this,
      "SELECT path FROM pending_deletes WHERE queued_at < ? "
      "AND NOT EXISTS (SELECT 1 FROM artifacts WHERE artifacts.storage_path = pending_deletes.path) "
      "AND NOT EXISTS (SELECT 1 FROM metadata_cache WHERE metadata_cache.storage_path = pending_deletes.path) "
      "ORDER BY queued_at LIMIT ?",
      {cutoff, limit}, [](const Row& r) { return r.TextOr("path"); });
}

base::Status DB::RemovePendingDelete(std::string_view path) {
  // Removes the entry whether or not it is due or still referenced.
  if (auto n = Exec("DELETE FROM pending_deletes WHERE path = ?", {path}); !n) return base::Fail(n.error());
  return base::Ok();
}

// ---- eviction ----

base::Result<int64_t> DB::GetEvictableCacheSize() {
  // Metadata counts in full, since kEvictable filters artifacts only; COALESCE makes a table with
  // no matching rows add 0.
  return getInt(*this, fmt::format("SELECT (SELECT COALESCE(SUM(size), 0) FROM artifacts WHERE {}) + "
                                   "(SELECT COALESCE(SUM(size), 0) FROM metadata_cache) AS total",
                                   kEvictable));
}

// Falls back from the last access to the fetch time to the update time; the artifact query fills
// fetch times and the metadata query fills update times.
std::optional<base::Time> CacheEntry::LastUse() const {
  if (LastAccessedAt) return LastAccessedAt;
  if (FetchedAt) return FetchedAt;
  return UpdatedAt;
}

bool CacheEntry::usedAfter(const CacheEntry& other) const {
  auto mine = LastUse();
  // An entry without any time is never used after another, and an entry with a time comes after
  // one without, so unknown times sort as oldest, as NULLS FIRST does in SQL.
  if (!mine) return false;
  auto theirs = other.LastUse();
  return !theirs || *mine > *theirs;
}

std::optional<base::Time> DB::writtenAtUTC(std::optional<base::Time> t) const {
  // Only PostgreSQL values are reinterpreted; other databases and missing times are returned
  // unchanged.
  if (!t || !IsPostgres()) return t;
  // The digits were read as if they were UTC; take them as local wall-clock
  // time instead.
  base::CivilTime c = base::ToCivil(*t, 0);
  // ToCivil at offset 0 recovers the stored digits, and mktime reads them in the process's time
  // zone, with tm_isdst -1 letting it pick daylight time. A stored 12:00 under UTC+2 becomes 10:00
  // UTC.
  std::tm tm{};
  tm.tm_year = static_cast<int>(c.year) - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  // If mktime cannot represent the time, the value is kept as read.
  if (secs == static_cast<std::time_t>(-1)) return t;
  // mktime works in whole seconds, so the nanoseconds are added back.
  return base::Time(std::chrono::seconds(secs) + base::Duration(c.nanosecond));
}

base::Result<std::vector<CacheEntry>> DB::GetLeastRecentlyUsedCacheEntries(int limit) {
  // Each query returns at most limit entries, oldest first. The artifact order
  // COALESCE(last_accessed_at, fetched_at) matches LastUse because artifact entries carry no
  // update time.
  auto artifacts = getAll<CacheEntry>(
      *this,
      fmt::format("SELECT 'artifact' AS kind, version_purl AS cache_key, filename AS name, storage_path, size, "
                  "last_accessed_at, fetched_at FROM artifacts WHERE {} "
                  "ORDER BY COALESCE(last_accessed_at, fetched_at) ASC NULLS FIRST LIMIT ?",
                  kEvictable),
      {limit}, [](const Row& r) {
        return CacheEntry{.Kind = r.TextOr("kind"),
                          .Key = r.TextOr("cache_key"),
                          .Name = r.TextOr("name"),
                          .StoragePath = r.Text("storage_path"),
                          .Size = r.Int("size"),
                          .LastAccessedAt = r.Time("last_accessed_at"),
                          .FetchedAt = r.Time("fetched_at")};
      });
  if (!artifacts) return base::Fail(artifacts.error());
  auto metadata = getAll<CacheEntry>(
      *this,
      "SELECT 'metadata' AS kind, ecosystem AS cache_key, name, storage_path, size, last_accessed_at, updated_at "
      "FROM metadata_cache ORDER BY COALESCE(last_accessed_at, updated_at) ASC NULLS FIRST LIMIT ?",
      {limit}, [this](const Row& r) {
        return CacheEntry{.Kind = r.TextOr("kind"),
                          .Key = r.TextOr("cache_key"),
                          .Name = r.TextOr("name"),
                          .StoragePath = r.Text("storage_path"),
                          .Size = r.Int("size"),
                          .LastAccessedAt = r.Time("last_accessed_at"),
                          .UpdatedAt = writtenAtUTC(r.Time("updated_at"))};
      });
  if (!metadata) return base::Fail(metadata.error());
  // The database ordered update times by their stored text, which is local
  // time; order them again by instant.
  std::stable_sort(metadata->begin(), metadata->end(),
                   [](const CacheEntry& a, const CacheEntry& b) { return b.usedAfter(a); });
  // The re-sort puts a before b when b was used later, and stable_sort keeps the database order
  // among equal times. The merge below needs both lists in ascending order.
  std::vector<CacheEntry> out;
  size_t ai = 0, mi = 0;
  while (static_cast<int>(out.size()) < limit && (ai < artifacts->size() || mi < metadata->size())) {
    // Merges the two ascending lists up to limit, and the artifact goes first on equal times.
    // Artifacts at times 1 and 3 and metadata at 2, with limit 2, give 1 then 2.
    if (mi == metadata->size() || (ai < artifacts->size() && !(*artifacts)[ai].usedAfter((*metadata)[mi]))) {
      out.push_back(std::move((*artifacts)[ai++]));
    } else {
      out.push_back(std::move((*metadata)[mi++]));
    }
  }
  return out;
}

base::Result<bool> DB::EvictMetadataCache(std::string_view ecosystem, std::string_view name, std::string_view path,
                                          std::optional<base::Time> lastAccessed) {
  Args args{ecosystem, name, path};
  // The row is deleted only while it still points at path and has not been accessed since the
  // caller saw it, so an entry used again after the scan survives.
  std::string sql = "DELETE FROM metadata_cache WHERE ecosystem = ? AND name = ? AND storage_path = ? AND ";
  if (lastAccessed) {
    sql += "(last_accessed_at IS NULL OR last_accessed_at <= ?)";
    args.emplace_back(*lastAccessed);
  } else {
    // A caller that saw no access time deletes the row only if it has still never been accessed.
    sql += "last_accessed_at IS NULL";
  }
  auto evicted = changeAndQueue(*this, sql, args, path, now(), false);
  // Runs whatever the outcome, errors included.
  dropMetadataRow(ecosystem, name);
  return evicted;
}

base::Status DB::DiscardMetadataCache(std::string_view ecosystem, std::string_view name, std::string_view path,
                                      std::string_view contentDigest) {
  // Matching the content digest keeps a row rewritten with new content since the caller read it; a
  // row that no longer matches gives Ok, not an error.
  auto done = changeAndQueue(*this,
                             "DELETE FROM metadata_cache WHERE ecosystem = ? AND name = ? AND storage_path = ? "
                             "AND content_digest = ?",
                             {ecosystem, name, path, contentDigest}, path, now(), false);
  dropMetadataRow(ecosystem, name);
  if (!done) return base::Fail(done.error());
  return base::Ok();
}

base::Result<int64_t> DB::BackfillMetadataLastAccessed(int limit) {
  // Reads at most limit rows per call, so repeated calls return 0 once none are left.
  auto rows = Select("SELECT id, updated_at, created_at FROM metadata_cache WHERE last_accessed_at IS NULL LIMIT ?",
                     {limit});
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return 0;
  auto tx = Begin();
  if (!tx) return base::Fail(tx.error());
  for (const Row& r : *rows) {
    // Prefers the update time, then the creation time, then now, each converted as writtenAtUTC
    // does.
    std::optional<base::Time> at = writtenAtUTC(r.Time("updated_at"));
    if (!at) at = writtenAtUTC(r.Time("created_at"));
    if (!at) at = now();
    // The IS NULL check leaves a row alone when a hit set its access time after the select.
    auto n = tx->Exec("UPDATE metadata_cache SET last_accessed_at = ? WHERE id = ? AND last_accessed_at IS NULL",
                      {*at, r.Int("id").value_or(0)});
    // Any failure returns before Commit, so the batch is written whole or not at all.
    if (!n) return base::Fail(n.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  // Counts the rows selected, including any that a concurrent hit filled first.
  return static_cast<int64_t>(rows->size());
}

// ---- retention ----

base::Result<int64_t> DB::MaxArtifactID() { return getInt(*this, "SELECT MAX(id) FROM artifacts"); }

bool RetentionCandidate::ExpiredBefore(base::Time cutoff) const {
  // Without a fetch time nothing expires, and an access at or after cutoff keeps the artifact.
  // This is the same test as the retention query's WHERE clause.
  return FetchedAt && *FetchedAt < cutoff && (!LastAccessedAt || *LastAccessedAt < cutoff);
}

base::Result<std::vector<RetentionCandidate>> DB::GetRetentionCandidates(int64_t lo, int64_t hi, base::Time cutoff) {
  // The id window excludes lo and includes hi, so windows (0, 1000] and (1000, 2000] visit each id
  // once. Inner joins skip artifacts whose version or package row is missing.
  return getAll<RetentionCandidate>(
      *this,
      "SELECT a.id, a.version_purl, a.filename, a.storage_path, a.size, a.fetched_at, a.last_accessed_at, "
      "p.ecosystem, p.purl AS package_purl FROM artifacts a "
      "JOIN versions v ON v.purl = a.version_purl JOIN packages p ON p.purl = v.package_purl "
      "WHERE a.id > ? AND a.id <= ? AND a.storage_path IS NOT NULL AND a.source <> 'local' "
      "AND a.fetched_at < ? AND (a.last_accessed_at IS NULL OR a.last_accessed_at < ?) ORDER BY a.id",
      {lo, hi, cutoff, cutoff}, [](const Row& r) {
        return RetentionCandidate{.ID = r.Int("id").value_or(0),
                                  .VersionPURL = r.TextOr("version_purl"),
                                  .Filename = r.TextOr("filename"),
                                  .StoragePath = r.TextOr("storage_path"),
                                  .Size = r.Int("size"),
                                  .FetchedAt = r.Time("fetched_at"),
                                  .LastAccessedAt = r.Time("last_accessed_at"),
                                  .Ecosystem = r.TextOr("ecosystem"),
                                  .PackagePURL = r.TextOr("package_purl")};
      });
}

base::Result<bool> DB::ClearExpiredArtifact(std::string_view versionPURL, std::string_view filename,
                                            std::string_view path, base::Time cutoff) {
  // The UPDATE repeats the retention conditions, so an artifact fetched or accessed again after
  // the scan is kept. Only the content columns are cleared and the row stays.
  auto cleared =
      clearAndQueue(fmt::format("UPDATE artifacts SET storage_path = NULL, content_hash = NULL, size = NULL, "
                                "content_type = NULL, fetched_at = NULL, updated_at = ? "
                                "WHERE version_purl = ? AND filename = ? AND storage_path = ? AND {} "
                                "AND fetched_at < ? AND (last_accessed_at IS NULL OR last_accessed_at < ?)",
                                kEvictable),
                    {LocalTime{now()}, versionPURL, filename, path, cutoff, cutoff}, path);
  // index_ is told only when the row was actually cleared.
  if (cleared && *cleared) index_->drop(versionPURL, filename);
  return cleared;
}

base::Result<std::string> DB::GetArtifactEcosystem(std::string_view versionPURL) {
  auto eco = getOne<std::string>(
      *this, "SELECT p.ecosystem FROM versions v JOIN packages p ON p.purl = v.package_purl WHERE v.purl = ?",
      {versionPURL}, [](const Row& r) { return r.TextOr("ecosystem"); });
  if (!eco) return base::Fail(eco.error());
  // An artifact without a version or package row gives an empty ecosystem, not an error.
  return eco->value_or("");
}

base::Result<std::vector<std::string>> DB::CachedArtifactNames(std::string_view ecosystem, std::string_view filename) {
  // Only artifacts that are both stored and fetched count; each package name appears once, sorted.
  return getAll<std::string>(
      *this,
      "SELECT DISTINCT packages.name FROM artifacts JOIN versions ON versions.purl = artifacts.version_purl "
      "JOIN packages ON packages.purl = versions.package_purl WHERE packages.ecosystem = ? "
      "AND artifacts.filename = ? AND artifacts.storage_path IS NOT NULL AND artifacts.fetched_at IS NOT NULL "
      "ORDER BY packages.name",
      {ecosystem, filename}, [](const Row& r) { return r.TextOr("name"); });
}

}  // namespace tarnwick::database
