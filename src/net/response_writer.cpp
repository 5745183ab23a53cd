#include "net/response_writer.h"

#include <cstring>
#include <string>

#include "net/status.h"

namespace tarnwick::net {

void Error(ResponseWriter& w, std::string_view message, int code) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  // Message and newline go out as one write; short messages, the usual
  // ones, are put together on the stack rather than in an allocation.
  char small[256];
  if (message.size() < sizeof small) {
    std::memcpy(small, message.data(), message.size());
    small[message.size()] = '\n';
    (void)w.Write(std::string_view(small, message.size() + 1));
    return;
  }
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", StatusNotFound); }

}  // namespace tarnwick::net
