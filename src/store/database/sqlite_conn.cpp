// SQLite connections: WAL, a busy time-out, and a cache of prepared
// statements per connection so repeated lookups skip the parser.
#include <pthread.h>
#include <sqlite3.h>

#include <array>

#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

#include "store/database/sql.h"

namespace tarnwick::database {
namespace {

// How long a statement waits for a lock another process holds on the file.
constexpr int kBusyTimeoutMs = 5000;
// How long it waits once writes have been failing for want of that lock:
// long enough to slip between the short transactions of another process
// sharing the file (a mirror run writes one per file), short enough that a
// request making several writes during a long hold answers in about one
// busy time-out.
constexpr int kLockedBusyTimeoutMs = 100;

class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override {
    for (auto& [_, p] : cache_) sqlite3_finalize(p.st);
    sqlite3_close_v2(db_);
  }

  base::Result<int64_t> Exec(const base::Context& ctx, std::string_view sql, const Args& args) override {
    auto p = statement(ctx, sql, args);
    if (!p) return base::Fail(p.error());
    sqlite3_stmt* st = (*p)->st;
    Reset reset{st};
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return base::Fail(lastError());
    }
    return static_cast<int64_t>(sqlite3_changes64(db_));
  }

  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const Args& args) override {
    auto p = statement(ctx, sql, args);
    if (!p) return base::Fail(p.error());
    prepared& pr = **p;
    sqlite3_stmt* st = pr.st;
    Reset reset{st};
    Rows rows;
    bool named = false;
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return base::Fail(lastError());
      int n = sqlite3_column_count(st);
      if (!named) {
        refreshNames(pr, n);
        named = true;
      }
      std::vector<Row::Cell> cells;
      cells.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL:
            cells.emplace_back();
            break;
          case SQLITE_INTEGER:
            cells.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, i)));
            break;
          case SQLITE_FLOAT:
            cells.emplace_back(sqlite3_column_double(st, i));
            break;
          default: {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            cells.emplace_back(std::string(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(st, i))));
          }
        }
      }
      rows.emplace_back(pr.names, std::move(cells));
    }
    return rows;
  }

  base::Status ExecScript(std::string_view sql) override {
    std::string text(sql);
    char* msg = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string m = msg ? msg : sqlite3_errmsg(db_);
      sqlite3_free(msg);
      // A BEGIN IMMEDIATE that finds the file locked is an unavailable
      // database like any statement that does.
      return base::Fail(classified(base::Error::New(m)));
    }
    return base::Ok();
  }

  bool Broken() const override { return false; }
  bool Idle() const override { return sqlite3_get_autocommit(db_) != 0; }

  void WaitWhenLocked(bool wait) override {
    if (wait == waits_) return;
    sqlite3_busy_timeout(db_, wait ? kBusyTimeoutMs : kLockedBusyTimeoutMs);
    waits_ = wait;
  }

 private:
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  };

  // A prepared statement and the column names of its rows, which every
  // row of every run shares: most lookups would otherwise build the same
  // list again per query.
  struct prepared {
    sqlite3_stmt* st = nullptr;
    std::shared_ptr<const std::vector<std::string>> names;
  };

  // Keeps the names while the statement still yields them (a re-prepared
  // statement of "SELECT *" may not after a schema change).
  static void refreshNames(prepared& p, int n) {
    if (p.names && p.names->size() == static_cast<size_t>(n)) {
      bool same = true;
      for (int i = 0; i < n && same; ++i) same = (*p.names)[static_cast<size_t>(i)] == sqlite3_column_name(p.st, i);
      if (same) return;
    }
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(p.st, i));
    p.names = std::move(names);
  }

  // Looked up by the caller's text as it is: no key is built per statement.
  // Statement texts are long (hundreds of bytes) and few; their length and
  // the words at either end tell them apart, so a lookup hashes a few words
  // rather than the whole text. Texts that tie only share a bucket, where
  // the whole text is compared.
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      constexpr size_t kEnd = 32;
      if (s.size() <= 2 * kEnd) return std::hash<std::string_view>{}(s);
      const size_t ends = std::hash<std::string_view>{}(s.substr(0, kEnd)) * 31 +
                          std::hash<std::string_view>{}(s.substr(s.size() - kEnd));
      return ends ^ (s.size() * 0x9e3779b97f4a7c15ULL);
    }
  };

  base::Error lastError() const { return classified(base::Error::New(sqlite3_errmsg(db_))); }

  base::Error classified(base::Error err) const {
    switch (sqlite3_errcode(db_) & 0xff) {
      // The file is locked by another process past the busy time-out, or
      // cannot be read or opened: nothing is wrong with the statement.
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
      case SQLITE_IOERR:
      case SQLITE_CANTOPEN:
        return base::Errorf("{}: {}", ErrUnavailable, err);
      default:
        return err;
    }
  }

  base::Result<prepared*> statement(const base::Context& ctx, std::string_view sql, const Args& args) {
    if (auto err = ctx.Err()) return base::Fail(err);
    prepared* p = nullptr;
    if (auto it = cache_.find(sql); it != cache_.end()) {
      p = &it->second;
    } else {
      sqlite3_stmt* fresh = nullptr;
      if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &fresh,
                             nullptr) != SQLITE_OK) {
        return base::Fail(lastError());
      }
      if (fresh == nullptr) return base::Fail("empty statement");
      p = &cache_.emplace(std::string(sql), prepared{fresh, nullptr}).first->second;
    }
    sqlite3_stmt* st = p->st;
    if (sqlite3_bind_parameter_count(st) != static_cast<int>(args.size())) {
      return base::Failf("sql: expected {} arguments, got {}", sqlite3_bind_parameter_count(st), args.size());
    }
    for (size_t i = 0; i < args.size(); ++i) {
      int idx = static_cast<int>(i) + 1;
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              return sqlite3_bind_null(st, idx);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return sqlite3_bind_int64(st, idx, v);
            } else if constexpr (std::is_same_v<T, double>) {
              return sqlite3_bind_double(st, idx, v);
            } else if constexpr (std::is_same_v<T, bool>) {
              return sqlite3_bind_int(st, idx, v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
              // The arguments outlive the run: every caller resets the
              // statement, clearing its bindings, before it returns. So the
              // engine reads the text in place instead of copying it.
              // A view of nothing may carry no pointer, which would bind NULL.
              return sqlite3_bind_text64(st, idx, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
            } else if constexpr (std::is_same_v<T, base::Time>) {
              std::string s = FormatSQLiteTime(v, false);
              return sqlite3_bind_text64(st, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
              std::string s = FormatSQLiteTime(v.time, true);
              return sqlite3_bind_text64(st, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
          },
          args[i].rep());
      if (rc != SQLITE_OK) {
        sqlite3_clear_bindings(st);
        return base::Fail(lastError());
      }
    }
    return p;
  }

  sqlite3* db_;
  bool waits_ = true;
  std::unordered_map<std::string, prepared, textHash, std::equal_to<>> cache_;
};

// SQLite's mutexes, made adaptive. Every read transaction of every
// connection to one database takes the same process-wide mutex twice (around
// the shared-memory read lock), for a few hundred nanoseconds each time. With
// the library's plain mutexes a thread that finds it held goes to sleep in
// the kernel at once and must be woken again, which under concurrent cache
// hits cost more than the lookups themselves; an adaptive mutex spins for
// about as long as such a hold lasts before it sleeps.
struct adaptiveMutex {
  pthread_mutex_t m;
};

pthread_mutex_t* native(sqlite3_mutex* p) { return &reinterpret_cast<adaptiveMutex*>(p)->m; }

void initMutex(adaptiveMutex* a, int kind) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, kind);
  pthread_mutex_init(&a->m, &attr);
  pthread_mutexattr_destroy(&attr);
}

// The static mutexes live as long as the process; the library asks for each
// by its number and must get the same one every time.
constexpr int kFirstStatic = SQLITE_MUTEX_STATIC_MAIN;
constexpr int kStaticCount = 16;
std::array<adaptiveMutex, kStaticCount> staticMutexes;

// The library may call this again, from several threads at once, while it
// starts; the static mutexes are set up once, and never again while held.
int mutexInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto& a : staticMutexes) initMutex(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
  });
  return SQLITE_OK;
}

int mutexEnd() { return SQLITE_OK; }

sqlite3_mutex* mutexAlloc(int id) {
  if (id == SQLITE_MUTEX_FAST || id == SQLITE_MUTEX_RECURSIVE) {
    auto* a = new (std::nothrow) adaptiveMutex;
    if (a == nullptr) return nullptr;
    initMutex(a, id == SQLITE_MUTEX_RECURSIVE ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ADAPTIVE_NP);
    return reinterpret_cast<sqlite3_mutex*>(a);
  }
  const int i = id - kFirstStatic;
  if (i < 0 || i >= kStaticCount) return nullptr;
  return reinterpret_cast<sqlite3_mutex*>(&staticMutexes[static_cast<size_t>(i)]);
}

void mutexFree(sqlite3_mutex* p) {
  auto* a = reinterpret_cast<adaptiveMutex*>(p);
  if (a >= staticMutexes.data() && a < staticMutexes.data() + kStaticCount) return;
  pthread_mutex_destroy(&a->m);
  delete a;
}

void mutexEnter(sqlite3_mutex* p) { pthread_mutex_lock(native(p)); }
int mutexTry(sqlite3_mutex* p) { return pthread_mutex_trylock(native(p)) == 0 ? SQLITE_OK : SQLITE_BUSY; }
void mutexLeave(sqlite3_mutex* p) { pthread_mutex_unlock(native(p)); }
// Only a debugging build of the library asks these; "unknown" is true.
int mutexHeld(sqlite3_mutex*) { return 1; }
int mutexNotheld(sqlite3_mutex*) { return 1; }

const sqlite3_mutex_methods kAdaptiveMutexes = {mutexInit, mutexEnd,   mutexAlloc, mutexFree,   mutexEnter,
                                                mutexTry,  mutexLeave, mutexHeld,  mutexNotheld};

// Both settings can only be made before the library starts; a library
// already started by someone else keeps its own, which is only slower.
// SQLite also keeps process-wide memory statistics by default, which puts
// one global mutex around every allocation of every connection; nothing
// here reads them.
void configureSQLiteOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)sqlite3_config(SQLITE_CONFIG_MUTEX, &kAdaptiveMutexes);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenSQLiteConn(const std::string& path, bool reader) {
  configureSQLiteOnce();
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::Fail(msg);
  }
  auto conn = std::make_unique<SQLiteConn>(db);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  const char* setup = reader ? "PRAGMA query_only = ON;"
                             : "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                               // Savepoint journals only undo part of an open
                               // transaction, never survive it: memory serves.
                               "PRAGMA temp_store = MEMORY; "
                               // A checkpoint syncs the log and the database
                               // file and copies every page the log holds; at
                               // the default 1000 pages a stream of recordings
                               // (some 17 pages each) paid one every 60 rows.
                               // Four times the span syncs a quarter as often
                               // and copies a page rewritten within it once.
                               "PRAGMA wal_autocheckpoint = 4000;";
  if (auto st = conn->ExecScript(setup); !st) return base::Fail(st.error());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace tarnwick::database
