#pragma once
// A loopback TCP relay in front of a server (a database, say) that a test
// can cut: every open connection is closed and new ones are refused, as a
// server that went down looks to its clients, until the test restores it.
// Or stall: connections stay open and new ones are taken by the kernel, but
// nothing moves either way, as a stuck host or a network partition looks,
// until the test resumes it. Or hold only new connections, or pass the
// server's bytes on late.
#include <chrono>
#include <cstdint>
#include <memory>

namespace testsupport {

class TCPRelay {
 public:
  // Forwards 127.0.0.1:Port() to 127.0.0.1:targetPort.
  explicit TCPRelay(uint16_t targetPort);
  ~TCPRelay();
  TCPRelay(const TCPRelay&) = delete;
  TCPRelay& operator=(const TCPRelay&) = delete;

  uint16_t Port() const;
  // Closes every relayed connection and refuses new ones.
  void Cut();
  // Accepts and relays again.
  void Restore();
  // Holds every byte in either direction and accepts nothing new.
  void Stall();
  // Accepts nothing new while open connections go on moving: the host
  // answers its sessions but a new connection (a cancel request, say) waits
  // unanswered.
  void HoldNew();
  // Moves what was held and accepts again.
  void Resume();
  // Holds every byte the server sends for d before passing it on (zero:
  // none): a server that answers, slowly, as one on a loaded disk or
  // behind a lossy link does.
  void DelayAnswers(std::chrono::milliseconds d);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace testsupport
