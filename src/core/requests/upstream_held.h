#pragma once
// The reply for a request whose upstream host is held after rate limiting.
#include "base/error.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

// When err carries a held-host error anywhere in its chain, answers 503
// with Retry-After (the hold's remaining time in whole seconds, rounded up,
// at least 1) and that error's text, and returns true; otherwise writes
// nothing and returns false, so the caller sends its own reply. A request
// the memory budget turned away (membudget::ErrBusy) is answered the same
// way, with the budget's Retry-After: both mean "come back later". So is
// a database or a storage that cannot be used now (database::ErrUnavailable,
// storage::ErrUnavailable, storage::ErrFull): 503 with a short Retry-After
// and a text naming which, logged once per outage rather than per request.
bool writeUpstreamHeld(net::ResponseWriter& w, const base::Error& err);

}  // namespace tarnwick::handler
