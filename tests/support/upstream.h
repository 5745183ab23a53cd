#pragma once
// A scriptable loopback HTTP server standing in for an upstream registry:
//
//   testsupport::Upstream up;
//   up.Route("GET", "/x", {.status = 200, .body = "hi"});
//   fetch(up.URL() + "/x");
//   EXPECT_EQ(up.Hits("GET", "/x"), 1);
//
// A handler route reads the request body as sent; every request is also
// recorded whole (Requests()).
//
// A route matches the decoded path exactly, or the request target with its
// query when the route contains '?', or any path under a prefix when it ends
// in '*'. Unknown paths get 404 "404 page not found". Routes may be changed
// between requests.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "net/header.h"
#include "net/response_writer.h"

namespace tarnwick::net {
class Server;
}

namespace testsupport {

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Send the body chunked, in pieces of this many bytes with a flush after
  // each (0: the server picks the framing).
  size_t chunk_size = 0;
  // Trailers declared up front and sent after the (then chunked) body.
  std::vector<std::pair<std::string, std::string>> trailers;
  // Waits this long before answering (cut short when the client goes away).
  tarnwick::base::Duration delay{};
  // Sets Retry-After.
  std::string retry_after;
  // Announces the full Content-Length, sends only this many body bytes and
  // then resets the connection.
  int64_t drop_after = -1;
};

struct SeenRequest {
  std::string method;
  std::string target;  // as sent, with the query
  tarnwick::net::Header header;
  std::string body;
};

class Upstream {
 public:
  Upstream();
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  void Route(std::string_view method, std::string_view path, Reply reply);
  void Route(std::string_view method, std::string_view path, tarnwick::net::Handler handler);

  // "http://127.0.0.1:port"
  std::string URL() const;
  uint16_t Port() const;
  // Requests that reached the route registered as (method, path).
  int Hits(std::string_view method, std::string_view path) const;
  // Requests received for exactly this target (path and query as sent),
  // whichever route answered them.
  int Sent(std::string_view target) const;
  // Every request received, in order.
  std::vector<SeenRequest> Requests() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::unique_ptr<tarnwick::net::Server> srv_;
};

}  // namespace testsupport
