#include "net/server.h"

#include "base/url.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/io.h"
#include "base/task.h"
#include "base/time.h"
#include "net/status.h"

namespace tarnwick::net {

namespace http = boost::beast::http;
using boost::beast::error_code;
using bsv = boost::beast::string_view;

namespace {

constexpr size_t kReadBufInitial = 4096;
constexpr size_t kReadBufKeptIdle = 64 * 1024;
// Body bytes held back before the status line is committed. A handler that
// writes less than this and returns gets a Content-Length; it also bounds the
// batching of small writes into one send.
constexpr size_t kResponseBuffer = 32 * 1024;
// Unread request body the server reads and discards to keep a connection.
constexpr size_t kMaxDrain = 256 * 1024;

base::BufferPool& responseBuffers() {
  static base::BufferPool* p = new base::BufferPool(kResponseBuffer, 1024);
  return *p;
}

const base::Error ErrBodyReadAfterClose = base::Error::New("http: invalid Read on closed Body");
const base::Error ErrReadTimeout = base::Error::New("i/o timeout");
const base::Error ErrConnClosed = base::Error::New("use of closed network connection");

base::Error errnoError(std::string_view what, int e) {
  return base::Error::New(fmt::format("{}: {}", what, std::strerror(e)));
}

// Appends "Name: value\r\n"; line breaks in values become spaces so a value
// can never start a header of its own.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  size_t start = out.size();
  out.append(value);
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n");
}

// The moment a limit of d from now runs out; a limit of zero or less never
// does.
base::MonoTime deadlineAfter(base::Duration d) {
  return d > base::Duration::zero() ? base::MonoNow() + d : base::MonoTime::max();
}

// The Date header value, formatted once per second per thread.
std::string_view cachedDate() {
  thread_local int64_t sec = -1;
  thread_local std::string text;
  int64_t now = ::time(nullptr);
  if (now != sec) {
    sec = now;
    text = base::FormatHTTPDate(base::Time(std::chrono::seconds(now)));
  }
  return text;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Splits the request target into path, query and (for absolute-form) host.
bool parseTarget(std::string_view method, std::string_view target, Request& req, std::string& host_override) {
  if (target == "*") {
    if (method != "OPTIONS") return false;
    req.Path = req.RawPath = "*";
    return true;
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    size_t skip = 0;
    if (startsWithFold(rest, "http://")) skip = 7;
    else if (startsWithFold(rest, "https://")) skip = 8;
    else return false;
    rest.remove_prefix(skip);
    size_t end = rest.find_first_of("/?");
    host_override.assign(rest.substr(0, end));
    if (host_override.empty()) return false;
    rest = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  }
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (q != std::string_view::npos) req.RawQuery.assign(rest.substr(q + 1));
  if (path.empty()) path = "/";
  req.RawPath.assign(path);
  if (path.find('%') == std::string_view::npos) {
    req.Path.assign(path);
    return true;
  }
  auto decoded = base::PathUnescape(path);
  if (!decoded) return false;
  req.Path = std::move(*decoded);
  return true;
}

// What a request's Transfer-Encoding allows: 0 for none or exactly
// "chunked", else the status to refuse it with. A coding other than chunked
// leaves the body length unknowable (400); chunked over another coding we
// would not decode (501). Either way the bytes after the header cannot be
// trusted to start the next request, so the connection ends with the reply.
int transferCodingRefusal(const Header& h) {
  size_t codings = 0;
  bool chunked_last = false;
  for (std::string_view v : h.Values("Transfer-Encoding")) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = TrimOWS(v.substr(0, comma));
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      if (item.empty()) continue;
      ++codings;
      chunked_last = EqualFoldASCII(item, "chunked");
    }
  }
  if (codings == 0 || (codings == 1 && chunked_last)) return 0;
  return chunked_last ? StatusNotImplemented : StatusBadRequest;
}

// Beast's parser with our own storage: fields go straight into the Request's
// header set and body bytes straight into the caller's read buffer.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  int version = 11;
  // Destination of body bytes during BodyReader::Read.
  char* dst = nullptr;
  size_t dst_cap = 0;
  size_t dst_len = 0;
  // Discarding mode: body bytes are accepted and dropped.
  bool discard = false;

 private:
  void on_request_impl(http::verb, bsv method, bsv target, int v, error_code&) override {
    req_.Method.assign(method.data(), method.size());
    req_.RequestURI.assign(target.data(), target.size());
    version = v;
  }
  void on_response_impl(int, bsv, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field, bsv name, bsv value, error_code&) override {
    std::string_view n(name.data(), name.size()), v(value.data(), value.size());
    if (!header_done_) {
      req_.Header.Add(n, v);
    } else {
      req_.Trailer.Add(n, v);
    }
  }
  void on_header_impl(error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t take(bsv body) {
    if (discard) return body.size();
    size_t n = std::min(body.size(), dst_cap - dst_len);
    if (n) std::memcpy(dst + dst_len, body.data(), n);
    dst_len += n;
    return n;
  }
  size_t on_body_impl(bsv body, error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, bsv, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, bsv body, error_code&) override { return take(body); }
  void on_finish_impl(error_code&) override {}

  Request& req_;
  bool header_done_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------

struct Conn;

// A thread of the serving pool. Read by the pool's monitor to tell workers
// held up in one connection from workers that keep making progress.
struct Worker {
  std::atomic<uint64_t> round{0};  // bumped as each connection is taken up
  std::atomic<bool> busy{false};
  uint64_t seen = UINT64_MAX;  // the monitor's last look at round, under Impl::wmu
};

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
  int lfd = -1;
  std::string addr;
  uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
  uint64_t next_id = 1;
  bool serving = false;
  std::atomic<bool> shutting{false};
  std::atomic<bool> closed{false};

  int epfd = -1;
  int evfd = -1;
  std::thread watcher;
  std::thread background;

  // Kept-alive connections waiting for their next request are parked in
  // pollfd rather than each holding a blocked thread. A small pool of
  // workers takes whichever connection becomes readable and serves it with
  // blocking code until it would wait again; a monitor adds workers when the
  // ones there are stay held up by slow handlers or slow clients, so that a
  // ready connection never waits behind them for long.
  int pollfd = -1;
  int stopfd = -1;  // in pollfd, level-triggered: once written, every worker sees it
  std::mutex wmu;
  std::condition_variable monitor_cv;
  std::condition_variable exit_cv;
  std::vector<Worker*> workers;  // under wmu
  bool stopping = false;         // under wmu
  bool pool_started = false;     // under wmu
  std::atomic<int> total{0};     // workers started and not yet gone; changed under wmu
  std::atomic<int> busy{0};      // workers serving a connection
  std::atomic<int> waiting{0};   // workers waiting for a ready connection
  std::atomic<bool> monitor_asleep{false};
  int target = 2;  // workers kept ready: one per usable core
  std::thread monitor;

  void watch();
  void connDone(uint64_t id);
  base::Status startPool();
  void stopPool();
  bool spawnWorker();
  void work();
  void monitorLoop();
  void sweepIdle(base::MonoTime now);
  // Arms c to wait parked for a request: op is EPOLL_CTL_ADD for a new
  // connection, EPOLL_CTL_MOD after a reply.
  void park(const std::shared_ptr<Conn>& c, int op = EPOLL_CTL_MOD);
  void closeConn(const std::shared_ptr<Conn>& c);
  base::Duration idleLimit() const {
    // As Go's server: no idle limit of its own means the read limit applies.
    return opts.IdleTimeout == base::Duration::zero() ? opts.ReadTimeout : opts.IdleTimeout;
  }
};

struct Conn : std::enable_shared_from_this<Conn> {
  Server::Impl* srv = nullptr;
  int fd = -1;
  uint64_t id = 0;
  std::string remote;

  // Guarded by mu: what the shutdown and the hang-up watcher need to know.
  std::mutex mu;
  bool idle = true;
  bool peer_gone = false;
  base::CancelFunc cancel;
  // When the connection was parked to wait for its next request, as
  // MonoTime ticks; 0 while a worker has it.
  std::atomic<int64_t> parked_at{0};

  std::unique_ptr<char[]> rbuf;
  size_t rcap = 0, rpos = 0, rend = 0;
  int64_t rcv_timeout_ms = 0;  // current SO_RCVTIMEO, 0 = none
  int64_t snd_timeout_ms = 0;

  bool reset_on_close = false;
  // Unread request bytes may be pending: closing now would reset the
  // connection and could destroy the reply in flight.
  bool linger_close = false;

  enum class Next { Park, Close };
  // Serves requests while they keep coming; Park when the connection has to
  // wait for the next one, Close when it is done.
  Next serve();
  // Reads more bytes into rbuf before deadline. >0 bytes, 0 at EOF, -1 on
  // error or timeout (errno set; EAGAIN for the timeout).
  ssize_t fill(base::MonoTime deadline, size_t limit);
  void setTimeout(int opt, int64_t& current, base::MonoTime deadline);
  base::Error sendAll(iovec* iov, int n, std::optional<base::MonoTime> deadline);
  void sendRawError(std::string_view status_and_text);
};

void Conn::setTimeout(int opt, int64_t& current, base::MonoTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::MonoNow()).count();
  if (left < 1) left = 1;
  // Left alone while it neither overshoots the deadline nor wakes the read
  // more than about twice before it: an early wake-up only costs a retry,
  // and most reads then need no setsockopt. One left short by an earlier
  // deadline would otherwise keep waking every later read on the connection.
  if (current != 0 && current <= left + 5 && current * 2 >= left) return;
  timeval tv{};
  tv.tv_sec = left / 1000;
  tv.tv_usec = (left % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
  current = left;
}

ssize_t Conn::fill(base::MonoTime deadline, size_t limit) {
  if (rpos == rend) rpos = rend = 0;
  if (rend == rcap) {
    if (rpos > 0) {
      std::memmove(rbuf.get(), rbuf.get() + rpos, rend - rpos);
      rend -= rpos;
      rpos = 0;
    } else {
      if (rcap >= limit) {
        errno = EMSGSIZE;
        return -1;
      }
      size_t ncap = std::min(limit, rcap * 2);
      auto nb = std::make_unique<char[]>(ncap);
      std::memcpy(nb.get(), rbuf.get(), rend);
      rbuf = std::move(nb);
      rcap = ncap;
    }
  }
  for (;;) {
    if (base::MonoNow() >= deadline) {
      errno = EAGAIN;
      return -1;
    }
    setTimeout(SO_RCVTIMEO, rcv_timeout_ms, deadline);
    ssize_t n = ::recv(fd, rbuf.get() + rend, rcap - rend, 0);
    if (n > 0) {
      rend += static_cast<size_t>(n);
      return n;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // retried until the real deadline
    return -1;
  }
}

base::Error Conn::sendAll(iovec* iov, int n, std::optional<base::MonoTime> deadline) {
  while (n > 0) {
    if (deadline) {
      if (base::MonoNow() >= *deadline) return ErrReadTimeout;
      setTimeout(SO_SNDTIMEO, snd_timeout_ms, *deadline);
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(std::min(n, IOV_MAX));
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline) continue;
      return errnoError("write", errno);
    }
    size_t left = static_cast<size_t>(w);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

void Conn::sendRawError(std::string_view status_and_text) {
  std::string msg = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status_and_text,
      status_and_text);
  iovec iov{msg.data(), msg.size()};
  (void)sendAll(&iov, 1, base::MonoNow() + std::chrono::seconds(1));
  linger_close = true;
}

// Half-closes and reads what the client still sends, briefly, so that the
// final reply reaches it before the close.
static void lingeringClose(Conn& c) {
  ::shutdown(c.fd, SHUT_WR);
  const base::MonoTime deadline = base::MonoNow() + std::chrono::milliseconds(500);
  char scratch[16384];
  size_t total = 0;
  while (total < kMaxDrain && base::MonoNow() < deadline) {
    c.setTimeout(SO_RCVTIMEO, c.rcv_timeout_ms, deadline);
    ssize_t n = ::recv(c.fd, scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

namespace {

class ConnWriter;

class BodyReader final : public base::ReadCloser {
 public:
  BodyReader(Conn& c, RequestParser& p, base::MonoTime deadline, size_t limit)
      : c_(c), p_(p), deadline_(deadline), limit_(limit), done_(p.is_done()) {}

  void setWriter(ConnWriter* w) { w_ = w; }
  bool done() const { return done_; }
  bool broken() const { return static_cast<bool>(err_); }
  bool expectContinue = false;
  bool sent100 = false;

  base::IOResult Read(std::span<char> buf) override;
  base::Status Close() override {
    closed_ = true;
    return {};
  }
  // Reads and drops what is left of the body, up to max bytes.
  bool drain(size_t max);

 private:
  base::IOResult pump();

  Conn& c_;
  RequestParser& p_;
  base::MonoTime deadline_;
  size_t limit_;
  ConnWriter* w_ = nullptr;
  bool done_;
  bool closed_ = false;
  base::Error err_;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, Request& req, bool keep_alive, std::optional<base::MonoTime> deadline)
      : c_(c), req_(req), is_head_(req.Method == "HEAD"), keep_alive_(keep_alive), deadline_(deadline) {}

  net::Header& Header() override { return hdr_; }
  void WriteHeader(int code) override;
  base::IOResult Write(std::string_view data) override;
  base::Status Flush() override;
  void Abort() override {
    if (aborted_) return;
    aborted_ = true;
    close_after_ = true;
    c_.reset_on_close = true;
  }
  bool WroteHeader() const override { return wrote_header_; }

  // Completes the reply once the handler has returned.
  void finish();
  bool committed() const { return committed_; }
  bool aborted() const { return aborted_; }
  bool closeAfter() const { return close_after_ || failed_; }
  void setCloseAfter() { close_after_ = true; }
  base::Error send100();

 private:
  void commit(bool final);
  base::Error sendBody(std::string_view extra, bool last);
  void appendTrailers(std::string& out);
  char* buf() {
    if (!lease_.buf) lease_ = responseBuffers().Get();
    return lease_.buf.get();
  }
  base::Error fail(base::Error e) {
    failed_ = true;
    close_after_ = true;
    err_ = e;
    return e;
  }

  Conn& c_;
  Request& req_;
  net::Header hdr_;
  int status_ = 0;
  bool is_head_;
  bool keep_alive_;
  std::optional<base::MonoTime> deadline_;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool aborted_ = false;
  bool failed_ = false;
  bool close_after_ = false;
  bool chunked_ = false;
  bool has_body_ = false;      // the reply carries body bytes on the wire
  bool has_date_ = false;
  bool te_identity_ = false;
  bool prefix_trailers_ = false;  // "Trailer:Name" fields were set before the status
  bool te_set_ = false;
  bool conn_close_hdr_ = false;
  bool conn_keepalive_hdr_ = false;
  int64_t cl_ = -1;            // declared Content-Length
  bool cl_from_handler_ = false;
  int64_t written_ = 0;        // body bytes accepted from the handler
  size_t blen_ = 0;            // buffered body bytes (counted only, on HEAD)
  std::vector<std::string> declared_;
  std::string head_;
  base::BufferPool::Lease lease_;
  base::Error err_;
};

void ConnWriter::WriteHeader(int code) {
  if (wrote_header_ || aborted_) return;
  if (code < 100 || code > 999) code = StatusInternalServerError;
  if (code < 200) return;  // informational replies are not sent
  wrote_header_ = true;
  status_ = code;
  // The header set is captured now: later changes only matter as trailers.
  head_.clear();
  head_.append("HTTP/1.1 ");
  char num[8];
  auto r = std::to_chars(num, num + sizeof num, code);
  head_.append(num, r.ptr);
  head_.push_back(' ');
  std::string_view text = StatusText(code);
  if (text.empty()) {
    head_.append("status code ");
    head_.append(num, r.ptr);
  } else {
    head_.append(text);
  }
  head_.append("\r\n");
  for (const auto& [name, value] : hdr_.Fields()) {
    if (name.starts_with(TrailerPrefix)) {
      prefix_trailers_ = true;  // trailers to come: the body must be chunked
      continue;
    }
    if (!IsToken(name)) continue;
    if (name == "Content-Length") {
      int64_t v = -1;
      std::string_view s = TrimOWS(value);
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec != std::errc() || p != s.data() + s.size() || v < 0 || s.empty() || cl_from_handler_) {
        continue;  // invalid or repeated: dropped
      }
      cl_ = v;
      cl_from_handler_ = true;
      continue;  // framing headers are written at commit
    }
    if (name == "Transfer-Encoding") {
      te_set_ = true;
      te_identity_ = EqualFoldASCII(TrimOWS(value), "identity");
      continue;
    }
    if (name == "Connection") {
      if (EqualFoldASCII(TrimOWS(value), "close")) conn_close_hdr_ = true;
      else if (EqualFoldASCII(TrimOWS(value), "keep-alive")) conn_keepalive_hdr_ = true;
      else appendField(head_, name, value);
      continue;
    }
    if (name == "Date") has_date_ = true;
    if (name == "Trailer") {
      std::string_view list = value;
      while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = TrimOWS(list.substr(0, comma));
        if (!item.empty()) declared_.push_back(CanonicalHeaderKey(item));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    }
    appendField(head_, name, value);
  }
  if (conn_close_hdr_) close_after_ = true;
}

void ConnWriter::commit(bool final) {
  committed_ = true;
  bool body_allowed = BodyAllowedForStatus(status_);
  // Go's rule: a finished handler that never set a length, declared no
  // trailers and fit in the buffer gets its exact length announced.
  if (final && declared_.empty() && !prefix_trailers_ && !te_set_ && body_allowed && !cl_from_handler_ &&
      (!is_head_ || blen_ > 0)) {
    cl_ = static_cast<int64_t>(blen_);
  }
  std::string& h = head_;
  if (is_head_ || !body_allowed) {
    has_body_ = false;
    if (cl_ >= 0 && (cl_from_handler_ || final)) {
      if (status_ != StatusNoContent) {
        h.append("Content-Length: ");
        h.append(std::to_string(cl_));
        h.append("\r\n");
      }
    }
  } else if (cl_ >= 0) {
    has_body_ = true;
    h.append("Content-Length: ");
    char num[24];
    auto r = std::to_chars(num, num + sizeof num, cl_);
    h.append(num, r.ptr);
    h.append("\r\n");
  } else if (req_.ProtoAtLeast(1, 1) && !te_identity_) {
    has_body_ = true;
    chunked_ = true;
    h.append("Transfer-Encoding: chunked\r\n");
  } else {
    // No length and no chunking: the body ends when the connection does.
    has_body_ = true;
    close_after_ = true;
  }
  if (c_.srv->shutting.load(std::memory_order_relaxed) || !keep_alive_) close_after_ = true;
  if (close_after_) {
    h.append("Connection: close\r\n");
  } else if (!req_.ProtoAtLeast(1, 1)) {
    // An HTTP/1.0 client that asked to keep the connection, with a length it
    // can trust.
    if (cl_ >= 0 || is_head_ || !body_allowed) h.append("Connection: keep-alive\r\n");
    else close_after_ = true;
  }
  if (!has_date_) {
    h.append("Date: ");
    h.append(cachedDate());
    h.append("\r\n");
  }
  h.append("\r\n");
}

void ConnWriter::appendTrailers(std::string& out) {
  for (const std::string& name : declared_) {
    if (!IsToken(name)) continue;
    for (const auto& [k, v] : hdr_.Fields()) {
      if (k == name) appendField(out, name, v);
    }
  }
  for (const auto& [k, v] : hdr_.Fields()) {
    if (!k.starts_with(TrailerPrefix)) continue;
    std::string name = CanonicalHeaderKey(k.substr(TrailerPrefix.size()));
    if (!IsToken(name)) continue;
    appendField(out, name, v);
  }
}

// Sends whatever is pending: the head if not yet sent, the buffered bytes
// and extra (as one chunk when chunked), and with last the chunked terminator.
base::Error ConnWriter::sendBody(std::string_view extra, bool last) {
  iovec iov[6];
  int n = 0;
  std::string tail;
  char chunk_head[24];
  if (!head_.empty()) {
    iov[n++] = {head_.data(), head_.size()};
  }
  size_t body_len = has_body_ ? blen_ + extra.size() : 0;
  if (body_len > 0) {
    if (chunked_) {
      int k = std::snprintf(chunk_head, sizeof chunk_head, "%zx\r\n", body_len);
      iov[n++] = {chunk_head, static_cast<size_t>(k)};
    }
    if (blen_ > 0) iov[n++] = {lease_.buf.get(), blen_};
    if (!extra.empty()) iov[n++] = {const_cast<char*>(extra.data()), extra.size()};
    if (chunked_) tail.append("\r\n");
  }
  if (last && chunked_) {
    tail.append("0\r\n");
    appendTrailers(tail);
    tail.append("\r\n");
  }
  if (!tail.empty()) iov[n++] = {tail.data(), tail.size()};
  blen_ = 0;
  base::Error err;
  if (n > 0) err = c_.sendAll(iov, n, deadline_);
  head_.clear();
  if (err) return fail(err);
  return {};
}

base::IOResult ConnWriter::Write(std::string_view data) {
  if (aborted_) return {0, ErrAborted};
  if (failed_) return {0, err_};
  if (!wrote_header_) WriteHeader(StatusOK);
  if (!BodyAllowedForStatus(status_)) return {0, ErrBodyNotAllowed};
  if (data.empty()) return {0, {}};
  if (cl_from_handler_ && written_ + static_cast<int64_t>(data.size()) > cl_) return {0, ErrContentLength};
  written_ += static_cast<int64_t>(data.size());
  if (is_head_) {
    if (!committed_) {
      if (blen_ + data.size() < kResponseBuffer) {
        blen_ += data.size();
      } else {
        blen_ = 0;
        commit(false);
        if (auto e = sendBody({}, false)) return {0, e};
      }
    }
    return {data.size(), {}};
  }
  if (blen_ + data.size() < kResponseBuffer) {
    std::memcpy(buf() + blen_, data.data(), data.size());
    blen_ += data.size();
    return {data.size(), {}};
  }
  if (!committed_) commit(false);
  if (auto e = sendBody(data, false)) return {0, e};
  return {data.size(), {}};
}

base::Status ConnWriter::Flush() {
  if (aborted_) return base::Fail(ErrAborted);
  if (failed_) return base::Fail(err_);
  if (!wrote_header_) WriteHeader(StatusOK);
  if (!committed_) {
    if (is_head_) blen_ = 0;
    commit(false);
  }
  if (base::Error e = sendBody({}, false)) return base::Fail(e);
  return {};
}

base::Error ConnWriter::send100() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  iovec iov{const_cast<char*>(kContinue.data()), kContinue.size()};
  return c_.sendAll(&iov, 1, deadline_);
}

void ConnWriter::finish() {
  if (aborted_ || failed_) return;
  if (!wrote_header_) WriteHeader(StatusOK);
  if (!committed_) {
    commit(true);
    if (is_head_) blen_ = 0;
  }
  (void)sendBody({}, true);
  if (cl_from_handler_ && has_body_ && written_ < cl_) close_after_ = true;  // short body: the client must see it end
  lease_ = {};
}

base::IOResult BodyReader::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  if (closed_) return {0, ErrBodyReadAfterClose};
  if (done_) return {0, base::ErrEOF};
  if (err_) return {0, err_};
  if (expectContinue && !sent100) {
    sent100 = true;
    if (w_ && !w_->committed()) {
      if (auto e = w_->send100()) {
        err_ = e;
        return {0, e};
      }
    }
  }
  p_.dst = buf.data();
  p_.dst_cap = buf.size();
  p_.dst_len = 0;
  auto r = pump();
  p_.dst = nullptr;
  p_.dst_cap = 0;
  return r;
}

base::IOResult BodyReader::pump() {
  for (;;) {
    if (c_.rpos < c_.rend) {
      error_code ec;
      size_t n = p_.put(boost::asio::const_buffer(c_.rbuf.get() + c_.rpos, c_.rend - c_.rpos), ec);
      c_.rpos += n;
      if (ec && ec != http::error::need_more) {
        err_ = base::Error::New(fmt::format("http: malformed request body: {}", ec.message()));
        return {p_.dst_len, err_};
      }
      if (p_.is_done()) {
        done_ = true;
        return {p_.dst_len, p_.dst_len > 0 ? base::Error{} : base::ErrEOF};
      }
      if (p_.dst_len > 0) return {p_.dst_len, {}};
      if (!ec && n > 0) continue;
    }
    ssize_t r = c_.fill(deadline_, limit_);
    if (r == 0) {
      err_ = base::ErrUnexpectedEOF;
      return {0, err_};
    }
    if (r < 0) {
      err_ = (errno == EAGAIN || errno == EWOULDBLOCK) ? ErrReadTimeout : errnoError("read", errno);
      return {0, err_};
    }
  }
}

bool BodyReader::drain(size_t max) {
  if (done_) return true;
  if (err_ || closed_) return false;
  size_t before_total = 0;
  p_.discard = true;
  for (;;) {
    if (c_.rpos < c_.rend) {
      error_code ec;
      size_t avail = std::min(c_.rend - c_.rpos, max - before_total);
      size_t n = p_.put(boost::asio::const_buffer(c_.rbuf.get() + c_.rpos, avail), ec);
      c_.rpos += n;
      before_total += n;
      if (ec && ec != http::error::need_more) return false;
      if (p_.is_done()) {
        done_ = true;
        return true;
      }
      if (before_total >= max) return false;
      if (!ec && n > 0) continue;
    }
    ssize_t r = c_.fill(deadline_, limit_);
    if (r <= 0) return false;
  }
}

}  // namespace

Conn::Next Conn::serve() {
  Server::Impl& s = *srv;
  const ServerOptions& o = s.opts;
  const size_t limit = o.MaxHeaderBytes + 4096;
  if (!rbuf) {
    rcap = kReadBufInitial;
    rbuf = std::make_unique<char[]>(rcap);
  }
  // Only the first look may read: the connection was reported readable.
  // After a reply with nothing more buffered, it goes back to wait parked.
  bool may_read = true;

  for (;;) {
    // Between requests: idle, and closable by a graceful shutdown.
    {
      std::lock_guard lk(mu);
      idle = true;
      if (s.shutting.load()) break;
    }
    if (rcap > kReadBufKeptIdle && rpos == rend) {
      rcap = kReadBufInitial;
      rbuf = std::make_unique<char[]>(rcap);
      rpos = rend = 0;
    }
    if (rpos == rend) {
      if (!may_read) return Next::Park;
      rpos = rend = 0;
      ssize_t n;
      do {
        n = ::recv(fd, rbuf.get(), rcap, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::Park;  // woken for nothing
      if (n <= 0) break;
      rend = static_cast<size_t>(n);
    }
    may_read = false;
    {
      std::lock_guard lk(mu);
      idle = false;
    }
    const base::MonoTime read_deadline = deadlineAfter(o.ReadTimeout);

    Request req;
    RequestParser parser(req);
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.MaxHeaderBytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    bool header_ok = false;
    for (;;) {
      error_code ec;
      size_t n = parser.put(boost::asio::const_buffer(rbuf.get() + rpos, rend - rpos), ec);
      rpos += n;
      if (!ec) {
        header_ok = parser.is_header_done();
        if (header_ok) break;
        continue;
      }
      if (ec == http::error::need_more) {
        ssize_t r = fill(read_deadline, limit);
        if (r > 0) continue;
        if (r < 0 && errno == EMSGSIZE) sendRawError("431 Request Header Fields Too Large");
        break;
      }
      if (ec == http::error::header_limit) {
        sendRawError("431 Request Header Fields Too Large");
      } else if (ec == http::error::bad_version) {
        sendRawError("505 HTTP Version Not Supported");
      } else {
        sendRawError("400 Bad Request");
      }
      break;
    }
    if (!header_ok) break;

    if (parser.version != 10 && parser.version != 11) {
      sendRawError("505 HTTP Version Not Supported");
      break;
    }
    req.ProtoMajor = 1;
    req.ProtoMinor = parser.version == 10 ? 0 : 1;
    req.Proto = parser.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    std::string host_override;
    if (!parseTarget(req.Method, req.RequestURI, req, host_override)) {
      sendRawError("400 Bad Request");
      break;
    }
    auto hosts = req.Header.Values("Host");
    if (hosts.size() > 1) {
      sendRawError("400 Bad Request: too many Host headers");
      break;
    }
    if (hosts.empty() && req.ProtoAtLeast(1, 1) && host_override.empty()) {
      sendRawError("400 Bad Request: missing required Host header");
      break;
    }
    if (int refusal = transferCodingRefusal(req.Header)) {
      sendRawError(refusal == StatusNotImplemented ? "501 Not Implemented" : "400 Bad Request");
      break;
    }
    req.Host = host_override.empty() ? std::string(hosts.empty() ? std::string_view() : hosts[0]) : host_override;
    if (parser.chunked()) {
      req.ContentLength = -1;
    } else if (auto cl = parser.content_length()) {
      req.ContentLength = static_cast<int64_t>(*cl);
    }
    req.RemoteAddr = remote;
    bool expect_continue = false;
    if (auto ex = req.Header.Get("Expect"); !ex.empty()) {
      if (EqualFoldASCII(ex, "100-continue") && req.ProtoAtLeast(1, 1)) {
        expect_continue = !parser.is_done();
      } else {
        sendRawError("417 Expectation Failed");
        break;
      }
    }

    BodyReader body(*this, parser, read_deadline, limit);
    body.expectContinue = expect_continue;
    req.Body = &body;
    std::optional<base::MonoTime> write_deadline;
    if (o.WriteTimeout > base::Duration::zero()) write_deadline = base::MonoNow() + o.WriteTimeout;
    ConnWriter w(*this, req, parser.keep_alive(), write_deadline);
    body.setWriter(&w);

    // Derived from the caller's base context directly, not from a server-wide
    // cancellable one: every request registering with one shared parent would
    // serialise on its lock. Close cancels the requests one by one instead.
    auto [ctx, cancel] = base::WithCancel(o.BaseContext);
    {
      std::lock_guard lk(mu);
      this->cancel = cancel;
      if (peer_gone || s.closed.load()) cancel();
    }
    req.SetContext(ctx);

    try {
      s.handler(w, req);
    } catch (const AbortResponse&) {
      w.Abort();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: panic serving %s: %s\n", remote.c_str(), e.what());
      if (!w.WroteHeader()) Error(w, StatusText(StatusInternalServerError), StatusInternalServerError);
      else w.Abort();
    } catch (...) {
      std::fprintf(stderr, "http: panic serving %s: unknown exception\n", remote.c_str());
      if (!w.WroteHeader()) Error(w, StatusText(StatusInternalServerError), StatusInternalServerError);
      else w.Abort();
    }
    {
      std::lock_guard lk(mu);
      this->cancel = base::CancelFunc();
    }
    cancel();
    if (w.aborted()) break;

    // An unread body must be consumed before the next request can be read;
    // a client still waiting for "100 Continue" never sends it, and a large
    // rest is cheaper to drop along with the connection.
    if (!body.done()) {
      if (body.expectContinue && !body.sent100) w.setCloseAfter();
      else if (body.broken() || !body.drain(kMaxDrain)) w.setCloseAfter();
      if (!body.done()) linger_close = true;
    }
    w.finish();
    if (w.aborted() || w.closeAfter()) break;
  }
  return Next::Close;
}

void Server::Impl::connDone(uint64_t id) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    c = std::move(it->second);
    conns.erase(it);
    cv.notify_all();
  }
}

// ---------------------------------------------------------------------------
// The serving pool.

namespace {

// How often the monitor looks at the workers while all of them are busy. A
// worker seen in the same connection twice in a row counts as held up.
constexpr auto kMonitorTick = std::chrono::milliseconds(2);
// Ticks without every worker busy before the monitor sleeps until woken.
constexpr int kMonitorCalmTicks = 50;

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

int64_t monoTicks(base::MonoTime t) { return t.time_since_epoch().count(); }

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

base::Status Server::Impl::startPool() {
  std::lock_guard lk(wmu);
  if (pool_started) return base::Ok();
  pollfd = ::epoll_create1(EPOLL_CLOEXEC);
  stopfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pollfd < 0 || stopfd < 0) return base::Fail(errnoError("epoll", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(pollfd, EPOLL_CTL_ADD, stopfd, &ev) < 0) return base::Fail(errnoError("epoll", errno));
  target = std::max(2, usableCores());
  for (int i = 0; i < target; ++i) {
    if (!spawnWorker() && total.load() == 0) return base::Fail("http: cannot start a serving thread");
  }
  monitor = std::thread([this] { monitorLoop(); });
  pool_started = true;
  return base::Ok();
}

bool Server::Impl::spawnWorker() {
  total.fetch_add(1);
  if (base::TryRunDetached([this] { work(); })) return true;
  total.fetch_sub(1);
  return false;
}

void Server::Impl::stopPool() {
  std::unique_lock lk(wmu);
  if (!pool_started) return;
  if (!stopping) {
    stopping = true;
    monitor_cv.notify_all();
    lk.unlock();
    monitor.join();
    uint64_t one = 1;
    (void)!::write(stopfd, &one, sizeof one);
    lk.lock();
  }
  // A second caller (Shutdown racing Close) waits too: the descriptors the
  // workers wait on are closed only once every worker is gone.
  exit_cv.wait(lk, [&] { return total.load() == 0; });
}

void Server::Impl::work() {
  Worker self;
  {
    std::lock_guard lk(wmu);
    workers.push_back(&self);
  }
  // Held from the moment a worker decides to leave until it is out of the
  // pool, so that stopPool, which waits for total to reach zero, cannot let
  // the server go while a leaving worker still uses it.
  std::unique_lock leaving(wmu, std::defer_lock);
  epoll_event ev{};
  for (;;) {
    waiting.fetch_add(1);
    // One connection at a time: a handler that blocks must not hold up
    // other ready connections taken in the same call.
    int n = ::epoll_wait(pollfd, &ev, 1, -1);
    waiting.fetch_sub(1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "http: epoll_wait: %s\n", std::strerror(errno));
      break;
    }
    if (n == 0) continue;
    auto* raw = static_cast<Conn*>(ev.data.ptr);
    if (raw == nullptr) break;  // the pool is stopping

    self.round.fetch_add(1, std::memory_order_relaxed);
    self.busy.store(true, std::memory_order_relaxed);
    if (busy.fetch_add(1) + 1 >= total.load() && monitor_asleep.exchange(false)) {
      // Every worker is busy: the monitor watches for held-up ones. Taking
      // the lock first means it is already waiting when notified.
      { std::lock_guard lk(wmu); }
      monitor_cv.notify_one();
    }
    // Taking parked_at pairs with its store when the connection was parked:
    // everything the last worker did to the connection is seen here. The
    // idle sweep decides under the connection's lock too, so it never shuts
    // a connection that a worker has taken up.
    {
      std::lock_guard clk(raw->mu);
      raw->parked_at.exchange(0, std::memory_order_acquire);
    }
    // The connection table keeps the connection alive while it is parked,
    // and only the worker that took it up can drop it from there.
    std::shared_ptr<Conn> c = raw->shared_from_this();
    Conn::Next next = Conn::Next::Close;
    try {
      next = c->serve();
    } catch (const std::exception& e) {
      // Out of memory, most likely. The connection must still be closed
      // and forgotten, or Shutdown and Close would wait for it forever.
      std::fprintf(stderr, "http: serving %s: %s\n", c->remote.c_str(), e.what());
      c->reset_on_close = true;
    }
    if (next == Conn::Next::Park) park(c);
    else closeConn(c);
    c.reset();
    busy.fetch_sub(1);
    self.busy.store(false, std::memory_order_relaxed);

    // Workers added for a burst of slow requests leave once enough others
    // are already waiting. total changes only under wmu, so no two leave
    // on the same look and at least target stay.
    if (waiting.load() >= target) {
      leaving.lock();
      if (total.load() > target) break;
      leaving.unlock();
    }
  }
  if (!leaving.owns_lock()) leaving.lock();
  workers.erase(std::find(workers.begin(), workers.end(), &self));
  total.fetch_sub(1);
  exit_cv.notify_all();
}

void Server::Impl::monitorLoop() {
  const base::Duration idle = idleLimit();
  const bool sweeps = idle > base::Duration::zero();
  // Idle connections are closed within an eighth of the limit past it.
  const base::Duration sweep_every = sweeps ? std::clamp<base::Duration>(idle / 8, std::chrono::milliseconds(5),
                                                                            std::chrono::seconds(1))
                                            : base::Duration::zero();
  base::MonoTime next_sweep = base::MonoNow() + sweep_every;
  int calm = 0;
  std::unique_lock lk(wmu);
  while (!stopping) {
    if (calm < kMonitorCalmTicks) {
      monitor_cv.wait_for(lk, kMonitorTick);
    } else {
      monitor_asleep.store(true);
      // A worker that made every worker busy since the last look, before
      // the flag was up, did not wake the monitor: look again before sleeping.
      auto woken = [&] { return stopping || !monitor_asleep.load() || busy.load() >= total.load(); };
      if (sweeps) monitor_cv.wait_until(lk, next_sweep, woken);
      else monitor_cv.wait(lk, woken);
      monitor_asleep.store(false);
      calm = 0;
    }
    if (stopping) break;
    if (busy.load() >= total.load()) {
      calm = 0;
      int held = 0;
      for (Worker* w : workers) {
        uint64_t r = w->round.load(std::memory_order_relaxed);
        if (w->busy.load(std::memory_order_relaxed) && r == w->seen) ++held;
        w->seen = r;
      }
      for (int free = total.load() - held; free < target; ++free) {
        if (!spawnWorker()) break;
      }
    } else {
      ++calm;
      for (Worker* w : workers) w->seen = w->round.load(std::memory_order_relaxed);
    }
    if (sweeps) {
      base::MonoTime now = base::MonoNow();
      if (now >= next_sweep) {
        lk.unlock();
        sweepIdle(now);
        lk.lock();
        next_sweep = now + sweep_every;
      }
    }
  }
}

// Closes connections parked for longer than the idle limit. Only the reading
// side is shut: the worker woken by it finds end-of-file and closes the
// connection as it would any other.
void Server::Impl::sweepIdle(base::MonoTime now) {
  const int64_t cutoff = monoTicks(now - idleLimit());
  std::lock_guard lk(mu);
  for (auto& [id, c] : conns) {
    int64_t p = c->parked_at.load(std::memory_order_relaxed);
    if (p == 0 || p > cutoff) continue;
    std::lock_guard clk(c->mu);
    // Looked at again under the lock that taking a connection up needs: it
    // may have been taken up, served and parked anew since.
    p = c->parked_at.load(std::memory_order_relaxed);
    if (p == 0 || p > cutoff || !c->idle || c->fd < 0) continue;
    // A request that has begun to arrive ends the idle wait even before a
    // worker is free to take it up; from then on the read limit applies.
    // Shutting the reading side now would cut it off after its first piece.
    char b;
    if (::recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
    ::shutdown(c->fd, SHUT_RD);
  }
}

void Server::Impl::park(const std::shared_ptr<Conn>& c, int op) {
  epoll_event ev{};
  // One-shot: a readable connection goes to exactly one worker, and stays
  // out of the set until that worker parks it again.
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = c.get();
  const int fd = c->fd;
  // From this store on, the next worker may own the connection: nothing of
  // it is touched here any more unless arming fails.
  c->parked_at.store(std::max<int64_t>(1, monoTicks(base::MonoNow())), std::memory_order_release);
  if (arm(pollfd, op, fd, &ev) < 0) {
    c->parked_at.store(0, std::memory_order_relaxed);
    // A connection never served is reset rather than closed in order.
    if (op == EPOLL_CTL_ADD) c->reset_on_close = true;
    closeConn(c);
  }
}

void Server::Impl::closeConn(const std::shared_ptr<Conn>& c) {
  ::epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
  ::epoll_ctl(pollfd, EPOLL_CTL_DEL, c->fd, nullptr);
  if (!c->reset_on_close && c->linger_close) lingeringClose(*c);
  if (c->reset_on_close) {
    // Abortive close: the peer gets a reset, never a clean end of body.
    linger lg{1, 0};
    ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  {
    // Shutdown, Close and the idle sweep touch the descriptor under this lock.
    std::lock_guard lk(c->mu);
    ::close(c->fd);
    c->fd = -1;
  }
  connDone(c->id);
}

void Server::Impl::watch() {
  epoll_event evs[64];
  for (;;) {
    int n = ::epoll_wait(epfd, evs, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = evs[i].data.u64;
      if (id == 0) return;  // the stop signal
      std::shared_ptr<Conn> c;
      {
        std::lock_guard lk(mu);
        auto it = conns.find(id);
        if (it != conns.end()) c = it->second;
      }
      if (!c) continue;
      base::CancelFunc cancel;
      {
        std::lock_guard lk(c->mu);
        c->peer_gone = true;
        cancel = c->cancel;
      }
      cancel();
    }
  }
}

// ---------------------------------------------------------------------------

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = std::move(opts);
  if (impl_->opts.MaxConns == 0) impl_->opts.MaxConns = 1;
}

Server::~Server() { Close(); }

base::Status Server::Listen(std::string_view addr) {
  Impl& s = *impl_;
  if (s.lfd >= 0) return base::Fail("http: server already listening");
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
  int fd = -1;
  int err = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 4096) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return base::Failf("listen tcp {}: {}", addr, std::strerror(err));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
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
  s.lfd = fd;
  return base::Ok();
}

std::string Server::Addr() const { return impl_->addr; }
uint16_t Server::Port() const { return impl_->port; }

size_t Server::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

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
  if (s.lfd >= 0) ::shutdown(s.lfd, SHUT_RDWR);  // wakes accept
  s.cv.notify_all();
}
}  // namespace

base::Status Server::Serve() {
  Impl& s = *impl_;
  if (s.lfd < 0) return base::Fail("http: Serve called before Listen");
  {
    std::lock_guard lk(s.mu);
    if (s.serving) return base::Fail("http: server already serving");
    if (s.shutting) return base::Fail(ErrServerClosed);
    s.serving = true;
    s.epfd = ::epoll_create1(EPOLL_CLOEXEC);
    s.evfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(s.epfd, EPOLL_CTL_ADD, s.evfd, &ev);
  }
  s.watcher = std::thread([&s] { s.watch(); });
  if (auto st = s.startPool(); !st) {
    stopAccepting(s);
    {
      std::lock_guard lk(s.mu);
      ::close(s.lfd);
      s.lfd = -1;
      s.cv.notify_all();
    }
    return st;
  }

  base::Error result;
  for (;;) {
    {
      std::unique_lock lk(s.mu);
      s.cv.wait(lk, [&] { return s.shutting.load() || s.conns.size() < s.opts.MaxConns; });
      if (s.shutting.load()) break;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(s.lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (s.shutting.load()) break;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: back off briefly instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      result = errnoError("accept", errno);
      break;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->srv = &s;
    c->fd = fd;
    c->remote = peerName(ss);
    {
      std::lock_guard lk(s.mu);
      // Shutdown and Close go over the connections once: one accepted as
      // they began would wait parked for a request nobody is to serve.
      if (s.shutting.load()) {
        ::close(fd);
        break;
      }
      c->id = s.next_id++;
      s.conns.emplace(c->id, c);
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = c->id;
    ::epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev);
    // The first request is awaited parked, as every later one is.
    s.park(c, EPOLL_CTL_ADD);
  }
  {
    std::lock_guard lk(s.mu);
    ::close(s.lfd);
    s.lfd = -1;
    s.cv.notify_all();
  }
  if (result) return base::Fail(result);
  return base::Fail(ErrServerClosed);
}

void Server::Start() {
  impl_->background = std::thread([this] { (void)Serve(); });
}


base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  stopAccepting(s);
  auto reg = ctx.OnCancel([&s] {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lk(s.mu);
  for (auto& [id, c] : s.conns) {
    std::lock_guard clk(c->mu);
    // Only the reading side: it wakes the idle wait with end-of-file, yet a
    // request whose bytes were already taken in (it raced this shutdown) can
    // still be answered. Shutting both sides would let its handler run with
    // nobody left to hear the reply.
    if (c->idle && c->fd >= 0) ::shutdown(c->fd, SHUT_RD);
  }
  s.cv.wait(lk, [&] { return (s.conns.empty() && (!s.serving || s.lfd < 0)) || ctx.IsDone(); });
  if (!s.conns.empty() || (s.serving && s.lfd >= 0)) return base::Fail(ctx.Err());
  lk.unlock();
  s.stopPool();
  return {};
}

void Server::Close() {
  Impl& s = *impl_;
  if (s.closed.exchange(true)) return;
  stopAccepting(s);
  {
    std::unique_lock lk(s.mu);
    std::vector<base::CancelFunc> cancels;
    for (auto& [id, c] : s.conns) {
      std::lock_guard clk(c->mu);
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
      cancels.push_back(c->cancel);
    }
    lk.unlock();
    for (auto& cancel : cancels) cancel();
    lk.lock();
    s.cv.wait(lk, [&] { return s.conns.empty() && (!s.serving || s.lfd < 0); });
  }
  if (s.background.joinable()) s.background.join();
  s.stopPool();
  if (s.pollfd >= 0) ::close(s.pollfd);
  if (s.stopfd >= 0) ::close(s.stopfd);
  s.pollfd = s.stopfd = -1;
  if (s.watcher.joinable()) {
    uint64_t one = 1;
    (void)!::write(s.evfd, &one, sizeof one);
    s.watcher.join();
  }
  if (s.epfd >= 0) ::close(s.epfd);
  if (s.evfd >= 0) ::close(s.evfd);
  s.epfd = s.evfd = -1;
  if (s.lfd >= 0) {
    ::close(s.lfd);
    s.lfd = -1;
  }
}

}  // namespace tarnwick::net
