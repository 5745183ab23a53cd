#include "server/jobs.h"

#include <memory>
#include <string>

#include "base/sync.h"
#include "base/task.h"

#include "store/database/db.h"
#include "store/outage.h"

#include "server/server.h"

namespace tarnwick::server {

void runExclusive(const base::Context& ctx, database::DB& db, const base::Logger& logger, std::string_view name,
                  const std::function<void()>& pass) {
  auto lock = db.TryLock(ctx, "job:" + std::string(name));
  if (!lock) {
    if (outage::Noted(lock.error(), outage::Cost::PassSkipped)) return;
    logger.Warn("background job: failed to take lock, skipping this pass",
                {{"job", std::string(name)}, {"error", lock.error()}});
    return;
  }
  if (!lock->Acquired) {
    logger.Debug("background job: running on another instance, skipping this pass", {{"job", std::string(name)}});
    return;
  }
  // Released on every way out of the pass, an exception included, so a
  // failed pass never keeps the other instances from their turn.
  struct releaser {
    std::function<void()>& release;
    ~releaser() { release(); }
  } guard{lock->Release};
  // A pass may scan whole tables: more than a request may wait for.
  database::BackgroundStatements longer;
  pass();
}

bool waitAtMost(const base::Context& ctx, base::Duration limit, std::function<void()> wait) {
  auto done = std::make_shared<base::Event>();
  // Without a thread to wait on there is nothing to wait for either.
  if (!base::TryRunDetached([wait = std::move(wait), done] {
        wait();
        done->Set();
      })) {
    return true;
  }
  auto [waitCtx, cancel] = base::WithTimeout(ctx, limit);
  const bool ok = done->Wait(waitCtx);
  cancel();
  return ok;
}

bool ticker::wait(const base::Context& ctx) {
  if (ctx.WaitUntil(next_)) return false;
  base::MonoTime now = base::MonoNow();
  // A late receiver gets one tick at once; the ones it missed are dropped.
  do next_ += interval_;
  while (next_ <= now);
  return !ctx.IsDone();
}

void Server::runExclusive(const base::Context& ctx, std::string_view name, const std::function<void()>& pass) {
  server::runExclusive(ctx, *db_, logger_, name, pass);
}

}  // namespace tarnwick::server
