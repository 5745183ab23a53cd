/*
 * Keeps a bounded map from cache key to the time a 404 was seen, with a recency list whose nodes
 * the map points into; all three methods run under one mutex.
 */
#include "core/metadata/absent_documents.h"

namespace tarnwick::handler {

void absentDocuments::Remember(std::string_view key, base::Time seen) {
  std::lock_guard lock(mu_);
  std::string k(key);
  // A key remembered again loses its old list node first, so it moves to the front with the new
  // time instead of being listed twice.
  if (auto it = entries_.find(k); it != entries_.end()) {
    order_.erase(it->second.at);
    entries_.erase(it);
  }
  order_.push_front(k);
  entries_.emplace(std::move(k), entry{seen, order_.begin()});
  // Evicts from the back, the least recently remembered key; with max_ at zero the entry just
  // added is dropped at once.
  while (entries_.size() > max_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
}

void absentDocuments::Forget(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return;
  order_.erase(it->second.at);
  entries_.erase(it);
}

std::optional<base::Time> absentDocuments::Seen(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  return it->second.seen;
}

}  // namespace tarnwick::handler
