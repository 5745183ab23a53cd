// Sending a whole stored blob straight from its local file. The bytes are
// hashed from a read-only mapping and handed to the kernel with sendfile, so
// none is copied through the process; verification keeps its promise by
// holding the final chunk back until the digest has matched.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/integrity_checks.h"
#include "core/serve.h"
#include "store/storage/storage.h"

namespace tarnwick::handler {
namespace {

// Bytes hashed before they are sent: small enough that the mapped pages are
// still in the cache when sendfile reads them again, large enough that the
// per-chunk system call costs little.
constexpr int64_t kSendChunk = 256 * 1024;

// Below this a blob is cheaper to read than to map: the mapping's set-up and
// tear-down cost more than the copies they save.
constexpr int64_t kMinMappedSize = 64 * 1024;

class mapping {
 public:
  mapping(int fd, int64_t size) : size_(static_cast<size_t>(size)) {
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<const char*>(p);
    ::madvise(p, size_, MADV_SEQUENTIAL);
  }
  ~mapping() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  mapping(const mapping&) = delete;
  mapping& operator=(const mapping&) = delete;

  bool ok() const { return data_ != nullptr; }
  std::string_view bytes(int64_t off, int64_t n) const {
    return {data_ + off, static_cast<size_t>(n)};
  }

 private:
  const char* data_ = nullptr;
  size_t size_;
};

}  // namespace

std::optional<bool> sendStoredFile(net::ResponseWriter& w, base::Reader& reader, int64_t length) {
  if (length < kMinMappedSize) return std::nullopt;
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
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
  // The file as it is now, whatever the record says: a blob that has grown
  // or shrunk since it was stored fails its digest or its length below.
  const int64_t fileSize = st.st_size;
  mapping m(fd, fileSize);
  if (!m.ok()) return std::nullopt;

  auto send = [&](int64_t off, int64_t n) -> base::Status {
    base::Status s = w.SendFile(fd, off, n);
    if (!s && base::Is(s.error(), net::ErrSendFileUnsupported)) s = base::WriteAll(w, m.bytes(off, n));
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
      verifier->update(m.bytes(0, fileSize));
      (void)verifier->finish();
    }
    return abort();
  }

  int64_t off = 0;
  while (fileSize - off > kSendChunk) {
    if (verifier) verifier->update(m.bytes(off, kSendChunk));
    if (!send(off, kSendChunk)) return abort();
    off += kSendChunk;
  }
  // The final chunk goes out only once the whole file has matched, so a
  // client never receives a complete body that failed.
  const int64_t last = fileSize - off;
  if (verifier) {
    verifier->update(m.bytes(off, last));
    if (!verifier->finish()) return abort();
  }
  if (!send(off, last)) return abort();
  return true;
}

}  // namespace tarnwick::handler
