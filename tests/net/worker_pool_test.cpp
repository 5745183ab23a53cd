// The worker pool over socket pairs: a connection is served when bytes
// arrive and not before, waits parked between, is swept past its limit, and a
// connection whose serving blocks does not hold up the others.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <cerrno>

#include "base/sync.h"
#include "net/conn_io.h"
#include "net/worker_pool.h"

namespace tarnwick::net {
namespace {

// "hog" keeps its worker running on a core, never asleep, until released.
std::atomic<int> hogging{0};
std::atomic<bool> hogs_released{false};

// Echoes what it reads; "block" makes it wait for release; end of input
// closes it.
class EchoConn final : public PooledConn {
 public:
  explicit EchoConn(int fd, base::Event* release = nullptr) : fd_(fd), release_(release) {}
  ~EchoConn() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Echoes every message waiting; parks once a read finds none.
  Next Serve() override {
    for (;;) {
      char buf[64];
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::Park;
      if (n <= 0) return Next::Close;
      std::string_view got(buf, static_cast<size_t>(n));
      if (got == "hog") {
        hogging++;
        while (!hogs_released.load()) {
        }
        hogging--;
      }
      if (got == "block" && release_) {
        blocking = true;
        release_->WaitFor(std::chrono::seconds(30));
      }
      (void)!::send(fd_, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  }
  int Fd() const override { return fd_; }
  std::atomic<bool> blocking{false};
  void close() {
    std::lock_guard lk(mu);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  base::Event* release_;
};

struct PoolFixture {
  std::atomic<uint64_t> next_id{1};
  base::Event closed;
  std::unique_ptr<WorkerPool> pool;

  explicit PoolFixture(base::Duration sweep_every = {}) {
    WorkerPoolOptions o;
    o.sweep_every = sweep_every;
    o.close = [this](const std::shared_ptr<PooledConn>& c, bool) {
      pool->Forget(c->id, c->Fd());
      std::static_pointer_cast<EchoConn>(c)->close();
      pool->Table().Erase(c->id);
      closed.Set();
    };
    pool = std::make_unique<WorkerPool>(std::move(o));
    EXPECT_TRUE(pool->Start());
  }
  // Adds a connection; returns the client's end.
  int add(int64_t limit = INT64_MAX, base::Event* release = nullptr, std::shared_ptr<EchoConn>* out = nullptr) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto c = std::make_shared<EchoConn>(sv[0], release);
    c->id = next_id++;
    if (out) *out = c;
    pool->Table().Insert(c);
    pool->Add(c, limit);
    return sv[1];
  }
  size_t open() { return pool->Table().Size(); }
};

std::string roundTrip(int fd, std::string_view msg) {
  EXPECT_EQ(::send(fd, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(WorkerPool, ServesWhenBytesArriveAndParksBetween) {
  PoolFixture f;
  int a = f.add(), b = f.add();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(roundTrip(a, "a" + std::to_string(i)), "a" + std::to_string(i));
    EXPECT_EQ(roundTrip(b, "b"), "b");
  }
  ::close(a);  // end of input: the connection is closed and forgotten
  ASSERT_TRUE(f.closed.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(f.open(), 1u);
  f.pool->Stop();
  ::close(b);
}

TEST(WorkerPool, ABlockedConnectionDoesNotHoldUpTheOthers) {
  PoolFixture f;
  base::Event release;
  std::vector<int> blocked;
  // More blocked connections than the pool starts with workers.
  for (int i = 0; i < 2 * f.pool->Workers() + 2; ++i) {
    blocked.push_back(f.add(INT64_MAX, &release));
    ASSERT_EQ(::send(blocked.back(), "block", 5, 0), 5);
  }
  int free = f.add();
  EXPECT_EQ(roundTrip(free, "ping"), "ping");
  release.Set();
  for (int fd : blocked) {
    char buf[8];
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 5);
    ::close(fd);
  }
  f.pool->Stop();
  ::close(free);
}

// A fixed amount of work, not of time, for the pool's monitor to look at
// the workers a good many times meanwhile.
void work() {
  volatile uint64_t x = 1;
  for (int i = 0; i < 40'000'000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
}

// Reads n bytes, or gives up after a long while: only a fault in the pool
// makes it wait that long.
std::string readWithin(int fd, size_t n, int seconds) {
  std::string got;
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, seconds * 1000) <= 0) break;
    char buf[64];
    ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
  }
  return got;
}

// Every worker running a long request keeps every core busy: more threads
// would only compete for the cores, so the pool does not grow for them,
// though connections wait. (While the workers take up their first
// requests, a core may be free for a moment and lent: the count is taken
// once they all run.)
TEST(WorkerPool, BusyWorkersAreNotHeldUp) {
  int probe = ::open("/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
  if (probe < 0) GTEST_SKIP() << "no thread status in /proc: every long request counts as held up";
  ::close(probe);
  hogs_released = false;
  PoolFixture f;
  const int workers = f.pool->Workers();
  std::vector<int> fds;
  for (int i = 0; i < 2 * workers; ++i) {
    fds.push_back(f.add());
    ASSERT_EQ(::send(fds.back(), "hog", 3, 0), 3);
  }
  while (hogging.load() < workers) std::this_thread::yield();
  work();
  const int running = f.pool->Workers();
  work();
  EXPECT_EQ(f.pool->Workers(), running);
  hogs_released = true;
  for (int fd : fds) EXPECT_EQ(readWithin(fd, 3, 30), "hog");
  f.pool->Stop();
  for (int fd : fds) ::close(fd);
}

// A connection is tied to one group of workers. When every worker of its
// group runs a long request while other cores are free, the connection is
// served all the same, before those requests end.
TEST(WorkerPool, AConnectionDoesNotWaitBehindItsBusyGroupWhileCoresAreFree) {
  hogs_released = false;
  PoolFixture f;
  const int groups = f.pool->Groups();
  if (groups < 2) GTEST_SKIP() << "one group of workers: every core is its";
  const int workers = f.pool->Workers();
  std::vector<int> fds;
  // Connections go to the group of their id modulo the number of groups.
  auto addToFirstGroup = [&] {
    while (f.next_id % static_cast<uint64_t>(groups) != 0) fds.push_back(f.add());
    fds.push_back(f.add());
    return fds.back();
  };
  // One more than the first group's workers.
  const int hogs = workers / groups + 1;
  std::vector<int> hogFds;
  for (int i = 0; i < hogs; ++i) {
    hogFds.push_back(addToFirstGroup());
    ASSERT_EQ(::send(hogFds.back(), "hog", 3, 0), 3);
  }
  int ping = addToFirstGroup();
  ASSERT_EQ(::send(ping, "ping", 4, 0), 4);
  // The long requests end only when released, after this.
  EXPECT_EQ(readWithin(ping, 4, 30), "ping");
  hogs_released = true;
  for (int fd : hogFds) EXPECT_EQ(readWithin(fd, 3, 30), "hog");
  f.pool->Stop();
  for (int fd : fds) ::close(fd);
}

// Each connection is registered once, edge-triggered: a message that arrives
// while its connection is being served must still be served, though no
// worker can take the connection up at that moment.
TEST(WorkerPool, BytesArrivingWhileServedAreNotMissed) {
  PoolFixture f;
  base::Event release;
  std::shared_ptr<EchoConn> c;
  int fd = f.add(INT64_MAX, &release, &c);
  ASSERT_EQ(::send(fd, "block", 5, 0), 5);
  while (!c->blocking.load()) std::this_thread::yield();
  // The worker holds the connection in "block"; this arrives meanwhile.
  ASSERT_EQ(::send(fd, "late", 4, 0), 4);
  while (c->run.load() != PooledConn::OwnedMore) std::this_thread::yield();
  release.Set();
  char buf[16];
  std::string got;
  while (got.size() < 9) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "blocklate");
  f.pool->Stop();
  ::close(fd);
}

TEST(WorkerPool, SweepsConnectionsParkedPastTheirLimit) {
  PoolFixture f(std::chrono::milliseconds(5));
  int expired = f.add(MonoTicks(base::MonoNow()));
  int kept = f.add();
  // The sweep shuts the expired connection's reading side; serving it then
  // finds the end of input and closes it.
  char buf[4];
  EXPECT_EQ(::recv(expired, buf, sizeof buf, 0), 0);
  EXPECT_EQ(roundTrip(kept, "x"), "x");
  f.pool->Stop();
  ::close(expired);
  ::close(kept);
}

}  // namespace
}  // namespace tarnwick::net
