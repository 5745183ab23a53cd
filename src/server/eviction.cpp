/*
 * Evicts least-recently-used cache entries while the cache exceeds its size limit.
 * startEvictionLoop calls runEviction once at start and then every 60 seconds. Each run holds the
 * "eviction" exclusive slot and calls evictLRU with tempBytes_ added in. evictLRU measures the
 * evictable size once and pulls LRU batches. evictBatch clears each entry's record through
 * clearEntry, then deletes its blob, and the freed bytes flow back up to end the pass. Errors that
 * outage::Noted accepts end the pass without a warning.
 */
#include "server/eviction.h"

#include <string>

#include "core/metrics/metrics.h"
#include "store/database/db.h"
#include "store/outage.h"
#include "store/storage/storage.h"

#include "server/server.h"

namespace tarnwick::server {

void evictLRU(const base::Context& ctx, database::DB& db, storage::Storage& store, const base::Logger& logger,
              int64_t maxSize, int64_t unrecordedBytes) {
  auto size = db.GetEvictableCacheSize();
  if (!size) {
    if (outage::Noted(size.error(), outage::Cost::PassSkipped)) return;
    logger.Warn("eviction: failed to get cache size", {{"error", size.error()}});
    return;
  }
  *size += unrecordedBytes;
  if (*size <= maxSize) return;
  logger.Info("eviction: cache size exceeds limit, evicting", {{"current_size", *size}, {"max_size", maxSize}});

  // Measured once: progress is the sum of the cleared entries' recorded
  // sizes, so the pass needs no second scan of the tables.
  evictionProgress total;
  while (*size - total.freedBytes > maxSize && !ctx.IsDone()) {
    auto batch = db.GetLeastRecentlyUsedCacheEntries(kEvictionBatch);
    if (!batch) {
      if (outage::Noted(batch.error(), outage::Cost::PassSkipped)) break;
      logger.Warn("eviction: failed to get LRU entries", {{"error", batch.error()}});
      break;
    }
    if (batch->empty()) break;
    // The size still remaining is passed down, so the batch stops as soon as the total fits.
    evictionProgress p = evictBatch(ctx, db, store, logger, *batch, maxSize, *size - total.freedBytes);
    total.evicted += p.evicted;
    total.freedBytes += p.freedBytes;
    if (ctx.IsDone()) break;
    // Every entry of the batch changed since it was listed: the next listing
    // would offer the same ones again, so end rather than spin.
    if (p.evicted == 0) {
      logger.Warn("eviction: no entry in this batch could be evicted, ending the pass",
                  {{"batch", static_cast<int64_t>(batch->size())}});
      break;
    }
  }
  if (total.evicted > 0) {
    logger.Info("eviction: completed", {{"evicted", total.evicted}, {"freed_bytes", total.freedBytes}});
  }
}

evictionProgress evictBatch(const base::Context& ctx, database::DB& db, storage::Storage& store,
                            const base::Logger& logger, const std::vector<database::CacheEntry>& entries,
                            int64_t maxSize, int64_t currentSize) {
  evictionProgress p;
  for (const database::CacheEntry& e : entries) {
    // Checked before each entry, so a batch can stop midway. Example: current 1100, maxSize 1000:
    // clearing a 150-byte entry leaves 950 and ends the batch.
    if (currentSize - p.freedBytes <= maxSize || ctx.IsDone()) break;
    // Entries without a blob path are skipped and not counted.
    if (!e.StoragePath) continue;
    auto cleared = clearEntry(db, logger, e);
    if (!cleared) {
      // The entries left would each meet the same outage: the next pass
      // takes them up.
      if (outage::Noted(cleared.error(), outage::Cost::PassSkipped)) break;
      logger.Warn("eviction: failed to clear record",
                  {{"kind", e.Kind}, {"key", e.Key}, {"name", e.Name}, {"error", cleared.error()}});
      continue;
    }
    // False means the record was not cleared, so the entry is skipped without counting.
    if (!*cleared) continue;
    // The record no longer points at the blob and its path is queued, so
    // deleting now is safe; a failure leaves it to the reclaim pass.
    if (auto st = store.Delete(ctx, *e.StoragePath); !st) {
      logger.Warn("eviction: failed to delete from storage, leaving it queued",
                  {{"path", *e.StoragePath}, {"error", st.error()}});
    } else if (auto dq = db.RemovePendingDelete(*e.StoragePath); !dq) {
      if (!outage::Noted(dq.error(), outage::Cost::PassSkipped)) {
        logger.Warn("eviction: failed to dequeue deleted object", {{"path", *e.StoragePath}, {"error", dq.error()}});
      }
    }
    // Counted once the record is cleared, whether or not the blob delete worked. A missing size
    // counts as zero: the entry is evicted but brings the total no closer to the limit.
    p.freedBytes += e.Size.value_or(0);
    p.evicted++;
  }
  return p;
}

base::Result<bool> clearEntry(database::DB& db, const base::Logger& logger, const database::CacheEntry& e) {
  std::string path = e.StoragePath.value_or("");
  // Metadata is cleared with its last access time, artifacts without one. Metrics are recorded
  // only when the clear took effect.
  if (e.Kind == "metadata") {
    auto r = db.EvictMetadataCache(e.Key, e.Name, path, e.LastAccessedAt);
    if (r && *r) metrics::RecordMetadataEvicted(e.Key);
    return r;
  }
  auto r = db.ClearArtifactCache(e.Key, e.Name, path);
  if (r && *r) recordLRUEviction(db, logger, e.Key);
  return r;
}

void recordLRUEviction(database::DB& db, const base::Logger& logger, std::string_view versionPURL) {
  // A failed lookup is logged at debug, and the metric is recorded with an empty ecosystem.
  std::string ecosystem;
  if (auto eco = db.GetArtifactEcosystem(versionPURL); !eco) {
    logger.Debug("eviction: failed to look up ecosystem for metrics",
                 {{"version_purl", std::string(versionPURL)}, {"error", eco.error()}});
  } else {
    ecosystem = *eco;
  }
  metrics::RecordArtifactEvicted("lru", ecosystem);
}

namespace {
constexpr base::Duration kEvictionInterval = std::chrono::seconds(60);
}  // namespace

void Server::startEvictionLoop(const base::Context& ctx) {
  int64_t maxSize = cfg_.ParseMaxSize();
  if (maxSize <= 0) return;
  logger_.Info("cache eviction enabled", {{"max_size", cfg_.Storage.MaxSize}});
  ticker tick(kEvictionInterval);
  // The first pass runs before any wait.
  do runEviction(ctx, maxSize);
  while (tick.wait(ctx));
}

void Server::runEviction(const base::Context& ctx, int64_t maxSize) {
  runExclusive(ctx, "eviction",
               [&] { evictLRU(ctx, *db_, *storage_, logger_, maxSize, tempBytes_.load(std::memory_order_relaxed)); });
}

}  // namespace tarnwick::server
