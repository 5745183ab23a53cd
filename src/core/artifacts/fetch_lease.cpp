// Fetch leases: instances sharing one PostgreSQL database fetch a given
// object once between them. The holder renews its lease while it fetches;
// the others poll until it has stored the object, failed, or gone away.
// Every database failure degrades to fetching without a lease: a lease only
// saves upstream traffic, it never decides whether a request succeeds.
#include <algorithm>

#include "base/task.h"
#include "core/metrics/metrics.h"
#include "core/proxy.h"
#include "store/database/db.h"
#include "store/outage.h"

namespace tarnwick::handler {
namespace {

constexpr base::Duration kLeaseTime = std::chrono::seconds(30);
constexpr base::Duration kRenewEvery = std::chrono::seconds(10);
constexpr base::Duration kFirstPoll = std::chrono::milliseconds(50);
constexpr base::Duration kLongestPoll = std::chrono::seconds(2);

leaseRelease noRelease() {
  return [](bool) {};
}

}  // namespace

base::Result<leaseAnswer> Proxy::awaitFetchLease(const base::Context& ctx, std::string_view kind,
                                                 std::string_view key, const std::function<bool()>& stored) {
  if (DB == nullptr || !DB->IsPostgres()) return leaseAnswer{noRelease(), leaseFetchNow};

  const std::string leaseKey = fetchLeaseKey(kind, key);
  const std::string owner = leaseOwner();
  // Kept across attempts: a waiter that loses a lease that fell free goes on
  // polling at the pace it had reached.
  base::Duration poll = kFirstPoll;
  bool counted = false;
  // The owner of a lease left by an earlier process of this instance,
  // taken over on the next attempt instead of waiting for it to expire.
  std::string orphaned;
  for (;;) {
    auto held = orphaned.empty() ? DB->AcquireFetchLease(leaseKey, owner, kLeaseTime)
                                 : DB->TakeOverFetchLease(leaseKey, orphaned, owner, kLeaseTime);
    if (!held) {
      if (!outage::Noted(held.error(), outage::Cost::Degraded)) {
        log().Warn("fetch lease unavailable, fetching without it", {{"kind", kind}, {"error", held.error()}});
      }
      return leaseAnswer{noRelease(), leaseFetchNow};
    }
    if (*held) {
      if (!orphaned.empty()) {
        log().Info("took over a fetch lease of an earlier process of this instance",
                   {{"kind", kind}, {"holder", orphaned}});
      }
      // The previous holder may have stored the object already, even when
      // this is the first attempt: the caller looked in the cache before
      // asking, and a holder that finished in between has released the
      // lease. Looking again costs one read; fetching again, a transfer.
      if (stored()) {
        releaseFetchLease(leaseKey, owner);
        return leaseAnswer{noRelease(), leaseStoredElsewhere};
      }
      return leaseAnswer{holdFetchLease(leaseKey, owner), leaseFetchNow};
    }
    if (!counted) {
      metrics::RecordFetchLeaseWait(kind);
      counted = true;
    }
    auto wait = waitForLeaseHolder(ctx, kind, leaseKey, stored, poll);
    if (!wait) return base::Fail(wait.error());
    if (wait->done) return leaseAnswer{noRelease(), wait->outcome};
    orphaned = std::move(wait->orphaned);
  }
}

std::string Proxy::leaseOwner() const {
  return newLeaseOwner(Instance, Instance.empty() ? std::string() : std::to_string(started.UnixNano()));
}

base::Result<Proxy::leaseWait> Proxy::waitForLeaseHolder(const base::Context& ctx, std::string_view kind,
                                                         const std::string& leaseKey,
                                                         const std::function<bool()>& stored, base::Duration& poll) {
  std::string watched;
  bool said = false;
  const std::string stamp = std::to_string(started.UnixNano());
  for (;;) {
    auto holder = DB->FetchLeaseHolder(leaseKey);
    if (!holder) {
      if (!outage::Noted(holder.error(), outage::Cost::Degraded)) {
        log().Warn("fetch lease unavailable, fetching without it", {{"kind", kind}, {"error", holder.error()}});
      }
      return leaseWait{leaseFetchNow, true};
    }
    // Only a holder seen alive before counts as having failed this fetch; a
    // failed lease found at first sight is simply free to take over.
    if (holder->Found && holder->Failed && !watched.empty() && holder->Owner == watched) {
      return leaseWait{leaseHolderFailed, true};
    }
    if (!holder->Found || holder->Failed) return leaseWait{leaseFetchNow, false};
    if (leftBehind(holder->Owner)) return leaseWait{leaseFetchNow, false, holder->Owner};
    // A lease this instance took in a process that has since ended (killed
    // mid-fetch, say) will never be released: nobody is fetching under it.
    if (const leaseOwnerParts held = parseLeaseOwner(holder->Owner);
        !Instance.empty() && held.instance == Instance && held.stamp != stamp) {
      return leaseWait{leaseFetchNow, false, holder->Owner};
    }
    // Said once per wait: a request held up by another instance's fetch
    // says for whom and until when at the latest.
    if (!said) {
      said = true;
      const leaseOwnerParts held = parseLeaseOwner(holder->Owner);
      log().Info("waiting for another instance's fetch",
                 {{"kind", kind},
                  {"holder", held.instance.empty() ? std::string_view(holder->Owner) : held.instance},
                  {"expires_at", holder->ExpiresAt}});
    }

    if (ctx.WaitFor(poll)) return base::Fail(ctx.Err());
    if (stored()) return leaseWait{leaseStoredElsewhere, true};
    poll = std::min(poll * 2, kLongestPoll);
    watched = holder->Owner;
  }
}

leaseRelease Proxy::holdFetchLease(const std::string& leaseKey, const std::string& owner) {
  auto stop = std::make_shared<base::Event>();
  auto finished = std::make_shared<base::Event>();
  auto renew = [this, leaseKey, owner, stop, finished] {
    while (!stop->WaitFor(kRenewEvery)) {
      auto still = DB->RenewFetchLease(leaseKey, owner, kLeaseTime);
      if (!still) {
        log().Debug("fetch lease lapsed", {{"error", still.error()}});
      } else if (!*still) {
        log().Debug("fetch lease lapsed", {{"error", base::Error{}}});
      }
    }
    finished->Set();
  };
  if (!base::TryRunDetached(renew)) {
    // Without a renewal task the lease still covers the first 30 seconds;
    // a longer fetch may be duplicated by another instance, never lost.
    finished->Set();
  }
  return [this, leaseKey, owner, stop, finished](bool failed) {
    stop->Set();
    finished->Wait();
    if (!failed) {
      releaseFetchLease(leaseKey, owner);
    } else if (auto st = DB->FailFetchLease(leaseKey, owner); !st) {
      if (!outage::Noted(st.error(), outage::Cost::Degraded)) {
        log().Warn("failed to mark fetch lease failed", {{"error", st.error()}});
      }
      leaseLeftBehind(owner);
    }
  };
}

void Proxy::releaseFetchLease(const std::string& leaseKey, const std::string& owner) {
  if (auto st = DB->ReleaseFetchLease(leaseKey, owner); !st) {
    if (!outage::Noted(st.error(), outage::Cost::Degraded)) {
      log().Warn("failed to release fetch lease", {{"error", st.error()}});
    }
    leaseLeftBehind(owner);
  }
}

void Proxy::leaseLeftBehind(const std::string& owner) {
  const base::MonoTime now = base::MonoNow();
  std::lock_guard lk(leftBehindMu);
  std::erase_if(leasesLeftBehind, [&](const auto& e) { return e.second <= now; });
  leasesLeftBehind[owner] = now + kLeaseTime;
}

bool Proxy::leftBehind(const std::string& owner) {
  std::lock_guard lk(leftBehindMu);
  auto it = leasesLeftBehind.find(owner);
  if (it == leasesLeftBehind.end()) return false;
  // Taken over by the caller: once is enough.
  leasesLeftBehind.erase(it);
  return true;
}

}  // namespace tarnwick::handler
