#pragma once
// Expiry of the Gradle build cache: its entries are plain objects under one
// storage prefix with no database record, so they are bounded here by age
// and then by total size, oldest first.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "handlers/gradle/handler.h"
#include "store/storage/storage.h"

namespace tarnwick::server {

// The objects the build-cache handler stores.
inline constexpr std::string_view kGradleBuildCachePrefix = handler::kGradleBuildCachePrefix;

struct gradleSweepResult {
  int64_t deleted = 0;
  int64_t freedBytes = 0;
};

// By modification time, then by path (byte order).
void sortOldestFirst(std::vector<storage::ObjectInfo>& objects);

// Deletes entries older than maxAge (0: no age limit), then the oldest
// until the rest fits maxSize (0: no size limit). A failed deletion does not
// stop the sweep; the first one is returned once the sweep is done, and
// the counts are meaningful only without an error.
base::Result<gradleSweepResult> sweepGradleBuildCache(const base::Context& ctx, storage::Storage& store,
                                                      storage::PrefixLister& lister, base::Duration maxAge,
                                                      int64_t maxSize, base::Time now);

}  // namespace tarnwick::server
