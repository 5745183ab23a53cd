#pragma once
// Per-host circuit breakers around the artifact fetcher. A host that keeps
// failing is refused at once, without being contacted, for an open period
// that grows while the failures go on; single trial fetches probe whether it
// answers again. Breakers are keyed by the URL's host (with its port), so
// one failing registry never slows the fetches to another.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/fetch/fetcher.h"

namespace tarnwick::fetch {

// The breakers' time and randomness, replaceable so tests can move time and
// fix the randomised open periods.
using Clock = std::function<base::MonoTime()>;
using UniformSource = std::function<double()>;  // uniform in [0, 1)

// One breaker: trips when 5 failures fall within a rolling 10 s window (ten
// 1 s buckets), or when 5 time-outs follow one another with no success
// between them however far apart they are, then refuses calls for a
// randomised open period of half to one and a half times its interval
// (30 s, doubling up to 300 s) counted from the last failure; after it, one
// call runs as a trial.
//
//   Closed --5 failures in 10 s, or 5 time-outs in a row--> Open
//   Open --period over--> Trial
//   Trial --success--> Closed (counts and interval reset)
//   Trial --failure--> Open (next, longer period)
//
// A success while closed resets the interval to its initial 30 s. A host
// that hangs costs each caller a whole time-out, so its failures lie as far
// apart as the time-out is long and never fill the window: counting them in
// a row is what closes such a host at all.
class Breaker {
 public:
  static constexpr int kThreshold = 5;
  static constexpr base::Duration kWindow = std::chrono::seconds(10);
  static constexpr int kBuckets = 10;
  static constexpr base::Duration kInitialInterval = std::chrono::seconds(30);
  static constexpr base::Duration kMaxInterval = std::chrono::seconds(300);
  static constexpr double kMultiplier = 2.0;
  static constexpr double kRandomization = 0.5;

  // The moves between states, reported as they happen (outside the
  // breaker's lock, so an observer may read the breaker).
  enum class Transition {
    Tripped,   // closed -> open
    Trial,     // open -> trial: one call is let through
    Reopened,  // trial -> open: the trial failed, a longer period begins
    Closed,    // trial -> closed: the trial succeeded
  };
  using Observer = std::function<void(Transition)>;

  Breaker(Clock clock, UniformSource uniform, Observer observer = {});

  // How a call was let in, to be handed back to Done.
  enum class Admission { Refused, Normal, Trial };
  // How a call ended; a time-out is a failure that also counts in a row.
  enum class Outcome { Success, Failure, TimedOut };
  Admission Allow();
  void Done(Admission how, Outcome outcome);
  void Done(Admission how, bool success) { Done(how, success ? Outcome::Success : Outcome::Failure); }
  // A call that ended for a reason of the caller's own (it went away, or the
  // proxy gave up on it) says nothing about the host: nothing is counted,
  // and an abandoned trial lets the next call try at once.
  void Abandon(Admission how);
  // Tripped and not yet reset: open, trial due or trial running.
  bool Tripped() const;

 private:
  enum class State { Closed, Open, Trial };
  void recordFailureLocked(base::MonoTime now);
  int failuresLocked(base::MonoTime now) const;
  void openLocked(base::MonoTime now);

  Clock clock_;
  UniformSource uniform_;
  Observer observer_;
  mutable std::mutex mu_;
  State state_ = State::Closed;
  int timeoutsInARow_ = 0;
  struct bucket {
    int64_t second = INT64_MIN;
    int count = 0;
  };
  std::array<bucket, kBuckets> buckets_{};
  base::Duration interval_ = kInitialInterval;
  base::Duration openFor_{};
  base::MonoTime lastFailure_{};
};

class CircuitBreakerFetcher : public FetcherInterface, public ObservedFetcher {
 public:
  explicit CircuitBreakerFetcher(std::shared_ptr<Fetcher> fetcher);

  base::Result<Artifact> Fetch(const base::Context& ctx, std::string_view url) override;
  base::Result<Artifact> FetchWithHeaders(const base::Context& ctx, std::string_view url,
                                          const net::Header& extra) override;
  base::Result<ObservedArtifact> FetchObserved(const base::Context& ctx, std::string_view url) override;
  base::Result<ObservedArtifact> FetchObservedWithHeaders(const base::Context& ctx, std::string_view url,
                                                          const net::Header& extra) override;
  base::Result<HeadInfo> Head(const base::Context& ctx, std::string_view url) override;

  // One exchange of an upstream client under its host's breaker, shared
  // with the fetches above: refused at once while the breaker is open;
  // counted against the host when it fails as CountsAgainstHost says or
  // the host answers 5xx. See NewBreakerTransport.
  base::Result<net::Response> GuardedRoundTrip(net::RoundTripper& next, net::ClientRequest& req);

  // Breaker key -> "open" or "closed", one entry per breaker made so far.
  // metrics: the server's breaker monitor turns this into UpdateCircuitBreakerState and RecordCircuitBreakerTrip.
  std::map<std::string, std::string> GetBreakerState() const;

  // Set before the first fetch; breakers made later use them. None: the
  // real monotonic clock and a pseudo-random source.
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  void SetUniformSource(UniformSource uniform) { uniform_ = std::move(uniform); }
  // Told of every breaker's transitions, with its key, as they happen.
  using TransitionObserver = std::function<void(const std::string& key, Breaker::Transition)>;
  void SetTransitionObserver(TransitionObserver observer) { observer_ = std::move(observer); }

 private:
  // Runs inner under url's breaker; counts(result) says whether a result
  // is a fault of the host's.
  template <typename T, typename Inner, typename Counts>
  base::Result<T> guarded(const base::Context& ctx, std::string_view url, Inner inner, Counts counts);
  std::shared_ptr<Breaker> breakerFor(const std::string& key);

  std::shared_ptr<Fetcher> fetcher_;
  std::map<std::string, std::shared_ptr<Breaker>, std::less<>> breakers_;
  mutable std::shared_mutex mu_;
  Clock clock_;
  UniformSource uniform_;
  TransitionObserver observer_;
};

std::shared_ptr<CircuitBreakerFetcher> NewCircuitBreakerFetcher(std::shared_ptr<Fetcher> fetcher);

// A transport that sends through next under the per-host breakers of
// breakers, so metadata and other upstream requests count against a host
// like its artifact fetches do, and a host whose breaker is open is not
// waited on (its stored copies are served at once instead).
std::shared_ptr<net::RoundTripper> NewBreakerTransport(std::shared_ptr<CircuitBreakerFetcher> breakers,
                                                       std::shared_ptr<net::RoundTripper> next);

// Whether a guarded call's error counts against its host's breaker. Only a
// host that seems unwell counts: refused or broken connections, its own
// time-outs (connect, TLS handshake, response headers, a stalled transfer,
// the client's time limit), 5xx and 429 answers that outlasted the retries.
// A call whose caller went away or gave up is judged before this and never
// counts (see CircuitBreakerFetcher): one client could otherwise close a
// host to everybody by hanging up on slow downloads. An answer about the one thing asked for (404, any other
// 4xx), a refused declared size (not for a HEAD), and a host held by the
// rate-limit gate do not: any client can provoke those at will, and counting
// them would let it stop every miss to the host. Nor does a failed name
// lookup (net::ErrNameResolution): that is this machine's resolver failing.
bool CountsAgainstHost(const base::Error& err, bool head);

// The breaker key of a URL: its host as written (with the port, without user
// information), or for a URL without one "hostless-url-" and 32 hex digits of
// an HMAC of the URL under a key drawn once per process, so the URL itself
// never appears in a key, a log line or a metric label.
base::Result<std::string> BreakerKey(std::string_view url);

}  // namespace tarnwick::fetch
