/*
 * Opens the metadata database handle on SQLite or PostgreSQL and routes its statements: writes and
 * transactions lease a connection from the writer pool, reads from the reader pool. On a SQLite
 * file, Open pairs a one-connection writer pool with a separate read-only pool; an in-memory
 * database reads through the writer. OpenPostgres uses a single shared pool and sets a stall probe
 * that reconnects into it. Each SQLite write reports its outcome to noteWrite, whose outage flag
 * acquireWriter passes to the connection and CheckWrites re-tests with a brief Begin. Statements
 * written with "?" are renumbered to "$n" only for PostgreSQL.
 */
#include "store/database/db.h"

#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "identity/purl/ecosystem.h"
#include "store/database/hits.h"
#include "store/database/record_queue.h"

namespace tarnwick::database {
namespace {

// An empty path counts as in-memory too. Such paths get no directory created and no reader pool of
// their own.
bool inMemoryPath(std::string_view path) {
  return path.empty() || path.find(":memory:") != std::string_view::npos ||
         path.find("mode=memory") != std::string_view::npos;
}

int usableProcessors() {
  cpu_set_t set;
  // With pid 0 this is the set of CPUs the calling thread may run on, which can be smaller than
  // the machine's. On failure it falls back to hardware_concurrency, floored at 1 because that may
  // report 0.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Placeholders are numbered in the order they appear: "a = ? AND b = ?" becomes "a = $1 AND b =
// $2".
std::string rebind(bool postgres, std::string_view sql) {
  if (!postgres || sql.find('?') == std::string_view::npos) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// Calls run with the statement as the connection takes it. SQLite's text
// goes through as it is, without a copy per statement; only PostgreSQL's
// placeholders need rewriting.
template <typename Run>
auto withRebound(bool postgres, std::string_view sql, Run run) {
  // On the fast path the caller's view is passed without allocating. Otherwise the rewritten text
  // lives in this frame, so it outlives run.
  if (!postgres || sql.find('?') == std::string_view::npos) return run(sql);
  const std::string text = rebind(true, sql);
  return run(std::string_view(text));
}

}  // namespace

// For example, 1 usable processor gives 2 readers and 12 give 8.
int readerPoolSize(int processors) { return std::clamp(processors, 2, 8); }

// failing is read without the lock on every write. mu guards err and serialises the transitions
// into and out of an outage.
struct DB::writeOutage {
  std::atomic<bool> failing{false};
  std::mutex mu;
  base::Error err;  // the failure that began the outage
};

// ---- opening ----

base::Result<DBPtr> Open(const std::string& path) {
  // A bare filename has an empty parent, so nothing is created for it.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && dir != "." && dir != "/" && !inMemoryPath(path)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) {
      std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
      // A failed chmod is ignored; only a failed create_directories aborts the open.
      ec.clear();
    }
    if (ec) return base::Fail(base::Error::New(ec.message()), "creating database directory");
  }
  DBPtr db(new DB());
  // With max_open 1, every write and transaction in the process queues for the same connection.
  db->writer_ = std::make_shared<Pool>([path](const base::Context&) { return OpenSQLiteConn(path, false); },
                                       PoolSettings{.max_open = 1, .max_idle = 1});
  // Ping: the first connection applies the writer's settings, which fails
  // for a file that is not a database.
  if (auto ping = db->writer_->Acquire(); !ping) {
    (void)db->writer_->Close();
    return base::Fail(ping.error(), "opening database");
  }
  // The reader defaults to the writer, so in-memory reads see the data the writer connection
  // holds.
  db->reader_ = db->writer_;
  db->dialect_ = std::string(kSQLite);
  db->path_ = path;
  db->records_ = std::make_unique<recordQueue>();
  // records_ and writes_ are only set here. On PostgreSQL they stay null, and the outage logic in
  // acquireWriter, noteWrite and CheckWrites does nothing.
  db->writes_ = std::make_unique<DB::writeOutage>();
  if (!inMemoryPath(path)) {
    int n = readerPoolSize(usableProcessors());
    db->reader_ = std::make_shared<Pool>([path](const base::Context&) { return OpenSQLiteConn(path, true); },
                                         PoolSettings{.max_open = n, .max_idle = n});
  }
  return db;
}

base::Result<DBPtr> OpenPostgres(const std::string& url, const PostgresLimits& limits) {
  if (auto st = CheckPostgresURL(url); !st) return base::Fail(st.error(), "opening postgres database");
  DBPtr db(new DB());
  // The bound is shared by the connection factory and the probe, so withoutStatementBound's lift
  // count is seen by every connection they open.
  db->statementBound_ = std::make_shared<StatementBoundState>(
      std::chrono::duration_cast<std::chrono::milliseconds>(limits.Statement).count());
  db->stall_ = std::make_shared<Stall>();
  db->writer_ = std::make_shared<Pool>(
      [url, connect = limits.Connect, bound = db->statementBound_, stall = db->stall_](const base::Context& ctx) {
        return OpenPostgresConn(ctx, url, connect, bound, stall);
      },
      PoolSettings{.max_open = 32,
                   .max_idle = 32,
                   .idle_timeout = 5 * base::Minute,
                   .max_lifetime = 30 * base::Minute,
                   .wait = limits.PoolWait,
                   .stall = db->stall_});
  // The probe holds neither the stall nor the pool, which end with the
  // handle: it stops before they do.
  db->stall_->SetProbe([url, connect = limits.Connect, bound = db->statementBound_,
                        stall = std::weak_ptr<Stall>(db->stall_),
                        pool = std::weak_ptr<Pool>(db->writer_)](const base::Context& ctx) -> base::Status {
    // Both weak pointers are locked per probe. Once the handle has released them, the probe fails
    // with ErrPoolClosed instead of keeping them alive.
    auto s = stall.lock();
    auto p = pool.lock();
    if (!s || !p) return base::Fail(ErrPoolClosed);
    auto conn = OpenPostgresConn(ctx, url, connect, bound, s);
    if (!conn) return base::Fail(conn.error());
    // The new connection must answer SELECT 1 before the pool adopts it.
    if (auto r = (*conn)->Query(ctx, "SELECT 1", {}); !r) return base::Fail(r.error());
    p->Adopt(std::move(*conn));
    return base::Ok();
  });
  if (auto ping = db->writer_->Acquire(); !ping) {
    (void)db->writer_->Close();
    return base::Fail(ping.error(), "connecting to postgres");
  }
  // PostgreSQL serves reads and writes from the same pool.
  db->reader_ = db->writer_;
  db->dialect_ = std::string(kPostgres);
  return db;
}

DB::~DB() { (void)Close(); }

base::Status DB::withoutStatementBound(const std::function<base::Status()>& fn) {
  // With no bound, or a non-positive one, there is nothing to lift.
  if (!statementBound_ || statementBound_->configured_ms <= 0) return fn();
  struct lift {
    std::atomic<int>& lifts;
    explicit lift(std::atomic<int>& l) : lifts(l) { lifts.fetch_add(1); }
    ~lift() { lifts.fetch_sub(1); }
  } lifted(statementBound_->lifts);
  return fn();
}

base::Status DB::closePools() {
  // Probing stops first, so no probe adopts a connection into a pool that is closing.
  if (stall_) stall_->StopProbing();
  base::Status readerSt = base::Ok();
  // When the reader is the writer, it is closed once, below.
  if (reader_ && reader_ != writer_) readerSt = reader_->Close();
  base::Status writerSt = writer_ ? writer_->Close() : base::Ok();
  // A writer error takes precedence; the reader's error is returned only when the writer closed
  // cleanly.
  if (!writerSt) return writerSt;
  return readerSt;
}

// ---- statements ----

std::string DB::Rebind(std::string_view sql) const { return rebind(IsPostgres(), sql); }

base::Result<int64_t> DB::Exec(std::string_view sql, const Args& args) {
  return ExecContext(base::Context(), sql, args);
}

base::Result<int64_t> DB::ExecContext(const base::Context& ctx, std::string_view sql, const Args& args) {
  auto conn = acquireWriter(ctx);
  if (!conn) return base::Fail(conn.error());
  auto n = withRebound(IsPostgres(), sql, [&](std::string_view q) { return (*conn)->Exec(ctx, q, args); });
  // conn is still held here, so outcomes are noted in the order the writes ran.
  noteWrite(n ? base::Error{} : n.error());
  return n;
}

base::Status DB::ExecScript(std::string_view sql) {
  auto conn = acquireWriter(base::Context());
  if (!conn) return base::Fail(conn.error());
  auto st = (*conn)->ExecScript(sql);
  noteWrite(base::ErrorOf(st));
  return st;
}

base::Result<Lease> DB::acquireWriter(const base::Context& ctx) {
  auto conn = writer_->Acquire(ctx);
  // While an outage is on, the connection is told not to wait for another process's lock.
  if (conn && writes_) (*conn)->WaitWhenLocked(!writes_->failing.load(std::memory_order_acquire));
  return conn;
}

// Called with the writer connection still leased, so notes are taken in the
// order the writes ran.
void DB::noteWrite(const base::Error& err) {
  if (!writes_) return;
  if (!err) {
    if (!writes_->failing.load(std::memory_order_acquire)) return;
    std::lock_guard g(writes_->mu);
    writes_->failing.store(false, std::memory_order_release);
    writes_->err = {};
    return;
  }
  // A statement the database refused says nothing about the lock.
  if (!base::Is(err, ErrUnavailable) || writes_->failing.load(std::memory_order_acquire)) return;
  std::lock_guard g(writes_->mu);
  writes_->err = err;
  writes_->failing.store(true, std::memory_order_release);
}

base::Status DB::CheckWrites(const base::Context& ctx) {
  if (!writes_ || !writes_->failing.load(std::memory_order_acquire)) return base::Ok();
  // Bounded, as the writer connection may be busy with a long transaction
  // of this process; the answer then stays as it was.
  auto [brief, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
  // Begin passes its outcome to noteWrite, so a success here also ends the outage.
  const bool wrote = Begin(brief).has_value();  // the transaction is rolled back at once
  cancel();
  if (wrote) return base::Ok();
  std::lock_guard g(writes_->mu);
  // Another write may have ended the outage while this check was probing.
  if (!writes_->failing.load(std::memory_order_acquire)) return base::Ok();
  return base::Fail(base::Wrap(writes_->err, "writing"));
}

base::Result<Row> DB::Get(std::string_view sql, const Args& args) { return GetContext(base::Context(), sql, args); }

base::Result<Row> DB::GetContext(const base::Context& ctx, std::string_view sql, const Args& args) {
  return FirstRow(SelectContext(ctx, sql, args));
}

base::Result<Rows> DB::Select(std::string_view sql, const Args& args) {
  return SelectContext(base::Context(), sql, args);
}

base::Result<Rows> DB::SelectContext(const base::Context& ctx, std::string_view sql, const Args& args) {
  // Reads skip acquireWriter and noteWrite, so they neither wait on nor change the outage state.
  auto conn = reader_->Acquire(ctx);
  if (!conn) return base::Fail(conn.error());
  return withRebound(IsPostgres(), sql, [&](std::string_view q) { return (*conn)->Query(ctx, q, args); });
}

base::Result<Tx> DB::Begin(const base::Context& ctx) {
  auto conn = acquireWriter(ctx);
  if (!conn) return base::Fail(conn.error());
  // IMMEDIATE takes SQLite's write lock at the start, so a transaction that
  // reads before it writes never fails half-way against another process.
  auto st = (*conn)->ExecScript(IsPostgres() ? "BEGIN" : "BEGIN IMMEDIATE");
  noteWrite(base::ErrorOf(st));
  if (!st) return base::Fail(st.error());
  // The Tx keeps the writer lease until Commit or Rollback returns it; on SQLite, other writes
  // wait for the pool meanwhile.
  return Tx(std::move(*conn), IsPostgres());
}

PoolStats DB::WriterStats() const { return PoolStats{writer_->OpenCount(), writer_->IdleCount()}; }

base::Result<int64_t> Tx::Exec(std::string_view sql, const Args& args) {
  // Transaction statements run with a default Context, so no caller deadline applies to them.
  return withRebound(postgres_, sql, [&](std::string_view q) { return lease_->Exec(base::Context(), q, args); });
}

base::Result<Rows> Tx::Select(std::string_view sql, const Args& args) {
  return withRebound(postgres_, sql, [&](std::string_view q) { return lease_->Query(base::Context(), q, args); });
}

base::Status Tx::ExecScript(std::string_view sql) { return lease_->ExecScript(sql); }

base::Result<Row> Tx::Get(std::string_view sql, const Args& args) { return FirstRow(Select(sql, args)); }

base::Status Tx::Commit() {
  // open_ is cleared before committing, so the destructor's Rollback does nothing even when the
  // COMMIT fails.
  if (!open_) return base::Fail("sql: transaction has already been committed or rolled back");
  open_ = false;
  auto st = lease_->Commit();
  // A COMMIT that failed may leave the transaction open: SQLite's on a
  // locked file, PostgreSQL's when the statement was never sent. It is
  // ended here, or else the session goes, which ends it on the server;
  // either way what the caller is told is what the database holds.
  if (!st && !lease_->Idle() && (lease_->Broken() || !lease_->ExecScript("ROLLBACK"))) lease_.MarkBad();
  lease_.Return();
  return st;
}

void Tx::Rollback() {
  if (!open_) return;
  open_ = false;
  // A connection whose ROLLBACK failed is marked bad rather than pooled with a transaction
  // possibly still open.
  if (!lease_->ExecScript("ROLLBACK")) lease_.MarkBad();
  lease_.Return();
}

base::Status DB::OptimizeForBulkWrites() {
  if (IsPostgres()) return base::Ok();
  // A negative cache_size is in KiB, about 64 MB here. synchronous OFF skips syncing to disk.
  return ExecScript("PRAGMA synchronous = OFF;\nPRAGMA journal_mode = WAL;\nPRAGMA cache_size = -64000;");
}

base::Status DB::OptimizeForReads() {
  if (IsPostgres()) return base::Ok();
  return ExecScript("PRAGMA synchronous = NORMAL;\nPRAGMA journal_mode = WAL;");
}

// ---- ecosystems ----

std::vector<std::string> ecosystemSpellings(std::string_view ecosystem) {
  // The given spelling comes first, then its PURL type and the ecosystem that type maps back to.
  // Each is added only when non-empty and not already present, so the result has one to three
  // entries.
  std::vector<std::string> out{std::string(ecosystem)};
  std::string type = purl::EcosystemToPURLType(ecosystem);
  std::string name = purl::PURLTypeToEcosystem(type);
  for (std::string* s : {&type, &name}) {
    if (!s->empty() && std::find(out.begin(), out.end(), *s) == out.end()) out.push_back(std::move(*s));
  }
  return out;
}

// For example, two spellings give "p.ecosystem IN (?, ?)" with two args. column is pasted into the
// SQL as it stands, not bound, and the "?" placeholders rely on the handle's rebinding for
// PostgreSQL.
std::pair<std::string, Args> ecosystemFilter(std::string_view ecosystem, std::string_view column) {
  std::string cond = std::string(column) + " IN (";
  Args args;
  for (std::string& s : ecosystemSpellings(ecosystem)) {
    if (!args.empty()) cond += ", ";
    cond += '?';
    args.emplace_back(std::move(s));
  }
  cond += ')';
  return {std::move(cond), std::move(args)};
}

}  // namespace tarnwick::database
