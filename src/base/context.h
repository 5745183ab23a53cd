#pragma once
// Context carries cancellation, a deadline and request-scoped values across
// API boundaries, with Go's semantics: cancelling a parent cancels every
// context derived from it; values are looked up from the innermost outward;
// Detached() keeps the values but can never be cancelled.
//
// Blocking code learns of cancellation in two ways: by polling Err(), or by
// registering a callback with OnCancel() that interrupts the blocking call
// (wakes a condition variable, aborts a transfer, kills a child process).
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace tarnwick::base {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// A typed key for context values. Keys compare by address, so define each as
// a namespace-scope constant: `inline const ContextKey<RequestID> kRequestID;`.
template <typename T>
struct ContextKey {};

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

// Unregisters an OnCancel callback when destroyed or reset. Once Reset()
// returns, the callback is not running and will not start (unless Reset runs
// inside the callback itself).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<detail::CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context;

// Cancels its context (with ErrCanceled) when called; calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void Cancel(const Error& cause) const;  // cancels with a specific error

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, MonoTime);
  explicit CancelFunc(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

class Context {
 public:
  // The background context: never cancelled, no values.
  Context() = default;
  static Context Background() { return Context(); }

  // No error while the context is live; ErrCanceled or ErrDeadlineExceeded
  // (or the error given to CancelFunc::Cancel) once it is done.
  Error Err() const;
  bool IsDone() const;
  std::optional<MonoTime> Deadline() const;

  // Blocks until the context is done. With a timeout: false if it is still live.
  void Wait() const;
  bool WaitFor(Duration d) const;
  bool WaitUntil(MonoTime t) const;

  // Runs fn once when the context is done: at once, on this thread, if it
  // already is; otherwise on the thread that cancels it, or for an expired
  // deadline on a pooled thread (never the timer thread every deadline
  // shares). Keep fn short: the callbacks of one cancellation run one after
  // another. A context that can never be cancelled ignores fn.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  template <typename T>
  const T* Value(const ContextKey<T>& key) const;

  // Same values, no cancellation and no deadline.
  Context Detached() const;

  template <typename T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, MonoTime);

 private:
  const void* findValue(const void* key) const;
  std::shared_ptr<detail::CancelState> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// ---- implementation ----

namespace detail {
struct ValueNode {
  const void* key;
  const void* value;
  std::shared_ptr<const ValueNode> parent;
};

// A node and its value in one block: a request's middleware adds several
// values, and each costs one allocation rather than two.
template <typename T>
struct TypedValueNode final : ValueNode {
  TypedValueNode(const void* k, T v, std::shared_ptr<const ValueNode> p)
      : ValueNode{k, nullptr, std::move(p)}, held(std::move(v)) {
    value = &held;
  }
  const T held;
};
}  // namespace detail

template <typename T>
const T* Context::Value(const ContextKey<T>& key) const {
  return static_cast<const T*>(findValue(&key));
}

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  Context c = parent;
  c.values_ = std::make_shared<const detail::TypedValueNode<T>>(&key, std::move(value), parent.values_);
  return c;
}

}  // namespace tarnwick::base
