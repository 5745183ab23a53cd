/*
 * Provides UTF-8 decoding, encoding and repair, escaped quoting in two styles (backslash escapes
 * and JSON), printable and white-space tests, case mapping through compiled-in tables, and
 * white-space field splitting and trimming. Nearly everything is built on DecodeRune. It returns
 * the rune and its byte length, and it returns RuneError with length 1 for any byte that does not
 * start a valid sequence. Callers detect invalid input by that length and step over one byte at a
 * time. ASCII bytes are handled inline before any decoding, so plain text never pays for it.
 */
#include "base/text.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "base/encoding.h"
#include "base/json_plain.h"

namespace tarnwick::base {
namespace {

// Leading-byte classes of UTF-8, the way Go's utf8 package tables them:
// the accepted range of the second byte depends on the first byte so that
// overlong forms, surrogates and values past U+10FFFF are all rejected.
struct acceptRange {
  // Inclusive bounds that the second byte of a multi-byte sequence must fall within.
  uint8_t lo, hi;
};

// The default bounds are the plain continuation range that the third and fourth bytes use.
inline bool isContinuation(uint8_t b, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return b >= lo && b <= hi; }

// Code point ranges that are not printable beyond ASCII (see IsPrint).
struct runeRange {
  char32_t lo, hi;
};
// Kept sorted by lo with no overlaps, because IsPrint finds a rune's candidate range by binary
// search.
constexpr runeRange nonPrintable[] = {
    {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF},
    {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

// appendEscapedRune writes r as strconv.Quote does inside double quotes.
void appendEscapedRune(std::string& out, char32_t r) {
  // Quote and backslash are printable, so they must be caught before the IsPrint test would copy
  // them.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // C0 controls and DEL take two hex digits, for example 0x01 becomes \x01.
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kLowerHexDigits[(r >> 4) & 0xF]);
    out.push_back(kLowerHexDigits[r & 0xF]);
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHexDigits[(r >> s) & 0xF]);
  } else {
    // Runes above the first plane take eight digits, for example U+40000 becomes \U00040000.
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHexDigits[(r >> s) & 0xF]);
  }
}

// jsonSafe[b] is true for ASCII bytes written as they are inside a JSON
// string; htmlSafe additionally excludes <, > and &.
constexpr std::array<bool, 128> makeJSONSafe(bool html) {
  // Value-initialised, so bytes below 0x20 stay unsafe; DEL (0x7F) is marked safe.
  std::array<bool, 128> t{};
  for (int b = 0x20; b < 128; ++b) t[b] = true;
  t['"'] = false;
  t['\\'] = false;
  if (html) t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr auto jsonSafe = makeJSONSafe(false);
constexpr auto htmlSafe = makeJSONSafe(true);

// Only A to Z are shifted; bytes at or above 0x80 pass unchanged, so UTF-8 sequences survive.
inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

// Decodes the first rune of s into the rune and its byte length. For example "\xC3\xA9" gives need
// 2 and r = 0x03. The second byte 0xA9 is in range, so r = (0x03 << 6) | 0x29 = 0xE9, with size 2.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {RuneError, 0};
  auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  // This is the plain continuation range; the E0, ED, F0 and F4 lead bytes narrow it below.
  acceptRange ar{0x80, 0xBF};
  char32_t r;
  // C0 and C1 are left out because they could only encode values below 0x80, which is an overlong
  // form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    // E0 needs A0 or above to reject overlong forms of values below U+0800; ED is capped at 9F to
    // reject surrogates D800 to DFFF.
    if (b0 == 0xE0) ar = {0xA0, 0xBF};
    if (b0 == 0xED) ar = {0x80, 0x9F};
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    // F0 needs 90 or above to reject values below U+10000; F4 is capped at 8F so the result stays
    // at or below U+10FFFF.
    if (b0 == 0xF0) ar = {0x90, 0xBF};
    if (b0 == 0xF4) ar = {0x80, 0x8F};
  } else {
    // Continuation bytes used as a lead, and F5 to FF, start no valid sequence.
    return {RuneError, 1};
  }
  if (s.size() < static_cast<size_t>(need)) {
    // A truncated sequence is still one invalid byte, but only when the
    // bytes that are present are themselves acceptable continuations.
    return {RuneError, 1};
  }
  auto b1 = static_cast<uint8_t>(s[1]);
  if (!isContinuation(b1, ar.lo, ar.hi)) return {RuneError, 1};
  r = (r << 6) | (b1 & 0x3F);
  // Only the second byte has lead-dependent bounds; later bytes need only be plain continuations.
  for (int i = 2; i < need; ++i) {
    auto b = static_cast<uint8_t>(s[i]);
    if (!isContinuation(b)) return {RuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

// Encodes r as UTF-8 of 1 to 4 bytes. For example 0xE9 gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29
// = 0xA9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  // Surrogates and values past MaxRune cannot be encoded, so they are written as the three bytes
  // of RuneError.
  if (r > MaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
  if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // Every valid non-ASCII sequence is at least 2 bytes long, so a length of 1 here always means
    // an invalid byte.
    if (d.size == 1) return false;
    i += static_cast<size_t>(d.size);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  // Each maximal run of invalid bytes becomes one replacement. For example "a\xFF\xFEb" gives "a",
  // then the replacement once, then "b".
  bool invalid = false;  // the previous byte was part of an invalid run
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      invalid = false;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.size == 1) {
      if (!invalid) out += replacement;
      invalid = true;
      ++i;
      continue;
    }
    invalid = false;
    // Valid sequences are copied as they stand, not decoded and re-encoded.
    out.append(s.substr(i, static_cast<size_t>(d.size)));
    i += static_cast<size_t>(d.size);
  }
  return out;
}

bool IsPrint(char32_t r) {
  // In ASCII, 0x20 through 0x7E are printable.
  if (r < 0x7F) return r >= 0x20;
  if (r > MaxRune) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // the two noncharacters of every plane
  // Finds the first range starting above r; the range before it is the only one that can contain
  // r. For example 0x2005 lands on {0x2000, 0x200F} and is unprintable.
  auto it = std::upper_bound(std::begin(nonPrintable), std::end(nonPrintable), r,
                             [](char32_t v, const runeRange& rr) { return v < rr.lo; });
  if (it == std::begin(nonPrintable)) return true;
  --it;
  return !(r >= it->lo && r <= it->hi);
}

bool IsSpace(char32_t r) {
  // Code points up to 0xFF are settled by the switch; above it only the listed code points count
  // as space.
  if (r <= 0xFF) {
    switch (r) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        return true;
      default:
        return false;
    }
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

// Writes s in double quotes. Printable ASCII other than quote and backslash is copied directly;
// everything else is decoded and escaped rune by rune.
void AppendQuote(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // ASCII bytes that reach here get their own value as the rune, so they go to appendEscapedRune
    // and not to the \x branch below.
    DecodedRune d = c < 0x80 ? DecodedRune{c, 1} : DecodeRune(s.substr(i));
    // A genuine U+FFFD in the input decodes with length 3, so only invalid bytes take this path.
    // For example byte 0xFF is written as \xff.
    if (d.size == 1 && d.rune == RuneError) {
      out += "\\x";
      out.push_back(kLowerHexDigits[c >> 4]);
      out.push_back(kLowerHexDigits[c & 0xF]);
      ++i;
      continue;
    }
    appendEscapedRune(out, d.rune);
    i += static_cast<size_t>(d.size);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

// Copies in runs. start marks the first byte not yet written, and each escape first flushes
// s[start, i), so unescaped stretches are appended in one piece.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  const auto& safe = escape_html ? htmlSafe : jsonSafe;
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    // i moves to the position JSONStringStop returns; the bytes passed over stay in the pending
    // run and are flushed later.
    i = JSONStringStop(s, i, true, escape_html);
    if (i >= s.size()) break;
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (safe[b]) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      out.push_back('\\');
      switch (b) {
        case '\\': case '"': out.push_back(static_cast<char>(b)); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default:
          out += "u00";
          out.push_back(kLowerHexDigits[b >> 4]);
          out.push_back(kLowerHexDigits[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    // Four bytes are enough for the longest sequence.
    DecodedRune d = DecodeRune(s.substr(i, 4));
    if (d.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // Valid JSON, but they end a line in JavaScript, so a document pasted
    // into a script would break; escaping them costs nothing.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out.push_back(kLowerHexDigits[d.rune & 0xF]);
      i += static_cast<size_t>(d.size);
      start = i;
      continue;
    }
    i += static_cast<size_t>(d.size);
  }
  // Flushes whatever follows the last escape, or the whole of s if nothing needed escaping.
  out.append(s.substr(start));
  out.push_back('"');
}

std::string JSONString(std::string_view s, bool escape_html) {
  std::string out;
  AppendJSONString(out, s, escape_html);
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Inputs of different lengths never match; bytes at or above 0x80 must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

namespace {

// Unicode 14.0 simple lower-case mappings (UnicodeData.txt, field 13) of every
// code point above U+007F that has one, as runs {first, last, delta,
// stride}: each code point first, first+stride, ... last maps to itself plus
// delta. The table is compiled in rather than read from the C library's
// locale data so that a key folds to the same text on every host: a host
// without the C.UTF-8 locale files (slim images, other C libraries) would
// otherwise fold differently and orphan stored rows.
struct LowerRun {
  // Inclusive first and last code points of the run.
  char32_t first, last;
  // Signed offset added to each mapped code point; it is negative in many entries.
  int32_t delta;
  // Step between mapped code points. For example {0x0100, 0x012E, 1, 2} maps the even code points
  // 0x0100, 0x0102, and so on, each to the next code point.
  uint32_t stride;
};

constexpr LowerRun kLowerRuns[] = {
    {0x00C0, 0x00D6, 32, 1}, {0x00D8, 0x00DE, 32, 1}, {0x0100, 0x012E, 1, 2}, {0x0130, 0x0130, -199, 1},
    {0x0132, 0x0136, 1, 2}, {0x0139, 0x0147, 1, 2}, {0x014A, 0x0176, 1, 2}, {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2}, {0x0181, 0x0181, 210, 1}, {0x0182, 0x0184, 1, 2}, {0x0186, 0x0186, 206, 1},
    {0x0187, 0x0187, 1, 1}, {0x0189, 0x018A, 205, 1}, {0x018B, 0x018B, 1, 1}, {0x018E, 0x018E, 79, 1},
    {0x018F, 0x018F, 202, 1}, {0x0190, 0x0190, 203, 1}, {0x0191, 0x0191, 1, 1}, {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1}, {0x0196, 0x0196, 211, 1}, {0x0197, 0x0197, 209, 1}, {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 211, 1}, {0x019D, 0x019D, 213, 1}, {0x019F, 0x019F, 214, 1}, {0x01A0, 0x01A4, 1, 2},
    {0x01A6, 0x01A6, 218, 1}, {0x01A7, 0x01A7, 1, 1}, {0x01A9, 0x01A9, 218, 1}, {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1}, {0x01AF, 0x01AF, 1, 1}, {0x01B1, 0x01B2, 217, 1}, {0x01B3, 0x01B5, 1, 2},
    {0x01B7, 0x01B7, 219, 1}, {0x01B8, 0x01B8, 1, 1}, {0x01BC, 0x01BC, 1, 1}, {0x01C4, 0x01C4, 2, 1},
    {0x01C5, 0x01C5, 1, 1}, {0x01C7, 0x01C7, 2, 1}, {0x01C8, 0x01C8, 1, 1}, {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2}, {0x01DE, 0x01EE, 1, 2}, {0x01F1, 0x01F1, 2, 1}, {0x01F2, 0x01F4, 1, 2},
    {0x01F6, 0x01F6, -97, 1}, {0x01F7, 0x01F7, -56, 1}, {0x01F8, 0x021E, 1, 2}, {0x0220, 0x0220, -130, 1},
    {0x0222, 0x0232, 1, 2}, {0x023A, 0x023A, 10795, 1}, {0x023B, 0x023B, 1, 1}, {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1}, {0x0241, 0x0241, 1, 1}, {0x0243, 0x0243, -195, 1}, {0x0244, 0x0244, 69, 1},
    {0x0245, 0x0245, 71, 1}, {0x0246, 0x024E, 1, 2}, {0x0370, 0x0372, 1, 2}, {0x0376, 0x0376, 1, 1},
    {0x037F, 0x037F, 116, 1}, {0x0386, 0x0386, 38, 1}, {0x0388, 0x038A, 37, 1}, {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1}, {0x0391, 0x03A1, 32, 1}, {0x03A3, 0x03AB, 32, 1}, {0x03CF, 0x03CF, 8, 1},
    {0x03D8, 0x03EE, 1, 2}, {0x03F4, 0x03F4, -60, 1}, {0x03F7, 0x03F7, 1, 1}, {0x03F9, 0x03F9, -7, 1},
    {0x03FA, 0x03FA, 1, 1}, {0x03FD, 0x03FF, -130, 1}, {0x0400, 0x040F, 80, 1}, {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2}, {0x048A, 0x04BE, 1, 2}, {0x04C0, 0x04C0, 15, 1}, {0x04C1, 0x04CD, 1, 2},
    {0x04D0, 0x052E, 1, 2}, {0x0531, 0x0556, 48, 1}, {0x10A0, 0x10C5, 7264, 1}, {0x10C7, 0x10C7, 7264, 1},
    {0x10CD, 0x10CD, 7264, 1}, {0x13A0, 0x13EF, 38864, 1}, {0x13F0, 0x13F5, 8, 1}, {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1}, {0x1E00, 0x1E94, 1, 2}, {0x1E9E, 0x1E9E, -7615, 1}, {0x1EA0, 0x1EFE, 1, 2},
    {0x1F08, 0x1F0F, -8, 1}, {0x1F18, 0x1F1D, -8, 1}, {0x1F28, 0x1F2F, -8, 1}, {0x1F38, 0x1F3F, -8, 1},
    {0x1F48, 0x1F4D, -8, 1}, {0x1F59, 0x1F5F, -8, 2}, {0x1F68, 0x1F6F, -8, 1}, {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1}, {0x1FA8, 0x1FAF, -8, 1}, {0x1FB8, 0x1FB9, -8, 1}, {0x1FBA, 0x1FBB, -74, 1},
    {0x1FBC, 0x1FBC, -9, 1}, {0x1FC8, 0x1FCB, -86, 1}, {0x1FCC, 0x1FCC, -9, 1}, {0x1FD8, 0x1FD9, -8, 1},
    {0x1FDA, 0x1FDB, -100, 1}, {0x1FE8, 0x1FE9, -8, 1}, {0x1FEA, 0x1FEB, -112, 1}, {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1}, {0x1FFA, 0x1FFB, -126, 1}, {0x1FFC, 0x1FFC, -9, 1}, {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1}, {0x212B, 0x212B, -8262, 1}, {0x2132, 0x2132, 28, 1}, {0x2160, 0x216F, 16, 1},
    {0x2183, 0x2183, 1, 1}, {0x24B6, 0x24CF, 26, 1}, {0x2C00, 0x2C2F, 48, 1}, {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1}, {0x2C64, 0x2C64, -10727, 1}, {0x2C67, 0x2C6B, 1, 2},
    {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1},
    {0x2C72, 0x2C72, 1, 1}, {0x2C75, 0x2C75, 1, 1}, {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2}, {0x2CF2, 0x2CF2, 1, 1}, {0xA640, 0xA66C, 1, 2}, {0xA680, 0xA69A, 1, 2},
    {0xA722, 0xA72E, 1, 2}, {0xA732, 0xA76E, 1, 2}, {0xA779, 0xA77B, 1, 2}, {0xA77D, 0xA77D, -35332, 1},
    {0xA77E, 0xA786, 1, 2}, {0xA78B, 0xA78B, 1, 1}, {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2}, {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1}, {0xA7AC, 0xA7AC, -42315, 1},
    {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1},
    {0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1}, {0xA7B4, 0xA7C2, 1, 2}, {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2}, {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 1, 2}, {0xA7F5, 0xA7F5, 1, 1}, {0xFF21, 0xFF3A, 32, 1}, {0x10400, 0x10427, 40, 1},
    {0x104B0, 0x104D3, 40, 1}, {0x10570, 0x1057A, 39, 1}, {0x1057C, 0x1058A, 39, 1}, {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1}, {0x10C80, 0x10CB2, 64, 1}, {0x118A0, 0x118BF, 32, 1}, {0x16E40, 0x16E5F, 32, 1},
    {0x1E900, 0x1E921, 34, 1},
};

// Unicode 14.0 simple upper-case mappings (UnicodeData.txt, field 12) of every
// code point above U+007F that has one, in the same run form and compiled in
// for the same reason as the lower-case table. Simple mappings only: U+00DF
// stays itself rather than becoming "SS", so a text never changes length in
// runes.
constexpr LowerRun kUpperRuns[] = {
    {0x00B5, 0x00B5, 743, 1}, {0x00E0, 0x00F6, -32, 1}, {0x00F8, 0x00FE, -32, 1}, {0x00FF, 0x00FF, 121, 1},
    {0x0101, 0x012F, -1, 2}, {0x0131, 0x0131, -232, 1}, {0x0133, 0x0137, -1, 2}, {0x013A, 0x0148, -1, 2},
    {0x014B, 0x0177, -1, 2}, {0x017A, 0x017E, -1, 2}, {0x017F, 0x017F, -300, 1}, {0x0180, 0x0180, 195, 1},
    {0x0183, 0x0185, -1, 2}, {0x0188, 0x0188, -1, 1}, {0x018C, 0x018C, -1, 1}, {0x0192, 0x0192, -1, 1},
    {0x0195, 0x0195, 97, 1}, {0x0199, 0x0199, -1, 1}, {0x019A, 0x019A, 163, 1}, {0x019E, 0x019E, 130, 1},
    {0x01A1, 0x01A5, -1, 2}, {0x01A8, 0x01A8, -1, 1}, {0x01AD, 0x01AD, -1, 1}, {0x01B0, 0x01B0, -1, 1},
    {0x01B4, 0x01B6, -1, 2}, {0x01B9, 0x01B9, -1, 1}, {0x01BD, 0x01BD, -1, 1}, {0x01BF, 0x01BF, 56, 1},
    {0x01C5, 0x01C5, -1, 1}, {0x01C6, 0x01C6, -2, 1}, {0x01C8, 0x01C8, -1, 1}, {0x01C9, 0x01C9, -2, 1},
    {0x01CB, 0x01CB, -1, 1}, {0x01CC, 0x01CC, -2, 1}, {0x01CE, 0x01DC, -1, 2}, {0x01DD, 0x01DD, -79, 1},
    {0x01DF, 0x01EF, -1, 2}, {0x01F2, 0x01F2, -1, 1}, {0x01F3, 0x01F3, -2, 1}, {0x01F5, 0x01F5, -1, 1},
    {0x01F9, 0x021F, -1, 2}, {0x0223, 0x0233, -1, 2}, {0x023C, 0x023C, -1, 1}, {0x023F, 0x0240, 10815, 1},
    {0x0242, 0x0242, -1, 1}, {0x0247, 0x024F, -1, 2}, {0x0250, 0x0250, 10783, 1}, {0x0251, 0x0251, 10780, 1},
    {0x0252, 0x0252, 10782, 1}, {0x0253, 0x0253, -210, 1}, {0x0254, 0x0254, -206, 1}, {0x0256, 0x0257, -205, 1},
    {0x0259, 0x0259, -202, 1}, {0x025B, 0x025B, -203, 1}, {0x025C, 0x025C, 42319, 1}, {0x0260, 0x0260, -205, 1},
    {0x0261, 0x0261, 42315, 1}, {0x0263, 0x0263, -207, 1}, {0x0265, 0x0265, 42280, 1}, {0x0266, 0x0266, 42308, 1},
    {0x0268, 0x0268, -209, 1}, {0x0269, 0x0269, -211, 1}, {0x026A, 0x026A, 42308, 1}, {0x026B, 0x026B, 10743, 1},
    {0x026C, 0x026C, 42305, 1}, {0x026F, 0x026F, -211, 1}, {0x0271, 0x0271, 10749, 1}, {0x0272, 0x0272, -213, 1},
    {0x0275, 0x0275, -214, 1}, {0x027D, 0x027D, 10727, 1}, {0x0280, 0x0280, -218, 1}, {0x0282, 0x0282, 42307, 1},
    {0x0283, 0x0283, -218, 1}, {0x0287, 0x0287, 42282, 1}, {0x0288, 0x0288, -218, 1}, {0x0289, 0x0289, -69, 1},
    {0x028A, 0x028B, -217, 1}, {0x028C, 0x028C, -71, 1}, {0x0292, 0x0292, -219, 1}, {0x029D, 0x029D, 42261, 1},
    {0x029E, 0x029E, 42258, 1}, {0x0345, 0x0345, 84, 1}, {0x0371, 0x0373, -1, 2}, {0x0377, 0x0377, -1, 1},
    {0x037B, 0x037D, 130, 1}, {0x03AC, 0x03AC, -38, 1}, {0x03AD, 0x03AF, -37, 1}, {0x03B1, 0x03C1, -32, 1},
    {0x03C2, 0x03C2, -31, 1}, {0x03C3, 0x03CB, -32, 1}, {0x03CC, 0x03CC, -64, 1}, {0x03CD, 0x03CE, -63, 1},
    {0x03D0, 0x03D0, -62, 1}, {0x03D1, 0x03D1, -57, 1}, {0x03D5, 0x03D5, -47, 1}, {0x03D6, 0x03D6, -54, 1},
    {0x03D7, 0x03D7, -8, 1}, {0x03D9, 0x03EF, -1, 2}, {0x03F0, 0x03F0, -86, 1}, {0x03F1, 0x03F1, -80, 1},
    {0x03F2, 0x03F2, 7, 1}, {0x03F3, 0x03F3, -116, 1}, {0x03F5, 0x03F5, -96, 1}, {0x03F8, 0x03F8, -1, 1},
    {0x03FB, 0x03FB, -1, 1}, {0x0430, 0x044F, -32, 1}, {0x0450, 0x045F, -80, 1}, {0x0461, 0x0481, -1, 2},
    {0x048B, 0x04BF, -1, 2}, {0x04C2, 0x04CE, -1, 2}, {0x04CF, 0x04CF, -15, 1}, {0x04D1, 0x052F, -1, 2},
    {0x0561, 0x0586, -48, 1}, {0x10D0, 0x10FA, 3008, 1}, {0x10FD, 0x10FF, 3008, 1}, {0x13F8, 0x13FD, -8, 1},
    {0x1C80, 0x1C80, -6254, 1}, {0x1C81, 0x1C81, -6253, 1}, {0x1C82, 0x1C82, -6244, 1}, {0x1C83, 0x1C84, -6242, 1},
    {0x1C85, 0x1C85, -6243, 1}, {0x1C86, 0x1C86, -6236, 1}, {0x1C87, 0x1C87, -6181, 1}, {0x1C88, 0x1C88, 35266, 1},
    {0x1D79, 0x1D79, 35332, 1}, {0x1D7D, 0x1D7D, 3814, 1}, {0x1D8E, 0x1D8E, 35384, 1}, {0x1E01, 0x1E95, -1, 2},
    {0x1E9B, 0x1E9B, -59, 1}, {0x1EA1, 0x1EFF, -1, 2}, {0x1F00, 0x1F07, 8, 1}, {0x1F10, 0x1F15, 8, 1},
    {0x1F20, 0x1F27, 8, 1}, {0x1F30, 0x1F37, 8, 1}, {0x1F40, 0x1F45, 8, 1}, {0x1F51, 0x1F57, 8, 2},
    {0x1F60, 0x1F67, 8, 1}, {0x1F70, 0x1F71, 74, 1}, {0x1F72, 0x1F75, 86, 1}, {0x1F76, 0x1F77, 100, 1},
    {0x1F78, 0x1F79, 128, 1}, {0x1F7A, 0x1F7B, 112, 1}, {0x1F7C, 0x1F7D, 126, 1}, {0x1F80, 0x1F87, 8, 1},
    {0x1F90, 0x1F97, 8, 1}, {0x1FA0, 0x1FA7, 8, 1}, {0x1FB0, 0x1FB1, 8, 1}, {0x1FB3, 0x1FB3, 9, 1},
    {0x1FBE, 0x1FBE, -7205, 1}, {0x1FC3, 0x1FC3, 9, 1}, {0x1FD0, 0x1FD1, 8, 1}, {0x1FE0, 0x1FE1, 8, 1},
    {0x1FE5, 0x1FE5, 7, 1}, {0x1FF3, 0x1FF3, 9, 1}, {0x214E, 0x214E, -28, 1}, {0x2170, 0x217F, -16, 1},
    {0x2184, 0x2184, -1, 1}, {0x24D0, 0x24E9, -26, 1}, {0x2C30, 0x2C5F, -48, 1}, {0x2C61, 0x2C61, -1, 1},
    {0x2C65, 0x2C65, -10795, 1}, {0x2C66, 0x2C66, -10792, 1}, {0x2C68, 0x2C6C, -1, 2}, {0x2C73, 0x2C73, -1, 1},
    {0x2C76, 0x2C76, -1, 1}, {0x2C81, 0x2CE3, -1, 2}, {0x2CEC, 0x2CEE, -1, 2}, {0x2CF3, 0x2CF3, -1, 1},
    {0x2D00, 0x2D25, -7264, 1}, {0x2D27, 0x2D27, -7264, 1}, {0x2D2D, 0x2D2D, -7264, 1}, {0xA641, 0xA66D, -1, 2},
    {0xA681, 0xA69B, -1, 2}, {0xA723, 0xA72F, -1, 2}, {0xA733, 0xA76F, -1, 2}, {0xA77A, 0xA77C, -1, 2},
    {0xA77F, 0xA787, -1, 2}, {0xA78C, 0xA78C, -1, 1}, {0xA791, 0xA793, -1, 2}, {0xA794, 0xA794, 48, 1},
    {0xA797, 0xA7A9, -1, 2}, {0xA7B5, 0xA7C3, -1, 2}, {0xA7C8, 0xA7CA, -1, 2}, {0xA7D1, 0xA7D1, -1, 1},
    {0xA7D7, 0xA7D9, -1, 2}, {0xA7F6, 0xA7F6, -1, 1}, {0xAB53, 0xAB53, -928, 1}, {0xAB70, 0xABBF, -38864, 1},
    {0xFF41, 0xFF5A, -32, 1}, {0x10428, 0x1044F, -40, 1}, {0x104D8, 0x104FB, -40, 1}, {0x10597, 0x105A1, -39, 1},
    {0x105A3, 0x105B1, -39, 1}, {0x105B3, 0x105B9, -39, 1}, {0x105BB, 0x105BC, -39, 1}, {0x10CC0, 0x10CF2, -64, 1},
    {0x118C0, 0x118DF, -32, 1}, {0x16E60, 0x16E7F, -32, 1}, {0x1E922, 0x1E943, -34, 1},
};

// caseRuneFromTable maps r through a table of runs sorted by first code point.
template <size_t N>
char32_t caseRuneFromTable(const LowerRun (&runs)[N], char32_t r) {
  // The last run that starts at or before r.
  const LowerRun* it = std::upper_bound(std::begin(runs), std::end(runs), r,
                                        [](char32_t v, const LowerRun& run) { return v < run.first; });
  // r is below the start of every run, so it has no mapping.
  if (it == std::begin(runs)) return r;
  --it;
  // A code point past the run's end, or off its stride, is unchanged. For example 0x0101 is an odd
  // offset from 0x0100 and stays put, while 0x0102 becomes 0x0103.
  if (r > it->last || (r - it->first) % it->stride != 0) return r;
  // The sum is done in signed arithmetic so that negative deltas subtract.
  return static_cast<char32_t>(static_cast<int32_t>(r) + it->delta);
}

char32_t lowerRuneFromTable(char32_t r) {
  // ASCII is mapped directly; both tables begin above 0x7F.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return caseRuneFromTable(kLowerRuns, r);
}

char32_t upperRuneFromTable(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return caseRuneFromTable(kUpperRuns, r);
}

// mapCase is strings.Map over one of the case functions: an ASCII fast path
// that copies nothing it need not, and invalid UTF-8 bytes become U+FFFD.
std::string mapCase(std::string_view s, char (*ascii_map)(char), char32_t (*rune_map)(char32_t)) {
  // A pre-scan stops at the first non-ASCII byte. If it reaches the end, changes tells whether any
  // ASCII byte would map differently.
  bool ascii = true, changes = false;
  for (char c : s) {
    auto b = static_cast<uint8_t>(c);
    if (b >= 0x80) {
      ascii = false;
      break;
    }
    changes = changes || ascii_map(c) != c;
  }
  // Pure ASCII that the mapping leaves alone is returned as a plain copy, without building the
  // output byte by byte.
  if (ascii && !changes) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      out.push_back(ascii_map(static_cast<char>(b)));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // The encoded length can change. For example U+0130, two bytes, lowers by -199 to 0x69, a
    // single byte, so the reserve above is only a hint.
    AppendRune(out, rune_map(d.rune));
    i += static_cast<size_t>(d.size);
  }
  return out;
}

}  // namespace

char32_t ToLowerRune(char32_t r) { return lowerRuneFromTable(r); }

std::string ToLower(std::string_view s) { return mapCase(s, asciiLower, ToLowerRune); }

char32_t ToUpperRune(char32_t r) { return upperRuneFromTable(r); }

std::string ToUpper(std::string_view s) { return mapCase(s, asciiUpper, ToUpperRune); }

namespace {

// IsSpace below 0x80, inline: trimming and splitting test nearly every
// byte of a line-oriented document.
constexpr bool isASCIISpace(uint8_t b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// The width of the rune at s[i] when it is white space, else 0; ASCII
// takes no rune decoding.
inline size_t spaceWidth(std::string_view s, size_t i) {
  // s[i] must exist, so callers check i < s.size() first.
  auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) return isASCIISpace(b) ? 1 : 0;
  DecodedRune d = DecodeRune(s.substr(i));
  return IsSpace(d.rune) ? static_cast<size_t>(d.size) : 0;
}

// Bytes that may end a field: ASCII white space, and every byte that
// begins or continues a wider rune, which must be decoded to tell.
constexpr std::array<bool, 256> kMayEndField = [] {
  std::array<bool, 256> t{};
  // Every byte at or above 0x80 is flagged because only a full decode can tell whether it begins
  // white space.
  for (int b = 0; b < 256; ++b) t[b] = b >= 0x80 || isASCIISpace(static_cast<uint8_t>(b));
  return t;
}();

// Calls f with each field of s. A run of white space, then a field, each
// in a loop of its own: a field's plain bytes cost a load and a test each.
template <class F>
void eachField(std::string_view s, F&& f) {
  // Leading and trailing white space is skipped and no empty field is produced. For example "  a
  // b " yields "a" and then "b"; an empty or all-space s yields nothing.
  const size_t n = s.size();
  size_t i = 0;
  for (;;) {
    while (i < n) {
      size_t w = spaceWidth(s, i);
      if (w == 0) break;
      i += w;
    }
    // Only white space remained, so no further field exists.
    if (i == n) return;
    const size_t start = i;
    while (i < n) {
      auto b = static_cast<uint8_t>(s[i]);
      if (!kMayEndField[b]) {
        ++i;
      } else if (b < 0x80) {
        break;
      } else {
        // Non-space runes belong to the field, and an invalid byte counts as field content and
        // advances by one.
        DecodedRune d = DecodeRune(s.substr(i));
        if (IsSpace(d.rune)) break;
        i += d.size > 0 ? static_cast<size_t>(d.size) : 1;
      }
    }
    f(s.substr(start, i - start));
  }
}

}  // namespace

// The views point into s, so s must outlive the result.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  eachField(s, [&](std::string_view f) { out.push_back(f); });
  return out;
}

// Stores at most out.size() fields but returns the total count. For example "a b c" into a span of
// 2 stores "a" and "b" and returns 3, so a result above out.size() tells the caller the span was
// too small.
size_t FieldsInto(std::string_view s, std::span<std::string_view> out) {
  size_t n = 0;
  eachField(s, [&](std::string_view f) {
    if (n < out.size()) out[n] = f;
    ++n;
  });
  return n;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto b = static_cast<uint8_t>(s[start]);
    if (b < 0x80) {
      if (!isASCIISpace(b)) break;
      ++start;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(start));
    // An invalid byte is not space and ends the leading trim.
    if (!IsSpace(d.rune) || d.size == 1) break;
    start += static_cast<size_t>(d.size);
  }
  size_t end = s.size();
  while (end > start) {
    auto b = static_cast<uint8_t>(s[end - 1]);
    if (b < 0x80) {
      if (!isASCIISpace(b)) break;
      --end;
      continue;
    }
    // Walk back to the start of the last sequence (at most 4 bytes).
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<uint8_t>(s[begin]) & 0xC0) == 0x80) --begin;
    // Steps back over at most three continuation bytes to the presumed start of the last rune. For
    // example a trailing U+3000 (E3 80 80) walks back to E3 and decodes a length of 3.
    DecodedRune d = DecodeRune(s.substr(begin, end - begin));
    // The decode must consume exactly the bytes walked over. A truncated or invalid tail, or a
    // walk that stopped at start, ends the trim.
    if (d.size != static_cast<int>(end - begin) || !IsSpace(d.rune)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

}  // namespace tarnwick::base
