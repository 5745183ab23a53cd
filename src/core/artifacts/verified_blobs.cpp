#include "core/artifacts/verified_blobs.h"

namespace tarnwick::handler {

verifiedBlobs::verifiedBlobs(size_t maxEntries, size_t maxKeyBytes)
    : maxEntries_(maxEntries), maxKeyBytes_(maxKeyBytes) {}

bool verifiedBlobs::verified(std::string_view key, const storage::ObjectVersion& version) {
  std::lock_guard lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return false;
  if (it->second->version != version) return false;
  lru_.splice(lru_.begin(), lru_, it->second);
  return true;
}

void verifiedBlobs::remember(std::string_view key, const storage::ObjectVersion& version) {
  if (key.size() > maxKeyBytes_ || maxEntries_ == 0) return;
  std::lock_guard lk(mu_);
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    it->second->version = version;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.push_front(entry{std::string(key), version});
  // The map's key views the list entry's own string, which never moves.
  byKey_.emplace(std::string_view(lru_.front().key), lru_.begin());
  keyBytes_ += key.size();
  evictLocked();
}

void verifiedBlobs::forget(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  auto node = it->second;
  byKey_.erase(it);
  keyBytes_ -= node->key.size();
  lru_.erase(node);
}

size_t verifiedBlobs::size() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

void verifiedBlobs::evictLocked() {
  while (!lru_.empty() && (lru_.size() > maxEntries_ || keyBytes_ > maxKeyBytes_)) {
    const entry& last = lru_.back();
    byKey_.erase(std::string_view(last.key));
    keyBytes_ -= last.key.size();
    lru_.pop_back();
  }
}

}  // namespace tarnwick::handler
