#pragma once
// Small text helpers of the identity module: full Unicode lower-casing, and
// the URL escaping and %q quoting of base under the names this module uses.
// Shared by purl, packageurl and artifacts; not part of their interfaces.
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::purl::detail {

// True when s holds an upper-case ASCII letter or any non-ASCII byte, i.e.
// when lower-casing might change it.
bool mayHaveUpper(std::string_view s);

// Full Unicode lower-casing, rune by rune with the simple case mapping.
// Bytes that are not valid UTF-8 become U+FFFD.
std::string toLower(std::string_view s);
void lowerInPlace(std::string& s);

// Percent-decoding of one URL path segment: "%XY" with two hex digits
// becomes that byte, "+" stays "+". A bad escape fails with
// `invalid URL escape "%zz"`.
base::Result<std::string> pathUnescape(std::string_view s);

// Percent-encoding of one URL path segment: letters, digits, "-._~" and
// "$&+:=@" stay, everything else (among it "/", ";", ",", "?") is escaped.
std::string pathEscape(std::string_view s);

// The text in double quotes with quotes, backslashes, control bytes and
// invalid UTF-8 escaped, the way %q prints it.
std::string quote(std::string_view s);

// Cheap ASCII-only helpers.
inline bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// Calls f with each non-empty "/"-separated segment of s, in order, until f
// returns false; returns false when f stopped the walk.
template <class F>
bool forEachSegment(std::string_view s, F&& f) {
  while (true) {
    size_t slash = s.find('/');
    std::string_view seg = s.substr(0, slash);
    if (!seg.empty() && !f(seg)) return false;
    if (slash == std::string_view::npos) return true;
    s.remove_prefix(slash + 1);
  }
}

inline std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace tarnwick::purl::detail
