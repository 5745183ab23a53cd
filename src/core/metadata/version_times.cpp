/*
 * Keeps publish times in a sharded in-memory map in front of the database. storedPublishTime reads
 * the map first and fills it from a database row. storePublishTime writes the database before the
 * map, so the map never holds a time the database refused.
 */
#include "core/metadata/version_times.h"

#include <functional>

#include "core/proxy.h"
#include "store/database/db.h"

namespace tarnwick::handler {

versionTimeCache::shard& versionTimeCache::shardFor(std::string_view key) {
  // The map hashes the same way; the high bits pick the shard so that the
  // buckets inside one shard still spread.
  return shards_[(keyHash{}(key) >> 40) % shards_.size()];
}

std::optional<base::Time> versionTimeCache::get(std::string_view versionPURL) {
  shard& s = shardFor(versionPURL);
  std::lock_guard lk(s.mu);
  auto it = s.times.find(versionPURL);
  if (it == s.times.end()) return std::nullopt;
  return it->second;
}

void versionTimeCache::put(std::string_view versionPURL, base::Time t) {
  shard& s = shardFor(versionPURL);
  std::lock_guard lk(s.mu);
  // A full shard is emptied rather than trimmed; a later get for a dropped key falls through to
  // the database.
  if (s.times.size() >= kShardCapacity) s.times.clear();
  s.times.insert_or_assign(std::string(versionPURL), t);
}

std::optional<base::Time> Proxy::storedPublishTime(std::string_view versionPURL) {
  if (auto t = versionTimes.get(versionPURL)) return t;
  if (DB == nullptr) return std::nullopt;
  auto row = DB->GetVersionByPURL(versionPURL);
  // A failed lookup, an empty result or a row without a publish time caches nothing, so the next
  // call asks the database again.
  if (!row || !*row || !(*row)->PublishedAt) return std::nullopt;
  versionTimes.put(versionPURL, *(*row)->PublishedAt);
  return (*row)->PublishedAt;
}

base::Status Proxy::storePublishTime(std::string_view versionPURL, std::string_view packagePURL, base::Time t) {
  if (DB == nullptr) return base::Ok();
  if (auto st = DB->SetVersionPublishedAt(versionPURL, packagePURL, t); !st) return st;
  versionTimes.put(versionPURL, t);
  return base::Ok();
}

}  // namespace tarnwick::handler
