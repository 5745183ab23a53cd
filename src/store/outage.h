#pragma once
// Outages of the database and of the storage, said once each way rather
// than once per request: while PostgreSQL is stopped every request that
// needs it fails, and a line for each (twelve thousand a minute under an
// ordinary load) buried everything else in the log. The first failure of
// an outage is logged with its error; the end is logged when the service
// answers again, with how long it lasted and what it cost. Every layer that
// meets such an error (request handlers, pages, background passes) reports
// it here instead of logging it itself.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace tarnwick::outage {

// How long a client is asked to wait while the database or the storage
// cannot be used: long enough not to hammer them while they restart.
inline constexpr int kRetryAfterSeconds = 5;

// What an outage cost the caller that met it.
enum class Cost {
  TurnedAway,  // a request answered "come back later"
  Degraded,    // a request served without what the service adds (a date, a record)
  PassSkipped,  // a background pass (eviction, stats, ...) that gave up until its next turn
};

// One service's outages. An outage begins with the first failure noted
// and ends when the service is seen answering again (Back), or, when
// nothing looks, once no failure was noted for kQuietEnds: it is then said
// to have ended when the next one begins.
class Tracker {
 public:
  Tracker(std::string began, std::string ended) : began_(std::move(began)), ended_(std::move(ended)) {}

  // Counts a failure; the first of an outage logs began with its error.
  void Note(const base::Logger& log, base::MonoTime now, const base::Error& err, Cost cost);
  // The service answered: an outage going on ends, logged as ended with
  // how long it lasted and its counts. Costs no lock while there is none.
  void Back(const base::Logger& log = base::DefaultLogger(), base::MonoTime now = base::MonoNow());
  // Something looked and the service still fails: the outage goes on,
  // however long no request meets it.
  void StillDown(base::MonoTime now = base::MonoNow());
  // Whether an outage is going on in which no failure was noted for d:
  // while requests keep failing they say it goes on, and only a quiet one
  // needs looking at.
  bool QuietFor(base::Duration d, base::MonoTime now = base::MonoNow());
  bool Down() const { return down_.load(std::memory_order_acquire); }
  // Forgets the outage going on and the last end, saying nothing: for a
  // test that starts from a quiet service.
  void Reset();

  // Without a Back, an outage ends after this long without a failure.
  static constexpr base::Duration kQuietEnds = std::chrono::seconds(30);
  // Failures noted this soon after a Back belong to requests that were
  // already failing when the service came back: they begin no new outage.
  static constexpr base::Duration kSettle = std::chrono::seconds(2);

 private:
  void endLocked(const base::Logger& log, base::MonoTime at);

  const std::string began_, ended_;
  std::mutex mu_;
  std::atomic<bool> down_{false};
  base::MonoTime start_{}, last_{};
  std::optional<base::MonoTime> backAt_;
  int64_t turnedAway_ = 0, degraded_ = 0, passesSkipped_ = 0;
};

// The error whose text answers a client when err says the database or the
// storage cannot be used now (database::ErrUnavailable,
// storage::ErrUnavailable, storage::ErrFull); nullptr for any other error.
const base::Error* Unavailable(const base::Error& err);

// When err says the database or the storage cannot be used now, counts it
// against that service's outage on the default logger and returns true: the
// caller logs nothing of its own. Any other error returns false and is the
// caller's to report.
bool Noted(const base::Error& err, Cost cost);

// The process's trackers, on the default logger.
Tracker& Database();
Tracker& Storage();

}  // namespace tarnwick::outage
