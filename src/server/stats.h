#pragma once
// The expensive per-ecosystem and metadata-cache figures, kept for a while
// so /stats, the analytics page and the metrics loop do not each group over
// every record. A load runs under the cache's lock: concurrent callers wait
// for one load and share it. A failed load is remembered for 5 s only, so a
// database hiccup is retried soon without every request hammering it.
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tarnwick::database {
class DB;
}

namespace tarnwick::server {

template <typename T>
class statsCache {
 public:
  using Loader = std::function<base::Result<std::vector<T>>(database::DB&)>;

  // ttl <= 0 means 60 s; now is the clock (the monotonic one by default).
  explicit statsCache(Loader loader, base::Duration ttl = {}, std::function<base::MonoTime()> now = base::MonoNow)
      : loader_(std::move(loader)), ttl_(ttl > base::Duration::zero() ? ttl : std::chrono::seconds(60)),
        now_(std::move(now)) {}

  // The cached list while fresh, otherwise a new load; with a failure, the
  // last good list (possibly empty) beside the error.
  std::pair<std::vector<T>, base::Status> Get(database::DB& db) {
    std::lock_guard lock(mu_);
    if (attempted_) {
      base::Duration age = now_() - lastAt_;
      base::Duration fresh = err_ ? ttl_ : base::Duration(std::chrono::seconds(5));
      if (age < fresh) return {stats_, err_};
    }
    return loadLocked(db);
  }

  // Always loads anew.
  std::pair<std::vector<T>, base::Status> Refresh(database::DB& db) {
    std::lock_guard lock(mu_);
    return loadLocked(db);
  }

  // When the list was last loaded successfully; the zero time before.
  base::Time SnapshotAt() const {
    std::lock_guard lock(mu_);
    return goodAt_;
  }

 private:
  std::pair<std::vector<T>, base::Status> loadLocked(database::DB& db) {
    auto got = loader_(db);
    attempted_ = true;
    lastAt_ = now_();
    if (!got) {
      err_ = base::Fail(got.error());
      return {stats_, err_};
    }
    err_ = base::Status{};
    stats_ = std::move(*got);
    goodAt_ = base::Now();
    return {stats_, err_};
  }

  Loader loader_;
  base::Duration ttl_;
  std::function<base::MonoTime()> now_;
  mutable std::mutex mu_;
  std::vector<T> stats_;
  base::Status err_;
  bool attempted_ = false;
  base::MonoTime lastAt_{};
  base::Time goodAt_{};
};

}  // namespace tarnwick::server
