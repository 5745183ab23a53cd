// Sending a whole stored blob straight from its local file. The bytes are
// hashed before they are handed to the kernel with sendfile, which saves the
// copy into the socket; verification keeps its promise by holding the final
// chunk back until the digest has matched.
//
// A hot blob's file is mapped once, while its descriptor is kept, and hashed
// where it lies in the page cache: reading it into a buffer first cost a
// tenth of a 1 MiB hit's CPU. Mapping and unmapping per hit would cost more
// than that: both serialise the server's threads on the address-space lock.
// Blobs that are not mapped are read chunk by chunk into one reused buffer.
//
// A small blob, the common package file, is read whole into a pooled copy
// buffer with one call, checked, and written with one call: the verifying
// reader would allocate and clear a hold-back buffer per hit and read twice
// to see the end.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <utility>

#include "base/file.h"
#include "base/io.h"
#include "core/artifacts/serve.h"
#include "core/integrity/integrity_checks.h"
#include "store/storage/storage.h"

namespace tarnwick::handler {
namespace {

// Bytes hashed before they are sent: small enough to stay in the CPU's
// cache, large enough that the per-chunk system calls cost little.
constexpr int64_t kSendChunk = 256 * 1024;
// The same from a mapping, where nothing is copied: a blob of this size or
// less is hashed whole and sent with one call.
constexpr int64_t kMappedSendChunk = 4 << 20;

// Below this a blob is read whole into one copy buffer, when it fits, and
// sent with one write: for a small body that costs less than a sendfile
// per chunk.
constexpr int64_t kSmallBlob = 64 * 1024;

// The hashing buffers of large hits, kept from one hit to the next. A
// buffer allocated per hit went back to the allocator, whose trim of the
// thread's heap returned its pages to the kernel (a TLB flush on every
// core) only for the next hit to fault them in again.
base::BufferPool& chunkBuffers() {
  static base::BufferPool* p = new base::BufferPool(kSendChunk, 64);
  return *p;
}

// Where the bytes of a chunk come from: the file's mapping, or one buffer
// the chunk is read into.
class chunkSource {
 public:
  chunkSource(int fd, std::optional<std::string_view> mapped) : fd_(fd), mapped_(mapped) {}
  int64_t chunkSize() const { return mapped_ ? kMappedSendChunk : kSendChunk; }
  // Hashes the chunk at off; false when the file cannot be read there.
  bool hash(digestVerifier& v, int64_t off, int64_t n) {
    if (mapped_) {
      const std::string_view bytes = mapped_->substr(static_cast<size_t>(off), static_cast<size_t>(n));
      auto update = [&] { v.update(bytes); };
      return base::ReadMapped(bytes, update);
    }
    if (!read(off, n)) return false;
    v.update(bytes(n));
    return true;
  }
  // Writes the chunk at off through w, for a writer that cannot send from
  // the file. Bytes not already in the buffer are read again, also where
  // the file is mapped: a file cut short meanwhile would fault in code that
  // is not ready for it.
  base::Status write(net::ResponseWriter& w, int64_t off, int64_t n) {
    if (held_ == std::pair{off, n}) return base::WriteAll(w, bytes(n));
    for (int64_t done = 0; done < n;) {
      const int64_t piece = std::min(kSendChunk, n - done);
      if (!read(off + done, piece)) return base::Fail(base::ErrUnexpectedEOF);
      if (auto s = base::WriteAll(w, bytes(piece)); !s) return s;
      done += piece;
    }
    return {};
  }

 private:
  bool read(int64_t off, int64_t n) {
    if (buf_.data() == nullptr) buf_ = chunkBuffers().Get();
    held_.reset();
    int64_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, buf_.data() + got, static_cast<size_t>(n - got), off + got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += r;
    }
    held_ = std::pair{off, n};
    return true;
  }
  std::string_view bytes(int64_t n) const { return {buf_.data(), static_cast<size_t>(n)}; }

  int fd_;
  std::optional<std::string_view> mapped_;
  base::BufferPool::Lease buf_;                    // taken on the first read
  std::optional<std::pair<int64_t, int64_t>> held_;  // offset and length of what buf_ holds
};

// The small road: the whole blob, whose file has the recorded length, is
// read into buf with one call, and nothing is sent unless all of it
// matched.
bool sendSmallFile(net::ResponseWriter& w, int fd, std::span<char> buf, int64_t length,
                   std::optional<digestVerifier>& verifier) {
  const size_t want = static_cast<size_t>(length);
  size_t got = 0;
  while (got < want) {
    ssize_t r = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      w.Abort();
      return false;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  const std::string_view bytes(buf.data(), got);
  bool whole = got == want;
  if (verifier) {
    // A blob cut short since it was opened is hashed as read, so its failure
    // reaches the mismatch hook as any other damage does.
    verifier->update(bytes);
    if (!verifier->finish()) whole = false;
  }
  if (!whole || !base::WriteAll(w, bytes)) {
    w.Abort();
    return false;
  }
  return true;
}

}  // namespace

std::optional<bool> sendStoredFile(net::ResponseWriter& w, base::Reader& reader, int64_t length) {
  if (length <= 0) return std::nullopt;
  const bool small = length < kSmallBlob;
  if (small && static_cast<size_t>(length) >= base::CopyBuffers().BufferSize()) return std::nullopt;
  auto* verified = dynamic_cast<verifiedSource*>(&reader);
  base::Reader* source = verified != nullptr ? verified->unreadSource() : &reader;
  auto* file = dynamic_cast<storage::LocalFile*>(source);
  if (file == nullptr) return std::nullopt;
  std::optional<digestVerifier> verifier;
  if (verified != nullptr) {
    auto v = verified->newDigestVerifier();
    if (!v) return std::nullopt;
    verifier.emplace(std::move(*v));
  }
  const int fd = file->FileDescriptor();
  // The file as it was opened, whatever the record says: a blob that has
  // grown or shrunk since it was stored fails its digest or its length below.
  const int64_t fileSize = file->SizeWhenOpened();
  if (fileSize <= 0) return std::nullopt;
  if (small && fileSize == length) {
    base::BufferPool::Lease buf = base::CopyBuffers().Get();
    return sendSmallFile(w, fd, buf.span(), length, verifier);
  }
  // Only a blob of its recorded length, which is about to be hashed whole,
  // is worth mapping.
  chunkSource m(fd, verifier && fileSize == length ? file->Mapped() : std::nullopt);
  const int64_t chunk = m.chunkSize();

  auto send = [&](int64_t off, int64_t n) -> base::Status {
    base::Status s = w.SendFile(fd, off, n);
    if (!s && base::Is(s.error(), net::ErrSendFileUnsupported)) s = m.write(w, off, n);
    return s;
  };
  auto abort = [&] {
    w.Abort();
    return false;
  };

  if (fileSize != length) {
    // Not the blob that was recorded. It is still hashed whole, so the
    // failure reaches the mismatch hook as any other damage does, and
    // nothing of it is sent.
    if (verifier) {
      for (int64_t o = 0; o < fileSize; o += chunk) {
        if (!m.hash(*verifier, o, std::min(chunk, fileSize - o))) break;
      }
      (void)verifier->finish();
    }
    return abort();
  }

  int64_t off = 0;
  while (fileSize - off > chunk) {
    if (verifier && !m.hash(*verifier, off, chunk)) return abort();
    if (!send(off, chunk)) return abort();
    off += chunk;
  }
  // The final chunk goes out only once the whole file has matched, so a
  // client never receives a complete body that failed.
  const int64_t last = fileSize - off;
  if (verifier) {
    if (!m.hash(*verifier, off, last)) return abort();
    if (!verifier->finish()) return abort();
  }
  if (!send(off, last)) return abort();
  return true;
}

}  // namespace tarnwick::handler
