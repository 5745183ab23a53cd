#pragma once
// Small text helpers shared by the range parsers: white-space trimming and
// splitting that treat the Unicode spaces the way version texts copied from
// web pages carry them, prefix tests and splits. Header-only so the hot
// parsers inline them.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::vers::rangetext {

// Length in bytes of the white-space character that starts at s[i] (ASCII
// space, tab, line feed, vertical tab, form feed, carriage return, or a UTF-8
// encoded Unicode space), 0 when s[i] starts none.
inline size_t spaceLenAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  auto at = [&](size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, NBSP
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;     // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned char d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends s (0 when none).
inline size_t spaceLenBefore(std::string_view s) {
  if (s.empty()) return 0;
  for (size_t n = 1; n <= 3 && n <= s.size(); n++) {
    if (spaceLenAt(s, s.size() - n) == n) return n;
  }
  return 0;
}

inline std::string_view trimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = spaceLenAt(s, i);
    if (n == 0) break;
    i += n;
  }
  s.remove_prefix(i);
  while (size_t n = spaceLenBefore(s)) s.remove_suffix(n);
  return s;
}

inline bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The white-space separated fields of s (empty fields never appear).
inline std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      size_t n = spaceLenAt(s, i);
      if (n == 0) break;
      i += n;
    }
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size() && spaceLenAt(s, i) == 0) i++;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Every piece of s between occurrences of sep (sep non-empty); an s without
// sep gives one piece, the empty s gives one empty piece.
inline std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

inline bool hasSubstr(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The comparison operators of comparator syntaxes, longest spelling first.
inline std::string_view leadingOperator(std::string_view s) {
  for (std::string_view op : {">=", "<=", "!=", ">", "<", "="}) {
    if (s.starts_with(op)) return op;
  }
  return {};
}

}  // namespace tarnwick::vers::rangetext
