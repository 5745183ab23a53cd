#pragma once
// An open-addressing table of positions in a list the caller owns, for
// indexes built once per read: no node and no key text per entry. The
// caller hashes its keys and says, through `same`, whether the entry at a
// stored position has the key it asks about.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick::base {

class PositionIndex {
 public:
  // Room for entries positions, each below 2^32 - 1.
  explicit PositionIndex(size_t entries);
  ~PositionIndex();
  PositionIndex(const PositionIndex&) = delete;
  PositionIndex& operator=(const PositionIndex&) = delete;

  // The stored position whose entry matches, or -1 after storing pos.
  template <class Same>
  int64_t FindOrInsert(uint64_t hash, uint32_t pos, Same&& same) {
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      slot& s = slots_[i];
      if (s.pos == 0) {
        s = slot{pos + 1, static_cast<uint32_t>(hash >> 32)};
        return -1;
      }
      if (s.tag == static_cast<uint32_t>(hash >> 32) && same(s.pos - 1)) return s.pos - 1;
    }
  }
  // The stored position whose entry matches, or -1.
  template <class Same>
  int64_t Find(uint64_t hash, Same&& same) const {
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const slot& s = slots_[i];
      if (s.pos == 0) return -1;
      if (s.tag == static_cast<uint32_t>(hash >> 32) && same(s.pos - 1)) return s.pos - 1;
    }
  }

 private:
  struct slot {
    uint32_t pos;  // position + 1; 0 is an empty slot
    uint32_t tag;  // high bits of the hash, so most mismatches never reach `same`
  };
  slot* slots_;
  size_t mask_;
};

// A fast hash of short texts (names, versions, identifiers) for
// PositionIndex: both halves of the result are well mixed.
uint64_t HashText(std::string_view s);

}  // namespace tarnwick::base
