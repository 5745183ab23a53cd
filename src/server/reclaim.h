#pragma once
// The consumer of the deferred-deletion queue: whoever stops referencing a
// blob queues its path in the same transaction; this pass deletes the
// queued blobs that have waited out a grace period and that no row
// references any more, then purges long-expired fetch leases. Also the
// start-up backfill of last-access times of cached metadata documents.
#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "server/jobs.h"

namespace tarnwick::database {
class DB;
}
namespace tarnwick::storage {
class Storage;
}

namespace tarnwick::server {

inline constexpr int kReclaimBatch = 100;
inline constexpr base::Duration kReclaimBudget = std::chrono::seconds(30);
inline constexpr base::Duration kLeaseGrace = std::chrono::hours(1);

// Never shorter than a signed direct-serve URL lives, so a blob outlives
// every URL issued before its path was queued.
base::Duration reclaimGracePeriod(base::Duration directServeTTL);

struct reclaimBatch {
  int listed = 0;
  int failed = 0;
};

// How long a temporary file may go unmodified before it counts as left by a
// write that will never finish: the longest an artifact download may take,
// and never less than an hour (uploads pushed by clients write temporary
// files too); a day when downloads have no time limit.
base::Duration tempFileMaxAge(base::Duration artifactTimeout);
// Removes the temporary files older than maxAge (a crash leaves them
// behind) and returns the bytes of the younger ones; 0 for a store without
// temporary files or when the sweep fails (logged).
int64_t sweepTemporaryFiles(const base::Context& ctx, storage::Storage& store, const base::Logger& logger,
                            base::Time cutoff);

// Whether key has the shape of an artifact blob the proxy stores:
// ecosystem, name and version, a fetch folder (16 lower-case hex
// characters), then the file name. Only such keys are ever taken for
// leftovers: the other blobs of the store (documents, build-cache entries)
// are not all referenced by rows.
bool isFetchedArtifactKey(std::string_view key);
// Queues, as of their last modification, the artifact blobs last modified
// before cutoff that no row references: blobs a process killed between
// storing and recording left behind, which nothing else would ever delete.
// The due-path pass deletes them, checking references once more. Returns
// how many were queued; 0 for a store that cannot list.
int64_t queueOrphanedBlobs(const base::Context& ctx, database::DB& db, storage::Storage& store,
                           const base::Logger& logger, base::Time cutoff);

// One pass inside the job lock: due paths (queued before now - grace), then
// the lease purge.
void reclaimPass(const base::Context& ctx, database::DB& db, storage::Storage& store, const base::Logger& logger,
                 base::Duration grace, const Clock& now);
// Batches until a short batch, a failed deletion, cancellation, or the
// budget (read on now) has passed; a batch that has begun runs to its end.
void reclaimDue(const base::Context& ctx, database::DB& db, storage::Storage& store, const base::Logger& logger,
                base::Time cutoff, base::Duration budget, const Clock& now);
reclaimBatch reclaimStorage(const base::Context& ctx, database::DB& db, storage::Storage& store,
                            const base::Logger& logger, base::Time cutoff);
// Gives every metadata row without a last-access time one, in batches;
// a failed batch is retried after retryWait.
void backfillMetadataAccess(const base::Context& ctx, database::DB& db, const base::Logger& logger, int batchSize,
                            base::Duration retryWait = base::Minute);

}  // namespace tarnwick::server
