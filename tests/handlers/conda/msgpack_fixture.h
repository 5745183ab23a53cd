/*
 * Builds MessagePack byte strings by hand. Each helper writes one type code from code(), then a
 * big-endian length or value from be(), so a test can pick the exact width instead of the shortest
 * form. fixmap and map16 join already-encoded key/value pairs behind a count header, and
 * shardIndex puts them together into a version/info/shards document. zstd and unzstd wrap the
 * library's one-shot calls, so fixtures can be compressed and results read back.
 */
#pragma once
// MessagePack written byte by byte in the width the test names, so the
// fixtures never depend on the codec they test; and zstd frames from the
// library itself.
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::conda::testing {

// Writes the low n bytes of v, most significant first, and drops any higher bytes. So be(0x1234,
// 2) gives 0x12 0x34, and be(300, 1) gives the single byte 0x2c.
inline std::string be(uint64_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}
inline std::string code(unsigned c) { return std::string(1, static_cast<char>(c)); }

// The length is ORed into the low five bits of the code, so s must be at most 31 bytes; a 3-byte
// "pos" gives code 0xa3.
inline std::string fixstr(std::string_view s) { return code(0xa0 | s.size()) + std::string(s); }
inline std::string str8(std::string_view s) { return code(0xd9) + be(s.size(), 1) + std::string(s); }
inline std::string str16(std::string_view s) { return code(0xda) + be(s.size(), 2) + std::string(s); }
inline std::string bin8(std::string_view b) { return code(0xc4) + be(b.size(), 1) + std::string(b); }
inline std::string bin32(std::string_view b) { return code(0xc6) + be(b.size(), 4) + std::string(b); }
inline std::string nil() { return code(0xc0); }
inline std::string u8(uint64_t v) { return code(0xcc) + be(v, 1); }
inline std::string u16(uint64_t v) { return code(0xcd) + be(v, 2); }
inline std::string u32(uint64_t v) { return code(0xce) + be(v, 4); }
inline std::string u64(uint64_t v) { return code(0xcf) + be(v, 8); }
// The cast keeps the two's-complement bits, so be writes the low bytes of the negative value:
// i16(-300) writes 0xd1 0xfe 0xd4.
inline std::string i8(int64_t v) { return code(0xd0) + be(static_cast<uint64_t>(v), 1); }
inline std::string i16(int64_t v) { return code(0xd1) + be(static_cast<uint64_t>(v), 2); }
inline std::string i32(int64_t v) { return code(0xd2) + be(static_cast<uint64_t>(v), 4); }
inline std::string i64(int64_t v) { return code(0xd3) + be(static_cast<uint64_t>(v), 8); }
inline std::string f32(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return code(0xca) + be(bits, 4);
}
inline std::string f64(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return code(0xcb) + be(bits, 8);
}

using kv = std::pair<std::string, std::string>;  // encoded key, encoded value
inline std::string fixmap(const std::vector<kv>& entries) {
  // As with fixstr, the count shares the code byte, so at most 15 entries fit; two entries give
  // 0x82.
  std::string out = code(0x80 | entries.size());
  for (const auto& [k, v] : entries) out += k + v;
  return out;
}
inline std::string map16(const std::vector<kv>& entries) {
  std::string out = code(0xde) + be(entries.size(), 2);
  for (const auto& [k, v] : entries) out += k + v;
  return out;
}

inline std::string zstd(std::string_view plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
  return out;
}
inline std::string unzstd(std::string_view frame) {
  // Sizes the output from the content size declared in the frame header, which the one-shot
  // ZSTD_compress above writes.
  const auto n = ZSTD_getFrameContentSize(frame.data(), frame.size());
  std::string out(n, '\0');
  out.resize(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()));
  return out;
}

inline std::string hash32(char fill) { return std::string(32, fill); }

// A shard index: version 1, info with the given entries, shards by name.
inline std::string shardIndex(const std::vector<kv>& info, const std::vector<std::pair<std::string, std::string>>& shards,
                              std::string version = "\x01") {
  std::vector<kv> s;
  // Each shard hash goes in as a bin8 value, and the shard table is always map16 whatever its
  // count. The version is inserted raw, so a caller can pass any encoded value.
  for (const auto& [name, hash] : shards) s.push_back({fixstr(name), bin8(hash)});
  return fixmap({{fixstr("version"), version}, {fixstr("info"), fixmap(info)}, {fixstr("shards"), map16(s)}});
}

}  // namespace tarnwick::conda::testing
