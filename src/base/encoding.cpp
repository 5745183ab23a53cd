/*
 * Encodes and decodes hex, base64 and base32 through lookup tables built at compile time: each
 * decode map sends a byte to its digit value or to the invalid marker, and hex encoding copies
 * both digits of a byte from one 512-entry table. The string-returning entry points size a string
 * and pass it to an Append or DecodeInto worker, which writes into room the caller owns and
 * returns the byte count. Two helpers build the error texts, naming the offending byte or its
 * input offset. Base64 decoding takes a four-character fast path and falls back to a per-quantum
 * loop for newlines, padding and the tail.
 */
#include "base/encoding.h"

#include <array>
#include <cstring>

#include "base/text.h"

namespace tarnwick::base {
namespace {

constexpr char base32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Marks bytes outside an alphabet in every decode map; no digit value can equal it, since the
// largest is 63.
constexpr uint8_t invalid = 0xFF;

// Maps each hex digit to its value in either case, so '7' gives 7 and both 'b' and 'B' give 11.
constexpr std::array<uint8_t, 256> makeHexTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = invalid;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<uint8_t>(10 + i);
    t['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return t;
}
constexpr auto reverseHex = makeHexTable();

// Both hex digits of every byte, so encoding is one table load per byte.
constexpr std::array<char, 512> makeHexPairs() {
  std::array<char, 512> t{};
  for (int i = 0; i < 256; ++i) {
    t[2 * i] = kLowerHexDigits[i >> 4];
    t[2 * i + 1] = kLowerHexDigits[i & 0xF];
  }
  return t;
}
constexpr auto hexPairs = makeHexPairs();

// Inverts an alphabet: the byte at position i maps to i, and every other byte maps to invalid.
constexpr std::array<uint8_t, 256> makeDecodeMap(const char* alphabet, size_t n) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = invalid;
  for (size_t i = 0; i < n; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto base64StdMap = makeDecodeMap(kBase64StdAlphabet, 64);
constexpr auto base64URLMap = makeDecodeMap(kBase64URLAlphabet, 64);
constexpr auto base32Map = makeDecodeMap(base32Alphabet, 32);

Error hexInvalidByte(uint8_t b) {
  // Go prints the byte with %#U: "U+0067 'g'", the character only when printable.
  std::string msg = fmt::format("encoding/hex: invalid byte: U+{:04X}", b);
  if (IsPrint(b)) {
    msg += " '";
    AppendRune(msg, b);
    msg += "'";
  }
  return Error::New(std::move(msg));
}

Error corruptInput(size_t offset, std::string_view kind) {
  return Error::New(fmt::format("illegal {} data at input byte {}", kind, offset));
}

}  // namespace

// Grows out once by twice src's length and fills only the new tail, leaving what out already held
// untouched; a src of the single byte 0x1f appends "1f".
void AppendHex(std::string& out, std::string_view src) {
  size_t at = out.size();
  out.resize(at + src.size() * 2);
  char* p = out.data() + at;
  for (char ch : src) {
    std::memcpy(p, &hexPairs[2 * static_cast<uint8_t>(ch)], 2);
    p += 2;
  }
}

std::string HexEncode(std::string_view src) {
  std::string out;
  AppendHex(out, src);
  return out;
}

Result<std::string> HexDecode(std::string_view src) {
  // Sized for the whole pairs only; an odd trailing character never yields a byte, so success
  // needs no resize.
  std::string out(src.size() / 2, '\0');
  auto n = HexDecodeInto(out, src);
  if (!n) return Fail(n.error());
  return out;
}

Result<size_t> HexDecodeInto(std::span<char> out, std::string_view src) {
  // Checked before any write, so a buffer that is too short fails with nothing written.
  if (out.size() < src.size() / 2) return Fail("encoding/hex: destination too short");
  // j indexes the second character of each pair and i the output byte. For "4a7" the loop turns
  // "4a" into 0x4A and stops with j == 3, so src[j - 1] below is the unpaired '7'.
  size_t i = 0, j = 1;
  for (; j < src.size(); j += 2) {
    auto p = static_cast<uint8_t>(src[j - 1]), q = static_cast<uint8_t>(src[j]);
    uint8_t a = reverseHex[p], b = reverseHex[q];
    // The first character of a pair is reported before the second, so "zz" names the first 'z'.
    if (a == invalid) return Fail(hexInvalidByte(p));
    if (b == invalid) return Fail(hexInvalidByte(q));
    out[i++] = static_cast<char>(a << 4 | b);
  }
  if (src.size() % 2 == 1) {
    // An invalid character is an earlier problem than the odd length.
    auto last = static_cast<uint8_t>(src[j - 1]);
    if (reverseHex[last] == invalid) return Fail(hexInvalidByte(last));
    return Fail("encoding/hex: odd length hex string");
  }
  return i;
}

void Base64Encoding::AppendEncode(std::string& out, std::string_view src) const {
  size_t at = out.size();
  // EncodedLen already counts the padding or the shorter unpadded tail, so the writes below fill
  // exactly the added room.
  out.resize(at + EncodedLen(src.size()));
  char* dst = out.data() + at;
  const auto* s = reinterpret_cast<const uint8_t*>(src.data());
  // n is the length of the whole 3-byte groups: for 7 bytes it is 6, leaving remain 1 for the
  // tail.
  size_t n = src.size() / 3 * 3;
  size_t si = 0;
  for (; si < n; si += 3) {
    // Packs three bytes into 24 bits, then emits four 6-bit indices from the most significant end.
    uint32_t v = uint32_t{s[si]} << 16 | uint32_t{s[si + 1]} << 8 | s[si + 2];
    dst[0] = alphabet_[v >> 18 & 0x3F];
    dst[1] = alphabet_[v >> 12 & 0x3F];
    dst[2] = alphabet_[v >> 6 & 0x3F];
    dst[3] = alphabet_[v & 0x3F];
    dst += 4;
  }
  size_t remain = src.size() - si;
  if (remain == 0) return;
  // Missing bytes count as zero, so the last character written carries only the leftover high
  // bits: one byte gives 2 characters, two give 3, and '=' fills to 4 when padded.
  uint32_t v = uint32_t{s[si]} << 16;
  if (remain == 2) v |= uint32_t{s[si + 1]} << 8;
  dst[0] = alphabet_[v >> 18 & 0x3F];
  dst[1] = alphabet_[v >> 12 & 0x3F];
  if (remain == 2) {
    dst[2] = alphabet_[v >> 6 & 0x3F];
    if (padded_) dst[3] = '=';
  } else if (padded_) {
    dst[2] = '=';
    dst[3] = '=';
  }
}

std::string Base64Encoding::Encode(std::string_view src) const {
  std::string out;
  AppendEncode(out, src);
  return out;
}

Result<std::string> Base64Encoding::Decode(std::string_view src) const {
  // MaxDecodedLen overestimates; the string is cut to the count DecodeInto reports.
  std::string out(MaxDecodedLen(src.size()), '\0');
  auto n = DecodeInto(out, src);
  if (!n) return Fail(n.error());
  out.resize(*n);
  return out;
}

Result<size_t> Base64Encoding::DecodeInto(std::span<char> out, std::string_view src) const {
  // Only two decode maps exist: an alphabet whose index 62 is '+' uses the standard map, any other
  // the URL map.
  const auto& dmap = alphabet_[62] == '+' ? base64StdMap : base64URLMap;
  if (out.size() < MaxDecodedLen(src.size())) return Fail("base64: destination too short");
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  const auto* s = reinterpret_cast<const uint8_t*>(src.data());
  const size_t len = src.size();
  size_t n = 0, si = 0;
  auto fail = [](size_t at) { return Fail(corruptInput(at, "base64")); };

  while (si < len) {
    // Fast path: four alphabet characters make three bytes.
    if (len - si >= 4) {
      uint8_t a = dmap[s[si]], b = dmap[s[si + 1]], c = dmap[s[si + 2]], d = dmap[s[si + 3]];
      // Every value at or above 64, invalid included, has one of the top two bits set, so one test
      // covers all four characters; a newline, '=' or stray byte sends the quantum to the loop
      // below.
      if (((a | b | c | d) & 0xC0) == 0) {  // alphabet values are below 64
        uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
        dst[n] = static_cast<uint8_t>(v >> 16);
        dst[n + 1] = static_cast<uint8_t>(v >> 8);
        dst[n + 2] = static_cast<uint8_t>(v);
        n += 3;
        si += 4;
        continue;
      }
    }
    // One quantum the careful way: newlines skipped, padding checked.
    uint8_t dbuf[4] = {0, 0, 0, 0};
    // dlen counts the characters of this quantum that carried data; the output gains dlen - 1
    // bytes.
    size_t dlen = 4;
    bool trailing = false;
    size_t trailingAt = 0;
    for (size_t j = 0; j < 4; ++j) {
      if (si == len) {
        // Input that ends on a quantum boundary is complete.
        if (j == 0) return n;
        // One character holds only 6 bits, short of a byte, and padded input must arrive in whole
        // quanta; the offset si - j is where this quantum began when it held no newlines.
        if (j == 1 || padded_) return fail(si - j);
        dlen = j;
        break;
      }
      uint8_t in = s[si++];
      uint8_t v = dmap[in];
      if (v != invalid) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // A newline takes no slot: the decrement cancels the loop's increment, so j stays put.
        --j;
        continue;
      }
      if (in != '=' || !padded_) return fail(si - 1);
      // Padding: it ends the data.
      if (j < 2) return fail(si - 1);
      // Two data characters must be followed by "=="; with three, the single '=' already read
      // completes the quantum.
      if (j == 2) {
        // "==" is expected; the first '=' is consumed.
        while (si < len && (s[si] == '\n' || s[si] == '\r')) ++si;
        if (si == len) return fail(len);
        if (s[si] != '=') return fail(si - 1);
        ++si;
      }
      while (si < len && (s[si] == '\n' || s[si] == '\r')) ++si;
      // Trailing bytes are noted rather than failed at once, so this quantum is still stored
      // before the failure at trailingAt.
      if (si < len) {
        trailing = true;
        trailingAt = si;
      }
      dlen = j;
      break;
    }
    // Unfilled slots stay zero, so one packing yields b0, b1 and b2 for any dlen.
    uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
    uint8_t b0 = static_cast<uint8_t>(val >> 16), b1 = static_cast<uint8_t>(val >> 8),
            b2 = static_cast<uint8_t>(val);
    // Each case writes its byte and clears it, so later strict checks see only bits the last
    // character left over: with dlen 3, b2 holds the low 2 bits of the third character, which must
    // be zero.
    switch (dlen) {
      case 4:
        dst[n + 2] = b2;
        b2 = 0;
        [[fallthrough]];
      case 3:
        dst[n + 1] = b1;
        if (strict_ && b2 != 0) return fail(si - 1);
        b1 = 0;
        [[fallthrough]];
      case 2:
        dst[n] = b0;
        if (strict_ && (b1 != 0 || b2 != 0)) return fail(si - 2);
        break;
      default:
        break;
    }
    n += dlen - 1;
    if (trailing) return fail(trailingAt);
    // A short quantum arises only at the end of the input, so decoding stops here.
    if (dlen < 4) break;
  }
  return n;
}

std::string Base32Encoding::Encode(std::string_view src) const {
  std::string out;
  // Reserves the padded length, eight characters per started group of five bytes, which also
  // covers the unpadded form.
  out.reserve((src.size() + 4) / 5 * 8);
  const auto* s = reinterpret_cast<const uint8_t*>(src.data());
  size_t i = 0;
  for (; i + 5 <= src.size(); i += 5) {
    // Five bytes make 40 bits, emitted as eight 5-bit indices from the top.
    uint64_t v = uint64_t{s[i]} << 32 | uint64_t{s[i + 1]} << 24 | uint64_t{s[i + 2]} << 16 |
                 uint64_t{s[i + 3]} << 8 | s[i + 4];
    for (int k = 7; k >= 0; --k) out.push_back(base32Alphabet[(v >> (k * 5)) & 31]);
  }
  size_t remain = src.size() - i;
  if (remain == 0) return out;
  uint64_t v = 0;
  // The tail is placed at the top of the same 40-bit layout, with its missing bytes zero.
  for (size_t k = 0; k < remain; ++k) v |= uint64_t{s[i + k]} << (32 - 8 * k);
  // Characters needed to cover 8 * remain bits in 5-bit steps: 2 bytes are 16 bits, so 4
  // characters.
  static constexpr size_t charsFor[] = {0, 2, 4, 5, 7};
  for (size_t k = 0; k < charsFor[remain]; ++k) out.push_back(base32Alphabet[(v >> (35 - 5 * k)) & 31]);
  if (padded_) out.append(8 - charsFor[remain], '=');
  return out;
}

Result<std::string> Base32Encoding::Decode(std::string_view in) const {
  // Newlines are dropped before decoding; error offsets count the rest.
  std::string buf;
  buf.reserve(in.size());
  for (char c : in) {
    if (c != '\n' && c != '\r') buf.push_back(c);
  }
  // Room for five bytes per started group of eight characters; cut to n at the end.
  std::string out((buf.size() + 7) / 8 * 5, '\0');
  std::string_view src = buf;
  const size_t olen = src.size();
  size_t n = 0, dsti = 0;
  bool end = false;
  auto fail = [](size_t at) { return Fail(corruptInput(at, "base32")); };
  while (!src.empty() && !end) {
    uint8_t dbuf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t dlen = 8;
    for (size_t j = 0; j < 8;) {
      if (src.empty()) {
        // Padded input must come in whole groups of eight; the offset points back to where this
        // group began.
        if (padded_) return fail(olen - src.size() - j);
        // Unpadded input that stops where no whole byte can be formed is
        // rejected rather than silently shortened.
        if (j == 1 || j == 3 || j == 6) return fail(olen - 1);
        dlen = j;
        end = true;
        break;
      }
      auto c = static_cast<uint8_t>(src[0]);
      src.remove_prefix(1);
      // '=' counts as padding only within the last eight characters and after at least two data
      // characters; anywhere else it fails below as an invalid character.
      if (padded_ && c == '=' && j >= 2 && src.size() < 8) {
        // Too few characters remain to fill out the group, so the padding ends early.
        if (src.size() + j < 8 - 1) return fail(olen);
        // Every remaining slot of the group must be '='; with j == 4, the three characters after
        // this one.
        for (size_t k = 0; k < 8 - 1 - j; ++k) {
          if (src.size() > k && src[k] != '=') return fail(olen - src.size() + k - 1);
        }
        dlen = j;
        end = true;
        // The encoder writes 2, 4, 5 or 7 characters for 1 to 4 bytes, never 1, 3 or 6, so those
        // data counts are rejected.
        if (dlen == 1 || dlen == 3 || dlen == 6) return fail(olen - src.size() - 1);
        // Nothing may follow the padding.
        if (src.size() > 8 - 1 - j) return fail(olen - src.size() + (8 - 1 - j));
        break;
      }
      dbuf[j] = base32Map[c];
      if (dbuf[j] == invalid) return fail(olen - src.size() - 1);
      ++j;
    }
    auto* dst = reinterpret_cast<uint8_t*>(out.data()) + dsti;
    // Each case builds one byte from the 5-bit values that span it and falls through to the
    // earlier bytes, so n grows by the bytes this group holds: 2 characters give 1 byte, 7 give 4.
    switch (dlen) {
      case 8:
        dst[4] = static_cast<uint8_t>(dbuf[6] << 5 | dbuf[7]);
        ++n;
        [[fallthrough]];
      case 7:
        dst[3] = static_cast<uint8_t>(dbuf[4] << 7 | dbuf[5] << 2 | dbuf[6] >> 3);
        ++n;
        [[fallthrough]];
      case 5:
        dst[2] = static_cast<uint8_t>(dbuf[3] << 4 | dbuf[4] >> 1);
        ++n;
        [[fallthrough]];
      case 4:
        dst[1] = static_cast<uint8_t>(dbuf[1] << 6 | dbuf[2] << 1 | dbuf[3] >> 4);
        ++n;
        [[fallthrough]];
      case 2:
        dst[0] = static_cast<uint8_t>(dbuf[0] << 3 | dbuf[1] >> 2);
        ++n;
        break;
      default:
        break;
    }
    // Each group's output starts five bytes on; only the last group can be short, so the gaps this
    // leaves never sit before n.
    dsti += 5;
  }
  out.resize(n);
  return out;
}

}  // namespace tarnwick::base
