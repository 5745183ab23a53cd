#pragma once
// The memory a parsed bill of materials owns. A large document holds
// hundreds of thousands of short texts and small lists; giving each its own
// heap block costs an allocation apiece and scatters first touches over
// many pages, and on a virtual machine every 4 KiB page fault costs
// microseconds. Here texts and small lists are bump-allocated from a few
// large mappings backed by 2 MiB pages where the kernel offers them, and
// long lists grow by remapping their pages rather than by copying.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarnwick::sbom {

// Anonymous mappings: map throws std::bad_alloc as operator new does when
// the address space runs out; grow keeps the contents, moving pages instead
// of bytes.
void* mapPages(size_t bytes);
void* growPages(void* p, size_t old_bytes, size_t new_bytes);
void unmapPages(void* p, size_t bytes);
// The size to map for at least `bytes`: whole pages, and whole 2 MiB pages
// from 1 MiB up. A mapping that ends inside a 2 MiB piece gets small pages
// there, and a list grown later keeps them, so every growth would leave
// one piece of small pages behind.
size_t mappingSize(size_t bytes);

class Arena {
 public:
  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Sizes the next block for about `bytes`: a document's text fits in one
  // block whose pages are touched only as it fills.
  void Reserve(size_t bytes);

  // Makes the arena an owner of doc: texts inside it are then kept as
  // views instead of copies.
  void Hold(std::shared_ptr<const std::string> doc);

  void* Allocate(size_t bytes, size_t align);
  std::string_view Copy(std::string_view s);
  // s itself when it lies in the held document, else a copy.
  std::string_view Keep(std::string_view s) {
    auto at = reinterpret_cast<uintptr_t>(s.data());
    if (at >= docBegin_ && at + s.size() <= docEnd_) return s;
    return Copy(s);
  }
  // Keep for values that repeat across a document (types, algorithms,
  // licence ids): a small cache of the last texts kept hands out one copy
  // for all of them.
  std::string_view Intern(std::string_view s);
  template <class T>
  std::span<T> CopyList(std::span<const T> src, size_t before = 0) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    if (src.empty() && before == 0) return {};
    T* p = static_cast<T*>(Allocate((src.size() + before) * sizeof(T), alignof(T)));
    for (size_t i = 0; i < before; ++i) new (p + i) T{};
    if (!src.empty()) std::memcpy(static_cast<void*>(p + before), src.data(), src.size() * sizeof(T));
    return {p + before, src.size()};
  }

  // Takes over a mapping, released with the arena.
  void Adopt(void* p, size_t bytes) { maps_.push_back({static_cast<char*>(p), bytes}); }

 private:
  struct mapping {
    char* p;
    size_t bytes;
  };
  std::vector<mapping> maps_;
  std::shared_ptr<const std::string> doc_;
  uintptr_t docBegin_ = 0, docEnd_ = 0;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t next_ = 16 << 10;
  std::array<std::string_view, 256> interned_{};
};

// A list that may grow long, kept in a mapping of its own: growing it
// remaps pages instead of moving elements, and the final list is handed to
// an Arena without a copy. Elements are plain values.
template <class T>
class growList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  growList() = default;
  ~growList() {
    if (data_) unmapPages(data_, bytes_);
  }
  growList(const growList&) = delete;
  growList& operator=(const growList&) = delete;

  void reserve(size_t n) {
    if (n <= cap_) return;
    size_t want = mappingSize(n * sizeof(T));
    data_ = static_cast<T*>(data_ ? growPages(data_, bytes_, want) : mapPages(want));
    bytes_ = want;
    cap_ = want / sizeof(T);
  }
  // Starts the list of a large document on one whole 2 MiB page: a list
  // grown from small pages faults its first 2 MiB in 4 KiB at a time. A
  // small document keeps small pages, so it does not pay 2 MiB a list.
  void reserveFor(size_t docBytes) {
    if (docBytes >= (16 << 20)) reserve((2 << 20) / sizeof(T));
  }
  T& emplace_back() {
    if (size_ == cap_) reserve(cap_ < 64 ? 64 : cap_ * 2);
    return *new (data_ + size_++) T{};
  }
  void push_back(const T& v) { emplace_back() = v; }
  void clear() { size_ = 0; }
  // Shrinks to n, or grows with zero values.
  void resize(size_t n) {
    reserve(n);
    for (size_t i = size_; i < n; ++i) new (data_ + i) T{};
    size_ = n;
  }

  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  // Hands the mapping to a, which then owns the elements; the list is left
  // empty.
  std::span<T> moveTo(Arena& a) {
    std::span<T> out(data_, size_);
    if (data_) a.Adopt(data_, bytes_);
    data_ = nullptr;
    size_ = cap_ = bytes_ = 0;
    return out;
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0, cap_ = 0, bytes_ = 0;
};

}  // namespace tarnwick::sbom
