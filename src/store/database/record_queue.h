#pragma once
// Recordings waiting for SQLite's single writer connection.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/result.h"

namespace tarnwick::database {

struct queuedRecord;

// Waiting recordings in arrival order; at most one caller at a time (the
// leader) takes them and records them together. Each waiter sleeps on its
// own condition variable, so a finished batch wakes only its own callers.
struct recordQueue {
  std::mutex mu;
  std::deque<queuedRecord*> waiting;
  bool leading = false;
};

}  // namespace tarnwick::database
