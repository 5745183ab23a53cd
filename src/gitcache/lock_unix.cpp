/*
 * Takes an exclusive flock on a file, creating it if needed, and returns the open descriptor,
 * which keeps the lock until it is closed.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gitcache/cache.h"

namespace tarnwick::gitcache {

base::Result<int> lockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK rather than waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return base::Fail(errLockedByAnotherProcess);
    return base::Fail(base::Error::New(fmt::format("flock {}: {}", path, std::strerror(e))));
  }
  return fd;
}

}  // namespace tarnwick::gitcache
