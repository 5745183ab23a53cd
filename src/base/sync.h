#pragma once
// Waiting primitives shaped like Go's: a close-once Event (a done channel), a
// bounded closeable Channel, a WaitGroup, and timers that run a function later.
// Every blocking wait can also be cut short by a Context.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"

namespace tarnwick::base {

// A one-shot signal: Set() once (later calls do nothing), wait any number of times.
class Event {
 public:
  void Set();
  bool IsSet() const;
  void Wait() const;
  bool WaitFor(Duration d) const;
  bool WaitUntil(MonoTime t) const;
  // True when the event is set; false when ctx was done first.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait() const;
  bool WaitFor(Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;
};

// Runs fn on the timer thread at `when` unless stopped first. Timer callbacks
// must be short: they share one thread.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  Timer& operator=(Timer&& o) noexcept;
  ~Timer() { Stop(); }
  // True when this call kept fn from running. Once Stop returns, fn is not
  // running (unless Stop is called from inside fn).
  bool Stop();

 private:
  friend Timer AfterFunc(Duration, std::function<void()>);
  friend Timer AtFunc(MonoTime, std::function<void()>);
  explicit Timer(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

[[nodiscard]] Timer AfterFunc(Duration d, std::function<void()> fn);
[[nodiscard]] Timer AtFunc(MonoTime when, std::function<void()> fn);

// A bounded FIFO channel. Send blocks while full, Recv while empty; after
// Close, Send fails and Recv drains what is left, then reports closed.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}

  // False when the channel is closed or ctx is done before there was room.
  bool Send(T v, const Context& ctx = Context());
  bool TrySend(T v);
  // No value when the channel is closed and drained, or ctx is done first.
  std::optional<T> Recv(const Context& ctx = Context());
  std::optional<T> RecvUntil(MonoTime deadline);
  std::optional<T> TryRecv();
  void Close();
  bool Closed() const;
  size_t Len() const;

 private:
  // Takes the front value, waking senders; mu_ must be held.
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

// ---- implementation ----

template <typename T>
bool Channel<T>::Send(T v, const Context& ctx) {
  // Registered before taking the lock: a context that is already done runs
  // the callback inline, and the callback takes the lock itself.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.IsDone(); });
  if (closed_ || q_.size() >= cap_) return false;
  q_.push_back(std::move(v));
  cv_.notify_all();
  return true;
}

template <typename T>
bool Channel<T>::TrySend(T v) {
  std::lock_guard lk(mu_);
  if (closed_ || q_.size() >= cap_) return false;
  q_.push_back(std::move(v));
  cv_.notify_all();
  return true;
}

template <typename T>
std::optional<T> Channel<T>::Recv(const Context& ctx) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !q_.empty() || ctx.IsDone(); });
  return popLocked();
}

template <typename T>
std::optional<T> Channel<T>::RecvUntil(MonoTime deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return closed_ || !q_.empty(); });
  return popLocked();
}

template <typename T>
std::optional<T> Channel<T>::TryRecv() {
  std::lock_guard lk(mu_);
  return popLocked();
}

template <typename T>
void Channel<T>::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

template <typename T>
bool Channel<T>::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

template <typename T>
size_t Channel<T>::Len() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

}  // namespace tarnwick::base
