#pragma once
// Files sent to clients but not cached, said once per outage rather than
// once per response: while the database or the storage refuses writes every
// miss is one, and a line for each buried everything else in the log. The
// first is said with its details; how many followed is said when a file is
// cached again, every few minutes while none is, or, after a quiet spell,
// at the first of the next outage.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace tarnwick::handler {

class uncachedLog {
 public:
  // A response whose file was sent but not cached.
  void failed(const base::Logger& log, base::MonoTime now, const base::Error& err, std::string_view purl,
              std::string_view filename, std::string_view url);
  // A file sent and cached: an outage, if one was going on, is over.
  void cached(const base::Logger& log);

  // A spell this long without a failure ends an outage.
  static constexpr base::Duration kQuietEnds = std::chrono::seconds(30);
  // How often a lasting outage says its count.
  static constexpr base::Duration kReportEvery = std::chrono::minutes(5);

 private:
  void endLocked(const base::Logger& log);
  void sayCountLocked(const base::Logger& log);

  std::mutex mu_;
  // Responses of the outage going on (0: none), readable without the lock
  // so that a cached file costs no lock while there is none.
  std::atomic<int64_t> count_{0};
  int64_t said_ = 0;  // the count at the last line
  base::MonoTime saidAt_{};
  base::MonoTime lastAt_{};
  base::Error err_;  // the latest failure
};

}  // namespace tarnwick::handler
