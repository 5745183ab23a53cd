#include "base/text.h"

#include <algorithm>
#include <array>

namespace tarnwick::base {
namespace {

constexpr char lowerhex[] = "0123456789abcdef";

// Leading-byte classes of UTF-8, the way Go's utf8 package tables them:
// the accepted range of the second byte depends on the first byte so that
// overlong forms, surrogates and values past U+10FFFF are all rejected.
struct acceptRange {
  uint8_t lo, hi;
};

inline bool isContinuation(uint8_t b, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return b >= lo && b <= hi; }

// Code point ranges that are not printable beyond ASCII (see IsPrint).
struct runeRange {
  char32_t lo, hi;
};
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
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(lowerhex[(r >> 4) & 0xF]);
    out.push_back(lowerhex[r & 0xF]);
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(lowerhex[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(lowerhex[(r >> s) & 0xF]);
  }
}

// jsonSafe[b] is true for ASCII bytes written as they are inside a JSON
// string; htmlSafe additionally excludes <, > and &.
constexpr std::array<bool, 128> makeJSONSafe(bool html) {
  std::array<bool, 128> t{};
  for (int b = 0x20; b < 128; ++b) t[b] = true;
  t['"'] = false;
  t['\\'] = false;
  if (html) t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr auto jsonSafe = makeJSONSafe(false);
constexpr auto htmlSafe = makeJSONSafe(true);

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Upper and lower case alternate in pairs inside these blocks; even (or
// odd) code points are the capitals.
inline char32_t pairLower(char32_t r, bool upper_is_even) {
  bool even = (r % 2) == 0;
  return even == upper_is_even ? r + 1 : r;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {RuneError, 0};
  auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  acceptRange ar{0x80, 0xBF};
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) ar = {0xA0, 0xBF};
    if (b0 == 0xED) ar = {0x80, 0x9F};
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) ar = {0x90, 0xBF};
    if (b0 == 0xF4) ar = {0x80, 0x8F};
  } else {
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
  for (int i = 2; i < need; ++i) {
    auto b = static_cast<uint8_t>(s[i]);
    if (!isContinuation(b)) return {RuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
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
    if (d.size == 1) return false;
    i += static_cast<size_t>(d.size);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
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
    out.append(s.substr(i, static_cast<size_t>(d.size)));
    i += static_cast<size_t>(d.size);
  }
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x7F) return r >= 0x20;
  if (r > MaxRune) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // the two noncharacters of every plane
  auto it = std::upper_bound(std::begin(nonPrintable), std::end(nonPrintable), r,
                             [](char32_t v, const runeRange& rr) { return v < rr.lo; });
  if (it == std::begin(nonPrintable)) return true;
  --it;
  return !(r >= it->lo && r <= it->hi);
}

bool IsSpace(char32_t r) {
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
    DecodedRune d = c < 0x80 ? DecodedRune{c, 1} : DecodeRune(s.substr(i));
    if (d.size == 1 && d.rune == RuneError) {
      out += "\\x";
      out.push_back(lowerhex[c >> 4]);
      out.push_back(lowerhex[c & 0xF]);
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

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  const auto& safe = escape_html ? htmlSafe : jsonSafe;
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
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
          out.push_back(lowerhex[b >> 4]);
          out.push_back(lowerhex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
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
      out.push_back(lowerhex[d.rune & 0xF]);
      i += static_cast<size_t>(d.size);
      start = i;
      continue;
    }
    i += static_cast<size_t>(d.size);
  }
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
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r < 0x100) return ((r >= 0xC0 && r <= 0xDE) && r != 0xD7) ? r + 32 : r;
  if (r < 0x180) {  // Latin Extended-A
    if (r == 0x130) return 'i';  // capital I with dot lowers to plain i
    if (r == 0x131 || r == 0x138 || r == 0x149 || r == 0x17F) return r;
    if (r == 0x178) return 0xFF;
    if (r < 0x138) return pairLower(r, true);
    if (r < 0x149) return pairLower(r, false);
    if (r < 0x178) return pairLower(r, true);
    return pairLower(r, false);
  }
  if (r >= 0x370 && r < 0x400) {  // Greek and Coptic
    if (r <= 0x373) return pairLower(r, true);
    if (r == 0x376) return 0x377;
    if (r == 0x37F) return 0x3F3;
    if (r == 0x386) return 0x3AC;
    if (r >= 0x388 && r <= 0x38A) return r + 37;
    if (r == 0x38C) return 0x3CC;
    if (r == 0x38E || r == 0x38F) return r + 63;
    if ((r >= 0x391 && r <= 0x3A1) || (r >= 0x3A3 && r <= 0x3AB)) return r + 32;
    if (r == 0x3CF) return 0x3D7;
    if (r >= 0x3D8 && r <= 0x3EF) return pairLower(r, true);
    if (r == 0x3F4) return 0x3B8;
    if (r == 0x3F7) return 0x3F8;
    if (r == 0x3F9) return 0x3F2;
    if (r == 0x3FA) return 0x3FB;
    if (r >= 0x3FD) return r - 130;
    return r;
  }
  if (r >= 0x400 && r < 0x530) {  // Cyrillic and its supplement
    if (r < 0x410) return r + 80;
    if (r < 0x430) return r + 32;
    if (r < 0x460) return r;
    if (r < 0x482) return pairLower(r, true);
    if (r < 0x48A) return r;
    if (r < 0x4C0) return pairLower(r, true);
    if (r == 0x4C0) return 0x4CF;
    if (r < 0x4CF) return pairLower(r, false);
    if (r == 0x4CF) return r;
    return pairLower(r, true);
  }
  if (r >= 0x1E00 && r < 0x1F00) {  // Latin Extended Additional
    if (r == 0x1E9E) return 0xDF;
    if (r <= 0x1E95 || r >= 0x1EA0) return pairLower(r, true);
    return r;
  }
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;  // full-width A-Z
  return r;
}

std::string ToLower(std::string_view s) {
  bool ascii = true, upper = false;
  for (char c : s) {
    auto b = static_cast<uint8_t>(c);
    if (b >= 0x80) {
      ascii = false;
      break;
    }
    upper = upper || (b >= 'A' && b <= 'Z');
  }
  if (ascii) return upper ? ToLowerASCII(s) : std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      out.push_back(asciiLower(static_cast<char>(b)));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    AppendRune(out, ToLowerRune(d.rune));
    i += static_cast<size_t>(d.size);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto b = static_cast<uint8_t>(s[start]);
    if (b < 0x80) {
      if (!IsSpace(b)) break;
      ++start;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(start));
    if (!IsSpace(d.rune) || d.size == 1) break;
    start += static_cast<size_t>(d.size);
  }
  size_t end = s.size();
  while (end > start) {
    auto b = static_cast<uint8_t>(s[end - 1]);
    if (b < 0x80) {
      if (!IsSpace(b)) break;
      --end;
      continue;
    }
    // Walk back to the start of the last sequence (at most 4 bytes).
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<uint8_t>(s[begin]) & 0xC0) == 0x80) --begin;
    DecodedRune d = DecodeRune(s.substr(begin, end - begin));
    if (d.size != static_cast<int>(end - begin) || !IsSpace(d.rune)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

}  // namespace tarnwick::base
