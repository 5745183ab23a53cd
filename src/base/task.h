#pragma once
// Background work on a shared cache of OS threads (Go's goroutines, made of
// threads). Idle threads are kept for a while and reused, so starting a task
// or serving a connection costs no thread creation in the steady state.
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"

namespace tarnwick::base {

inline const Error ErrNoThread = Error::New("no thread could be started");

// Runs fn on a pooled thread. An exception escaping fn is logged (default
// logger, level ERROR) and swallowed: one failed task never ends the process.
// When no thread can be started it fails with ErrNoThread and fn does not
// run: the caller decides whether to refuse the work, retry or do it itself
// (running a background loop on the caller's thread would never return).
[[nodiscard]] Status RunDetached(std::function<void()> fn);
// RunDetached for callers that only need yes or no.
[[nodiscard]] inline bool TryRunDetached(std::function<void()> fn) { return RunDetached(std::move(fn)).has_value(); }

// The number of threads the cache holds right now (busy and idle); for tests
// and metrics.
size_t ThreadCacheSize();

// A set of tasks that share one cancellable context and are waited for
// together at shutdown.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context());
  ~TaskGroup();  // cancels and waits
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn(ctx) where ctx is the group's context. After Cancel() new tasks
  // still run, with a context that is already done. Fails as RunDetached
  // does, and then the group does not wait for fn.
  [[nodiscard]] Status Go(std::function<void(const Context&)> fn);
  const Context& context() const { return ctx_; }
  void Cancel();
  void Wait() const;
  // False when tasks were still running when d ran out.
  bool WaitFor(Duration d) const;

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<WaitGroup> wg_ = std::make_shared<WaitGroup>();
};

}  // namespace tarnwick::base
