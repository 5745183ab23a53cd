#pragma once
// Line-by-line reading of the plain-text files some registries publish
// (DESCRIPTION files, a registry's TOML-shaped package files).
#include <cstddef>
#include <string_view>

namespace tarnwick::core {

// The longest line read; a longer one ends the reading, keeping what came
// before it, so a file that is not text costs no more than this per line.
inline constexpr size_t kMaxLineLength = 64 * 1024;

// Calls fn(line) for each line of text: a line feed ends a line and a
// carriage return just before it is dropped; a last line without a line
// feed counts, an empty text has no lines.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLineLength) return;
    fn(line);
  }
}

}  // namespace tarnwick::core
