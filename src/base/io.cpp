/*
 * Implements the stream helpers on Reader and Writer, an in-memory pipe and pooled copy buffers.
 * The helpers loop over Read or Write and turn partial results into whole-buffer or end-of-stream
 * outcomes. LimitReader, MultiReader and TeeReader own what they wrap and pass Close through. Pipe
 * joins its two ends over one shared PipeState, whose mutex and condition variable hand bytes
 * directly from a blocked Write to Read. BufferPool gives out leases that return their buffer when
 * released, either to a per-thread slot or to the pool's free list; Trim shrinks that list by the
 * buffers left unused since the last Trim.
 */
#include "base/io.h"

#include "base/hashed_reader.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

namespace tarnwick::base {

namespace {

// Reads until EOF, keeping at most max bytes; *over is set when the stream
// held more. Reads one byte past max to tell "exactly max" from "more".
Result<std::string> readUpTo(Reader& r, size_t max, bool* over) {
  std::string out;
  size_t cap = 512;
  for (;;) {
    // Keeps at least 512 bytes of room and doubles the capacity as the string grows, so a large
    // stream takes few Read calls.
    if (out.capacity() - out.size() < 512) {
      cap = std::max(cap, out.capacity() * 2);
      out.reserve(cap);
    }
    const size_t old = out.size();
    size_t room = out.capacity() - old;
    // With a limit, reads never go past max + 1 bytes in total: for max 10 with 8 bytes held, room
    // is 3. Without a limit this cap is skipped, which also keeps max - old + 1 from wrapping.
    if (over && room > max - old + 1) room = max - old + 1;
    // Grow into the spare capacity without zero-filling it first: a reader
    // that returns a little at a time would otherwise have the whole spare
    // room cleared on every call.
    IOResult res;
    // The lambda's return value becomes the size, so room the reader did not fill is dropped.
    // Bytes that arrive with an error are kept before the error is examined.
    out.resize_and_overwrite(old + room, [&](char* p, size_t) {
      res = r.Read(std::span<char>(p + old, room));
      return old + res.n;
    });
    if (over && out.size() > max) {
      out.resize(max);
      *over = true;
      return out;
    }
    if (res.err) {
      if (Is(res.err, ErrEOF)) return out;
      return Fail(res.err);
    }
  }
}

}  // namespace

Result<std::string> ReadAll(Reader& r) { return readUpTo(r, SIZE_MAX, nullptr); }

Result<std::string> ReadAll(Reader& r, int64_t limit) {
  bool over = false;
  // A negative limit behaves as 0, so any byte at all is ErrTooLarge. A stream of exactly limit
  // bytes is accepted.
  auto out = readUpTo(r, limit < 0 ? 0 : static_cast<size_t>(limit), &over);
  if (!out) return out;
  if (over) return Fail(ErrTooLarge);
  return out;
}

// Example: a 10-byte buf that gets 4 bytes and then EOF returns {4, ErrUnexpectedEOF}. EOF before
// any byte returns ErrEOF. An error that arrives with the last needed byte is dropped.
IOResult ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IOResult res = r.Read(buf.subspan(got));
    got += res.n;
    if (res.err) {
      if (got == buf.size()) return {got, {}};
      if (Is(res.err, ErrEOF)) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {got, res.err};
    }
  }
  return {got, {}};
}

Status WriteAll(Writer& w, std::string_view data) {
  while (!data.empty()) {
    IOResult res = w.Write(data);
    if (res.err) return Fail(res.err);
    // A writer that accepts nothing and reports no error would keep this loop spinning, so that
    // case counts as ErrShortWrite.
    if (res.n == 0) return Fail(ErrShortWrite);
    data.remove_prefix(std::min(res.n, data.size()));
  }
  return Ok();
}

Result<int64_t> CopyBuffer(Writer& dst, Reader& src, std::span<char> buf) {
  int64_t total = 0;
  for (;;) {
    IOResult res = src.Read(buf);
    // Bytes are written before the read error is examined, so data returned together with EOF is
    // not lost. A failed write ends the copy, and the count is not returned.
    if (res.n > 0) {
      if (Status w = WriteAll(dst, std::string_view(buf.data(), res.n)); !w) return Fail(w.error());
      total += static_cast<int64_t>(res.n);
    }
    if (res.err) {
      if (Is(res.err, ErrEOF)) return total;
      return Fail(res.err);
    }
  }
}

Result<int64_t> Copy(Writer& dst, Reader& src) {
  // The lease gives the buffer back to CopyBuffers when it goes out of scope, after the copy.
  auto lease = CopyBuffers().Get();
  return CopyBuffer(dst, src, lease.span());
}

namespace {

// Several readers can share one string through the shared_ptr, each keeping its own position.
class SharedStringReader : public ReadCloser, public Seeker {
 public:
  explicit SharedStringReader(std::shared_ptr<const std::string> s) : s_(std::move(s)) {}
  IOResult Read(std::span<char> buf) override {
    // An empty buffer succeeds with 0 bytes, even at the end of the stream.
    if (buf.empty()) return {};
    if (pos_ >= s_->size()) return {0, ErrEOF};
    size_t n = std::min(buf.size(), s_->size() - pos_);
    std::memcpy(buf.data(), s_->data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  Status Close() override { return Ok(); }
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    int64_t base = whence == Whence::Start ? 0 : whence == Whence::Current ? static_cast<int64_t>(pos_)
                                                                            : static_cast<int64_t>(s_->size());
    // Positions past the end are allowed, and a Read there returns EOF. Only negative positions
    // fail.
    int64_t p = base + offset;
    if (p < 0) return Fail("seek: negative position");
    pos_ = static_cast<size_t>(p);
    return p;
  }

 private:
  std::shared_ptr<const std::string> s_;
  size_t pos_ = 0;
};

class LimitedReader : public ReadCloser {
 public:
  LimitedReader(ReadCloserPtr r, int64_t n) : r_(std::move(r)), left_(n) {}
  IOResult Read(std::span<char> buf) override {
    // Once the budget is spent, EOF is returned without calling the wrapped reader; a negative n
    // counts as spent.
    if (left_ <= 0) return {0, ErrEOF};
    // Shortening the buffer means one Read can never go past the limit.
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    IOResult res = r_->Read(buf);
    left_ -= static_cast<int64_t>(res.n);
    return res;
  }
  Status Close() override { return r_->Close(); }

 private:
  ReadCloserPtr r_;
  int64_t left_;
};

class MultiReaderImpl : public ReadCloser {
 public:
  explicit MultiReaderImpl(std::vector<ReadCloserPtr> rs) : rs_(std::move(rs)) {}
  IOResult Read(std::span<char> buf) override {
    while (idx_ < rs_.size()) {
      IOResult res = rs_[idx_]->Read(buf);
      // A reader that returns EOF with no bytes is skipped within the same call, so the caller
      // never sees an empty read between readers. EOF is reported only after the last reader.
      if (res.err && Is(res.err, ErrEOF)) {
        ++idx_;
        // Bytes that came with EOF are handed over now; the next reader
        // starts on the next call.
        if (res.n > 0 || buf.empty()) return {res.n, idx_ < rs_.size() ? Error{} : ErrEOF};
        continue;
      }
      return res;
    }
    return {0, ErrEOF};
  }
  Status Close() override {
    Status first;
    for (auto& r : rs_) {
      Status s = r->Close();
      // Every reader is closed even after a failure, and the first failure is returned.
      if (!s && first) first = std::move(s);
    }
    return first;
  }

 private:
  std::vector<ReadCloserPtr> rs_;
  size_t idx_ = 0;
};

class TeeReaderImpl : public ReadCloser {
 public:
  TeeReaderImpl(ReadCloserPtr r, Writer& w) : r_(std::move(r)), w_(w) {}
  IOResult Read(std::span<char> buf) override {
    IOResult res = r_->Read(buf);
    if (res.n > 0) {
      // The bytes read are still in buf and counted in n when the write fails. The write error
      // takes the place of any read error.
      if (Status s = WriteAll(w_, std::string_view(buf.data(), res.n)); !s) return {res.n, s.error()};
    }
    return res;
  }
  Status Close() override { return r_->Close(); }

 private:
  ReadCloserPtr r_;
  Writer& w_;
};

class MultiWriterImpl : public Writer {
 public:
  explicit MultiWriterImpl(std::vector<Writer*> ws) : ws_(std::move(ws)) {}
  IOResult Write(std::string_view data) override {
    // Writers are fed in order, and the first failure stops the loop, so later writers do not get
    // this data. A short write is reported as ErrShortWrite with that writer's count.
    for (Writer* w : ws_) {
      IOResult res = w->Write(data);
      if (res.err) return res;
      if (res.n != data.size()) return {res.n, ErrShortWrite};
    }
    return {data.size(), {}};
  }

 private:
  std::vector<Writer*> ws_;
};

// Passes every byte through as it is, so it offers the hashes of the
// reader it wraps, when that one runs any.
class NopCloserImpl : public ReadCloser, public HashedReader {
 public:
  // hashed_ is looked up once here. Close leaves r open, and r must outlive this reader because
  // only a reference is kept.
  explicit NopCloserImpl(Reader& r) : r_(r), hashed_(dynamic_cast<const HashedReader*>(&r)) {}
  IOResult Read(std::span<char> buf) override { return r_.Read(buf); }
  Status Close() override { return Ok(); }
  const Hasher* RunningHash(HashAlgorithm a) const override { return hashed_ ? hashed_->RunningHash(a) : nullptr; }
  int64_t BytesHashed() const override { return hashed_ ? hashed_->BytesHashed() : 0; }

 private:
  Reader& r_;
  const HashedReader* hashed_;
};

}  // namespace

ReadCloserPtr NewStringReader(std::string s) {
  return std::make_unique<SharedStringReader>(std::make_shared<const std::string>(std::move(s)));
}
ReadCloserPtr NewSharedReader(std::shared_ptr<const std::string> s) {
  return std::make_unique<SharedStringReader>(std::move(s));
}
ReadCloserPtr LimitReader(ReadCloserPtr r, int64_t n) { return std::make_unique<LimitedReader>(std::move(r), n); }
ReadCloserPtr MultiReader(std::vector<ReadCloserPtr> readers) {
  return std::make_unique<MultiReaderImpl>(std::move(readers));
}
ReadCloserPtr NopCloser(Reader& r) { return std::make_unique<NopCloserImpl>(r); }
ReadCloserPtr TeeReader(ReadCloserPtr r, Writer& w) { return std::make_unique<TeeReaderImpl>(std::move(r), w); }
std::unique_ptr<Writer> MultiWriter(std::vector<Writer*> writers) {
  return std::make_unique<MultiWriterImpl>(std::move(writers));
}

// ---- Pipe ----

namespace detail {
struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  // The writer's pending bytes; the writer blocks until they are consumed.
  const char* data = nullptr;
  size_t left = 0;
  bool reader_closed = false, writer_closed = false;
  Error reader_err, writer_err;  // errors given to CloseWithError
  std::mutex write_mu;           // one Write at a time, as in Go
};
}  // namespace detail

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> Pipe() {
  // Both ends hold the state through a shared_ptr, so either end may be destroyed first.
  auto s = std::make_shared<detail::PipeState>();
  return {std::make_unique<PipeReader>(s), std::make_unique<PipeWriter>(s)};
}

PipeReader::~PipeReader() { CloseWithError({}); }

IOResult PipeReader::Read(std::span<char> buf) {
  std::unique_lock lk(s_->mu);
  if (s_->reader_closed) return {0, ErrClosedPipe};
  if (buf.empty()) return {};
  // Pending bytes are served before a writer's close is reported.
  s_->cv.wait(lk, [&] { return s_->left > 0 || s_->writer_closed || s_->reader_closed; });
  if (s_->left > 0) {
    size_t n = std::min(buf.size(), s_->left);
    std::memcpy(buf.data(), s_->data, n);
    s_->data += n;
    s_->left -= n;
    // The writer waits for left to reach 0, so it is woken only once its whole buffer has been
    // taken.
    if (s_->left == 0) s_->cv.notify_all();
    return {n, {}};
  }
  if (s_->reader_closed) return {0, ErrClosedPipe};
  // A writer closed without an error gives EOF; otherwise the reader gets the writer's error.
  return {0, s_->writer_err ? s_->writer_err : ErrEOF};
}

Status PipeReader::CloseWithError(const Error& err) {
  std::lock_guard lk(s_->mu);
  if (!s_->reader_closed) {
    s_->reader_closed = true;
    // Without an error, ErrClosedPipe is stored, so a blocked or later Write fails with it.
    s_->reader_err = err ? err : ErrClosedPipe;
    s_->cv.notify_all();
  }
  return {};
}

PipeWriter::~PipeWriter() { CloseWithError({}); }

IOResult PipeWriter::Write(std::string_view data) {
  // The bytes are read straight from the caller's memory, so Write returns only when all of them
  // were taken or the reader closed. write_mu gives data and left to one Write at a time.
  std::lock_guard wl(s_->write_mu);
  std::unique_lock lk(s_->mu);
  if (s_->writer_closed) return {0, ErrClosedPipe};
  if (s_->reader_closed) return {0, s_->reader_err};
  if (data.empty()) return {};
  s_->data = data.data();
  s_->left = data.size();
  s_->cv.notify_all();
  s_->cv.wait(lk, [&] { return s_->left == 0 || s_->reader_closed; });
  size_t written = data.size() - s_->left;
  s_->data = nullptr;
  s_->left = 0;
  // Example: if the reader takes 3 of 10 bytes and then closes, Write returns {3, reader_err}.
  if (written < data.size()) return {written, s_->reader_err};
  return {written, {}};
}

Status PipeWriter::CloseWithError(const Error& err) {
  std::lock_guard lk(s_->mu);
  // Only the first close counts; a later error is ignored.
  if (!s_->writer_closed) {
    s_->writer_closed = true;
    s_->writer_err = err;
    s_->cv.notify_all();
  }
  return {};
}

// ---- buffers ----

struct BufferPool::Impl {
  std::mutex mu;
  std::vector<Buffer> free;
  size_t max_kept;
  // Buffers that stayed on the free list the whole time since the last Trim were not needed, so
  // Trim may free that many.
  size_t low = 0;  // fewest buffers free since the last Trim
};

namespace {

// Buffers this big are mapped rather than taken from the heap.
constexpr size_t kMapBuffersFrom = 128 * 1024;

// Every pool alive, for TrimBufferPools.
struct PoolRegistry {
  std::mutex mu;
  std::vector<BufferPool*> pools;
};

PoolRegistry& poolRegistry() {
  // Allocated once and never deleted, so pools destroyed during program exit can still unregister.
  static PoolRegistry* r = new PoolRegistry;
  return *r;
}

// The buffers a thread gave back to pools with a thread cache, by the
// pool's serial.
struct CachedBuffer {
  uint64_t serial = 0;
  BufferPool::Buffer buf;
};
// Three: a worker serving a cache hit holds a read, a copy and a response
// buffer at once.
thread_local std::array<CachedBuffer, 3> t_cached;

// Serials start at 1 and are never reused, and 0 marks a pool without a thread cache, so a cached
// buffer matches only the pool it came from.
std::atomic<uint64_t> g_next_serial{1};

}  // namespace

BufferPool::BufferPool(size_t buffer_size, size_t max_kept, bool thread_cache)
    : impl_(std::make_unique<Impl>()), size_(buffer_size) {
  impl_->max_kept = max_kept;
  if (thread_cache) serial_ = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  PoolRegistry& r = poolRegistry();
  std::lock_guard lk(r.mu);
  r.pools.push_back(this);
}

BufferPool::~BufferPool() {
  PoolRegistry& r = poolRegistry();
  std::lock_guard lk(r.mu);
  std::erase(r.pools, this);
}

BufferPool::Lease BufferPool::Get() {
  Lease l;
  l.pool = this;
  l.size = size_;
  if (serial_ != 0) {
    // The thread's own slots are checked first, without taking the pool lock.
    for (CachedBuffer& c : t_cached) {
      if (c.serial == serial_ && c.buf) {
        l.buf = std::move(c.buf);
        return l;
      }
    }
  }
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->free.empty()) {
      l.buf = std::move(impl_->free.back());
      impl_->free.pop_back();
      // Example: free goes from 5 to 4 while low is 5, so low becomes 4.
      impl_->low = std::min(impl_->low, impl_->free.size());
      return l;
    }
    // A miss means every kept buffer was in use, so none counts as idle for the next Trim.
    impl_->low = 0;
  }
  if (size_ >= kMapBuffersFrom) {
    void* m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mapping surfaces as bad_alloc, the same as a failing new[].
    if (m == MAP_FAILED) throw std::bad_alloc();
    // BufferFree records the mapped length that munmap needs; a length of 0 marks a heap buffer
    // for delete[].
    l.buf = Buffer(static_cast<char*>(m), detail::BufferFree{size_});
  } else {
    l.buf = Buffer(new char[size_], detail::BufferFree{});
  }
  return l;
}

void detail::BufferFree::operator()(char* p) const {
  if (mapped != 0) ::munmap(p, mapped);
  else delete[] p;
}

size_t BufferPool::Trim() {
  std::vector<Buffer> drop;  // freed outside the lock
  {
    std::lock_guard lk(impl_->mu);
    // Example: free holds 5 and low is 3, so three buffers go, two stay, and low restarts at 2.
    // Buffers parked in thread slots are not touched.
    size_t n = std::min(impl_->low, impl_->free.size());
    drop.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      drop.push_back(std::move(impl_->free.back()));
      impl_->free.pop_back();
    }
    impl_->low = impl_->free.size();
  }
  // Returns the bytes released. The buffers are freed when drop is destroyed on return.
  return drop.size() * size_;
}

size_t TrimBufferPools() {
  PoolRegistry& r = poolRegistry();
  // The registry lock is held throughout, so no pool can unregister while it is being trimmed.
  std::lock_guard lk(r.mu);
  size_t freed = 0;
  for (BufferPool* p : r.pools) freed += p->Trim();
  return freed;
}

BufferPool::Lease& BufferPool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The buffer held so far is released first. o is left without a pool, so its own release does
    // nothing.
    release();
    pool = o.pool;
    buf = std::move(o.buf);
    size = o.size;
    o.pool = nullptr;
  }
  return *this;
}

void BufferPool::Lease::release() {
  // One cached buffer per pool: a thread holding two of one pool must not
  // take the slot another pool's buffer needs.
  if (pool && buf && pool->serial_ != 0 &&
      std::none_of(t_cached.begin(), t_cached.end(), [&](const CachedBuffer& c) { return c.buf && c.serial == pool->serial_; })) {
    // The first empty slot takes the buffer. With all three slots full, it goes on to the free
    // list.
    for (CachedBuffer& c : t_cached) {
      if (!c.buf) {
        c.serial = pool->serial_;
        c.buf = std::move(buf);
        pool = nullptr;
        return;
      }
    }
  }
  if (pool && buf) {
    std::lock_guard lk(pool->impl_->mu);
    // A buffer the free list has no room for stays in buf and is freed by the reset below.
    if (pool->impl_->free.size() < pool->impl_->max_kept) pool->impl_->free.push_back(std::move(buf));
  }
  pool = nullptr;
  buf.reset();
}

BufferPool::Lease::~Lease() { release(); }

// 32 KiB heap buffers, up to 256 kept, with a thread cache. The pool is never destroyed.
BufferPool& CopyBuffers() {
  // Every cache hit of a small file takes one, on every worker thread.
  static BufferPool* p = new BufferPool(32 * 1024, 256, true);
  return *p;
}

}  // namespace tarnwick::base
