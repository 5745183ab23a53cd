// A server at its bound on connections, or out of descriptors: new clients
// are served at once by closing the keep-alive connections idle longest,
// and never a connection in the middle of a request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/sync.h"
#include "net/server.h"
#include "support/http_test_client.h"

namespace tarnwick::net {
namespace {

using testsupport::RawConn;
using testsupport::SimpleRequest;

// Long enough that a server which only waits for idle connections to time
// out fails the test, short enough that it fails quickly.
constexpr auto kPatience = std::chrono::seconds(5);

// Open, with nothing to read: the server has neither answered nor closed it.
bool stillOpen(RawConn& c) {
  char b;
  return ::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

class ServerRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetDefaultLogger(base::Logger(base::NewTextHandler([this](std::string_view line) {
      std::lock_guard lk(mu);
      if (line.find("closing idle connections") != std::string_view::npos) warnings.emplace_back(line);
    })));
  }
  void TearDown() override {
    release.Set();
    if (srv) srv->Close();
    base::SetDefaultLogger(base::Logger());
  }
  // "/hold" answers once release is set; anything else at once.
  void start(ServerOptions o) {
    srv = std::make_unique<Server>(
        [this](ResponseWriter& w, Request& r) {
          if (r.Path == "/hold") {
            held.fetch_add(1);
            release.Wait();
          }
          (void)w.Write("ok " + r.Path);
        },
        o);
    ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
    ASSERT_TRUE(srv->Start());
  }
  // A connection that has been answered once and so waits, kept alive;
  // idle_after: the server's idle connections once it is one of them.
  RawConn answered(std::string_view path, size_t idle_after) {
    auto c = RawConn::Dial(srv->Port(), kPatience);
    EXPECT_TRUE(c) << c.error().Message();
    answerOn(*c, path, idle_after);
    return std::move(*c);
  }
  // A request on c. The reply can reach the client before its worker has
  // parked the connection, and the order in which connections went idle is
  // what these tests are about: wait until the server counts idle_after.
  void answerOn(RawConn& c, std::string_view path, size_t idle_after) {
    EXPECT_TRUE(c.Send(SimpleRequest("GET", path)));
    auto r = c.ReadResponse();
    EXPECT_TRUE(r && r->body == "ok " + std::string(path)) << (r ? r->body : r.error().Message());
    for (int spin = 0; spin < 2000 && srv->IdleConnections() != idle_after; ++spin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(srv->IdleConnections(), idle_after) << path;
  }
  std::vector<std::string> warned() {
    std::lock_guard lk(mu);
    return warnings;
  }

  std::unique_ptr<Server> srv;
  base::Event release;
  std::atomic<int> held{0};
  std::mutex mu;
  std::vector<std::string> warnings;
};

TEST_F(ServerRoom, ANewClientClosesTheLongestIdleAndNeverABusyOne) {
  ServerOptions o;
  o.MaxConns = 20;
  start(o);
  // The oldest connections are busy: age alone does not pick the one closed.
  std::vector<RawConn> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::move(*RawConn::Dial(srv->Port(), std::chrono::seconds(30))));
    ASSERT_TRUE(busy.back().Send(SimpleRequest("GET", "/hold")));
  }
  for (int spin = 0; held.load() < 2 && spin < 1000; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(held.load(), 2);
  std::vector<RawConn> idle;
  for (size_t i = 0; i < 18; ++i) idle.push_back(answered("/" + std::to_string(i), i + 1));
  // Used again last, the first idle one is no longer the longest idle.
  answerOn(idle[0], "/again", 18);
  ASSERT_EQ(srv->OpenConnections(), 20u);

  // Each newcomer is answered at once and closes the longest-idle one; a
  // newcomer answered is idle itself, but newer than the rest.
  std::vector<RawConn> newcomers;
  for (size_t want : {1u, 2u, 3u}) {
    newcomers.push_back(answered("/new", 18));
    EXPECT_TRUE(idle[want].Closed()) << "newcomer should have closed idle " << want;
  }
  for (size_t i = 0; i < idle.size(); ++i) {
    if (i < 1 || i > 3) EXPECT_TRUE(stillOpen(idle[i])) << "idle " << i;
  }
  EXPECT_LE(srv->OpenConnections(), 20u);

  // The busy ones were left to finish.
  release.Set();
  for (auto& c : busy) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "ok /hold");
  }
  // One warning for the whole episode, not one per connection closed.
  EXPECT_EQ(warned().size(), 1u);
  if (!warned().empty()) EXPECT_NE(warned()[0].find("open=20"), std::string::npos) << warned()[0];
}

// The process holds descriptors beyond the server's own bound on
// connections (files, sockets of its own): accepting fails for want of a
// descriptor, and an idle connection gives its own up.
TEST_F(ServerRoom, OutOfDescriptorsAcceptingClosesAnIdleConnection) {
  start({});
  std::vector<RawConn> idle;
  for (size_t i = 0; i < 3; ++i) idle.push_back(answered("/" + std::to_string(i), i + 1));

  // Every descriptor below the limit in use but two, one for each new
  // client's socket: the server's accepting then finds none. (Linux takes
  // the number an accept returns before it waits for a client, so the
  // first newcomer may get one the server held already.)
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  int spare[2];
  for (int& fd : spare) {
    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  struct rlimit low = was;
  low.rlim_cur = static_cast<rlim_t>(std::max(spare[0], spare[1])) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct restore {
    struct rlimit lim;
    ~restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restored{was};
  std::vector<RawConn> newcomers;
  for (int fd : spare) {
    ::close(fd);
    auto c = RawConn::Dial(srv->Port(), kPatience);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(c->Send(SimpleRequest("GET", "/new")));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "ok /new");
    newcomers.push_back(std::move(*c));
  }
  EXPECT_TRUE(idle[0].Closed());
  EXPECT_TRUE(stillOpen(idle[2]));
  EXPECT_EQ(warned().size(), 1u);
}

// Budgets leave storage's kept files (a quarter of the limit) and at least
// 64 descriptors more for everything else, yet always some connections.
TEST(ConnectionsForOpenFiles, LeavesAReserveAndSomeConnections) {
  for (uint64_t limit : {uint64_t{1}, uint64_t{64}, uint64_t{256}, uint64_t{1024}, uint64_t{65536}, uint64_t{1} << 20}) {
    const uint64_t n = ConnectionsForOpenFiles(limit);
    EXPECT_GE(n, std::max<uint64_t>(limit / 4, 1)) << limit;
    if (limit >= 256) EXPECT_LE(n + limit / 4 + 64, limit) << limit;
  }
  // A service's usual soft limit leaves hundreds of connections.
  EXPECT_GE(ConnectionsForOpenFiles(1024), 512u);
}

}  // namespace
}  // namespace tarnwick::net
