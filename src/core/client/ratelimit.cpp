/*
 * Holds back requests to an upstream host after it has answered 429, or 503 with a Retry-After.
 * RoundTrip checks the host's hold before forwarding to the base transport, then holds or releases
 * the host depending on the response. Every entry lives in holds_ under mu_. The OnHold and
 * OnRelease callbacks fire only after the lock has been dropped.
 */
#include "core/client/ratelimit.h"

#include "base/text.h"
#include "base/url.h"
#include "core/client/errors.h"
#include "core/client/retry_after.h"

namespace tarnwick::client {

namespace {
// Without a usable Retry-After, holds after ended ones run 60 s, 120 s, 240 s, 480 s, then 900 s
// each time, because the step caps the old value at 450 s before doubling.
constexpr base::Duration kFirstFallback = std::chrono::seconds(60);
constexpr base::Duration kFallbackStepCap = std::chrono::seconds(450);
constexpr base::Duration kMaxHold = std::chrono::hours(1);
}  // namespace

std::string hostKey(std::string_view url) {
  auto u = base::ParseURL(url);
  // Every URL that fails to parse shares the single empty key.
  if (!u) return std::string();
  return base::ToLowerASCII(u->Host);
}

RateLimitGate::RateLimitGate(std::shared_ptr<net::RoundTripper> base)
    : base_(base ? std::move(base) : net::DefaultTransport()) {}

std::shared_ptr<RateLimitGate> NewRateLimitGate(std::shared_ptr<net::RoundTripper> base) {
  return std::make_shared<RateLimitGate>(std::move(base));
}

base::Status RateLimitGate::heldAt(const std::string& key, base::Time now) const {
  base::Time until;
  {
    std::lock_guard lk(mu_);
    auto it = holds_.find(key);
    // An ended hold is not erased here. Its entry stays so that its fallback can keep stepping
    // until release.
    if (it == holds_.end() || !(it->second.until > now)) return base::Ok();
    until = it->second.until;
  }
  return base::Fail(NewHeldError(key, until, until - now));
}

base::Result<net::Response> RateLimitGate::RoundTrip(net::ClientRequest& req) {
  std::string key = hostKey(req.URL);
  if (base::Status held = heldAt(key, Now()); !held) {
    // A refused request is never sent, so its body is closed and dropped here.
    if (req.Body) {
      (void)req.Body->Close();
      req.Body.reset();
    }
    return base::Fail(held.error());
  }
  auto resp = base_->RoundTrip(req);
  if (!resp) return resp;
  std::string_view retry_after = resp->Header.Get("Retry-After");
  // A 503 without Retry-After falls through to release, as any non-holding response does.
  if (resp->StatusCode == 429 || (resp->StatusCode == 503 && !retry_after.empty())) {
    hold(key, retry_after);
  } else {
    release(key);
  }
  return resp;
}

void RateLimitGate::hold(const std::string& key, std::string_view retry_after) {
  base::Time now = Now();
  std::optional<base::Duration> usable = parseRetryAfter(retry_after, now);
  HoldEvent ev;
  {
    std::lock_guard lk(mu_);
    hostHold& h = holds_[key];
    // The fallback steps only when the previous hold has ended. A second 429 during a live hold
    // reuses the current fallback.
    if (!(now < h.until)) {
      h.fallback = h.fallback == base::Duration::zero() ? kFirstFallback : std::min(h.fallback, kFallbackStepCap) * 2;
    }
    // A usable header wins over the fallback; either is clamped to one hour.
    base::Duration length = std::min(usable.value_or(h.fallback), kMaxHold);
    base::Time end = now + length;
    // A later, shorter hold never cuts an existing one short.
    if (end > h.until) h.until = end;
    ev = HoldEvent{key, h.until, h.until - now, usable.has_value()};
  }
  if (OnHold) OnHold(ev);
}

void RateLimitGate::release(const std::string& key) {
  base::Time now = Now();
  {
    std::lock_guard lk(mu_);
    auto it = holds_.find(key);
    if (it == holds_.end()) return;
    // A response that a concurrent request received does not end a hold.
    if (now < it->second.until) return;
    holds_.erase(it);
  }
  if (OnRelease) OnRelease(key);
}

base::Status RateLimitGate::Held(std::string_view url) const {
  auto u = base::ParseURL(url);
  if (!u) return base::Ok();
  return heldAt(base::ToLowerASCII(u->Host), Now());
}

// Ended entries are skipped here but remain in holds_ until a release.
std::map<std::string, base::Time> RateLimitGate::Holds() const {
  base::Time now = Now();
  std::map<std::string, base::Time> out;
  std::lock_guard lk(mu_);
  for (const auto& [k, h] : holds_) {
    if (h.until > now) out.emplace(k, h.until);
  }
  return out;
}

}  // namespace tarnwick::client
