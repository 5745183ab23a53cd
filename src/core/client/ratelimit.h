#pragma once
// RateLimitGate remembers, per upstream host, that the host told us to slow
// down (429, or 503 with Retry-After), and refuses further requests to it
// until the hold ends, so the proxy stops hammering a registry that already
// asked it to back off.
//
// A host's entry:
//
//   absent --429 / 503+Retry-After--> held --clock passes until--> ended
//   ended  --429 / 503+Retry-After--> held (fallback stepped)
//   ended  --any other response-----> absent (OnRelease)
//
// Requests to a held host are never sent, so a hold ends only by time; the
// first response after it decides between a new, longer hold and release.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "net/client.h"

namespace tarnwick::client {

struct HoldEvent {
  std::string Host;
  base::Time Until;
  base::Duration RetryAfter{};  // from now to Until
  bool FromHeader = false;      // the response carried a usable Retry-After
};

// The host key of a URL: its host (with port) in lower case; empty when the
// URL does not parse.
std::string hostKey(std::string_view url);

class RateLimitGate : public net::RoundTripper {
 public:
  // Set before first use; both run outside the gate's lock, so they may
  // take locks of their own and call back into the gate.
  std::function<void(const HoldEvent&)> OnHold;
  std::function<void(const std::string& host)> OnRelease;
  // The clock; the wall clock unless a test replaces it.
  std::function<base::Time()> Now = base::Now;

  explicit RateLimitGate(std::shared_ptr<net::RoundTripper> base);

  base::Result<net::Response> RoundTrip(net::ClientRequest& req) override;

  // Fails with a HeldError (matching ErrHeld) when url's host is held now.
  base::Status Held(std::string_view url) const;
  // The holds that have not ended, by host key.
  std::map<std::string, base::Time> Holds() const;

 private:
  struct hostHold {
    base::Time until;
    base::Duration fallback{};  // the last back-off used without a usable Retry-After
  };
  base::Status heldAt(const std::string& key, base::Time now) const;
  void hold(const std::string& key, std::string_view retry_after);
  void release(const std::string& key);

  std::shared_ptr<net::RoundTripper> base_;
  mutable std::mutex mu_;
  std::map<std::string, hostHold> holds_;
};

// A gate over base (none: the process default transport).
std::shared_ptr<RateLimitGate> NewRateLimitGate(std::shared_ptr<net::RoundTripper> base);

}  // namespace tarnwick::client
