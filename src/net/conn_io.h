#pragma once
// A server connection's socket I/O: a read buffer with deadlines, blocking
// sends bounded by deadlines, and the closes. Reads and writes block with
// SO_RCVTIMEO/SO_SNDTIMEO rather than polling, so a worker serving one
// connection costs one thread and no event loop.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/result.h"

namespace tarnwick::net {

inline const base::Error ErrReadTimeout = base::Error::New("i/o timeout");
// A read found nothing waiting (FillNow only).
inline const base::Error ErrWouldBlock = base::Error::New("resource temporarily unavailable");
// The read buffer is full at its limit and nothing of it was consumed.
inline const base::Error ErrBufferFull = base::Error::New("read buffer full");
// A file being sent ended before the bytes asked of it.
inline const base::Error ErrFileEnded = base::Error::New("sendfile: file ended early");

// Request bytes are read into buffers of this size from ReadBuffers(), grown
// beyond it only for a long line.
inline constexpr size_t kReadBufferSize = 4 * 1024;
base::BufferPool& ReadBuffers();
// Reply bytes held back before the status line is committed, per request.
inline constexpr size_t kResponseBufferSize = 32 * 1024;
base::BufferPool& ResponseBuffers();
// Trims every buffer pool of the process and gives freed memory back to the
// system when it was a lot.
void TrimServerBuffers();

class ConnIO {
 public:
  explicit ConnIO(base::UniqueFd fd) : fd_(std::move(fd)) {}
  ~ConnIO();
  ConnIO(const ConnIO&) = delete;
  ConnIO& operator=(const ConnIO&) = delete;

  int fd() const { return fd_.Get(); }
  // Bytes read and not yet consumed.
  std::string_view buffered() const { return {data() + rpos_, rend_ - rpos_}; }
  void consume(size_t n) { rpos_ += n; }
  bool hasBuffer() const { return cap_ != 0; }

  // Reads more bytes, waiting until deadline, growing a full buffer up to
  // limit bytes. {n > 0}, {0, ErrEOF} at the peer's end, {0, ErrReadTimeout},
  // {0, ErrBufferFull}, or the socket's error.
  base::IOResult Fill(base::MonoTime deadline, size_t limit);
  // The same without waiting: {0, ErrWouldBlock} when nothing is there.
  base::IOResult FillNow(size_t limit);
  // The last read found the socket empty: it returned fewer bytes than it
  // had room for, or nothing. Bytes arriving since then raise a new event.
  bool drained() const { return drained_; }
  // Gives the read buffer back while nothing is buffered, so a connection
  // waiting for its next request holds no buffer.
  void ReleaseBufferIfEmpty();

  // Sends every byte of iov; with a deadline, waits for the socket up to it.
  // MSG_MORE in flags keeps a short tail back for what is sent next.
  base::Status SendAll(iovec* iov, int n, std::optional<base::MonoTime> deadline, int flags = 0);
  base::Status SendAll(std::string_view data, std::optional<base::MonoTime> deadline);
  // Sends count bytes of the file in_fd from offset with sendfile(2), as
  // SendAll waits for the socket; ErrFileEnded when the file is shorter.
  base::Status SendFile(int in_fd, int64_t offset, int64_t count, std::optional<base::MonoTime> deadline);

  // Reads and drops up to max bytes without waiting: buffered ones first.
  // {n > 0}, {0, ErrWouldBlock}, {0, ErrEOF}, or the socket's error.
  base::IOResult DiscardNow(size_t max);
  // Makes the close abortive: the peer gets a reset, never a clean end.
  void SetResetOnClose();
  // Closes the descriptor (once).
  void Close();

 private:
  base::IOResult fill(base::MonoTime deadline, size_t limit, bool wait);
  bool makeRoom(size_t limit);
  void setTimeout(int opt, int64_t& current, base::MonoTime deadline);

  base::UniqueFd fd_;
  char* data() const { return big_ ? big_ : buf_.data(); }
  void freeBuffer();

  // A pooled buffer of kReadBufferSize, or for a longer line a mapping of
  // its own: its pages are touched only as far as bytes arrive, and go back
  // to the system as soon as the connection is done with it.
  base::BufferPool::Lease buf_;
  char* big_ = nullptr;
  size_t cap_ = 0, rpos_ = 0, rend_ = 0;
  bool drained_ = false;
  int64_t rcv_timeout_ms_ = 0;  // current SO_RCVTIMEO, 0 = none
  int64_t snd_timeout_ms_ = 0;
};

}  // namespace tarnwick::net
