#include "base/file.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace tarnwick::base {

void AdviseHugePages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kPage = 4 << 10, kHuge = 2 << 20;
  auto at = reinterpret_cast<uintptr_t>(p);
  // madvise takes whole pages. A page only partly in the range is advised
  // all the same: the advice changes the size of the pages that back it,
  // never what they hold, and a buffer placed just after its allocator's
  // header on a 2 MiB boundary would otherwise lose its first huge page.
  uintptr_t begin = at & ~(kPage - 1);
  uintptr_t end = (at + bytes + kPage - 1) & ~(kPage - 1);
  // Only a range that covers an aligned 2 MiB piece can gain a huge page.
  if (end <= begin || ((begin + kHuge - 1) & ~(kHuge - 1)) + kHuge > end) return;
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

char* MapHugeAligned(size_t bytes, int prot) {
  constexpr uintptr_t kHugeBytes = 2 << 20;
  void* r = ::mmap(nullptr, bytes + kHugeBytes, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (r == MAP_FAILED) return nullptr;
  auto begin = reinterpret_cast<uintptr_t>(r);
  uintptr_t aligned = (begin + kHugeBytes - 1) & ~(kHugeBytes - 1);
  if (aligned > begin) ::munmap(r, aligned - begin);
  uintptr_t end = begin + bytes + kHugeBytes;
  if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  return reinterpret_cast<char*>(aligned);
}

namespace {

constexpr size_t kHuge = 2 << 20;
// Below this, a file is read into whatever the allocator hands out.
constexpr size_t kWholeHugePages = 8 << 20;
// What the C library's allocator adds to a block it maps on its own: its
// header, and rounding the size up to 16 bytes.
constexpr size_t kAllocatorHeader = 3 * sizeof(size_t);

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  struct stat st;
  // One byte past the reported size, so the read that finds the end needs
  // no second buffer.
  size_t want = 16 << 10;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) want = static_cast<size_t>(st.st_size) + 1;
  if (want >= kWholeHugePages) {
    // Sized so that the allocation, with its terminator and the
    // allocator's header, fills whole 2 MiB pages: the allocator then maps
    // it on its own and the kernel places such a mapping on a 2 MiB
    // boundary, so the first bytes of the file get a huge page too. Where
    // either does otherwise, only the first and last 2 MiB stay small.
    want = (want + kAllocatorHeader + 1 + kHuge - 1) / kHuge * kHuge - kAllocatorHeader - 1;
  }
  std::string out;
  int err = 0;
  bool eof = false;
  while (!eof && err == 0) {
    const size_t old = out.size();
    if (old == want) want = old * 2;
    // Sized without zero-filling first: the reads write every byte kept.
    // The size is want, not the operation's argument: g++ 12's library
    // passes the capacity there, which may be more, and a read that filled
    // that much would leave old past want and the loop without progress.
    out.resize_and_overwrite(want, [&](char* p, size_t) {
      const size_t n = want;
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

namespace {

// The mapped read under way on this thread, if any. Static TLS of the
// program itself, so the signal handler may read it.
struct mappedRead {
  const char* begin;
  const char* end;
  sigjmp_buf jump;
};
thread_local mappedRead* tlsMappedRead = nullptr;
struct sigaction previousBusAction;

void onBusError(int sig, siginfo_t* info, void* uc) {
  mappedRead* r = tlsMappedRead;
  const auto* at = static_cast<const char*>(info->si_addr);
  if (r != nullptr && info->si_code > 0 && at >= r->begin && at < r->end) siglongjmp(r->jump, 1);
  // Not a read this thread guards: whatever would have happened without us.
  if ((previousBusAction.sa_flags & SA_SIGINFO) != 0 && previousBusAction.sa_sigaction != nullptr) {
    previousBusAction.sa_sigaction(sig, info, uc);
    return;
  }
  if ((previousBusAction.sa_flags & SA_SIGINFO) == 0 && previousBusAction.sa_handler != SIG_DFL &&
      previousBusAction.sa_handler != SIG_IGN) {
    previousBusAction.sa_handler(sig);
    return;
  }
  // The default action: a fault's access runs again on return and now ends
  // the process with its core; a sent signal is sent again.
  ::signal(sig, SIG_DFL);
  if (info->si_code <= 0) ::raise(sig);
}

void installBusHandler() {
  struct sigaction sa{};
  sa.sa_sigaction = onBusError;
  // Not deferred: the handler leaves by a jump that restores no mask, and a
  // SIGBUS blocked by a fault would kill the thread's next one outright.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, &previousBusAction);
}

}  // namespace

bool ReadMapped(std::string_view mapped, void (*read)(void* arg), void* arg) {
  static std::once_flag installed;
  std::call_once(installed, installBusHandler);
  mappedRead r{mapped.data(), mapped.data() + mapped.size(), {}};
  if (sigsetjmp(r.jump, 0) != 0) {
    tlsMappedRead = nullptr;
    return false;
  }
  tlsMappedRead = &r;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  read(arg);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tlsMappedRead = nullptr;
  return true;
}

}  // namespace tarnwick::base
