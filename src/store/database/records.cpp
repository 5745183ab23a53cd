// Packages, versions and artifacts: lookups, the recording of fetched files
// with retries against concurrent writers, hit counting without batching,
// and forgetting a stored copy.
#include "store/database/records.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/url.h"
#include "store/database/db.h"
#include "store/database/record_queue.h"
#include "store/database/scan.h"

namespace tarnwick::database {
namespace {

constexpr std::string_view kPackageColumns =
    "id, purl, ecosystem, name, latest_version, license, description, homepage, repository_url, registry_url, "
    "supplier_name, supplier_type, source, enriched_at, vulns_synced_at, created_at, updated_at";
constexpr std::string_view kVersionColumns =
    "id, purl, package_purl, license, published_at, integrity, yanked, source, enriched_at, created_at, updated_at";

constexpr int kRecordAttempts = 5;
constexpr const char* kKeptChanging = "recording artifact: record kept changing";

Package scanPackage(const Row& r) {
  Package p;
  p.ID = r.Int("id").value_or(0);
  p.PURL = r.TextOr("purl");
  p.Ecosystem = r.TextOr("ecosystem");
  p.Name = r.TextOr("name");
  p.LatestVersion = r.Text("latest_version");
  p.License = r.Text("license");
  p.Description = r.Text("description");
  p.Homepage = r.Text("homepage");
  p.RepositoryURL = r.Text("repository_url");
  p.RegistryURL = r.Text("registry_url");
  p.SupplierName = r.Text("supplier_name");
  p.SupplierType = r.Text("supplier_type");
  p.Source = r.Text("source");
  p.EnrichedAt = r.Time("enriched_at");
  p.VulnsSyncedAt = r.Time("vulns_synced_at");
  p.CreatedAt = timeOr(r, "created_at");
  p.UpdatedAt = timeOr(r, "updated_at");
  return p;
}

Version scanVersion(const Row& r) {
  Version v;
  v.ID = r.Int("id").value_or(0);
  v.PURL = r.TextOr("purl");
  v.PackagePURL = r.TextOr("package_purl");
  v.License = r.Text("license");
  v.PublishedAt = r.Time("published_at");
  v.Integrity = r.Text("integrity");
  v.Yanked = r.Bool("yanked");
  v.Source = r.Text("source");
  v.EnrichedAt = r.Time("enriched_at");
  v.CreatedAt = timeOr(r, "created_at");
  v.UpdatedAt = timeOr(r, "updated_at");
  return v;
}


// The package's stored ecosystem, which a row first written under another
// spelling keeps.
base::Result<std::string> upsertPackage(Execer& ex, const Package& p, base::Time now) {
  auto r = ex.Get(
      "INSERT INTO packages (purl, ecosystem, name, latest_version, license, description, homepage, "
      "repository_url, registry_url, enriched_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(purl) DO UPDATE SET latest_version = excluded.latest_version, license = excluded.license, "
      "description = excluded.description, homepage = excluded.homepage, repository_url = excluded.repository_url, "
      "registry_url = excluded.registry_url, enriched_at = excluded.enriched_at, updated_at = excluded.updated_at "
      "RETURNING ecosystem",
      {p.PURL, p.Ecosystem, p.Name, p.LatestVersion, p.License, p.Description, p.Homepage, p.RepositoryURL,
       p.RegistryURL, p.EnrichedAt, LocalTime{now}, LocalTime{now}});
  if (!r) return base::Fail(r.error(), "upserting package");
  return r->TakeText("ecosystem").value_or(p.Ecosystem);
}

// The version's stored package, which an existing row keeps.
base::Result<std::string> upsertVersion(Execer& ex, const Version& v, bool postgres, base::Time now) {
  // A known publication time is never cleared by a record without one.
  auto r = ex.Get(
      "INSERT INTO versions (purl, package_purl, license, integrity, published_at, yanked, enriched_at, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(purl) DO UPDATE SET license = excluded.license, integrity = excluded.integrity, "
      "yanked = excluded.yanked, enriched_at = excluded.enriched_at, updated_at = excluded.updated_at, "
      "published_at = COALESCE(excluded.published_at, versions.published_at) RETURNING package_purl",
      {v.PURL, v.PackagePURL, v.License, v.Integrity, v.PublishedAt, postgres ? Arg(v.Yanked) : Arg(v.Yanked ? 1 : 0),
       v.EnrichedAt, LocalTime{now}, LocalTime{now}});
  if (!r) return base::Fail(r.error(), "upserting version");
  return r->TakeText("package_purl").value_or(v.PackagePURL);
}

std::string upsertArtifactSQL(std::string_view isSame) {
  return fmt::format(
      "INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, content_hash, size, "
      "content_type, fetched_at, hit_count, last_accessed_at, created_at, updated_at, source, manifest) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(version_purl, filename) DO UPDATE SET upstream_url = excluded.upstream_url, "
      "storage_path = excluded.storage_path, content_hash = excluded.content_hash, size = excluded.size, "
      "content_type = excluded.content_type, fetched_at = excluded.fetched_at, updated_at = excluded.updated_at, "
      "source = excluded.source, manifest = excluded.manifest "
      "WHERE artifacts.storage_path {} ? AND (artifacts.source IS NULL OR artifacts.source <> 'local')",
      isSame);
}

// Writes the row only where the stored one still has the expected path and
// is not pushed; zero rows means another writer changed it meanwhile.
base::Result<int64_t> upsertArtifactFrom(Execer& ex, const Artifact& a, const std::optional<std::string>& expected,
                                         bool postgres, base::Time now) {
  // Built once: the text is the key of the connection's statement cache.
  static const std::string kSQLite = upsertArtifactSQL("IS");
  static const std::string kPostgres = upsertArtifactSQL("IS NOT DISTINCT FROM");
  const std::string& sql = postgres ? kPostgres : kSQLite;
  auto n = ex.Exec(sql, {a.VersionPURL, a.Filename, a.UpstreamURL, a.StoragePath, a.ContentHash, a.Size,
                         a.ContentType, a.FetchedAt, a.HitCount, a.LastAccessedAt, LocalTime{now},
                         LocalTime{now}, a.Source.empty() ? std::string("upstream") : a.Source, a.Manifest,
                         expected});
  if (!n) return base::Fail(n.error(), "upserting artifact");
  return *n;
}

// Decodes a percent-encoded component; text that cannot be decoded stays.
std::string decodePURLComponent(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  auto d = base::PathUnescape(s);
  return d ? std::move(*d) : std::string(s);
}

}  // namespace

Artifact scanArtifact(const Row& r) {
  Artifact a;
  a.ID = r.Int("id").value_or(0);
  a.VersionPURL = r.TextOr("version_purl");
  a.Filename = r.TextOr("filename");
  a.UpstreamURL = r.TextOr("upstream_url");
  a.StoragePath = r.Text("storage_path");
  a.ContentHash = r.Text("content_hash");
  a.Size = r.Int("size");
  a.ContentType = r.Text("content_type");
  a.FetchedAt = r.Time("fetched_at");
  a.HitCount = r.Int("hit_count").value_or(0);
  a.LastAccessedAt = r.Time("last_accessed_at");
  a.CreatedAt = timeOr(r, "created_at");
  a.UpdatedAt = timeOr(r, "updated_at");
  a.Source = r.TextOr("source");
  a.Manifest = r.Text("manifest");
  return a;
}

base::Status queuePendingDelete(Execer& ex, std::string_view path, base::Time now) {
  auto r = ex.Exec(
      "INSERT INTO pending_deletes (path, queued_at) VALUES (?, ?) "
      "ON CONFLICT(path) DO UPDATE SET queued_at = excluded.queued_at",
      {path, now});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// ---- reads ----

base::Result<std::optional<Package>> DB::GetPackageByEcosystemName(std::string_view ecosystem,
                                                                   std::string_view name) {
  return getOne<Package>(*this, fmt::format("SELECT {} FROM packages WHERE ecosystem = ? AND name = ?", kPackageColumns),
                         {ecosystem, name}, scanPackage);
}

base::Result<std::optional<Version>> DB::GetVersionByPURL(std::string_view purl) {
  return getOne<Version>(*this, fmt::format("SELECT {} FROM versions WHERE purl = ?", kVersionColumns), {purl},
                         scanVersion);
}

base::Result<std::vector<Version>> DB::GetVersionsByPackagePURL(std::string_view packagePURL) {
  return getAll<Version>(
      *this, fmt::format("SELECT {} FROM versions WHERE package_purl = ? ORDER BY created_at DESC", kVersionColumns),
      {packagePURL}, scanVersion);
}

base::Result<std::optional<Artifact>> DB::GetArtifact(std::string_view versionPURL, std::string_view filename) {
  return getOne<Artifact>(
      *this, fmt::format("SELECT {} FROM artifacts WHERE version_purl = ? AND filename = ?", kArtifactColumns),
      {versionPURL, filename}, scanArtifact);
}

base::Result<std::vector<Artifact>> DB::GetArtifactsByVersionPURL(std::string_view versionPURL) {
  return getAll<Artifact>(
      *this, fmt::format("SELECT {} FROM artifacts WHERE version_purl = ? ORDER BY filename", kArtifactColumns),
      {versionPURL}, scanArtifact);
}

base::Result<std::optional<CachedArtifact>> DB::GetCachedArtifact(std::string_view packagePURL,
                                                                  std::string_view versionPURL,
                                                                  std::string_view filename) {
  const base::Time t = now();
  if (auto kept = index_->find(packagePURL, versionPURL, filename, t)) return kept;
  const uint64_t gen = index_->generation(versionPURL);
  auto found = getOne<CachedArtifact>(
      *this,
      "SELECT packages.ecosystem, artifacts.storage_path, artifacts.content_hash, artifacts.size, "
      "artifacts.content_type, versions.integrity, artifacts.fetched_at FROM artifacts "
      "JOIN versions ON versions.purl = artifacts.version_purl "
      "JOIN packages ON packages.purl = versions.package_purl "
      "WHERE packages.purl = ? AND artifacts.version_purl = ? AND artifacts.filename = ? "
      "AND artifacts.storage_path IS NOT NULL AND artifacts.fetched_at IS NOT NULL",
      // Every cache hit runs this lookup: its keys are bound in place and
      // its texts move out of the row.
      {Arg::Borrowed(packagePURL), Arg::Borrowed(versionPURL), Arg::Borrowed(filename)}, [&](Row& r) {
        CachedArtifact c;
        c.Ecosystem = r.TakeText("ecosystem").value_or(std::string());
        c.StoragePath = r.TakeText("storage_path").value_or(std::string());
        c.Artifact.PURL = std::string(versionPURL);
        c.Artifact.Digest = "sha256:" + r.TakeText("content_hash").value_or(std::string());
        c.Artifact.Size = r.Int("size").value_or(0);
        c.Artifact.Filename = std::string(filename);
        c.Artifact.MediaType = r.TakeText("content_type").value_or(std::string());
        c.Integrity = r.TakeText("integrity");
        c.StoredAt = r.Time("fetched_at").value_or(base::Time{});
        return c;
      });
  if (found && *found) index_->fill(packagePURL, versionPURL, filename, **found, gen, t);
  return found;
}

base::Result<std::optional<StoredContent>> DB::FindStoredContent(std::string_view sha256) {
  return getOne<StoredContent>(
      *this,
      "SELECT storage_path, size, content_type FROM artifacts WHERE content_hash = ? AND storage_path IS NOT NULL "
      "AND fetched_at IS NOT NULL AND size IS NOT NULL AND source <> 'local' LIMIT 1",
      {sha256}, [](const Row& r) {
        return StoredContent{r.TextOr("storage_path"), r.Int("size").value_or(0), r.Text("content_type")};
      });
}

base::Result<int64_t> DB::GetTotalCacheSize() {
  auto row = Get("SELECT SUM(size) FROM artifacts WHERE storage_path IS NOT NULL AND source <> 'local'");
  if (!row) return base::Fail(row.error());
  return row->FirstInt().value_or(0);
}

base::Result<int64_t> DB::LargestRecentArtifactSize() {
  // The most recent fetches only (served by the fetched_at index): the
  // size the next miss is likely to need room for.
  auto row = Get(
      "SELECT MAX(size) FROM (SELECT size FROM artifacts WHERE fetched_at IS NOT NULL "
      "ORDER BY fetched_at DESC LIMIT 1000) recent");
  if (!row) return base::Fail(row.error());
  return row->FirstInt().value_or(0);
}

base::Result<int64_t> DB::GetCachedArtifactCount() {
  auto row = Get("SELECT COUNT(*) FROM artifacts WHERE storage_path IS NOT NULL");
  if (!row) return base::Fail(row.error());
  return row->FirstInt().value_or(0);
}

// ---- writes ----

base::Status DB::RecordCachedArtifact(const Package& pkg, const Version& ver, const Artifact& art) {
  const uint64_t gen = index_->generation(art.VersionPURL);
  std::string ecosystem, versionPackage;
  auto st = recordArtifact(
      art,
      [&](Execer& ex) -> base::Status {
        base::Time t = now();
        auto eco = upsertPackage(ex, pkg, t);
        if (!eco) return base::Fail(eco.error());
        ecosystem = std::move(*eco);
        auto owner = upsertVersion(ex, ver, IsPostgres(), t);
        if (!owner) return base::Fail(owner.error());
        versionPackage = std::move(*owner);
        return base::Ok();
      },
      ErrLocalArtifactExists);
  // A version kept under another package is not found by this package's
  // lookup, so it is not kept for it either.
  if (!st || !art.StoragePath || !art.FetchedAt || !art.ContentHash || versionPackage != pkg.PURL ||
      ver.PURL != art.VersionPURL) {
    index_->dropVersion(art.VersionPURL);
    return st;
  }
  // The row as a lookup would read it, so the first hit of a fresh fetch
  // needs no query either.
  CachedArtifact row{.Ecosystem = std::move(ecosystem), .StoragePath = *art.StoragePath, .Integrity = ver.Integrity};
  row.Artifact.PURL = art.VersionPURL;
  row.Artifact.Digest = "sha256:" + *art.ContentHash;
  row.Artifact.Size = art.Size.value_or(0);
  row.Artifact.Filename = art.Filename;
  row.Artifact.MediaType = art.ContentType.value_or("");
  row.StoredAt = *art.FetchedAt;
  index_->replace(pkg.PURL, art.VersionPURL, art.Filename, row, gen, now());
  return st;
}

void DB::ForgetCachedArtifact(std::string_view versionPURL, std::string_view filename) {
  index_->drop(versionPURL, filename);
}

void DB::SetArtifactIndexLimits(std::optional<ArtifactIndexLimits> limits) {
  index_ = std::make_unique<artifactIndex>(limits.value_or(ArtifactIndexLimits{.Entries = 0, .Bytes = 0}));
}

base::Status DB::recordArtifact(const Artifact& art, const PreStep& pre, const base::Error& pushedSlotErr) {
  if (records_) return recordQueued(art, pre, pushedSlotErr);
  return recordAlone(art, pre, pushedSlotErr);
}

base::Status DB::recordAlone(const Artifact& art, const PreStep& pre, const base::Error& pushedSlotErr) {
  for (int attempt = 0; attempt < kRecordAttempts; ++attempt) {
    auto done = tryRecordArtifact(art, pre, pushedSlotErr);
    if (!done) return base::Fail(done.error());
    if (*done) return base::Ok();
  }
  return base::Fail(kKeptChanging);
}

// One attempt: true once committed, false when the row changed under it.
base::Result<bool> DB::tryRecordArtifact(const Artifact& art, const PreStep& pre, const base::Error& pushedSlotErr) {
  auto tx = Begin();
  if (!tx) return base::Fail(tx.error());
  auto done = writeRecord(*tx, art, pre, pushedSlotErr);
  if (!done || !*done) return done;  // rolled back by the transaction's end
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return true;
}

base::Result<bool> DB::writeRecord(Tx& tx, const Artifact& art, const PreStep& pre, const base::Error& pushedSlotErr) {
  if (pre) {
    if (auto st = pre(tx); !st) return base::Fail(st.error());
  }
  std::optional<std::string> slotPath, slotSource;
  auto slot = tx.Get("SELECT storage_path, source FROM artifacts WHERE version_purl = ? AND filename = ?",
                     {art.VersionPURL, art.Filename});
  if (slot) {
    slotPath = slot->Text("storage_path");
    slotSource = slot->Text("source");
  } else if (!base::Is(slot.error(), ErrNoRows)) {
    return base::Fail(slot.error(), "reading artifact");
  }
  if (slotSource == "local") return base::Fail(pushedSlotErr);
  base::Time t = now();
  auto n = upsertArtifactFrom(tx, art, slotPath, IsPostgres(), t);
  if (!n) return base::Fail(n.error());
  if (*n == 0) return false;
  if (slotPath && slotPath != art.StoragePath) {
    if (auto st = queuePendingDelete(tx, *slotPath, t); !st) return base::Fail(st.error(), "queueing replaced artifact");
  }
  return true;
}

// ---- shared commits on SQLite ----

// Every writer transaction on SQLite runs alone on the one connection, and
// most of its cost is the commit: each commit appends to the log every page
// it changed, and a recording changes a page in each of about fifteen
// indexes. Recordings that arrive while another holds the writer would wait
// anyway; instead of a transaction each, the first of them (the leader)
// records all that are waiting in one, each in a savepoint of its own so
// that one that fails leaves the others as they were. Every caller returns
// once its own rows are committed, as with a transaction of its own.

// A recording waiting in the queue, owned by its caller, who waits until a
// leader has set its result or handed it the lead. Both are written and read
// only under the queue's lock, and the leader signals the waiter before it
// lets the lock go: a caller returns as soon as it sees its result, and its
// record (condition variable included) ends with it.
struct queuedRecord {
  const Artifact& art;
  const std::function<base::Status(Execer&)>& pre;
  const base::Error& pushedSlotErr;
  std::optional<base::Status> result;
  bool lead = false;
  std::condition_variable wake;
};

namespace {

// How many recordings one transaction takes at most, so that no caller waits
// behind an unbounded number of others.
constexpr size_t kMaxSharedRecords = 64;
// How many transactions a leader runs before it passes the lead on, so that
// its own caller waits a bounded time.
constexpr int kMaxLeaderRounds = 4;

}  // namespace

base::Status DB::recordQueued(const Artifact& art, const PreStep& pre, const base::Error& pushedSlotErr) {
  queuedRecord me{art, pre, pushedSlotErr, std::nullopt};
  recordQueue& q = *records_;
  std::unique_lock lk(q.mu);
  if (q.leading) {
    q.waiting.push_back(&me);
    me.wake.wait(lk, [&] { return me.result.has_value() || me.lead; });
    if (me.result) return std::move(*me.result);
  }
  q.leading = true;
  // The leader goes on with whatever queued while it held the writer:
  // passing the lead costs a thread wake-up during which the writer idles.
  std::vector<queuedRecord*> batch{&me};
  for (int round = 1;; ++round) {
    while (!q.waiting.empty() && batch.size() < kMaxSharedRecords) {
      batch.push_back(q.waiting.front());
      q.waiting.pop_front();
    }
    lk.unlock();
    std::vector<base::Status> results = recordTogether(batch);
    lk.lock();
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i]->result = std::move(results[i]);
      if (batch[i] != &me) batch[i]->wake.notify_one();
    }
    batch.clear();
    if (q.waiting.empty()) {
      q.leading = false;
      break;
    }
    if (round == kMaxLeaderRounds) {
      queuedRecord* next = q.waiting.front();
      q.waiting.pop_front();
      next->lead = true;
      next->wake.notify_one();
      break;
    }
  }
  return std::move(*me.result);
}

std::vector<base::Status> DB::recordTogether(const std::vector<queuedRecord*>& batch) {
  if (batch.size() == 1) {
    // Alone: its own transaction undoes a failed attempt, no savepoint needed.
    const queuedRecord& r = *batch.front();
    return {recordAlone(r.art, r.pre, r.pushedSlotErr)};
  }
  auto tx = Begin();
  if (!tx) return std::vector<base::Status>(batch.size(), base::Fail(tx.error()));
  std::vector<base::Status> results(batch.size());
  std::vector<size_t> written;
  for (size_t i = 0; i < batch.size(); ++i) {
    auto outcome = recordInSavepoint(*tx, *batch[i]);
    if (!outcome) {
      // The transaction itself is lost: nothing of it is committed, and
      // every recording not already failed on its own fails with it.
      for (base::Status& st : results) {
        if (st) st = base::Fail(outcome.error());
      }
      return results;
    }
    if (*outcome) {
      written.push_back(i);
    } else {
      results[i] = std::move(*outcome);
    }
  }
  base::Status committed = written.empty() ? base::Ok() : tx->Commit();
  for (size_t i : written) results[i] = committed;
  return results;
}

base::Result<base::Status> DB::recordInSavepoint(Tx& tx, const queuedRecord& r) {
  for (int attempt = 0; attempt < kRecordAttempts; ++attempt) {
    if (auto n = tx.Exec("SAVEPOINT record"); !n) return base::Fail(n.error());
    auto done = writeRecord(tx, r.art, r.pre, r.pushedSlotErr);
    if (done && *done) {
      if (auto n = tx.Exec("RELEASE record"); !n) return base::Fail(n.error());
      return base::Ok();
    }
    auto undo = tx.Exec("ROLLBACK TO record");
    if (undo) undo = tx.Exec("RELEASE record");
    if (!undo) return base::Fail(undo.error());
    if (!done) return base::Status(base::Fail(done.error()));
  }
  return base::Status(base::Fail(kKeptChanging));
}

base::Status DB::SetVersionPublishedAt(std::string_view versionPURL, std::string_view packagePURL,
                                       base::Time publishedAt) {
  base::Time t = now();
  auto r = Exec(
      "INSERT INTO versions (purl, package_purl, published_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(purl) DO UPDATE SET published_at = excluded.published_at, updated_at = excluded.updated_at",
      {versionPURL, packagePURL, publishedAt, LocalTime{t}, LocalTime{t}});
  if (!r) return base::Fail(r.error(), "setting version publish time");
  return base::Ok();
}

base::Result<bool> DB::ClearArtifactCache(std::string_view versionPURL, std::string_view filename,
                                          std::string_view storagePath) {
  auto cleared = clearAndQueue(
      "UPDATE artifacts SET storage_path = NULL, content_hash = NULL, size = NULL, content_type = NULL, "
      "fetched_at = NULL, updated_at = ? WHERE version_purl = ? AND filename = ? AND storage_path = ?",
      {LocalTime{now()}, versionPURL, filename, storagePath}, storagePath);
  // Even when nothing changed here: the row kept may be one that another
  // instance changed, and was asked about because it failed.
  index_->drop(versionPURL, filename);
  return cleared;
}

// ---- pushed artifacts ----

base::Result<std::vector<LocalArtifact>> DB::GetLocalArtifacts(std::string_view packagePURL) {
  std::string cols;
  for (std::string_view rest = kArtifactColumns; !rest.empty();) {
    size_t comma = rest.find(", ");
    if (!cols.empty()) cols += ", ";
    cols += "a.";
    cols += rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  return getAll<LocalArtifact>(
      *this,
      fmt::format("SELECT {}, a.manifest, v.integrity FROM artifacts a JOIN versions v ON v.purl = a.version_purl "
                  "WHERE v.package_purl = ? AND a.source = 'local' ORDER BY a.version_purl, a.filename",
                  cols),
      {packagePURL}, [](const Row& r) {
        LocalArtifact l;
        static_cast<Artifact&>(l) = scanArtifact(r);
        l.Integrity = r.Text("integrity");
        return l;
      });
}

base::Result<int64_t> DB::DeleteLocalArtifacts(std::string_view versionPURL, std::string_view filename) {
  std::string cond = "version_purl = ? AND source = 'local'";
  Args args{versionPURL};
  if (!filename.empty()) {
    cond += " AND filename = ?";
    args.emplace_back(filename);
  }
  auto tx = Begin();
  if (!tx) return base::Fail(tx.error());
  auto paths = tx->Select(fmt::format("SELECT storage_path FROM artifacts WHERE {} AND storage_path IS NOT NULL", cond),
                          args);
  if (!paths) return base::Fail(paths.error(), "reading local artifacts");
  auto n = tx->Exec(fmt::format("DELETE FROM artifacts WHERE {}", cond), args);
  if (!n) return base::Fail(n.error(), "deleting local artifacts");
  base::Time t = now();
  for (const Row& r : *paths) {
    std::string path = r.TextOr("storage_path");
    if (auto st = queuePendingDelete(*tx, path, t); !st) {
      return base::Fail(st.error(), fmt::format("queueing {} for deletion", path));
    }
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  if (filename.empty()) {
    index_->dropVersion(versionPURL);
  } else {
    index_->drop(versionPURL, filename);
  }
  return *n;
}

base::Status DB::RecordLocalArtifact(const Package& pkg, const Version& ver, bool setIntegrity, const Artifact& art) {
  Artifact local = art;
  local.Source = "local";
  // The version's integrity may change with it, which every row of the
  // version is served under.
  struct dropAfter {
    artifactIndex& index;
    std::string_view version;
    ~dropAfter() { index.dropVersion(version); }
  } drop{*index_, ver.PURL};
  return recordArtifact(
      local,
      [&](Execer& ex) -> base::Status {
        base::Time t = now();
        if (auto n = ex.Exec("INSERT INTO packages (purl, ecosystem, name, created_at, updated_at) "
                             "VALUES (?, ?, ?, ?, ?) ON CONFLICT(purl) DO NOTHING",
                             {pkg.PURL, pkg.Ecosystem, pkg.Name, LocalTime{t}, LocalTime{t}});
            !n) {
          return base::Fail(n.error(), "inserting package");
        }
        std::string sql =
            "INSERT INTO versions (purl, package_purl, integrity, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT(purl) ";
        sql += setIntegrity ? "DO UPDATE SET integrity = excluded.integrity, updated_at = excluded.updated_at"
                            : "DO NOTHING";
        if (auto n = ex.Exec(sql, {ver.PURL, ver.PackagePURL, ver.Integrity, LocalTime{t}, LocalTime{t}}); !n) {
          return base::Fail(n.error(), "recording version");
        }
        if (!setIntegrity) return base::Ok();
        // A version whose integrity describes one pushed file takes no
        // second one, so that integrity is never rewritten under it.
        auto count = ex.Get("SELECT COUNT(*) FROM artifacts WHERE version_purl = ? AND source = ?",
                            {ver.PURL, "local"});
        if (!count) return base::Fail(count.error(), "checking pushed artifacts");
        if (count->FirstInt().value_or(0) > 0) return base::Fail(ErrLocalArtifactExists);
        return base::Ok();
      },
      ErrLocalArtifactExists);
}

base::Result<bool> DB::RekeyCachedArtifact(const Artifact& art, const Package& pkg, const Version& ver) {
  auto tx = Begin();
  if (!tx) return base::Fail(tx.error());
  base::Time t = now();
  if (auto n = tx->Exec("INSERT INTO packages (purl, ecosystem, name, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?, ?) ON CONFLICT(purl) DO NOTHING",
                        {pkg.PURL, pkg.Ecosystem, pkg.Name, LocalTime{t}, LocalTime{t}});
      !n) {
    return base::Fail(n.error(), "creating artifact package");
  }
  if (auto n = tx->Exec("INSERT INTO versions (purl, package_purl, created_at, updated_at) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT(purl) DO NOTHING",
                        {ver.PURL, ver.PackagePURL, LocalTime{t}, LocalTime{t}});
      !n) {
    return base::Fail(n.error(), "creating artifact version");
  }
  auto n = tx->Exec(
      "UPDATE artifacts SET version_purl = ?, updated_at = ? "
      "WHERE id = ? AND version_purl = ? AND storage_path = ? AND upstream_url = ? AND source = 'upstream' "
      "AND NOT EXISTS (SELECT 1 FROM artifacts WHERE version_purl = ? AND filename = ?)",
      {ver.PURL, LocalTime{t}, art.ID, art.VersionPURL, art.StoragePath, art.UpstreamURL, ver.PURL, art.Filename});
  if (!n) return base::Fail(n.error(), "moving cached artifact");
  if (*n == 0) return false;
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  index_->drop(art.VersionPURL, art.Filename);
  index_->drop(ver.PURL, art.Filename);
  return true;
}

// ---- version texts ----

std::string VersionFromPURL(std::string_view purl) {
  purl = purl.substr(0, purl.find_first_of("?#"));
  size_t at = purl.rfind('@');
  if (at == std::string_view::npos) return {};
  return decodePURLComponent(purl.substr(at + 1));
}

std::string Version::VersionString() const { return VersionFromPURL(PURL); }

std::string Version::EscapedVersion() const { return base::PathEscape(VersionString()); }

std::string Version::DisplayPURL() const {
  std::string_view rest = PURL;
  size_t cut = rest.find_first_of("?#");
  std::string_view suffix = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
  rest = rest.substr(0, cut);
  std::optional<std::string> version;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    version = decodePURLComponent(rest.substr(at + 1));
    rest = rest.substr(0, at);
  }
  std::string out;
  for (size_t start = 0;;) {
    size_t slash = rest.find('/', start);
    out += decodePURLComponent(rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  if (version) out += "@" + *version;
  out += suffix;
  return out;
}

}  // namespace tarnwick::database
