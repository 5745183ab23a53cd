#pragma once
// The thin SQL access layer under the metadata database: bound values, result
// rows read by column name, connections of either engine, a pool with open and
// idle limits, and transactions. The engine headers stay inside the .cpp files.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace tarnwick::database {

// "sqlite" or "postgres"; anything but "postgres" behaves as SQLite.
using Dialect = std::string;
inline constexpr std::string_view kPostgres = "postgres";
inline constexpr std::string_view kSQLite = "sqlite";

// The "no rows" answer of a single-row read.
inline const base::Error ErrNoRows = base::Error::New("sql: no rows in result set");

// A point in time written with the server's local zone (created_at and
// updated_at); a plain base::Time argument is written in UTC.
struct LocalTime {
  base::Time time;
};

// One bound parameter. Every value reaches the engine as a parameter, never
// as part of the statement text.
class Arg {
 public:
  using Rep =
      std::variant<std::monostate, int64_t, double, bool, std::string, base::Time, LocalTime, std::string_view>;
  Arg() = default;
  Arg(std::nullptr_t) {}
  Arg(int v) : v_(int64_t{v}) {}
  Arg(int64_t v) : v_(v) {}
  Arg(double v) : v_(v) {}
  Arg(bool v) : v_(v) {}
  Arg(const char* v) : v_(std::string(v)) {}
  Arg(std::string v) : v_(std::move(v)) {}
  Arg(std::string_view v) : v_(std::string(v)) {}
  // The zero time ("unknown") is stored as NULL and reads back as zero.
  Arg(base::Time v) {
    if (!v.IsZero()) v_ = v;
  }
  Arg(LocalTime v) {
    if (!v.time.IsZero()) v_ = v;
  }
  template <typename T>
  Arg(const std::optional<T>& v) {
    if (v) *this = Arg(*v);
  }
  // Text bound without a copy of its own, for a caller that keeps it alive
  // until the statement has run: a lookup on every request binds its keys
  // straight from the caller's strings.
  static Arg Borrowed(std::string_view v) {
    Arg a;
    a.v_.emplace<std::string_view>(v);
    return a;
  }
  const Rep& rep() const { return v_; }

 private:
  Rep v_;
};
using Args = std::vector<Arg>;

// One result row; columns are looked up by name. SQLite hands over typed
// cells, PostgreSQL text; the accessors convert either.
class Row {
 public:
  using Cell = std::variant<std::monostate, int64_t, double, std::string>;
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells)
      : names_(std::move(names)), cells_(std::move(cells)) {}

  bool IsNull(std::string_view col) const;
  std::optional<std::string> Text(std::string_view col) const;
  std::string TextOr(std::string_view col, std::string_view fallback = {}) const;
  // As Text, moving a text cell out of the row rather than copying it, for
  // a reader that takes each column once; the cell is left empty.
  std::optional<std::string> TakeText(std::string_view col);
  std::optional<int64_t> Int(std::string_view col) const;
  std::optional<double> Double(std::string_view col) const;
  bool Bool(std::string_view col) const;
  // NULL (and text that is no time) reads as none.
  std::optional<base::Time> Time(std::string_view col) const;
  // The first column, for one-column results.
  const Cell& First() const;
  std::optional<int64_t> FirstInt() const;
  size_t Size() const { return cells_.size(); }

 private:
  const Cell* find(std::string_view col) const;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Cell> cells_;
};
using Rows = std::vector<Row>;

// The first row of a result; ErrNoRows when there is none.
base::Result<Row> FirstRow(base::Result<Rows> rows);

// Time text in the database: SQLite keeps "2006-01-02 15:04:05.999999999
// -0700 MST"; PostgreSQL gets the wall-clock digits with an offset that its
// TIMESTAMP columns drop. The reader accepts every form either engine gives
// back (and a trailing " m=..." note of a monotonic reading).
std::string FormatSQLiteTime(base::Time t, bool local);
std::string FormatPostgresTime(base::Time t, bool local);
std::optional<base::Time> ParseDBTime(std::string_view s);

// One connection of either engine. Used by one thread at a time (the pool
// hands it out exclusively).
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs a statement; the number of rows it changed.
  virtual base::Result<int64_t> Exec(const base::Context& ctx, std::string_view sql, const Args& args) = 0;
  virtual base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const Args& args) = 0;
  // Several statements without parameters, sent in one call.
  virtual base::Status ExecScript(std::string_view sql) = 0;
  // Ends the open transaction. A transaction the server has already
  // rolled back (one of its statements failed) is a failure, never success.
  virtual base::Status Commit() { return ExecScript("COMMIT"); }
  // True once the session is unusable; the pool then closes it.
  virtual bool Broken() const = 0;
  // False while a transaction is open on the session, or one that failed
  // was not ended: the pool never hands such a session to the next caller,
  // whose statements would run inside it, unseen by everyone else and lost
  // when the session closes.
  virtual bool Idle() const { return true; }
  // A statement whose caller stopped waiting for it may still be running:
  // true until Settle has stopped it and read its answer, when the session
  // can be used again. The pool settles such a session apart from the
  // caller, who has its answer already.
  virtual bool Unsettled() const { return false; }
  // Settles what Unsettled says, within the session's own bounds; the
  // session is Broken after it when that could not be done.
  virtual void Settle() {}
  // Whether a statement that finds the database locked by another process
  // waits for the lock up to the busy time-out, or only briefly. Only
  // SQLite waits; it waits the whole time-out unless told otherwise.
  virtual void WaitWhenLocked(bool) {}
  // True when the server has closed the session while it sat idle (a
  // restart, say): known without a round trip, so an idle connection the
  // server has dropped is not handed to a caller only to fail its statement.
  virtual bool Gone() const { return false; }
};
// Opens a connection; ctx bounds the wait for a server that does not answer.
using ConnFactory = std::function<base::Result<std::unique_ptr<Conn>>(const base::Context& ctx)>;

// A server that leaves one wait unanswered past its bound (a stopped host,
// a network partition) will most likely leave the next one so too. Were
// each statement to wait its whole bound all the same, a request that
// touches the database three times would wait three bounds, and one that
// waits for a pooled connection would wait behind statements that cannot
// end. So once a wait has run out, the handle's server is stalled: waits
// already under way end, and new ones fail at once. Callers never probe:
// a probe of its own, on a thread of its own, opens a session and asks it
// one statement, once a second at most, each waiting as long as a
// request's statement may, so a server that is slow but answering (a
// loaded disk, a lossy link) is found as surely as one that is back. The
// first answer from the server, the probe's or any other, ends the stall.
// A request caught by a stall thus pays one bound, however often it
// touches the database.
inline const base::Error ErrStalled = base::Error::New("the server stopped answering");

class Stall {
 public:
  // The least time between two probes.
  static constexpr base::Duration kProbeInterval = base::Second;
  // Opens a session and runs one statement on it, within the handle's
  // bounds, giving the session to the pool when it answers.
  using Probe = std::function<base::Status(const base::Context&)>;

  Stall() = default;
  Stall(const Stall&) = delete;
  Stall& operator=(const Stall&) = delete;
  ~Stall() { StopProbing(); }

  // Set once, before the stall can begin.
  void SetProbe(Probe probe) { probe_ = std::move(probe); }
  // Ends a probe under way (its waits end at once) and any to come.
  void StopProbing();

  // A wait on the server ran past its bound unanswered.
  void Begin();
  // The server answered.
  void End();
  bool Stalled() const { return since_.load(std::memory_order_acquire) != 0; }
  // The latest end of a wait that began at start: none while the server
  // answers or for the probe's own waits, which have their own bounds; the
  // stall's begin for any other.
  std::optional<base::MonoTime> Cutoff(base::MonoTime start) const;
  // Whether a wait on the server may begin: every one while it answers;
  // while it is stalled only the probe's, or every one where there is no
  // probe to find the server back.
  bool Admit() const { return !Stalled() || probing() || !probe_; }

 private:
  bool probing() const;
  void ended();
  void probeUntilAnswered();

  std::atomic<int64_t> since_{0};  // monotonic ns of the stall's begin; 0: none
  Probe probe_;
  std::mutex mu_;
  std::condition_variable cv_;  // the prober stopped, or is told to stop
  bool probeRunning_ = false;
  bool stopped_ = false;
  base::Context probeCtx_;
  std::function<void()> cancelProbe_;
};

struct PoolSettings {
  int max_open = 1;
  int max_idle = 1;
  base::Duration idle_timeout{0};  // zero: kept for ever
  base::Duration max_lifetime{0};  // zero: never retired
  // How long a caller waits for a connection while every one is in use;
  // zero: as long as its context lets it.
  base::Duration wait{0};
  // The server's stall, for engines that can have one: while it lasts, a
  // caller fails at once rather than wait for a connection, which would be
  // one the server does not answer on.
  std::shared_ptr<const Stall> stall;
};

class Pool;

// A connection taken from a pool; it goes back when the lease ends.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept { *this = std::move(o); }
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { Return(); }
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // The pool closes this connection instead of reusing it.
  void MarkBad() { bad_ = true; }
  void Return();

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Conn> conn, base::MonoTime created)
      : pool_(pool), conn_(std::move(conn)), created_(created) {}
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
  base::MonoTime created_{};
  bool bad_ = false;
};

inline const base::Error ErrPoolClosed = base::Error::New("sql: database is closed");
// The database could not be reached or used at all, as opposed to a
// statement it refused: the server is down or restarting, a connection
// broke, or another process holds the SQLite file locked past the busy
// time-out. Requests answer "come back later" rather than a failure of
// their own.
inline const base::Error ErrUnavailable = base::Error::New("database unavailable");
// A COMMIT the server answered by rolling the transaction back, since one
// of its statements had failed: nothing of it was written.
inline const base::Error ErrRolledBack = base::Error::New("sql: transaction rolled back: a statement in it had failed");

class Pool {
 public:
  Pool(ConnFactory factory, PoolSettings settings) : factory_(std::move(factory)), settings_(settings) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, a new one while under the open limit, or the next
  // one given back; ctx and the pool's wait bound the wait. A caller that
  // runs out of either while every connection is in use gets ErrUnavailable:
  // connections that never come back are a database that stopped answering.
  // After a failed connect, callers that would connect wait for the one
  // attempt under way and share its failure.
  base::Result<Lease> Acquire(const base::Context& ctx = base::Context());
  // Takes in a connection opened apart from any caller (the stall's probe)
  // as an idle one; closes it when the pool is full or closed.
  void Adopt(std::unique_ptr<Conn> conn);
  base::Status Close();
  int OpenCount() const;
  int IdleCount() const;
  const PoolSettings& Settings() const { return settings_; }

 private:
  friend class Lease;
  // How often a caller waiting for a connection looks whether the server
  // has stalled meanwhile.
  static constexpr base::Duration kStallLook = std::chrono::milliseconds(100);
  struct Idle {
    std::unique_ptr<Conn> conn;
    base::MonoTime created;
    base::MonoTime idle_since;
  };
  // Gives a connection back: bad ones, and ones that are not idle, are
  // closed. settled: the end of a settle(), counted off.
  void release(std::unique_ptr<Conn> conn, base::MonoTime created, bool bad, bool settled = false);
  // Settles an Unsettled connection on a thread of its own, then gives it
  // back; its slot stays taken meanwhile.
  void settle(std::unique_ptr<Conn> conn, base::MonoTime created);
  bool expired(base::MonoTime created, base::MonoTime now) const;
  // Whether connections ever age out; without it (SQLite's pools) a lease
  // and its return read no clock and look at no idle connection.
  bool ages() const {
    return settings_.idle_timeout > base::Duration::zero() || settings_.max_lifetime > base::Duration::zero();
  }
  // Moves idle connections past their limits into `out` (closed by the
  // caller outside the lock).
  void pruneLocked(base::MonoTime now, std::vector<std::unique_ptr<Conn>>& out);

  ConnFactory factory_;
  PoolSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  int open_ = 0;
  bool closed_ = false;
  int settling_ = 0;  // settles under way, which the pool outlives
  // While the database fails to take connections, one attempt is made at a
  // time and the other callers wait for its outcome: a server that stopped
  // answering keeps every attempt queued, and on its return would first
  // have to work through a backlog that each timed-out caller had
  // lengthened, with new attempts timing out behind it.
  int connecting_ = 0;
  bool connectFailing_ = false;
  uint64_t connectFailures_ = 0;  // failed attempts so far, for waiters to see one end
  base::Error connectError_;      // what the last failed attempt answered
};

// The engines.
base::Result<std::unique_ptr<Conn>> OpenSQLiteConn(const std::string& path, bool reader);
// Checks a PostgreSQL connection URL without connecting.
base::Status CheckPostgresURL(const std::string& url);

// How long PostgreSQL work may wait on the server. A server that stops
// answering (a stuck host, a network partition) would otherwise hold every
// request that touches it for ever.
struct PostgresLimits {
  // Opening a session, its start-up exchange included; a connect_timeout
  // in the URL (or PGCONNECT_TIMEOUT, or a service file) wins.
  base::Duration Connect = 5 * base::Second;
  // One statement: the server's statement_timeout, and on the client the
  // same plus a second's grace, after which an unanswered statement is
  // cancelled and abandoned with its connection. Short enough that a
  // request caught by a stalled server still answers within seconds; work
  // apart from requests gets longer (BackgroundStatements). Session options
  // that set statement_timeout (the URL's, PGOPTIONS) take its place on
  // both sides. Zero: none, and the session keeps the database's or role's
  // setting.
  base::Duration Statement = 5 * base::Second;
  // Waiting for a pooled connection while every one is in use. Zero: none.
  base::Duration PoolWait = 10 * base::Second;
};

// The statement bound of work apart from requests: eviction, retention and
// reclaim passes, stats, backfills. Such work scans whole tables and may
// take longer than a request may wait; the request bound still applies
// when it is the longer one.
inline constexpr int64_t kBackgroundStatementMs = 5 * 60 * 1000;

// Statements run on this thread while one lives take the background bound.
class BackgroundStatements {
 public:
  BackgroundStatements() { ++depth_; }
  ~BackgroundStatements() { --depth_; }
  BackgroundStatements(const BackgroundStatements&) = delete;
  BackgroundStatements& operator=(const BackgroundStatements&) = delete;
  static bool Active() { return depth_ > 0; }

 private:
  static inline thread_local int depth_ = 0;
};

// The statement bound a handle's connections apply. Shared so that schema
// work, which may rightly take longer, can lift it while it runs: unlike a
// handle without a bound, which leaves the session's statement_timeout to
// the database, a lifted one sets it to 0 so that no role's setting cuts
// schema work short. Lifts are counted, so that one ending never restores
// the bound under another still running.
inline constexpr int64_t kStatementBoundLifted = -1;
struct StatementBoundState {
  explicit StatementBoundState(int64_t ms) : configured_ms(ms) {}
  const int64_t configured_ms;  // zero: none
  std::atomic<int> lifts{0};
  // The bound in ms now: the configured one (longer for work apart from
  // requests), or kStatementBoundLifted while schema work runs.
  int64_t Now() const {
    if (configured_ms <= 0) return configured_ms;
    if (lifts.load() > 0) return kStatementBoundLifted;
    return BackgroundStatements::Active() ? std::max(configured_ms, kBackgroundStatementMs) : configured_ms;
  }
};
using StatementBound = std::shared_ptr<StatementBoundState>;

// The statement_timeout that libpq session options (`-c statement_timeout=5s`,
// `--statement-timeout=5000`) set, the last one if several do: none when they
// set none; zero when it is 0 (no bound) or a value the server refuses.
std::optional<base::Duration> OptionsStatementTimeout(std::string_view options);

// How a statement is stopped on the PostgreSQL server once its caller has
// stopped waiting for it: with libpq's own non-blocking cancel calls (libpq
// 17 and later), with a cancel request of ours that carries the key read
// from libpq's private cancel object (only on the versions whose layout is
// known), or not at all, when the session is given up instead.
enum class CancelPath { publicCalls, privateLayout, none };
CancelPath ChooseCancelPath(int libpqVersion, bool hasPublicCalls);

// stall is the handle's, shared by its connections; none gives the
// connection one of its own.
base::Result<std::unique_ptr<Conn>> OpenPostgresConn(const base::Context& ctx, const std::string& url,
                                                     base::Duration connect, StatementBound statement,
                                                     std::shared_ptr<Stall> stall = nullptr);

}  // namespace tarnwick::database
