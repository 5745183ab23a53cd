/*
 * Forwards TCP connections from a kernel-chosen loopback port to a loopback target, with switches
 * a test flips to cut, stall, hold or slow the traffic. An acceptor thread polls the listener,
 * dials the target for each client and starts the pumps. Every thread reaches State through a raw
 * pointer; its atomics are the switches, and its mutex guards the lists and the wait.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

// One thread per direction of each connection; Cut shuts every socket down,
// which ends those threads, and the listener answers new connections by
// closing them at once while cut.
struct TCPRelay::State {
  uint16_t target = 0;
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> cut{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> stalled{false};
  std::atomic<bool> holdingNew{false};
  std::atomic<int64_t> answerDelayMs{0};
  std::mutex mu;
  std::condition_variable moving;  // stalled turned false, or the relay ends
  std::vector<int> open;  // both ends of every relayed connection
  std::vector<std::thread> pumps;
  std::thread acceptor;

  // Descriptors are closed only by the destructor, so the list grows by two per connection.
  void track(int fd) {
    std::lock_guard g(mu);
    open.push_back(fd);
  }
  // shutdown, not close: a pump blocked in read returns, and the descriptors stay the relay's to
  // close.
  void shutAll() {
    std::lock_guard g(mu);
    for (int fd : open) ::shutdown(fd, SHUT_RDWR);
  }
  void waitWhileStalled() {
    std::unique_lock lk(mu);
    // Flags that end this wait are set under mu before notifying, so no wakeup is lost.
    moving.wait(lk, [this] { return !stalled || stopping || cut; });
  }
};

namespace {

int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies one way until end of stream or a failed send, then shuts both sockets so the pump for the
// opposite direction ends too.
void pump(TCPRelay::State* st, int from, int to, bool fromServer) {
  char buf[16 << 10];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    if (fromServer) {
      // The delay applies per read chunk: with 100 ms, an answer arriving in three reads waits
      // about 300 ms in all.
      if (const int64_t ms = st->answerDelayMs.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    st->waitWhileStalled();
    for (ssize_t done = 0; done < n;) {
      // A side that hung up fails the send rather than raise SIGPIPE.
      ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) {
        n = -1;
        break;
      }
      done += w;
    }
    if (n < 0) break;
  }
  ::shutdown(to, SHUT_RDWR);
  ::shutdown(from, SHUT_RDWR);
}

}  // namespace

TCPRelay::TCPRelay(uint16_t targetPort) : st_(std::make_shared<State>()) {
  st_->target = targetPort;
  st_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // A zeroed port lets the kernel choose one, which getsockname reads back.
  if (st_->listener < 0 || ::bind(st_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(st_->listener, 64) != 0 || ::getsockname(st_->listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("tcp relay: cannot listen");
  }
  st_->port = ntohs(a.sin_port);
  // The raw pointer stays valid because the destructor joins this thread before st_ goes.
  st_->acceptor = std::thread([st = st_.get()] {
    for (;;) {
      pollfd p{st->listener, POLLIN, 0};
      if ((::poll(&p, 1, 50) < 0 && errno != EINTR) || st->stopping) break;
      // Stalled, connections wait in the listen queue: the client's connect
      // succeeds and then nothing answers it.
      if ((p.revents & POLLIN) == 0 || st->stalled || st->holdingNew) continue;
      int client = ::accept4(st->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Cut, or a target that cannot be reached: the client sees its connection accepted and then
      // closed at once.
      int server = st->cut ? -1 : dialLoopback(st->target);
      if (server < 0) {
        ::close(client);
        continue;
      }
      st->track(client);
      st->track(server);
      std::lock_guard g(st->mu);
      st->pumps.emplace_back(pump, st, client, server, false);
      st->pumps.emplace_back(pump, st, server, client, true);
    }
  });
}

TCPRelay::~TCPRelay() {
  {
    std::lock_guard g(st_->mu);
    st_->stopping = true;
  }
  st_->moving.notify_all();
  st_->acceptor.join();
  // After the join the lists cannot grow, so every pump is woken here and each join below returns.
  st_->shutAll();
  for (auto& t : st_->pumps) t.join();
  for (int fd : st_->open) ::close(fd);
  ::close(st_->listener);
}

uint16_t TCPRelay::Port() const { return st_->port; }

void TCPRelay::Cut() {
  {
    std::lock_guard g(st_->mu);
    st_->cut = true;
  }
  st_->moving.notify_all();
  st_->shutAll();
}

void TCPRelay::Stall() { st_->stalled = true; }

void TCPRelay::HoldNew() { st_->holdingNew = true; }

void TCPRelay::Resume() {
  {
    std::lock_guard g(st_->mu);
    st_->stalled = false;
    st_->holdingNew = false;
  }
  st_->moving.notify_all();
}

// Clears only cut: connections that Cut ended stay ended, and clients must dial again.
void TCPRelay::Restore() { st_->cut = false; }

void TCPRelay::DelayAnswers(std::chrono::milliseconds d) { st_->answerDelayMs = d.count(); }

}  // namespace testsupport
