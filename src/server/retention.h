#pragma once
// The retention sweep: clears the stored copy of every cached artifact whose
// configured period has passed since it was last fetched or used. Blobs go
// to the deferred-deletion queue; pushed artifacts are never swept.
#include <atomic>
#include <cstdint>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "config/retention.h"
#include "store/database/maintenance.h"

namespace tarnwick::database {
class DB;
}

namespace tarnwick::server {

// Artifact ids listed per query.
inline constexpr int64_t kRetentionWindow = 5000;
// At most this many artifacts are cleared per sweep, bounding the work and
// the deletions one interval queues. Process-wide, not configured.
inline std::atomic<int64_t> retentionSweepCap{10000};

void sweepRetention(const base::Context& ctx, database::DB& db, const base::Logger& logger,
                    const retention::Registry& registry, const retention::Rules& rules, base::Time now);
// Whether the candidate's stored copy was cleared; a failure to clear it is
// logged and reads as not cleared, but a database that cannot be used now
// fails, so that the sweep stops.
base::Result<bool> clearIfExpired(database::DB& db, const base::Logger& logger, const retention::Registry& registry,
                                  const retention::Rules& rules, base::Time now,
                                  const database::RetentionCandidate& c);

}  // namespace tarnwick::server
