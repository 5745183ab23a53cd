/*
 * Keeps upstream documents in a byte-bounded map plus a newest-first list, both guarded by mu_.
 * put drops any earlier entry for the key, then trims from the tail until the byte total fits. get
 * never reorders entries, and it discards an entry fetched before the time asked for.
 */
#include "core/metadata/recent_metadata.h"

namespace tarnwick::handler {

void recentMetadata::dropLocked(std::list<entry>::iterator it) {
  size_ -= static_cast<int64_t>(it->res.bytes().size());
  entries_.erase(it->key);
  order_.erase(it);
}

void recentMetadata::put(const std::string& key, const metadataResult& res, base::Time fetchedAt) {
  const auto n = static_cast<int64_t>(res.bytes().size());
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) dropLocked(it->second);
  // The old entry is already gone by this point, so an error, empty or oversize result still
  // clears the key.
  if (n > maxBytes_ || res.err || !res.body) return;
  order_.push_front(entry{key, res, fetchedAt});
  entries_[key] = order_.begin();
  size_ += n;
  while (size_ > maxBytes_) dropLocked(std::prev(order_.end()));
}

std::optional<metadataResult> recentMetadata::get(const std::string& key, base::Time since) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (it->second->fetchedAt < since) {
    dropLocked(it->second);
    return std::nullopt;
  }
  return it->second->res;
}

}  // namespace tarnwick::handler
