/*
 * Classifies a byte buffer, whole or as the start of a longer stream, into a Detection of kind,
 * MIME type, format, encoding and reason. Detect and DetectPrefix both run detect, which tries the
 * binary signature rows in order and returns on the first hit. Otherwise it checks the first 512
 * bytes after blanks for SVG, XML and HTML openings, runs the JSON recogniser, and classifies the
 * bytes as text with a TextValidator. TextValidator can be fed in pieces split anywhere: it holds
 * a cut character in pending_ between writes, and result works on a copy, so more writes may
 * follow. In prefix mode a verdict that more bytes could still change carries the reason
 * "need-more".
 */
#include "archives/magic.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace tarnwick::magic {
namespace {

// Callers check the length before each of these fixed-width reads.
uint16_t be16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le32(const unsigned char* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

const unsigned char* bytes(std::string_view d) { return reinterpret_cast<const unsigned char*>(d.data()); }

bool startsWith(std::string_view d, std::string_view sig) { return d.starts_with(sig); }

// ---- signature table ----

bool machOFatHeader(std::string_view d) {
  // Eight bytes are needed: the four-byte magic, then a big-endian count at offset 4.
  if (d.size() < 8) return false;
  if (!startsWith(d, "\xCA\xFE\xBA\xBE") && !startsWith(d, "\xCA\xFE\xBA\xBF")) return false;
  uint32_t n = be32(bytes(d) + 4);
  // Data that javaClass accepts has a word of at least 45 at offset 6, so this 32-bit value is
  // then at least 45 and fails here. The fat row can therefore come first without claiming those
  // files.
  return n >= 1 && n <= 39;
}

bool javaClass(std::string_view d) {
  // Ten bytes are needed: the 16-bit word at offset 6 must be at least 45, and the one at offset 8
  // must be nonzero.
  if (d.size() < 10 || !startsWith(d, "\xCA\xFE\xBA\xBE")) return false;
  return be16(bytes(d) + 6) >= 45 && be16(bytes(d) + 8) != 0;
}

bool peHeader(std::string_view d) {
  if (d.size() < 64 || !startsWith(d, "MZ")) return false;
  // The little-endian word at offset 60 says where the "PE\0\0" mark must sit.
  uint32_t off = le32(bytes(d) + 60);
  // The offset must be 64 to 508 and the mark must lie inside d. For example, off 128 needs at
  // least 132 bytes.
  if (off < 64 || off > 508 || d.size() < size_t(off) + 4) return false;
  return d.substr(off, 4) == std::string_view("PE\0\0", 4);
}

// Octal as tar writes its checksum: leading spaces, digits, then only NULs
// and spaces.
bool parseOctal(std::string_view f, int64_t& out) {
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') i++;
  size_t digits = 0;
  int64_t v = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '7') {
    v = v * 8 + (f[i] - '0');
    i++;
    digits++;
  }
  // At least one digit is needed, so a field of only spaces or NULs fails. For example,
  // "0001234\0" gives 01234 octal = 512 + 128 + 24 + 4 = 668.
  if (digits == 0) return false;
  for (; i < f.size(); i++) {
    if (f[i] != 0 && f[i] != ' ') return false;
  }
  out = v;
  return true;
}

bool validTARHeader(std::string_view d) {
  // The header is one whole 512-byte block, with its magic at offset 257 and its octal checksum
  // field at 148..155.
  if (d.size() < 512) return false;
  std::string_view magic = d.substr(257, 6);
  if (magic != std::string_view("ustar\0", 6) && magic != "ustar ") return false;
  int64_t want = 0;
  if (!parseOctal(d.substr(148, 8), want)) return false;
  int64_t u = 0, s = 0;
  // The stored sum must equal the total of all 512 bytes with the checksum field counted as eight
  // spaces. Bytes may be summed as unsigned or as signed values; a byte 0xFF adds 255 to u but -1
  // to s.
  for (size_t i = 0; i < 512; i++) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(d[i]);
    u += c;
    s += static_cast<signed char>(c);
  }
  return want == u || want == s;
}

// NeedMore means the bytes so far neither confirm nor rule out a PHAR.
enum class Phar { No, Yes, NeedMore };

// Finds the marker, then a length-prefixed manifest after it. The manifest's entry count, alias,
// metadata and per-entry records must all fit inside the declared length, and the bytes after it
// must cover the summed compressed sizes.
Phar nativePHAR(std::string_view d) {
  static constexpr std::string_view kHalt = "__HALT_COMPILER();";
  size_t at = d.find(kHalt);
  if (at == std::string_view::npos) return Phar::No;
  size_t p = at + kHalt.size();
  size_t n = d.size();
  // Where the manifest starts after the marker and an optional "?>" line end.
  size_t m = 0;
  // The marker ends the data, so the next byte is still unknown.
  if (p >= n) return Phar::NeedMore;
  // Any byte other than a space or newline means the manifest starts right after the marker.
  if (d[p] != ' ' && d[p] != '\n') {
    m = p;
  } else if (n - p < 3) {
    return Phar::NeedMore;
  } else if (d.substr(p + 1, 2) != "?>") {
    m = p;
  } else if (p + 3 >= n) {
    return Phar::NeedMore;
  } else if (d[p + 3] == '\n') {
    m = p + 4;
  } else if (d[p + 3] == '\r') {
    if (p + 4 >= n) return Phar::NeedMore;
    if (d[p + 4] != '\n') return Phar::No;
    m = p + 5;
  } else {
    // Any other byte after "?>" leaves the manifest starting at that byte.
    m = p + 3;
  }
  if (n - m < 4) return Phar::NeedMore;
  uint64_t len = le32(bytes(d) + m);
  // The declared manifest length must lie within these bounds. It is at least 18, so the fixed
  // reads up to offset 14 stay inside it.
  if (len < 18 || len > 104857600) return Phar::No;
  // The whole manifest must be present. For example, len 200 with m = 105 needs n of at least 309.
  if (n - m - 4 < len) return Phar::NeedMore;
  const unsigned char* man = bytes(d) + m + 4;
  uint64_t count = le32(man);
  if (count == 0) return Phar::No;
  // The big-endian word at manifest offset 4, with its low four bits masked off, must be at least
  // 0x1000.
  if ((be16(man + 4) & 0xFFF0) < 0x1000) return Phar::No;
  // Offset 10 skips the count (4 bytes), that word (2 bytes) and four bytes not read here.
  uint64_t pos = 10;
  uint64_t alias = le32(man + pos);
  pos += 4;
  // Comparing against len - pos rather than adding to pos keeps the check from overflowing on a
  // huge alias length.
  if (alias > len - pos) return Phar::No;
  pos += alias;
  if (len - pos < 4) return Phar::No;
  uint64_t meta = le32(man + pos);
  pos += 4;
  if (meta > len - pos) return Phar::No;
  pos += meta;
  // Each entry takes at least 29 bytes: a 4-byte name length, at least one name byte and 24 fixed
  // bytes. An entry count too large for the remaining manifest is rejected before looping; 1000
  // entries, for example, need 29000 bytes.
  if (len - pos < 29 * count) return Phar::No;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < count; i++) {
    if (len - pos < 4) return Phar::No;
    uint64_t nameLen = le32(man + pos);
    pos += 4;
    if (nameLen == 0 || nameLen > len - pos) return Phar::No;
    pos += nameLen;
    if (len - pos < 24) return Phar::No;
    // Of the 24 fixed bytes, the word at +8 is summed as the compressed size and the word at +20
    // gives the entry metadata length that follows.
    uint64_t compressed = le32(man + pos + 8);
    uint64_t entryMeta = le32(man + pos + 20);
    pos += 24;
    if (entryMeta > len - pos) return Phar::No;
    pos += entryMeta;
    sum += compressed;
  }
  // If the file data after the manifest is shorter than the sum, it may still arrive, so the
  // answer is NeedMore rather than No.
  return n - m - 4 - len >= sum ? Phar::Yes : Phar::NeedMore;
}

struct Signature {
  std::string_view format;
  std::string_view mime;
};

// binaryFormatState: the first matching row, and whether the PHAR row asked
// for more bytes.
bool binaryFormatState(std::string_view d, Signature& sig, bool& needMore) {
  auto hit = [&](std::string_view f, std::string_view m) {
    sig = {f, m};
    return true;
  };
  const size_t n = d.size();
  const unsigned char* b = bytes(d);
  // Rows are tried in order and the first match wins. Cheap prefix checks come first, and the rows
  // that parse headers (fat Mach-O, Java class, PE, tar, PHAR) come later.
  if (n >= 4 && (startsWith(d, "PK\x03\x04") || startsWith(d, "PK\x05\x06") || startsWith(d, "PK\x07\x08")))
    return hit("zip", "application/zip");
  if (n >= 3 && startsWith(d, "\x1F\x8B\x08")) return hit("gzip", "application/gzip");
  if (n >= 4 && startsWith(d, "BZh") && b[3] >= '1' && b[3] <= '9') return hit("bzip2", "application/x-bzip2");
  if (n >= 6 && startsWith(d, std::string_view("\xFD" "7zXZ\0", 6))) return hit("xz", "application/x-xz");
  if (n >= 5 && startsWith(d, "%PDF-")) return hit("pdf", "application/pdf");
  if (n >= 8 && startsWith(d, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return hit("cfbf", "application/x-ole-storage");
  if (n >= 8 && startsWith(d, "\x89PNG\r\n\x1A\n")) return hit("png", "image/png");
  if (n >= 3 && startsWith(d, "\xFF\xD8\xFF")) return hit("jpeg", "image/jpeg");
  if (n >= 6 && (startsWith(d, "GIF87a") || startsWith(d, "GIF89a"))) return hit("gif", "image/gif");
  if (n >= 4 && startsWith(d, "\x28\xB5\x2F\xFD")) return hit("zstd", "application/zstd");
  if (n >= 4 && startsWith(d, "\x7F" "ELF")) return hit("elf", "application/x-elf");
  if (n >= 4 && (startsWith(d, "\xCF\xFA\xED\xFE") || startsWith(d, "\xCE\xFA\xED\xFE") ||
                 startsWith(d, "\xFE\xED\xFA\xCF") || startsWith(d, "\xFE\xED\xFA\xCE")))
    return hit("mach-o", "application/x-mach-binary");
  if (machOFatHeader(d)) return hit("mach-o", "application/x-mach-binary");
  if (javaClass(d)) return hit("java-class", "application/java-vm");
  if (n >= 4 && startsWith(d, std::string_view("\0asm", 4))) return hit("wasm", "application/wasm");
  if (n >= 8 && startsWith(d, "!<arch>\n")) return hit("ar", "application/x-archive");
  if (peHeader(d)) return hit("pe", "application/vnd.microsoft.portable-executable");
  // The tar row needs a full 512-byte block with a matching checksum, so shorter data never
  // matches it.
  if (validTARHeader(d)) return hit("tar", "application/x-tar");
  // PHAR is the only row that can ask for more bytes. It still returns false, so detection goes on
  // to the text checks, and detect only uses needMore for the prefix reason.
  switch (nativePHAR(d)) {
    case Phar::Yes: return hit("phar", "application/x-phar");
    case Phar::NeedMore: needMore = true; break;
    case Phar::No: break;
  }
  return false;
}

// ---- text formats ----

bool isBlank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view skipBlanks(std::string_view w) {
  size_t i = 0;
  while (i < w.size() && isBlank(w[i])) i++;
  return w.substr(i);
}

// "<svg" must be followed by a space or '>', so "<svgx" fails, and so does "<svg" at the end of
// the window.
bool svgTag(std::string_view w) { return w.size() > 4 && w.starts_with("<svg") && (w[4] == ' ' || w[4] == '>'); }

bool isSVG(std::string_view w) {
  if (w.starts_with("<?xml")) {
    // The XML declaration must close within the window, and the svg tag must follow it after
    // blanks.
    size_t end = w.find("?>", 5);
    if (end == std::string_view::npos) return false;
    return svgTag(skipBlanks(w.substr(end + 2)));
  }
  return svgTag(w);
}

bool isHTML(std::string_view w) {
  // A leading "<!--" counts as HTML without further checks.
  if (w.starts_with("<!--")) return true;
  static constexpr std::array<std::string_view, 16> kOpenings = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE", "<B",     "<BODY", "<BR", "<P"};
  // Each opening is compared case-insensitively by upper-casing w, and the byte after it must be a
  // space or '>'. So "<!doctype html>" and "<p>" match, but "<BODY" does not match the "<B" row,
  // and a bare "<P" at the window's end fails the size check.
  for (std::string_view o : kOpenings) {
    if (w.size() <= o.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < o.size(); i++) {
      char c = w[i];
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      if (c != o[i]) {
        eq = false;
        break;
      }
    }
    if (eq && (w[o.size()] == ' ' || w[o.size()] == '>')) return true;
  }
  return false;
}

// ---- JSON recogniser ----

enum class Outcome { Invalid, Incomplete, Complete };

// Unlike isBlank, form feed is not a JSON blank.
bool jsonBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Recognises one JSON value without recursion, keeping the open arrays and objects on an explicit
// stack. Incomplete means the data ended where a valid value could still continue; Complete means
// one whole value was followed only by blanks.
class jsonParser {
 public:
  explicit jsonParser(std::string_view d) : d_(d) {}

  Outcome parse() {
    enum class State { Value, ArrayValueOrEnd, ObjectKeyOrEnd, ObjectKey, Colon, ArrayCommaOrEnd, ObjectCommaOrEnd, Done };
    State s = State::Value;
    // At depth 0 the top value is finished; otherwise a comma or the close of the innermost
    // container must come next.
    auto afterValue = [&] {
      if (depth_ == 0) return State::Done;
      return top() == kArray ? State::ArrayCommaOrEnd : State::ObjectCommaOrEnd;
    };
    for (;;) {
      while (pos_ < d_.size() && jsonBlank(d_[pos_])) pos_++;
      // The end of the data is Complete only once the top value is closed. For example, "[1," is
      // Incomplete and "[1]" is Complete.
      if (pos_ == d_.size()) return s == State::Done ? Outcome::Complete : Outcome::Incomplete;
      char c = d_[pos_];
      switch (s) {
        case State::Value:
          if (c == '[' || c == '{') {
            if (!push(c == '[' ? kArray : kObject)) return Outcome::Invalid;
            pos_++;
            s = c == '[' ? State::ArrayValueOrEnd : State::ObjectKeyOrEnd;
          } else {
            Outcome o = parseScalar();
            if (o != Outcome::Complete) return o;
            s = afterValue();
          }
          break;
        // A ']' right after '[' closes an empty array. Any other byte switches to Value without
        // being consumed, so the next pass reads it again.
        case State::ArrayValueOrEnd:
          if (c == ']') {
            pos_++;
            depth_--;
            s = afterValue();
          } else {
            s = State::Value;
          }
          break;
        case State::ObjectKeyOrEnd:
          if (c == '}') {
            pos_++;
            depth_--;
            s = afterValue();
          } else {
            s = State::ObjectKey;
          }
          break;
        case State::ObjectKey:
          if (c != '"') return Outcome::Invalid;
          if (Outcome o = parseString(); o != Outcome::Complete) return o;
          s = State::Colon;
          break;
        case State::Colon:
          if (c != ':') return Outcome::Invalid;
          pos_++;
          s = State::Value;
          break;
        case State::ArrayCommaOrEnd:
        // After a comma in an object only a key may follow, so "{\"a\":1,}" is Invalid at the '}'.
        // In an array, "[1,]" fails in parseScalar.
        case State::ObjectCommaOrEnd: {
          const bool arr = s == State::ArrayCommaOrEnd;
          if (c == ',') {
            pos_++;
            s = arr ? State::Value : State::ObjectKey;
          } else if (c == (arr ? ']' : '}')) {
            pos_++;
            depth_--;
            s = afterValue();
          } else {
            return Outcome::Invalid;
          }
          break;
        }
        // Any non-blank byte after the top value is Invalid, as in "{} x".
        case State::Done:
          return Outcome::Invalid;
      }
    }
  }

 private:
  static constexpr unsigned char kArray = 0, kObject = 1;
  // Nesting deeper than this makes push fail, and parse then reports Invalid.
  static constexpr size_t kMaxDepth = 10000;

  // The first 64 levels live in inline_ and deeper ones in deep_. After pops, existing deep_ slots
  // are overwritten rather than appended again.
  bool push(unsigned char kind) {
    if (depth_ >= kMaxDepth) return false;
    if (depth_ < inline_.size()) {
      inline_[depth_] = kind;
    } else {
      size_t i = depth_ - inline_.size();
      if (i < deep_.size()) deep_[i] = kind; else deep_.push_back(kind);
    }
    depth_++;
    return true;
  }
  // Requires depth_ > 0; afterValue calls it only in that case.
  unsigned char top() const {
    size_t i = depth_ - 1;
    return i < inline_.size() ? inline_[i] : deep_[i - inline_.size()];
  }

  Outcome parseScalar() {
    char c = d_[pos_];
    if (c == '"') return parseString();
    if (c == '-' || isDigit(c)) return parseNumber();
    // A literal is matched byte by byte: a word cut by the end, such as "tr", is Incomplete, and
    // "tru e" is Invalid. Trailing letters such as "truex" fail in the next state.
    std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : "";
    if (word.empty()) return Outcome::Invalid;
    for (char w : word) {
      if (pos_ == d_.size()) return Outcome::Incomplete;
      if (d_[pos_] != w) return Outcome::Invalid;
      pos_++;
    }
    return Outcome::Complete;
  }

  Outcome parseString() {
    pos_++;  // opening quote
    while (pos_ < d_.size()) {
      unsigned char c = static_cast<unsigned char>(d_[pos_]);
      if (c == '"') {
        pos_++;
        return Outcome::Complete;
      }
      if (c == '\\') {
        // A backslash as the last byte is Incomplete, since the escape may continue.
        if (++pos_ == d_.size()) return Outcome::Incomplete;
        char e = d_[pos_];
        if (e == 'u') {
          for (int i = 0; i < 4; i++) {
            if (++pos_ == d_.size()) return Outcome::Incomplete;
            if (!isHex(d_[pos_])) return Outcome::Invalid;
          }
          pos_++;
        } else if (e == '"' || e == '/' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          pos_++;
        } else {
          return Outcome::Invalid;
        }
        continue;
      }
      // Raw control bytes below 32 are Invalid inside a string; they must be escaped.
      if (c < 32) return Outcome::Invalid;
      if (c < 128) {
        pos_++;
        continue;
      }
      base::DecodedRune r = base::DecodeRune(d_.substr(pos_));
      // A RuneError of size at most 1 is treated as a sequence that did not decode.
      if (r.rune == base::RuneError && r.size <= 1) {
        // Cut by the end of the data, or plainly invalid.
        std::string_view rest = d_.substr(pos_, std::min<size_t>(4, d_.size() - pos_));
        return cutRune(rest) ? Outcome::Incomplete : Outcome::Invalid;
      }
      pos_ += size_t(r.size);
    }
    return Outcome::Incomplete;
  }

  // A valid leading part of a UTF-8 sequence that the data's end cut short.
  bool cutRune(std::string_view s) const {
    // A cut sequence only counts when it reaches the data's end, so at most four bytes remained.
    if (pos_ + s.size() != d_.size()) return false;
    const unsigned char* p = bytes(s);
    unsigned char lead = p[0];
    // Only lead bytes C2..F4 start a sequence; other bytes give 0 and are not a cut. A slice that
    // already has need bytes is a whole sequence that failed to decode.
    size_t need = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (need == 0 || s.size() >= need) return false;
    unsigned char lo = 0x80, hi = 0xBF;
    // The allowed second-byte range narrows for some lead bytes. For example, "\xE0\x9F" at the
    // end is Invalid, because 0x9F is below 0xA0.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    for (size_t i = 1; i < s.size(); i++) {
      unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
      if (p[i] < l || p[i] > h) return false;
    }
    return true;
  }

  // Follows the JSON number grammar: an optional '-', digits without a leading zero, then an
  // optional fraction and exponent. A number cut after '-', '.', 'e' or a sign is Incomplete, as
  // in "1e+".
  Outcome parseNumber() {
    auto need = [&](auto pred) -> Outcome {
      if (pos_ == d_.size()) return Outcome::Incomplete;
      return pred(d_[pos_]) ? Outcome::Complete : Outcome::Invalid;
    };
    if (d_[pos_] == '-') pos_++;
    if (Outcome o = need(isDigit); o != Outcome::Complete) return o;
    if (d_[pos_] == '0') {
      pos_++;
      // A leading zero may not be followed by another digit, so "01" is Invalid.
      if (pos_ < d_.size() && isDigit(d_[pos_])) return Outcome::Invalid;
    } else {
      while (pos_ < d_.size() && isDigit(d_[pos_])) pos_++;
    }
    if (pos_ < d_.size() && d_[pos_] == '.') {
      pos_++;
      if (Outcome o = need(isDigit); o != Outcome::Complete) return o;
      while (pos_ < d_.size() && isDigit(d_[pos_])) pos_++;
    }
    if (pos_ < d_.size() && (d_[pos_] == 'e' || d_[pos_] == 'E')) {
      pos_++;
      if (pos_ < d_.size() && (d_[pos_] == '+' || d_[pos_] == '-')) pos_++;
      if (Outcome o = need(isDigit); o != Outcome::Complete) return o;
      while (pos_ < d_.size() && isDigit(d_[pos_])) pos_++;
    }
    return Outcome::Complete;
  }

  std::string_view d_;
  size_t pos_ = 0;
  // This is the number of open containers; their kinds sit in inline_ and then deep_.
  size_t depth_ = 0;
  std::array<unsigned char, 64> inline_{};
  std::vector<unsigned char> deep_;
};

bool isJSON(std::string_view d, bool prefix) {
  std::string_view t = d;
  while (!t.empty() && jsonBlank(t.front())) t.remove_prefix(1);
  // Only data starting with an object or array counts as JSON here; a top-level scalar such as
  // "42" never does.
  if (t.empty() || (t.front() != '{' && t.front() != '[')) return false;
  Outcome o = jsonParser(d).parse();
  // In prefix mode Incomplete also passes, so "{\"a\": [1, 2" is JSON as a prefix but not as whole
  // data.
  return o == Outcome::Complete || (prefix && o == Outcome::Incomplete);
}

// ---- Git LFS pointers ----

constexpr std::array<std::string_view, 3> kLFSVersionLines = {
    "version https://git-lfs.github.com/spec/v1",
    "version https://hawser.github.com/spec/v1",
    "version http://git-media.io/v/2",
};

// The value must be "sha256:" followed by exactly 64 lower-case hex digits. When partial, a start
// of the tag such as "sha" also passes, as do up to 64 digits.
bool validLFSOID(std::string_view v, bool partial) {
  static constexpr std::string_view kAlgo = "sha256:";
  if (v.size() < kAlgo.size()) return partial && kAlgo.starts_with(v);
  if (!v.starts_with(kAlgo)) return false;
  std::string_view hex = v.substr(kAlgo.size());
  if (hex.size() > 64 || (!partial && hex.size() != 64)) return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

// A decimal without a leading zero, of at most 19 digits. At exactly 19 digits the string
// comparison works like a numeric one and caps the value at INT64_MAX.
bool validLFSSize(std::string_view v, bool partial) {
  if (v.empty()) return partial;
  if (v.size() > 19 || !std::all_of(v.begin(), v.end(), isDigit)) return false;
  if (v.size() > 1 && v[0] == '0') return false;
  return v.size() < 19 || v <= "9223372036854775807";
}

// Keys use lower-case letters, digits, '.' and '-', and must strictly increase. A cut key may also
// be a prefix of the previous key, since more bytes could still make it larger.
bool validKey(std::string_view key, bool partial, std::string_view prev, bool havePrev, bool seenOID, bool seenSize) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '.' || c == '-')) return false;
  }
  // "version" is only allowed as the first line, so a complete key of that name later rejects.
  if (key == "version" && !partial) return false;
  if (havePrev && !(key > prev) && !(partial && prev.starts_with(key))) return false;
  // No key sorting after "oid" may come before oid is seen, so "size" before "oid" rejects; the
  // same holds for keys after "size".
  if (!seenOID && key > std::string_view("oid")) return false;
  if (!seenSize && key > std::string_view("size")) return false;
  return true;
}

bool isLFSPointer(std::string_view d, bool prefix) {
  // A pointer is under 1024 bytes and never contains '\r'.
  if (d.empty() || d.size() >= 1024 || d.find('\r') != std::string_view::npos) return false;
  size_t nl = d.find('\n');
  // With no newline yet, a prefix passes only while it is the start of a known version line.
  if (nl == std::string_view::npos) {
    if (!prefix) return false;
    return std::any_of(kLFSVersionLines.begin(), kLFSVersionLines.end(), [&](std::string_view l) { return l.starts_with(d); });
  }
  std::string_view first = d.substr(0, nl);
  if (std::find(kLFSVersionLines.begin(), kLFSVersionLines.end(), first) == kLFSVersionLines.end()) return false;
  std::string_view rest = d.substr(nl + 1);
  std::string_view prev;
  bool havePrev = false, seenOID = false, seenSize = false;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    bool partial = end == std::string_view::npos;
    // A last line without a newline is allowed only in prefix mode.
    if (partial && !prefix) return false;
    std::string_view line = partial ? rest : rest.substr(0, end);
    rest = partial ? std::string_view() : rest.substr(end + 1);
    size_t sp = line.find(' ');
    std::string_view key = sp == std::string_view::npos ? line : line.substr(0, sp);
    if (sp == std::string_view::npos && !partial) return false;
    if (!validKey(key, partial && sp == std::string_view::npos, prev, havePrev, seenOID, seenSize)) return false;
    if (sp != std::string_view::npos) {
      std::string_view value = line.substr(sp + 1);
      if (!value.empty() && value[0] == ' ') return false;
      if (key == "oid" && !validLFSOID(value, partial)) return false;
      if (key == "size" && !validLFSSize(value, partial)) return false;
    }
    if (key == "oid") seenOID = true;
    if (key == "size") seenSize = true;
    prev = key;
    havePrev = true;
  }
  // Whole data needs both oid and size; a prefix passes if every line so far did.
  return prefix || (seenOID && seenSize);
}

Detection classifyText(std::string_view d, bool prefix) {
  TextValidator v;
  v.Write(d);
  return v.result(prefix);
}

Detection detect(std::string_view d, bool prefix) {
  Signature sig;
  bool needMore = false;
  // A signature hit returns at once with kind "binary", skipping the text checks.
  if (binaryFormatState(d, sig, needMore)) {
    return Detection{"binary", std::string(sig.mime), std::string(sig.format), "", ""};
  }
  // The markup checks see only the first 512 bytes with leading blanks removed, while the JSON
  // check sees all of d.
  std::string_view window = skipBlanks(d.substr(0, std::min<size_t>(512, d.size())));
  std::string_view format, mime;
  if (isSVG(window)) {
    format = "svg", mime = "image/svg+xml";
  } else if (window.size() >= 5 && window.starts_with("<?xml")) {
    format = "xml", mime = "text/xml";
  } else if (isHTML(window)) {
    format = "html", mime = "text/html";
  } else if (isJSON(d, prefix)) {
    format = "json", mime = "application/json";
  }
  // The text check always runs. A markup or JSON format replaces Format and MIME but keeps Kind
  // and Encoding from it.
  Detection r = classifyText(d, prefix);
  if (!format.empty()) {
    r.Format = format;
    r.MIME = mime;
  } else if (r.Kind == "text") {
    r.Format = "text";
    r.MIME = "text/plain";
    if (r.Encoding == "utf-8" && isLFSPointer(d, prefix)) r.Format = "git-lfs-pointer";
  }
  // In prefix mode the reason becomes "need-more" when PHAR asked for more, when the verdict is
  // not binary, or when there are fewer than 512 bytes, since the tar row needs a full block. This
  // replaces a reason such as "invalid-text".
  if (prefix && (needMore || r.Kind != "binary" || d.size() < 512)) r.Reason = "need-more";
  return r;
}

}  // namespace

Detection Detect(std::string_view data) { return detect(data, false); }

// Empty data yields "unknown" with "need-more" without running detect.
Detection DetectPrefix(std::string_view data) {
  if (data.empty()) return Detection{"unknown", "", "", "", "need-more"};
  return detect(data, true);
}

// ---- TextValidator ----

size_t TextValidator::Write(std::string_view piece) {
  const unsigned char* p = bytes(piece);
  size_t n = piece.size(), i = 0;
  // The first four bytes are collected in first_ before anything is validated, because the
  // byte-order mark check needs them. Shorter writes are only buffered.
  if (!started_) {
    while (nfirst_ < 4 && i < n) first_[nfirst_++] = p[i++];
    if (nfirst_ < 4) return n;
    start();
  }
  consume(p + i, n - i);
  // All bytes are always reported as taken.
  return n;
}

void TextValidator::start() {
  size_t mark = 0;
  // has only matches marks that fit in nfirst_, so mark never exceeds nfirst_, and the count
  // passed to consume cannot underflow when result starts on fewer than four bytes.
  auto has = [&](std::string_view sig) {
    return size_t(nfirst_) >= sig.size() && std::memcmp(first_, sig.data(), sig.size()) == 0;
  };
  // The four-byte little-endian mark is tried before the two-byte mark it begins with. Without any
  // mark, UTF-8 is assumed and bom_ stays false.
  if (has(std::string_view("\xFF\xFE\0\0", 4))) {
    encoding_ = Enc::UTF32LE, mark = 4;
  } else if (has(std::string_view("\0\0\xFE\xFF", 4))) {
    encoding_ = Enc::UTF32BE, mark = 4;
  } else if (has("\xEF\xBB\xBF")) {
    encoding_ = Enc::UTF8, mark = 3;
  } else if (has("\xFF\xFE")) {
    encoding_ = Enc::UTF16LE, mark = 2;
  } else if (has("\xFE\xFF")) {
    encoding_ = Enc::UTF16BE, mark = 2;
  } else {
    encoding_ = Enc::UTF8;
  }
  started_ = true;
  bom_ = mark > 0;
  unsigned char copy[4];
  std::memcpy(copy, first_, 4);
  consume(copy + mark, size_t(nfirst_) - mark);
}

void TextValidator::consume(const unsigned char* p, size_t n) {
  if (n == 0) return;
  // Once invalid, only UTF-8 without a mark keeps looking, and only for a NUL byte (bit 0), which
  // result uses to call the data binary.
  if (invalid_) {
    if (encoding_ == Enc::UTF8 && !bom_ && std::memchr(p, 0, n) != nullptr) controls_ |= 1;
    return;
  }
  if (encoding_ == Enc::UTF8) {
    for (size_t i = 0; i < n; i++) {
      // In UTF-8 each byte below 32 sets its bit; the UTF-16 and UTF-32 validators set bits per
      // code unit instead.
      if (p[i] < 32) controls_ |= uint32_t(1) << p[i];
    }
  }
  size_t i = 0;
  // A character held back from an earlier write is completed from this piece first. For example,
  // with 0xE2 pending, a write of 0x82 alone still leaves it short, so the function returns; a
  // later 0xAC completes it.
  if (npending_ > 0) {
    while (i < n && !fullRune()) pending_[npending_++] = p[i++];
    if (!fullRune()) return;
    unsigned char rune[4];
    size_t len = size_t(npending_);
    std::memcpy(rune, pending_, len);
    npending_ = 0;
    validate(rune, len);
  }
  validate(p + i, n - i);
}

// Whether pending_ can be validated: two bytes in UTF-16, or four when the first unit is a high
// surrogate; four bytes in UTF-32.
bool TextValidator::fullRune() const {
  const unsigned char* p = pending_;
  size_t n = size_t(npending_);
  switch (encoding_) {
    case Enc::UTF16LE:
    case Enc::UTF16BE: {
      if (n < 2) return false;
      uint16_t u = encoding_ == Enc::UTF16LE ? uint16_t(p[0] | p[1] << 8) : be16(p);
      return (u >= 0xD800 && u <= 0xDBFF) ? n >= 4 : true;
    }
    case Enc::UTF32LE:
    case Enc::UTF32BE:
      return n >= 4;
    case Enc::UTF8:
      break;
  }
  if (n == 0) return false;
  unsigned char lead = p[0];
  // An invalid UTF-8 lead counts as a one-byte character, so it is validated at once and fails.
  size_t need = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
  if (n >= need) return true;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  // A second or third byte out of range makes the sequence complete as it stands, so validation
  // rejects it instead of waiting. For example, 0xE2 0x41 returns true.
  if (n > 1 && (p[1] < lo || p[1] > hi)) return true;
  if (n > 2 && (p[2] < 0x80 || p[2] > 0xBF)) return true;
  return false;
}

// Callers pass fewer than four leftover bytes, which fits pending_.
void TextValidator::keepPending(const unsigned char* p, size_t n) {
  std::memcpy(pending_, p, n);
  npending_ = int64_t(n);
}

void TextValidator::validate(const unsigned char* p, size_t n) {
  if (n == 0 || invalid_) return;
  switch (encoding_) {
    case Enc::UTF8: return validateUTF8(p, n);
    case Enc::UTF16LE:
    case Enc::UTF16BE: return validateUTF16(p, n);
    case Enc::UTF32LE:
    case Enc::UTF32BE: return validateUTF32(p, n);
  }
}

void TextValidator::validateUTF8(const unsigned char* p, size_t n) {
  size_t whole = n;
  // Looks back up to three bytes for the last non-continuation byte; if the character it starts is
  // cut, that character is held in pending_ and excluded. For example, a piece ending 0xE2 0x82
  // has need 3 but only 2 bytes, so whole = n - 2.
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    size_t j = n - back;
    if ((p[j] & 0xC0) != 0x80) {
      // p[j] starts the last character; hold it back if it is cut.
      std::memcpy(pending_, p + j, n - j);
      npending_ = int64_t(n - j);
      if (!fullRune()) {
        whole = j;
      } else {
        npending_ = 0;
      }
      break;
    }
  }
  // A piece ending in more continuation bytes than that finds no lead, so whole stays n.
  if (!base::ValidUTF8(std::string_view(reinterpret_cast<const char*>(p), whole))) {
    invalid_ = true;
    npending_ = 0;
  }
}

void TextValidator::validateUTF16(const unsigned char* p, size_t n) {
  const bool le = encoding_ == Enc::UTF16LE;
  auto unit = [&](size_t i) { return le ? uint16_t(p[i] | p[i + 1] << 8) : be16(p + i); };
  size_t i = 0;
  while (n - i >= 2) {
    uint16_t u = unit(i);
    if (u < 0xD800 || u > 0xDFFF) {
      if (u < 32) controls_ |= uint32_t(1) << u;
      i += 2;
    } else if (u <= 0xDBFF) {
      if (n - i < 4) break;
      uint16_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) {
        invalid_ = true;
        return;
      }
      i += 4;
    } else {
      invalid_ = true;
      return;
    }
  }
  // Between 0 and 3 trailing bytes are kept. For example, five bytes of non-surrogate units give i
  // = 4 and keep one byte.
  keepPending(p + i, n - i);
}

void TextValidator::validateUTF32(const unsigned char* p, size_t n) {
  const bool le = encoding_ == Enc::UTF32LE;
  size_t i = 0;
  for (; n - i >= 4; i += 4) {
    uint32_t v = le ? le32(p + i) : be32(p + i);
    // Values outside the surrogate range and up to 0x10FFFF are valid.
    if (v <= 0xD7FF || (v >= 0xE000 && v <= 0x10FFFF)) {
      if (v < 32) controls_ |= uint32_t(1) << v;
    } else {
      invalid_ = true;
      return;
    }
  }
  keepPending(p + i, n - i);
}

Detection TextValidator::result(bool prefix) const {
  // With nothing written, the result is text with no encoding.
  if (!started_ && nfirst_ == 0) return Detection{"text", "", "", "", ""};
  // start runs on a copy, so a result taken before four bytes arrive does not change this
  // validator.
  TextValidator v = *this;
  if (!v.started_) v.start();
  // Well-formed means no invalid unit and nothing pending, except that prefix mode tolerates a cut
  // last character.
  const bool wellFormed = !v.invalid_ && (v.npending_ == 0 || prefix);
  // Only bits 9, 10, 12, 13 and 27 may be set; any other control, such as a NUL setting bit 0,
  // makes otherwise valid text binary.
  constexpr uint32_t kPermitted = 1u << 9 | 1u << 10 | 1u << 12 | 1u << 13 | 1u << 27;
  const bool forbidden = (v.controls_ & ~kPermitted) != 0;
  static constexpr std::array<std::string_view, 5> kNames = {"utf-8", "utf-16le", "utf-16be", "utf-32le", "utf-32be"};
  std::string enc(kNames[size_t(v.encoding_)]);
  // With a mark the encoding is always reported, and ill-formed data is "unknown" with reason
  // "invalid-text".
  if (v.bom_) {
    if (wellFormed) return Detection{forbidden ? "binary" : "text", "", "", enc, ""};
    return Detection{"unknown", "", "", enc, "invalid-text"};
  }
  if (wellFormed) return forbidden ? Detection{"binary", "", "", "", ""} : Detection{"text", "", "", "utf-8", ""};
  // Ill-formed UTF-8 without a mark is binary if a NUL was seen, and unknown otherwise.
  if (v.controls_ & 1) return Detection{"binary", "", "", "", ""};
  return Detection{"unknown", "", "", "", "invalid-text"};
}

}  // namespace tarnwick::magic
