#include "net/curl_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <span>
#include <list>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "net/buffered_body.h"
#include "net/ip.h"
#include "net/status.h"

namespace tarnwick::net {

namespace {

std::string lowerFirstLetter(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool validHeaderValue(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u == '\r' || u == '\n' || u == 0) return false;
  }
  return true;
}


void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace

// ---- the transport's shared state ----

struct CurlTransport::Impl {
  CurlTransportOptions opts;
  CURLSH* share = nullptr;
  std::mutex share_mu[CURL_LOCK_DATA_LAST];

  struct Idle {
    CURLM* multi;
    std::string key;
    base::MonoTime since;
    curl_socket_t sock;  // the socket of the connection it last used
  };
  std::mutex pool_mu;
  std::list<Idle> idle;  // most recently returned first

  explicit Impl(CurlTransportOptions o) : opts(std::move(o)) {
    globalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    closeIdle();
    curl_share_cleanup(share);
  }

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_mu[data].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->share_mu[data].unlock(); }

  // An idle multi handle that last talked to key, or a new one; reused
  // says which, and sock is the socket it last used.
  CURLM* take(const std::string& key, bool& reused, curl_socket_t& sock) {
    reused = false;
    sock = CURL_SOCKET_BAD;
    std::vector<CURLM*> expired;
    CURLM* found = nullptr;
    {
      std::lock_guard lk(pool_mu);
      base::MonoTime cutoff = base::MonoNow() - opts.IdleConnTimeout;
      for (auto it = idle.begin(); it != idle.end();) {
        if (it->since < cutoff) {
          expired.push_back(it->multi);
          it = idle.erase(it);
        } else if (!found && it->key == key) {
          found = it->multi;
          sock = it->sock;
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (CURLM* m : expired) curl_multi_cleanup(m);
    reused = found != nullptr;
    if (found) return found;
    CURLM* m = curl_multi_init();
    // One exchange at a time: one live connection, plus one being replaced.
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 2L);
    return m;
  }

  void put(CURLM* multi, const std::string& key, curl_socket_t sock) {
    std::vector<CURLM*> evicted;
    {
      std::lock_guard lk(pool_mu);
      idle.push_front(Idle{multi, key, base::MonoNow(), sock});
      size_t same = 0;
      for (auto it = idle.begin(); it != idle.end();) {
        if (it->key == key && ++same > opts.MaxIdleConnsPerHost) {
          evicted.push_back(it->multi);
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      while (idle.size() > opts.MaxIdleConns) {
        evicted.push_back(idle.back().multi);
        idle.pop_back();
      }
    }
    for (CURLM* m : evicted) curl_multi_cleanup(m);
  }

  void closeIdle() {
    std::list<Idle> all;
    {
      std::lock_guard lk(pool_mu);
      all.swap(idle);
    }
    for (Idle& i : all) curl_multi_cleanup(i.multi);
  }
};

namespace {

// One request/response exchange: the easy handle, its multi handle, the
// parsed response head and the unread body bytes. Owned by RoundTrip until
// the headers are in, then by the body reader.
struct Exchange {
  std::shared_ptr<CurlTransport::Impl> impl;
  std::string method;
  std::string url;
  std::string key;
  base::Context ctx;
  base::CancelRegistration cancel_reg;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string conn_host;  // where the TCP connection goes (the proxy, if any)
  std::string conn_port;
  // The guard's last refusal, and whether the last socket curl asked for was
  // refused (then a failed connect is reported as that refusal).
  base::Error refusal;
  bool last_refused = false;
  // Name lookups: curl asked to resolve conn_host for a new connection
  // (needs_lookup), and whether curl has been pinned to our addresses.
  bool needs_lookup = false;
  bool pinned = false;
  bool body_started = false;  // a byte of the request body went to curl

  // Request body.
  base::ReadCloserPtr req_body;
  base::Error req_body_err;      // a failed read of the request body
  base::Error req_body_pending;  // an error that came with the last bytes
  bool upload = false;
  bool upload_done = false;

  // Response head.
  int status = 0;
  std::string proto;
  std::string reason;
  net::Header header;
  net::Header trailer;  // handed to the Response once the body reaches EOF
  bool headers_done = false;
  std::string last_field;  // for obsolete line folding

  // Response body.
  size_t buffer_limit = 64 * 1024;
  std::string buf;
  size_t buf_off = 0;
  // A reader's own buffer, while a Read waits on an empty buf: body bytes
  // go straight there, and only what does not fit goes to buf.
  std::span<char> direct;
  size_t direct_got = 0;
  bool paused = false;
  int64_t received = 0;
  int64_t content_length = -1;
  bool no_body = false;

  // Completion.
  bool done = false;
  CURLcode result = CURLE_OK;

  // Connection set-up, when the handshake has a limit of its own: the TCP
  // connect is bounded from started, the handshake from when TCP came up.
  // The sockets opened for this exchange, with the peer each was opened
  // for, tell when a TCP connection is up.
  struct openedSocket {
    curl_socket_t fd;
    IPAddr ip;
    uint16_t port;
  };
  std::vector<openedSocket> opened;
  // The socket of the connection this exchange uses: the multi handle's
  // last one, until curl opens another.
  curl_socket_t sock = CURL_SOCKET_BAD;
  base::MonoTime started{};
  bool tcp_up = false;
  std::optional<base::MonoTime> handshake_deadline;
  bool connection_ready = false;
  // Header time-out: armed once the request has been sent.
  std::optional<base::MonoTime> header_deadline;
  // When bytes last moved (either way), for the stall limit.
  base::MonoTime last_progress{};

  ~Exchange() { release(); }

  size_t unread() const { return buf.size() - buf_off; }

  void release() {
    cancel_reg.Reset();
    if (easy) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (headers) curl_slist_free_all(headers);
    if (resolve) curl_slist_free_all(resolve);
    headers = resolve = nullptr;
    if (req_body) {
      req_body->Close();
      req_body.reset();
    }
    if (multi) {
      impl->put(multi, key, sock);
      multi = nullptr;
    }
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t len = size * n;
    if (x->unread() >= x->buffer_limit) {
      x->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (x->buf_off == x->buf.size()) {
      x->buf.clear();
      x->buf_off = 0;
    }
    const size_t straight = std::min(len, x->direct.size() - x->direct_got);
    if (straight > 0) {
      std::memcpy(x->direct.data() + x->direct_got, p, straight);
      x->direct_got += straight;
    }
    x->buf.append(p + straight, len - straight);
    x->received += static_cast<int64_t>(len);
    x->last_progress = base::MonoNow();
    return len;
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t len = size * n;
    x->last_progress = base::MonoNow();
    x->headerLine(std::string_view(p, len));
    return len;
  }

  // Many servers write a response's head and its body in two writes with
  // Nagle's algorithm on: the body then waits until the head is
  // acknowledged. On a kept-alive connection the kernel delays that
  // acknowledgement (40 ms on Linux) hoping to carry it on the next request,
  // and every response would pay the delay; acknowledging the head at once
  // lets the body follow it.
  void ackHeadNow() {
#ifdef TCP_QUICKACK
    if (sock == CURL_SOCKET_BAD) return;
    int one = 1;
    (void)::setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
  }

  // Notes each socket curl connects with: curl names a connection's socket
  // only once its transfer is done, and the guard's own callback runs only
  // when there is a guard.
  static int onSockopt(void* user, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Exchange*>(user)->sock = fd;
    return CURL_SOCKOPT_OK;
  }

  void headerLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!headers_done && line.substr(0, 5) == "HTTP/") {
      // A new status line: an interim 1xx response before it is forgotten.
      size_t sp = line.find(' ');
      std::string_view version = line.substr(0, sp);
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      proto = version == "HTTP/2" ? "HTTP/2.0" : std::string(version);
      status = 0;
      size_t i = 0;
      while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i]))) status = status * 10 + (rest[i++] - '0');
      reason = std::string(TrimOWS(rest.substr(i)));
      header.clear();
      last_field.clear();
      return;
    }
    if (line.empty()) {
      if (!headers_done && status >= 200) {
        headers_done = true;
        ackHeadNow();
      }
      return;
    }
    net::Header& into = headers_done ? trailer : header;
    if ((line.front() == ' ' || line.front() == '\t') && !last_field.empty()) {
      // A folded continuation of the previous field's value.
      auto vals = into.Values(last_field);
      if (!vals.empty()) {
        std::string joined = std::string(vals.back()) + " " + std::string(TrimOWS(line));
        // Rebuild the last value: Header keeps values in order, so drop and re-add.
        std::vector<std::string> keep(vals.begin(), vals.end());
        keep.back() = joined;
        into.Del(last_field);
        for (auto& v : keep) into.Add(last_field, v);
      }
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return;
    std::string_view name = line.substr(0, colon);
    if (name.back() == ' ' || name.back() == '\t') return;  // "Name :" is malformed; drop it
    into.Add(name, TrimOWS(line.substr(colon + 1)));
    last_field = std::string(name);
  }

  static size_t onRead(char* p, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    if (!x->req_body || x->upload_done) return 0;
    if (x->req_body_pending) {
      x->req_body_err = x->req_body_pending;
      return CURL_READFUNC_ABORT;
    }
    std::span<char> out(p, size * n);
    for (int empty_reads = 0; empty_reads < 100; ++empty_reads) {
      base::IOResult r = x->req_body->Read(out);
      if (r.n > 0) {
        x->body_started = true;
        x->last_progress = base::MonoNow();
        if (r.err && base::Is(r.err, base::ErrEOF)) {
          x->armHeaderDeadlineAfterUpload();
        } else if (r.err) {
          x->req_body_pending = r.err;
        }
        return r.n;
      }
      if (r.err) {
        if (base::Is(r.err, base::ErrEOF)) {
          x->armHeaderDeadlineAfterUpload();
          return 0;
        }
        x->req_body_err = r.err;
        return CURL_READFUNC_ABORT;
      }
    }
    x->req_body_err = base::Error::New("request body reader returned no data and no error");
    return CURL_READFUNC_ABORT;
  }

  void armHeaderDeadlineAfterUpload() {
    upload_done = true;
    if (impl->opts.ResponseHeaderTimeout > base::Duration::zero() && !header_deadline) {
      header_deadline = base::MonoNow() + impl->opts.ResponseHeaderTimeout;
    }
  }

  // Every socket curl connects with is opened here, with the address it is
  // about to connect to, so the guard judges the address actually used.
  static curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
    auto* x = static_cast<Exchange*>(user);
    const DialGuard& guard = x->impl->opts.Guard;
    std::optional<IPAddr> ip = IPFromSockaddr(&addr->addr);
    uint16_t port = portOf(&addr->addr);
    if (guard && purpose == CURLSOCKTYPE_IPCXN) {
      base::Status ok = ip ? guard(x->conn_host, *ip, port) : base::Fail("refusing a connection of an unknown address family");
      if (!ok) {
        x->refusal = ok.error();
        x->last_refused = true;
        return CURL_SOCKET_BAD;
      }
    }
    x->last_refused = false;
    curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd != CURL_SOCKET_BAD && ip && purpose == CURLSOCKTYPE_IPCXN) x->opened.push_back({fd, *ip, port});
    return fd;
  }

  static uint16_t portOf(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    return 0;
  }

  // Whether one of the sockets opened for this exchange is connected to
  // the peer it was opened for. curl reports its connect time only once
  // the TLS handshake is over too, so the socket itself is asked. The peer
  // is compared as well: a socket curl gave up on may be closed and its
  // number reused elsewhere.
  bool tcpConnected() const {
    for (const openedSocket& o : opened) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(o.fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
      std::optional<IPAddr> ip = IPFromSockaddr(&peer);
      if (ip && *ip == o.ip && portOf(reinterpret_cast<const sockaddr*>(&peer)) == o.port) return true;
    }
    return false;
  }

  // curl is about to resolve a name for a new connection. Until we have
  // pinned our own addresses the transfer stops here, before anything is
  // sent, so RoundTrip can look the name up and start it again. A name we
  // did not pin (a SOCKS target), or a connection curl opens anew after
  // part of the request body went out (starting again would lose it), is
  // left to curl; the guard still judges the address it connects to.
  static int onResolverStart(void*, void*, void* user) {
    auto* x = static_cast<Exchange*>(user);
    if (x->pinned || x->body_started) return 0;
    x->needs_lookup = true;
    return 1;
  }

  // Makes the easy handle ready to run again after onResolverStart stopped
  // it: nothing of the response or the connection has been seen.
  void restartPinned(const std::string& pin) {
    curl_multi_remove_handle(multi, easy);
    needs_lookup = false;
    pinned = true;
    done = false;
    result = CURLE_OK;
    errbuf[0] = 0;
    last_refused = false;
    opened.clear();
    tcp_up = false;
    handshake_deadline.reset();
    connection_ready = false;
    if (resolve) curl_slist_free_all(resolve);
    resolve = curl_slist_append(nullptr, pin.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(user);
    return x->ctx.IsDone() ? 1 : 0;
  }

  // Without a request body the header clock starts once curl has begun
  // sending the request, so connecting does not count against it.
  void maybeArmHeaderDeadline() {
    if (header_deadline || impl->opts.ResponseHeaderTimeout <= base::Duration::zero()) return;
    if (upload) return;  // armed when the body has been read
    curl_off_t pre = 0;
    if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
      header_deadline = base::MonoNow() + impl->opts.ResponseHeaderTimeout;
    }
  }

  // curl has one limit for the TCP connect and the TLS handshake together;
  // to bound them apart we watch the phases: no connected socket yet means
  // TCP is still connecting, a connected one without curl's pre-transfer
  // time means the handshake (or a proxy's tunnel) is under way. Once the
  // pre-transfer time is set the connection is ready, or was reused, and
  // neither limit applies any more. Returns the moment to look again.
  base::Result<std::optional<base::MonoTime>> checkConnectionPhase(base::MonoTime now) {
    const base::Duration tls = impl->opts.TLSHandshakeTimeout;
    if (connection_ready || tls <= base::Duration::zero()) return std::optional<base::MonoTime>();
    curl_off_t pre = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (pre > 0) {
      connection_ready = true;
      opened.clear();
      return std::optional<base::MonoTime>();
    }
    if (!tcp_up) tcp_up = tcpConnected();
    if (!tcp_up) {
      const base::Duration dial = impl->opts.ConnectTimeout;
      if (dial <= base::Duration::zero()) return std::optional<base::MonoTime>();
      if (now >= started + dial) return base::Fail(dialTimeout());
      return std::optional<base::MonoTime>(started + dial);
    }
    if (!handshake_deadline) handshake_deadline = now + tls;
    if (now >= *handshake_deadline) return base::Fail(ErrTLSHandshakeTimeout);
    return handshake_deadline;
  }

  base::Error dialTimeout() const {
    std::string addr = conn_host.find(':') != std::string::npos ? "[" + conn_host + "]" : conn_host;
    return base::Errorf("dial tcp {}:{}: {}", addr, conn_port, ErrIOTimeout);
  }

  // Runs the transfer until ready() holds, the transfer ends, the context is
  // done, the header deadline passes or nothing moves for the stall limit.
  template <typename Ready>
  base::Status drive(Ready ready, bool header_phase) {
    const base::Duration stall = impl->opts.StallTimeout;
    // The stall clock runs only while someone waits: a paused transfer whose
    // reader was busy elsewhere has not stalled.
    last_progress = base::MonoNow();
    for (;;) {
      if (ctx.IsDone()) return base::Fail(ctx.Err());
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return base::Failf("curl: {}", curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready() || done) return base::Ok();
      if (ctx.IsDone()) return base::Fail(ctx.Err());
      auto now = base::MonoNow();
      int64_t timeout_ms = 1000;  // curl shortens this for its own timers
      auto shorten = [&](base::MonoTime until) {
        timeout_ms = std::min<int64_t>(timeout_ms, std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
      };
      if (stall > base::Duration::zero()) {
        if (now - last_progress >= stall) {
          return base::Failf("{}: nothing received for {}", ErrTransferStalled, base::FormatDuration(stall));
        }
        shorten(last_progress + stall);
      }
      if (header_phase) {
        auto look = checkConnectionPhase(now);
        if (!look) return base::Fail(look.error());
        if (*look) shorten(**look);
      }
      if (header_phase && impl->opts.ResponseHeaderTimeout > base::Duration::zero()) {
        maybeArmHeaderDeadline();
        if (header_deadline) {
          if (now >= *header_deadline) return base::Fail(ErrResponseHeaderTimeout);
          shorten(*header_deadline);
        } else if (!upload) {
          // Look again soon for the moment the request goes out.
          timeout_ms = std::min<int64_t>(timeout_ms, 10);
        }
      }
      mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout_ms), nullptr);
      if (mc != CURLM_OK) return base::Failf("curl: {}", curl_multi_strerror(mc));
    }
  }

  // The error for a transfer that curl ended with a failure.
  base::Error transferError() const {
    if (result == CURLE_ABORTED_BY_CALLBACK && ctx.IsDone()) return ctx.Err();
    if ((result == CURLE_READ_ERROR || result == CURLE_ABORTED_BY_CALLBACK) && req_body_err) {
      return base::Errorf("reading request body: {}", req_body_err);
    }
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    long os_errno = 0;
    if (easy) curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    if ((result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_PROXY) && last_refused) return refusal;
    switch (result) {
      case CURLE_COULDNT_CONNECT: {
        char* ip = nullptr;
        if (easy) curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
        std::string addr = ip && *ip ? std::string(ip) : conn_host;
        if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
        std::string why = os_errno ? lowerFirstLetter(std::strerror(static_cast<int>(os_errno))) : detail;
        return base::Error::New(fmt::format("dial tcp {}:{}: connect: {}", addr, conn_port, why));
      }
      case CURLE_OPERATION_TIMEDOUT:
        return dialTimeout();
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: {
        DNSError d{conn_host, "no such host", true, false, false};
        return base::Error::WithPayload(fmt::format("dial tcp: lookup {}: {}", conn_host, d.Err), d, {ErrNameResolution});
      }
      case CURLE_PARTIAL_FILE:
        return base::Errorf("{}: {}", base::ErrUnexpectedEOF, detail);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
        return base::Error::New(fmt::format("tls: {}", detail));
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        if (os_errno) return base::Error::New(fmt::format("{}: {}", detail, lowerFirstLetter(std::strerror(static_cast<int>(os_errno)))));
        return base::Error::New(detail);
      default:
        return base::Error::New(detail);
    }
  }

  // What Read reports once the transfer is over and the buffer is drained.
  base::Error endOfBody() const {
    if (result != CURLE_OK) {
      base::Error e = transferError();
      // A connection that broke mid-body is a short body, whatever curl calls it.
      if ((result == CURLE_RECV_ERROR || result == CURLE_HTTP2_STREAM || result == CURLE_HTTP2 ||
           result == CURLE_GOT_NOTHING) &&
          !base::Is(e, base::ErrUnexpectedEOF)) {
        return base::Errorf("{}: {}", base::ErrUnexpectedEOF, e.Message());
      }
      return e;
    }
    if (!no_body && content_length >= 0 && received < content_length) {
      return base::Errorf("{}: body ended after {} of {} bytes", base::ErrUnexpectedEOF, received, content_length);
    }
    return base::ErrEOF;
  }
};

// The response body: reading it drives the transfer.
class curlBody : public base::ReadCloser, public BufferedBody {
  static constexpr size_t kDirectReadFrom = 64 * 1024;

 public:
  curlBody(std::unique_ptr<Exchange> x, std::shared_ptr<net::Header> trailer)
      : x_(std::move(x)), trailer_(std::move(trailer)) {}
  ~curlBody() override { Close(); }

  base::IOResult Read(std::span<char> out) override {
    if (out.empty()) return {};
    // A large read with nothing buffered takes the bytes straight from
    // curl: reading a 20 MB packument, which a cold herd waits on, copied
    // every byte twice on the way.
    if (x_ && out.size() >= kDirectReadFrom && x_->unread() == 0 && !err_ && !x_->done && !x_->paused &&
        !x_->ctx.IsDone()) {
      x_->direct = out;
      x_->direct_got = 0;
      base::Status s = x_->drive([this] { return x_->direct_got > 0 || x_->unread() > 0 || x_->paused; }, false);
      const size_t got = x_->direct_got;
      x_->direct = {};
      x_->direct_got = 0;
      if (!s) err_ = s.error();
      if (got > 0) return {got, {}};
    }
    auto [have, err] = Peek();
    if (have.empty()) return {0, err};
    const size_t n = std::min(out.size(), have.size());
    std::memcpy(out.data(), have.data(), n);
    Consume(n);
    return {n, {}};
  }

  std::pair<std::string_view, base::Error> Peek() override {
    if (!x_) return {{}, base::Error::New("http: read on closed response body")};
    for (;;) {
      if (x_->unread() > 0) return {std::string_view(x_->buf).substr(x_->buf_off), {}};
      if (err_) return {{}, err_};
      if (x_->done) {
        err_ = x_->endOfBody();
        if (base::Is(err_, base::ErrEOF)) *trailer_ = std::move(x_->trailer);
        // The connection goes back to the pool now, not only at Close.
        x_->release();
        continue;
      }
      if (x_->ctx.IsDone()) {
        err_ = x_->ctx.Err();
        continue;
      }
      if (x_->paused) {
        x_->paused = false;
        curl_easy_pause(x_->easy, CURLPAUSE_CONT);
        continue;  // unpausing may have delivered bytes at once
      }
      if (base::Status s = x_->drive([this] { return x_->unread() > 0 || x_->paused; }, false); !s) err_ = s.error();
    }
  }

  void Consume(size_t n) override {
    if (!x_) return;
    x_->buf_off += std::min(n, x_->unread());
    if (x_->buf_off == x_->buf.size()) {
      x_->buf.clear();
      x_->buf_off = 0;
    }
  }

  base::Status Close() override {
    if (!x_) return {};
    x_.reset();  // an unfinished transfer closes its connection
    return {};
  }

 private:
  std::unique_ptr<Exchange> x_;
  std::shared_ptr<net::Header> trailer_;
  base::Error err_;
};

std::string originKey(const detail::TargetURL& t, const std::optional<std::string>& proxy) {
  return fmt::format("{}://{}:{}|{}", t.scheme, t.host, t.PortOrDefault(), proxy.value_or(""));
}

}  // namespace

CurlTransport::CurlTransport(CurlTransportOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

CurlTransport::~CurlTransport() = default;

void CurlTransport::CloseIdleConnections() { impl_->closeIdle(); }

const CurlTransportOptions& CurlTransport::Options() const { return impl_->opts; }

namespace {

// Resolves the host that curl is about to connect to through the cache,
// waiting no longer than the request's context and the connect time-out
// allow; returns the CURLOPT_RESOLVE entry that pins curl to those
// addresses. The guard does not look here: it sees each address as curl
// opens its socket.
base::Result<std::string> lookupPin(const CurlTransportOptions& opts, const base::Context& ctx,
                                    const std::string& host, const std::string& port) {
  const std::shared_ptr<DNSCache>& dns = opts.DNS ? opts.DNS : SharedDNSCache();
  base::Context bounded = ctx;
  base::CancelFunc cancel;
  if (opts.ConnectTimeout > base::Duration::zero()) std::tie(bounded, cancel) = base::WithTimeout(ctx, opts.ConnectTimeout);
  auto addrs = dns->Lookup(bounded, host);
  cancel();
  if (!addrs) {
    if (base::Error e = ctx.Err()) return base::Fail(e);
    base::Error cause = addrs.error();
    if (!base::Is(cause, ErrNameResolution)) {
      // The connect time-out ran out while the lookup was still going.
      DNSError d{host, "i/o timeout", false, false, true};
      cause = base::Error::WithPayload(fmt::format("lookup {}: {}", host, d.Err), d, {ErrNameResolution});
    }
    // The system resolver's failures read as a dial's; a resolver of the
    // caller's own speaks for itself.
    if (!base::As<DNSError>(cause)) return base::Fail(cause);
    return base::Fail(base::WrapMany(fmt::format("dial tcp: {}", cause.Message()), {cause}));
  }
  std::string entry = fmt::format("{}:{}:", host, port);
  bool any = false;
  for (const std::string& a : *addrs) {
    auto ip = ParseIP(a);
    if (!ip) continue;
    if (any) entry.push_back(',');
    std::string text = FormatIP(*ip);
    entry += text.find(':') != std::string::npos ? "[" + text + "]" : text;
    any = true;
  }
  if (!any) {
    DNSError d{host, "no such host", true, false, false};
    return base::Fail(base::Error::WithPayload(fmt::format("dial tcp: lookup {}: {}", host, d.Err), d, {ErrNameResolution}));
  }
  return entry;
}

}  // namespace

base::Result<Response> CurlTransport::RoundTrip(ClientRequest& req) {
  auto x = std::make_unique<Exchange>();
  x->impl = impl_;
  x->req_body = std::move(req.Body);
  x->method = req.Method.empty() ? "GET" : req.Method;
  x->url = req.URL;
  x->ctx = req.Context;
  x->buffer_limit = std::max<size_t>(impl_->opts.BodyBufferSize, 1);
  const size_t* bulk = req.Context.Value(BulkBodyBufferKey);
  if (bulk != nullptr) {
    x->buffer_limit = std::max(x->buffer_limit, std::min(*bulk, kMaxBulkBodyBuffer));
  }
  auto fail = [&](const base::Error& e) { return base::Fail(NewURLError(x->method, x->url, e)); };

  if (base::Error e = x->ctx.Err()) return fail(e);
  if (!IsToken(x->method)) {
    return fail(base::Errorf("invalid method {}", base::Quote(x->method)));
  }
  auto target = detail::parseTargetURL(x->url);
  if (!target) return fail(target.error());
  if (target->scheme != "http" && target->scheme != "https") {
    return fail(base::Errorf("unsupported protocol scheme {}", base::Quote(target->scheme)));
  }
  if (target->host.empty()) return fail(base::Error::New("no Host in request URL"));
  for (const auto& [name, value] : req.Header.Fields()) {
    if (!IsToken(name)) {
      return fail(base::Errorf("invalid header field name {}", base::Quote(name)));
    }
    if (!validHeaderValue(value)) return fail(base::Errorf("invalid header field value for {}", base::Quote(name)));
  }

  std::optional<std::string> proxy;
  if (impl_->opts.Proxy) {
    auto p = impl_->opts.Proxy(req);
    if (!p) return fail(p.error());
    proxy = std::move(*p);
  }
  if (proxy) {
    auto pu = detail::parseTargetURL(*proxy);
    if (!pu || pu->host.empty()) return fail(base::Errorf("invalid proxy URL {}", base::Quote(*proxy)));
    std::string def = pu->scheme == "https" ? "443" : pu->scheme == "http" ? "80" : "1080";
    x->conn_host = pu->host;
    x->conn_port = pu->port.empty() ? def : pu->port;
    // curl's default proxy port is 1080 whatever the scheme; name it.
    std::string host = pu->host.find(':') != std::string::npos ? "[" + pu->host + "]" : pu->host;
    proxy = fmt::format("{}://{}{}{}:{}", pu->scheme, pu->userinfo, pu->userinfo.empty() ? "" : "@", host, x->conn_port);
  } else {
    x->conn_host = target->host;
    x->conn_port = target->PortOrDefault();
  }
  x->key = originKey(*target, proxy);
  // curl reads an address literal itself; the guard judges it all the same.
  x->pinned = ParseIP(x->conn_host).has_value();

  CURL* e = curl_easy_init();
  if (!e) return fail(base::Error::New("curl: cannot create a transfer"));
  x->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, x->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x->errbuf);
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   impl_->opts.EnableHTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // With a handshake limit of its own, curl's single limit only backs up
  // the two that drive() enforces apart.
  base::Duration connect_limit = impl_->opts.ConnectTimeout;
  if (impl_->opts.TLSHandshakeTimeout > base::Duration::zero() && connect_limit > base::Duration::zero()) {
    connect_limit += impl_->opts.TLSHandshakeTimeout;
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(connect_limit).count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(impl_->opts.IdleConnTimeout).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Our own proxy choice only: an explicit empty proxy and no-proxy list keep
  // curl from consulting the environment itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!impl_->opts.CAFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, impl_->opts.CAFile.c_str());
    if (proxy) curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, impl_->opts.CAFile.c_str());
  }
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &Exchange::onResolverStart);
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, x.get());
  if (impl_->opts.Guard || impl_->opts.TLSHandshakeTimeout > base::Duration::zero()) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, x.get());
  }
  if (bulk != nullptr) {
    // curl reads the socket into a buffer of this size; its default is 16 KiB.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::clamp<size_t>(*bulk, CURL_MAX_WRITE_SIZE, kMaxBulkBodyBuffer)));
  }
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Exchange::onSockopt);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, x.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, x.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, x.get());
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, x.get());

  const std::string& m = x->method;
  bool has_body = x->req_body != nullptr;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    x->no_body = true;
    if (has_body) {
      x->req_body->Close();
      x->req_body.reset();
      has_body = false;
    }
  } else if (has_body || m == "POST" || m == "PUT" || m == "PATCH") {
    // Methods that carry a body always say how long it is, even when empty.
    x->upload = true;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, x.get());
    curl_off_t size = has_body ? static_cast<curl_off_t>(req.ContentLength < 0 ? -1 : req.ContentLength) : 0;
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Request headers. curl's own defaults that we do not want are removed;
  // framing headers are curl's business.
  bool has_accept = false, has_expect = false;
  for (const auto& [name, value] : req.Header.Fields()) {
    if (base::EqualFoldASCII(name, "Content-Length") || base::EqualFoldASCII(name, "Transfer-Encoding")) continue;
    if (base::EqualFoldASCII(name, "Accept")) has_accept = true;
    if (base::EqualFoldASCII(name, "Expect")) has_expect = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    x->headers = curl_slist_append(x->headers, line.c_str());
  }
  if (!has_accept) x->headers = curl_slist_append(x->headers, "Accept:");
  if (!has_expect) x->headers = curl_slist_append(x->headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x->headers);

  bool reused = false;
  x->multi = impl_->take(x->key, reused, x->sock);
  if (reused && !x->pinned) {
    // The addresses an earlier exchange pinned in this handle may be old
    // by now: a new connection, if one is needed, asks the cache again.
    std::string unpin = fmt::format("-{}:{}", x->conn_host, x->conn_port);
    x->resolve = curl_slist_append(nullptr, unpin.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, x->resolve);
  }
  if (CURLMcode mc = curl_multi_add_handle(x->multi, e); mc != CURLM_OK) {
    return fail(base::Error::New(fmt::format("curl: {}", curl_multi_strerror(mc))));
  }
  CURLM* multi = x->multi;
  x->cancel_reg = x->ctx.OnCancel([multi] { curl_multi_wakeup(multi); });

  Exchange* xp = x.get();
  x->started = base::MonoNow();
  if (base::Status s = x->drive([xp] { return xp->headers_done; }, true); !s) return fail(s.error());
  if (x->done && x->needs_lookup) {
    auto pin = lookupPin(impl_->opts, x->ctx, x->conn_host, x->conn_port);
    if (!pin) return fail(pin.error());
    x->restartPinned(*pin);
    if (CURLMcode mc = curl_multi_add_handle(x->multi, e); mc != CURLM_OK) {
      return fail(base::Error::New(fmt::format("curl: {}", curl_multi_strerror(mc))));
    }
    x->started = base::MonoNow();
    if (base::Status s = x->drive([xp] { return xp->headers_done; }, true); !s) return fail(s.error());
  }
  if (!x->headers_done) {
    // The transfer ended before a complete response head.
    if (x->result != CURLE_OK) return fail(x->transferError());
    return fail(base::Error::New("server closed the connection before sending a response"));
  }

  Response resp;
  resp.URL = x->url;
  resp.StatusCode = x->status;
  std::string_view reason = x->reason.empty() ? StatusText(x->status) : std::string_view(x->reason);
  resp.Status = reason.empty() ? std::to_string(x->status) : fmt::format("{} {}", x->status, reason);
  resp.Proto = x->proto;
  resp.Header = x->header;
  if (x->status == 204 || x->status == 304 || (x->status >= 100 && x->status < 200)) {
    x->no_body = true;
    resp.ContentLength = 0;
  } else if (!x->header.Get("Transfer-Encoding").empty() && !base::EqualFoldASCII(x->header.Get("Transfer-Encoding"), "identity")) {
    resp.ContentLength = -1;
  } else if (auto cl = x->header.Get("Content-Length"); !cl.empty()) {
    int64_t v = 0;
    bool ok = cl.size() <= 18;
    for (char c : cl) ok = ok && std::isdigit(static_cast<unsigned char>(c)) && ((v = v * 10 + (c - '0')), true);
    resp.ContentLength = ok ? v : -1;
    if (ok && !x->no_body) x->content_length = v;
  }
  if (x->no_body && x->status != 204 && x->status != 304) {
    // HEAD: the length describes the resource, there is no body to expect.
    x->content_length = -1;
  }
  resp.Body = std::make_unique<curlBody>(std::move(x), resp.Trailer);
  return resp;
}

std::shared_ptr<RoundTripper> DefaultTransport() {
  static const std::shared_ptr<RoundTripper> t = std::make_shared<CurlTransport>();
  return t;
}

}  // namespace tarnwick::net
