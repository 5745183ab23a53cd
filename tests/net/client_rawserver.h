/*
 * Binds an IPv4 listening socket on a port the kernel picks and accepts on a background thread.
 * Each connection's fd is wrapped in a RawConn, handed to the handler, then closed once the
 * handler returns. RawConn keeps bytes read past one request in in_, so a handler can call
 * ReadRequest again and again on one kept-alive connection. Handlers send replies built by Respond
 * through Write. The destructor stops accepting, then shuts down the connections still open so
 * handlers blocked in reads return, and joins every thread.
 */
#pragma once
// A tiny loopback HTTP/1.1 server for the client tests, written on raw
// sockets so a test can put exact bytes on the wire: delays, trailers, bodies
// cut short, connections dropped. Each accepted connection runs the test's
// handler on its own thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick::net::testing {

// A repeated header keeps only its last value, because each line overwrites the map entry.
struct RawRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool chunked = false;
  // A missing header and an empty one both give ""; use has to tell them apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

class RawConn {
 public:
  explicit RawConn(int fd) : fd_(fd) {}

  // Reads one request; false when the peer closed or sent garbage.
  bool ReadRequest(RawRequest& r) {
    // Cleared so nothing from the previous request carries over.
    r = RawRequest{};
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    std::string head = in_.substr(0, end);
    // Drops the head and its blank line (four bytes); body bytes stay in in_.
    in_.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    // For "GET /x HTTP/1.1", s1 = 3 and s2 = 6, so the target is "/x"; a line with one space gives
    // s2 == s1 and is rejected.
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return false;
    r.method = line.substr(0, s1);
    r.target = line.substr(s1 + 1, s2 - s1 - 1);
    // A head with no CRLF is the request line alone, so there are no headers to parse.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string f = head.substr(pos, e - pos);
      pos = e + 2;
      size_t c = f.find(':');
      if (c == std::string::npos) continue;
      std::string name = f.substr(0, c);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = f.substr(c + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    // Only an exact, case-sensitive "chunked" selects this branch.
    if (r.header("transfer-encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        std::string size_line;
        if (!readLine(size_line)) return false;
        // The size line is hex, e.g. "1a" is 26 bytes.
        size_t n = std::stoul(size_line, nullptr, 16);
        // The zero chunk ends the body; trailer lines up to the blank line are read and thrown
        // away.
        if (n == 0) {
          std::string trailer;
          do {
            if (!readLine(trailer)) return false;
          } while (!trailer.empty());
          break;
        }
        // Reads the chunk and its CRLF together, then trims those two bytes.
        if (!readN(n + 2, r.body)) return false;
        r.body.resize(r.body.size() - 2);
      }
    } else if (r.has("content-length")) {
      // With neither header the body stays empty.
      if (!readN(std::stoul(r.header("content-length")), r.body)) return false;
    }
    return true;
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a send to a closed peer fail rather than raise SIGPIPE; the loop covers
      // partial sends.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Blocks until the peer closes the connection (or sends more bytes).
  void WaitForPeerClose() {
    char c[4096];
    // Whatever the peer sends is thrown away.
    while (::recv(fd_, c, sizeof c, 0) > 0) {
    }
  }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    // Linger on with a zero timeout makes the later close send a reset, after the handler returns.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

  int fd() const { return fd_; }

 private:
  bool fill() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero means the peer closed and a negative value an error; both end reading.
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool readLine(std::string& line) {
    size_t e;
    while ((e = in_.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    line = in_.substr(0, e);
    in_.erase(0, e + 2);
    return true;
  }
  bool readN(size_t n, std::string& out) {
    while (in_.size() < n) {
      if (!fill()) return false;
    }
    // Appends, so each chunk adds to the body already read.
    out.append(in_, 0, n);
    in_.erase(0, n);
    return true;
  }

  int fd_;
  std::string in_;
};

class RawServer {
 public:
  using Handler = std::function<void(RawConn&)>;

  // The zeroed address leaves the port at 0, so the kernel picks one, read back by getsockname.
  explicit RawServer(Handler h, const char* addr = "127.0.0.1") : handler_(std::move(h)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    // The constructor cannot report failure, so the process aborts.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started only after port_ is set, so the accept loop runs on a fully set-up socket.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~RawServer() {
    // Set before the shutdown, so the accept failure that follows ends the loop instead of
    // retrying.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    {
      std::lock_guard lk(mu_);
      // Unblocks handlers waiting in recv; each thread still closes its own fd.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined outside the lock, because each thread locks mu_ to remove its fd.
    for (auto& t : conns_) t.join();
  }

  uint16_t port() const { return port_; }
  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        // Any other accept failure is retried.
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Counted before the handler runs.
      accepted_++;
      // Guards both fds_ and conns_; the destructor touches conns_ only after the acceptor has
      // been joined.
      std::lock_guard lk(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] {
        RawConn c(fd);
        handler_(c);
        {
          std::lock_guard g(mu_);
          // Removed under the lock before closing, so the destructor only shuts down fds still
          // owned by a live handler.
          fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
        }
        ::close(fd);
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

// "HTTP/1.1 200 OK" response with a Content-Length body and extra header lines.
inline std::string Respond(int status, std::string_view reason, std::string_view body, std::string_view extra = "") {
  // Content-Length is always sent; each line in extra must bring its own CRLF.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra;
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace tarnwick::net::testing
