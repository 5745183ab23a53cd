#include <optional>

#include "base/sync.h"
#include "gitcache/cache.h"

namespace tarnwick::gitcache {

namespace {

constexpr base::Duration kRoomWait = std::chrono::seconds(60);

}  // namespace

// Each fetch grows its reservation by at most a headroom beyond what it has
// received, so it takes the cache lock about once per headroom rather than
// once per read.
base::Status reservation::cover(const base::Context& ctx, int64_t total) {
  const int64_t maxSize = c_.options().MaxSize;
  if (maxSize <= 0 || reserved_.load() >= total) return {};
  std::optional<std::pair<base::Context, base::CancelFunc>> timer;
  for (;;) {
    enum class outcome { room, cut, wait } result;
    std::shared_ptr<base::Event> freed;
    std::vector<std::string> evicted;
    {
      std::lock_guard g(c_.mu());
      ++c_.budgetPasses;
      if (cut_) return base::Fail(errCacheFull);
      const int64_t need = total - reserved_.load();
      auto [paths, used] = c_.evictLocked(need);
      evicted = std::move(paths);
      if (used + need <= maxSize) {
        const int64_t headroom = std::min<int64_t>(maxSize / 16, 4 << 20);
        const int64_t grant = std::min(need + headroom, maxSize - used);
        reserved_ += grant;
        c_.reserved += grant;
        result = outcome::room;
      } else if (c_.cutPending <= 0) {
        cut_ = true;
        ++c_.cutPending;
        result = outcome::cut;
      } else {
        freed = c_.freed;
        result = outcome::wait;
      }
    }
    c_.removeEvicted(evicted);
    if (result == outcome::room) return {};
    if (result == outcome::cut) return base::Fail(errCacheFull);

    if (!timer) timer = c_.options().after ? c_.options().after(kRoomWait) : base::WithTimeout(base::Context(), kRoomWait);
    // Wait for whichever comes first: room given back, the caller gone, or
    // the bound on the whole wait.
    auto [waitCtx, stopWait] = base::WithCancel(ctx);
    {
      auto onTimer = timer->first.OnCancel([&stopWait] { stopWait(); });
      freed->Wait(waitCtx);
    }
    stopWait();
    if (freed->IsSet()) continue;
    if (ctx.IsDone()) return base::Fail(ctx.Err());
    std::lock_guard g(c_.mu());
    if (!cut_) {
      cut_ = true;
      ++c_.cutPending;
    }
    return base::Fail(errCacheFull);
  }
}

void reservation::settle(repo& r, int64_t size) {
  std::lock_guard g(c_.mu());
  r.size = size;
  releaseLocked();
}

void reservation::release() {
  std::lock_guard g(c_.mu());
  releaseLocked();
}

void reservation::releaseLocked() {
  const int64_t taken = reserved_.exchange(0);
  if (cut_) {
    cut_ = false;
    --c_.cutPending;
    c_.reserved -= taken;
    c_.fireFreedLocked();
  } else if (taken != 0) {
    c_.reserved -= taken;
    c_.fireFreedLocked();
  }
}

}  // namespace tarnwick::gitcache
