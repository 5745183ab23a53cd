/*
 * Collects cache hits in memory and writes them to the artifacts and metadata_cache tables in
 * periodic batches, or with one statement per hit when batching is off. BatchHits publishes a
 * hitBatch through hits_ and starts a detached flusher, and from then on RecordArtifactHit and
 * RecordMetadataHit add to that batch. Each flush takes the pending maps out under the batch mutex
 * and writes each map in one transaction. It merges a failed map back into the batch so the next
 * flush retries it. Close stops the flusher and waits for its last flush before closing the pools.
 */
#include "store/database/hits.h"

#include "base/task.h"
#include "store/database/db.h"
#include "store/outage.h"

namespace tarnwick::database {
namespace {

// Adds the batched count and only ever moves each timestamp forward: a later stored time, such as
// one written meanwhile by a direct hit, is kept, and NULL takes the new one. Binds as count,
// last, last, local last, local last, PURL, filename.
constexpr std::string_view kArtifactHitUpdate =
    "UPDATE artifacts SET hit_count = hit_count + ?, "
    "last_accessed_at = CASE WHEN last_accessed_at IS NULL OR last_accessed_at < ? THEN ? ELSE last_accessed_at END, "
    "updated_at = CASE WHEN updated_at IS NULL OR updated_at < ? THEN ? ELSE updated_at END "
    "WHERE version_purl = ? AND filename = ?";

constexpr std::string_view kMetadataHitUpdate =
    "UPDATE metadata_cache "
    "SET last_accessed_at = CASE WHEN last_accessed_at IS NULL OR last_accessed_at < ? THEN ? ELSE last_accessed_at END "
    "WHERE ecosystem = ? AND name = ?";

// Runs one statement per entry in key order in one transaction; the first
// failure rolls back the whole batch.
template <typename Map, typename ArgsOf>
base::Status writeBatch(DB& db, const Map& entries, std::string_view sql, ArgsOf argsOf) {
  auto tx = db.Begin();
  if (!tx) return base::Fail(tx.error());
  for (const auto& [key, entry] : entries) {
    if (auto r = tx->Exec(sql, argsOf(key, entry)); !r) return base::Fail(r.error());
  }
  return tx->Commit();
}

base::Status writeHits(DB& db, const HitMap& hits) {
  return writeBatch(db, hits, kArtifactHitUpdate, [](const hitKey& k, const hitEntry& e) {
    return Args{e.count, e.last, e.last, LocalTime{e.last}, LocalTime{e.last}, k.first, k.second};
  });
}

base::Status writeMetadataHits(DB& db, const MetadataHitMap& hits) {
  return writeBatch(db, hits, kMetadataHitUpdate, [](const metadataHitKey& k, base::Time at) {
    return Args{at, at, k.first, k.second};
  });
}

}  // namespace

// ---- the batch ----

void hitBatch::add(std::string_view versionPURL, std::string_view filename, int64_t count, base::Time at) {
  const hitKeyLess::view key{versionPURL, filename};
  std::lock_guard g(mu);
  auto it = pending.lower_bound(key);
  // lower_bound gives the first key not less than key; unless key is also less than it, the two
  // are equal and the entry exists. Adding (p, f, 1, t1) then (p, f, 1, t0) with t0 < t1 leaves
  // count 2 and last t1.
  if (it == pending.end() || pending.key_comp()(key, it->first)) {
    pending.emplace_hint(it, hitKey{versionPURL, filename}, hitEntry{count, at});
    return;
  }
  it->second.count += count;
  if (at > it->second.last) it->second.last = at;
}

void hitBatch::addMetadata(std::string_view ecosystem, std::string_view name, base::Time at) {
  const hitKeyLess::view key{ecosystem, name};
  std::lock_guard g(mu);
  auto it = metadata.lower_bound(key);
  if (it == metadata.end() || metadata.key_comp()(key, it->first)) {
    metadata.emplace_hint(it, metadataHitKey{ecosystem, name}, at);
    return;
  }
  if (at > it->second) it->second = at;
}

HitMap hitBatch::take() {
  std::lock_guard g(mu);
  // Swaps in an empty map, so the flush writes its snapshot without holding mu while recorders
  // keep adding to the new map.
  return std::exchange(pending, {});
}

MetadataHitMap hitBatch::takeMetadata() {
  std::lock_guard g(mu);
  return std::exchange(metadata, {});
}

// ---- the handle ----

void DB::BatchHits(base::Duration interval, base::Logger logger) {
  // A non-positive interval, or a batch already running, leaves the handle unchanged.
  if (interval <= base::Duration::zero() || hits_.load() != nullptr) return;
  hits_owner_ = std::make_unique<hitBatch>();
  hitBatch* b = hits_owner_.get();
  b->logger = logger;  // an empty logger logs to the process default
  hits_.store(b);
  base::Status started = base::RunDetached([this, b, interval] {
    while (!b->stop.WaitFor(interval)) {
      // Hits stay batched while the database is out; its outage is said once.
      if (auto st = flushHits(); !st && !outage::Noted(st.error(), outage::Cost::PassSkipped)) {
        b->logger.Warn("failed to write cache hits, retrying next flush", {{"error", st.error()}});
      }
    }
    // Stop was set, so this is one last flush; entries it fails to write are merged back into a
    // batch that nothing flushes again, so they are lost.
    if (auto st = flushHits(); !st) {
      b->logger.Error("failed to write cache hits on close, dropping them", {{"error", st.error()}});
    }
    // Close waits on this, so the pools stay open until the final flush has ended.
    b->done.Set();
  });
  if (!started) {
    // No thread for the flusher: hits are written as they come instead. The
    // batch stays owned, in case a recorder picked it up meanwhile.
    hits_.store(nullptr);
    b->logger.Warn("cannot batch cache hits, writing each one directly", {{"error", started.error()}});
  }
}

base::Status DB::flushHits() {
  hitBatch* b = hits_.load();
  base::Status metaSt = base::Ok();
  if (MetadataHitMap meta = b->takeMetadata(); !meta.empty()) {
    metaSt = writeMetadataHits(*this, meta);
    if (!metaSt) {
      // The taken entries go back through addMetadata, where they merge with hits that arrived
      // meanwhile by keeping the later time.
      for (const auto& [k, at] : meta) b->addMetadata(k.first, k.second, at);
    }
  }
  HitMap hits = b->take();
  if (hits.empty()) return metaSt;
  base::Status hitSt = writeHits(*this, hits);
  if (!hitSt) {
    // The whole transaction rolled back, so re-adding the counts cannot count a hit twice; they
    // are summed with newer hits for the next flush.
    for (const auto& [k, e] : hits) b->add(k.first, k.second, e.count, e.last);
  }
  if (hitSt && metaSt) return base::Ok();
  return base::Fail(base::Join({base::ErrorOf(hitSt), base::ErrorOf(metaSt)}));
}

base::Status DB::FlushHits() {
  // Without a running batch every hit was written directly and there is nothing to flush;
  // flushHits itself needs hits_ to be set.
  if (hits_.load() == nullptr) return base::Ok();
  return flushHits();
}

base::Status DB::RecordMetadataHit(std::string_view ecosystem, std::string_view name) {
  // The time is taken at the hit, not at the flush, so batched rows still record when the access
  // happened.
  base::Time at = now();
  if (hitBatch* b = hits_.load()) {
    b->addMetadata(ecosystem, name, at);
    return base::Ok();
  }
  auto r = Exec(kMetadataHitUpdate, {at, at, ecosystem, name});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status DB::RecordArtifactHit(std::string_view versionPURL, std::string_view filename) {
  base::Time at = now();
  if (hitBatch* b = hits_.load()) {
    b->add(versionPURL, filename, 1, at);
    return base::Ok();
  }
  // The direct write sets both times to this hit without the later-of check that the batched
  // statement makes.
  auto r = Exec("UPDATE artifacts SET hit_count = hit_count + 1, last_accessed_at = ?, updated_at = ? "
                "WHERE version_purl = ? AND filename = ?",
                {at, LocalTime{at}, versionPURL, filename});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status DB::Close() {
  if (hitBatch* b = hits_.load()) {
    // call_once sets stop a single time even when Close runs more than once or concurrently.
    std::call_once(b->stopOnce, [b] { b->stop.Set(); });
    b->done.Wait();
  }
  return closePools();
}

}  // namespace tarnwick::database
