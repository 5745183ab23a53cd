#pragma once
// The guard every background maintenance pass runs under, and the ticker
// the periodic passes wait on. A pass runs only while this process holds
// the database job lock "job:<pass>", so instances sharing one PostgreSQL
// database never run the same pass at once; SQLite grants every lock.
#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"

namespace tarnwick::database {
class DB;
}

namespace tarnwick::server {

// The wall clock the passes read; tests hand in their own.
using Clock = std::function<base::Time()>;

// Runs pass in the calling task when the job lock for name is taken, and
// releases the lock when the pass returns or throws. A lock that cannot be
// taken skips the pass: the next tick tries again.
void runExclusive(const base::Context& ctx, database::DB& db, const base::Logger& logger, std::string_view name,
                  const std::function<void()>& pass);

// Runs wait in a task of its own and waits for it to return, at most limit
// or until ctx ends; false when it had not returned by then.
bool waitAtMost(const base::Context& ctx, base::Duration limit, std::function<void()> wait);

// Ticks every interval from its creation, like a periodic timer whose
// receiver may be slow: a pass that outlasts the interval is followed at
// once by the next one, and missed ticks are not made up.
class ticker {
 public:
  explicit ticker(base::Duration interval) : interval_(interval), next_(base::MonoNow() + interval) {}
  // Waits for the next tick; false once ctx is done.
  bool wait(const base::Context& ctx);

 private:
  base::Duration interval_;
  base::MonoTime next_;
};

}  // namespace tarnwick::server
