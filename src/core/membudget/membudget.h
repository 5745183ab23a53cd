#pragma once
// One budget for the bytes that requests hold whole in memory: metadata
// documents while they are read, rewritten and served, and request bodies
// read before they are forwarded. Without it, a burst of large documents
// costs their sum, with no bound across requests.
//
// How a handler uses it (the Proxy owns the process's one budget):
//
//   auto hold = proxy_->Memory->Reserve(r.Context(), declaredLength);
//   if (!hold) {                                     // full until the deadline
//     membudget::SetRetryAfter(w.Header(), hold.error());
//     return JSONError(w, 503, hold.error().Message());  // the protocol's own 503
//   }
//   std::string body = ...read at most declaredLength...;
//   hold->Resize(body.size());                       // what is really held
//   ...forward body...                               // released when hold ends
//
// The Proxy's metadata reads reserve for themselves; a handler that passes
// their errors to writeUpstreamHeld (upstream_held.h) answers a refusal
// with 503 and Retry-After already.
//
// Reserve waits while the budget is full, first come first served, until
// the request's context ends, its deadline passes or kMaxWait has gone by;
// then it fails with ErrBusy. A reservation larger than the whole budget
// is granted once nothing else is held: the budget never refuses the only
// request. Resize never waits (the request was already let in); growth
// only makes later arrivals wait longer. A Hold can ride on the buffer it
// pays for (HeldBytes), so the bytes stay counted for as long as any
// waiter shares them.
//
// When the budget falls idle after large releases, the allocator is asked
// to hand its free pages back, so a burst does not leave the process at
// its peak.
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/header.h"

namespace tarnwick::membudget {

inline const base::Error ErrBusy = base::Error::New("server busy: memory for large documents is in use");

// How long a reservation waits at most when its context has no earlier
// deadline: long enough to outlast a burst of large documents, short
// enough that a client sees an answer before its own time-out.
inline constexpr base::Duration kMaxWait = std::chrono::seconds(30);
// What a refused client is told to wait before trying again.
inline constexpr int64_t kRetryAfterSeconds = 5;

class Budget;

// Bytes counted against a budget until the Hold ends (or is moved from).
class Hold {
 public:
  Hold() = default;
  Hold(Hold&& o) noexcept;
  Hold& operator=(Hold&& o) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold();

  // Counts bytes instead of what was counted so far; never waits.
  void Resize(int64_t bytes);
  int64_t Bytes() const { return bytes_; }

 private:
  friend class Budget;
  Hold(std::shared_ptr<Budget> b, int64_t bytes) : budget_(std::move(b)), bytes_(bytes) {}
  void release();
  std::shared_ptr<Budget> budget_;
  int64_t bytes_ = 0;
};

class Budget : public std::enable_shared_from_this<Budget> {
 public:
  // limit: the bytes that may be held at once; maxWait: the longest wait.
  static std::shared_ptr<Budget> New(int64_t limit, base::Duration maxWait = kMaxWait);

  // Waits for room for bytes (first come, first served), bounded as the
  // header says; ErrBusy when none came, the context's error when it ended.
  base::Result<Hold> Reserve(const base::Context& ctx, int64_t bytes);
  // Counts bytes at once, without waiting: for memory a request that was
  // already let in needs next.
  Hold Charge(int64_t bytes);

  int64_t Limit() const { return limit_; }
  int64_t InUse() const;
  // Reservations waiting for room now.
  int64_t Waiting() const;

  ~Budget();

 private:
  struct state;
  Budget(int64_t limit, base::Duration maxWait);
  void add(int64_t delta, int64_t holders);
  friend class Hold;

  const int64_t limit_;
  const base::Duration maxWait_;
  std::unique_ptr<state> s_;
};

// The process's budget: a quarter of the memory this process may use (the
// machine's, or its control group's limit when lower). The rest stays for
// what is bounded elsewhere (the rewrite cache, the database's page cache,
// thread stacks) and for the allocator's own slack.
std::shared_ptr<Budget> Process();
// That quarter, for a machine (or control group) of memory bytes.
int64_t DefaultLimit(int64_t memory);

// Document bytes shared by reference, with the Hold that pays for them
// released when the last reference goes.
std::shared_ptr<const std::string> HeldBytes(std::string bytes, Hold hold);

// When err is (or wraps) ErrBusy, sets Retry-After on h and returns true;
// the caller then writes its protocol's 503 with err's text.
bool SetRetryAfter(net::Header& h, const base::Error& err);

}  // namespace tarnwick::membudget
