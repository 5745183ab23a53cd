#include "store/database/sql.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <tuple>

#include <fmt/format.h>

#include "base/task.h"
#include "base/time.h"

namespace tarnwick::database {

// ---- rows ----

const Row::Cell* Row::find(std::string_view col) const {
  if (!names_) return nullptr;
  for (size_t i = 0; i < names_->size() && i < cells_.size(); ++i) {
    if ((*names_)[i] == col) return &cells_[i];
  }
  return nullptr;
}

bool Row::IsNull(std::string_view col) const {
  const Cell* c = find(col);
  return c == nullptr || std::holds_alternative<std::monostate>(*c);
}

std::optional<std::string> Row::Text(std::string_view col) const {
  const Cell* c = find(col);
  if (c == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(c)) return *s;
  if (const auto* i = std::get_if<int64_t>(c)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(c)) return fmt::format("{}", *d);
  return std::nullopt;
}

std::optional<std::string> Row::TakeText(std::string_view col) {
  if (auto* s = const_cast<Cell*>(find(col)); s != nullptr && std::holds_alternative<std::string>(*s)) {
    return std::move(std::get<std::string>(*s));
  }
  return Text(col);
}

std::string Row::TextOr(std::string_view col, std::string_view fallback) const {
  auto t = Text(col);
  return t ? std::move(*t) : std::string(fallback);
}

namespace {

std::optional<int64_t> cellInt(const Row::Cell* c) {
  if (c == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(c)) return *i;
  if (const auto* d = std::get_if<double>(c)) return static_cast<int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(c)) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec == std::errc() && p == s->data() + s->size()) return v;
    if (*s == "t" || *s == "true") return 1;
    if (*s == "f" || *s == "false") return 0;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> Row::Int(std::string_view col) const { return cellInt(find(col)); }
std::optional<int64_t> Row::FirstInt() const { return cellInt(cells_.empty() ? nullptr : &cells_.front()); }

std::optional<double> Row::Double(std::string_view col) const {
  const Cell* c = find(col);
  if (c == nullptr) return std::nullopt;
  if (const auto* d = std::get_if<double>(c)) return *d;
  if (const auto* i = std::get_if<int64_t>(c)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(c)) {
    double v = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec == std::errc() && p == s->data() + s->size()) return v;
  }
  return std::nullopt;
}

bool Row::Bool(std::string_view col) const { return Int(col).value_or(0) != 0; }

std::optional<base::Time> Row::Time(std::string_view col) const {
  const Cell* c = find(col);
  if (c == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(c)) return ParseDBTime(*s);
  return std::nullopt;
}

const Row::Cell& Row::First() const {
  static const Cell kNull;
  return cells_.empty() ? kNull : cells_.front();
}

base::Result<Row> FirstRow(base::Result<Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(ErrNoRows);
  return std::move(rows->front());
}

// ---- time text ----

namespace {

struct Zone {
  int offset = 0;
  std::string abbrev = "UTC";
};

Zone localZone(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(t.UnixNano() / 1'000'000'000);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return {};
  return Zone{static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

// Writes v as exactly n decimal digits (zero-padded).
void appendDigits(std::string& out, int v, int n) {
  char buf[10];
  for (int i = n - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(n));
}

// "2006-01-02 15:04:05.999999999" at the given offset, fraction trimmed.
// Every recorded row writes several times, so this stays free of format
// parsing.
void appendWallClock(std::string& out, base::Time t, int offset) {
  base::CivilTime c = base::ToCivil(t, offset);
  if (c.year < 0 || c.year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", c.year);
  } else {
    appendDigits(out, static_cast<int>(c.year), 4);
  }
  out += '-';
  appendDigits(out, c.month, 2);
  out += '-';
  appendDigits(out, c.day, 2);
  out += ' ';
  appendDigits(out, c.hour, 2);
  out += ':';
  appendDigits(out, c.minute, 2);
  out += ':';
  appendDigits(out, c.second, 2);
  if (c.nanosecond != 0) {
    int frac = static_cast<int>(c.nanosecond), n = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --n;
    }
    out += '.';
    appendDigits(out, frac, n);
  }
}

void appendOffset(std::string& out, int offset, bool colon) {
  out += offset < 0 ? '-' : '+';
  int a = offset < 0 ? -offset : offset;
  appendDigits(out, a / 3600 % 100, 2);
  if (colon) out += ':';
  appendDigits(out, a / 60 % 60, 2);
}

bool digits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  out = v;
  return true;
}

// "±hh:mm", "±hhmm" or "±hh"; the rest of the text is left in s.
bool parseOffset(std::string_view& s, int& offset) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  int h = 0, m = 0;
  if (!digits(s, 2, h)) return false;
  if (!s.empty() && s[0] == ':') s.remove_prefix(1);
  if (!s.empty() && s[0] >= '0' && s[0] <= '9' && !digits(s, 2, m)) return false;
  offset = sign * (h * 3600 + m * 60);
  return true;
}

}  // namespace

std::string FormatSQLiteTime(base::Time t, bool local) {
  Zone z = local ? localZone(t) : Zone{};
  std::string out;
  out.reserve(40);
  appendWallClock(out, t, z.offset);
  out += ' ';
  appendOffset(out, z.offset, false);
  out += ' ';
  if (z.abbrev.empty()) {
    appendOffset(out, z.offset, false);
  } else {
    out += z.abbrev;
  }
  return out;
}

std::string FormatPostgresTime(base::Time t, bool local) {
  int offset = local ? localZone(t).offset : 0;
  std::string out;
  out.reserve(36);
  appendWallClock(out, t, offset);
  appendOffset(out, offset, true);
  return out;
}

std::optional<base::Time> ParseDBTime(std::string_view s) {
  if (size_t m = s.find("m="); m != std::string_view::npos) s = s.substr(0, m);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0, offset = 0;
  if (!digits(s, 4, year) || s.empty() || s[0] != '-') return std::nullopt;
  s.remove_prefix(1);
  if (!digits(s, 2, month) || s.empty() || s[0] != '-') return std::nullopt;
  s.remove_prefix(1);
  if (!digits(s, 2, day)) return std::nullopt;
  if (!s.empty()) {
    if (s[0] != ' ' && s[0] != 'T') return std::nullopt;
    s.remove_prefix(1);
    if (!digits(s, 2, hour) || s.empty() || s[0] != ':') return std::nullopt;
    s.remove_prefix(1);
    if (!digits(s, 2, minute)) return std::nullopt;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!digits(s, 2, second)) return std::nullopt;
      if (!s.empty() && s[0] == '.') {
        s.remove_prefix(1);
        int n = 0;
        while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
          if (n < 9) nanos = nanos * 10 + (s[0] - '0');
          ++n;
          s.remove_prefix(1);
        }
        if (n == 0) return std::nullopt;
        for (; n < 9; ++n) nanos *= 10;
      }
    }
    if (!s.empty() && s[0] == ' ') s.remove_prefix(1);  // the " -0700 MST" form
    if (s == "Z") {
      s = {};
    } else if (!s.empty()) {
      if (!parseOffset(s, offset)) return std::nullopt;
      if (!s.empty() && s[0] == ' ') s = {};  // the zone's abbreviation
    }
  }
  if (!s.empty() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  int64_t secs = base::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return base::Time(std::chrono::seconds(secs) + base::Duration(nanos));
}

// ---- stall ----

namespace {
// The stall this thread probes for, while it does.
thread_local const Stall* probingFor = nullptr;
}  // namespace

bool Stall::probing() const { return probingFor == this; }

void Stall::Begin() {
  int64_t none = 0;
  // Never 0: that means none. The first begin holds until the server answers.
  const int64_t now = std::max<int64_t>(base::MonoNow().time_since_epoch().count(), 1);
  if (!since_.compare_exchange_strong(none, now, std::memory_order_acq_rel) || !probe_) return;
  std::lock_guard g(mu_);
  if (probeRunning_ || stopped_) return;
  if (!cancelProbe_) std::tie(probeCtx_, cancelProbe_) = base::WithCancel(base::Context());
  probeRunning_ = true;
  if (!base::TryRunDetached([this] { probeUntilAnswered(); })) probeRunning_ = false;
}

void Stall::End() {
  // The probe's answers end the stall once its session is in the pool, so
  // that a caller let through finds it there rather than open another.
  if (!probing()) ended();
}

void Stall::ended() {
  if (since_.load(std::memory_order_relaxed) != 0) since_.store(0, std::memory_order_release);
}

std::optional<base::MonoTime> Stall::Cutoff(base::MonoTime start) const {
  const int64_t since = since_.load(std::memory_order_acquire);
  if (since == 0 || probing()) return std::nullopt;
  const base::MonoTime began{base::Duration(since)};
  if (start <= began) return began;
  // Admitted without a probe (each wait then looks for itself), or just
  // before the stall began and started just after.
  if (!probe_) return std::nullopt;
  return start;
}

void Stall::probeUntilAnswered() {
  probingFor = this;
  std::unique_lock lk(mu_);
  for (;;) {
    lk.unlock();
    if (Stalled() && !probeCtx_.Err() && probe_(probeCtx_)) ended();
    lk.lock();
    // A stall that begins once this loop has let go starts another.
    if (!Stalled() || stopped_) break;
    cv_.wait_for(lk, kProbeInterval, [this] { return stopped_; });
  }
  probingFor = nullptr;
  probeRunning_ = false;
  // Nothing of the stall is touched past the lock: StopProbing may return,
  // and the stall end, as soon as it is released.
  cv_.notify_all();
}

void Stall::StopProbing() {
  std::function<void()> cancel;
  std::unique_lock lk(mu_);
  stopped_ = true;
  cancel = cancelProbe_;
  cv_.notify_all();
  if (cancel) {
    lk.unlock();
    cancel();  // a probe under way ends its waits
    lk.lock();
  }
  cv_.wait(lk, [this] { return !probeRunning_; });
}

// ---- pool ----

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Return();
    pool_ = std::exchange(o.pool_, nullptr);
    conn_ = std::move(o.conn_);
    created_ = o.created_;
    bad_ = o.bad_;
  }
  return *this;
}

void Lease::Return() {
  if (pool_ != nullptr && conn_) {
    if (!bad_ && !conn_->Broken() && conn_->Unsettled()) {
      pool_->settle(std::move(conn_), created_);
    } else {
      pool_->release(std::move(conn_), created_, bad_ || conn_->Broken() || !conn_->Idle());
    }
  }
  pool_ = nullptr;
  conn_.reset();
}

Pool::~Pool() {
  (void)Close();
  // A settle under way gives its connection back to this pool.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return settling_ == 0; });
}

bool Pool::expired(base::MonoTime created, base::MonoTime now) const {
  return settings_.max_lifetime > base::Duration::zero() && now - created >= settings_.max_lifetime;
}

void Pool::pruneLocked(base::MonoTime now, std::vector<std::unique_ptr<Conn>>& out) {
  for (size_t i = 0; i < idle_.size();) {
    Idle& c = idle_[i];
    bool stale = settings_.idle_timeout > base::Duration::zero() && now - c.idle_since >= settings_.idle_timeout;
    if (stale || expired(c.created, now)) {
      out.push_back(std::move(c.conn));
      idle_.erase(idle_.begin() + static_cast<ptrdiff_t>(i));
      --open_;
    } else {
      ++i;
    }
  }
  if (!out.empty()) cv_.notify_all();
}

base::Result<Lease> Pool::Acquire(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(err);
  // Only a caller that has to wait needs waking on cancellation; most find
  // an idle connection at once and skip registering, which costs an
  // allocation and the context's lock on every query.
  base::CancelRegistration reg;
  bool registered = false;
  std::optional<base::MonoTime> giveUp;
  // The failed attempts counted when this caller began to wait for one.
  std::optional<uint64_t> failuresSeen;
  std::vector<std::unique_ptr<Conn>> stale;
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return base::Fail(ErrPoolClosed);
    if (auto err = ctx.Err()) {
      // A returned connection may have woken this waiter alone: hand that
      // wake-up on, or the connection sits idle while others still wait.
      cv_.notify_one();
      if (base::Is(err, base::ErrDeadlineExceeded)) return base::Failf("{}: {}", ErrUnavailable, err);
      return base::Fail(err);
    }
    if (giveUp && base::MonoNow() >= *giveUp) {
      cv_.notify_one();
      return base::Failf("{}: no connection free within {}", ErrUnavailable, base::FormatDuration(settings_.wait));
    }
    if (ages()) pruneLocked(base::MonoNow(), stale);
    while (!idle_.empty()) {
      // The most recently returned connection: its cache is warmest.
      Idle c = std::move(idle_.back());
      idle_.pop_back();
      if (c.conn->Gone()) {
        --open_;
        stale.push_back(std::move(c.conn));
        continue;
      }
      lk.unlock();
      stale.clear();
      return Lease(this, std::move(c.conn), c.created);
    }
    // A caller that waited for an attempt shares its failure, rather than
    // make one more of its own straight after it.
    if (failuresSeen && *failuresSeen != connectFailures_) return base::Fail(connectError_);
    if (open_ < settings_.max_open) {
      if (!connectFailing_ || connecting_ == 0) break;
      if (!failuresSeen) failuresSeen = connectFailures_;
    }
    // A connection that comes back or an attempt under way would be one
    // the stalled server does not answer on.
    if (settings_.stall && settings_.stall->Stalled()) {
      if (registered) cv_.notify_one();
      return base::Failf("{}: {}", ErrUnavailable, ErrStalled);
    }
    if (!registered) {
      // Registered without the lock: a context already cancelled runs the
      // callback at once, and the callback takes the lock. The state is
      // looked at again before waiting.
      lk.unlock();
      reg = ctx.OnCancel([this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      registered = true;
      if (settings_.wait > base::Duration::zero()) giveUp = base::MonoNow() + settings_.wait;
      lk.lock();
      continue;
    }
    // A stall begins where no returned connection signals it: a waiter
    // that could see one looks again now and then.
    std::optional<base::MonoTime> until = giveUp;
    if (settings_.stall) {
      const base::MonoTime look = base::MonoNow() + kStallLook;
      until = until ? std::min(*until, look) : look;
    }
    if (until) {
      cv_.wait_until(lk, *until);
    } else {
      cv_.wait(lk);
    }
  }
  ++open_;  // reserve the slot, connect without the lock
  ++connecting_;
  lk.unlock();
  stale.clear();
  base::MonoTime created = base::MonoNow();
  base::Result<std::unique_ptr<Conn>> conn = base::Fail(ErrPoolClosed);
  try {
    conn = factory_(ctx);
  } catch (...) {
    // Out of memory, say: the slot and the attempt are given back, or the
    // pool would count them taken for ever and refuse every later caller.
    std::lock_guard g(mu_);
    --open_;
    --connecting_;
    cv_.notify_all();
    throw;
  }
  if (!conn) {
    // A caller that left, or whose own deadline cut the attempt short,
    // learnt nothing of the database: the callers waiting on the attempt
    // make one of their own rather than fail by another's deadline. This
    // caller's deadline still reads as a database that did not answer.
    const base::Error err = ctx.Err();
    const bool left = bool(err);
    base::Error failed = err && !base::Is(err, base::ErrDeadlineExceeded)
                             ? conn.error()
                             : base::Errorf("{}: {}", ErrUnavailable, conn.error());
    {
      std::lock_guard g(mu_);
      --open_;
      --connecting_;
      if (!left) {
        connectFailing_ = true;
        ++connectFailures_;
        connectError_ = failed;
      }
      cv_.notify_all();
    }
    return base::Fail(failed);
  }
  {
    std::lock_guard g(mu_);
    --connecting_;
    if (connectFailing_) {
      // Back: the callers waiting on this attempt connect as they like.
      connectFailing_ = false;
      cv_.notify_all();
    }
  }
  return Lease(this, std::move(*conn), created);
}

void Pool::settle(std::unique_ptr<Conn> conn, base::MonoTime created) {
  {
    std::lock_guard g(mu_);
    ++settling_;
  }
  // Shared, since a task is copied; only the task uses it.
  auto held = std::make_shared<std::unique_ptr<Conn>>(std::move(conn));
  auto finish = [this, held, created] {
    Conn& c = **held;
    release(std::move(*held), created, c.Broken() || c.Unsettled() || !c.Idle(), true);
  };
  if (!base::TryRunDetached([held, finish] {
        (*held)->Settle();
        finish();
      })) {
    // No thread to settle it on: the connection goes.
    release(std::move(*held), created, true, true);
  }
}

void Pool::Adopt(std::unique_ptr<Conn> conn) {
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard g(mu_);
  if (closed_ || open_ >= settings_.max_open || static_cast<int>(idle_.size()) >= settings_.max_idle) {
    drop.push_back(std::move(conn));
    return;
  }
  ++open_;
  const base::MonoTime now = base::MonoNow();
  idle_.push_back(Idle{std::move(conn), now, now});
  // The database takes connections again.
  connectFailing_ = false;
  cv_.notify_all();
}

void Pool::release(std::unique_ptr<Conn> conn, base::MonoTime created, bool bad, bool settled) {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard g(mu_);
    if (settled) --settling_;
    // Without ages there is nothing to time: no clock is read.
    const base::MonoTime now = ages() ? base::MonoNow() : base::MonoTime();
    if (bad || closed_ || expired(created, now) || static_cast<int>(idle_.size()) >= settings_.max_idle) {
      drop.push_back(std::move(conn));
      --open_;
    } else {
      idle_.push_back(Idle{std::move(conn), created, now});
    }
    if (ages()) pruneLocked(now, drop);
    // One connection (or one slot) came back, so one waiter can go on.
    // Waking all of them under load had every waiter take the lock only
    // to find the connection gone and sleep again. The pool's end waits
    // for the last settle.
    if (settled && settling_ == 0 && closed_) {
      cv_.notify_all();
    } else {
      cv_.notify_one();
    }
  }
  // Closing a session is I/O: done after the lock is released.
}

base::Status Pool::Close() {
  std::vector<Idle> idle;
  {
    std::lock_guard g(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
  return base::Ok();
}

int Pool::OpenCount() const {
  std::lock_guard g(mu_);
  return open_;
}

int Pool::IdleCount() const {
  std::lock_guard g(mu_);
  return static_cast<int>(idle_.size());
}

}  // namespace tarnwick::database
