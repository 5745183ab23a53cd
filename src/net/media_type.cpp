/*
 * Parses a media type. The text before the first ";" must be token "/" token, and each following
 * "; name=value" is read by paramValue, which consumes the value from the front of the remaining
 * text.
 */
#include "net/media_type.h"

#include "base/text.h"
#include "net/header.h"

namespace tarnwick::net {

namespace {

// A parameter value: a token or a quoted string with backslash escapes.
std::optional<std::string> paramValue(std::string_view& s) {
  if (s.starts_with('"')) {
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '"') {
        s.remove_prefix(i + 1);
        return out;
      }
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      out.push_back(s[i]);
    }
    return std::nullopt;
  }
  size_t n = 0;
  while (n < s.size() && s[n] != ';' && !base::IsSpace(static_cast<unsigned char>(s[n]))) ++n;
  std::string v(s.substr(0, n));
  // A plain value runs up to ";" or white space and must be a token; its case is kept.
  if (v.empty() || !IsToken(v)) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view text) {
  MediaType mt;
  size_t semi = text.find(';');
  std::string_view full = base::TrimSpace(text.substr(0, semi));
  size_t slash = full.find('/');
  if (slash == std::string_view::npos || !IsToken(full.substr(0, slash)) ||
      !IsToken(full.substr(slash + 1))) {
    return std::nullopt;
  }
  // "Text/HTML; Charset=\"utf-8\"" yields type "text/html" and params {charset: utf-8}; only the
  // type and the names are folded to lower case.
  mt.type = base::ToLowerASCII(full);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  for (;;) {
    rest = base::TrimSpace(rest);
    if (rest.empty()) break;
    if (!rest.starts_with(';')) return std::nullopt;
    rest = base::TrimSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    // The name ends at the first "=", so "; charset" with no value fails the whole type.
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = base::TrimSpace(rest.substr(0, eq));
    if (!IsToken(key)) return std::nullopt;
    rest = rest.substr(eq + 1);
    auto v = paramValue(rest);
    if (!v) return std::nullopt;
    if (!mt.params.emplace(base::ToLowerASCII(key), std::move(*v)).second) return std::nullopt;
  }
  return mt;
}

}  // namespace tarnwick::net
