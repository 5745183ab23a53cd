#pragma once
// The SHA-256 a store reports of what it wrote. A stream that already
// hashes every byte it hands out (the fetch's observation, an integrity
// check on the way in) gives its own running hash; any other stream is
// hashed on its way into the store, so bytes from anywhere else are still
// digested by what the store itself read.
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/hashed_reader.h"
#include "base/io.h"

namespace tarnwick::storage {

class storedDigest {
 public:
  explicit storedDigest(base::Reader& r) : given_(base::WholeStreamHash(r, base::HashAlgorithm::SHA256)) {
    if (given_ != nullptr) {
      source_ = base::NopCloser(r);
      return;
    }
    own_.emplace(base::Hasher::New(base::HashAlgorithm::SHA256));
    source_ = base::TeeReader(base::NopCloser(r), *own_);
  }
  storedDigest(const storedDigest&) = delete;
  storedDigest& operator=(const storedDigest&) = delete;

  // What the store copies from: the stream, read through the hash when the
  // stream brings none.
  base::Reader& reader() { return *source_; }
  // Lower-case hex, once reader() has been read to its end.
  std::string hex() const { return base::HexEncode(own_ ? own_->Sum() : given_->Sum()); }

 private:
  const base::Hasher* given_;
  std::optional<base::Hasher> own_;
  base::ReadCloserPtr source_;
};

}  // namespace tarnwick::storage
