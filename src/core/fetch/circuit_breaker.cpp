/*
 * Guards upstream calls with one circuit breaker per host, both around a Fetcher and as a
 * RoundTripper. BreakerKey names the host, and breakerFor creates that host's Breaker lazily.
 * guarded then asks the breaker for admission, runs the call, classifies the result and reports
 * back through Done or Abandon. A breaker moves from closed to open once too many failures fall in
 * its per-second window, or too many time-outs come in a row. After a randomized, growing period
 * it admits a single trial call, whose outcome closes the breaker or reopens it.
 */
#include "core/fetch/circuit_breaker.h"

#include <algorithm>
#include <optional>
#include <random>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/url.h"
#include "core/client/errors.h"
#include "net/client.h"
#include "net/dns_cache.h"

namespace tarnwick::fetch {
namespace {

double defaultUniform() {
  // Each thread gets its own engine, seeded once, so draws need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// The key that names host-less URLs: drawn when first needed, kept only in
// memory, so such keys differ between runs and instances.
const base::Result<std::string>& namingKey() {
  // A function-local static is drawn once, on first use. A failed draw is cached too, so every
  // later host-less key fails the same way.
  static const base::Result<std::string> key = base::RandomBytes(64);
  return key;
}

}  // namespace

// ---- Breaker ----

Breaker::Breaker(Clock clock, UniformSource uniform, Observer observer)
    : clock_(std::move(clock)), uniform_(std::move(uniform)), observer_(std::move(observer)) {}

// Only the one caller that finds the open period served switches the breaker to Trial and gets the
// trial. The observer is called after the lock is released.
Breaker::Admission Breaker::Allow() {
  {
    std::lock_guard lk(mu_);
    switch (state_) {
      case State::Closed:
        return Admission::Normal;
      case State::Trial:
        // One trial at a time: the others are refused until it settles.
        return Admission::Refused;
      case State::Open:
        // The period is counted from the last failure recorded by openLocked.
        if (clock_() - lastFailure_ <= openFor_) return Admission::Refused;
        state_ = State::Trial;
        break;
    }
  }
  if (observer_) observer_(Transition::Trial);
  return Admission::Trial;
}

void Breaker::Done(Admission how, Outcome outcome) {
  // A refused call never ran, so it has nothing to report.
  if (how == Admission::Refused) return;
  std::optional<Transition> moved;
  {
    std::lock_guard lk(mu_);
    base::MonoTime now = clock_();
    const bool success = outcome == Outcome::Success;
    // The trial's outcome alone decides. Success clears the window and resets the interval;
    // failure reopens the breaker with the grown interval.
    if (how == Admission::Trial) {
      if (success) {
        state_ = State::Closed;
        buckets_ = {};
        timeoutsInARow_ = 0;
        interval_ = kInitialInterval;
        moved = Transition::Closed;
      } else {
        recordFailureLocked(now);
        openLocked(now);
        moved = Transition::Reopened;
      }
    } else if (state_ == State::Closed) {
      // (A call let in before the trip that ends while the breaker is open
      // or on trial says nothing about the host's present state.)
      if (success) {
        interval_ = kInitialInterval;
        timeoutsInARow_ = 0;
      } else {
        recordFailureLocked(now);
        if (outcome == Outcome::TimedOut) ++timeoutsInARow_;
        // Time-outs also count as failures in the window, so either limit can trip the breaker.
        if (failuresLocked(now) >= kThreshold || timeoutsInARow_ >= kThreshold) {
          openLocked(now);
          moved = Transition::Tripped;
        }
      }
    }
  }
  // The observer runs outside the lock, as it does in Allow.
  if (moved && observer_) observer_(*moved);
}

void Breaker::Abandon(Admission how) {
  // Only a trial changes state here. Normal admissions ignore Abandon, so a caller that gave up
  // never counts for or against the host.
  if (how != Admission::Trial) return;
  std::lock_guard lk(mu_);
  // Back to open with the period already served, so the next call is the
  // trial this one failed to be.
  if (state_ == State::Trial) state_ = State::Open;
}

bool Breaker::Tripped() const {
  std::lock_guard lk(mu_);
  return state_ != State::Closed;
}

void Breaker::recordFailureLocked(base::MonoTime now) {
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // sec % kBuckets is negative when sec is negative. Adding kBuckets and taking the remainder
  // again maps it into range, since buckets_ is indexed as a ring.
  bucket& b = buckets_[static_cast<size_t>(((sec % kBuckets) + kBuckets) % kBuckets)];
  // A slot still holding an older second is reset before counting, so stale counts are overwritten
  // rather than added to.
  if (b.second != sec) b = bucket{sec, 0};
  ++b.count;
}

int Breaker::failuresLocked(base::MonoTime now) const {
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int n = 0;
  for (const bucket& b : buckets_) {
    // Only seconds in (sec - kBuckets, sec] are summed, so stale slots are ignored without being
    // cleared.
    if (b.second > sec - kBuckets && b.second <= sec) n += b.count;
  }
  return n;
}

void Breaker::openLocked(base::MonoTime now) {
  state_ = State::Open;
  timeoutsInARow_ = 0;
  lastFailure_ = now;
  // The factor is 1 - r + 2ru for randomization r and draw u. A draw of 0 gives 1 - r, 0.5 gives
  // exactly 1, and 1 gives 1 + r.
  double factor = 1.0 - kRandomization + uniform_() * 2.0 * kRandomization;
  openFor_ = base::Duration(static_cast<int64_t>(static_cast<double>(interval_.count()) * factor));
  // The current open period uses the interval from before growth. Only the next trip sees the
  // multiplied value, capped at kMaxInterval.
  auto grown = base::Duration(static_cast<int64_t>(static_cast<double>(interval_.count()) * kMultiplier));
  interval_ = std::min(grown, kMaxInterval);
}

// ---- keys ----

base::Result<std::string> BreakerKey(std::string_view url) {
  auto u = base::ParseURL(url);
  if (u && !u->Host.empty()) return u->Host;
  const auto& key = namingKey();
  if (!key) return base::Fail(key.error(), "drawing breaker naming key");
  // A host-less URL is keyed by the first 32 hex digits of an HMAC of the whole URL. Distinct URLs
  // thus get distinct breakers, and the key does not show the URL.
  return "hostless-url-" + base::HexEncode(base::HMACSHA256(*key, url)).substr(0, 32);
}

// ---- what counts ----

bool CountsAgainstHost(const base::Error& err, bool head) {
  // A missing artifact or a host already held by the rate-limit gate says nothing about the host
  // failing.
  if (base::Is(err, ErrArtifactNotFound) || base::Is(err, client::ErrHeld)) return false;
  // A failed name lookup is this machine's resolver failing, not the host.
  if (base::Is(err, net::ErrNameResolution)) return false;
  // For a download, an oversized artifact is a property of the file, not of the host. For a HEAD
  // it still counts.
  if (!head && base::Is(err, ErrArtifactTooLarge)) return false;
  if (const UnexpectedStatus* st = base::As<UnexpectedStatus>(err)) {
    // A 4xx status is a fault of the request; any other unexpected status counts against the host.
    return !(st->StatusCode >= 400 && st->StatusCode < 500);
  }
  // Every other error, such as transport failures and time-outs, counts.
  return true;
}

// ---- CircuitBreakerFetcher ----

CircuitBreakerFetcher::CircuitBreakerFetcher(std::shared_ptr<Fetcher> fetcher) : fetcher_(std::move(fetcher)) {}

std::shared_ptr<CircuitBreakerFetcher> NewCircuitBreakerFetcher(std::shared_ptr<Fetcher> fetcher) {
  return std::make_shared<CircuitBreakerFetcher>(std::move(fetcher));
}

std::shared_ptr<Breaker> CircuitBreakerFetcher::breakerFor(const std::string& key) {
  {
    std::shared_lock lk(mu_);
    // The fast path takes only a shared lock. The lookup is repeated under the unique lock because
    // another thread may have inserted the key in between.
    if (auto it = breakers_.find(key); it != breakers_.end()) return it->second;
  }
  std::unique_lock lk(mu_);
  if (auto it = breakers_.find(key); it != breakers_.end()) return it->second;
  // The clock, random source and observer are read when a breaker is created. Breakers made before
  // they are set keep the defaults.
  Clock clock = clock_ ? clock_ : Clock(base::MonoNow);
  UniformSource uniform = uniform_ ? uniform_ : UniformSource(defaultUniform);
  Breaker::Observer observer;
  // The key is captured so the shared observer learns which host moved.
  if (observer_) observer = [observe = observer_, key](Breaker::Transition t) { observe(key, t); };
  auto b = std::make_shared<Breaker>(std::move(clock), std::move(uniform), std::move(observer));
  breakers_.emplace(key, b);
  return b;
}

namespace {

// A fetch operation's result counts against its host as its error does.
template <typename T>
auto hostFault(bool head) {
  // A successful result never counts against the host.
  return [head](const base::Result<T>& r) { return !r && CountsAgainstHost(r.error(), head); };
}

// Whether a call ended because its caller went away or gave up (a deadline
// of the proxy's own, a shutdown): the caller's context ended, other than by
// the client's overall time limit, which is a wait on the host.
bool callerGaveUp(const base::Context& ctx) {
  // An ended context counts as the caller giving up, unless the client's overall time limit ended
  // it; that case is treated as waiting on the host.
  return ctx.IsDone() && !base::Is(ctx.Err(), net::ErrClientTimeout);
}

class breakerTransport final : public net::RoundTripper {
 public:
  breakerTransport(std::shared_ptr<CircuitBreakerFetcher> breakers, std::shared_ptr<net::RoundTripper> next)
      : breakers_(std::move(breakers)), next_(std::move(next)) {}
  base::Result<net::Response> RoundTrip(net::ClientRequest& req) override {
    return breakers_->GuardedRoundTrip(*next_, req);
  }

 private:
  std::shared_ptr<CircuitBreakerFetcher> breakers_;
  std::shared_ptr<net::RoundTripper> next_;
};

}  // namespace

std::shared_ptr<net::RoundTripper> NewBreakerTransport(std::shared_ptr<CircuitBreakerFetcher> breakers,
                                                       std::shared_ptr<net::RoundTripper> next) {
  // A null next falls back to the process default transport.
  if (!next) next = net::DefaultTransport();
  return std::make_shared<breakerTransport>(std::move(breakers), std::move(next));
}

template <typename T, typename Inner, typename Counts>
base::Result<T> CircuitBreakerFetcher::guarded(const base::Context& ctx, std::string_view url, Inner inner,
                                               Counts counts) {
  auto key = BreakerKey(url);
  // A key fails only when the naming key could not be drawn; the call is then not made at all.
  if (!key) return base::Fail(key.error());
  std::shared_ptr<Breaker> b = breakerFor(*key);
  Breaker::Admission how = b->Allow();
  if (how == Breaker::Admission::Refused) {
    // A refused call is never sent to the host.
    return base::Failf("circuit breaker open for registry {}: {}", *key, ErrUpstreamUnavailable);
  }
  base::Result<T> r = inner();
  // The caller's own context ending (a client that went away, a deadline of
  // the proxy's) is no fault of the host's; the transport's time-outs end
  // the exchange, never the caller's context, so they still count.
  if (!r && callerGaveUp(ctx)) {
    // The breaker is left as it was, except that an abandoned trial returns to open.
    b->Abandon(how);
    return r;
  }
  Breaker::Outcome outcome = Breaker::Outcome::Success;
  // A counted error that is a time-out becomes TimedOut. A counted response, such as a 503, is a
  // success result and so becomes Failure.
  if (counts(r)) outcome = !r && net::IsTimeout(r.error()) ? Breaker::Outcome::TimedOut : Breaker::Outcome::Failure;
  b->Done(how, outcome);
  return r;
}

base::Result<net::Response> CircuitBreakerFetcher::GuardedRoundTrip(net::RoundTripper& next, net::ClientRequest& req) {
  const base::Context ctx = req.Context;
  const std::string url = req.URL;
  return guarded<net::Response>(
      ctx, url, [&] { return next.RoundTrip(req); },
      [](const base::Result<net::Response>& r) {
        // At the transport level, a received response counts only when it is 5xx, so 4xx and 429
        // never trip the breaker. Errors are judged as for a download.
        return r ? r->StatusCode >= 500 : CountsAgainstHost(r.error(), false);
      });
}

base::Result<Artifact> CircuitBreakerFetcher::Fetch(const base::Context& ctx, std::string_view url) {
  // Delegates with no extra headers.
  return FetchWithHeaders(ctx, url, {});
}

base::Result<Artifact> CircuitBreakerFetcher::FetchWithHeaders(const base::Context& ctx, std::string_view url,
                                                                const net::Header& extra) {
  return guarded<Artifact>(ctx, url, [&] { return fetcher_->FetchWithHeaders(ctx, url, extra); },
                           hostFault<Artifact>(false));
}

base::Result<ObservedArtifact> CircuitBreakerFetcher::FetchObserved(const base::Context& ctx,
                                                                    std::string_view url) {
  return FetchObservedWithHeaders(ctx, url, {});
}

base::Result<ObservedArtifact> CircuitBreakerFetcher::FetchObservedWithHeaders(const base::Context& ctx,
                                                                               std::string_view url,
                                                                               const net::Header& extra) {
  return guarded<ObservedArtifact>(ctx, url, [&] { return fetcher_->FetchObservedWithHeaders(ctx, url, extra); },
                                   hostFault<ObservedArtifact>(false));
}

base::Result<HeadInfo> CircuitBreakerFetcher::Head(const base::Context& ctx, std::string_view url) {
  // The true flag makes an oversized artifact count against the host for a HEAD.
  return guarded<HeadInfo>(ctx, url, [&] { return fetcher_->Head(ctx, url); }, hostFault<HeadInfo>(true));
}

std::map<std::string, std::string> CircuitBreakerFetcher::GetBreakerState() const {
  std::shared_lock lk(mu_);
  std::map<std::string, std::string> out;
  // A breaker on trial is reported as "open", since Tripped is true for every state but Closed.
  for (const auto& [key, b] : breakers_) out.emplace(key, b->Tripped() ? "open" : "closed");
  return out;
}

}  // namespace tarnwick::fetch
