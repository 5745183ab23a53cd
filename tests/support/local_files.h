#pragma once
// Small helpers of the tests that start the built program: read what it
// wrote, and pick a loopback port for it to listen on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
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
// only another caller of freePort could pick it: each pick is reserved for
// the rest of this process's life by a lock on a file named after it, which
// every test process on the machine checks, so two tests running at once
// never start their programs on one port (the loser would fail to bind,
// while its test talked to the winner's program).
inline uint16_t freePort() {
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const unsigned first = 10000;
  if (low <= first + 1000) low = 65535;  // an unusual range: fall back to the space above 10000
  static thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<unsigned> spread(first, low - 1);
  const std::filesystem::path locks = std::filesystem::temp_directory_path() / "tarnwick-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(locks, ec);
  for (;;) {
    const auto port = static_cast<uint16_t>(spread(pick));
    // Held open, and so locked, until the process ends.
    const int lock = ::open((locks / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      continue;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
    if (lock >= 0) ::close(lock);
  }
}

}  // namespace testsupport
