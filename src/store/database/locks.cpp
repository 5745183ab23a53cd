// Named locks (PostgreSQL session advisory locks, each on a connection of
// its own) and job claims in job_runs.
#include <fmt/format.h>

#include "store/database/db.h"

namespace tarnwick::database {
namespace {

constexpr base::Duration kUnlockTimeout = 10 * base::Second;

// Releases the advisory lock under a deadline of its own, so a lock is
// released even when the caller's context is already cancelled. A failed
// unlock discards the connection: closing the session drops its locks, and
// the connection is never reused while it might still hold one.
void unlock(Lease& conn, int64_t key) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kUnlockTimeout);
  if (!conn->Exec(ctx, "SELECT pg_advisory_unlock($1)", {key})) conn.MarkBad();
  cancel();
}

}  // namespace

int64_t lockKey(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  };
  mix("tarnwick/proxy:");
  mix(name);
  return static_cast<int64_t>(h);
}

base::Status DB::WithLock(const base::Context& ctx, std::string_view name, const std::function<base::Status()>& fn) {
  if (!IsPostgres()) return fn();
  auto conn = writer_->Acquire(ctx);
  if (!conn) return base::Fail(conn.error(), fmt::format("taking connection for lock {}", name));
  int64_t key = lockKey(name);
  if (auto r = (*conn)->Exec(ctx, "SELECT pg_advisory_lock($1)", {key}); !r) {
    return base::Fail(r.error(), fmt::format("taking lock {}", name));
  }
  struct Unlock {
    Lease& conn;
    int64_t key;
    ~Unlock() {
      unlock(conn, key);
      conn.Return();
    }
  } guard{*conn, key};
  return fn();
}

base::Result<HeldLock> DB::TryLock(const base::Context& ctx, std::string_view name) {
  if (!IsPostgres()) return HeldLock{.Acquired = true};
  auto conn = writer_->Acquire(ctx);
  if (!conn) return base::Fail(conn.error(), fmt::format("taking connection for lock {}", name));
  int64_t key = lockKey(name);
  auto row = FirstRow((*conn)->Query(ctx, "SELECT pg_try_advisory_lock($1) AS locked", {key}));
  if (!row) return base::Fail(row.error(), fmt::format("taking lock {}", name));
  if (!row->Bool("locked")) return HeldLock{};
  auto held = std::make_shared<Lease>(std::move(*conn));
  return HeldLock{.Acquired = true, .Release = [held, key] {
                    if (!*held) return;  // released already
                    unlock(*held, key);
                    held->Return();
                  }};
}

base::Result<bool> DB::ClaimJobRun(std::string_view name, base::Duration interval) {
  base::Time at = now();
  auto n = Exec(
      "INSERT INTO job_runs (name, started_at) VALUES (?, ?) "
      "ON CONFLICT(name) DO UPDATE SET started_at = excluded.started_at WHERE job_runs.started_at <= ?",
      {name, at, at - interval});
  if (!n) return base::Fail(n.error(), fmt::format("claiming job run {}", name));
  return *n > 0;
}

base::Status DB::ReleaseJobRun(std::string_view name) {
  if (auto n = Exec("DELETE FROM job_runs WHERE name = ?", {name}); !n) {
    return base::Fail(n.error(), fmt::format("releasing job run {}", name));
  }
  return base::Ok();
}

}  // namespace tarnwick::database
