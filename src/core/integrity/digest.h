#pragma once
// A content digest and its two text forms: the checksum form
// ("sha256-<lower-case hex>", also read with ":" and in either case) and the
// Subresource Integrity form ("sha512-<base64>"), which only sha256, sha384
// and sha512 have.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/integrity/algorithm.h"

namespace tarnwick::integrity {

class Digest {
 public:
  // The longest digest of the table (SHA-512). The bytes are held inline:
  // every verified response parses and computes digests, and a heap copy
  // of each would cost an allocation of its own.
  static constexpr size_t kMaxSize = 64;

  // An empty digest: no bytes, so it equals nothing.
  Digest() = default;

  // A digest of exactly the algorithm's size, holding its own copy of bytes.
  // Fails with "unsupported algorithm %q" for a code outside the table and
  // "%s digest has %d bytes, want %d" for any other byte count.
  static base::Result<Digest> FromBytes(integrity::Algorithm algorithm, std::string_view bytes);

  integrity::Algorithm Algorithm() const { return algorithm_; }
  // A fresh copy of the digest bytes.
  std::string Bytes() const { return std::string(View()); }
  // The digest bytes, valid as long as this digest.
  std::string_view View() const { return {bytes_.data(), size_}; }
  std::string Hex() const;
  // "<name>-<padded standard base64>"; empty for algorithms without an SRI form.
  std::string SRI() const;
  // "<name>-<lower-case hex>", for every algorithm.
  std::string Checksum() const;
  // Same algorithm, both exactly its size, same bytes. Every byte is looked
  // at whatever the contents, so the time taken tells nothing about where a
  // forged digest first differs.
  bool Equal(const Digest& other) const;

 private:
  Digest(integrity::Algorithm a, std::string_view bytes) : algorithm_(a), size_(static_cast<uint8_t>(bytes.size())) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }

  integrity::Algorithm algorithm_;
  uint8_t size_ = 0;
  std::array<char, kMaxSize> bytes_{};
};

// Exactly twice the algorithm's size in hexadecimal digits, either case.
base::Result<Digest> ParseHex(Algorithm algorithm, std::string_view text);
// "<name>-<hex>" or "<name>:<hex>", either case, surrounding white space ignored.
base::Result<Digest> ParseChecksum(std::string_view text);

}  // namespace tarnwick::integrity
