#pragma once
// The metadata database: one handle per process, on SQLite (a file, or an
// in-memory database) or PostgreSQL (shared by a fleet of instances). Every
// write and transaction goes through the writer pool; reads go through the
// reader pool, which for a SQLite file is a read-only pool of its own so reads
// never queue behind the single writer connection.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "store/database/artifact_index.h"
#include "store/database/maintenance.h"
#include "store/database/metadata.h"
#include "store/database/metadata_index.h"
#include "store/database/records.h"
#include "store/database/stats.h"
#include "store/database/sql.h"

namespace tarnwick::database {

// What an upsert writes through: the handle itself or an open transaction.
class Execer {
 public:
  virtual ~Execer() = default;
  virtual base::Result<int64_t> Exec(std::string_view sql, const Args& args = {}) = 0;
  virtual base::Result<Row> Get(std::string_view sql, const Args& args = {}) = 0;
};

// A transaction on one writer connection; rolled back unless committed.
class Tx final : public Execer {
 public:
  Tx(Tx&& o) noexcept
      : lease_(std::move(o.lease_)), postgres_(o.postgres_), open_(std::exchange(o.open_, false)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx() override { Rollback(); }

  // Statements are rebound for the dialect.
  base::Result<int64_t> Exec(std::string_view sql, const Args& args = {}) override;
  base::Result<Row> Get(std::string_view sql, const Args& args = {}) override;
  base::Result<Rows> Select(std::string_view sql, const Args& args = {});
  // Several statements without parameters, in one call.
  base::Status ExecScript(std::string_view sql);
  base::Status Commit();
  void Rollback();

 private:
  friend class DB;
  Tx(Lease lease, bool postgres) : lease_(std::move(lease)), postgres_(postgres), open_(true) {}
  Lease lease_;
  bool postgres_ = false;
  bool open_ = false;
};

// A lock of TryLock: Release (a no-op when not acquired) is called once
// when the work is done.
struct HeldLock {
  bool Acquired = false;
  std::function<void()> Release = [] {};
};

struct PoolStats {
  int Open = 0;
  int Idle = 0;
};

struct hitBatch;
struct recordQueue;
struct queuedRecord;

// Who holds a fetch lease that has not expired.
struct FetchLease {
  std::string Owner;
  bool Failed = false;
  bool Found = false;
  base::Time ExpiresAt;  // by the database server's clock
};

class DB final : public Execer {
 public:
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const database::Dialect& Dialect() const { return dialect_; }
  bool IsPostgres() const { return dialect_ == kPostgres; }
  const std::string& Path() const { return path_; }
  // "?" placeholders become "$1", "$2", … on PostgreSQL; SQLite keeps them.
  std::string Rebind(std::string_view sql) const;

  // Writer: statements, transactions. Every statement given to the handle
  // or a transaction is rebound, so callers write "?" throughout.
  base::Result<int64_t> Exec(std::string_view sql, const Args& args = {}) override;
  base::Result<int64_t> ExecContext(const base::Context& ctx, std::string_view sql, const Args& args = {});
  // Several statements without parameters, in one call.
  base::Status ExecScript(std::string_view sql);
  base::Result<Tx> Begin(const base::Context& ctx = base::Context());
  // Reader: one row (ErrNoRows when there is none), or all rows.
  base::Result<Row> Get(std::string_view sql, const Args& args = {}) override;
  base::Result<Row> GetContext(const base::Context& ctx, std::string_view sql, const Args& args = {});
  base::Result<Rows> Select(std::string_view sql, const Args& args = {});
  base::Result<Rows> SelectContext(const base::Context& ctx, std::string_view sql, const Args& args = {});
  PoolStats WriterStats() const;
  // Whether writes succeed: an error while they fail because another
  // process holds the SQLite file's write lock past the busy time-out (or
  // the file cannot be written), found by the writes themselves. Reads and
  // cached files are still served meanwhile. While writes fail, this tries
  // one again first, waiting only briefly, so it turns as soon as the lock
  // is gone rather than at the next write a request makes; ctx can only
  // shorten that wait.
  base::Status CheckWrites(const base::Context& ctx = base::Context());

  base::Status OptimizeForBulkWrites();
  base::Status OptimizeForReads();

  // ---- schema ----
  base::Status CreateSchema();
  base::Status MigrateSchema();
  base::Result<int64_t> SchemaVersion(const base::Context& ctx = base::Context());
  base::Result<bool> HasTable(std::string_view table);
  base::Result<bool> HasColumn(std::string_view table, std::string_view column);
  base::Status EnsureArtifactsTable();
  base::Status EnsureMetadataCacheTable();

  // ---- named locks and job claims ----
  // Runs fn while holding the named lock (PostgreSQL advisory lock on a
  // connection of its own; SQLite grants every lock at once). fn's error is
  // returned unchanged.
  base::Status WithLock(const base::Context& ctx, std::string_view name, const std::function<base::Status()>& fn);
  base::Result<HeldLock> TryLock(const base::Context& ctx, std::string_view name);
  // True when this caller may start the job now: no run was claimed within
  // the interval.
  base::Result<bool> ClaimJobRun(std::string_view name, base::Duration interval);
  base::Status ReleaseJobRun(std::string_view name);

  // ---- hit counting and closing ----
  // Keeps hits in memory and writes them every interval; nothing when the
  // interval is not positive or batching is already on.
  void BatchHits(base::Duration interval, base::Logger logger = {});
  base::Status RecordMetadataHit(std::string_view ecosystem, std::string_view name);
  base::Status FlushHits();
  // Writes pending hits, then closes the pools. Safe to call more than once.
  base::Status Close();

  // ---- packages, versions, artifacts ----
  base::Result<std::optional<Package>> GetPackageByEcosystemName(std::string_view ecosystem, std::string_view name);
  base::Result<std::optional<Version>> GetVersionByPURL(std::string_view purl);
  base::Result<std::vector<Version>> GetVersionsByPackagePURL(std::string_view packagePURL);
  base::Result<std::optional<Artifact>> GetArtifact(std::string_view versionPURL, std::string_view filename);
  base::Result<std::vector<Artifact>> GetArtifactsByVersionPURL(std::string_view versionPURL);
  base::Result<std::optional<CachedArtifact>> GetCachedArtifact(std::string_view packagePURL,
                                                                std::string_view versionPURL,
                                                                std::string_view filename);
  base::Result<std::optional<StoredContent>> FindStoredContent(std::string_view sha256);
  base::Result<int64_t> GetTotalCacheSize();
  base::Result<int64_t> GetCachedArtifactCount();
  // The largest of the artifacts fetched most recently (0 for none).
  base::Result<int64_t> LargestRecentArtifactSize();
  base::Status RecordCachedArtifact(const Package& pkg, const Version& ver, const Artifact& art);
  base::Status SetVersionPublishedAt(std::string_view versionPURL, std::string_view packagePURL,
                                     base::Time publishedAt);
  base::Status RecordArtifactHit(std::string_view versionPURL, std::string_view filename);
  base::Result<bool> ClearArtifactCache(std::string_view versionPURL, std::string_view filename,
                                        std::string_view storagePath);
  // Forgets what is kept in memory of a row, so that the next lookup reads
  // the database: for a row whose blob could not be opened, which another
  // instance may have changed.
  void ForgetCachedArtifact(std::string_view versionPURL, std::string_view filename);
  // Replaces the bounds of the rows kept in memory for cache hits (dropping
  // all kept); none keeps nothing.
  void SetArtifactIndexLimits(std::optional<ArtifactIndexLimits> limits);

  // ---- fetch leases (PostgreSQL only) and upstream holds ----
  // Expiry is computed by the database server's clock, in whole
  // milliseconds, so instances with skewed clocks agree on the holder.
  base::Result<bool> AcquireFetchLease(std::string_view key, std::string_view owner, base::Duration ttl);
  base::Result<bool> RenewFetchLease(std::string_view key, std::string_view owner, base::Duration ttl);
  base::Result<FetchLease> FetchLeaseHolder(std::string_view key);
  base::Status FailFetchLease(std::string_view key, std::string_view owner);
  base::Status ReleaseFetchLease(std::string_view key, std::string_view owner);
  // Hands a lease still held by previous to owner, with a fresh expiry:
  // for a holder known to be gone (an earlier process of this instance)
  // whose lease has not run out yet. False when previous no longer holds it.
  base::Result<bool> TakeOverFetchLease(std::string_view key, std::string_view previous, std::string_view owner,
                                        base::Duration ttl);
  // Deletes every lease: on SQLite no other process can be fetching under
  // one, so what an earlier process left is void.
  base::Status VoidFetchLeases();
  base::Result<int64_t> DeleteExpiredFetchLeases(base::Duration grace);
  // A hold only ever moves later.
  base::Status PutUpstreamHold(std::string_view host, base::Time until);
  // The holds still in force at now, into out; ended holds are deleted. A
  // failed delete is reported with out still filled with the live holds.
  // ctx bounds the wait (/health reads them under its own deadline).
  base::Status UpstreamHolds(base::Time now, std::map<std::string, base::Time>& out,
                             const base::Context& ctx = base::Context());

  // ---- metadata cache rows and synthesized-document dates ----
  base::Result<std::optional<MetadataCacheEntry>> GetMetadataCache(std::string_view ecosystem, std::string_view name);
  // The row as kept in memory for hits: this process's own writes are seen
  // at once, another instance's within the kept rows' age bound, and its
  // last access time may lag (metadata_index.h says what it may serve).
  base::Result<std::optional<MetadataCacheEntry>> GetRecentMetadataCache(std::string_view ecosystem,
                                                                         std::string_view name);
  base::Status UpsertMetadataCache(const MetadataCacheEntry& e);
  base::Result<bool> RefreshMetadataCache(std::string_view ecosystem, std::string_view name,
                                          std::string_view contentDigest, base::Time fetchedAt);
  base::Result<bool> MoveMetadataCache(std::string_view ecosystem, std::string_view name, std::string_view oldPath,
                                       std::string_view newPath, std::string_view contentDigest);
  base::Status ForgetMetadataDocument(std::string_view ecosystem, std::string_view name, std::string_view oldPath,
                                      std::string_view newPath);
  base::Result<std::optional<MetadataDate>> GetMetadataDate(std::string_view ecosystem, std::string_view proxyURL,
                                                            std::string_view name);
  base::Result<bool> InsertMetadataDate(std::string_view ecosystem, std::string_view proxyURL, std::string_view name,
                                        const MetadataDate& d);
  base::Result<bool> SwapMetadataDate(std::string_view ecosystem, std::string_view proxyURL, std::string_view name,
                                      const MetadataDate& old, const MetadataDate& next);

  // ---- eviction, retention and deferred deletion ----
  // A blob is never deleted when a row stops referencing it: its path is
  // queued, and deleted once due (queued before a cutoff, referenced by no
  // row).
  base::Status QueuePendingDelete(std::string_view path);
  // Queues a stored blob that no row references, as if queued at since
  // (its last modification): a blob a crash left behind. Whether it is
  // still unreferenced is decided again when it is due. False when a row
  // references it or it is queued already.
  base::Result<bool> QueueOrphanedBlob(std::string_view path, base::Time since);
  base::Result<std::vector<std::string>> GetDuePendingDeletes(base::Time cutoff, int limit);
  base::Status RemovePendingDelete(std::string_view path);
  base::Result<int64_t> GetEvictableCacheSize();
  base::Result<std::vector<CacheEntry>> GetLeastRecentlyUsedCacheEntries(int limit);
  // Deletes the row only when unread since lastAccessed (never read when
  // none is given); false when it was read meanwhile.
  base::Result<bool> EvictMetadataCache(std::string_view ecosystem, std::string_view name, std::string_view path,
                                        std::optional<base::Time> lastAccessed);
  base::Status DiscardMetadataCache(std::string_view ecosystem, std::string_view name, std::string_view path,
                                    std::string_view contentDigest);
  base::Result<int64_t> BackfillMetadataLastAccessed(int limit);
  base::Result<int64_t> MaxArtifactID();
  base::Result<std::vector<RetentionCandidate>> GetRetentionCandidates(int64_t lo, int64_t hi, base::Time cutoff);
  base::Result<bool> ClearExpiredArtifact(std::string_view versionPURL, std::string_view filename,
                                          std::string_view path, base::Time cutoff);
  base::Result<std::string> GetArtifactEcosystem(std::string_view versionPURL);
  base::Result<std::vector<std::string>> CachedArtifactNames(std::string_view ecosystem, std::string_view filename);
  // A created_at or updated_at value as read, in UTC: PostgreSQL keeps the
  // local wall-clock digits without their zone.
  std::optional<base::Time> writtenAtUTC(std::optional<base::Time> t) const;

  // ---- pushed artifacts and re-keying ----
  base::Result<std::vector<LocalArtifact>> GetLocalArtifacts(std::string_view packagePURL);
  // Every pushed file of the version when filename is empty.
  base::Result<int64_t> DeleteLocalArtifacts(std::string_view versionPURL, std::string_view filename);
  // Fails with ErrLocalArtifactExists when the slot holds a pushed file, or,
  // with setIntegrity, when the version holds one already.
  base::Status RecordLocalArtifact(const Package& pkg, const Version& ver, bool setIntegrity, const Artifact& art);
  // Moves an upstream row, as read, to another version; its blob stays.
  base::Result<bool> RekeyCachedArtifact(const Artifact& art, const Package& pkg, const Version& ver);

  // ---- statistics, search and listing ----
  base::Result<CacheStats> GetCacheStats();
  base::Result<std::vector<PopularPackage>> GetMostPopularPackages(int limit);
  base::Result<std::vector<RecentPackage>> GetRecentlyCachedPackages(int limit);
  base::Result<std::vector<SearchResult>> SearchPackages(std::string_view query, std::string_view ecosystem, int limit,
                                                         int64_t offset);
  base::Result<int64_t> CountSearchResults(std::string_view query, std::string_view ecosystem);
  base::Result<std::vector<PackageListItem>> ListCachedPackages(std::string_view ecosystem, std::string_view sortKey,
                                                                int limit, int64_t offset);
  base::Result<int64_t> CountCachedPackages(std::string_view ecosystem);
  base::Result<std::map<std::string, int64_t>> CountCachedPackagesByEcosystem();
  base::Result<std::vector<EcosystemStats>> GetEcosystemStats();
  base::Result<std::vector<MetadataCacheStats>> GetMetadataCacheStats();
  base::Result<EnrichmentStats> GetEnrichmentStats();
  base::Result<std::vector<Vulnerability>> GetVulnerabilitiesForPackage(std::string_view ecosystem,
                                                                       std::string_view name);
  base::Result<int64_t> GetVulnCountForPackage(std::string_view ecosystem, std::string_view name);

  // The clock the handle stamps rows with; tests replace it.
  void SetClock(std::function<base::Time()> now) { now_ = std::move(now); }

 private:
  friend base::Result<std::unique_ptr<DB>> Open(const std::string& path);
  friend base::Result<std::unique_ptr<DB>> OpenPostgres(const std::string& url, const PostgresLimits& limits);
  friend base::Result<std::unique_ptr<DB>> OpenPostgresOrCreate(const std::string& url, const PostgresLimits& limits);
  friend struct Internals;
  DB() = default;

  using PreStep = std::function<base::Status(Execer&)>;
  base::Status recordArtifact(const Artifact& art, const PreStep& pre, const base::Error& pushedSlotErr);
  // Up to five attempts of a transaction of its own.
  base::Status recordAlone(const Artifact& art, const PreStep& pre, const base::Error& pushedSlotErr);
  base::Result<bool> tryRecordArtifact(const Artifact& art, const PreStep& pre, const base::Error& pushedSlotErr);
  // One attempt's writes inside tx: true when written, false when the row
  // changed since it was read.
  base::Result<bool> writeRecord(Tx& tx, const Artifact& art, const PreStep& pre, const base::Error& pushedSlotErr);
  // SQLite: recordings that queue for the writer share one transaction.
  base::Status recordQueued(const Artifact& art, const PreStep& pre, const base::Error& pushedSlotErr);
  // Every recording's outcome, in batch order. It touches no recording's
  // result: those belong to the queue's lock.
  std::vector<base::Status> recordTogether(const std::vector<queuedRecord*>& batch);
  // The recording's own outcome (success: written, pending the commit); an
  // error when the transaction itself is lost.
  base::Result<base::Status> recordInSavepoint(Tx& tx, const queuedRecord& r);
  // A conditional update that stops a row referencing path, with path
  // queued for deletion in the same transaction; false when nothing changed.
  base::Result<bool> clearAndQueue(std::string_view sql, const Args& args, std::string_view path);
  base::Status migrateSchema();
  base::Status closePools();
  // Runs fn with PostgreSQL's statement bound lifted: creating or migrating
  // the schema may rightly take longer than any request should wait, and
  // so may waiting for another instance that is doing it.
  base::Status withoutStatementBound(const std::function<base::Status()>& fn);
  // The writer connection, told whether to wait for another process's lock.
  base::Result<Lease> acquireWriter(const base::Context& ctx);
  // Takes note of a write's outcome (err empty: it succeeded).
  void noteWrite(const base::Error& err);
  base::Status flushHits();
  base::Time now() const { return now_ ? now_() : base::Now(); }

  std::shared_ptr<Pool> writer_;
  std::shared_ptr<Pool> reader_;
  std::shared_ptr<Stall> stall_;  // PostgreSQL only
  StatementBound statementBound_;  // PostgreSQL only
  database::Dialect dialect_;
  std::string path_;
  std::atomic<hitBatch*> hits_{nullptr};
  std::unique_ptr<hitBatch> hits_owner_;
  std::function<base::Time()> now_;
  std::unique_ptr<recordQueue> records_;
  // SQLite only. A write that finds the file locked waits up to the busy
  // time-out; while another process keeps it locked every write would pay
  // that again, and the writes queued for the one writer connection would
  // pay it one after another. So once a write has failed, writes wait only
  // briefly for the lock, until one succeeds.
  struct writeOutage;
  std::unique_ptr<writeOutage> writes_;
  // Rows of cache hits kept in memory; every write below that changes an
  // artifact row drops its entry once committed.
  std::unique_ptr<artifactIndex> index_ = std::make_unique<artifactIndex>(ArtifactIndexLimits{});
  // Metadata rows and dates of hits kept in memory; every write below that
  // changes one drops its entry once committed.
  keptMetadataRows<MetadataCacheEntry> metadataRows_{MetadataIndexLimits{}};
  keptMetadataRows<MetadataDate> metadataDates_{MetadataIndexLimits{}};
  void dropMetadataRow(std::string_view ecosystem, std::string_view name);
};

using DBPtr = std::unique_ptr<DB>;

// Opens an existing or new SQLite database; creates no tables.
base::Result<DBPtr> Open(const std::string& path);
// Opens and pings a PostgreSQL pool; creates no tables.
base::Result<DBPtr> OpenPostgres(const std::string& url, const PostgresLimits& limits = {});
// A new SQLite database with the whole schema (any file at the path removed).
base::Result<DBPtr> Create(const std::string& path);
base::Result<DBPtr> OpenOrCreate(const std::string& path);
base::Result<DBPtr> OpenPostgresOrCreate(const std::string& url, const PostgresLimits& limits = {});

// Every spelling under which rows of one ecosystem may be stored, and the
// "p.ecosystem IN (?, …)" condition over them (or over another column) for
// listing queries.
std::vector<std::string> ecosystemSpellings(std::string_view ecosystem);
std::pair<std::string, Args> ecosystemFilter(std::string_view ecosystem, std::string_view column = "p.ecosystem");

// Queues a path for deletion (again: its wait restarts) through ex.
base::Status queuePendingDelete(Execer& ex, std::string_view path, base::Time now);

// The migration names in the order they run.
std::vector<std::string> MigrationNames();

// The signed advisory-lock key of a lock name.
int64_t lockKey(std::string_view name);

// Reader pool size for a number of usable processors: 2 to 8.
int readerPoolSize(int processors);

}  // namespace tarnwick::database
