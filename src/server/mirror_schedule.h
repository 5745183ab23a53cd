#pragma once
// Configured images mirrored again about once per interval. Each schedule
// has a task of its own that waits a jittered while, claims the run in the
// database and mirrors; instances sharing one database thus run each
// schedule about once per interval between them, not once each.
//
//   start --first wait (random, at most 10 min)--> claim --claimed--> run --> next wait (90-110 %) --> claim ...
//                                                    \--not claimed or error--> next wait
//
// A run cut short by shutdown gives its claim back, so another instance may
// take the schedule at once; a run that ended keeps it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"
#include "server/jobs.h"

namespace tarnwick::mirror {
class Mirror;
}

namespace tarnwick::server {

struct Schedule {
  std::vector<std::string> PURLs;      // the images, as package URLs
  std::vector<std::string> Platforms;  // "os/architecture[/variant]"
  base::Duration Interval{};
};

// "mirror-schedule:" and 32 hexadecimal characters naming the schedule's
// claim: the same on every instance for the same images, platforms and
// interval in the same order.
std::string scheduleKey(const Schedule& s);

class Scheduler {
 public:
  Scheduler(std::shared_ptr<mirror::Mirror> m, std::vector<Schedule> schedules, base::Logger logger);

  // The fleet-wide claim of one run (key, minimum time since the last
  // claimed start); without it every run proceeds.
  std::function<base::Result<bool>(std::string_view key, base::Duration minInterval)> Claim;
  // Gives a claim back.
  std::function<base::Status(std::string_view key)> Release;
  // Uniform in [0, n), n positive.
  std::function<int64_t(int64_t n)> randN;
  // Waits d; false when ctx ended first. Tests step the waits themselves.
  std::function<bool(const base::Context& ctx, base::Duration d)> sleep;
  // Times a run.
  std::function<base::MonoTime()> monoNow = base::MonoNow;

  // Starts one task per schedule with a positive interval; returns at once.
  void Start(const base::Context& ctx);
  // Returns when every schedule task has ended.
  void Wait() const;

 private:
  void loop(const base::Context& ctx, size_t i);
  void run(const base::Context& ctx, size_t i);

  std::shared_ptr<mirror::Mirror> mirror_;
  std::vector<Schedule> schedules_;
  base::Logger logger_;
  std::shared_ptr<base::WaitGroup> wg_ = std::make_shared<base::WaitGroup>();
};

// A draw from the process's random generator, uniform in [0, n).
int64_t randomN(int64_t n);

}  // namespace tarnwick::server
