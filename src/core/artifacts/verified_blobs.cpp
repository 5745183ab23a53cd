/*
 * Keeps an LRU list of entries plus a hash map from key to list node: a lookup checks the version
 * and the age, a hit or refresh moves the entry to the front, and an insert evicts from the back
 * until both the entry bound and the key-byte bound hold. One mutex guards the list, the map, the
 * byte count and the clock.
 */
#include "core/artifacts/verified_blobs.h"

namespace tarnwick::handler {

verifiedBlobs::verifiedBlobs(size_t maxEntries, size_t maxKeyBytes)
    : maxEntries_(maxEntries), maxKeyBytes_(maxKeyBytes) {}

bool verifiedBlobs::verified(std::string_view key, const storage::ObjectVersion& version) {
  std::lock_guard lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return false;
  if (it->second->version != version) return false;
  // Example: verified at T and asked at T+60min, the age equals kMaxAge, so the entry is dropped
  // and the caller must read the blob whole.
  if (clock_() - it->second->verifiedAt >= kMaxAge) {
    eraseLocked(it->second);
    return false;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  return true;
}

void verifiedBlobs::remember(std::string_view key, const storage::ObjectVersion& version) {
  // A key longer than the byte bound, or a zero entry bound, records nothing, so verified keeps
  // answering false for that key.
  if (key.size() > maxKeyBytes_ || maxEntries_ == 0) return;
  std::lock_guard lk(mu_);
  const base::MonoTime now = clock_();
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    it->second->version = version;
    it->second->verifiedAt = now;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.push_front(entry{std::string(key), version, now});
  // The map's key views the list entry's own string, which never moves.
  byKey_.emplace(std::string_view(lru_.front().key), lru_.begin());
  keyBytes_ += key.size();
  evictLocked();
}

void verifiedBlobs::forget(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  eraseLocked(it->second);
}

size_t verifiedBlobs::size() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

void verifiedBlobs::setClock(Clock clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

void verifiedBlobs::eraseLocked(std::list<entry>::iterator node) {
  // The map entry is erased first, while the key string it views still exists.
  byKey_.erase(std::string_view(node->key));
  keyBytes_ -= node->key.size();
  lru_.erase(node);
}

void verifiedBlobs::evictLocked() {
  while (!lru_.empty() && (lru_.size() > maxEntries_ || keyBytes_ > maxKeyBytes_)) {
    eraseLocked(std::prev(lru_.end()));
  }
}

}  // namespace tarnwick::handler
