// Rows of cached metadata documents (read, upsert, revalidate, move,
// forget) and the dates of synthesized documents. The conditional updates
// name the state they expect, so a change made meanwhile by an upsert or by
// another instance wins and the stale one does nothing.
#include <fmt/format.h>

#include "store/database/db.h"
#include "store/database/scan.h"

namespace tarnwick::database {
namespace {

constexpr std::string_view kMetadataColumns =
    "id, ecosystem, name, storage_path, etag, link, content_type, content_encoding, content_digest, size, "
    "last_modified, fetched_at, last_accessed_at, created_at, updated_at";

// Nullable columns stay empty optionals. The id falls back to 0. Ecosystem, name and storage path
// fall back to TextOr's default. created_at and updated_at go through timeOr, so they always yield
// a time.
MetadataCacheEntry scanMetadata(const Row& r) {
  MetadataCacheEntry e;
  e.ID = r.Int("id").value_or(0);
  e.Ecosystem = r.TextOr("ecosystem");
  e.Name = r.TextOr("name");
  e.StoragePath = r.TextOr("storage_path");
  e.ETag = r.Text("etag");
  e.Link = r.Text("link");
  e.ContentType = r.Text("content_type");
  e.ContentEncoding = r.Text("content_encoding");
  e.ContentDigest = r.Text("content_digest");
  e.Size = r.Int("size");
  e.LastModified = r.Time("last_modified");
  e.FetchedAt = r.Time("fetched_at");
  e.LastAccessedAt = r.Time("last_accessed_at");
  e.CreatedAt = timeOr(r, "created_at");
  e.UpdatedAt = timeOr(r, "updated_at");
  return e;
}

// Unix seconds, the sub-second part dropped.
int64_t unixSeconds(base::Time t) {
  int64_t ns = t.UnixNano();
  int64_t s = ns / 1'000'000'000;
  // Division truncates toward zero, so a negative remainder steps back one second to floor
  // instead. For example, -1,500,000,000 ns gives -1 with remainder -500,000,000, hence -2.
  if (ns % 1'000'000'000 < 0) --s;
  return s;
}

// The NUL between the parts keeps ("ab", "c") and ("a", "bc") apart: they become "ab\0c" and
// "a\0bc".
std::string rowKey(std::string_view ecosystem, std::string_view name) {
  std::string key;
  key.reserve(ecosystem.size() + name.size() + 1);
  key.append(ecosystem).push_back('\0');
  key.append(name);
  return key;
}

std::string dateKey(std::string_view ecosystem, std::string_view proxyURL, std::string_view name) {
  std::string key = rowKey(ecosystem, proxyURL);
  key.push_back('\0');
  key.append(name);
  return key;
}

// Counts only the entry's texts, with absent ones counted as 0; fill adds the key's size and a
// fixed per-entry overhead on top.
size_t costOf(const MetadataCacheEntry& e) {
  auto len = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  return e.Ecosystem.size() + e.Name.size() + e.StoragePath.size() + len(e.ETag) + len(e.Link) + len(e.ContentType) +
         len(e.ContentEncoding) + len(e.ContentDigest);
}

// True only when exactly one row changed. An insert that hit its conflict clause, or an update
// whose expected state no longer matched, counts 0 and yields false.
base::Result<bool> affectedOne(const base::Result<int64_t>& n) {
  if (!n) return base::Fail(n.error(), "counting affected rows");
  return *n == 1;
}

}  // namespace

base::Result<std::optional<MetadataCacheEntry>> DB::GetMetadataCache(std::string_view ecosystem,
                                                                     std::string_view name) {
  // Reads the database on every call; the kept rows are neither consulted nor filled here.
  return getOne<MetadataCacheEntry>(
      *this, fmt::format("SELECT {} FROM metadata_cache WHERE ecosystem = ? AND name = ?", kMetadataColumns),
      {ecosystem, name}, scanMetadata);
}

base::Result<std::optional<MetadataCacheEntry>> DB::GetRecentMetadataCache(std::string_view ecosystem,
                                                                           std::string_view name) {
  const std::string key = rowKey(ecosystem, name);
  const base::Time t = now();
  if (auto kept = metadataRows_.find(key, t)) return std::optional<MetadataCacheEntry>(std::move(*kept));
  // The generation is read before the query. If a write drops this key while the query runs, fill
  // sees a new generation and keeps nothing, so a row read before that write's commit is not kept
  // after it.
  const uint64_t gen = metadataRows_.generation();
  auto found = GetMetadataCache(ecosystem, name);
  // Only found rows are kept. A missing row or an error costs a query on every call.
  if (found && *found) metadataRows_.fill(key, **found, costOf(**found), gen, t);
  return found;
}

void DB::dropMetadataRow(std::string_view ecosystem, std::string_view name) {
  metadataRows_.drop(rowKey(ecosystem, name));
}

base::Status DB::UpsertMetadataCache(const MetadataCacheEntry& e) {
  // The destructor drops the kept row on every return, the failed one included, and only after
  // Exec has run. Dropping before the write would let a concurrent lookup refill the old row.
  struct dropAfter {
    DB& db;
    const MetadataCacheEntry& e;
    ~dropAfter() { db.dropMetadataRow(e.Ecosystem, e.Name); }
  } drop{*this, e};
  base::Time t = now();
  // On conflict the row keeps its id and created_at. Every other column, last_accessed_at
  // included, is replaced by this entry's values and the current time.
  auto n = Exec(
      "INSERT INTO metadata_cache (ecosystem, name, storage_path, etag, link, content_type, content_encoding, "
      "content_digest, size, last_modified, fetched_at, last_accessed_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(ecosystem, name) DO UPDATE SET storage_path = excluded.storage_path, etag = excluded.etag, "
      "link = excluded.link, content_type = excluded.content_type, content_encoding = excluded.content_encoding, "
      "content_digest = excluded.content_digest, size = excluded.size, last_modified = excluded.last_modified, "
      "fetched_at = excluded.fetched_at, last_accessed_at = excluded.last_accessed_at, "
      "updated_at = excluded.updated_at",
      {e.Ecosystem, e.Name, e.StoragePath, e.ETag, e.Link, e.ContentType, e.ContentEncoding, e.ContentDigest, e.Size,
       e.LastModified, e.FetchedAt, t, LocalTime{t}, LocalTime{t}});
  if (!n) return base::Fail(n.error(), "upserting metadata cache");
  return base::Ok();
}

base::Result<bool> DB::RefreshMetadataCache(std::string_view ecosystem, std::string_view name,
                                            std::string_view contentDigest, base::Time fetchedAt) {
  // Matches only while the stored digest is the one given. False means the document changed or the
  // row is gone, and nothing was updated.
  auto n = Exec(
      "UPDATE metadata_cache SET fetched_at = ?, updated_at = ? "
      "WHERE ecosystem = ? AND name = ? AND content_digest = ?",
      {fetchedAt, LocalTime{now()}, ecosystem, name, contentDigest});
  // Dropped whether or not the update succeeded or matched, so the next recent read goes to the
  // database.
  dropMetadataRow(ecosystem, name);
  if (!n) return base::Fail(n.error());
  return *n > 0;
}

base::Result<bool> DB::MoveMetadataCache(std::string_view ecosystem, std::string_view name, std::string_view oldPath,
                                         std::string_view newPath, std::string_view contentDigest) {
  // Requires both the old path and the digest, so a row already moved or rewritten by someone else
  // is left alone and false comes back.
  auto n = Exec(
      "UPDATE metadata_cache SET storage_path = ?, updated_at = ? "
      "WHERE ecosystem = ? AND name = ? AND storage_path = ? AND content_digest = ?",
      {newPath, LocalTime{now()}, ecosystem, name, oldPath, contentDigest});
  dropMetadataRow(ecosystem, name);
  if (!n) return base::Fail(n.error());
  return *n > 0;
}

base::Status DB::ForgetMetadataDocument(std::string_view ecosystem, std::string_view name, std::string_view oldPath,
                                        std::string_view newPath) {
  // Matched on the old path alone. It keeps the row but clears its digest, ETag, Last-Modified and
  // fetched_at along with moving it.
  auto n = Exec(
      "UPDATE metadata_cache SET storage_path = ?, content_digest = NULL, etag = NULL, last_modified = NULL, "
      "fetched_at = NULL, updated_at = ? WHERE ecosystem = ? AND name = ? AND storage_path = ?",
      {newPath, LocalTime{now()}, ecosystem, name, oldPath});
  dropMetadataRow(ecosystem, name);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

base::Result<std::optional<MetadataDate>> DB::GetMetadataDate(std::string_view ecosystem, std::string_view proxyURL,
                                                              std::string_view name) {
  const std::string key = dateKey(ecosystem, proxyURL, name);
  const base::Time t = now();
  if (auto kept = metadataDates_.find(key, t)) return std::optional<MetadataDate>(std::move(*kept));
  const uint64_t gen = metadataDates_.generation();
  auto row = Get("SELECT etag, last_modified FROM metadata_dates WHERE ecosystem = ? AND proxy_url = ? AND name = ?",
                 {ecosystem, proxyURL, name});
  if (!row) {
    // An absent row is none and is not kept, so each miss queries again.
    if (base::Is(row.error(), ErrNoRows)) return std::optional<MetadataDate>();
    return base::Fail(row.error(), "getting metadata date");
  }
  // last_modified is stored as Unix seconds; a NULL reads as 0, the epoch. A NULL etag becomes
  // TextOr's default.
  MetadataDate d{row->TextOr("etag"), base::Time(std::chrono::seconds(row->Int("last_modified").value_or(0)))};
  metadataDates_.fill(key, d, d.ETag.size(), gen, t);
  return d;
}

base::Result<bool> DB::InsertMetadataDate(std::string_view ecosystem, std::string_view proxyURL,
                                          std::string_view name, const MetadataDate& d) {
  // The insert wins only if no row exists yet. When another writer got there first, nothing
  // changes and the result is false.
  auto n = Exec(
      "INSERT INTO metadata_dates (ecosystem, proxy_url, name, etag, last_modified) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (ecosystem, proxy_url, name) DO NOTHING",
      {ecosystem, proxyURL, name, d.ETag, unixSeconds(d.LastModified)});
  // Also when nothing changed: the kept date may be one another instance
  // has since replaced, which is why the insert lost.
  metadataDates_.drop(dateKey(ecosystem, proxyURL, name));
  if (!n) return base::Fail(n.error(), "inserting metadata date");
  return affectedOne(n);
}

base::Result<bool> DB::SwapMetadataDate(std::string_view ecosystem, std::string_view proxyURL, std::string_view name,
                                        const MetadataDate& old, const MetadataDate& next) {
  // A compare-and-swap on both the ETag and the seconds. The old time is cut to whole seconds like
  // the stored one, so a sub-second part on it still matches; for example, 12.7 s compares as 12.
  auto n = Exec(
      "UPDATE metadata_dates SET etag = ?, last_modified = ? "
      "WHERE ecosystem = ? AND proxy_url = ? AND name = ? AND etag = ? AND last_modified = ?",
      {next.ETag, unixSeconds(next.LastModified), ecosystem, proxyURL, name, old.ETag,
       unixSeconds(old.LastModified)});
  // Dropped even when the swap lost, since the kept date may be the one that beat it.
  metadataDates_.drop(dateKey(ecosystem, proxyURL, name));
  if (!n) return base::Fail(n.error(), "swapping metadata date");
  return affectedOne(n);
}

}  // namespace tarnwick::database
