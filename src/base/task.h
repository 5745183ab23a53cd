#pragma once
// Background work on a shared cache of OS threads (Go's goroutines, made of
// threads). Idle threads are kept for a while and reused, so starting a task
// or serving a connection costs no thread creation in the steady state.
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/sync.h"

namespace tarnwick::base {

// Runs fn on a pooled thread. An exception escaping fn is reported on
// standard error and swallowed: one failed task never ends the process.
void RunDetached(std::function<void()> fn);
// The same, but false (and fn not run) when no thread can be started, so a
// caller such as an accept loop can refuse the work instead of doing it on
// its own thread. RunDetached runs fn inline in that case.
[[nodiscard]] bool TryRunDetached(std::function<void()> fn);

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
  // still run, with a context that is already done.
  void Go(std::function<void(const Context&)> fn);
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
