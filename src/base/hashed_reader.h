#pragma once
// Readers that hash the bytes they hand out, and say so. A stream on its
// way into storage passes through several layers that each want a digest of
// it (what the fetch saw, what the registry declared, what storage records);
// hashing a large body costs more than moving it, so a layer that finds a
// running hash of the algorithm it needs below it takes that one instead of
// hashing every byte again.
#include <cstdint>

#include "base/crypto.h"

namespace tarnwick::base {

// Offered by readers (found with dynamic_cast) that hash every byte their
// Read returns, before the caller sees it.
class HashedReader {
 public:
  virtual ~HashedReader() = default;
  // The running hash of algorithm a over every byte returned so far, or
  // nullptr when this reader does not compute that algorithm. Valid as long
  // as the reader is.
  virtual const Hasher* RunningHash(HashAlgorithm a) const = 0;
  // How many bytes the running hashes have taken. A consumer that needs the
  // digest of the whole stream may take a hash only while this is 0, that
  // is before anything was read past it.
  virtual int64_t BytesHashed() const = 0;
};

// The running hash of a that r offers for the whole of what is still to be
// read from it, or nullptr.
inline const Hasher* WholeStreamHash(const Reader& r, HashAlgorithm a) {
  const auto* h = dynamic_cast<const HashedReader*>(&r);
  if (h == nullptr || h->BytesHashed() != 0) return nullptr;
  return h->RunningHash(a);
}

}  // namespace tarnwick::base
