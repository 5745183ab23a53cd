#pragma once
// The inbound HTTP/1.1 server. A request is served on one thread with
// blocking reads and writes bounded by timeouts: read the request, run the
// handler, write the reply. Between requests a kept-alive connection holds no
// thread: it is parked in epoll, and a pool of workers, about one per core,
// takes up whichever connection has its next request ready. The pool grows
// while handlers or slow clients hold its workers up, so a blocking handler
// delays only its own connection. A watcher thread notices clients that hang
// up while their request is being handled and cancels that request's Context.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::net {

inline const base::Error ErrServerClosed = base::Error::New("http: Server closed");
inline const base::Error ErrServerStarted = base::Error::New("http: server already started");

struct ServerOptions {
  // Time allowed for reading a request, header and body, from its first
  // byte; zero or less means no limit.
  base::Duration ReadTimeout = std::chrono::seconds(30);
  // Time allowed for reading the request head alone, from its first byte;
  // zero or less means ReadTimeout applies to the head too. With ReadTimeout
  // at zero it bounds a slow head without limiting a long body.
  base::Duration ReadHeaderTimeout{};
  // Time allowed for writing a reply, counted from the end of the request
  // header; zero or less means no limit.
  base::Duration WriteTimeout{};
  // How long a kept-alive connection may wait for its next request; zero
  // means ReadTimeout, less than zero no limit.
  base::Duration IdleTimeout = std::chrono::seconds(60);
  // The request head, request line and fields, may hold this many bytes;
  // a longer one is answered 431. A head still arriving waits parked and
  // holds no thread, so this bounds what a slow client can pin: at 48 KiB,
  // a thousand clients each one byte short of the limit hold under 64 MiB
  // with their connections' own state, while real heads (cookies, tokens)
  // stay far below it.
  size_t MaxHeaderBytes = 48 << 10;
  // Connections open at once, further bounded by the descriptors the
  // process may open (ConnectionsForOpenFiles of its soft limit at Serve).
  // At the bound, connections idle longest between requests are closed to
  // make room; with none idle, accepting waits.
  size_t MaxConns = 8192;
  // Parent of every request context (values set here reach every request).
  base::Context BaseContext;
  // Tests only: runs on the accepting thread with each connection just
  // taken, before the server looks whether it is shutting, so that a test
  // can begin a shutdown at that very moment.
  std::function<void()> OnAcceptForTest;
};

// How many client connections a process allowed open_files descriptors
// may hold: the rest is kept for what serving them needs. A quarter is for
// the files storage keeps open, and an eighth, at least 64, for the
// database, upstream fetches, files being written and the server's own
// threads; a quarter of the limit at least is left for connections.
size_t ConnectionsForOpenFiles(uint64_t open_files);

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" (port 0 picks a free one).
  base::Status Listen(std::string_view addr);
  // The bound address, "127.0.0.1:34567"; valid after Listen.
  std::string Addr() const;
  uint16_t Port() const;

  // Accepts connections until Shutdown or Close; then returns ErrServerClosed.
  base::Status Serve();
  // Serve on a background thread; fails when called a second time.
  base::Status Start();

  // Stops accepting, closes idle connections at once and waits for requests
  // in flight to finish; their connections close after the reply. Gives up
  // waiting when ctx is done and returns its error (connections stay open:
  // call Close to end them).
  base::Status Shutdown(const base::Context& ctx = base::Context());
  // Stops at once: cancels every request context, resets every connection,
  // and waits for the serving threads to return.
  void Close();

  // Connections open right now (for tests and metrics).
  size_t OpenConnections() const;
  // Of those, the ones answered and waiting for their next request.
  size_t IdleConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::net
