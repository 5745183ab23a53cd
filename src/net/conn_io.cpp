#include "net/conn_io.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "base/process.h"

namespace tarnwick::net {

namespace {

base::Error errnoError(std::string_view what, int e) {
  return base::Error::New(fmt::format("{}: {}", what, std::strerror(e)));
}

}  // namespace

base::BufferPool& ReadBuffers() {
  static base::BufferPool* p = new base::BufferPool(kReadBufferSize, 256, true);
  return *p;
}

base::BufferPool& ResponseBuffers() {
  static base::BufferPool* p = new base::BufferPool(kResponseBufferSize, 256, true);
  return *p;
}

ConnIO::~ConnIO() {
  Close();
  freeBuffer();
}

void ConnIO::freeBuffer() {
  if (big_) ::munmap(big_, cap_);
  big_ = nullptr;
  buf_.Release();
  cap_ = rpos_ = rend_ = 0;
}

void ConnIO::setTimeout(int opt, int64_t& current, base::MonoTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::MonoNow()).count();
  if (left < 1) left = 1;
  // Left alone while it neither overshoots the deadline nor wakes the read
  // more than about twice before it: an early wake-up only costs a retry,
  // and most reads then need no setsockopt. One left short by an earlier
  // deadline would otherwise keep waking every later read on the connection.
  if (current != 0 && current <= left + 5 && current * 2 >= left) return;
  timeval tv{};
  tv.tv_sec = left / 1000;
  tv.tv_usec = (left % 1000) * 1000;
  ::setsockopt(fd_.Get(), SOL_SOCKET, opt, &tv, sizeof tv);
  current = left;
}

bool ConnIO::makeRoom(size_t limit) {
  if (cap_ == 0) {
    buf_ = ReadBuffers().Get();
    cap_ = kReadBufferSize;
    rpos_ = rend_ = 0;
  }
  if (rpos_ == rend_) rpos_ = rend_ = 0;
  if (rend_ < cap_) return true;
  if (rpos_ > 0) {
    std::memmove(data(), data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
    return true;
  }
  if (cap_ >= limit) return false;
  // A line longer than a buffer: grown once to the limit.
  size_t ncap = (limit + 4095) & ~size_t{4095};
  void* m = ::mmap(nullptr, ncap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  std::memcpy(m, data(), rend_);
  size_t keep = rend_;
  freeBuffer();  // the small buffer goes back to the pool for the next connection
  big_ = static_cast<char*>(m);
  cap_ = ncap;
  rend_ = keep;
  return true;
}

void ConnIO::ReleaseBufferIfEmpty() {
  if (cap_ != 0 && rpos_ == rend_) freeBuffer();
}

base::IOResult ConnIO::Fill(base::MonoTime deadline, size_t limit) { return fill(deadline, limit, true); }
base::IOResult ConnIO::FillNow(size_t limit) { return fill(base::MonoTime::max(), limit, false); }

base::IOResult ConnIO::fill(base::MonoTime deadline, size_t limit, bool wait) {
  if (!makeRoom(std::max(limit, kReadBufferSize))) return {0, ErrBufferFull};
  for (;;) {
    if (wait) {
      if (base::MonoNow() >= deadline) return {0, ErrReadTimeout};
      setTimeout(SO_RCVTIMEO, rcv_timeout_ms_, deadline);
    }
    const size_t room = cap_ - rend_;
    ssize_t n = ::recv(fd_.Get(), data() + rend_, room, wait ? 0 : MSG_DONTWAIT);
    drained_ = n < 0 || static_cast<size_t>(n) < room;
    if (n > 0) {
      rend_ += static_cast<size_t>(n);
      return {static_cast<size_t>(n), {}};
    }
    if (n == 0) return {0, base::ErrEOF};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait) return {0, ErrWouldBlock};
      continue;  // retried until the real deadline
    }
    return {0, errnoError("read", errno)};
  }
}

base::Status ConnIO::SendAll(iovec* iov, int n, std::optional<base::MonoTime> deadline, int flags) {
  while (n > 0) {
    if (deadline) {
      if (base::MonoNow() >= *deadline) return base::Fail(ErrReadTimeout);
      setTimeout(SO_SNDTIMEO, snd_timeout_ms_, *deadline);
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(std::min(n, IOV_MAX));
    ssize_t w = ::sendmsg(fd_.Get(), &msg, MSG_NOSIGNAL | flags);
    if (w < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline) continue;
      return base::Fail(errnoError("write", errno));
    }
    size_t left = static_cast<size_t>(w);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

base::Status ConnIO::SendAll(std::string_view data, std::optional<base::MonoTime> deadline) {
  iovec iov{const_cast<char*>(data.data()), data.size()};
  return SendAll(&iov, 1, deadline);
}

base::Status ConnIO::SendFile(int in_fd, int64_t offset, int64_t count, std::optional<base::MonoTime> deadline) {
  // sendfile takes no MSG_NOSIGNAL.
  base::BlockBrokenPipeInThisThread();
  off_t off = static_cast<off_t>(offset);
  while (count > 0) {
    if (deadline) {
      if (base::MonoNow() >= *deadline) return base::Fail(ErrReadTimeout);
      setTimeout(SO_SNDTIMEO, snd_timeout_ms_, *deadline);
    }
    // The socket blocks until it takes some of the file or the send timeout
    // ends; a partial send just goes round again from where it stopped.
    size_t want = static_cast<size_t>(std::min<int64_t>(count, 1 << 30));
    ssize_t w = ::sendfile(fd_.Get(), in_fd, &off, want);
    if (w < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline) continue;
      return base::Fail(errnoError("sendfile", errno));
    }
    if (w == 0) return base::Fail(ErrFileEnded);
    count -= w;
  }
  return {};
}

base::IOResult ConnIO::DiscardNow(size_t max) {
  if (rpos_ < rend_) {
    size_t n = std::min(max, rend_ - rpos_);
    rpos_ += n;
    return {n, {}};
  }
  char scratch[16384];
  for (;;) {
    const size_t room = std::min(max, sizeof scratch);
    ssize_t n = ::recv(fd_.Get(), scratch, room, MSG_DONTWAIT);
    drained_ = n < 0 || static_cast<size_t>(n) < room;
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, base::ErrEOF};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, ErrWouldBlock};
    return {0, errnoError("read", errno)};
  }
}

void ConnIO::SetResetOnClose() {
  if (!fd_) return;
  linger lg{1, 0};
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

void ConnIO::Close() { fd_.Reset(); }

void TrimServerBuffers() {
  size_t freed = base::TrimBufferPools();
  // Freed memory goes back to the system only when it is worth a walk
  // over the heap: after a burst, not on every quiet second.
  if (freed >= (4u << 20)) ::malloc_trim(0);
}

}  // namespace tarnwick::net
