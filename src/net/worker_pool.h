#pragma once
// The serving pool: connections waiting for bytes are parked in epoll
// (one-shot) rather than each holding a blocked thread; a small pool of
// workers, about one per core, takes whichever connection becomes readable
// and serves it with blocking code until it would wait again. A monitor adds
// workers while the ones there are stay held up in one connection (slow
// handlers, slow clients), so that a ready connection never waits behind
// them for long, and sweeps connections parked past their time limit.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tarnwick::net {

// A connection as the pool sees it.
class PooledConn : public std::enable_shared_from_this<PooledConn> {
 public:
  enum class Next { Park, Close };
  virtual ~PooledConn() = default;
  // Runs on a worker once the connection is readable (or its reading side
  // was shut): serves it until it has to wait again (Park) or is done.
  virtual Next Serve() = 0;
  // The descriptor; -1 once closed. Read and closed under mu.
  virtual int Fd() const = 0;

  // Guards the hand-over between the pool's sweep and the worker that takes
  // the connection up, and the descriptor's close.
  std::mutex mu;
  // When the connection was parked, as MonoTime ticks; 0 while a worker has it.
  std::atomic<int64_t> parked_at{0};
  // Ticks after which a parked connection is swept; set before parking.
  std::atomic<int64_t> parked_until{INT64_MAX};
};

struct WorkerPoolOptions {
  // How often parked connections are swept; zero: never.
  base::Duration sweep_every{};
  // Ends a connection the pool is done with: Serve returned Close, arming it
  // failed (reset: true) or serving threw (reset: true).
  std::function<void(const std::shared_ptr<PooledConn>&, bool reset)> close;
  // Visits every open connection, for the sweep.
  std::function<void(const std::function<void(PooledConn&)>&)> for_each;
  // Called on every sweep, outside any lock of the pool.
  std::function<void()> on_sweep;
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions opts) : opts_(std::move(opts)) {}
  ~WorkerPool();  // Stop(), then closes the pool's descriptors
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the workers and the monitor; again once started, does nothing.
  base::Status Start();
  // Stops the monitor and waits until every worker has left. Connections
  // still parked stay as they are.
  void Stop();

  // Parks c until it is readable; add for a connection never parked before.
  // Limit: when a parked connection is swept (its reading side shut), as
  // MonoTime ticks; INT64_MAX never.
  void Park(const std::shared_ptr<PooledConn>& c, int64_t limit, bool add = false);
  // Takes a descriptor out of the pool's set before it is closed.
  void Forget(int fd);

  // Workers started and not yet gone (for tests).
  int Workers() const { return total_.load(); }

 private:
  struct Worker;
  bool spawnWorker();
  void work();
  void monitorLoop();
  void sweep(base::MonoTime now);

  WorkerPoolOptions opts_;
  int pollfd_ = -1;
  int stopfd_ = -1;  // in pollfd, level-triggered: once written, every worker sees it
  std::mutex mu_;
  std::condition_variable monitor_cv_;
  std::condition_variable exit_cv_;
  std::vector<Worker*> workers_;  // under mu_
  bool stopping_ = false;         // under mu_
  bool started_ = false;          // under mu_
  std::atomic<int> total_{0};     // workers started and not yet gone; changed under mu_
  std::atomic<int> busy_{0};      // workers serving a connection
  std::atomic<int> waiting_{0};   // workers waiting for a ready connection
  std::atomic<bool> monitor_asleep_{false};
  int target_ = 2;  // workers kept ready: one per usable core
  std::thread monitor_;
};

// Current MonoTime in the ticks parked_at and Park's limit use.
int64_t MonoTicks(base::MonoTime t);

}  // namespace tarnwick::net
