#pragma once
// The serving pool: connections waiting for bytes are parked in epoll
// rather than each holding a blocked thread; a small pool of workers, about
// one per core, takes whichever connection becomes readable and serves it
// with blocking code until it would wait again. A monitor adds
// workers while the ones there are stay held up in one connection (slow
// handlers, slow clients), or while a core is free and a ready connection
// waits behind busy ones, so that it never waits behind them for long, and
// sweeps connections parked past their time limit.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tarnwick::net {

// A connection as the pool sees it.
//
// Each connection is registered once, edge-triggered, for as long as it is
// open: parking it again after a request costs no system call. Which worker
// serves it is settled by `run` instead of by re-arming a one-shot event:
//
//   Parked ──event: CAS──▶ Owned ──Serve returns Park, CAS──▶ Parked
//                          │   ▲
//          event meanwhile ▼   │ the owner serves again
//                        OwnedMore
//
// An event that finds the connection owned only marks it, so bytes that
// arrive while a worker serves it are never missed: the worker looks again
// before it lets go.
class PooledConn : public std::enable_shared_from_this<PooledConn> {
 public:
  enum class Next { Park, Close };
  enum Run : uint8_t { Parked, Owned, OwnedMore };
  virtual ~PooledConn() = default;
  // Runs on a worker once the connection is readable (or its reading side
  // was shut): serves it until it has to wait again (Park) or is done. An
  // edge-triggered event comes only for bytes that arrive later, so Park
  // only once a read has found the socket empty (a short read or nothing).
  virtual Next Serve() = 0;
  // The descriptor; -1 once closed. Closed under mu.
  virtual int Fd() const = 0;

  // The key of the connection in its pool's table and in its events; set
  // before it is added, never 0.
  uint64_t id = 0;
  // Guards the descriptor's close against those that shut it from outside.
  std::mutex mu;
  std::atomic<uint8_t> run{Parked};
  // An event reported the peer's end of input (or an error). A short read
  // does not show that the end has come, and no later event announces it,
  // so Serve must read until it sees it before parking. Set before the event
  // hands the connection over or marks it OwnedMore; never cleared.
  std::atomic<bool> input_ended{false};
  // Ticks after which a parked connection is swept; set before parking.
  std::atomic<int64_t> parked_until{INT64_MAX};
};

// The open connections by id, split in shards so that the lookup every
// event needs does not serialise the workers on one lock.
class ConnTable {
 public:
  void Insert(const std::shared_ptr<PooledConn>& c);
  std::shared_ptr<PooledConn> Find(uint64_t id) const;
  void Erase(uint64_t id);
  // Calls fn for every connection, one shard at a time under its lock.
  void ForEach(const std::function<void(PooledConn&)>& fn) const;
  size_t Size() const { return size_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kShards = 32;
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<PooledConn>> conns;
  };
  Shard& shard(uint64_t id) const { return shards_[id % kShards]; }
  mutable Shard shards_[kShards];
  std::atomic<size_t> size_{0};
};

struct WorkerPoolOptions {
  // How often parked connections are swept; zero: never.
  base::Duration sweep_every{};
  // Ends a connection the pool is done with: Serve returned Close, adding
  // it failed (reset: true) or serving threw (reset: true). It must take the
  // connection out of the pool's table.
  std::function<void(const std::shared_ptr<PooledConn>&, bool reset)> close;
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

  // The open connections; a connection goes in before it is added.
  ConnTable& Table() { return table_; }
  // Registers a new connection, parked until it is readable. Limit: when a
  // parked connection is swept (its reading side shut), as MonoTime ticks;
  // INT64_MAX never.
  void Add(const std::shared_ptr<PooledConn>& c, int64_t limit);
  // Takes a connection's descriptor out of the pool's sets before it is closed.
  void Forget(uint64_t id, int fd);
  // Takes a parked connection up outside the workers, as a worker would take
  // it for a request: while claimed, no worker serves it. False when a
  // worker (or another claim) has it already. Whoever claims it then closes
  // it or hands it back with Release.
  static bool Claim(PooledConn& c);
  // Parks a claimed connection again. An event that came while it was
  // claimed was dropped for that: it is raised anew, for a worker.
  void Release(PooledConn& c);

  // Workers started and not yet gone, and the epoll sets they wait on (for tests).
  int Workers() const { return total_.load(); }
  int Groups() const { return static_cast<int>(groups_.size()); }

 private:
  struct Worker;
  // Workers that wait on one epoll set, and the connections registered in
  // it. Every call that takes events from a set takes that set's lock: with
  // all workers on one set, the kernel spun on it for a sixth of the CPU a
  // 404 costs. Each group grows on its own when its workers are held up.
  struct Group {
    int pollfd = -1;
    std::atomic<int> total{0};    // its workers started and not yet gone; changed under mu_
    std::atomic<int> busy{0};     // its workers serving a connection
    std::atomic<int> waiting{0};  // its workers waiting in its set
    int target = 1;               // its workers kept ready
    int ready_looks = 0;          // the monitor's looks in a row that found a connection waiting; monitor only
  };
  Group& groupOf(uint64_t id) { return *groups_[id % groups_.size()]; }
  bool spawnWorker(Group& g);
  void work(Group& g);
  // Serves c, which this worker owns, until it is parked or closed.
  void serve(const std::shared_ptr<PooledConn>& c);
  void monitorLoop();
  // Some group has every one of its workers busy.
  bool anyGroupBusy() const;
  bool heldUp(Worker& w, uint64_t round);
  void sweep(base::MonoTime now);

  WorkerPoolOptions opts_;
  ConnTable table_;
  std::vector<std::unique_ptr<Group>> groups_;  // fixed once started
  int stopfd_ = -1;  // in every set, level-triggered: once written, every worker sees it
  std::mutex mu_;
  std::condition_variable monitor_cv_;
  std::condition_variable exit_cv_;
  std::vector<Worker*> workers_;  // under mu_
  bool stopping_ = false;         // under mu_
  bool started_ = false;          // under mu_
  std::atomic<int> total_{0};     // workers started and not yet gone; changed under mu_
  std::atomic<bool> monitor_asleep_{false};
  int target_ = 2;  // workers kept ready: one per usable core
  std::thread monitor_;
};

// Current MonoTime in the ticks of parked_until and Add's limit.
int64_t MonoTicks(base::MonoTime t);

}  // namespace tarnwick::net
