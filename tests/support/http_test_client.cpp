/*
 * Speaks HTTP/1.1 to a loopback server over a blocking socket that has send and receive time-outs.
 * RawConn keeps one read buffer, buf_, and pos_ marks its first unread byte. fill appends each
 * recv to the buffer, and readLine, readExact and ReadToEOF consume from pos_, so bytes of a
 * following response that were read early stay buffered for the next ReadResponse. ReadResponse
 * parses the status line and header, then frames the body by chunked coding, by Content-Length or
 * by the connection's close.
 */
#include "support/http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace testsupport {

using tarnwick::base::Fail;
using tarnwick::base::Failf;
using tarnwick::base::Result;
using tarnwick::base::Status;

Result<RawConn> RawConn::Dial(uint16_t port, std::chrono::milliseconds io_timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Failf("connect: {}", std::strerror(e));
  }
  timeval tv{};
  // The time-out is split into whole seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
  tv.tv_sec = io_timeout.count() / 1000;
  tv.tv_usec = (io_timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // With no Nagle delay, each Send reaches the server at once, so tests can deliver a request in
  // separate pieces.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return RawConn(fd);
}

// The moved-from object gets fd -1, so its destructor closes nothing.
RawConn::RawConn(RawConn&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)), pos_(o.pos_) { o.fd_ = -1; }
RawConn& RawConn::operator=(RawConn&& o) noexcept {
  if (this != &o) {
    // Releases this connection's own socket before taking the other's.
    Close();
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    pos_ = o.pos_;
    o.fd_ = -1;
  }
  return *this;
}
RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

Status RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    // send may write only part of data, so the loop resends the rest; MSG_NOSIGNAL turns a write
    // to a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("send: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

ssize_t RawConn::RecvSome(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

Result<size_t> RawConn::fill() {
  // Once every buffered byte is consumed, the buffer starts again empty instead of growing for the
  // life of the connection.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char tmp[16384];
  ssize_t n = RecvSome(tmp);
  // A time-out shows here as an error (EAGAIN); a return of 0 means the server closed.
  if (n < 0) return Failf("recv: {}", std::strerror(errno));
  buf_.append(tmp, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

Result<std::string> RawConn::readLine() {
  for (;;) {
    size_t eol = buf_.find("\r\n", pos_);
    if (eol != std::string::npos) {
      std::string line = buf_.substr(pos_, eol - pos_);
      // The line is returned without its CRLF; a line ended by a bare LF is not a line here.
      pos_ = eol + 2;
      return line;
    }
    auto n = fill();
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail("unexpected EOF");
  }
}

Status RawConn::readExact(size_t n, std::string& out) {
  while (buf_.size() - pos_ < n) {
    auto got = fill();
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail("unexpected EOF");
  }
  // Appends rather than replaces, so chunk after chunk accumulates in one body.
  out.append(buf_, pos_, n);
  pos_ += n;
  return {};
}

namespace {
Status parseFields(RawConn&, std::string_view line, tarnwick::net::Header& h) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Failf("malformed header line {:?}", std::string(line));
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  h.Add(line.substr(0, colon), v);
  return {};
}
}  // namespace

Result<RawResponse> RawConn::ReadResponse(bool no_body) {
  RawResponse r;
  auto status = readLine();
  if (!status) return Fail(status.error());
  r.status_line = *status;
  r.head = *status;
  if (r.status_line.size() < 12 || !r.status_line.starts_with("HTTP/1.")) return Failf("bad status line {:?}", r.status_line);
  // The three status digits sit at offsets 9 to 11: "HTTP/1.1 404 Not Found" gives 404.
  std::from_chars(r.status_line.data() + 9, r.status_line.data() + 12, r.status);
  for (;;) {
    auto line = readLine();
    if (!line) return Fail(line.error());
    if (line->empty()) break;
    r.head += "\r\n" + *line;
    if (auto s = parseFields(*this, *line, r.header); !s) return Fail(s.error());
  }
  // These responses carry no body, so reading on would take the next response's bytes as this
  // one's.
  if (no_body || r.status < 200 || r.status == 204 || r.status == 304) return r;
  if (r.header.Get("Transfer-Encoding") == "chunked") {
    r.chunked = true;
    for (;;) {
      auto line = readLine();
      if (!line) return Fail(line.error());
      size_t size = 0;
      // Sizes are hex, and parsing stops at the first non-hex character, so "1a;ext=x" reads as 26
      // and its extension is ignored.
      auto [p, ec] = std::from_chars(line->data(), line->data() + line->size(), size, 16);
      if (ec != std::errc()) return Failf("bad chunk size line {:?}", *line);
      if (size == 0) break;
      if (auto s = readExact(size, r.body); !s) return Fail(s.error());
      std::string crlf;
      if (auto s = readExact(2, crlf); !s) return Fail(s.error());
      if (crlf != "\r\n") return Fail("missing CRLF after chunk");
    }
    // After the zero-size chunk come trailer fields, up to a blank line.
    for (;;) {
      auto line = readLine();
      if (!line) return Fail(line.error());
      if (line->empty()) break;
      if (auto s = parseFields(*this, *line, r.trailer); !s) return Fail(s.error());
    }
    return r;
  }
  if (auto cl = r.header.Get("Content-Length"); !cl.empty()) {
    size_t n = 0;
    std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (auto s = readExact(n, r.body); !s) return Fail(s.error());
    return r;
  }
  // With neither framing, the body runs to the server's close.
  auto rest = ReadToEOF();
  if (!rest) return Fail(rest.error());
  r.body = *rest;
  return r;
}

Result<std::string> RawConn::ReadToEOF() {
  for (;;) {
    auto n = fill();
    if (!n) return Fail(n.error());
    if (*n == 0) break;
  }
  std::string out = buf_.substr(pos_);
  pos_ = buf_.size();
  return out;
}

bool RawConn::Closed() {
  // Buffered bytes are dropped, as are any still arriving, one at a time.
  buf_.clear();
  pos_ = 0;
  char c;
  for (;;) {
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    // EAGAIN means the read time-out passed with the socket still open; any other error, such as a
    // reset, counts as closed.
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    continue;
  }
}

std::string SimpleRequest(std::string_view method, std::string_view target, std::string_view extra_headers) {
  std::string s;
  // Each line of extra_headers must end in CRLF; the CRLF appended last ends the head.
  s.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: t\r\n");
  s.append(extra_headers);
  s.append("\r\n");
  return s;
}

}  // namespace testsupport
