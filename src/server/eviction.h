#pragma once
// Least-recently-used eviction: keeps the evictable cache (artifacts fetched
// from upstream plus cached metadata documents) within storage.max_size.
// Records are cleared by conditional updates that queue the blob's path in
// the same transaction, so a request that used or refetched an entry after
// it was listed keeps it, and no blob a row still references is deleted.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "store/database/maintenance.h"

namespace tarnwick::database {
class DB;
}
namespace tarnwick::storage {
class Storage;
}

namespace tarnwick::server {

// Candidates listed per kind and batch.
inline constexpr int kEvictionBatch = 50;

struct evictionProgress {
  int64_t evicted = 0;
  int64_t freedBytes = 0;
};

// One pass: measures the cache once and clears batches of the least
// recently used entries until it is within maxSize. unrecordedBytes is what
// storage holds beyond every record (writes still under way), which counts
// towards the size but cannot be evicted.
void evictLRU(const base::Context& ctx, database::DB& db, storage::Storage& store, const base::Logger& logger,
              int64_t maxSize, int64_t unrecordedBytes = 0);
// Clears the listed entries in order while currentSize less what this batch
// freed is above maxSize.
evictionProgress evictBatch(const base::Context& ctx, database::DB& db, storage::Storage& store,
                            const base::Logger& logger, const std::vector<database::CacheEntry>& entries,
                            int64_t maxSize, int64_t currentSize);
// Forgets the entry's record if it still points at the listed blob (and a
// document was not read since it was listed); false when it changed.
base::Result<bool> clearEntry(database::DB& db, const base::Logger& logger, const database::CacheEntry& entry);
void recordLRUEviction(database::DB& db, const base::Logger& logger, std::string_view versionPURL);

}  // namespace tarnwick::server
