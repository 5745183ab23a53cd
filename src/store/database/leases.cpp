// Fetch leases, which let one instance of a fleet fetch an artifact while
// the others wait for it, and upstream holds, which keep every instance off a
// rate-limited host. Lease statements use the PostgreSQL server's clock and
// syntax; callers take leases only on PostgreSQL.
#include <fmt/format.h>

#include "store/database/db.h"

namespace tarnwick::database {
namespace {

// Drops the fraction by integer division: a count of 2,500,000 gives 2.
int64_t wholeMillis(base::Duration d) { return d.count() / 1'000'000; }

// Unix milliseconds, sub-millisecond parts dropped (rounded down, so a time
// before 1970 still maps to the millisecond that contains it).
int64_t unixMillis(base::Time t) {
  int64_t ns = t.UnixNano();
  int64_t ms = ns / 1'000'000;
  // Integer division truncates toward zero, so a negative value with a remainder is moved down
  // one: -1,500,000 ns gives -1 with remainder -500,000, then -2.
  if (ns % 1'000'000 < 0) --ms;
  return ms;
}

base::Time fromUnixMillis(int64_t ms) { return base::Time(std::chrono::milliseconds(ms)); }

}  // namespace

base::Result<bool> DB::AcquireFetchLease(std::string_view key, std::string_view owner, base::Duration ttl) {
  // A live lease is never extended by acquiring it again, not even by its
  // owner: only an expired or failed one is taken over.
  auto n = Exec(
      "INSERT INTO fetch_leases (key, owner, expires_at, failed) "
      "VALUES ($1, $2, now() + $3 * interval '1 millisecond', FALSE) "
      "ON CONFLICT (key) DO UPDATE SET owner = excluded.owner, expires_at = excluded.expires_at, failed = FALSE "
      "WHERE fetch_leases.expires_at < now() OR fetch_leases.failed",
      {key, owner, wholeMillis(ttl)});
  if (!n) return base::Fail(n.error(), "acquiring fetch lease");
  // True only when a row was inserted or taken over; false means a live, unfailed lease exists,
  // even one held by owner. Expiry uses the server's now(), so the instances' clocks need not
  // agree.
  return *n > 0;
}

base::Result<bool> DB::RenewFetchLease(std::string_view key, std::string_view owner, base::Duration ttl) {
  auto n = Exec(
      "UPDATE fetch_leases SET expires_at = now() + $3 * interval '1 millisecond' WHERE key = $1 AND owner = $2",
      {key, owner, wholeMillis(ttl)});
  if (!n) return base::Fail(n.error(), "renewing fetch lease");
  // Renews only owner's row, an expired or failed one included, and leaves failed as it is; false
  // when the row is gone or another owner holds it.
  return *n > 0;
}

base::Result<FetchLease> DB::FetchLeaseHolder(std::string_view key) {
  // Only unexpired leases are read; a failed one is still returned, with Failed set, until it
  // expires.
  auto row = Get("SELECT owner, failed, expires_at FROM fetch_leases WHERE key = $1 AND expires_at >= now()", {key});
  if (!row) {
    // Having no live lease is not an error: the result has Found false.
    if (base::Is(row.error(), ErrNoRows)) return FetchLease{};
    return base::Fail(row.error(), "reading fetch lease");
  }
  return FetchLease{.Owner = row->TextOr("owner"),
                    .Failed = row->Bool("failed"),
                    .Found = true,
                    .ExpiresAt = row->Time("expires_at").value_or(base::Time{})};
}

base::Result<bool> DB::TakeOverFetchLease(std::string_view key, std::string_view previous, std::string_view owner,
                                          base::Duration ttl) {
  // Succeeds only while previous still owns the row, whatever its expiry, so when two instances
  // take over from the same previous owner only one of them wins.
  auto n = Exec(
      "UPDATE fetch_leases SET owner = $3, expires_at = now() + $4 * interval '1 millisecond', failed = FALSE "
      "WHERE key = $1 AND owner = $2",
      {key, previous, owner, wholeMillis(ttl)});
  if (!n) return base::Fail(n.error(), "taking over fetch lease");
  return *n > 0;
}

base::Status DB::VoidFetchLeases() {
  // Every lease is removed, live ones included.
  if (auto n = Exec("DELETE FROM fetch_leases"); !n) return base::Fail(n.error(), "voiding fetch leases");
  return base::Ok();
}

base::Status DB::FailFetchLease(std::string_view key, std::string_view owner) {
  // The expiry is kept, and AcquireFetchLease can take a failed lease over at once. A row owned by
  // someone else is left alone, and the call still reports success.
  if (auto n = Exec("UPDATE fetch_leases SET failed = TRUE WHERE key = $1 AND owner = $2", {key, owner}); !n) {
    return base::Fail(n.error(), "failing fetch lease");
  }
  return base::Ok();
}

base::Status DB::ReleaseFetchLease(std::string_view key, std::string_view owner) {
  // Deletes only owner's row; a lease already taken over is left to its new owner, with no error.
  if (auto n = Exec("DELETE FROM fetch_leases WHERE key = $1 AND owner = $2", {key, owner}); !n) {
    return base::Fail(n.error(), "releasing fetch lease");
  }
  return base::Ok();
}

base::Result<int64_t> DB::DeleteExpiredFetchLeases(base::Duration grace) {
  // Other databases report 0 without running the statement.
  if (!IsPostgres()) return 0;
  // Leases that expired less than grace ago are kept.
  auto n = Exec("DELETE FROM fetch_leases WHERE expires_at < now() - $1 * interval '1 millisecond'",
                {wholeMillis(grace)});
  if (!n) return base::Fail(n.error(), "deleting expired fetch leases");
  return *n;
}

base::Status DB::PutUpstreamHold(std::string_view host, base::Time until) {
  // Keeps the later of the stored and new deadlines, so a shorter hold never cuts a longer one
  // short.
  auto n = Exec(
      "INSERT INTO upstream_holds (host, until_ms) VALUES (?, ?) "
      "ON CONFLICT (host) DO UPDATE SET until_ms = CASE "
      "WHEN excluded.until_ms > upstream_holds.until_ms THEN excluded.until_ms "
      "ELSE upstream_holds.until_ms END",
      {host, unixMillis(until)});
  if (!n) return base::Fail(n.error(), "recording upstream hold");
  return base::Ok();
}

base::Status DB::UpstreamHolds(base::Time now, std::map<std::string, base::Time>& out, const base::Context& ctx) {
  out.clear();
  // Reads every host; expiry is judged against the caller's now, not the server clock.
  auto rows = SelectContext(ctx, "SELECT host, until_ms FROM upstream_holds", {});
  if (!rows) return base::Fail(rows.error(), "reading upstream holds");
  bool ended = false;
  for (const Row& r : *rows) {
    // A NULL until_ms reads as 0, the 1970 epoch, so the row counts as ended.
    base::Time until = fromUnixMillis(r.Int("until_ms").value_or(0));
    if (now < until) {
      out[r.TextOr("host")] = until;
    } else {
      ended = true;
    }
  }
  if (ended) {
    // Runs only if an ended row was seen; until_ms <= unixMillis(now) matches the now < until
    // test, since until holds whole milliseconds. On failure out still holds the live holds found.
    if (auto n = ExecContext(ctx, "DELETE FROM upstream_holds WHERE until_ms <= ?", {unixMillis(now)}); !n) {
      return base::Fail(n.error(), "deleting expired upstream holds");
    }
  }
  return base::Ok();
}

}  // namespace tarnwick::database
