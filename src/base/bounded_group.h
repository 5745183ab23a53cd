#pragma once
// A bounded worker group: tasks run at most limit at a time under one
// context derived from the caller's, and the caller waits for them all.
// Go blocks while limit tasks are in flight, so a caller handing over a long
// list never has more than limit of them started. The tasks run on the
// thread cache of base/task.h.
#include <functional>
#include <memory>

#include "base/context.h"

namespace tarnwick::base {

class BoundedGroup {
 public:
  // A limit below 1 counts as 1.
  BoundedGroup(const Context& parent, int limit);
  ~BoundedGroup();  // waits, then cancels the group's context
  BoundedGroup(const BoundedGroup&) = delete;
  BoundedGroup& operator=(const BoundedGroup&) = delete;

  // Runs fn(context()) once a slot is free. An exception escaping fn is
  // logged and swallowed, as for any task. When no thread can be started,
  // fn runs on the caller's thread: the work is bounded and the caller
  // waits for it anyway.
  void Go(std::function<void(const Context&)> fn);
  // Waits for every task started so far, then cancels the group's context.
  void Wait();
  const Context& context() const { return ctx_; }

 private:
  struct slots;
  Context ctx_;
  CancelFunc cancel_;
  int limit_;
  std::shared_ptr<slots> slots_;
};

}  // namespace tarnwick::base
