#pragma once
// The metadata database: one handle per process, on SQLite (a file, or an
// in-memory database) or PostgreSQL (shared by a fleet of instances). Every
// write and transaction goes through the writer pool; reads go through the
// reader pool, which for a SQLite file is a read-only pool of its own so reads
// never queue behind the single writer connection.
#include <atomic>
#include <functional>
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
#include "store/database/records.h"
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

  base::Status OptimizeForBulkWrites();
  base::Status OptimizeForReads();

  // ---- schema ----
  base::Status CreateSchema();
  base::Status MigrateSchema();
  base::Result<int64_t> SchemaVersion();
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
  base::Status RecordCachedArtifact(const Package& pkg, const Version& ver, const Artifact& art);
  base::Status SetVersionPublishedAt(std::string_view versionPURL, std::string_view packagePURL,
                                     base::Time publishedAt);
  base::Status RecordArtifactHit(std::string_view versionPURL, std::string_view filename);
  base::Result<bool> ClearArtifactCache(std::string_view versionPURL, std::string_view filename,
                                        std::string_view storagePath);

  // The clock the handle stamps rows with; tests replace it.
  void SetClock(std::function<base::Time()> now) { now_ = std::move(now); }

 private:
  friend base::Result<std::unique_ptr<DB>> Open(const std::string& path);
  friend base::Result<std::unique_ptr<DB>> OpenPostgres(const std::string& url);
  friend struct Internals;
  DB() = default;

  using PreStep = std::function<base::Status(Execer&)>;
  base::Status recordArtifact(const Artifact& art, const PreStep& pre, const base::Error& pushedSlotErr);
  base::Result<bool> tryRecordArtifact(const Artifact& art, const PreStep& pre, const base::Error& pushedSlotErr);
  base::Status closePools();
  base::Status flushHits();
  base::Time now() const { return now_ ? now_() : base::Now(); }

  std::shared_ptr<Pool> writer_;
  std::shared_ptr<Pool> reader_;
  database::Dialect dialect_;
  std::string path_;
  std::atomic<hitBatch*> hits_{nullptr};
  std::unique_ptr<hitBatch> hits_owner_;
  std::function<base::Time()> now_;
};

using DBPtr = std::unique_ptr<DB>;

// Opens an existing or new SQLite database; creates no tables.
base::Result<DBPtr> Open(const std::string& path);
// Opens and pings a PostgreSQL pool; creates no tables.
base::Result<DBPtr> OpenPostgres(const std::string& url);
// A new SQLite database with the whole schema (any file at the path removed).
base::Result<DBPtr> Create(const std::string& path);
base::Result<DBPtr> OpenOrCreate(const std::string& path);
base::Result<DBPtr> OpenPostgresOrCreate(const std::string& url);

// Every spelling under which rows of one ecosystem may be stored, and the
// "p.ecosystem IN (?, …)" condition over them for listing queries.
std::vector<std::string> ecosystemSpellings(std::string_view ecosystem);
std::pair<std::string, Args> ecosystemFilter(std::string_view ecosystem);

// The migration names in the order they run.
std::vector<std::string> MigrationNames();

// The signed advisory-lock key of a lock name.
int64_t lockKey(std::string_view name);

// Reader pool size for a number of usable processors: 2 to 8.
int readerPoolSize(int processors);

}  // namespace tarnwick::database
