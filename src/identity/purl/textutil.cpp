#include "identity/purl/textutil.h"

#include "base/text.h"
#include "base/url.h"

namespace tarnwick::purl::detail {

bool mayHaveUpper(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || c >= 0x80) return true;
  }
  return false;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    // Invalid bytes decode as U+FFFD of size 1 and are written as such,
    // the way the keys have always been folded.
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    base::AppendRune(out, d.size == 1 && d.rune == base::RuneError ? base::RuneError : base::ToLowerRune(d.rune));
    i += static_cast<size_t>(d.size);
  }
  return out;
}

void lowerInPlace(std::string& s) {
  if (mayHaveUpper(s)) s = toLower(s);
}

base::Result<std::string> pathUnescape(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  return base::PathUnescape(s);
}

std::string pathEscape(std::string_view s) { return base::PathEscape(s); }

std::string quote(std::string_view s) { return base::Quote(s); }

}  // namespace tarnwick::purl::detail
