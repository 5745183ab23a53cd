/*
 * Keeps one outage tracker per service, the database and the storage. Each tracker holds a down
 * flag, the start time, the time of the last failure, the time of the last Back and three cost
 * counters. A single mutex guards all of them, and the down flag can also be read without it.
 * Unavailable classifies an error, and Noted sends it to Database() or Storage(), whose Note opens
 * or extends an outage. Back, or a new failure after a quiet gap, closes the outage through
 * endLocked, which logs how long it lasted and its counts.
 */
#include "store/outage.h"

#include "store/database/sql.h"
#include "store/storage/storage.h"

namespace tarnwick::outage {

void Tracker::Note(const base::Logger& log, base::MonoTime now, const base::Error& err, Cost cost) {
  std::lock_guard g(mu_);
  // An outage quiet for kQuietEnds is closed at its last failure, not at now, so its logged length
  // leaves out the quiet gap; the failure at hand then begins a new outage below.
  if (down_.load(std::memory_order_relaxed) && now - last_ >= kQuietEnds) endLocked(log, last_);
  if (!down_.load(std::memory_order_relaxed)) {
    // A failure within kSettle of the last Back changes no counter, no time and no log.
    if (backAt_ && now - *backAt_ < kSettle) return;
    start_ = now;
    turnedAway_ = degraded_ = passesSkipped_ = 0;
    down_.store(true, std::memory_order_release);
    log.Warn(began_, {{"error", err}});
  }
  last_ = now;
  switch (cost) {
    case Cost::TurnedAway: ++turnedAway_; break;
    case Cost::Degraded: ++degraded_; break;
    case Cost::PassSkipped: ++passesSkipped_; break;
  }
}

void Tracker::Back(const base::Logger& log, base::MonoTime now) {
  // The check without the lock keeps the healthy path free of locking; it is repeated under the
  // lock because another thread may have ended the outage in between.
  if (!down_.load(std::memory_order_acquire)) return;
  std::lock_guard g(mu_);
  if (!down_.load(std::memory_order_relaxed)) return;
  endLocked(log, now);
  backAt_ = now;
}

void Tracker::StillDown(base::MonoTime now) {
  if (!down_.load(std::memory_order_acquire)) return;
  std::lock_guard g(mu_);
  if (down_.load(std::memory_order_relaxed)) last_ = now;
}

bool Tracker::QuietFor(base::Duration d, base::MonoTime now) {
  if (!down_.load(std::memory_order_acquire)) return false;
  std::lock_guard g(mu_);
  return down_.load(std::memory_order_relaxed) && now - last_ >= d;
}

void Tracker::Reset() {
  std::lock_guard g(mu_);
  down_.store(false, std::memory_order_release);
  backAt_.reset();
}

void Tracker::endLocked(const base::Logger& log, base::MonoTime at) {
  // Example: start_ at 10 s and at at 95 s log lasted as 85000 ms.
  const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(at - start_);
  log.Info(ended_, {{"lasted", lasted},
                    {"turned_away", turnedAway_},
                    {"degraded", degraded_},
                    {"passes_skipped", passesSkipped_}});
  down_.store(false, std::memory_order_release);
}

const base::Error* Unavailable(const base::Error& err) {
  if (!err) return nullptr;
  if (base::Is(err, storage::ErrFull)) return &storage::ErrFull;
  if (base::Is(err, storage::ErrUnavailable)) return &storage::ErrUnavailable;
  if (base::Is(err, database::ErrUnavailable)) return &database::ErrUnavailable;
  return nullptr;
}

bool Noted(const base::Error& err, Cost cost) {
  const base::Error* which = Unavailable(err);
  if (which == nullptr) return false;
  // Both storage errors, full and unavailable, go to the storage tracker; only the database error
  // goes to the database tracker.
  Tracker& t = which == &database::ErrUnavailable ? Database() : Storage();
  t.Note(base::DefaultLogger(), base::MonoNow(), err, cost);
  return true;
}

Tracker& Database() {
  // Function-local static, built on first call and shared by the whole process.
  static Tracker t("database unavailable, answering requests with 503 until it is back", "database available again");
  return t;
}

Tracker& Storage() {
  static Tracker t("storage unavailable, answering requests with 503 until it is back", "storage available again");
  return t;
}

}  // namespace tarnwick::outage
