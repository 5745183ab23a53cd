#pragma once
// Per-request control of the connection under any stack of wrapping
// response writers (Go's http.ResponseController): each call goes to the
// outermost writer that supports it, following Unwrap, and fails with
// ErrNotSupported when none does.
#include "base/clock.h"
#include "base/result.h"
#include "net/response_writer.h"

namespace tarnwick::net {

inline const base::Error ErrNotSupported = base::Error::New("feature not supported");

// What a writer that stands for a connection offers: moving the deadline for
// reading the request body, or for sending the reply. MonoTime::max()
// removes it.
class DeadlineSetter {
 public:
  virtual base::Status SetReadDeadline(base::MonoTime t) = 0;
  virtual base::Status SetWriteDeadline(base::MonoTime t) = 0;

 protected:
  ~DeadlineSetter() = default;
};

class ResponseController {
 public:
  explicit ResponseController(ResponseWriter& w) : w_(&w) {}
  base::Status SetReadDeadline(base::MonoTime t) {
    if (auto* d = find()) return d->SetReadDeadline(t);
    return base::Fail(ErrNotSupported);
  }
  base::Status SetWriteDeadline(base::MonoTime t) {
    if (auto* d = find()) return d->SetWriteDeadline(t);
    return base::Fail(ErrNotSupported);
  }

 private:
  DeadlineSetter* find() const {
    for (ResponseWriter* w = w_; w != nullptr; w = w->Unwrap()) {
      if (auto* d = dynamic_cast<DeadlineSetter*>(w)) return d;
    }
    return nullptr;
  }
  ResponseWriter* w_;
};

}  // namespace tarnwick::net
