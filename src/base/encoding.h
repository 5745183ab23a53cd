#pragma once
// Hex, base64 and base32 as Go's encoding packages write and read them,
// error texts included ("illegal base64 data at input byte 4").
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::base {

// The digits of lower-case hex, indexed by value.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Lower-case hex.
std::string HexEncode(std::string_view src);
void AppendHex(std::string& out, std::string_view src);
// Either case; errors "encoding/hex: invalid byte: U+0067 'g'" and
// "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view src);
// As HexDecode, into out, which holds at least src.size() / 2 bytes, for a
// caller with room of its own; returns the count of bytes written.
Result<size_t> HexDecodeInto(std::span<char> out, std::string_view src);

// A base64 alphabet with or without '=' padding (Go's base64.Encoding).
// Decoding skips '\r' and '\n' and rejects anything else outside the
// alphabet, bad padding and trailing data; Strict() also rejects non-zero
// bits left over in the last character.
class Base64Encoding {
 public:
  constexpr Base64Encoding(const char* alphabet, bool padded, bool strict = false)
      : alphabet_(alphabet), padded_(padded), strict_(strict) {}

  std::string Encode(std::string_view src) const;
  void AppendEncode(std::string& out, std::string_view src) const;
  size_t EncodedLen(size_t n) const { return padded_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }
  Result<std::string> Decode(std::string_view src) const;
  // Room enough to decode n characters into.
  static constexpr size_t MaxDecodedLen(size_t n) { return n / 4 * 3 + 3; }
  // As Decode, into out, which holds at least MaxDecodedLen(src.size())
  // bytes; returns the count of bytes written.
  Result<size_t> DecodeInto(std::span<char> out, std::string_view src) const;
  constexpr Base64Encoding Strict() const { return Base64Encoding(alphabet_, padded_, true); }
  constexpr Base64Encoding WithPadding(bool padded) const { return Base64Encoding(alphabet_, padded, strict_); }

 private:
  const char* alphabet_;
  bool padded_;
  bool strict_;
};

inline constexpr const char* kBase64StdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr const char* kBase64URLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

inline constexpr Base64Encoding Base64Std{kBase64StdAlphabet, true};
inline constexpr Base64Encoding Base64RawStd{kBase64StdAlphabet, false};
inline constexpr Base64Encoding Base64URL{kBase64URLAlphabet, true};
inline constexpr Base64Encoding Base64RawURL{kBase64URLAlphabet, false};

// Base32 with the RFC 4648 standard alphabet, with or without padding.
// Decoding skips '\r' and '\n'.
class Base32Encoding {
 public:
  constexpr explicit Base32Encoding(bool padded) : padded_(padded) {}
  std::string Encode(std::string_view src) const;
  Result<std::string> Decode(std::string_view src) const;

 private:
  bool padded_;
};

inline constexpr Base32Encoding Base32Std{true};
inline constexpr Base32Encoding Base32RawStd{false};

}  // namespace tarnwick::base
