/*
 * Wraps one process's rate-limit gate so that hosts held by any instance sharing the store are
 * refused before sending. NewSharedRateLimitGate hooks the local gate's OnHold so each new or
 * longer hold goes to publish. publish records the hold in published_ and shared_ and writes it to
 * the store. RoundTrip, Held and Holds read shared_, a copy of the store's table that load
 * refreshes at most once per Refresh and merges with this instance's unexpired published_ holds.
 * Both maps are guarded by mu_, and the store read runs outside the lock with loading_ set, so
 * concurrent callers keep using the previous copy; without a store only the local gate decides.
 */
#include "core/httpclient/shared_holds.h"

#include "base/url.h"
#include "core/client/errors.h"
#include "store/database/db.h"
#include "store/outage.h"

namespace tarnwick::httpclient {

namespace {

class dbHoldStore : public HoldStore {
 public:
  explicit dbHoldStore(database::DB* db) : db_(db) {}
  base::Status PutUpstreamHold(std::string_view host, base::Time until) override { return db_->PutUpstreamHold(host, until); }
  base::Status UpstreamHolds(const base::Context& ctx, base::Time now,
                             std::map<std::string, base::Time>& out) override {
    // The database method takes the context last, so the arguments are reordered here.
    return db_->UpstreamHolds(now, out, ctx);
  }

 private:
  database::DB* db_;
};

}  // namespace

// Keeps only the raw pointer; nothing here owns or closes db.
std::shared_ptr<HoldStore> DatabaseHoldStore(database::DB* db) { return std::make_shared<dbHoldStore>(db); }

SharedRateLimitGate::SharedRateLimitGate(std::shared_ptr<client::RateLimitGate> gate, std::shared_ptr<HoldStore> store,
                                         base::Logger logger)
    : gate_(std::move(gate)), store_(std::move(store)), logger_(std::move(logger)) {}

std::shared_ptr<SharedRateLimitGate> NewSharedRateLimitGate(std::shared_ptr<client::RateLimitGate> gate,
                                                            std::shared_ptr<HoldStore> store, base::Logger logger) {
  auto g = std::make_shared<SharedRateLimitGate>(gate, store, std::move(logger));
  // With no store no hook is installed, so publish, which writes to store_ unguarded, is never
  // reached through the gate.
  if (store) {
    // Weak: the gate must not keep the shared gate that holds it alive.
    std::weak_ptr<SharedRateLimitGate> weak = g;
    // The earlier OnHold is captured by value at install time and still runs after publishing, so
    // hooks set before this call keep working.
    gate->OnHold = [weak, previous = gate->OnHold](const client::HoldEvent& ev) {
      if (auto s = weak.lock()) s->publish(ev.Host, ev.Until);
      if (previous) previous(ev);
    };
  }
  return g;
}

base::Result<net::Response> SharedRateLimitGate::RoundTrip(net::ClientRequest& req) {
  // A shared hold refuses without sending, yet the body is closed and dropped as a send would, so
  // the caller never has to close it.
  if (base::Status held = sharedHeld(req.Context, client::hostKey(req.URL)); !held) {
    if (req.Body) {
      (void)req.Body->Close();
      req.Body.reset();
    }
    return base::Fail(held.error());
  }
  return gate_->RoundTrip(req);
}

base::Status SharedRateLimitGate::sharedHeld(const base::Context& ctx, const std::string& key) {
  if (!store_) return base::Ok();
  // May return at once and leave the previous copy in use, when it was loaded under Refresh ago or
  // another load is running.
  load(ctx, false);
  base::Time now = Now();
  base::Time until;
  {
    std::lock_guard lk(mu_);
    auto it = shared_.find(key);
    // A hold ending exactly at now counts as over, matching load and Holds.
    if (it == shared_.end() || !(it->second > now)) return base::Ok();
    until = it->second;
  }
  // The error carries the time left: a hold ending 30 s after now reports 30 s.
  return base::Fail(client::NewHeldError(key, until, until - now));
}

base::Status SharedRateLimitGate::Held(std::string_view url) {
  // The local gate answers first; an unparseable URL skips the shared check.
  if (base::Status local = gate_->Held(url); !local) return local;
  auto u = base::ParseURL(url);
  if (!u) return base::Ok();
  // An empty context, so the store read is not bounded by any caller deadline.
  return sharedHeld(base::Context(), client::hostKey(url));
}

std::map<std::string, base::Time> SharedRateLimitGate::Holds(const base::Context& ctx) {
  // Merges taking the later end: a local hold ending at now+5 s and a shared one at now+8 s report
  // now+8 s.
  std::map<std::string, base::Time> out = gate_->Holds();
  if (!store_) return out;
  load(ctx, false);
  base::Time now = Now();
  std::lock_guard lk(mu_);
  for (const auto& [host, end] : shared_) {
    if (!(end > now)) continue;
    auto it = out.find(host);
    if (it == out.end() || end > it->second) out[host] = end;
  }
  return out;
}

void SharedRateLimitGate::Reload() {
  if (store_) load(base::Context(), true);
}

// The interval and loading_ checks and setting loading_ happen under one lock; a forced load skips
// both, so it can run alongside another load.
void SharedRateLimitGate::load(const base::Context& ctx, bool force) {
  base::Time now = Now();
  {
    std::lock_guard lk(mu_);
    // With Refresh 2 s and the last load 1.5 s ago, this returns without reading.
    if (!force && (loading_ || now - loaded_ < Refresh)) return;
    loading_ = true;
  }
  std::map<std::string, base::Time> table;
  base::Status read = store_->UpstreamHolds(ctx, now, table);
  std::lock_guard lk(mu_);
  loading_ = false;
  // loaded_ moves on even after a failed read, so a failing store is retried only once Refresh has
  // passed again.
  loaded_ = now;
  if (!read) {
    if (logger_ && !outage::Noted(read.error(), outage::Cost::Degraded)) {
      logger_.Warn("reading shared upstream holds failed", {{"error", read.error()}});
    }
    // Holds that came back with the failure still count; none keeps the
    // last copy in force.
    if (table.empty()) return;
  }
  // Re-adds this instance's own unexpired holds, which a store copy may lack if a write failed or
  // has not landed yet; ended ones are pruned from published_ here.
  for (auto it = published_.begin(); it != published_.end();) {
    if (it->second > now) {
      base::Time& end = table[it->first];
      if (it->second > end) end = it->second;
      ++it;
    } else {
      it = published_.erase(it);
    }
  }
  // Replaces the whole table, so holds that ended or vanished from the store stop counting.
  shared_ = std::move(table);
}

void SharedRateLimitGate::publish(const std::string& host, base::Time until) {
  {
    std::lock_guard lk(mu_);
    auto it = published_.find(host);
    // An equal or earlier end for an already published host is a duplicate and is neither stored
    // nor written again.
    if (it != published_.end() && !(until > it->second)) return;
    published_[host] = until;
    // Updating shared_ at once lets this instance's own checks see the hold before the next load.
    base::Time& shared = shared_[host];
    if (until > shared) shared = until;
  }
  // Written outside the lock so a slow store never blocks requests; a failure is only logged and
  // the hold stays in force locally.
  if (base::Status s = store_->PutUpstreamHold(host, until); !s) {
    if (logger_ && !outage::Noted(s.error(), outage::Cost::Degraded)) {
      logger_.Warn("publishing upstream hold failed", {{"host", host}, {"error", s.error()}});
    }
  }
}

}  // namespace tarnwick::httpclient
