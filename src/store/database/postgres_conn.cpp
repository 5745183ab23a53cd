// PostgreSQL connections through libpq. Values go as text parameters whose
// types the server infers from the statement. Every wait on the server is
// bounded: statements are sent without blocking and their answers awaited
// with poll under a deadline, so a server that stops answering costs a
// request its bound, never its thread.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "base/time.h"
#include "store/database/sql.h"

namespace tarnwick::database {
namespace {

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PGResultPtr = std::unique_ptr<PGresult, ResultFree>;

std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// How long a server is given to answer a cancel request that a caller
// waits for before the connection is given up instead: a live server
// answers at once.
constexpr base::Duration kCancelGrace = base::Second;
// How long a cancel request sent without a caller waiting for it may take.
constexpr base::Duration kCancelWait = 5 * base::Second;
// Cancel requests sent without a caller waiting, in flight at once. Each
// ends within kCancelWait; past this many, a statement left unanswered is
// abandoned with its connection without one (the server's own
// statement_timeout still ends it).
constexpr int kMaxCancelsInFlight = 4;
// Keep-alives on every session, unless the URL sets its own: a peer that
// vanished is noticed within about a minute even on an idle connection.
constexpr std::pair<const char*, const char*> kKeepalives[] = {
    {"keepalives", "1"}, {"keepalives_idle", "30"}, {"keepalives_interval", "10"}, {"keepalives_count", "3"}};
// How often a wait on the server looks whether it has stalled meanwhile.
constexpr base::Duration kStallLook = std::chrono::milliseconds(100);

std::optional<base::MonoTime> earlier(std::optional<base::MonoTime> a, std::optional<base::MonoTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

enum class waitEnd { ready, woken, timedOut };

// Waits until sock is ready for events, wake (when given) is written, or
// the deadline passes.
waitEnd waitSocket(int sock, short events, std::optional<base::MonoTime> deadline, int wake) {
  for (;;) {
    int timeout = -1;
    // Past the deadline the socket is still looked at once: an answer
    // already there is taken rather than thrown away with its connection.
    bool last = false;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::MonoNow());
      last = left.count() <= 0;
      timeout = last ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    }
    pollfd p[2] = {{sock, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, wake >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return waitEnd::ready;  // libpq reports the socket's trouble
    if (n == 0 && last) return waitEnd::timedOut;
    if (n == 0) continue;  // the deadline is looked at again
    if (wake >= 0 && p[1].revents != 0) return waitEnd::woken;
    return waitEnd::ready;
  }
}

// What a cancel request needs: where the server listens, and the backend's
// process id and secret key.
struct cancelKey {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int32_t pid = 0;
  int32_t key = 0;
};

// Whether the address libpq keeps for a session is the one its socket is
// connected to. libpq keeps a Unix socket's address at the struct's full
// length, where the kernel reports the path's own.
bool samePeer(const sockaddr_storage& kept, socklen_t keptLen, const sockaddr_storage& peer, socklen_t peerLen) {
  if (keptLen > sizeof kept || kept.ss_family != peer.ss_family) return false;
  if (peer.ss_family == AF_UNIX) {
    const auto& a = reinterpret_cast<const sockaddr_un&>(kept);
    const auto& b = reinterpret_cast<const sockaddr_un&>(peer);
    return b.sun_path[0] != '\0' && std::strncmp(a.sun_path, b.sun_path, sizeof a.sun_path) == 0;
  }
  return keptLen == peerLen && std::memcmp(&kept, &peer, peerLen) == 0;
}

// libpq before 17 sends a cancel request only with blocking calls and no
// time-out, so a server that has stopped answering holds the sender for as
// long as it stays stopped, and a vanished host for good. The request is
// 16 bytes on a connection of its own, so it is sent here, without
// blocking and under a deadline. The secret key is read from libpq's cancel
// object, whose layout is not published: only on the versions whose layout
// is known, and only where the process id beside it and the address before
// it are the connection's own; none otherwise (the connection is then
// given up rather than reused).
std::optional<cancelKey> readCancelKey(PGconn* c) {
  // The address is a struct of its own there, padded before the ids.
  struct layout {
    struct {
      sockaddr_storage addr;
      socklen_t len;
    } raddr;
    int pid;
    int key;
  };
  PGcancel* cancel = PQgetCancel(c);
  if (cancel == nullptr) return std::nullopt;
  layout l{};
  std::memcpy(&l, cancel, sizeof l);
  PQfreeCancel(cancel);
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof peer;
  if (::getpeername(PQsocket(c), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return std::nullopt;
  if (l.pid != PQbackendPID(c) || l.pid == 0 || !samePeer(l.raddr.addr, l.raddr.len, peer, peerLen)) {
    return std::nullopt;
  }
  cancelKey k;
  k.addr = l.raddr.addr;
  k.len = l.raddr.len;
  k.pid = l.pid;
  k.key = l.key;
  return k;
}

// libpq 17's own non-blocking cancel calls, looked up at run time: the
// program is built against an older libpq, and a newer one may be loaded
// in its place (distributions update libpq5 without rebuilding the
// programs that use it).
struct publicCancelCalls {
  using cancelConn = void;  // PGcancelConn
  cancelConn* (*create)(PGconn*);
  int (*start)(cancelConn*);
  PostgresPollingStatusType (*poll)(cancelConn*);
  int (*socket)(const cancelConn*);
  void (*finish)(cancelConn*);
};

const publicCancelCalls* loadedPublicCancelCalls() {
  static const std::optional<publicCancelCalls> calls = []() -> std::optional<publicCancelCalls> {
    publicCancelCalls c{};
    c.create = reinterpret_cast<decltype(c.create)>(::dlsym(RTLD_DEFAULT, "PQcancelCreate"));
    c.start = reinterpret_cast<decltype(c.start)>(::dlsym(RTLD_DEFAULT, "PQcancelStart"));
    c.poll = reinterpret_cast<decltype(c.poll)>(::dlsym(RTLD_DEFAULT, "PQcancelPoll"));
    c.socket = reinterpret_cast<decltype(c.socket)>(::dlsym(RTLD_DEFAULT, "PQcancelSocket"));
    c.finish = reinterpret_cast<decltype(c.finish)>(::dlsym(RTLD_DEFAULT, "PQcancelFinish"));
    if (!c.create || !c.start || !c.poll || !c.socket || !c.finish) return std::nullopt;
    return c;
  }();
  return calls ? &*calls : nullptr;
}

CancelPath loadedCancelPath() {
  static const CancelPath path = ChooseCancelPath(PQlibVersion(), loadedPublicCancelCalls() != nullptr);
  return path;
}

enum class cancelEnd {
  landed,      // the server took the request and has signalled the backend
  unanswered,  // sent or connecting, and the deadline passed first
  failed,      // it could not be sent
};

// Sends a cancel request for k and waits, until the deadline, for the
// server to close the connection, which it does once it has passed the
// request on to the backend.
cancelEnd sendCancelRequest(const cancelKey& k, base::MonoTime deadline) {
  const base::UniqueFd owned(::socket(k.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = owned.Get();
  if (fd < 0) return cancelEnd::failed;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&k.addr), k.len) != 0) {
    if (errno != EINPROGRESS) return cancelEnd::failed;
    if (waitSocket(fd, POLLOUT, deadline, -1) == waitEnd::timedOut) return cancelEnd::unanswered;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return cancelEnd::failed;
  }
  // Length, the cancel request code, the backend's process id and key.
  const uint32_t packet[4] = {htonl(16), htonl(80877102), htonl(static_cast<uint32_t>(k.pid)),
                              htonl(static_cast<uint32_t>(k.key))};
  if (::send(fd, packet, sizeof packet, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof packet)) {
    return cancelEnd::failed;
  }
  for (;;) {
    if (waitSocket(fd, POLLIN, deadline, -1) == waitEnd::timedOut) return cancelEnd::unanswered;
    char b[16];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n == 0) return cancelEnd::landed;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return cancelEnd::failed;
  }
}

// A cancel request for one statement, made on the thread that uses the
// session and sent from any: libpq's own where it has non-blocking calls
// (it copies what it needs, so the session may be closed meanwhile), else
// the packet above.
class cancelRequest {
 public:
  // None where the loaded libpq gives no key that can be vouched for.
  static std::optional<cancelRequest> For(PGconn* c, const std::optional<cancelKey>& key) {
    if (const publicCancelCalls* calls = loadedPublicCancelCalls(); calls && loadedCancelPath() == CancelPath::publicCalls) {
      publicCancelCalls::cancelConn* conn = calls->create(c);
      if (conn == nullptr) return std::nullopt;
      return cancelRequest(calls, conn);
    }
    if (key) return cancelRequest(*key);
    return std::nullopt;
  }
  cancelRequest(cancelRequest&& o) noexcept
      : key_(o.key_), calls_(o.calls_), conn_(std::exchange(o.conn_, nullptr)) {}
  cancelRequest& operator=(cancelRequest&&) = delete;
  ~cancelRequest() {
    if (conn_ != nullptr) calls_->finish(conn_);
  }

  cancelEnd Send(base::MonoTime deadline) {
    if (conn_ == nullptr) return sendCancelRequest(key_, deadline);
    if (calls_->start(conn_) == 0) return cancelEnd::failed;
    for (;;) {
      // OK once the server has closed the connection: it has signalled
      // the backend.
      const PostgresPollingStatusType st = calls_->poll(conn_);
      if (st == PGRES_POLLING_OK) return cancelEnd::landed;
      if (st == PGRES_POLLING_FAILED) return cancelEnd::failed;
      const int fd = calls_->socket(conn_);
      if (fd < 0) return cancelEnd::failed;
      if (waitSocket(fd, st == PGRES_POLLING_WRITING ? POLLOUT : POLLIN, deadline, -1) == waitEnd::timedOut) {
        return cancelEnd::unanswered;
      }
    }
  }

 private:
  explicit cancelRequest(const cancelKey& key) : key_(key) {}
  cancelRequest(const publicCancelCalls* calls, publicCancelCalls::cancelConn* conn) : calls_(calls), conn_(conn) {}
  cancelKey key_;
  const publicCancelCalls* calls_ = nullptr;
  publicCancelCalls::cancelConn* conn_ = nullptr;
};

// Said once while cancels go unanswered, and again after one is answered.
std::atomic<bool> cancelsUnanswered{false};

void noteCancel(cancelEnd end) {
  if (end == cancelEnd::landed) {
    cancelsUnanswered.store(false, std::memory_order_relaxed);
  } else if (end == cancelEnd::unanswered && !cancelsUnanswered.exchange(true)) {
    base::DefaultLogger().Warn("postgres cancel requests unanswered, abandoned statements are left running",
                               {{"waited", base::FormatDuration(kCancelWait)}});
  }
}

// Asks the server to stop a statement nobody waits for any more, from a
// thread of its own and within kCancelWait; not at all when too many are
// on their way already.
void cancelInBackground(std::optional<cancelRequest> req) {
  static std::atomic<int> inFlight{0};
  if (!req) return;
  if (inFlight.fetch_add(1) >= kMaxCancelsInFlight) {
    inFlight.fetch_sub(1);
    return;
  }
  auto shared = std::make_shared<cancelRequest>(std::move(*req));
  if (!base::TryRunDetached([shared] {
        noteCancel(shared->Send(base::MonoNow() + kCancelWait));
        inFlight.fetch_sub(1);
      })) {
    inFlight.fetch_sub(1);
  }
}

// Whether r is the server's report that it stopped the statement, on a
// cancel request or at its own time-out.
bool stoppedStatement(const PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return state != nullptr && std::strcmp(state, "57014") == 0;
}

// An eventfd that a context's end writes to, so that a poll on the server's
// socket also wakes when the caller gives up.
class wakeFd {
 public:
  wakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  wakeFd(const wakeFd&) = delete;
  wakeFd& operator=(const wakeFd&) = delete;
  int fd() const { return fd_.Get(); }
  // Clears an earlier wake-up and arms this one for ctx. Only a wake-up
  // that came costs a read: most statements' callers never give up.
  [[nodiscard]] base::CancelRegistration arm(const base::Context& ctx) {
    if (raised_.exchange(false, std::memory_order_acq_rel)) {
      uint64_t n = 0;
      while (::read(fd_.Get(), &n, sizeof n) > 0) {
      }
    }
    // The registration ends before the next arm, and its callback with it.
    return ctx.OnCancel([fd = fd_.Get(), raised = &raised_] {
      raised->store(true, std::memory_order_release);
      const uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }

 private:
  base::UniqueFd fd_;
  std::atomic<bool> raised_{false};  // a wake-up was written since the last arm
};

// A connection option as libpq settled it: the URL's, else its environment
// variable's (PGCONNECT_TIMEOUT, PGOPTIONS, ...) or a service file's.
std::string connOption(PGconn* c, const char* keyword) {
  std::string out;
  PQconninfoOption* opts = PQconninfo(c);
  if (opts == nullptr) return out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr && std::strcmp(o->keyword, keyword) == 0) out = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

// A time setting's value in PostgreSQL's spelling: a number, milliseconds
// unless a unit follows (us, ms, s, min, h, d), rounded to whole ones.
std::optional<int64_t> postgresMilliseconds(std::string_view v) {
  v = base::TrimSpace(v);
  const std::string text(v);
  char* end = nullptr;
  errno = 0;
  const double n = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || errno != 0 || !std::isfinite(n)) return std::nullopt;
  const std::string_view unit = base::TrimSpace(v.substr(static_cast<size_t>(end - text.c_str())));
  constexpr std::pair<std::string_view, double> kUnits[] = {{"", 1},          {"us", 0.001},     {"ms", 1},
                                                            {"s", 1000},      {"min", 60000},    {"h", 3600000},
                                                            {"d", 86400000}};
  for (const auto& [name, ms] : kUnits) {
    if (unit != name) continue;
    const double total = std::rint(n * ms);
    if (total < 0 || total > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int64_t>(total);
  }
  return std::nullopt;
}

class PostgresConn final : public Conn {
 public:
  PostgresConn(PGconn* c, std::unique_ptr<wakeFd> wake, StatementBound bound, std::optional<int64_t> sessionBound,
               std::shared_ptr<Stall> stall)
      : c_(c),
        wake_(std::move(wake)),
        bound_(std::move(bound)),
        sessionBound_(sessionBound),
        stall_(std::move(stall)),
        cancelKey_(loadedCancelPath() == CancelPath::privateLayout ? readCancelKey(c) : std::nullopt) {}
  ~PostgresConn() override { PQfinish(c_); }

  base::Result<int64_t> Exec(const base::Context& ctx, std::string_view sql, const Args& args) override {
    auto res = run(ctx, sql, args);
    if (!res) return base::Fail(res.error());
    const char* n = PQcmdTuples(res->get());
    return (n && *n) ? std::strtoll(n, nullptr, 10) : int64_t{0};
  }

  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const Args& args) override {
    auto res = run(ctx, sql, args);
    if (!res) return base::Fail(res.error());
    PGresult* r = res->get();
    int nrows = PQntuples(r), ncols = PQnfields(r);
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < ncols; ++i) names->emplace_back(PQfname(r, i));
    Rows rows;
    rows.reserve(static_cast<size_t>(nrows));
    for (int row = 0; row < nrows; ++row) {
      std::vector<Row::Cell> cells;
      cells.reserve(static_cast<size_t>(ncols));
      for (int col = 0; col < ncols; ++col) {
        if (PQgetisnull(r, row, col)) {
          cells.emplace_back();
        } else {
          cells.emplace_back(std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col))));
        }
      }
      rows.emplace_back(names, std::move(cells));
    }
    return rows;
  }

  base::Status ExecScript(std::string_view sql) override {
    std::string text(sql);
    auto r = roundTrip(base::Context(), [&] { return PQsendQuery(c_, text.c_str()); });
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  base::Status Commit() override {
    auto r = roundTrip(base::Context(), [&] { return PQsendQuery(c_, "COMMIT"); });
    if (!r) return base::Fail(r.error());
    // The server ends a transaction that had failed by rolling it back,
    // and says so only in the answer's tag.
    if (std::strcmp(PQcmdStatus(r->get()), "ROLLBACK") == 0) return base::Fail(ErrRolledBack);
    return base::Ok();
  }

  bool Broken() const override { return dropped_ || PQstatus(c_) != CONNECTION_OK; }
  bool Idle() const override { return PQtransactionStatus(c_) == PQTRANS_IDLE; }
  bool Unsettled() const override { return unsettled_; }

  // The caller's deadline passed while its statement ran: the server is
  // asked to stop it, and the connection kept once it has and the
  // statement's answers are read, all within the moment a live server
  // needs for that.
  void Settle() override {
    if (!unsettled_) return;
    unsettled_ = false;
    const base::MonoTime start = base::MonoNow();
    const base::MonoTime until = start + kCancelGrace;
    std::optional<cancelRequest> req = cancelRequest::For(c_, cancelKey_);
    if (!req) {
      dropped_ = true;
      return;
    }
    const cancelEnd cancel = req->Send(until);
    noteCancel(cancel);
    if (cancel != cancelEnd::landed) {
      dropped_ = true;
      return;
    }
    // A statement that ended in an error (the cancel's, mostly) left the
    // session as it was. One that finished before the cancel reached it
    // may have changed the session unknown to its caller (an advisory lock
    // it was waiting for, granted): the session goes, and that with it.
    auto kept = collect(base::Context(), start, until);
    if (!kept || !*kept || check(kept->get(), base::Context())) dropped_ = true;
  }
  // An idle session is sent nothing the client waits for: anything readable
  // on it (end of stream, or the server's message that it is terminating
  // the session) means the server has let it go.
  bool Gone() const override {
    pollfd p{PQsocket(c_), POLLIN | POLLRDHUP, 0};
    if (p.fd < 0) return true;
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  base::Status check(PGresult* r, const base::Context& ctx) const {
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return base::Ok();
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string msg = trimmed(primary ? primary : PQerrorMessage(c_));
    // The server gave up on the statement at its own time-out: as slow as
    // that, it cannot serve requests now.
    if (stoppedStatement(r) && !ctx.Err()) {
      return base::Failf("{}: {}", ErrUnavailable, msg);
    }
    return base::Fail(std::move(msg));
  }

  // The server's time-out on this session's statements in ms, 0 for none:
  // the session options' own, or else the handle's bound.
  int64_t serverBound() const { return sessionBound_ ? *sessionBound_ : std::max<int64_t>(bound_->Now(), 0); }

  // The statement's wait on the client, past the server's own time-out;
  // none while the server has none.
  std::optional<base::MonoTime> statementDeadline(base::MonoTime start) const {
    const int64_t ms = serverBound();
    if (ms <= 0) return std::nullopt;
    return start + std::chrono::milliseconds(ms) + kCancelGrace;
  }

  // Gives the connection up; the caller's error says the database did not
  // answer, and why it stopped waiting.
  base::Error dropped(const base::Error& why) {
    dropped_ = true;
    return base::Errorf("{}: {}", ErrUnavailable, why);
  }

  // Sends one query with send and collects its results: the first error,
  // or else the last result. Waits no longer than the statement bound, the
  // server's stall or ctx; a statement left unanswered takes its
  // connection with it, since its answer could still arrive and be read as
  // the next one's.
  template <typename Send>
  base::Result<PGResultPtr> roundTrip(const base::Context& ctx, Send send) {
    // A statement cut off earlier on this lease (a lock's, before its
    // unlock) is settled before the next is sent.
    if (unsettled_) Settle();
    if (dropped_) return base::Fail(dropped(base::Error::New("connection given up")));
    if (auto err = ctx.Err()) return base::Fail(err);
    if (auto st = applyBound(); !st) return base::Fail(st.error());
    if (!stall_->Admit()) return base::Fail(base::Errorf("{}: {}", ErrUnavailable, ErrStalled));
    const base::MonoTime start = base::MonoNow();
    const std::optional<base::MonoTime> own = statementDeadline(start);
    base::CancelRegistration reg = wake_->arm(ctx);
    if (!send()) return base::Fail(failure(ctx));
    PGResultPtr kept;
    for (bool flushed = false;;) {
      if (!flushed) {
        int f = PQflush(c_);
        if (f < 0) return base::Fail(failure(ctx));
        flushed = f == 0;
      }
      if (flushed && !PQisBusy(c_)) {
        PGResultPtr r(PQgetResult(c_));
        if (!r) break;
        stall_->End();
        // A result that is an error is kept over any that follows it.
        if (!kept || check(kept.get(), ctx)) kept = std::move(r);
        continue;
      }
      // The server's limit on this wait: its own time-out, or shortly
      // after it has stalled.
      const std::optional<base::MonoTime> cut = stall_->Cutoff(start);
      const std::optional<base::MonoTime> limit = earlier(own, cut);
      const std::optional<base::MonoTime> deadline = earlier(limit, ctx.Deadline());
      const short events = flushed ? POLLIN : POLLIN | POLLOUT;
      // Until the server has stalled, looked at again now and then in case
      // it does meanwhile.
      const auto slice = cut ? deadline : earlier(deadline, base::MonoNow() + kStallLook);
      const waitEnd end = waitSocket(PQsocket(c_), events, slice, wake_->fd());
      if (end == waitEnd::timedOut && !(deadline && base::MonoNow() >= *deadline)) continue;
      if (end == waitEnd::timedOut && limit && (!ctx.Deadline() || *limit <= *ctx.Deadline())) {
        // Past its limit the server may still be running it: it is asked
        // to stop, on a connection of its own that this one does not wait
        // for.
        stall_->Begin();
        cancelInBackground(cancelRequest::For(c_, cancelKey_));
        if (limit != own) return base::Fail(dropped(ErrStalled));
        const base::Duration waited = std::chrono::milliseconds(serverBound()) + kCancelGrace;
        return base::Fail(dropped(base::Error::New(fmt::format("no answer within {}", base::FormatDuration(waited)))));
      }
      if (end != waitEnd::ready) return callerGone(ctx, start, limit);
      if (!PQconsumeInput(c_)) return base::Fail(failure(ctx));
    }
    reg.Reset();
    if (!kept) return base::Fail(failure(ctx));
    if (auto st = check(kept.get(), ctx); !st) {
      if (auto err = ctx.Err()) return base::Fail(err);
      // A statement cut off with its connection says nothing of the
      // statement: the server went away.
      if (Broken()) return base::Failf("{}: {}", ErrUnavailable, st.error());
      return base::Fail(st.error());
    }
    return kept;
  }

  // The caller stopped waiting for a statement the server has not
  // answered. One that left (its client went away) gives the server a
  // moment to say it stopped the statement, so that the connection can be
  // used again by the next; one whose deadline passed (/health) has its
  // answer at its deadline, and the connection is settled apart from it
  // (the pool does that when it comes back). A stalled server answers
  // neither, and its connection goes.
  base::Result<PGResultPtr> callerGone(const base::Context& ctx, base::MonoTime start,
                                       std::optional<base::MonoTime> limit) {
    const base::Error why = ctx.Err() ? ctx.Err() : base::ErrDeadlineExceeded;
    const base::MonoTime now = base::MonoNow();
    if (stall_->Stalled()) {
      cancelInBackground(cancelRequest::For(c_, cancelKey_));
      return base::Fail(dropped(why));
    }
    const base::MonoTime until = *earlier(earlier(now + kCancelGrace, limit), ctx.Deadline());
    if (now >= until) {
      unsettled_ = true;
      return base::Failf("{}: {}", ErrUnavailable, why);
    }
    std::optional<cancelRequest> req = cancelRequest::For(c_, cancelKey_);
    if (!req) return base::Fail(dropped(why));
    const cancelEnd cancel = req->Send(until);
    noteCancel(cancel);
    if (cancel != cancelEnd::landed) return base::Fail(dropped(why));
    // The server has passed the cancel on: once the statement's every
    // answer is in, the cancel stopped it, or came after it had ended,
    // when the backend drops a cancel as it waits for the next statement.
    // Either way nothing of it is left to stop another statement: the
    // connection is used again.
    auto kept = collect(ctx, start, until);
    if (!kept) return base::Fail(dropped(why));
    // Finished before the cancel reached it: the work is done.
    if (*kept && check(kept->get(), ctx)) return std::move(*kept);
    return base::Fail(why);
  }

  // Reads the rest of a statement's answers until the deadline, or until
  // the server stalls: the first error, or else the last result (none
  // when there was none). Nothing, with the connection left unread, when
  // the answers did not all come.
  std::optional<PGResultPtr> collect(const base::Context& ctx, base::MonoTime start, base::MonoTime until) {
    PGResultPtr kept;
    for (;;) {
      if (!PQisBusy(c_)) {
        PGResultPtr r(PQgetResult(c_));
        if (!r) return kept;
        stall_->End();
        if (!kept || check(kept.get(), ctx)) kept = std::move(r);
        continue;
      }
      const base::MonoTime deadline = *earlier(until, stall_->Cutoff(start));
      if (waitSocket(PQsocket(c_), POLLIN, deadline, -1) == waitEnd::timedOut) return std::nullopt;
      if (!PQconsumeInput(c_)) return std::nullopt;
    }
  }

  // The connection's own error, as a broken connection reports it: the
  // server went away, which says nothing of the statement.
  base::Error failure(const base::Context& ctx) {
    if (auto err = ctx.Err()) return err;
    std::string msg = trimmed(PQerrorMessage(c_));
    if (Broken()) return base::Errorf("{}: {}", ErrUnavailable, msg);
    return base::Error::New(std::move(msg));
  }

  // Brings the session's statement_timeout to the handle's bound, when it
  // differs and no transaction is open (where a rollback would undo it).
  // Without a bound, a session this handle never set keeps the setting the
  // database or role gives it.
  base::Status applyBound() {
    if (sessionBound_ || PQtransactionStatus(c_) != PQTRANS_IDLE) return base::Ok();
    const int64_t bound = bound_->Now();
    const int64_t ms = std::max<int64_t>(bound, 0);
    if (ms == applied_ || (bound == 0 && applied_ < 0)) return base::Ok();
    applied_ = ms;  // set first: the statement below comes back here
    std::string set = fmt::format("SET statement_timeout = {}", ms);
    auto r = roundTrip(base::Context(), [&] { return PQsendQuery(c_, set.c_str()); });
    if (!r) {
      applied_ = -1;
      return base::Fail(r.error());
    }
    return base::Ok();
  }

  base::Result<PGResultPtr> run(const base::Context& ctx, std::string_view sql, const Args& args) {
    if (auto err = ctx.Err()) return base::Fail(err);
    std::vector<std::string> text(args.size());
    std::vector<const char*> values(args.size(), nullptr);
    for (size_t i = 0; i < args.size(); ++i) {
      bool null = false;
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              null = true;
            } else if constexpr (std::is_same_v<T, int64_t>) {
              text[i] = std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
              text[i] = fmt::format("{}", v);
            } else if constexpr (std::is_same_v<T, bool>) {
              text[i] = v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
              text[i] = v;
            } else if constexpr (std::is_same_v<T, base::Time>) {
              text[i] = FormatPostgresTime(v, false);
            } else {
              text[i] = FormatPostgresTime(v.time, true);
            }
          },
          args[i].rep());
      if (!null) values[i] = text[i].c_str();
    }
    std::string stmt(sql);
    return roundTrip(ctx, [&] {
      return PQsendQueryParams(c_, stmt.c_str(), static_cast<int>(args.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    });
  }

  PGconn* c_;
  std::unique_ptr<wakeFd> wake_;
  StatementBound bound_;
  // The statement_timeout (ms) the session's options set, which the handle
  // leaves alone; none when they set none.
  std::optional<int64_t> sessionBound_;
  std::shared_ptr<Stall> stall_;
  // What a cancel request needs; none where it could not be read, and the
  // connection is then given up rather than waited on.
  std::optional<cancelKey> cancelKey_;
  int64_t applied_ = -1;  // the session's statement_timeout in ms; -1: not set by us
  bool dropped_ = false;  // given up: its next answer cannot be trusted
  bool unsettled_ = false;  // a statement its caller stopped waiting for may still run
};

}  // namespace

CancelPath ChooseCancelPath(int libpqVersion, bool hasPublicCalls) {
  if (hasPublicCalls) return CancelPath::publicCalls;
  // The cancel object begins with the server's address, the backend's
  // process id and its key on 15 and 16; 18 dropped the key from it, and
  // a later one may move it again.
  if (libpqVersion >= 150000 && libpqVersion < 170000) return CancelPath::privateLayout;
  return CancelPath::none;
}

std::optional<base::Duration> OptionsStatementTimeout(std::string_view options) {
  // Words split at white space that no backslash escapes.
  std::vector<std::string> words(1);
  for (size_t i = 0; i < options.size(); ++i) {
    const char ch = options[i];
    if (ch == '\\' && i + 1 < options.size()) {
      words.back() += options[++i];
    } else if (std::isspace(static_cast<unsigned char>(ch))) {
      if (!words.back().empty()) words.emplace_back();
    } else {
      words.back() += ch;
    }
  }
  std::optional<base::Duration> out;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    std::string_view setting;
    if (w == "-c" && i + 1 < words.size()) {
      setting = words[++i];
    } else if (w.starts_with("--")) {
      setting = w.substr(2);
    } else if (w.starts_with("-c")) {
      setting = w.substr(2);
    } else {
      continue;
    }
    const size_t eq = setting.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(setting.substr(0, eq));
    for (char& ch : name) ch = ch == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name != "statement_timeout") continue;
    // A value the server refuses fails the connection anyway.
    out = std::chrono::milliseconds(postgresMilliseconds(setting.substr(eq + 1)).value_or(0));
  }
  return out;
}

base::Status CheckPostgresURL(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = trimmed(err ? err : "invalid connection URL");
    PQfreemem(err);
    return base::Fail(msg);
  }
  PQconninfoFree(opts);
  return base::Ok();
}

base::Result<std::unique_ptr<Conn>> OpenPostgresConn(const base::Context& ctx, const std::string& url,
                                                     base::Duration connect, StatementBound statement,
                                                     std::shared_ptr<Stall> stall) {
  if (!stall) stall = std::make_shared<Stall>();
  if (!stall->Admit()) return base::Fail(ErrStalled);
  const base::MonoTime start = base::MonoNow();
  // Defaults come before the URL, which overrides them with its own.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : kKeepalives) {
    keys.push_back(k);
    values.push_back(v);
  }
  keys.push_back("dbname");
  values.push_back(url.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = PQconnectStartParams(keys.data(), values.data(), 1);
  if (c == nullptr) return base::Fail("out of memory");
  auto fail = [c](base::Error err) -> base::Result<std::unique_ptr<Conn>> {
    PQfinish(c);
    return base::Fail(std::move(err));
  };
  auto failText = [&fail](std::string msg) { return fail(base::Error::New(std::move(msg))); };
  if (PQstatus(c) == CONNECTION_BAD) return failText(trimmed(PQerrorMessage(c)));
  auto wake = std::make_unique<wakeFd>();
  if (wake->fd() < 0) return failText(fmt::format("eventfd: {}", std::strerror(errno)));
  // libpq's own connect_timeout applies only to its blocking connect; here
  // it takes the place of the handle's bound.
  const int ownSecs = std::atoi(connOption(c, "connect_timeout").c_str());
  const base::Duration bound = ownSecs > 0 ? ownSecs * base::Second : connect;
  const std::optional<base::MonoTime> own =
      bound > base::Duration::zero() ? std::optional(start + bound) : std::nullopt;
  base::CancelRegistration reg = wake->arm(ctx);
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK;) {
    if (st == PGRES_POLLING_FAILED) return failText(trimmed(PQerrorMessage(c)));
    const std::optional<base::MonoTime> cut = stall->Cutoff(start);
    const std::optional<base::MonoTime> limit = earlier(own, cut);
    const std::optional<base::MonoTime> deadline = earlier(limit, ctx.Deadline());
    const auto slice = cut ? deadline : earlier(deadline, base::MonoNow() + kStallLook);
    const waitEnd end = waitSocket(PQsocket(c), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, slice, wake->fd());
    if (end == waitEnd::ready) {
      st = PQconnectPoll(c);
      continue;
    }
    if (end == waitEnd::timedOut && !(deadline && base::MonoNow() >= *deadline)) continue;
    // The caller's context ended (it left, or its deadline passed before
    // the server's limit): its own error, saying how long the server kept
    // silent.
    if (end == waitEnd::woken || !limit || (ctx.Deadline() && *ctx.Deadline() < *limit)) {
      base::Error why = ctx.Err() ? ctx.Err() : base::ErrDeadlineExceeded;
      if (!base::Is(why, base::ErrDeadlineExceeded)) return fail(why);
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(base::MonoNow() - start);
      return fail(base::Wrap(why, fmt::format("no answer within {}", base::FormatDuration(waited))));
    }
    stall->Begin();
    if (limit != own) return fail(ErrStalled);
    return failText(fmt::format("no answer within {}", base::FormatDuration(bound)));
  }
  reg.Reset();
  stall->End();
  // Statements are sent without blocking and awaited under a deadline.
  if (PQsetnonblocking(c, 1) != 0) return failText(trimmed(PQerrorMessage(c)));
  // Notices (such as "relation already exists, skipping") are not errors.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  std::optional<int64_t> sessionBound;
  if (auto d = OptionsStatementTimeout(connOption(c, "options"))) {
    sessionBound = std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
  }
  return std::unique_ptr<Conn>(
      std::make_unique<PostgresConn>(c, std::move(wake), std::move(statement), sessionBound, std::move(stall)));
}

}  // namespace tarnwick::database
