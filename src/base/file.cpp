#include "base/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tarnwick::base {

void AdviseHugePages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kPage = 4 << 10, kHuge = 2 << 20;
  auto at = reinterpret_cast<uintptr_t>(p);
  // madvise takes whole pages; a partial page at either end belongs to
  // whatever shares it and is left out.
  uintptr_t begin = (at + kPage - 1) & ~(kPage - 1);
  uintptr_t end = (at + bytes) & ~(kPage - 1);
  // Only a range that covers an aligned 2 MiB piece can gain a huge page.
  if (end <= begin || ((begin + kHuge - 1) & ~(kHuge - 1)) + kHuge > end) return;
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  struct stat st;
  // One byte past the reported size, so the read that finds the end needs
  // no second buffer.
  size_t want = 16 << 10;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) want = static_cast<size_t>(st.st_size) + 1;
  std::string out;
  int err = 0;
  bool eof = false;
  while (!eof && err == 0) {
    const size_t old = out.size();
    if (old == want) want = old * 2;
    // Sized without zero-filling first: the reads write every byte kept.
    out.resize_and_overwrite(want, [&](char* p, size_t n) {
      AdviseHugePages(p + old, n - old);
      size_t got = old;
      while (got < n) {
        ssize_t k = ::read(fd, p + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
          err = errno;
          break;
        }
        if (k == 0) {
          eof = true;
          break;
        }
        got += static_cast<size_t>(k);
      }
      return got;
    });
  }
  ::close(fd);
  if (err != 0) return Fail(Errorf("read {}: {}", path, std::strerror(err)));
  return out;
}

}  // namespace tarnwick::base
