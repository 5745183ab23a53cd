#include "base/position_index.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tarnwick::base {

PositionIndex::PositionIndex(size_t entries) {
  size_t n = 16;
  while (n < entries * 2) n <<= 1;
  // calloc hands a large table out as fresh pages, already zero (all slots
  // empty), without a pass that writes every one of them.
  slots_ = static_cast<slot*>(std::calloc(n, sizeof(slot)));
  if (slots_ == nullptr) throw std::bad_alloc();
  mask_ = n - 1;
}

PositionIndex::~PositionIndex() { std::free(slots_); }

uint64_t HashText(std::string_view s) {
  // Eight bytes a step: the keys are short, and a caller may hash several
  // per entry. The final multiply spreads the bits over the tag half too.
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  uint64_t w = 0;
  if (n) std::memcpy(&w, p, n);  // an empty view may have no data at all
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 29;
  return h * 0x9E3779B97F4A7C15ULL;
}

}  // namespace tarnwick::base
