// Opens N connections to a server, each sending a request head whose last
// header never ends, round-robin a piece at a time so that every connection
// is part-way through its head at once, and reports how much the server's
// resident memory and thread count grew at their peak and after the
// connections are gone.
//
//   tw_bench_endless_header 127.0.0.1 8080 1000 SERVER_PID [MAX_BYTES_EACH]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Status {
  long rss_kb = 0;
  long threads = 0;
};

Status status(int pid) {
  Status s;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") f >> s.rss_kb;
    else if (key == "Threads:") f >> s.threads;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s host port count server_pid [max_bytes_each]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  const int pid = std::atoi(argv[4]);
  const size_t max_each = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : (1u << 20);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, argv[1], &sa.sin_addr);

  const Status base = status(pid);
  Status peak = base;
  auto sample = [&] {
    Status s = status(pid);
    peak.rss_kb = std::max(peak.rss_kb, s.rss_kb);
    peak.threads = std::max(peak.threads, s.threads);
  };

  struct C {
    int fd;
    size_t sent = 0;
    bool open = true;
    std::string answer;
  };
  std::vector<C> conns;
  const std::string start = "GET / HTTP/1.1\r\nHost: bench\r\nX-Endless: ";
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::fprintf(stderr, "connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    (void)!::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    conns.push_back({fd});
  }
  const std::string piece(4096, 'a');
  size_t open = conns.size();
  while (open > 0) {
    for (C& c : conns) {
      if (!c.open) continue;
      char buf[512];
      ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r > 0) c.answer.append(buf, static_cast<size_t>(r));
      bool done = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || c.sent >= max_each;
      if (!done) {
        ssize_t w = ::send(c.fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (w > 0) c.sent += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) done = true;
      }
      if (done) {
        c.open = false;
        --open;
      }
    }
    sample();
  }
  sample();
  int refused = 0;
  for (C& c : conns) {
    if (c.answer.starts_with("HTTP/1.1 431")) ++refused;
  }
  for (C& c : conns) ::close(c.fd);
  // The server's periodic trim returns pooled buffers within a couple of
  // seconds of the burst.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Status after = status(pid);
  std::printf(
      "endless headers: %d connections, %d answered 431; RSS %ld KiB before, peak +%.1f MiB (%.1f KiB per "
      "connection), +%.1f MiB 3 s after they closed; threads %ld before, peak +%ld\n",
      count, refused, base.rss_kb, (peak.rss_kb - base.rss_kb) / 1024.0,
      static_cast<double>(peak.rss_kb - base.rss_kb) / count, (after.rss_kb - base.rss_kb) / 1024.0, base.threads,
      peak.threads - base.threads);
  return 0;
}
