#pragma once
// A value that expires and is fetched again: temporary cloud credentials,
// access tokens. One caller fetches; the others either keep using the
// current value (still good, only due for refresh) or wait for that one
// fetch (no value yet, or it has expired), so a burst of requests at expiry
// makes one call to the issuer, not one each.
//
//   base::RefreshOnce<Token> tokens({.fetch = fetchToken, .now = clock});
//   base::Result<Token> tok = tokens.Get(ctx);
//
// States:
//   empty --fetch ok--> fresh --refreshAt--> due --fetch ok--> fresh
//   due --fetch fails--> due, current value kept, next fetch after RetryDelay
//   due --expiry--> empty
//   empty --fetch fails--> failed (the error is served, no fetch, for
//                          RetryDelay) --> empty
// A value is due RefreshBefore ahead of its expiry, or halfway through its
// life when that is shorter, so a short-lived value is not fetched on every
// call. A value whose expiry is the zero time never expires.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"

namespace tarnwick::base {

template <typename T>
struct Expiring {
  T Value;
  Time Expires;  // the zero time: never
};

template <typename T>
class RefreshOnce {
 public:
  using Fetch = std::function<Result<Expiring<T>>(const Context&)>;

  struct Options {
    Fetch fetch;
    std::function<Time()> now = Now;
    Duration RefreshBefore = std::chrono::minutes(5);
    // After a failed fetch, no other is started for this long.
    Duration RetryDelay = std::chrono::seconds(10);
    // Bounds each fetch; zero: the fetch bounds itself.
    Duration FetchLimit{};
  };

  explicit RefreshOnce(Options o) : o_(std::move(o)) {}
  RefreshOnce(const RefreshOnce&) = delete;
  RefreshOnce& operator=(const RefreshOnce&) = delete;

  // The current value, fetching it first when there is none that is still
  // usable. A caller that waits for another's fetch stops waiting when ctx
  // ends; the fetch itself is not bound to any caller, so a caller that
  // gives up does not waste it for the others.
  Result<T> Get(const Context& ctx) {
    std::unique_lock lk(mu_);
    Time now = o_.now();
    if (cur_ && (cur_->Expires.IsZero() || now < refreshAt_)) return cur_->Value;
    bool usable = cur_ && now < cur_->Expires;
    if (!usable) cur_.reset();
    if (flight_) {
      if (usable) return cur_->Value;
      auto f = flight_;
      lk.unlock();
      if (!f->done.Wait(ctx)) return Fail(ctx.Err());
      return f->result;
    }
    if (now < retryAt_) {
      if (usable) return cur_->Value;
      return Fail(lastErr_);
    }
    auto f = std::make_shared<flight>();
    flight_ = f;
    lk.unlock();

    auto [fctx, cancel] = o_.FetchLimit > Duration::zero() ? WithTimeout(Context::Background(), o_.FetchLimit)
                                                           : WithCancel(Context::Background());
    Result<Expiring<T>> got = o_.fetch ? o_.fetch(fctx) : Result<Expiring<T>>(Fail("nothing to fetch from"));
    cancel();

    lk.lock();
    now = o_.now();
    if (got) {
      refreshAt_ = got->Expires - std::min(o_.RefreshBefore, (got->Expires - now) / 2);
      cur_ = std::move(*got);
      retryAt_ = Time();
      f->result = cur_->Value;
    } else {
      retryAt_ = now + o_.RetryDelay;
      if (cur_ && now < cur_->Expires) {
        f->result = cur_->Value;
      } else {
        cur_.reset();
        lastErr_ = got.error();
        f->result = Fail(got.error());
      }
    }
    flight_.reset();
    lk.unlock();
    f->done.Set();
    return f->result;
  }

 private:
  struct flight {
    Event done;
    Result<T> result = Fail("not fetched");
  };

  Options o_;
  std::mutex mu_;  // never held across a fetch
  std::optional<Expiring<T>> cur_;
  Time refreshAt_;
  Time retryAt_;
  Error lastErr_;
  std::shared_ptr<flight> flight_;
};

}  // namespace tarnwick::base
