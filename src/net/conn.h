#pragma once
// A server connection and its request loop: read a head, run the handler
// with a body reader and a response writer, finish the reply, and go on
// while the connection may be kept. Between requests, and while a head is
// still arriving, the connection waits parked in the worker pool.
#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "net/conn_io.h"
#include "net/idle_conns.h"
#include "net/server.h"
#include "net/worker_pool.h"

namespace tarnwick::net {

// What every connection of one server reads.
struct ServerShared {
  Handler handler;
  ServerOptions opts;
  std::atomic<bool> shutting{false};
  std::atomic<bool> closed{false};
  // Connections waiting for their next request, longest idle first.
  IdleConns idle;
};

class Conn final : public PooledConn {
 public:
  // Where the connection is:
  //
  //   Idle ──first byte──▶ ReadingHead ──head complete──▶ Handling ──reply sent──┐
  //    ▲                    │   ▲ (parked while                │ body left unread  │
  //    │                    │   │  the head is incomplete)     ▼                   │
  //    │                    └───┘                          Draining ──drained──────┤
  //    └────────────────────────────────────────────────────────────────────────┘
  //   any ── end of input, refusal, timeout, abort, shutdown ──▶ Closing
  //
  // A graceful shutdown closes Idle connections at once and lets the others
  // finish their request.
  enum class State { Idle, ReadingHead, Handling, Draining, Closing };
  // How the connection ends: in order; lingering, half-closed while the
  // client's unread bytes are read and dropped for a moment (closing with
  // them unread would reset the connection and could destroy the reply in
  // flight), parked meanwhile so no thread waits on it; or reset, so the
  // peer never takes a partial body for a complete one.
  enum class CloseMode { Orderly, Linger, Reset };

  Conn(ServerShared& srv, base::UniqueFd fd, std::string remote);
  ~Conn() override;

  Next Serve() override;
  // When a connection parked now waiting for a request ends its wait, in
  // the ticks WorkerPool::Add takes.
  int64_t idleParkLimit() const;
  int Fd() const override { return io_.fd(); }

  const std::string& remote() const { return remote_; }

  // Written by the serving worker alone and read by a graceful shutdown,
  // which decides by it whether to close the connection at once: an atomic,
  // so the request loop takes no lock to move from state to state.
  std::atomic<State> state{State::Idle};
  // Under mu.
  bool peer_gone = false;  // the hang-up watcher saw the client go
  base::CancelFunc cancel;  // of the request being handled

  // Closes the descriptor as close_mode says; reset forces a reset.
  void CloseNow(bool reset);
  // For the request loop and its writer.
  ConnIO& io() { return io_; }
  ServerShared& server() { return srv_; }
  CloseMode close_mode = CloseMode::Orderly;

 private:
  friend class IdleConns;
  struct PendingHead;
  class RequestScope;
  void refuse(std::string_view status_and_text);
  Next linger(bool start);
  void setState(State s);
  static std::unique_ptr<PendingHead>& spareHead();
  void startHead(size_t max_head_bytes, base::MonoTime deadline, base::MonoTime body_deadline);
  void endHead();

  ServerShared& srv_;
  ConnIO io_;
  std::string remote_;
  // The request whose head is being read; kept while the connection waits
  // parked for the rest of it.
  std::unique_ptr<PendingHead> head_;
  bool lingering_ = false;
  base::MonoTime linger_until_{};
  size_t linger_left_ = 0;
  // A request was answered on it: waiting for the next one, it is a
  // kept-alive connection its client expects may be closed.
  bool answered_ = false;
  // Its place in the server's idle list, under that list's lock.
  Conn* idle_prev_ = nullptr;
  Conn* idle_next_ = nullptr;
  std::atomic<bool> idle_listed_{false};
};

}  // namespace tarnwick::net
