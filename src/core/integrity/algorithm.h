#pragma once
// The digest algorithms the proxy knows, by their one-byte codes.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::integrity {

class Algorithm {
 public:
  constexpr Algorithm() = default;
  constexpr explicit Algorithm(uint8_t code) : code_(code) {}

  constexpr uint8_t Code() const { return code_; }
  // "sha256", "sha384", "sha512", "md5", "sha1"; any other code prints as
  // "Algorithm(<code>)".
  std::string String() const;
  // Digest size in bytes; 0 for a code outside the table, which has none.
  size_t Size() const;

  constexpr bool operator==(const Algorithm&) const = default;

 private:
  uint8_t code_ = 0;
};

inline constexpr Algorithm SHA256{0};
inline constexpr Algorithm SHA384{1};
inline constexpr Algorithm SHA512{2};
inline constexpr Algorithm MD5{3};
inline constexpr Algorithm SHA1{4};

}  // namespace tarnwick::integrity
