#include <fmt/format.h>

#include <vector>

#include "base/text.h"
#include "store/storage/bucket.h"

namespace tarnwick::storage {

namespace {

// Whether the code point at i is written escaped: control characters, and
// the slashes that would make a path step upwards, an empty segment or a
// trailing separator.
bool escapeRune(const std::vector<char32_t>& r, size_t i) {
  char32_t c = r[i];
  if (c < 0x20) return true;
  if (c != U'/') return false;
  if (i >= 2 && r[i - 1] == U'.' && r[i - 2] == U'.') return true;
  if (i >= 1 && r[i - 1] == U'/') return true;
  return i == r.size() - 1;
}

}  // namespace

namespace {

// Whether key is plain ASCII with nothing to escape, so that it is its own
// escaped form: the common key, spared the decoding below on every read.
bool plainKey(std::string_view key) {
  for (size_t i = 0; i < key.size(); i++) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c >= 0x80) return false;
    if (c != '/') continue;
    if (i + 1 == key.size() || (i >= 1 && key[i - 1] == '/') || (i >= 2 && key[i - 1] == '.' && key[i - 2] == '.')) {
      return false;
    }
  }
  return true;
}

}  // namespace

void appendEscapedKey(std::string& out, std::string_view key) {
  if (plainKey(key)) {
    out.append(key);
    return;
  }
  std::vector<char32_t> runes;
  runes.reserve(key.size());
  for (std::string_view s = key; !s.empty();) {
    auto d = base::DecodeRune(s);
    runes.push_back(d.rune);
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  out.reserve(out.size() + key.size());
  for (size_t i = 0; i < runes.size(); i++) {
    if (escapeRune(runes, i)) {
      fmt::format_to(std::back_inserter(out), "__{:#x}__", static_cast<uint32_t>(runes[i]));
    } else {
      base::AppendRune(out, runes[i]);
    }
  }
}

std::string escapeKey(std::string_view key) {
  std::string out;
  appendEscapedKey(out, key);
  return out;
}

std::string unescapeKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 4, "__0x") == 0) {
      size_t j = i + 4;
      uint32_t v = 0;
      size_t digits = 0;
      while (j < s.size() && digits < 8 && std::isxdigit(static_cast<unsigned char>(s[j]))) {
        char c = s[j];
        v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        j++, digits++;
      }
      if (digits > 0 && s.compare(j, 2, "__") == 0 && v <= base::MaxRune) {
        base::AppendRune(out, v);
        i = j + 2;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace tarnwick::storage
