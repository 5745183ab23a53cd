#pragma once
// Reading a response body in place. A caller that only passes the bytes on
// (a relay) takes them where the transport received them instead of having
// them copied into a buffer of its own first.
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tarnwick::net {

// Offered by response bodies of the curl transport (found with dynamic_cast).
class BufferedBody {
 public:
  virtual ~BufferedBody() = default;
  // The bytes received and not read yet, waiting for some when there are
  // none. An empty view comes with the error that ends the body (ErrEOF at
  // its end). The view is valid until the next call on the body.
  virtual std::pair<std::string_view, base::Error> Peek() = 0;
  // Marks the first n bytes of the last Peek as read.
  virtual void Consume(size_t n) = 0;
};

}  // namespace tarnwick::net
