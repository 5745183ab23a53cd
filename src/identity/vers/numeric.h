#pragma once
// Small text helpers of the version module: ASCII classes, white-space
// trimming, lower-casing, byte-wise three-way comparison, signed digit texts
// and a list that keeps its first few items inline so that comparators parse
// ordinary versions without touching the heap.
#include <algorithm>
#include <memory>
#include <type_traits>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::vers::detail {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isAlnum(char c) { return isDigit(c) || isAlpha(c); }
inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }

// Non-empty and ASCII digits only.
inline bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Case-insensitive pattern letters: under Unicode simple case folding the
// class [a-z] also takes U+017F (long s, folding to "s") and U+212A (Kelvin
// sign, folding to "k"). The length of the letter at s[p] that matches the
// lower-case ASCII letter want, or 0; foldedLetterLen(s, p) takes any letter.
inline size_t foldedLetterLen(std::string_view s, size_t p, char want) {
  if (p >= s.size()) return 0;
  char c = s[p];
  if (isAlpha(c)) return (want == 0 || asciiLower(c) == want) ? 1 : 0;
  if ((want == 0 || want == 's') && s.substr(p, 2) == "\xC5\xBF") return 2;
  if ((want == 0 || want == 'k') && s.substr(p, 3) == "\xE2\x84\xAA") return 3;
  return 0;
}
inline size_t foldedLetterLen(std::string_view s, size_t p) { return foldedLetterLen(s, p, 0); }

inline bool hasNonASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Byte-wise order as unsigned bytes: -1, 0 or 1.
inline int cmpBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Byte-wise order of the ASCII-lower-cased texts, without copying them.
int cmpBytesFoldASCII(std::string_view a, std::string_view b);

// Removes leading and trailing Unicode white space (ASCII blanks, NEL, NBSP
// and the other White_Space code points).
std::string_view trimSpace(std::string_view s);

// Simple Unicode lower-casing of UTF-8 text, code point by code point;
// malformed bytes become U+FFFD.
std::string toLowerUnicode(std::string_view s);

// Whether s is an optional "+" or "-" followed by at least one ASCII digit.
bool isSignedDigits(std::string_view s);
// Numeric order of two texts accepted by isSignedDigits, any length: a sign
// and leading zeros count as they would for the numbers, so -0 equals 0.
int cmpSignedNumStr(std::string_view a, std::string_view b);

// A list whose first N items live inline; it moves to the heap only when a
// version has more parts than that. The inline slots are not initialised up
// front, so declaring one costs nothing. For small trivially copyable items.
template <typename T, size_t N>
class InlineList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  InlineList() {}
  InlineList(const InlineList&) = delete;
  InlineList& operator=(const InlineList&) = delete;

  void push_back(const T& v) {
    if (size_ < N) {
      std::construct_at(&inline_.items[size_++], v);
      return;
    }
    if (size_ == N) heap_.assign(inline_.items, inline_.items + N);
    heap_.push_back(v);
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return size_ <= N ? inline_.items[i] : heap_[i]; }
  const T& operator[](size_t i) const { return size_ <= N ? inline_.items[i] : heap_[i]; }
  T& back() { return (*this)[size_ - 1]; }
  void pop_back() {
    if (size_ > N) {
      heap_.pop_back();
      if (--size_ == N) std::copy(heap_.begin(), heap_.end(), inline_.items);
      return;
    }
    --size_;
  }
  // Removes the items [first, last) in place.
  void erase(size_t first, size_t last) {
    if (first >= last) return;
    size_t n = last - first;
    for (size_t i = last; i < size_; ++i) (*this)[i - n] = (*this)[i];
    for (size_t k = 0; k < n; ++k) pop_back();
  }

 private:
  union Slots {
    Slots() {}
    T items[N];
  } inline_;
  std::vector<T> heap_;
  size_t size_ = 0;
};

}  // namespace tarnwick::vers::detail
