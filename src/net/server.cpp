#include "net/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/process.h"
#include "net/conn.h"
#include "net/worker_pool.h"

namespace tarnwick::net {

namespace {

base::Error errnoError(std::string_view what, int e) {
  return base::Error::New(fmt::format("{}: {}", what, std::strerror(e)));
}

}  // namespace

size_t ConnectionsForOpenFiles(uint64_t open_files) {
  const uint64_t reserve =
      std::min(base::KeptFilesShare(open_files) + std::max<uint64_t>(open_files / 8, 64), open_files * 3 / 4);
  return static_cast<size_t>(std::max<uint64_t>(open_files - reserve, 1));
}

// The listener, the table of open connections, the hang-up watcher, and the
// lifecycle; serving itself is the connections' and the worker pool's.
struct Server::Impl : ServerShared {
  // Shut (not closed) to wake the accept loop, which closes it as it ends.
  base::UniqueFd lfd;
  std::string addr;
  uint16_t port = 0;

  // Guards the lifecycle below; cv is notified as connections go.
  mutable std::mutex mu;
  std::condition_variable cv;
  uint64_t next_id = 1;
  bool serving = false;
  bool started = false;

  // The hang-up watcher: EPOLLRDHUP over every connection, edge-triggered.
  base::UniqueFd epfd;
  base::UniqueFd evfd;
  std::thread watcher;
  std::thread background;

  // Holds the table of open connections.
  std::unique_ptr<WorkerPool> pool;

  // Connections open at once: MaxConns, or fewer when the descriptor limit
  // leaves room for fewer. Set as serving starts.
  size_t max_open = 0;
  uint64_t open_files = 0;  // the soft descriptor limit then; 0: none
  // When the server last found itself short of room; the accept loop's
  // alone. A shortage is warned of as it begins, not once per connection.
  std::optional<base::MonoTime> short_since;

  Impl(Handler h, ServerOptions o);
  ConnTable& conns() { return pool->Table(); }
  // Calls fn for every open connection.
  void forEachConn(const std::function<void(Conn&)>& fn) {
    conns().ForEach([&](PooledConn& c) { fn(static_cast<Conn&>(c)); });
  }
  void watch();
  void closeConn(const std::shared_ptr<Conn>& c, bool reset);
  // With a client waiting, until one more connection fits: closes the
  // connections idle longest, or waits while none is idle. False once the
  // server is shutting.
  bool makeRoom();
  // Closes up to n connections idle longest; how many it closed, and how
  // many listed it passed over as they were being taken up.
  std::pair<size_t, size_t> closeIdle(size_t n);
  // After closeIdle closed none: waits until fewer than below connections
  // are open or one goes idle, the server shuts, or for at most wait when
  // given.
  void waitForRoom(size_t below, size_t passed, std::optional<base::Duration> wait);
  void noteShort(size_t open, std::string_view why);
  // Waits until a client is there to accept; false once the server is
  // shutting.
  bool clientWaiting();
};

Server::Impl::Impl(Handler h, ServerOptions o) {
  handler = std::move(h);
  opts = std::move(o);
  if (opts.MaxConns == 0) opts.MaxConns = 1;
  // Parked connections are looked at within an eighth of the shortest limit
  // that can end their wait (idle between requests, reading a head).
  const base::Duration idle = opts.IdleTimeout == base::Duration::zero() ? opts.ReadTimeout : opts.IdleTimeout;
  base::Duration shortest = base::Duration::max();
  for (base::Duration d : {idle, opts.ReadTimeout, opts.ReadHeaderTimeout}) {
    if (d > base::Duration::zero()) shortest = std::min(shortest, d);
  }
  WorkerPoolOptions po;
  po.sweep_every = shortest == base::Duration::max()
                       ? std::chrono::seconds(1)
                       : std::clamp<base::Duration>(shortest / 8, std::chrono::milliseconds(5), std::chrono::seconds(1));
  po.close = [this](const std::shared_ptr<PooledConn>& c, bool reset) {
    closeConn(std::static_pointer_cast<Conn>(c), reset);
  };
  po.on_sweep = [] { TrimServerBuffers(); };
  pool = std::make_unique<WorkerPool>(std::move(po));
  this->idle.OnAddWhileWaiting([this] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
}

void Server::Impl::closeConn(const std::shared_ptr<Conn>& c, bool reset) {
  // Off the idle list while the table still keeps it alive.
  idle.Remove(*c);
  int fd = c->Fd();
  ::epoll_ctl(epfd.Get(), EPOLL_CTL_DEL, fd, nullptr);
  pool->Forget(c->id, fd);
  c->CloseNow(reset);
  conns().Erase(c->id);
  // Under the lock the waiters check the count under, so none misses it.
  std::lock_guard lk(mu);
  cv.notify_all();
}

std::pair<size_t, size_t> Server::Impl::closeIdle(size_t n) {
  IdleConns::Claimed claimed = idle.ClaimOldest(n);
  size_t closed = 0;
  for (const std::shared_ptr<Conn>& c : claimed.conns) {
    // A request that has just arrived is served rather than dropped: its
    // client would not know whether it was read.
    char b;
    if (::recv(c->Fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
      pool->Release(*c);
      continue;
    }
    closeConn(c, false);
    ++closed;
  }
  return {closed, claimed.passed};
}

void Server::Impl::waitForRoom(size_t below, size_t passed, std::optional<base::Duration> wait) {
  if (passed > 0) {
    // Listed connections changing hands settle within moments: look again
    // then, rather than at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  std::unique_lock lk(mu);
  auto room = [&] { return shutting.load() || conns().Size() < below || idle.Size() > 0; };
  idle.SetWaiting(true);
  if (wait) cv.wait_for(lk, *wait, room);
  else cv.wait(lk, room);
  idle.SetWaiting(false);
}

void Server::Impl::noteShort(size_t open, std::string_view why) {
  // Quiet for this long, the server is short again rather than still.
  constexpr auto kNewShortage = std::chrono::minutes(1);
  const base::MonoTime now = base::MonoNow();
  const bool news = !short_since || now - *short_since >= kNewShortage;
  short_since = now;
  if (!news) return;
  std::vector<base::Attr> attrs{{"open", uint64_t{open}},
                                {"idle", uint64_t{idle.Size()}},
                                {"max_open", uint64_t{max_open}}};
  if (open_files != 0) attrs.push_back({"open_files_limit", open_files});
  base::DefaultLogger().Log(base::Level::Warn, why, attrs);
}

bool Server::Impl::clientWaiting() {
  // Shutting the listener down wakes the wait, as it wakes accept.
  pollfd p{lfd.Get(), POLLIN, 0};
  while (!shutting.load() && ::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  return !shutting.load();
}

bool Server::Impl::makeRoom() {
  for (;;) {
    if (shutting.load()) return false;
    const size_t open = conns().Size();
    if (open < max_open) return true;
    noteShort(open, max_open < opts.MaxConns ? "http: descriptor limit near: closing idle connections"
                                             : "http: connection limit reached: closing idle connections");
    auto [closed, passed] = closeIdle(open - max_open + 1);
    // With every connection busy, the next to finish its request, or to
    // close, makes room.
    if (closed == 0) waitForRoom(max_open, passed, std::nullopt);
  }
}

void Server::Impl::watch() {
  epoll_event evs[64];
  for (;;) {
    int n = ::epoll_wait(epfd.Get(), evs, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = evs[i].data.u64;
      if (id == 0) return;  // the stop signal
      std::shared_ptr<PooledConn> c = conns().Find(id);
      if (!c) continue;
      base::CancelFunc cancel;
      {
        Conn& conn = static_cast<Conn&>(*c);
        std::lock_guard lk(conn.mu);
        conn.peer_gone = true;
        cancel = conn.cancel;
      }
      cancel();
    }
  }
}

// ---------------------------------------------------------------------------

Server::Server(Handler handler, ServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(opts))) {}

Server::~Server() { Close(); }

base::Status Server::Listen(std::string_view addr) {
  Impl& s = *impl_;
  if (s.lfd) return base::Fail("http: server already listening");
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Failf("listen tcp {}: missing port in address", addr);
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return base::Failf("listen tcp {}: {}", addr, ::gai_strerror(rc));
  base::UniqueFd fd;
  int err = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd.Reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      err = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd.Get(), 4096) == 0) break;
    err = errno;
    fd.Reset();
  }
  ::freeaddrinfo(res);
  if (!fd) return base::Failf("listen tcp {}: {}", addr, std::strerror(err));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    s.port = ntohs(a->sin_port);
    s.addr = fmt::format("{}:{}", ip, s.port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    s.port = ntohs(a->sin6_port);
    s.addr = fmt::format("[{}]:{}", ip, s.port);
  }
  s.lfd = std::move(fd);
  return base::Ok();
}

std::string Server::Addr() const { return impl_->addr; }
uint16_t Server::Port() const { return impl_->port; }

size_t Server::OpenConnections() const {
  return impl_->conns().Size();
}

size_t Server::IdleConnections() const { return impl_->idle.Size(); }

namespace {
std::string peerName(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  return "";
}
}  // namespace

namespace {
void stopAccepting(Server::Impl& s) {
  std::lock_guard lk(s.mu);
  s.shutting = true;
  if (s.lfd) ::shutdown(s.lfd.Get(), SHUT_RDWR);  // wakes accept
  s.cv.notify_all();
}
}  // namespace

base::Status Server::Serve() {
  Impl& s = *impl_;
  if (!s.lfd) return base::Fail("http: Serve called before Listen");
  {
    std::lock_guard lk(s.mu);
    if (s.serving) return base::Fail("http: server already serving");
    if (s.shutting) return base::Fail(ErrServerClosed);
    s.serving = true;
    s.epfd.Reset(::epoll_create1(EPOLL_CLOEXEC));
    s.evfd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(s.epfd.Get(), EPOLL_CTL_ADD, s.evfd.Get(), &ev);
  }
  s.watcher = std::thread([&s] { s.watch(); });
  if (auto st = s.pool->Start(); !st) {
    stopAccepting(s);
    {
      std::lock_guard lk(s.mu);
      s.lfd.Reset();
      s.cv.notify_all();
    }
    return st;
  }

  s.open_files = base::OpenFileLimit();
  s.max_open = s.opts.MaxConns;
  if (s.open_files != 0) s.max_open = std::min(s.max_open, ConnectionsForOpenFiles(s.open_files));

  base::Error result;
  for (;;) {
    if (s.shutting.load()) break;
    if (s.conns().Size() >= s.max_open) {
      // Room is made for a client that is there, not ahead of one: an
      // idle connection is closed only when someone waits to take its place.
      if (!s.clientWaiting() || !s.makeRoom()) break;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    base::UniqueFd fd(::accept4(s.lfd.Get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
    if (!fd) {
      if (s.shutting.load()) break;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors all the same, to other users of them: an idle
        // connection gives its own up; with none, wait for one to close or
        // go idle, and look again now and then, since what frees the
        // others tells nobody. Never a spin on a listener that stays ready.
        // Accepting fails so before it looks for a client: wait for one,
        // so that no connection is closed for nobody.
        const int e = errno;
        if (!s.clientWaiting()) break;
        const size_t now_open = s.conns().Size();
        s.noteShort(now_open, e == EMFILE ? "http: descriptor limit reached: closing idle connections"
                                                  : "http: system descriptor limit reached: closing idle connections");
        auto [closed, passed] = s.closeIdle(1);
        if (closed == 0) s.waitForRoom(now_open, passed, std::chrono::milliseconds(50));
        continue;
      }
      if (errno == ENOBUFS || errno == ENOMEM) {
        // Out of memory for the moment: back off briefly instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      result = errnoError("accept", errno);
      break;
    }
    int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // From here on the connection owns the descriptor and alone closes it.
    auto c = std::make_shared<Conn>(s, std::move(fd), peerName(ss));
    if (s.opts.OnAcceptForTest) s.opts.OnAcceptForTest();
    {
      std::lock_guard lk(s.mu);
      // Shutdown and Close go over the connections once: one accepted as
      // they began would wait parked for a request nobody is to serve. It
      // is closed as it goes, with the loop.
      if (s.shutting.load()) break;
      c->id = s.next_id++;
      s.conns().Insert(c);
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = c->id;
    ::epoll_ctl(s.epfd.Get(), EPOLL_CTL_ADD, c->Fd(), &ev);
    // The first request is awaited parked, as every later one is.
    s.pool->Add(c, c->idleParkLimit());
  }
  {
    std::lock_guard lk(s.mu);
    s.lfd.Reset();
    s.cv.notify_all();
  }
  if (result) return base::Fail(result);
  return base::Fail(ErrServerClosed);
}

base::Status Server::Start() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->started) return base::Fail(ErrServerStarted);
    impl_->started = true;
  }
  impl_->background = std::thread([this] { (void)Serve(); });
  return {};
}

base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  stopAccepting(s);
  auto reg = ctx.OnCancel([&s] {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lk(s.mu);
  s.forEachConn([](Conn& c) {
    std::lock_guard clk(c.mu);
    // Only the reading side: it wakes the idle wait with end-of-file, yet a
    // request whose bytes were already taken in (it raced this shutdown) can
    // still be answered. Shutting both sides would let its handler run with
    // nobody left to hear the reply.
    if (c.state == Conn::State::Idle && c.Fd() >= 0) ::shutdown(c.Fd(), SHUT_RD);
  });
  s.cv.wait(lk, [&] { return (s.conns().Size() == 0 && (!s.serving || !s.lfd)) || ctx.IsDone(); });
  if (s.conns().Size() != 0 || (s.serving && s.lfd)) return base::Fail(ctx.Err());
  lk.unlock();
  s.pool->Stop();
  return {};
}

void Server::Close() {
  Impl& s = *impl_;
  if (s.closed.exchange(true)) return;
  stopAccepting(s);
  {
    std::unique_lock lk(s.mu);
    std::vector<base::CancelFunc> cancels;
    s.forEachConn([&](Conn& c) {
      std::lock_guard clk(c.mu);
      if (c.Fd() >= 0) ::shutdown(c.Fd(), SHUT_RDWR);
      cancels.push_back(c.cancel);
    });
    lk.unlock();
    for (auto& cancel : cancels) cancel();
    lk.lock();
    s.cv.wait(lk, [&] { return s.conns().Size() == 0 && (!s.serving || !s.lfd); });
  }
  if (s.background.joinable()) s.background.join();
  s.pool->Stop();
  if (s.watcher.joinable()) {
    uint64_t one = 1;
    (void)!::write(s.evfd.Get(), &one, sizeof one);
    s.watcher.join();
  }
  s.epfd.Reset();
  s.evfd.Reset();
  s.lfd.Reset();
}

}  // namespace tarnwick::net
