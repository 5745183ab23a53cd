#include "server/outage_watch.h"

#include "store/database/db.h"
#include "store/outage.h"

namespace tarnwick::server {

void lookAtDatabaseOutage(const base::Context& ctx, database::DB& db) {
  if (!outage::Database().Down()) return;
  auto [look, cancel] = base::WithTimeout(ctx, kOutageLookTimeout);
  const bool answers = db.SchemaVersion(look).has_value() && db.CheckWrites(look);
  cancel();
  if (answers) {
    outage::Database().Back();
  } else if (!ctx.IsDone()) {
    outage::Database().StillDown();
  }
}

void watchDatabaseOutages(const base::Context& ctx, database::DB& db, base::Duration interval) {
  while (!ctx.WaitFor(interval)) lookAtDatabaseOutage(ctx, db);
}

}  // namespace tarnwick::server
