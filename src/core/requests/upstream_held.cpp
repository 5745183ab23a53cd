/*
 * Chooses the 503 reply for errors that mean "come back later". The checks run in a fixed order:
 * first the memory budget, then a held-host error found by a depth-first search of the cause
 * chain, then outage::Unavailable. The first match sets Retry-After, writes the reply and returns
 * true. When none matches, nothing is written.
 */
#include "core/requests/upstream_held.h"

#include <string>

#include "core/client/errors.h"
#include "core/membudget/membudget.h"
#include "store/outage.h"

namespace tarnwick::handler {
namespace {

// The error in the chain that carries the hold itself: its text names the
// host and the time left, without the wrapping contexts around it.
const base::Error* findHeld(const base::Error& err) {
  if (!err) return nullptr;
  if (err.Payload<client::HeldError>()) return &err;
  for (const base::Error& c : err.Causes()) {
    if (const base::Error* e = findHeld(c)) return e;
  }
  return nullptr;
}

bool writeUnavailable(net::ResponseWriter& w, const base::Error& err) {
  const base::Error* which = outage::Unavailable(err);
  if (which == nullptr) return false;
  // Recording the outage as a turned-away request lets the outage package log it once per outage
  // rather than per request.
  outage::Noted(err, outage::Cost::TurnedAway);
  w.Header().Set("Retry-After", std::to_string(outage::kRetryAfterSeconds));
  net::Error(w, which->Message(), 503);
  return true;
}

}  // namespace

bool writeUpstreamHeld(net::ResponseWriter& w, const base::Error& err) {
  if (membudget::SetRetryAfter(w.Header(), err)) {
    net::Error(w, membudget::ErrBusy.Message(), 503);
    return true;
  }
  const base::Error* held = findHeld(err);
  if (!held) return writeUnavailable(w, err);
  int64_t ns = held->Payload<client::HeldError>()->RetryAfter.count();
  constexpr int64_t kSecond = 1'000'000'000;
  // The nanoseconds are rounded up to whole seconds: 1.5e9 gives 2, 2e9 gives 2. Zero or a
  // negative value gives 0, which the next line raises to 1.
  int64_t secs = ns > 0 ? ns / kSecond + (ns % kSecond != 0 ? 1 : 0) : 0;
  if (secs <= 0) secs = 1;
  w.Header().Set("Retry-After", std::to_string(secs));
  net::Error(w, held->Message(), 503);
  return true;
}

}  // namespace tarnwick::handler
