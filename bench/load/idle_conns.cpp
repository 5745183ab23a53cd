// Opens N keep-alive connections to a server, makes one request on each so
// every connection has really been served, then holds them all open and idle
// until its standard input closes.
//
//   tw_bench_idle_conns 127.0.0.1 8080 2000 /4k.bin
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s host port count path\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[2]);
  int count = std::atoi(argv[3]);
  std::string req = std::string("GET ") + argv[4] + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, argv[1], &sa.sin_addr);
  std::vector<int> fds;
  std::vector<char> buf(1 << 16);
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::fprintf(stderr, "connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return 1;
    // Read the response head and its body by Content-Length.
    std::string got;
    size_t need = std::string::npos;
    while (need == std::string::npos || got.size() < need) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        std::fprintf(stderr, "connection %d closed early\n", i);
        return 1;
      }
      got.append(buf.data(), static_cast<size_t>(n));
      size_t end = got.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::strtoul(got.c_str() + cl + 16, nullptr, 10);
        need = end + 4 + len;
      }
    }
    fds.push_back(fd);
  }
  std::printf("ready %zu\n", fds.size());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}
