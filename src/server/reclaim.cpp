/*
 * Runs the background cleanup of stored blobs. A loop on a sixty-second ticker takes the job lock,
 * searches the whole store now and then for artifact blobs that no row references and queues them,
 * then deletes paths that have waited out the grace period, in batches of kReclaimBatch bounded by
 * kReclaimBudget, and purges expired fetch leases. After each locked pass it removes stale
 * temporary files outside the lock and stores the bytes of the remaining ones in tempBytes_.
 * Failures are logged or noted as outages rather than returned, so the next tick simply tries
 * again. Also holds the batched backfill of metadata last-access times.
 */
#include "server/reclaim.h"

#include <algorithm>
#include <optional>
#include <string>

#include "store/database/db.h"
#include "store/outage.h"
#include "store/storage/storage.h"

#include "server/server.h"

namespace tarnwick::server {

// For example, a 15-minute TTL gives an hour, and a 3-hour TTL stays 3 hours.
base::Duration reclaimGracePeriod(base::Duration directServeTTL) { return std::max(directServeTTL, base::Hour); }

base::Duration tempFileMaxAge(base::Duration artifactTimeout) {
  // A zero or negative timeout means downloads have no limit, so a fixed day is used; otherwise 30
  // minutes becomes an hour and 2 hours stays 2 hours.
  if (artifactTimeout <= base::Duration::zero()) return std::chrono::hours(24);
  return std::max(artifactTimeout, base::Hour);
}

int64_t sweepTemporaryFiles(const base::Context& ctx, storage::Storage& store, const base::Logger& logger,
                            base::Time cutoff) {
  // Only stores that implement TemporaryFiles have anything to sweep; every other store reports 0
  // bytes.
  auto* temps = dynamic_cast<storage::TemporaryFiles*>(&store);
  if (temps == nullptr) return 0;
  auto swept = temps->SweepTemporaryFiles(ctx, cutoff);
  if (!swept) {
    // Once the context is done a failure is expected, so it is not logged.
    if (!ctx.IsDone()) logger.Warn("reclaim: failed to sweep temporary files", {{"error", swept.error()}});
    return 0;
  }
  if (swept->Removed > 0) {
    logger.Info("reclaim: removed temporary files of unfinished writes",
                {{"files", swept->Removed}, {"bytes", swept->RemovedBytes}});
  }
  // The kept bytes, not the removed ones, are returned, because the caller records them as the
  // current temporary-file size.
  return swept->KeptBytes;
}

bool isFetchedArtifactKey(std::string_view key) {
  if (key.starts_with("_metadata/") || key.starts_with(".")) return false;
  auto isFetchID = [](std::string_view seg) {
    return seg.size() == 16 && std::all_of(seg.begin(), seg.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  // Walks the segments ending in '/'; the last segment is never tested. For example,
  // "npm/left-pad/1.3.0/0123456789abcdef/left-pad.tgz" reaches depth 3 on the hex segment and
  // returns true. "npm/x/1.0/a.tgz" runs out of slashes and returns false. Because the test is
  // depth >= 3, names with extra segments can still match at a deeper level.
  size_t start = 0;
  for (int depth = 0;; ++depth) {
    const size_t end = key.find('/', start);
    if (end == std::string_view::npos) return false;  // the last segment is the file's
    if (depth >= 3 && isFetchID(key.substr(start, end - start))) return true;
    start = end + 1;
  }
}

int64_t queueOrphanedBlobs(const base::Context& ctx, database::DB& db, storage::Storage& store,
                           const base::Logger& logger, base::Time cutoff) {
  auto* lister = dynamic_cast<storage::PrefixLister*>(&store);
  if (lister == nullptr) return 0;
  // An empty prefix lists every object in the store, which is why the caller runs this only once
  // per grace period.
  auto objects = lister->ListPrefix(ctx, "");
  if (!objects) {
    if (!ctx.IsDone()) logger.Warn("reclaim: failed to list stored objects", {{"error", objects.error()}});
    return 0;
  }
  int64_t queued = 0;
  for (const storage::ObjectInfo& o : *objects) {
    if (ctx.IsDone()) break;
    // Younger blobs may belong to a fetch that is still recording them.
    if (!(o.ModTime < cutoff) || !isFetchedArtifactKey(o.Path)) continue;
    auto q = db.QueueOrphanedBlob(o.Path, o.ModTime);
    if (!q) {
      // A noted outage stops without a warning; any other failure is logged. Both end the scan,
      // and the remaining blobs wait for the next search.
      if (outage::Noted(q.error(), outage::Cost::PassSkipped)) break;
      logger.Warn("reclaim: failed to queue unreferenced object", {{"path", o.Path}, {"error", q.error()}});
      break;
    }
    // Only results the database reports as true count toward the number queued.
    if (*q) ++queued;
  }
  if (queued > 0) logger.Info("reclaim: queued stored objects no record references", {{"objects", queued}});
  return queued;
}

void reclaimPass(const base::Context& ctx, database::DB& db, storage::Storage& store, const base::Logger& logger,
                 base::Duration grace, const Clock& now) {
  // Paths queued before now - grace are due; the budget is measured on the same clock.
  reclaimDue(ctx, db, store, logger, now() - grace, kReclaimBudget, now);
  // The lease purge runs even when reclaiming stopped early. A noted outage is not logged a second
  // time.
  if (auto n = db.DeleteExpiredFetchLeases(kLeaseGrace); !n && !outage::Noted(n.error(), outage::Cost::PassSkipped)) {
    logger.Warn("reclaim: failed to delete expired fetch leases", {{"error", n.error()}});
  }
}

void reclaimDue(const base::Context& ctx, database::DB& db, storage::Storage& store, const base::Logger& logger,
                base::Time cutoff, base::Duration budget, const Clock& now) {
  base::Time start = now();
  // The budget is checked only between batches, so a pass can run past it by up to one batch.
  while (!ctx.IsDone() && now() - start < budget) {
    reclaimBatch b = reclaimStorage(ctx, db, store, logger, cutoff);
    // A short batch means the due queue was drained. Any failure ends the pass, and what is left
    // waits for the next tick.
    if (b.listed < kReclaimBatch || b.failed > 0) return;
  }
}

reclaimBatch reclaimStorage(const base::Context& ctx, database::DB& db, storage::Storage& store,
                            const base::Logger& logger, base::Time cutoff) {
  // The database decides, at listing time, that nothing references a path.
  auto due = db.GetDuePendingDeletes(cutoff, kReclaimBatch);
  if (!due) {
    // An outage returns failed = 1 so that reclaimDue stops. Other listing errors return an empty
    // batch, whose listed of 0 also stops it.
    if (outage::Noted(due.error(), outage::Cost::PassSkipped)) return reclaimBatch{.failed = 1};
    logger.Warn("reclaim: failed to list pending deletes", {{"error", due.error()}});
    return {};
  }
  reclaimBatch b;
  b.listed = static_cast<int>(due->size());
  for (const std::string& path : *due) {
    if (ctx.IsDone()) break;
    if (auto st = store.Delete(ctx, path); !st) {
      // A failure caused by cancellation ends the batch without a warning.
      if (ctx.IsDone()) break;
      logger.Warn("reclaim: failed to delete object, will retry", {{"path", path}, {"error", st.error()}});
      // Queueing again restarts its wait, so a failing object is retried a
      // full grace period later instead of on every pass.
      if (auto rq = db.QueuePendingDelete(path); !rq) {
        // A requeue that meets an outage counts as this path's single failure and ends the batch;
        // the break skips the increment below.
        if (outage::Noted(rq.error(), outage::Cost::PassSkipped)) {
          b.failed++;
          break;
        }
        logger.Warn("reclaim: failed to requeue object", {{"path", path}, {"error", rq.error()}});
      }
      // Each failed path counts once, which makes reclaimDue stop after this batch.
      b.failed++;
      continue;
    }
    // A path left queued is harmless: deleting a missing object succeeds.
    if (auto dq = db.RemovePendingDelete(path); !dq) {
      // An outage while dequeuing stops the batch. Other dequeue errors are only logged, given the
      // harmless leftover described above.
      if (outage::Noted(dq.error(), outage::Cost::PassSkipped)) {
        b.failed++;
        break;
      }
      logger.Warn("reclaim: failed to dequeue deleted object", {{"path", path}, {"error", dq.error()}});
    }
  }
  return b;
}

void backfillMetadataAccess(const base::Context& ctx, database::DB& db, const base::Logger& logger, int batchSize,
                            base::Duration retryWait) {
  int64_t total = 0;
  // Runs until a short batch or cancellation. A failed batch waits retryWait, and a wait that
  // returns true ends the backfill without retrying.
  while (!ctx.IsDone()) {
    auto n = db.BackfillMetadataLastAccessed(batchSize);
    if (!n) {
      if (!outage::Noted(n.error(), outage::Cost::PassSkipped)) {
        logger.Warn("metadata backfill failed, retrying", {{"error", n.error()}});
      }
      if (ctx.WaitFor(retryWait)) break;
      continue;
    }
    total += *n;
    // For example, with batchSize 500 a result of 500 loops again, while 120 means no rows are
    // left.
    if (*n < batchSize) break;
  }
  if (total > 0) logger.Info("metadata backfill: completed", {{"rows", total}});
}

namespace {
// Time between reclaim passes; also the delay before the first pass.
constexpr base::Duration kReclaimInterval = std::chrono::seconds(60);
}  // namespace

void Server::sweepTempFiles(const base::Context& ctx) {
  // Outside the job lock: only a file's age decides, so instances sharing
  // the storage agree on what to remove.
  const base::Time cutoff = clock_() - tempFileMaxAge(cfg_.ParseArtifactTimeout());
  // A relaxed store is enough: the value is a standalone figure, and nothing else is ordered
  // against it.
  tempBytes_.store(sweepTemporaryFiles(ctx, *storage_, logger_, cutoff), std::memory_order_relaxed);
}

void Server::startReclaimLoop(const base::Context& ctx) {
  // The grace period is computed once, when the loop starts.
  base::Duration grace = reclaimGracePeriod(cfg_.ParseDirectServeTTL());
  ticker tick(kReclaimInterval);
  // Listing the whole store is dear: leftovers are looked for once per
  // grace period, the first time with the first pass.
  std::optional<base::Time> orphansSought;
  // The first pass waits a full interval: nothing queued at start can be
  // due sooner than its grace period anyway.
  while (tick.wait(ctx)) {
    runExclusive(ctx, "reclaim", [&] {
      const base::Time now = clock_();
      // The first pass searches because orphansSought is empty. After that the search runs once
      // per grace period: with a one-hour grace and 60-second ticks, about every 60th pass.
      if (!orphansSought || now - *orphansSought >= grace) {
        orphansSought = now;
        // Using the same grace as the cutoff means a blob still being recorded by a recent fetch
        // is not taken.
        queueOrphanedBlobs(ctx, *db_, *storage_, logger_, now - grace);
      }
      // The clock is passed on rather than a time, so reclaimDue can measure its own budget.
      reclaimPass(ctx, *db_, *storage_, logger_, grace, clock_);
    });
    sweepTempFiles(ctx);
  }
}

}  // namespace tarnwick::server
