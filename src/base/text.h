#pragma once
// Text helpers that must print exactly what Go's standard library prints:
// strconv.Quote (%q), encoding/json string escaping, UTF-8 decoding and
// repair, and the strings/unicode case and space helpers the rest of the
// system compares and normalises names with.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base {

// A set of bytes looked up by value, for scanners that test every byte.
using ByteSet = std::array<bool, 256>;

// The ASCII letters and digits, and the bytes of extra.
constexpr ByteSet AlnumByteSet(std::string_view extra) {
  ByteSet set{};
  for (int c = 'A'; c <= 'Z'; ++c) set[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) set[c] = true;
  for (int c = '0'; c <= '9'; ++c) set[c] = true;
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr char32_t RuneError = 0xFFFD;
constexpr char32_t MaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune = RuneError;
  int size = 0;
};

// DecodeRune decodes the first UTF-8 sequence of s like Go's
// utf8.DecodeRuneInString: {RuneError, 0} for empty input, {RuneError, 1}
// for an invalid, overlong, surrogate or truncated sequence.
DecodedRune DecodeRune(std::string_view s);

// AppendRune writes r as UTF-8; invalid runes are written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// Each run of invalid bytes becomes one copy of replacement.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// IsPrint approximates unicode.IsPrint: letters, marks, numbers,
// punctuation, symbols and U+0020. Exact for ASCII and Latin-1; beyond it
// the control, format (Cf), separator (Z*), surrogate, private-use and
// noncharacter code points are non-printable, as are the unassigned planes
// 4-13, while other unassigned code points count as printable.
bool IsPrint(char32_t r);
// IsSpace is unicode.IsSpace (Unicode White_Space in the BMP).
bool IsSpace(char32_t r);

// Quote is strconv.Quote: a double-quoted Go string literal.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);

// JSON strings as encoding/json writes them, quotes included. Control
// bytes become \n, \r, \t or \u00XX, invalid UTF-8 becomes \ufffd, U+2028
// and U+2029 are always escaped, and <, > and & become \u003c, \u003e and
// \u0026 when escape_html is set.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);
std::string JSONString(std::string_view s, bool escape_html = true);

// ASCII case helpers (bytes >= 0x80 are left alone).
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// ToLowerRune is unicode.ToLower: the simple lower-case mapping of every
// code point, from a compiled-in table rather than the C library's locale
// data, so that keys fold to the same text on every host.
char32_t ToLowerRune(char32_t r);
// ToLower is strings.ToLower over ToLowerRune: an ASCII fast path, and
// invalid UTF-8 bytes become U+FFFD as strings.Map makes them.
std::string ToLower(std::string_view s);
// ToUpperRune and ToUpper are unicode.ToUpper and strings.ToUpper, the
// simple upper-case mapping from a compiled-in table like ToLowerRune's.
char32_t ToUpperRune(char32_t r);
std::string ToUpper(std::string_view s);

// TrimSpace removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Fields is strings.Fields: s split around runs of Unicode white space
// (an invalid UTF-8 byte is not white space), no empty fields.
std::vector<std::string_view> Fields(std::string_view s);
// FieldsInto stores the first out.size() fields of s in out and returns
// how many fields s has: a caller that expects a fixed count allocates
// nothing.
size_t FieldsInto(std::string_view s, std::span<std::string_view> out);

inline bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
// CutPrefix removes prefix from s and reports whether it was there.
inline bool CutPrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}
inline bool CutSuffix(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

}  // namespace tarnwick::base
