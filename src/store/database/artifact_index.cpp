/*
 * Keeps artifact rows in 16 independently locked shards, each chosen by the hash of the version
 * PURL. A shard holds a recency list of entries, a hash set of iterators into that list keyed by
 * version and file name, a running byte total and a drop counter. A caller reads generation before
 * querying the database and passes it to fill or replace. These keep the row only if no drop
 * bumped the counter meanwhile. The entry and byte limits are divided evenly across shards, and
 * inserts evict from the list's tail.
 */
#include "store/database/artifact_index.h"

#include <functional>

namespace tarnwick::database {
namespace {

// Bytes an entry costs beyond its texts: the list node, the set's bucket
// and node, the row's fixed fields.
constexpr size_t kEntryOverhead = 256;

size_t costOf(std::string_view packagePURL, std::string_view versionPURL, std::string_view filename,
              const CachedArtifact& row) {
  const artifacts::Artifact& a = row.Artifact;
  // Only the text sizes plus a fixed overhead are counted, so the byte limit is an estimate rather
  // than measured memory.
  return kEntryOverhead + packagePURL.size() + versionPURL.size() + filename.size() + row.Ecosystem.size() +
         row.StoragePath.size() + a.PURL.size() + a.Digest.size() + a.Filename.size() + a.MediaType.size() +
         (row.Integrity ? row.Integrity->size() : 0);
}

}  // namespace

size_t artifactIndex::keyHash::operator()(const keyView& k) const {
  size_t h = std::hash<std::string_view>{}(k.version);
  // Mixes version and file name in order, matching the equality that keyEq checks.
  return h ^ (std::hash<std::string_view>{}(k.filename) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

artifactIndex::artifactIndex(ArtifactIndexLimits limits) : limits_(limits) {}

artifactIndex::shard& artifactIndex::shardOf(std::string_view versionPURL) {
  // By version, so that dropping a version's rows touches one shard.
  return shards_[std::hash<std::string_view>{}(versionPURL) % kShards];
}

uint64_t artifactIndex::generation(std::string_view versionPURL) {
  shard& s = shardOf(versionPURL);
  std::lock_guard g(s.mu);
  return s.gen;
}

std::optional<CachedArtifact> artifactIndex::find(std::string_view packagePURL, std::string_view versionPURL,
                                                  std::string_view filename, base::Time now) {
  shard& s = shardOf(versionPURL);
  std::lock_guard g(s.mu);
  auto it = s.byKey.find(keyView{versionPURL, filename});
  if (it == s.byKey.end()) return std::nullopt;
  std::list<entry>::iterator e = *it;
  // An entry past MaxAge, or dated after now because the clock went back, is erased on sight.
  if (now - e->filledAt >= limits_.MaxAge || now < e->filledAt) {
    eraseLocked(s, e);
    return std::nullopt;
  }
  // The lookup names its package too; a row of another package is not
  // this lookup's row, but may well be another's.
  if (e->packagePURL != packagePURL) return std::nullopt;
  // Moving the hit to the front keeps the tail as the least recently used entry for eviction.
  s.lru.splice(s.lru.begin(), s.lru, e);
  return e->row;
}

void artifactIndex::fill(std::string_view packagePURL, std::string_view versionPURL, std::string_view filename,
                         const CachedArtifact& row, uint64_t gen, base::Time now) {
  shard& s = shardOf(versionPURL);
  std::lock_guard g(s.mu);
  // A drop since gen means the row read from the database may predate it, so it is discarded.
  if (s.gen != gen) return;
  insertLocked(s, packagePURL, versionPURL, filename, row, now);
}

void artifactIndex::replace(std::string_view packagePURL, std::string_view versionPURL, std::string_view filename,
                            const CachedArtifact& row, uint64_t gen, base::Time now) {
  shard& s = shardOf(versionPURL);
  std::lock_guard g(s.mu);
  // The check is made before dropVersionLocked bumps the counter, which would otherwise always
  // mismatch.
  const bool unchanged = s.gen == gen;
  dropVersionLocked(s, versionPURL);
  if (unchanged) insertLocked(s, packagePURL, versionPURL, filename, row, now);
}

void artifactIndex::drop(std::string_view versionPURL, std::string_view filename) {
  shard& s = shardOf(versionPURL);
  std::lock_guard g(s.mu);
  // Bumped even when the key is absent, so a lookup already in flight for that key cannot fill an
  // older row afterwards.
  ++s.gen;
  if (auto it = s.byKey.find(keyView{versionPURL, filename}); it != s.byKey.end()) eraseLocked(s, *it);
}

void artifactIndex::dropVersion(std::string_view versionPURL) {
  shard& s = shardOf(versionPURL);
  std::lock_guard g(s.mu);
  dropVersionLocked(s, versionPURL);
}

void artifactIndex::dropVersionLocked(shard& s, std::string_view versionPURL) {
  ++s.gen;
  // A shard holds a bounded share of the entries and a write is rare next
  // to a hit: a walk costs less than a second index by version on every
  // fill.
  for (auto it = s.lru.begin(); it != s.lru.end();) {
    // The next iterator is taken before erasing, since erasing invalidates the current one.
    auto next = std::next(it);
    if (it->versionPURL == versionPURL) eraseLocked(s, it);
    it = next;
  }
}

void artifactIndex::insertLocked(shard& s, std::string_view packagePURL, std::string_view versionPURL,
                                 std::string_view filename, const CachedArtifact& row, base::Time now) {
  const size_t cost = costOf(packagePURL, versionPURL, filename, row);
  // Defaults give 16384 / 16 = 1024 entries and 16 MiB / 16 = 1 MiB per shard. Entries never
  // rounds below 1.
  const size_t maxEntries = std::max<size_t>(1, limits_.Entries / kShards);
  const size_t maxBytes = limits_.Bytes / kShards;
  // A row too large for a shard is not kept at all, and nothing is evicted for it.
  if (cost > maxBytes) return;
  // Erasing an existing entry for the key first keeps the set's keys unique and its cost from
  // counting twice.
  if (auto it = s.byKey.find(keyView{versionPURL, filename}); it != s.byKey.end()) eraseLocked(s, *it);
  // Evicts from the tail until both the entry count and the byte total leave room for the new
  // entry.
  while (!s.lru.empty() && (s.lru.size() >= maxEntries || s.bytes + cost > maxBytes)) {
    eraseLocked(s, std::prev(s.lru.end()));
  }
  s.lru.push_front(entry{std::string(packagePURL), std::string(versionPURL), std::string(filename), row, now, cost});
  // The set stores the new list iterator, and its hash and equality read the key through it.
  s.byKey.insert(s.lru.begin());
  s.bytes += cost;
}

void artifactIndex::eraseLocked(shard& s, std::list<entry>::iterator it) {
  // The set must forget the iterator before the list erases its node, because hashing it reads
  // that node.
  s.byKey.erase(it);
  s.bytes -= it->cost;
  s.lru.erase(it);
}

// Each shard is locked in turn, so the sum is not one consistent snapshot across shards.
size_t artifactIndex::entries() {
  size_t n = 0;
  for (shard& s : shards_) {
    std::lock_guard g(s.mu);
    n += s.lru.size();
  }
  return n;
}

size_t artifactIndex::bytes() {
  size_t n = 0;
  for (shard& s : shards_) {
    std::lock_guard g(s.mu);
    n += s.bytes;
  }
  return n;
}

}  // namespace tarnwick::database
