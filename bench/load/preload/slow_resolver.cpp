// A name service that answers as one across a network does: loaded into the
// proxy with LD_PRELOAD, every getaddrinfo of a name waits 5 ms (unless
// TW_BENCH_LOOKUP_DELAY_MS says otherwise), is written as one line "name" to
// the file named by TW_BENCH_LOOKUP_LOG, and names ending in ".bench.test"
// resolve to 127.0.0.1 so the load scripts can give loopback servers real
// host names. Numeric hosts pass straight through.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using getaddrinfo_fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

getaddrinfo_fn realGetaddrinfo() {
  static getaddrinfo_fn fn = reinterpret_cast<getaddrinfo_fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return fn;
}

bool numeric(const char* node) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, node, buf) == 1 || inet_pton(AF_INET6, node, buf) == 1;
}

void record(const char* node) {
  const char* path = std::getenv("TW_BENCH_LOOKUP_LOG");
  if (path == nullptr || *path == 0) return;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = std::string(node) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (node != nullptr && !numeric(node)) {
    const char* ms = std::getenv("TW_BENCH_LOOKUP_DELAY_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms != nullptr ? std::atoi(ms) : 5));
    record(node);
    const size_t n = std::strlen(node);
    constexpr std::string_view suffix = ".bench.test";
    if (n > suffix.size() && std::string_view(node + n - suffix.size()) == suffix) {
      return realGetaddrinfo()("127.0.0.1", service, hints, res);
    }
  }
  return realGetaddrinfo()(node, service, hints, res);
}
