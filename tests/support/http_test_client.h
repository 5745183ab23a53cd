#pragma once
// A raw-socket HTTP/1.1 client for wire-level tests: it sends exactly the
// bytes it is given and reads responses by their framing, keeping the raw
// head so tests can check what was actually sent.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/header.h"

namespace testsupport {

struct RawResponse {
  int status = 0;
  std::string status_line;
  std::string head;  // status line and header lines as received, without the blank line
  tarnwick::net::Header header;
  std::string body;
  tarnwick::net::Header trailer;
  bool chunked = false;
};

class RawConn {
 public:
  // Connects to 127.0.0.1:port. Reads give up after io_timeout, so a broken
  // server fails a test instead of hanging it.
  static tarnwick::base::Result<RawConn> Dial(uint16_t port, std::chrono::milliseconds io_timeout = std::chrono::seconds(10));
  RawConn(RawConn&& o) noexcept;
  RawConn& operator=(RawConn&& o) noexcept;
  ~RawConn();

  tarnwick::base::Status Send(std::string_view data);
  // Reads one response; no_body for a reply to HEAD.
  tarnwick::base::Result<RawResponse> ReadResponse(bool no_body = false);
  // Reads until the server closes. An error when the connection was reset
  // (or timed out) instead of ending cleanly.
  tarnwick::base::Result<std::string> ReadToEOF();
  // Discards anything unread and reports whether the server then closes the
  // connection (EOF or reset) rather than leaving it open.
  bool Closed();
  void ShutdownWrite();
  void Close();
  int fd() const { return fd_; }
  // One recv into buf, as ::recv answers it, but never cut short by a
  // signal: with the read time-out set on these sockets, the kernel never
  // restarts an interrupted recv, and any signal (a stop and continue
  // included) interrupts it.
  ssize_t RecvSome(std::span<char> buf);

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  tarnwick::base::Result<size_t> fill();
  tarnwick::base::Result<std::string> readLine();
  tarnwick::base::Status readExact(size_t n, std::string& out);
  int fd_ = -1;
  std::string buf_;
  size_t pos_ = 0;
};

// "GET /path HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n".
std::string SimpleRequest(std::string_view method, std::string_view target, std::string_view extra_headers = "");

}  // namespace testsupport
