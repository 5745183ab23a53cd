// Waits on a PostgreSQL server that stops answering: a relay in front of the
// test server holds every byte, as a stuck host or a network partition
// looks to the proxy, and each wait must end within its bound with "database
// unavailable" rather than hold its caller for as long as the stall lasts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/time.h"
#include "base/url.h"
#include "store/database/db_fixture.h"
#include "support/tcp_relay.h"

namespace tarnwick::database::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The URL with its port replaced.
std::string atPort(const std::string& url, uint16_t port) {
  auto u = base::ParseURL(url);
  EXPECT_TRUE(u) << url;
  if (!u) return url;
  const std::string from = fmt::format(":{}/", u->Port());
  std::string out = url;
  if (size_t at = out.find(from); at != std::string::npos) out.replace(at, from.size(), fmt::format(":{}/", port));
  return out;
}

// Runs fn, failing the test when it has not returned within limit; then
// release() frees it (the stall ends) so the test can go on.
template <typename T>
T within(base::Duration limit, std::function<T()> fn, const std::function<void()>& release) {
  auto fut = std::async(std::launch::async, std::move(fn));
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within " << base::FormatDuration(limit);
    release();
  }
  return fut.get();
}

// The lines the default logger writes while it lives; the logger is put
// back however the test ends.
class capturedLog {
 public:
  capturedLog() {
    base::SetDefaultLogger(base::Logger(base::NewTextHandler([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    })));
  }
  ~capturedLog() { base::SetDefaultLogger(base::Logger()); }
  capturedLog(const capturedLog&) = delete;
  capturedLog& operator=(const capturedLog&) = delete;
  // The lines that contain text.
  int Count(std::string_view text) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Whether cond holds within limit, looked at every 20 ms.
bool eventually(base::Duration limit, const std::function<bool()>& cond) {
  for (const auto until = base::MonoNow() + limit;; std::this_thread::sleep_for(milliseconds(20))) {
    if (cond()) return true;
    if (base::MonoNow() >= until) return false;
  }
}

const PostgresLimits kShort{.Connect = seconds(1), .Statement = seconds(1), .PoolWait = seconds(1)};
// Each bound above, a second's grace, and room for a loaded machine.
constexpr base::Duration kAnswerWithin = seconds(8);

class PostgresTimeouts : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (IsSkipped()) return;
    url_ = Location();
    auto u = base::ParseURL(url_);
    ASSERT_TRUE(u);
    relay_ = std::make_unique<testsupport::TCPRelay>(static_cast<uint16_t>(std::stoi(std::string(u->Port()))));
  }
  void TearDown() override {
    relay_.reset();
    DBTest::TearDown();
  }
  DBPtr openThroughRelay(const PostgresLimits& limits) {
    auto db = OpenPostgres(atPort(url_, relay_->Port()), limits);
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }
  std::function<void()> resume() {
    return [r = relay_.get()] { r->Resume(); };
  }

  std::string url_;
  std::unique_ptr<testsupport::TCPRelay> relay_;
};

TEST_P(PostgresTimeouts, AStalledServerCostsEachCallItsBoundAndIsUsedAgainOnceItAnswers) {
  DBPtr db = openThroughRelay(kShort);
  ASSERT_TRUE(db);
  auto exec = [&]() -> base::Status {
    if (auto r = db->Exec("SELECT 1"); !r) return base::Fail(r.error());
    return base::Ok();
  };
  // A statement on an open connection, under the handle's bound and under
  // a caller's shorter deadline, and a new connection: each ends in time,
  // as "database unavailable".
  // A caller's deadline bounds the whole wait, the moment given to a
  // cancel included: /health promises its answer within its own.
  struct Case {
    std::string name;
    bool onOpenConnection;
    std::function<base::Status()> call;
    base::Duration limit = kAnswerWithin;
  };
  std::vector<Case> cases{
      {"statement", true, exec},
      {"statement, caller's deadline", true,
       [&]() -> base::Status {
         auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(200));
         auto r = db->GetContext(ctx, "SELECT 1");
         cancel();
         if (!r) return base::Fail(r.error());
         return base::Ok();
       },
       milliseconds(1000)},
      {"connect", false, exec},
  };
  for (const Case& c : cases) {
    relay_->Resume();
    if (c.onOpenConnection) {
      // Used again once the stall's probe has found the server back.
      ASSERT_TRUE(eventually(seconds(10), [&] { return bool(exec()); })) << c.name;
      ASSERT_EQ(db->WriterStats().Open, 1) << c.name;
    }
    relay_->Stall();
    const auto start = base::MonoNow();
    base::Status st = within<base::Status>(kAnswerWithin, c.call, resume());
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::Is(st.error(), ErrUnavailable)) << c.name << ": " << st.error().Message();
    EXPECT_LT(base::MonoNow() - start, c.limit) << c.name;
    // Nothing is kept that might still carry an answer meant for another:
    // a statement cut by its caller's deadline is settled apart from the
    // caller, and the stalled server answers no cancel.
    EXPECT_TRUE(eventually(seconds(5), [&] { return db->WriterStats().Open == 0; })) << c.name;
  }

  relay_->Resume();
  ASSERT_TRUE(eventually(seconds(10), [&] { return bool(exec()); }));
  auto again = db->Get("SELECT 2 AS n");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Int("n"), 2);
  EXPECT_EQ(db->WriterStats().Open, 1);
}

TEST_P(PostgresTimeouts, TheServerEndsAStatementPastItsBoundAndTheConnectionStays) {
  DBPtr db = openThroughRelay(kShort);
  ASSERT_TRUE(db);
  auto slow = db->Exec("SELECT pg_sleep(5)");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), ErrUnavailable)) << slow.error().Message();
  EXPECT_NE(slow.error().Message().find("statement timeout"), std::string::npos) << slow.error().Message();
  // The server answered: the session is sound and kept.
  EXPECT_EQ(db->WriterStats().Open, 1);
  EXPECT_EQ(db->WriterStats().Idle, 1);
  EXPECT_TRUE(db->Exec("SELECT 1"));
}

TEST_P(PostgresTimeouts, SchemaWorkWaitsPastTheStatementBound) {
  // Another instance migrating holds the schema lock for longer than any
  // statement may take; this one waits for it rather than fail to start.
  DBPtr other = OpenWithSchema();
  ASSERT_TRUE(other);
  auto held = other->TryLock(base::Context(), "schema");
  ASSERT_TRUE(held && held->Acquired);
  DBPtr db = openThroughRelay(kShort);
  ASSERT_TRUE(db);
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(2500));
    held->Release();
  });
  base::Status migrated = db->MigrateSchema();
  release.join();
  EXPECT_TRUE(migrated) << migrated.error().Message();
  // The bound is back for everything else.
  auto slow = db->Exec("SELECT pg_sleep(3)");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), ErrUnavailable)) << slow.error().Message();
}

TEST_P(PostgresTimeouts, ACallerLeavingMidConnectIsNotAnOutage) {
  DBPtr db = openThroughRelay(PostgresLimits{.Connect = seconds(5), .Statement = seconds(1), .PoolWait = seconds(1)});
  ASSERT_TRUE(db);
  // The pooled session goes, and the next one finds a server that accepts
  // the connection and then says nothing.
  relay_->Cut();
  relay_->Restore();
  relay_->Stall();
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    bool outage;
  };
  auto get = [&](const base::Context& ctx) -> base::Status {
    if (auto r = db->GetContext(ctx, "SELECT 1"); !r) return base::Fail(r.error());
    return base::Ok();
  };
  std::vector<Case> cases{
      // The client went away: nothing is wrong with the database.
      {"cancelled",
       [&] {
         auto [ctx, cancel] = base::WithCancel(base::Context());
         std::thread leave([cancel = cancel] {
           std::this_thread::sleep_for(milliseconds(200));
           cancel();
         });
         base::Status st = get(ctx);
         leave.join();
         return st;
       },
       false},
      // The caller's own deadline came first: the database did not answer
      // within it, and the error says how long that was, not the 5s bound.
      {"caller's deadline",
       [&] {
         auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(300));
         base::Status st = get(ctx);
         cancel();
         return st;
       },
       true},
  };
  for (const Case& c : cases) {
    base::Status st = within<base::Status>(kAnswerWithin, c.call, resume());
    ASSERT_FALSE(st) << c.name;
    const std::string msg = st.error().Message();
    EXPECT_EQ(base::Is(st.error(), ErrUnavailable), c.outage) << c.name << ": " << msg;
    EXPECT_TRUE(base::Is(st.error(), c.outage ? base::ErrDeadlineExceeded : base::ErrCanceled)) << c.name << ": " << msg;
    EXPECT_EQ(msg.find("5s"), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(db->WriterStats().Open, 0) << c.name;
  }
}

TEST_P(PostgresTimeouts, ACancelThatArrivesLateStopsNoOtherStatement) {
  DBPtr db = openThroughRelay(PostgresLimits{.Connect = seconds(5), .Statement = seconds(30), .PoolWait = seconds(5)});
  ASSERT_TRUE(db);
  // The caller leaves while its statement runs; the statement ends within
  // the moment given to the cancel, but the cancel itself, which goes on a
  // connection of its own, is held on the way.
  relay_->HoldNew();
  {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::thread leave([cancel = cancel] {
      std::this_thread::sleep_for(milliseconds(100));
      cancel();
    });
    (void)db->ExecContext(ctx, "SELECT pg_sleep(0.4)");
    leave.join();
  }
  // The next statement must not be the one the cancel stops when it lands.
  auto next = std::async(std::launch::async, [&] { return db->Exec("SELECT pg_sleep(1.5)"); });
  std::this_thread::sleep_for(milliseconds(300));
  relay_->Resume();
  auto r = next.get();
  EXPECT_TRUE(r) << r.error().Message();
}

// A statement_timeout the URL sets is the server's bound, so it is the
// client's too: the handle's own would wait far longer on a stalled server.
TEST_P(PostgresTimeouts, TheURLsStatementTimeoutBoundsTheWaitOnAStalledServer) {
  std::string url = atPort(url_, relay_->Port());
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "options=-c%20statement_timeout%3D1s";
  auto db = OpenPostgres(url, PostgresLimits{.Connect = seconds(1), .Statement = seconds(60), .PoolWait = seconds(1)});
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->Exec("SELECT 1"));
  relay_->Stall();
  base::Status st = within<base::Status>(
      kAnswerWithin,
      [&]() -> base::Status {
        if (auto r = (*db)->Exec("SELECT 1"); !r) return base::Fail(r.error());
        return base::Ok();
      },
      resume());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUnavailable)) << st.error().Message();
  EXPECT_NE(st.error().Message().find("no answer within 2s"), std::string::npos) << st.error().Message();
  relay_->Resume();
}

// libpq's own connect_timeout, from the URL or its environment, takes the
// place of the handle's bound, as it would in any libpq client.
TEST_P(PostgresTimeouts, LibpqsConnectTimeoutBoundsTheConnect) {
  struct Case {
    std::string name, query, env;
  };
  for (const Case& c : std::vector<Case>{{"URL", "connect_timeout=2", ""}, {"environment", "", "2"}}) {
    std::string url = atPort(url_, relay_->Port());
    if (!c.query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + c.query;
    if (!c.env.empty()) ::setenv("PGCONNECT_TIMEOUT", c.env.c_str(), 1);
    relay_->Stall();
    base::Status st = within<base::Status>(
        kAnswerWithin,
        [&]() -> base::Status {
          const PostgresLimits longer{.Connect = seconds(60), .Statement = seconds(60), .PoolWait = seconds(60)};
          if (auto db = OpenPostgres(url, longer); !db) return base::Fail(db.error());
          return base::Ok();
        },
        resume());
    ::unsetenv("PGCONNECT_TIMEOUT");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "connecting to postgres: database unavailable: no answer within 2s") << c.name;
    relay_->Resume();
  }
}

// Without a bound of its own the proxy leaves the session's statement_timeout
// to the database's or role's setting, schema work included; with one it
// sets it.
TEST_P(PostgresTimeouts, NoConfiguredBoundLeavesTheDatabasesOwn) {
  auto u = base::ParseURL(url_);
  ASSERT_TRUE(u);
  const std::string name = u->Path.substr(1);
  {
    DBPtr admin = OpenBare();
    ASSERT_TRUE(admin);
    auto set = admin->Exec(fmt::format("ALTER DATABASE {} SET statement_timeout = '1234ms'", name));
    ASSERT_TRUE(set) << set.error().Message();
  }
  struct Case {
    base::Duration configured;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{{base::Duration::zero(), "1234ms"}, {seconds(2), "2s"}}) {
    auto db = OpenPostgresOrCreate(url_, PostgresLimits{.Statement = c.configured});
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_EQ(Text(**db, "SHOW statement_timeout"), c.want) << base::FormatDuration(c.configured);
  }
}

// Requests' statements are bound short, so that a request answers within
// seconds; background passes over whole tables take a longer bound on their
// own thread, without lifting the requests' meanwhile.
TEST_P(PostgresTimeouts, BackgroundWorkTakesTheLongerBound) {
  auto db = OpenPostgres(url_, PostgresLimits{.Connect = seconds(5), .Statement = seconds(1), .PoolWait = seconds(5)});
  ASSERT_TRUE(db) << db.error().Message();
  auto request = (*db)->Exec("SELECT pg_sleep(1.5)");
  ASSERT_FALSE(request);
  EXPECT_TRUE(base::Is(request.error(), ErrUnavailable)) << request.error().Message();
  base::Result<int64_t> background = base::Fail("not run");
  std::thread pass([&] {
    BackgroundStatements longer;
    background = (*db)->Exec("SELECT pg_sleep(1.5)");
  });
  // A request's statement meanwhile keeps its own bound.
  std::this_thread::sleep_for(milliseconds(100));
  auto meanwhile = (*db)->Exec("SELECT pg_sleep(1.5)");
  pass.join();
  EXPECT_TRUE(background) << background.error().Message();
  EXPECT_FALSE(meanwhile);
}

// Once a statement has gone unanswered, the server is known to be stalled:
// the next statements of the same caller fail at once, or wait a probe's
// second, rather than each wait the whole bound again; the first answer
// once the server is back ends the stall.
TEST_P(PostgresTimeouts, AStalledServerCostsACallerOneBoundNotOnePerStatement) {
  DBPtr db = openThroughRelay(PostgresLimits{.Connect = seconds(5), .Statement = seconds(1), .PoolWait = seconds(5)});
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("SELECT 1"));
  relay_->Stall();
  const auto start = base::MonoNow();
  base::Status st = within<base::Status>(
      seconds(30),
      [&]() -> base::Status {
        // As a request does: a lookup, a lease, a write, a hit, a release.
        for (int i = 0; i < 5; ++i) {
          auto r = db->Exec("SELECT 1");
          if (r) return base::Fail(fmt::format("statement {} answered by a stalled server", i));
          if (!base::Is(r.error(), ErrUnavailable)) return base::Fail(r.error());
        }
        return base::Ok();
      },
      resume());
  EXPECT_TRUE(st) << st.error().Message();
  // One bound of 2 s and at most one probe's second; each statement waiting
  // its own bound took 10 s.
  EXPECT_LT(base::MonoNow() - start, seconds(5));

  relay_->Resume();
  base::Status back = base::Fail("never answered");
  for (auto until = base::MonoNow() + seconds(5); !back && base::MonoNow() < until;) {
    if (auto r = db->Exec("SELECT 1"); r) {
      back = base::Ok();
    } else {
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  EXPECT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(db->Exec("SELECT 1")) << "the stall outlived the server's answer";
}

// A statement of a transaction that the stalled server is never sent, or
// that is cut by its bound, leaves no transaction open on a session that
// goes back to the pool: the next user's statements would run inside it,
// unseen by everyone else and lost when the session closes. What Commit
// says is what the table holds.
TEST_P(PostgresTimeouts, ATransactionCutByAStallLeavesNothingOpen) {
  DBPtr admin = OpenBare();
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->Exec("CREATE TABLE t (n int)"));
  DBPtr db = openThroughRelay(kShort);
  ASSERT_TRUE(db);
  // The server stops answering, and a statement on another session waits
  // out its bound: the stall begins, and lasts while the relay holds.
  auto stall = [&] {
    relay_->Stall();
    auto other = db->Exec("SELECT 1");
    EXPECT_FALSE(other);
  };
  struct Case {
    std::string name;
    // Runs the transaction; what its Commit (or the statement that ended
    // it) answered.
    std::function<base::Status(Tx&)> run;
  };
  std::vector<Case> cases{
      {"COMMIT refused during a stall",
       [&](Tx& tx) {
         stall();
         return tx.Commit();
       }},
      {"statement refused during a stall",
       [&](Tx& tx) -> base::Status {
         stall();
         if (auto r = tx.Exec("INSERT INTO t VALUES (2)"); !r) return base::Fail(r.error());
         return tx.Commit();
       }},
      {"statement cut by its bound",
       [&](Tx& tx) -> base::Status {
         relay_->Stall();
         if (auto r = tx.Exec("INSERT INTO t VALUES (2)"); !r) return base::Fail(r.error());
         return tx.Commit();
       }},
  };
  for (const Case& c : cases) {
    relay_->Resume();
    ASSERT_TRUE(eventually(seconds(10), [&] { return bool(db->Exec("SELECT 1")); })) << c.name;
    base::Status st = base::Ok();
    {
      auto tx = db->Begin();
      ASSERT_TRUE(tx) << c.name << ": " << tx.error().Message();
      ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)")) << c.name;
      st = within<base::Status>(kAnswerWithin, [&] { return c.run(*tx); }, resume());
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::Is(st.error(), ErrUnavailable)) << c.name << ": " << st.error().Message();
    relay_->Resume();
    // The stall ends once the server answers again.
    ASSERT_TRUE(eventually(seconds(10), [&] { return bool(db->Exec("SELECT 1")); })) << c.name;
    // A session given up ends its transaction on the server as it closes.
    EXPECT_TRUE(eventually(seconds(5), [&] {
      return Int(*admin,
                 "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                 "AND state LIKE 'idle in transaction%'") == 0;
    })) << c.name << ": a session is left idle in transaction";
    EXPECT_EQ(Int(*admin, "SELECT count(*) FROM t"), 0) << c.name << ": a write reported failed was kept";
    // Every pooled session writes for itself, visibly at once.
    for (int i = 0; i < 3; ++i) {
      auto wrote = db->Exec("INSERT INTO t VALUES (9)");
      ASSERT_TRUE(wrote) << c.name << ": " << wrote.error().Message();
      EXPECT_EQ(Int(*admin, "SELECT count(*) FROM t WHERE n = 9"), i + 1) << c.name << ": a write reported done is unseen";
    }
    ASSERT_TRUE(admin->Exec("DELETE FROM t"));
  }
}

// A transaction one of whose statements failed is rolled back by the server
// at COMMIT, which it says only in the answer's tag: Commit fails.
TEST_P(PostgresTimeouts, ACommitTheServerRollsBackFails) {
  DBPtr db = OpenBare();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (n int)"));
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
  ASSERT_FALSE(tx->Exec("INSERT INTO t VALUES ('one')"));
  base::Status st = tx->Commit();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRolledBack)) << st.error().Message();
  EXPECT_EQ(Int(*db, "SELECT count(*) FROM t"), 0);
}

// A server that comes back from a stall slow but answering (a loaded disk,
// a lossy link) is used again: the probe waits for it as long as a request
// would, and callers meanwhile fail at once rather than wait on it.
TEST_P(PostgresTimeouts, AServerSlowAfterAStallIsUsedAgain) {
  DBPtr db = openThroughRelay(PostgresLimits{.Connect = seconds(5), .Statement = seconds(2), .PoolWait = seconds(5)});
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("SELECT 1"));
  relay_->Stall();
  ASSERT_FALSE(within<base::Result<int64_t>>(kAnswerWithin, [&] { return db->Exec("SELECT 1"); }, resume()));
  relay_->DelayAnswers(milliseconds(1500));
  relay_->Resume();
  const auto slow = base::MonoNow();
  std::optional<base::Duration> firstAnswer;
  while (!firstAnswer && base::MonoNow() - slow < seconds(20)) {
    const auto start = base::MonoNow();
    auto r = db->Exec("SELECT 1");
    if (r) {
      firstAnswer = base::MonoNow() - slow;
    } else {
      EXPECT_LT(base::MonoNow() - start, milliseconds(500)) << "a caller waited on the stalled server";
      std::this_thread::sleep_for(milliseconds(200));
    }
  }
  ASSERT_TRUE(firstAnswer) << "never used again";
  EXPECT_LT(*firstAnswer, seconds(12));
  int answered = 0;
  for (int i = 0; i < 4; ++i) answered += bool(db->Exec("SELECT 1"));
  EXPECT_EQ(answered, 4);
  relay_->DelayAnswers(milliseconds(0));
}

// Where the test server listens: its loopback port, and its Unix socket
// (the usual local set-up) where scripts/test made one.
std::vector<std::pair<std::string, std::string>> transports(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out{{"tcp", url}};
  const char* dir = std::getenv("TW_TEST_POSTGRES_SOCKET_DIR");
  if (dir != nullptr && *dir != '\0') {
    out.emplace_back("unix", url + (url.find('?') == std::string::npos ? "?" : "&") + "host=" + dir);
  } else {
    std::cerr << "no TW_TEST_POSTGRES_SOCKET_DIR: Unix sockets are not tried\n";
  }
  return out;
}

// Statements of the test's marker still running on the server.
int64_t running(DB& admin, std::string_view marker) {
  return Int(admin,
             "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() "
             "AND datname = current_database() AND strpos(query, ?) > 0",
             {marker});
}

// A caller that leaves mid-statement on a healthy server: the server stops
// the statement on the cancel and the connection is used again, and no
// warning says the cancels went unanswered; over TCP and a Unix socket
// alike.
TEST_P(PostgresTimeouts, CallersLeavingMidStatementHaveItStoppedAndKeepTheirConnections) {
  DBPtr admin = OpenBare();
  ASSERT_TRUE(admin);
  for (const auto& [transport, url] : transports(url_)) {
    capturedLog logged;
    auto db = OpenPostgres(url, PostgresLimits{});
    ASSERT_TRUE(db) << transport << ": " << db.error().Message();
    constexpr int kCallers = 5, kRounds = 3;
    std::mutex mu;
    std::set<int64_t> pids;
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          auto [ctx, cancel] = base::WithCancel(base::Context());
          std::thread leave([cancel = cancel] {
            std::this_thread::sleep_for(milliseconds(100));
            cancel();
          });
          const auto start = base::MonoNow();
          auto r = (*db)->GetContext(ctx, "SELECT pg_sleep(30) /* left-mid-statement */");
          leave.join();
          EXPECT_FALSE(r) << transport;
          if (!r) {
            EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << transport << ": " << r.error().Message();
          }
          // The moment given to the cancel, not the statement's 30 s.
          EXPECT_LT(base::MonoNow() - start, seconds(5)) << transport;
          auto pid = (*db)->Get("SELECT pg_backend_pid() AS pid");
          ASSERT_TRUE(pid) << transport << ": " << pid.error().Message();
          std::lock_guard lk(mu);
          pids.insert(pid->Int("pid").value_or(0));
        }
      });
    }
    for (auto& t : callers) t.join();
    // One session a caller at most, not one a cancel.
    EXPECT_LE(pids.size(), static_cast<size_t>(kCallers)) << transport << ": sessions dropped on cancels that landed";
    EXPECT_EQ(running(*admin, "left-mid-statement"), 0) << transport << ": statements left running";
    EXPECT_EQ(logged.Count("cancel requests unanswered"), 0) << transport;
  }
}

// A caller whose own deadline cuts its statement (/health's two seconds,
// with a table locked by another session) has its answer at the deadline,
// and the connection is settled apart from it: the statement stopped, its
// answer read, the connection back in the pool for the next caller.
TEST_P(PostgresTimeouts, CallersCutByTheirOwnDeadlineKeepTheirConnections) {
  DBPtr admin = OpenBare();
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->Exec("CREATE TABLE locked (n int)"));
  for (const auto& [transport, url] : transports(url_)) {
    auto db = OpenPostgres(url, PostgresLimits{});
    ASSERT_TRUE(db) << transport << ": " << db.error().Message();
    auto holder = admin->Begin();
    ASSERT_TRUE(holder) << holder.error().Message();
    ASSERT_TRUE(holder->Exec("LOCK TABLE locked IN ACCESS EXCLUSIVE MODE"));
    std::set<int64_t> pids;
    for (int i = 0; i < 20; ++i) {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(150));
      const auto start = base::MonoNow();
      auto r = (*db)->GetContext(ctx, "SELECT count(*) AS n FROM locked /* cut-by-deadline */");
      cancel();
      ASSERT_FALSE(r) << transport << " " << i;
      EXPECT_TRUE(base::Is(r.error(), ErrUnavailable) && base::Is(r.error(), base::ErrDeadlineExceeded))
          << transport << " " << i << ": " << r.error().Message();
      EXPECT_LT(base::MonoNow() - start, seconds(2)) << transport << " " << i << ": answered past the deadline";
      ASSERT_TRUE(eventually(seconds(5), [&] {
        const PoolStats st = (*db)->WriterStats();
        return st.Idle == st.Open;
      })) << transport << " " << i << ": the connection never came back";
      auto pid = (*db)->Get("SELECT pg_backend_pid() AS pid");
      ASSERT_TRUE(pid) << transport << " " << i << ": " << pid.error().Message();
      pids.insert(pid->Int("pid").value_or(0));
    }
    EXPECT_EQ(running(*admin, "cut-by-deadline"), 0) << transport << ": statements left waiting";
    holder->Rollback();
    EXPECT_LE(pids.size(), 5u) << transport << ": a session for each cut statement";
  }
}

// A lock wait cut by its caller's deadline whose lock is granted before the
// cancel lands: the caller has gone, so no one would ever release it, and
// the session that holds it must not go back to the pool.
TEST_P(PostgresTimeouts, ALockGrantedAfterItsCallerLeftIsNotKeptInThePool) {
  DBPtr other = OpenBare();
  ASSERT_TRUE(other);
  auto held = other->TryLock(base::Context(), "contended");
  ASSERT_TRUE(held && held->Acquired);
  DBPtr db = openThroughRelay(PostgresLimits{});
  ASSERT_TRUE(db);
  // The cancel waits on its way while the lock is handed over.
  relay_->HoldNew();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(200));
  base::Status st = db->WithLock(ctx, "contended", [] { return base::Ok(); });
  cancel();
  ASSERT_FALSE(st);
  std::this_thread::sleep_for(milliseconds(100));
  held->Release();
  std::this_thread::sleep_for(milliseconds(200));
  relay_->Resume();
  ASSERT_TRUE(eventually(seconds(5), [&] {
    const PoolStats s = db->WriterStats();
    return s.Idle == s.Open;
  }));
  // The dropped session's backend lets go of the lock once it has read the
  // goodbye, a moment after the drop; one kept in the pool never would.
  std::string why;
  EXPECT_TRUE(eventually(seconds(5), [&] {
    auto again = other->TryLock(base::Context(), "contended");
    if (!again) {
      why = again.error().Message();
      return false;
    }
    if (!again->Acquired) return false;
    again->Release();
    return true;
  })) << "a pooled session holds the lock " << why;
}

// A cancel that the server never takes (held on the way, as by a stopped
// server) costs its caller the moment it was given, and is said once.
TEST_P(PostgresTimeouts, AnUnansweredCancelEndsInItsTimeAndIsSaidOnce) {
  DBPtr db = openThroughRelay(PostgresLimits{.Connect = seconds(5), .Statement = seconds(30), .PoolWait = seconds(5)});
  ASSERT_TRUE(db);
  capturedLog logged;
  relay_->HoldNew();
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::thread leave([cancel = cancel] {
      std::this_thread::sleep_for(milliseconds(100));
      cancel();
    });
    const auto start = base::MonoNow();
    base::Status st = within<base::Status>(
        kAnswerWithin,
        [&]() -> base::Status {
          if (auto r = db->ExecContext(ctx, "SELECT pg_sleep(2)"); !r) return base::Fail(r.error());
          return base::Ok();
        },
        resume());
    leave.join();
    EXPECT_FALSE(st) << i;
    EXPECT_LT(base::MonoNow() - start, seconds(2)) << i << ": waited past the moment given to the cancel";
  }
  EXPECT_EQ(logged.Count("cancel requests unanswered"), 1);
}

INSTANTIATE_TEST_SUITE_P(, PostgresTimeouts, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

// The key in libpq's private cancel object is read only where its place is
// known; libpq's own calls are used wherever they exist.
TEST(ChooseCancelPath, TrustsThePrivateLayoutOnlyWhereItIsKnown) {
  struct Case {
    int version;
    bool publicCalls;
    CancelPath want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {150018, false, CancelPath::privateLayout},
           {160010, false, CancelPath::privateLayout},
           {170006, true, CancelPath::publicCalls},
           {180001, true, CancelPath::publicCalls},
           // A build without the calls, and one of a version not known.
           {180001, false, CancelPath::none},
           {140000, false, CancelPath::none},
       }) {
    EXPECT_EQ(ChooseCancelPath(c.version, c.publicCalls), c.want) << c.version << " " << c.publicCalls;
  }
}

TEST(OptionsStatementTimeout, ReadsTheSettingAsTheServerDoes) {
  struct Case {
    std::string_view options;
    std::optional<base::Duration> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", std::nullopt},
           {"-c search_path=app", std::nullopt},
           {"-c statement_timeout=5000", milliseconds(5000)},
           {"-c statement_timeout=5s", seconds(5)},
           {"-cstatement_timeout=2min", seconds(120)},
           {"--statement-timeout=1h -c search_path=app", seconds(3600)},
           {"-c Statement_Timeout=1d", seconds(86400)},
           {"-c statement_timeout=1.5s", milliseconds(1500)},
           {"-c statement_timeout=1500us", milliseconds(2)},
           {"-c statement_timeout=5\\ s", seconds(5)},
           {"-c statement_timeout=0", base::Duration::zero()},
           {"-c statement_timeout=1s -c statement_timeout=3s", seconds(3)},
           {"-c statement_timeout=soon", base::Duration::zero()},
           {"-c lock_timeout=5s", std::nullopt},
       }) {
    EXPECT_EQ(OptionsStatementTimeout(c.options), c.want) << c.options;
  }
}

TEST(PoolWait, ACallerWaitsForABusyConnectionNoLongerThanTheBound) {
  Pool pool([&](const base::Context&) { return OpenSQLiteConn(":memory:", false); },
            PoolSettings{.max_open = 1, .max_idle = 1, .wait = milliseconds(200)});
  auto held = pool.Acquire();
  ASSERT_TRUE(held);
  const auto start = base::MonoNow();
  auto second = within<base::Result<Lease>>(
      seconds(10), [&] { return pool.Acquire(); }, [&] { held->Return(); });
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrUnavailable)) << second.error().Message();
  EXPECT_EQ(second.error().Message(), "database unavailable: no connection free within 200ms");
  EXPECT_GE(base::MonoNow() - start, milliseconds(200));
  // A connection given back within the bound is handed on as before.
  std::thread giveBack([&] {
    std::this_thread::sleep_for(milliseconds(50));
    held->Return();
  });
  auto third = pool.Acquire();
  giveBack.join();
  EXPECT_TRUE(third);
}

// A connect attempt cut short by its own caller's deadline (/health gives
// two seconds) says nothing of the database to the callers waiting on it:
// they make an attempt of their own rather than fail by another's deadline.
TEST(PoolConnect, AWaiterNeverFailsByAnotherCallersDeadline) {
  std::atomic<bool> down{true};
  std::atomic<int> connecting{0};
  Pool pool(
      [&](const base::Context& ctx) -> base::Result<std::unique_ptr<Conn>> {
        if (down) return base::Fail("no answer within 1s");
        if (ctx.Deadline()) {
          ++connecting;
          ctx.Wait();
          return base::Fail(base::Wrap(ctx.Err(), "no answer within 300ms"));
        }
        return OpenSQLiteConn(":memory:", false);
      },
      PoolSettings{.max_open = 4, .max_idle = 4, .wait = seconds(30)});
  // Known to fail: later callers wait for one attempt at a time.
  ASSERT_FALSE(pool.Acquire());
  down = false;
  std::optional<base::Result<Lease>> shortLived, waiter;
  std::thread prober([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(300));
    shortLived = pool.Acquire(ctx);
    cancel();
  });
  while (connecting == 0) std::this_thread::sleep_for(milliseconds(5));
  std::thread other([&] { waiter = pool.Acquire(); });
  prober.join();
  other.join();
  ASSERT_TRUE(shortLived && !*shortLived);
  EXPECT_TRUE(base::Is(shortLived->error(), base::ErrDeadlineExceeded)) << shortLived->error().Message();
  ASSERT_TRUE(waiter);
  EXPECT_TRUE(*waiter) << waiter->error().Message();
}

// A connection factory that throws (out of memory) gives back the slot it
// was given: the pool would otherwise count it open for ever.
TEST(PoolConnect, AFactoryThatThrowsGivesItsSlotBack) {
  bool thrown = false;
  Pool pool(
      [&](const base::Context&) -> base::Result<std::unique_ptr<Conn>> {
        if (!thrown) {
          thrown = true;
          throw std::bad_alloc();
        }
        return OpenSQLiteConn(":memory:", false);
      },
      PoolSettings{.max_open = 1, .max_idle = 1, .wait = milliseconds(200)});
  EXPECT_THROW((void)pool.Acquire(), std::bad_alloc);
  EXPECT_EQ(pool.OpenCount(), 0);
  auto next = pool.Acquire();
  EXPECT_TRUE(next) << next.error().Message();
}

// A database that takes no connections is tried once at a time: every
// attempt left waiting on a stopped server stays in its queue, and the one
// that answers again first has to work through them all.
TEST(PoolConnect, WhileConnectingFailsOneAttemptRunsAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool down = true, released = false;
  int inFlight = 0, maxInFlight = 0, calls = 0;
  Pool pool(
      [&](const base::Context&) -> base::Result<std::unique_ptr<Conn>> {
        std::unique_lock lk(mu);
        ++calls;
        maxInFlight = std::max(maxInFlight, ++inFlight);
        cv.wait(lk, [&] { return !down || released; });
        --inFlight;
        if (down) return base::Fail("no answer within 1s");
        lk.unlock();
        return OpenSQLiteConn(":memory:", false);
      },
      PoolSettings{.max_open = 8, .max_idle = 8, .wait = seconds(30)});
  auto release = [&] {
    std::lock_guard g(mu);
    released = true;
    cv.notify_all();
  };
  release();
  auto first = pool.Acquire();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "database unavailable: no answer within 1s");

  // Callers that come while the database is known down share one attempt.
  {
    std::lock_guard g(mu);
    released = false;
    calls = maxInFlight = 0;
  }
  std::atomic<int> entered = 0;
  std::vector<std::optional<base::Result<Lease>>> answers(8);
  std::vector<std::thread> callers;
  for (auto& a : answers) {
    callers.emplace_back([&entered, &pool, &a] {
      ++entered;
      a = pool.Acquire();
    });
  }
  while (entered < 8) std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(200));
  release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(maxInFlight, 1);
  EXPECT_LT(calls, 8) << "every caller made an attempt of its own";
  for (const auto& a : answers) {
    ASSERT_TRUE(a && !*a);
    EXPECT_EQ(a->error().Message(), "database unavailable: no answer within 1s");
  }

  // Back: the first attempt that succeeds lets the others connect.
  {
    std::lock_guard g(mu);
    down = false;
    cv.notify_all();
  }
  callers.clear();
  for (auto& a : answers) {
    callers.emplace_back([&pool, &a] { a = pool.Acquire(); });
  }
  for (auto& t : callers) t.join();
  for (const auto& a : answers) {
    ASSERT_TRUE(a);
    EXPECT_TRUE(*a) << a->error().Message();
  }
  EXPECT_EQ(pool.OpenCount(), 8);
}

}  // namespace
}  // namespace tarnwick::database::testing
