#include "net/worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/task.h"

namespace tarnwick::net {

namespace {

// How often the monitor looks at the workers while all of them are busy. A
// worker seen in the same connection twice in a row counts as held up.
constexpr auto kMonitorTick = std::chrono::milliseconds(2);
// Ticks without every worker busy before the monitor sleeps until woken.
constexpr int kMonitorCalmTicks = 50;
// How long a worker beyond the ones kept ready waits for a connection before
// it leaves. A burst of slow requests can add many; once it is over, nothing
// else would make them go, and each would keep its stack and its share of
// the heap for good.
constexpr int kSurplusIdleMs = 1000;
// What a connection is registered for, once: bytes, and the peer's end of
// input, which a read that returns bytes does not show.
constexpr uint32_t kEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
// Workers per epoll set: two, so that one handler that blocks leaves its
// set served while the monitor notices and adds a worker.
constexpr int kWorkersPerGroup = 2;

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int64_t MonoTicks(base::MonoTime t) { return t.time_since_epoch().count(); }

// A thread of the pool. Read by the monitor to tell workers held up in one
// connection from workers that keep making progress.
struct WorkerPool::Worker {
  Group* group = nullptr;
  std::atomic<uint64_t> round{0};  // bumped as each connection is taken up
  std::atomic<bool> busy{false};
  uint64_t seen = UINT64_MAX;  // the monitor's last look at round, under mu_
  // The thread's status in /proc, opened by the thread itself; -1 where
  // the system has none. Under mu_ once the worker is listed.
  int stat_fd = -1;
  // The connection round in which the monitor last found the thread
  // asleep; UINT64_MAX when it was not.
  uint64_t asleep_round = UINT64_MAX;
};

namespace {

// Whether the thread whose /proc status fd is given is asleep (waiting
// for something) rather than running or ready to run.
bool readAsleep(int fd, bool& asleep) {
  char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  // "pid (comm) S ...": the name may hold anything, the state follows its
  // last ')'.
  std::string_view text(buf, static_cast<size_t>(n));
  size_t paren = text.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= text.size()) return false;
  const char state = text[paren + 2];
  asleep = state == 'S' || state == 'D';
  return true;
}

// Whether a connection is ready in the epoll set epfd that no worker has
// taken yet. An epoll set polls readable while it holds a ready event;
// polling it takes none of them.
bool readyIn(int epfd) {
  pollfd p{epfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// An event for c: takes the connection if it is parked, or else marks it
// so that its owner looks again before letting go. True when taken.
bool takeOrMark(PooledConn& c) {
  uint8_t run = c.run.load(std::memory_order_relaxed);
  for (;;) {
    if (run == PooledConn::Parked) {
      // Pairs with the release that parked it: everything the last owner
      // did to the connection is seen here.
      if (c.run.compare_exchange_weak(run, PooledConn::Owned, std::memory_order_acquire)) return true;
    } else if (run == PooledConn::Owned) {
      // Release: the owner that finds OwnedMore sees input_ended too.
      if (c.run.compare_exchange_weak(run, PooledConn::OwnedMore, std::memory_order_release)) return false;
    } else {
      return false;  // its owner already knows to look again
    }
  }
}

}  // namespace

WorkerPool::~WorkerPool() {
  Stop();
  for (auto& g : groups_) {
    if (g->pollfd >= 0) ::close(g->pollfd);
  }
  if (stopfd_ >= 0) ::close(stopfd_);
}

base::Status WorkerPool::Start() {
  std::unique_lock lk(mu_);
  if (started_) return base::Ok();
  stopfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopfd_ < 0) return base::Failf("epoll: {}", std::strerror(errno));
  target_ = std::max(2, usableCores());
  const int groups = std::max(1, target_ / kWorkersPerGroup);
  for (int i = 0; i < groups; ++i) {
    auto g = std::make_unique<Group>();
    g->pollfd = ::epoll_create1(EPOLL_CLOEXEC);
    // The workers kept ready, spread over the groups.
    g->target = target_ / groups + (i < target_ % groups ? 1 : 0);
    groups_.push_back(std::move(g));
    if (groups_.back()->pollfd < 0) return base::Failf("epoll: {}", std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // no connection has id 0
    if (::epoll_ctl(groups_.back()->pollfd, EPOLL_CTL_ADD, stopfd_, &ev) < 0) {
      return base::Failf("epoll: {}", std::strerror(errno));
    }
  }
  for (auto& g : groups_) {
    for (int i = 0; i < g->target; ++i) {
      if (!spawnWorker(*g) && g->total.load() == 0) {
        // Workers of earlier groups may be running: they wait on this
        // pool's descriptors, so they must be gone before it can be.
        stopping_ = true;
        uint64_t one = 1;
        (void)!::write(stopfd_, &one, sizeof one);
        exit_cv_.wait(lk, [&] { return total_.load() == 0; });
        return base::Fail("http: cannot start a serving thread");
      }
    }
  }
  monitor_ = std::thread([this] { monitorLoop(); });
  started_ = true;
  return base::Ok();
}

bool WorkerPool::spawnWorker(Group& g) {
  total_.fetch_add(1);
  g.total.fetch_add(1);
  if (base::TryRunDetached([this, &g] { work(g); })) return true;
  g.total.fetch_sub(1);
  total_.fetch_sub(1);
  return false;
}

void WorkerPool::Stop() {
  std::unique_lock lk(mu_);
  if (!started_) return;
  if (!stopping_) {
    stopping_ = true;
    monitor_cv_.notify_all();
    lk.unlock();
    monitor_.join();
    uint64_t one = 1;
    (void)!::write(stopfd_, &one, sizeof one);
    lk.lock();
  }
  // A second caller (Shutdown racing Close) waits too: the descriptors the
  // workers wait on are closed only once every worker is gone.
  exit_cv_.wait(lk, [&] { return total_.load() == 0; });
}

void WorkerPool::work(Group& g) {
  Worker self;
  self.group = &g;
  self.stat_fd = ::open("/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
  {
    std::lock_guard lk(mu_);
    workers_.push_back(&self);
  }
  // Held from the moment a worker decides to leave until it is out of the
  // pool, so that Stop, which waits for total_ to reach zero, cannot let the
  // pool go while a leaving worker still uses it.
  std::unique_lock leaving(mu_, std::defer_lock);
  epoll_event ev{};
  for (;;) {
    g.waiting.fetch_add(1);
    // One connection at a time: a handler that blocks must not hold up
    // other ready connections taken in the same call.
    const int timeout = g.total.load() > g.target ? kSurplusIdleMs : -1;
    int n = ::epoll_wait(g.pollfd, &ev, 1, timeout);
    g.waiting.fetch_sub(1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::DefaultLogger().Error("http: epoll_wait failed", {{"error", std::string_view(std::strerror(errno))}});
      break;
    }
    if (n == 0) {
      // Idle for a while with more workers than the group keeps: one leaves.
      leaving.lock();
      if (g.total.load() > g.target) break;
      leaving.unlock();
      continue;
    }
    const uint64_t id = ev.data.u64;
    if (id == 0) break;  // the pool is stopping
    // The table, not a pointer in the event, keeps the connection alive: an
    // event taken just as another worker closes the connection finds it
    // gone, or finds it still owned by the closing worker.
    std::shared_ptr<PooledConn> c = table_.Find(id);
    if (!c) continue;
    if (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->input_ended.store(true, std::memory_order_relaxed);
    if (!takeOrMark(*c)) continue;

    self.round.fetch_add(1, std::memory_order_relaxed);
    self.busy.store(true, std::memory_order_relaxed);
    if (g.busy.fetch_add(1) + 1 >= g.total.load() && monitor_asleep_.exchange(false)) {
      // Every worker of the group is busy: the monitor watches for held-up
      // ones. Taking the lock first means it is already waiting when notified.
      { std::lock_guard lk(mu_); }
      monitor_cv_.notify_one();
    }
    serve(c);
    c.reset();
    g.busy.fetch_sub(1);
    self.busy.store(false, std::memory_order_relaxed);

    // Workers added for a burst of slow requests leave once enough others
    // are already waiting. The totals change only under mu_, so no two
    // leave on the same look and at least the group's target stay.
    if (g.waiting.load() >= g.target) {
      leaving.lock();
      if (g.total.load() > g.target) break;
      leaving.unlock();
    }
  }
  if (!leaving.owns_lock()) leaving.lock();
  workers_.erase(std::find(workers_.begin(), workers_.end(), &self));
  if (self.stat_fd >= 0) ::close(self.stat_fd);
  g.total.fetch_sub(1);
  total_.fetch_sub(1);
  exit_cv_.notify_all();
}

bool WorkerPool::anyGroupBusy() const {
  return std::any_of(groups_.begin(), groups_.end(), [](const auto& g) { return g->busy.load() >= g->total.load(); });
}

void WorkerPool::monitorLoop() {
  const base::Duration every = opts_.sweep_every;
  const bool sweeps = every > base::Duration::zero();
  base::MonoTime next_sweep = base::MonoNow() + every;
  int calm = 0;
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (calm < kMonitorCalmTicks) {
      monitor_cv_.wait_for(lk, kMonitorTick);
    } else {
      monitor_asleep_.store(true);
      // A worker that made every worker busy since the last look, before
      // the flag was up, did not wake the monitor: look again before sleeping.
      auto woken = [&] { return stopping_ || !monitor_asleep_.load() || anyGroupBusy(); };
      if (sweeps) monitor_cv_.wait_until(lk, next_sweep, woken);
      else monitor_cv_.wait(lk, woken);
      monitor_asleep_.store(false);
      calm = 0;
    }
    if (stopping_) break;
    if (anyGroupBusy()) {
      calm = 0;
      int busy = 0;
      for (auto& g : groups_) busy += g->busy.load();
      for (auto& g : groups_) {
        if (g->busy.load() < g->total.load()) {
          for (Worker* w : workers_) {
            if (w->group == g.get()) w->seen = w->round.load(std::memory_order_relaxed);
          }
          g->ready_looks = 0;
          continue;
        }
        int held = 0, stayed = 0;  // stayed: in the connection they had at the last look
        for (Worker* w : workers_) {
          if (w->group != g.get()) continue;
          uint64_t r = w->round.load(std::memory_order_relaxed);
          if (w->busy.load(std::memory_order_relaxed) && r == w->seen) {
            ++stayed;
            if (heldUp(*w, r)) ++held;
          }
          w->seen = r;
        }
        for (int free = g->total.load() - held; free < g->target; ++free) {
          if (!spawnWorker(*g)) break;
        }
        // Workers that run long requests are not held up, but a connection
        // tied to their set waits behind them all the same, while another
        // set's workers may have nothing to do. When every worker of the
        // set has stayed in one request since the last look, twice in a
        // row, with a connection waiting, and fewer workers are busy than
        // there are cores, one more joins the set; it leaves once idle.
        // Workers that keep moving from request to request are left alone:
        // under a load of short requests, a connection waits only a moment.
        if (stayed >= g->total.load() && busy < target_ && readyIn(g->pollfd)) {
          if (++g->ready_looks >= 2 && spawnWorker(*g)) {
            ++busy;
            g->ready_looks = 0;
          }
        } else {
          g->ready_looks = 0;
        }
      }
    } else {
      ++calm;
      for (Worker* w : workers_) w->seen = w->round.load(std::memory_order_relaxed);
    }
    if (sweeps) {
      base::MonoTime now = base::MonoNow();
      if (now >= next_sweep) {
        lk.unlock();
        sweep(now);
        if (opts_.on_sweep) opts_.on_sweep();
        lk.lock();
        next_sweep = now + every;
      }
    }
  }
}

void WorkerPool::serve(const std::shared_ptr<PooledConn>& c) {
  for (;;) {
    PooledConn::Next next = PooledConn::Next::Close;
    bool reset = false;
    try {
      next = c->Serve();
    } catch (const std::exception& e) {
      // Out of memory, most likely. The connection must still be closed
      // and forgotten, or the server's shutdown would wait for it forever.
      base::DefaultLogger().Error("http: serving a connection failed", {{"error", std::string_view(e.what())}});
      reset = true;
    }
    if (next != PooledConn::Next::Park || reset) {
      // Closed while owned: later events find it owned, or gone from the
      // table, and leave it alone.
      opts_.close(c, reset);
      return;
    }
    // From this release on, the next worker may own the connection: nothing
    // of it is touched here any more.
    uint8_t run = PooledConn::Owned;
    if (c->run.compare_exchange_strong(run, PooledConn::Parked, std::memory_order_release,
                                       std::memory_order_acquire)) {
      return;
    }
    // Bytes arrived while it was served, after its last read perhaps.
    c->run.store(PooledConn::Owned, std::memory_order_relaxed);
  }
}

// A worker still in the connection it had at the monitor's last look is
// held up only if it is asleep, and was at that look too: waiting for an
// upstream, a lock, a slow client. One that runs, or waits for a core, is
// working, and more threads would only compete with it for the cores: on
// a saturated machine every request takes longer than a tick, and counting
// those as held up once grew the pool to 160 threads serving 4 KiB cache
// hits. Without the thread's status, every such worker counts as held up.
bool WorkerPool::heldUp(Worker& w, uint64_t round) {
  bool asleep = false;
  if (w.stat_fd < 0 || !readAsleep(w.stat_fd, asleep)) return true;
  const bool held = asleep && w.asleep_round == round;
  w.asleep_round = asleep ? round : UINT64_MAX;
  return held;
}

// Ends the wait of connections parked past their limit. Only the reading
// side is shut: the worker woken by it finds end-of-file (or its own
// deadline passed) and closes the connection as it would any other.
void WorkerPool::sweep(base::MonoTime now) {
  const int64_t t = MonoTicks(now);
  table_.ForEach([&](PooledConn& c) {
    if (c.run.load(std::memory_order_relaxed) != PooledConn::Parked ||
        c.parked_until.load(std::memory_order_relaxed) > t) {
      return;
    }
    // The sweep owns the connection while it looks, as a worker would, so
    // that it never shuts one a worker has just taken up for a request.
    if (!Claim(c)) return;
    // Bytes that arrived while no worker was free to take them up end the
    // wait already; the worker that takes them applies its own deadline.
    char b;
    if (c.parked_until.load(std::memory_order_relaxed) <= t && ::recv(c.Fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
      ::shutdown(c.Fd(), SHUT_RD);
    }
    Release(c);
  });
}

bool WorkerPool::Claim(PooledConn& c) {
  uint8_t run = PooledConn::Parked;
  return c.run.compare_exchange_strong(run, PooledConn::Owned, std::memory_order_acquire);
}

void WorkerPool::Release(PooledConn& c) {
  // Under the lock that closing takes, the descriptor stays this
  // connection's even if a worker takes it up the moment it is released.
  std::lock_guard clk(c.mu);
  if (c.run.exchange(PooledConn::Parked, std::memory_order_acq_rel) == PooledConn::OwnedMore && c.Fd() >= 0) {
    // Registering again raises the dropped event anew.
    epoll_event ev{};
    ev.events = kEvents;
    ev.data.u64 = c.id;
    ::epoll_ctl(groupOf(c.id).pollfd, EPOLL_CTL_MOD, c.Fd(), &ev);
  }
}

void WorkerPool::Add(const std::shared_ptr<PooledConn>& c, int64_t limit) {
  epoll_event ev{};
  // Edge-triggered and registered once: a readable connection goes to one
  // worker, and parking it again after a request needs no system call.
  ev.events = kEvents;
  ev.data.u64 = c->id;
  c->parked_until.store(limit, std::memory_order_relaxed);
  c->run.store(PooledConn::Parked, std::memory_order_release);
  if (::epoll_ctl(groupOf(c->id).pollfd, EPOLL_CTL_ADD, c->Fd(), &ev) < 0) {
    uint8_t run = PooledConn::Parked;
    // A worker cannot have it: the registration failed. A connection
    // never served is reset rather than closed in order.
    if (c->run.compare_exchange_strong(run, PooledConn::Owned)) opts_.close(c, true);
  }
}

void WorkerPool::Forget(uint64_t id, int fd) { ::epoll_ctl(groupOf(id).pollfd, EPOLL_CTL_DEL, fd, nullptr); }

void ConnTable::Insert(const std::shared_ptr<PooledConn>& c) {
  Shard& sh = shard(c->id);
  std::lock_guard lk(sh.mu);
  if (sh.conns.emplace(c->id, c).second) size_.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<PooledConn> ConnTable::Find(uint64_t id) const {
  Shard& sh = shard(id);
  std::lock_guard lk(sh.mu);
  auto it = sh.conns.find(id);
  return it == sh.conns.end() ? nullptr : it->second;
}

void ConnTable::Erase(uint64_t id) {
  std::shared_ptr<PooledConn> gone;  // released outside the lock
  Shard& sh = shard(id);
  std::lock_guard lk(sh.mu);
  auto it = sh.conns.find(id);
  if (it == sh.conns.end()) return;
  gone = std::move(it->second);
  sh.conns.erase(it);
  size_.fetch_sub(1, std::memory_order_relaxed);
}

void ConnTable::ForEach(const std::function<void(PooledConn&)>& fn) const {
  for (Shard& sh : shards_) {
    std::lock_guard lk(sh.mu);
    for (auto& [id, c] : sh.conns) fn(*c);
  }
}

}  // namespace tarnwick::net
