/*
 * Walks MessagePack by headers alone. readHeader turns a value's first bytes into a header length,
 * a payload length and a count of child values. msgpackValueLength adds these up without recursion
 * to find where one value ends, and the map readers slice each key and value out by those lengths
 * without decoding the values. The scalar readers first check, through wholeValue, that their
 * slice is exactly one value. The writers pick the shortest header for a length. appendMsgpackMap
 * reuses a key's original bytes when it has them, so re-encoded maps keep the untouched bytes.
 */
#include "handlers/conda/msgpack.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace tarnwick::conda {
namespace {

// Callers guarantee that n bytes are present. Example: bytes 0x01 0x02 with n=2 read as 258.
uint64_t readBE(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Writes the low n bytes of v, most significant first, and drops any higher bytes. Example: 258
// with n=2 appends 0x01 0x02.
void appendBE(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

base::Error invalidCode(unsigned char c, std::string_view what) {
  return base::Error::New(fmt::format("msgpack: invalid code={:x} decoding {}", c, what));
}

// What one header says: its own length, the payload bytes after it, and
// how many values follow as its elements (arrays and maps).
struct header {
  // A single-byte header with no payload and no children is the default, and most codes return h
  // unchanged.
  size_t size = 1;
  uint64_t payload = 0;
  uint64_t children = 0;
};

base::Result<header> readHeader(std::string_view data, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + pos;
  const size_t left = data.size() - pos;
  if (left == 0) return base::Fail(errMsgpackShort);
  const unsigned char c = p[0];
  header h;
  // For length-prefixed values, the payload is the length field plus extra. Example: 0xc7 0x03
  // gives size 2 and payload 4, the 4 being three data bytes and the ext type byte.
  auto sized = [&](int lenBytes, uint64_t extra) -> base::Result<header> {
    if (left < static_cast<size_t>(1 + lenBytes)) return base::Fail(errMsgpackShort);
    h.size = 1 + lenBytes;
    h.payload = readBE(p + 1, lenBytes) + extra;
    return h;
  };
  // For arrays and maps, the count is multiplied by per, so a map counts a key and a value for
  // each entry. Example: 0xde 0x00 0x05 gives size 3 and 10 children.
  auto counted = [&](int lenBytes, uint64_t per) -> base::Result<header> {
    if (left < static_cast<size_t>(1 + lenBytes)) return base::Fail(errMsgpackShort);
    h.size = 1 + lenBytes;
    h.children = readBE(p + 1, lenBytes) * per;
    return h;
  };
  // Positive fixints, negative fixints, nil, false and true are complete in one byte. 0xc1 is left
  // out so that it reaches the error at the end.
  if (c <= 0x7f || c >= 0xe0 || (c >= 0xc0 && c <= 0xc3 && c != 0xc1)) return h;
  // Example: 0x83 is a map of 3 entries, so it has 6 children.
  if (c >= 0x80 && c <= 0x8f) return h.children = uint64_t{c & 0x0fu} * 2, h;
  if (c >= 0x90 && c <= 0x9f) return h.children = c & 0x0fu, h;
  // Example: 0xa5 is a text of 5 bytes.
  if (c >= 0xa0 && c <= 0xbf) return h.payload = c & 0x1fu, h;
  switch (c) {
    case 0xc4: case 0xd9: return sized(1, 0);
    case 0xc5: case 0xda: return sized(2, 0);
    case 0xc6: case 0xdb: return sized(4, 0);
    case 0xc7: return sized(1, 1);  // ext: the type byte follows the length
    case 0xc8: return sized(2, 1);
    case 0xc9: return sized(4, 1);
    case 0xca: return h.payload = 4, h;
    case 0xcb: return h.payload = 8, h;
    case 0xcc: case 0xd0: return h.payload = 1, h;
    case 0xcd: case 0xd1: return h.payload = 2, h;
    case 0xce: case 0xd2: return h.payload = 4, h;
    case 0xcf: case 0xd3: return h.payload = 8, h;
    // The fixext payloads count the type byte plus 1, 2, 4, 8 or 16 data bytes.
    case 0xd4: return h.payload = 2, h;
    case 0xd5: return h.payload = 3, h;
    case 0xd6: return h.payload = 5, h;
    case 0xd7: return h.payload = 9, h;
    case 0xd8: return h.payload = 17, h;
    case 0xdc: return counted(2, 1);
    case 0xdd: return counted(4, 1);
    case 0xde: return counted(2, 2);
    case 0xdf: return counted(4, 2);
    default: break;
  }
  // Only 0xc1 reaches this point, since every other code is handled above.
  return base::Fail(invalidCode(c, "value"));
}

// The payload of a scalar that must fill raw exactly.
base::Status wholeValue(std::string_view raw) {
  auto n = msgpackValueLength(raw);
  if (!n) return base::Fail(n.error());
  // A raw slice holding one value followed by anything else is refused. This stops a scalar reader
  // from ignoring extra bytes.
  if (*n != raw.size()) return base::Fail("msgpack: trailing bytes after the value");
  return base::Ok();
}

}  // namespace

base::Result<size_t> msgpackValueLength(std::string_view data) {
  // Iterative, so a deep nesting costs a counter, not the stack. Every
  // pending value needs at least one byte, so a count larger than what is
  // left fails at once instead of looping over a length nobody sent.
  size_t pos = 0;
  // pending counts the values still to be skipped. Example: 0x92 0x01 0xa1 'x' gives pending 1,
  // then 2 after the array header, 1 after 0x01 and 0 after the text, so the length is 4.
  uint64_t pending = 1;
  while (pending > 0) {
    auto h = readHeader(data, pos);
    if (!h) return base::Fail(h.error());
    --pending;
    const size_t left = data.size() - pos;
    // readHeader has already checked that the header bytes are present, so left - h->size cannot
    // wrap.
    if (h->payload > left - h->size) return base::Fail(errMsgpackShort);
    pos += h->size + h->payload;
    pending += h->children;
    // Example: 0xdd 0xff 0xff 0xff 0xff with nothing after it announces about four billion
    // elements, and it fails here at once.
    if (pending > data.size() - pos) return base::Fail(errMsgpackShort);
  }
  return pos;
}

namespace {

// The entry count of the map header at the start of data, and its length.
base::Result<std::pair<uint64_t, size_t>> mapHeader(std::string_view data) {
  if (data.empty()) return base::Fail(errMsgpackShort);
  const auto c = static_cast<unsigned char>(data[0]);
  if (c >= 0x80 && c <= 0x8f) return std::pair<uint64_t, size_t>{c & 0x0fu, 1};
  if (c != 0xde && c != 0xdf) return base::Fail(errNotMsgpackMap);
  // map16 carries a 2-byte count and map32 a 4-byte count.
  const int n = c == 0xde ? 2 : 4;
  if (data.size() < static_cast<size_t>(1 + n)) return base::Fail(errMsgpackShort);
  return std::pair<uint64_t, size_t>{readBE(reinterpret_cast<const unsigned char*>(data.data()) + 1, n), 1 + n};
}

// The text of a raw key: a text or byte string, nothing else.
base::Result<std::string_view> keyText(std::string_view raw) {
  // raw is one whole value already measured by msgpackValueLength, so it is not empty and
  // readHeader cannot fail on it.
  const auto c = static_cast<unsigned char>(raw[0]);
  if ((c >= 0xa0 && c <= 0xbf) || c == 0xd9 || c == 0xda || c == 0xdb || c == 0xc4 || c == 0xc5 || c == 0xc6) {
    return raw.substr(readHeader(raw, 0)->size);
  }
  return base::Fail(invalidCode(c, "string/bytes length"));
}

}  // namespace

base::Status eachMsgpackEntry(std::string_view data, uint32_t* count, const msgpackEntryFunc& fn, size_t* consumed) {
  auto header = mapHeader(data);
  if (!header) return base::Fail(header.error());
  auto [n, pos] = *header;
  // Two bytes at least per entry: refuse a count the data cannot hold
  // before anything is reserved for it.
  if (n > (data.size() - pos) / 2) return base::Fail(errMsgpackShort);
  // The count fits, because the widest map header carries a 32-bit count.
  if (count != nullptr) *count = static_cast<uint32_t>(n);
  for (uint64_t i = 0; i < n; ++i) {
    auto klen = msgpackValueLength(data.substr(pos));
    if (!klen) return base::Fail(klen.error());
    const std::string_view rawKey = data.substr(pos, *klen);
    auto key = keyText(rawKey);
    if (!key) return base::Fail(key.error());
    pos += *klen;
    auto vlen = msgpackValueLength(data.substr(pos));
    if (!vlen) return base::Fail(vlen.error());
    // fn gets views into data and may stop the walk early. Its status is returned as it came.
    if (auto st = fn(rawKey, *key, data.substr(pos, *vlen)); !st) return st;
    pos += *vlen;
  }
  if (consumed != nullptr) *consumed = pos;
  return base::Ok();
}

base::Result<std::vector<msgpackEntry>> decodeMsgpackMap(std::string_view data, size_t* consumed) {
  std::vector<msgpackEntry> out;
  uint32_t n = 0;
  auto st = eachMsgpackEntry(
      data, &n,
      [&](std::string_view rawKey, std::string_view key, std::string_view value) -> base::Status {
        // The reserve happens on the first entry, after eachMsgpackEntry has checked n against the
        // data.
        if (out.empty()) out.reserve(n);
        msgpackEntry& e = out.emplace_back();
        e.key.assign(key);
        e.rawKey = rawKey;
        e.setRaw(value);
        return base::Ok();
      },
      consumed);
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status appendMsgpackMap(std::string& out, const std::vector<msgpackEntry>& entries) {
  if (entries.size() > std::numeric_limits<uint32_t>::max()) return base::Fail("msgpack: map too large");
  appendMsgpackMapHeader(out, static_cast<uint32_t>(entries.size()));
  for (const msgpackEntry& e : entries) {
    // Entries built by callers have no rawKey, so their key is encoded as a new text.
    if (e.rawKey.empty()) {
      appendMsgpackString(out, e.key);
    } else {
      out.append(e.rawKey);
    }
    out.append(e.value());
  }
  return base::Ok();
}

base::Result<std::string> encodeMsgpackMap(const std::vector<msgpackEntry>& entries) {
  std::string out;
  // The reserve is an estimate: 5 bytes for the widest map header, and 5 bytes for each new key
  // for the widest text header.
  size_t size = 5;
  for (const msgpackEntry& e : entries) size += (e.rawKey.empty() ? e.key.size() + 5 : e.rawKey.size()) + e.value().size();
  out.reserve(size);
  if (auto st = appendMsgpackMap(out, entries); !st) return base::Fail(st.error());
  return out;
}

bool msgpackIsNil(std::string_view raw) { return raw.size() == 1 && static_cast<unsigned char>(raw[0]) == 0xc0; }

base::Result<std::string> msgpackString(std::string_view raw) {
  if (auto st = wholeValue(raw); !st) return base::Fail(st.error());
  const auto c = static_cast<unsigned char>(raw[0]);
  // Nil reads as the empty text.
  if (c == 0xc0) return std::string();
  // Text and byte strings both read as text, as decoders commonly allow.
  if ((c >= 0xa0 && c <= 0xbf) || c == 0xd9 || c == 0xda || c == 0xdb || c == 0xc4 || c == 0xc5 || c == 0xc6) {
    auto h = readHeader(raw, 0);
    return std::string(raw.substr(h->size));
  }
  return base::Fail(invalidCode(c, "string/bytes length"));
}

base::Result<std::string_view> msgpackBytes(std::string_view raw) {
  if (auto st = wholeValue(raw); !st) return base::Fail(st.error());
  const auto c = static_cast<unsigned char>(raw[0]);
  // Only the bin8, bin16 and bin32 codes are accepted here; text codes fail.
  if (c == 0xc4 || c == 0xc5 || c == 0xc6) {
    auto h = readHeader(raw, 0);
    return raw.substr(h->size);
  }
  return base::Fail(invalidCode(c, "bytes length"));
}

base::Result<int64_t> msgpackInt(std::string_view raw) {
  if (auto st = wholeValue(raw); !st) return base::Fail(st.error());
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const unsigned char c = p[0];
  if (c <= 0x7f) return int64_t{c};
  // Negative fixints keep their sign. Example: 0xff reads as -1.
  if (c >= 0xe0) return static_cast<int64_t>(static_cast<int8_t>(c));
  switch (c) {
    case 0xcc: return static_cast<int64_t>(readBE(p + 1, 1));
    case 0xcd: return static_cast<int64_t>(readBE(p + 1, 2));
    case 0xce: return static_cast<int64_t>(readBE(p + 1, 4));
    case 0xcf: {
      uint64_t v = readBE(p + 1, 8);
      // A uint64 above the int64 maximum breaks out of the switch to the error at the end.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) break;
      return static_cast<int64_t>(v);
    }
    case 0xd0: return static_cast<int64_t>(static_cast<int8_t>(p[1]));
    case 0xd1: return static_cast<int64_t>(static_cast<int16_t>(readBE(p + 1, 2)));
    case 0xd2: return static_cast<int64_t>(static_cast<int32_t>(readBE(p + 1, 4)));
    // An int64 is read as two's complement.
    case 0xd3: return static_cast<int64_t>(readBE(p + 1, 8));
    default: break;
  }
  return base::Fail(invalidCode(c, "int64"));
}

std::optional<double> msgpackNumber(std::string_view raw) {
  if (!wholeValue(raw)) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const unsigned char c = p[0];
  if (c == 0xca) {
    const auto bits = static_cast<uint32_t>(readBE(p + 1, 4));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return static_cast<double>(f);
  }
  if (c == 0xcb) {
    const uint64_t bits = readBE(p + 1, 8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  // uint64 is read before msgpackInt, which would refuse large values. This way a value such as
  // 2^63 still comes back as a double.
  if (c == 0xcf) return static_cast<double>(readBE(p + 1, 8));
  // Nil, texts, maps and any other non-numeric value return none.
  if (auto v = msgpackInt(raw)) return static_cast<double>(*v);
  return std::nullopt;
}

void appendMsgpackString(std::string& out, std::string_view s) {
  // Example: "abc" becomes 0xa3 'a' 'b' 'c', and a 32-byte text becomes 0xd9 0x20 followed by the
  // text.
  if (s.size() < 32) {
    out.push_back(static_cast<char>(0xa0 | s.size()));
  } else if (s.size() <= 0xff) {
    out.push_back(static_cast<char>(0xd9));
    appendBE(out, s.size(), 1);
  } else if (s.size() <= 0xffff) {
    out.push_back(static_cast<char>(0xda));
    appendBE(out, s.size(), 2);
  } else {
    out.push_back(static_cast<char>(0xdb));
    appendBE(out, s.size(), 4);
  }
  out.append(s);
}

void appendMsgpackBytes(std::string& out, std::string_view b) {
  // Byte strings have no fixed form, so even an empty one takes two bytes: 0xc4 0x00.
  if (b.size() <= 0xff) {
    out.push_back(static_cast<char>(0xc4));
    appendBE(out, b.size(), 1);
  } else if (b.size() <= 0xffff) {
    out.push_back(static_cast<char>(0xc5));
    appendBE(out, b.size(), 2);
  } else {
    out.push_back(static_cast<char>(0xc6));
    appendBE(out, b.size(), 4);
  }
  out.append(b);
}

void appendMsgpackMapHeader(std::string& out, uint32_t n) {
  // Example: 3 entries give 0x83, and 16 entries give 0xde 0x00 0x10.
  if (n < 16) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xde));
    appendBE(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xdf));
    appendBE(out, n, 4);
  }
}

}  // namespace tarnwick::conda
