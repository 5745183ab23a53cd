#include "net/worker_pool.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Arms a parked connection. The kernel orders the arming before the wake-up
// of the worker that takes the connection over. ThreadSanitizer's wrapper of
// epoll_ctl sees that for an addition only, and would report the new owner's
// use of the descriptor after a re-arming, so under it re-arming goes to the
// kernel directly.
int arm(int epfd, int op, int fd, epoll_event* ev) {
#if defined(__SANITIZE_THREAD__)
  if (op == EPOLL_CTL_MOD) return static_cast<int>(::syscall(SYS_epoll_ctl, epfd, op, fd, ev));
#endif
  return ::epoll_ctl(epfd, op, fd, ev);
}

}  // namespace

int64_t MonoTicks(base::MonoTime t) { return t.time_since_epoch().count(); }

// A thread of the pool. Read by the monitor to tell workers held up in one
// connection from workers that keep making progress.
struct WorkerPool::Worker {
  std::atomic<uint64_t> round{0};  // bumped as each connection is taken up
  std::atomic<bool> busy{false};
  uint64_t seen = UINT64_MAX;  // the monitor's last look at round, under mu_
};

WorkerPool::~WorkerPool() {
  Stop();
  if (pollfd_ >= 0) ::close(pollfd_);
  if (stopfd_ >= 0) ::close(stopfd_);
}

base::Status WorkerPool::Start() {
  std::lock_guard lk(mu_);
  if (started_) return base::Ok();
  pollfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  stopfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pollfd_ < 0 || stopfd_ < 0) return base::Failf("epoll: {}", std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(pollfd_, EPOLL_CTL_ADD, stopfd_, &ev) < 0) return base::Failf("epoll: {}", std::strerror(errno));
  target_ = std::max(2, usableCores());
  for (int i = 0; i < target_; ++i) {
    if (!spawnWorker() && total_.load() == 0) return base::Fail("http: cannot start a serving thread");
  }
  monitor_ = std::thread([this] { monitorLoop(); });
  started_ = true;
  return base::Ok();
}

bool WorkerPool::spawnWorker() {
  total_.fetch_add(1);
  if (base::TryRunDetached([this] { work(); })) return true;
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

void WorkerPool::work() {
  Worker self;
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
    waiting_.fetch_add(1);
    // One connection at a time: a handler that blocks must not hold up
    // other ready connections taken in the same call.
    const int timeout = total_.load() > target_ ? kSurplusIdleMs : -1;
    int n = ::epoll_wait(pollfd_, &ev, 1, timeout);
    waiting_.fetch_sub(1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::DefaultLogger().Error("http: epoll_wait failed", {{"error", std::string_view(std::strerror(errno))}});
      break;
    }
    if (n == 0) {
      // Idle for a while with more workers than the pool keeps: one leaves.
      leaving.lock();
      if (total_.load() > target_) break;
      leaving.unlock();
      continue;
    }
    auto* raw = static_cast<PooledConn*>(ev.data.ptr);
    if (raw == nullptr) break;  // the pool is stopping

    self.round.fetch_add(1, std::memory_order_relaxed);
    self.busy.store(true, std::memory_order_relaxed);
    if (busy_.fetch_add(1) + 1 >= total_.load() && monitor_asleep_.exchange(false)) {
      // Every worker is busy: the monitor watches for held-up ones. Taking
      // the lock first means it is already waiting when notified.
      { std::lock_guard lk(mu_); }
      monitor_cv_.notify_one();
    }
    // Taking parked_at pairs with its store when the connection was parked:
    // everything the last worker did to the connection is seen here. The
    // sweep decides under the connection's lock too, so it never shuts a
    // connection that a worker has taken up.
    {
      std::lock_guard clk(raw->mu);
      raw->parked_at.exchange(0, std::memory_order_acquire);
    }
    // The owner's connection table keeps the connection alive while it is
    // parked, and only the worker that took it up can drop it from there.
    std::shared_ptr<PooledConn> c = raw->shared_from_this();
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
    if (next == PooledConn::Next::Park && !reset) Park(c, c->parked_until.load(std::memory_order_relaxed));
    else opts_.close(c, reset);
    c.reset();
    busy_.fetch_sub(1);
    self.busy.store(false, std::memory_order_relaxed);

    // Workers added for a burst of slow requests leave once enough others
    // are already waiting. total_ changes only under mu_, so no two leave
    // on the same look and at least target_ stay.
    if (waiting_.load() >= target_) {
      leaving.lock();
      if (total_.load() > target_) break;
      leaving.unlock();
    }
  }
  if (!leaving.owns_lock()) leaving.lock();
  workers_.erase(std::find(workers_.begin(), workers_.end(), &self));
  total_.fetch_sub(1);
  exit_cv_.notify_all();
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
      auto woken = [&] { return stopping_ || !monitor_asleep_.load() || busy_.load() >= total_.load(); };
      if (sweeps) monitor_cv_.wait_until(lk, next_sweep, woken);
      else monitor_cv_.wait(lk, woken);
      monitor_asleep_.store(false);
      calm = 0;
    }
    if (stopping_) break;
    if (busy_.load() >= total_.load()) {
      calm = 0;
      int held = 0;
      for (Worker* w : workers_) {
        uint64_t r = w->round.load(std::memory_order_relaxed);
        if (w->busy.load(std::memory_order_relaxed) && r == w->seen) ++held;
        w->seen = r;
      }
      for (int free = total_.load() - held; free < target_; ++free) {
        if (!spawnWorker()) break;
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

// Ends the wait of connections parked past their limit. Only the reading
// side is shut: the worker woken by it finds end-of-file (or its own
// deadline passed) and closes the connection as it would any other.
void WorkerPool::sweep(base::MonoTime now) {
  const int64_t t = MonoTicks(now);
  opts_.for_each([&](PooledConn& c) {
    int64_t p = c.parked_at.load(std::memory_order_relaxed);
    if (p == 0 || c.parked_until.load(std::memory_order_relaxed) > t) return;
    std::lock_guard clk(c.mu);
    // Looked at again under the lock that taking a connection up needs: it
    // may have been taken up, served and parked anew since.
    p = c.parked_at.load(std::memory_order_relaxed);
    if (p == 0 || c.parked_until.load(std::memory_order_relaxed) > t || c.Fd() < 0) return;
    // Bytes that arrived while no worker was free to take them up end the
    // wait already; the worker that takes them applies its own deadline.
    char b;
    if (::recv(c.Fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return;
    ::shutdown(c.Fd(), SHUT_RD);
  });
}

void WorkerPool::Park(const std::shared_ptr<PooledConn>& c, int64_t limit, bool add) {
  epoll_event ev{};
  // One-shot: a readable connection goes to exactly one worker, and stays
  // out of the set until that worker parks it again.
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = c.get();
  const int fd = c->Fd();
  c->parked_until.store(limit, std::memory_order_relaxed);
  // From this store on, the next worker may own the connection: nothing of
  // it is touched here any more unless arming fails.
  c->parked_at.store(std::max<int64_t>(1, MonoTicks(base::MonoNow())), std::memory_order_release);
  if (arm(pollfd_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) < 0) {
    c->parked_at.store(0, std::memory_order_relaxed);
    // A connection never served is reset rather than closed in order.
    opts_.close(c, add);
  }
}

void WorkerPool::Forget(int fd) { ::epoll_ctl(pollfd_, EPOLL_CTL_DEL, fd, nullptr); }

}  // namespace tarnwick::net
