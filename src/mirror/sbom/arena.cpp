#include "mirror/sbom/arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/file.h"

namespace tarnwick::sbom {

namespace {

constexpr size_t kPage = 4 << 10;
constexpr size_t kHuge = 2 << 20;
// Blocks double up to this size, so a document whose text outgrows its
// first block adds a few blocks rather than many.
constexpr size_t kMaxBlock = 64 << 20;

}  // namespace

size_t mappingSize(size_t bytes) {
  size_t unit = bytes >= kHuge / 2 ? kHuge : kPage;
  return (bytes + unit - 1) & ~(unit - 1);
}

namespace {

// A list remapped to a new, differently aligned address would have its
// large pages split, so large lists start on a 2 MiB boundary.
char* reserveAligned(size_t bytes) {
  char* r = base::MapHugeAligned(bytes, PROT_NONE);
  if (r == nullptr) throw std::bad_alloc();
  return r;
}

}  // namespace

void* mapPages(size_t bytes) {
  void* want = bytes >= kHuge ? reserveAligned(bytes) : nullptr;
  void* p = mmap(want, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (want ? MAP_FIXED : 0), -1, 0);
  if (p == MAP_FAILED) {
    if (want) munmap(want, bytes);
    throw std::bad_alloc();
  }
  base::AdviseHugePages(p, bytes);
  return p;
}

void* growPages(void* p, size_t old_bytes, size_t new_bytes) {
  if (old_bytes < kHuge && new_bytes >= kHuge) {
    // A list leaving small pages is copied, not remapped: its 4 KiB pages
    // moved into the new mapping would keep the first 2 MiB piece out of a
    // huge page, and the rest of that piece would fault in 512 times
    // (each fault costs tens of microseconds on a virtual machine). The
    // copy is under 1 MiB.
    void* q = mapPages(new_bytes);
    std::memcpy(q, p, old_bytes);
    unmapPages(p, old_bytes);
    return q;
  }
  void* q;
  if (new_bytes >= kHuge) {
    // Moved onto a 2 MiB boundary; the old pages go with their contents.
    char* to = reserveAligned(new_bytes);
    q = mremap(p, old_bytes, new_bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to);
    if (q == MAP_FAILED) munmap(to, new_bytes);
  } else {
    q = mremap(p, old_bytes, new_bytes, MREMAP_MAYMOVE);
  }
  if (q == MAP_FAILED) throw std::bad_alloc();
  base::AdviseHugePages(q, new_bytes);
  return q;
}

void unmapPages(void* p, size_t bytes) { (void)munmap(p, bytes); }

Arena::~Arena() {
  for (const mapping& m : maps_) unmapPages(m.p, m.bytes);
}

void Arena::Reserve(size_t bytes) { next_ = std::max(next_, mappingSize(bytes)); }

void Arena::Hold(std::shared_ptr<const std::string> doc) {
  doc_ = std::move(doc);
  docBegin_ = reinterpret_cast<uintptr_t>(doc_->data());
  docEnd_ = docBegin_ + doc_->size();
}

void* Arena::Allocate(size_t bytes, size_t align) {
  uintptr_t at = (reinterpret_cast<uintptr_t>(cur_) + align - 1) & ~(uintptr_t{align} - 1);
  if (!cur_ || at + bytes > reinterpret_cast<uintptr_t>(end_)) {
    size_t size = mappingSize(std::max(next_, bytes + align));
    next_ = std::min(std::max(next_, size) * 2, kMaxBlock);
    char* p = static_cast<char*>(mapPages(size));
    maps_.push_back({p, size});
    cur_ = p;
    end_ = p + size;
    at = (reinterpret_cast<uintptr_t>(cur_) + align - 1) & ~(uintptr_t{align} - 1);
  }
  cur_ = reinterpret_cast<char*>(at + bytes);
  return reinterpret_cast<void*>(at);
}

std::string_view Arena::Copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = static_cast<char*>(Allocate(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

namespace {

// A cheap hash for picking a cache slot: both ends of the text and its
// length. A collision only costs a copy.
size_t slotOf(std::string_view s, size_t slots) {
  uint64_t a = 0, b = 0;
  const size_t n = s.size();
  if (n >= 8) {
    std::memcpy(&a, s.data(), 8);
    std::memcpy(&b, s.data() + n - 8, 8);
  } else {
    for (size_t i = 0; i < n; ++i) a = a << 8 | static_cast<unsigned char>(s[i]);
  }
  uint64_t h = (a * 0x9E3779B97F4A7C15ULL) ^ ((b + n) * 0xC2B2AE3D27D4EB4FULL);
  return static_cast<size_t>(h >> 32) % slots;
}

}  // namespace

std::string_view Arena::Intern(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() > 64) return Keep(s);
  size_t slot = slotOf(s, interned_.size());
  std::string_view& have = interned_[slot];
  if (have != s) have = Keep(s);
  return have;
}

}  // namespace tarnwick::sbom
