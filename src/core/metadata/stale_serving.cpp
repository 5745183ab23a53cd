/*
 * Keeps per-host counts in two maps under one mutex. outages_ counts serves, and served is true
 * only for the first serve since recovered last took and erased that host's count. hanging_ counts
 * fetches marked outlasted that have not yet ended. Each fetch's ended and outlasted flags make
 * outlasted count a fetch at most once, and make ended release only a fetch that was counted.
 */
#include "core/metadata/metadata.h"

namespace tarnwick::handler {

bool staleServing::served(const std::string& host) {
  std::lock_guard lk(mu_);
  return ++outages_[host] == 1;
}

std::optional<int64_t> staleServing::recovered(const std::string& host) {
  std::lock_guard lk(mu_);
  if (outages_.empty()) return std::nullopt;
  auto it = outages_.find(host);
  if (it == outages_.end()) return std::nullopt;
  int64_t n = it->second;
  outages_.erase(it);
  return n;
}

bool staleServing::idle() const {
  std::lock_guard lk(mu_);
  return outages_.empty();
}

void staleServing::outlasted(const std::string& host, inflightMetadata& fetch) {
  std::lock_guard lk(mu_);
  if (fetch.ended || fetch.outlasted) return;
  fetch.outlasted = true;
  ++hanging_[host];
}

void staleServing::ended(const std::string& host, inflightMetadata& fetch) {
  std::lock_guard lk(mu_);
  fetch.ended = true;
  if (!fetch.outlasted) return;
  if (auto it = hanging_.find(host); it != hanging_.end() && --it->second <= 0) hanging_.erase(it);
}

bool staleServing::hanging(const std::string& host) const {
  std::lock_guard lk(mu_);
  return hanging_.contains(host);
}

}  // namespace tarnwick::handler
