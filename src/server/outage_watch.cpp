/*
 * Checks on an ongoing database outage with a read and then a write, and reports through
 * store/outage.h whether the outage has ended.
 */
#include "server/outage_watch.h"

#include "store/database/db.h"
#include "store/outage.h"

namespace tarnwick::server {

void lookAtDatabaseOutage(const base::Context& ctx, database::DB& db, base::Duration quietFor) {
  if (!outage::Database().QuietFor(quietFor)) return;
  const bool answers = db.SchemaVersion(ctx).has_value() && db.CheckWrites(ctx);
  if (answers) {
    outage::Database().Back();
  } else if (!ctx.IsDone()) {
    // Skipped once ctx has ended, so a look cut short by shutdown does not count as the outage
    // continuing.
    outage::Database().StillDown();
  }
}

void watchDatabaseOutages(const base::Context& ctx, database::DB& db, base::Duration interval) {
  while (!ctx.WaitFor(interval)) lookAtDatabaseOutage(ctx, db);
}

}  // namespace tarnwick::server
