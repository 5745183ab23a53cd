/*
 * Keeps the Gradle build cache within its age and size limits. startGradleBuildCacheEviction reads
 * both limits and checks that the storage backend can list by prefix. It then runs one sweep at
 * once and one per interval in the background, each under runExclusive as "gradle-cache-eviction".
 * A sweep lists the prefix and sorts it oldest first. It then deletes by age and then by size,
 * through one remove helper that fills the shared result.
 */
#include "server/buildcache_eviction.h"

#include <algorithm>

#include "server/server.h"

namespace tarnwick::server {

// The path tie-break makes the order total, so entries with equal times come in the same order on
// every sweep.
void sortOldestFirst(std::vector<storage::ObjectInfo>& objects) {
  std::sort(objects.begin(), objects.end(), [](const storage::ObjectInfo& a, const storage::ObjectInfo& b) {
    if (a.ModTime != b.ModTime) return a.ModTime < b.ModTime;
    return a.Path < b.Path;
  });
}

base::Result<gradleSweepResult> sweepGradleBuildCache(const base::Context& ctx, storage::Storage& store,
                                                      storage::PrefixLister& lister, base::Duration maxAge,
                                                      int64_t maxSize, base::Time now) {
  auto listed = lister.ListPrefix(ctx, kGradleBuildCachePrefix);
  if (!listed) return base::Fail(listed.error(), "listing gradle cache entries");
  std::vector<storage::ObjectInfo> entries = std::move(*listed);
  if (entries.empty()) return gradleSweepResult{};
  sortOldestFirst(entries);

  gradleSweepResult res;
  base::Error firstErr;
  // Shared by both phases. On failure it keeps only the first error and returns false, so the
  // entry stays in the list and its size stays counted.
  auto remove = [&](const storage::ObjectInfo& o) {
    if (auto st = store.Delete(ctx, o.Path); !st) {
      if (!firstErr) firstErr = st.error();
      return false;
    }
    res.deleted++;
    res.freedBytes += o.Size;
    return true;
  };

  // Example: now 10:00 and maxAge 2h give cutoff 08:00. An entry from 07:59 goes; one from exactly
  // 08:00 stays, since the test is strict. erase_if drops only entries deleted successfully.
  if (maxAge > base::Duration::zero()) {
    base::Time cutoff = now - maxAge;
    // An entry the storage gave no time for is never taken as old.
    std::erase_if(entries, [&](const storage::ObjectInfo& o) {
      return !o.ModTime.IsZero() && o.ModTime < cutoff && remove(o);
    });
  }
  // Entries are oldest first, so deletion runs from the front. Example: sizes 40, 30, 50 with
  // maxSize 70 total 120. Deleting 40 leaves 80, deleting 30 leaves 50, and the loop stops.
  if (maxSize > 0) {
    int64_t total = 0;
    for (const auto& o : entries) total += o.Size;
    // An entry that cannot be deleted still takes its space, so newer ones
    // go in its place until the total fits.
    for (size_t i = 0; i < entries.size() && total > maxSize; i++) {
      if (remove(entries[i])) total -= entries[i].Size;
    }
  }
  if (firstErr) return base::Fail(firstErr, "deleting gradle cache entries");
  return res;
}

void Server::startGradleBuildCacheEviction(const base::Context& ctx) {
  base::Duration maxAge = cfg_.ParseGradleBuildCacheMaxAge();
  int64_t maxSize = cfg_.ParseGradleBuildCacheMaxSize();
  // Both limits at zero or below turn eviction off; nothing is started.
  if (maxAge <= base::Duration::zero() && maxSize <= 0) return;
  // Prefix listing is a separate backend capability, found by dynamic cast; without it the entries
  // cannot be found.
  auto* lister = dynamic_cast<storage::PrefixLister*>(storage_.get());
  if (lister == nullptr) {
    logger_.Warn("gradle cache eviction is enabled, but storage backend cannot list objects");
    return;
  }
  base::Duration interval = cfg_.ParseGradleBuildCacheSweepInterval();
  // Debug: the build cache is always mounted, so at info this line stood in
  // every start-up log, Gradle in use or not.
  logger_.Debug("gradle cache eviction enabled",
                {{"max_age", maxAge}, {"max_size_bytes", maxSize}, {"interval", interval}});
  // clock_ is read on every run, so each sweep has its own cutoff. A sweep that deletes nothing
  // logs nothing.
  auto step = [this, lister, maxAge, maxSize](const base::Context& c) {
    auto r = sweepGradleBuildCache(c, *storage_, *lister, maxAge, maxSize, clock_());
    if (!r) {
      logger_.Warn("gradle cache eviction sweep failed", {{"error", r.error()}});
    } else if (r->deleted > 0) {
      logger_.Info("gradle cache eviction sweep completed",
                   {{"deleted_entries", r->deleted}, {"freed_bytes", r->freedBytes}});
    }
  };
  // A cache already over its limits is trimmed at start rather than one interval later.
  runExclusive(ctx, "gradle-cache-eviction", [&] { step(ctx); });
  startBackground(ctx, [this, step, interval](const base::Context& c) {
    ticker tick(interval);
    while (tick.wait(c)) runExclusive(c, "gradle-cache-eviction", [&] { step(c); });
  });
}

}  // namespace tarnwick::server
