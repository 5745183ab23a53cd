#pragma once
// Byte streams with Go's contract. Read fills up to buf.size() bytes and
// returns how many it read together with an error; a call may return bytes
// AND an error (ErrEOF included), so callers handle the n bytes first and the
// error second. Read returns 0 bytes with no error only for an empty buffer.
//
// Ownership: readers travel as std::unique_ptr; whoever holds one closes it.
// Wrappers own and close what they wrap; writers handed to a wrapper by
// reference (the tee's copy, a multi-writer's targets) stay the caller's.
// Optional abilities (Seeker) are found with dynamic_cast.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::base {

inline const Error ErrEOF = Error::New("EOF");
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
inline const Error ErrClosedPipe = Error::New("io: read/write on closed pipe");
inline const Error ErrShortWrite = Error::New("short write");
inline const Error ErrShortBuffer = Error::New("short buffer");

struct IOResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IOResult Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IOResult Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Close finishes a stream and reports what only its end can tell: the
  // error of a final flush, a body shorter than announced, a digest that did
  // not match. Destructors release resources too, but they cannot report, so
  // destroying a stream unclosed is how to abandon it. Anything written that
  // must arrive whole, or read that must be checked to the end, is closed
  // and its Status tested.
  virtual Status Close() = 0;
};

enum class Whence { Start, Current, End };

class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

using ReadCloserPtr = std::unique_ptr<ReadCloser>;

inline const Error ErrTooLarge = Error::New("read limit exceeded");

// Reads until EOF. EOF is not an error here.
Result<std::string> ReadAll(Reader& r);
// Reads until EOF, at most limit bytes: a stream with more fails with
// ErrTooLarge rather than coming back cut short, so a document over the
// limit never passes for a complete one. (LimitReader, by contrast, ends
// quietly at its limit.)
Result<std::string> ReadAll(Reader& r, int64_t limit);
// Reads exactly buf.size() bytes: ErrEOF when nothing was read,
// ErrUnexpectedEOF when EOF came part way.
IOResult ReadFull(Reader& r, std::span<char> buf);
// Copies until EOF; returns the bytes written. Uses a pooled 32 KiB buffer.
Result<int64_t> Copy(Writer& dst, Reader& src);
Result<int64_t> CopyBuffer(Writer& dst, Reader& src, std::span<char> buf);
// Writes all of data or reports why not (ErrShortWrite for a writer that
// stops without an error).
Status WriteAll(Writer& w, std::string_view data);

// An immutable in-memory reader; also a Seeker. The shared form hands out
// one document to many readers without copying it.
ReadCloserPtr NewStringReader(std::string s);
ReadCloserPtr NewSharedReader(std::shared_ptr<const std::string> s);
// Reads at most n bytes of r, then EOF (Go's io.LimitReader). Owns r.
ReadCloserPtr LimitReader(ReadCloserPtr r, int64_t n);
// Reads each reader in turn until all reach EOF. Owns and closes them all.
ReadCloserPtr MultiReader(std::vector<ReadCloserPtr> readers);
// Wraps a reader whose Close does nothing (Go's io.NopCloser), borrowing r.
ReadCloserPtr NopCloser(Reader& r);
// Reads r and writes every byte read to w before handing it on (Go's
// io.TeeReader); a failed write is returned as the read's error. Owns r,
// borrows w. Reading through a tee into a hashing MultiWriter verifies a
// stream while it goes elsewhere.
ReadCloserPtr TeeReader(ReadCloserPtr r, Writer& w);
// Writes each write to every writer in turn, stopping at the first that
// fails or writes short (ErrShortWrite) (Go's io.MultiWriter). Borrows them.
std::unique_ptr<Writer> MultiWriter(std::vector<Writer*> writers);

// A writer that appends to a string.
class StringWriter : public Writer {
 public:
  IOResult Write(std::string_view data) override {
    buf.append(data);
    return {data.size(), {}};
  }
  std::string buf;
};

// Go's io.Pipe: a synchronous in-memory pipe. A Write blocks until readers
// have consumed all of it; Close on the writer gives readers EOF once the data
// is drained, CloseWithError gives them that error instead. Closing the reader
// makes writes fail with ErrClosedPipe (or the given error). Safe to use from
// two threads.
class PipeReader;
class PipeWriter;
std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> Pipe();

namespace detail {
struct PipeState;
}

class PipeReader : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override;
  IOResult Read(std::span<char> buf) override;
  Status Close() override { return CloseWithError({}); }
  Status CloseWithError(const Error& err);

 private:
  std::shared_ptr<detail::PipeState> s_;
};

class PipeWriter : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  ~PipeWriter() override;
  IOResult Write(std::string_view data) override;
  Status Close() override { return CloseWithError({}); }
  Status CloseWithError(const Error& err);

 private:
  std::shared_ptr<detail::PipeState> s_;
};

namespace detail {
// Frees a pooled buffer. Big buffers are mappings of their own: once trimmed
// they go back to the system at once, where a freed heap block at the top of
// a thread's arena would stay resident for good.
struct BufferFree {
  size_t mapped = 0;  // the mapping's length; 0: a heap block
  void operator()(char* p) const;
};
}  // namespace detail

// A buffer pool for copy loops, so a busy server never has glibc hand big
// buffers back to the kernel and fault them in again per response. A pool
// keeps what recent load needed, not what it ever had: Trim frees the
// buffers that stayed unused since the previous Trim, so after a burst it
// shrinks back within two calls. TrimBufferPools trims every pool of the
// process; a long-running server calls it every so often.
class BufferPool {
 public:
  // With thread_cache, each thread keeps the last buffer of this pool it
  // gave back and takes it again first: for pools that every request of a
  // server takes from and returns to, so that the workers do not meet on
  // the pool's lock. A thread keeps at most three such buffers, whatever the
  // pools, and frees them when it ends; Trim does not reach them.
  explicit BufferPool(size_t buffer_size, size_t max_kept = 256, bool thread_cache = false);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  using Buffer = std::unique_ptr<char[], detail::BufferFree>;
  struct Lease {
    BufferPool* pool = nullptr;
    Buffer buf;
    size_t size = 0;
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept;
    ~Lease();
    std::span<char> span() const { return {buf.get(), size}; }
    char* data() const { return buf.get(); }
    explicit operator bool() const { return buf != nullptr; }
    // Gives the buffer back to its pool now.
    void Release() { release(); }

   private:
    void release();
  };
  Lease Get();
  // Frees the buffers that stayed unused since the last Trim; returns the
  // bytes freed.
  size_t Trim();
  size_t BufferSize() const { return size_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t size_;
  // Tells this pool's buffers in the thread caches apart from those of a
  // pool that lived at the same address before; 0: no thread cache.
  uint64_t serial_ = 0;
};

// Trims every BufferPool of the process; returns the bytes freed.
size_t TrimBufferPools();

// The shared pool of 32 KiB copy buffers.
BufferPool& CopyBuffers();

}  // namespace tarnwick::base
