#pragma once
// Small helpers of the tests that start the built program: read what it
// wrote, and pick a loopback port for it to listen on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace testsupport {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback port for a program the test starts, taken below the kernel's
// ephemeral range: a port the kernel hands out for "any port" is handed out
// again to the next outgoing connection or port-0 listener of a parallel
// test, which then takes it before the program binds it. Below the range
// only another caller of freePort could pick it, at random and checked
// free here.
inline uint16_t freePort() {
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const unsigned first = 10000;
  if (low <= first + 1000) low = 65535;  // an unusual range: fall back to the space above 10000
  static thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<unsigned> spread(first, low - 1);
  for (;;) {
    const auto port = static_cast<uint16_t>(spread(pick));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
}

}  // namespace testsupport
