#pragma once
// Keep-alive connections parked between requests, in the order they went
// idle, so that a server short of descriptors closes the one idle longest
// first: closing a connection that waits for its next request is something
// HTTP/1.1 allows at any time, and its client opens another when it needs
// one. A connection is listed by its serving worker as it parks and taken
// off as a worker takes it up again, each a few pointer moves under one
// short lock; the links live in the connection itself.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick::net {

class Conn;

class IdleConns {
 public:
  // c, owned by the caller, was served and now waits parked for its next
  // request: it goes to the end of the list.
  void Add(Conn& c);
  // c, owned by the caller, is served again or closed; nothing when it is
  // not listed.
  void Remove(Conn& c);

  struct Claimed {
    // Claimed (WorkerPool::Claim) and off the list, longest idle first.
    std::vector<std::shared_ptr<Conn>> conns;
    // Listed connections passed over: a worker has just taken each up, or
    // is just parking it.
    size_t passed = 0;
  };
  // Claims up to n of the connections idle longest. A listed connection is
  // still in the server's table, which keeps it alive while it is listed.
  Claimed ClaimOldest(size_t n);
  size_t Size() const;

  // While waiting is set, every Add calls fn after it, outside the list's
  // lock: whoever waits for a connection to close can close the new one.
  void OnAddWhileWaiting(std::function<void()> fn) { on_add_ = std::move(fn); }
  void SetWaiting(bool waiting) { waiting_.store(waiting); }

 private:
  void unlinkLocked(Conn& c);

  mutable std::mutex mu_;
  Conn* oldest_ = nullptr;
  Conn* newest_ = nullptr;
  size_t size_ = 0;
  std::atomic<bool> waiting_{false};
  std::function<void()> on_add_;
};

}  // namespace tarnwick::net
