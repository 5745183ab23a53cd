#pragma once
// Small text helpers of the identity module, shared by purl, packageurl and
// artifacts; not part of their interfaces. Lower-casing, URL escaping and
// %q quoting are base's (base::ToLower, base::PathEscape, base::Quote).
#include <string>
#include <string_view>


namespace tarnwick::purl::detail {

// True when s holds an upper-case ASCII letter or any non-ASCII byte, i.e.
// when lower-casing might change it.
bool mayHaveUpper(std::string_view s);

// base::ToLower in place, without a copy when nothing would change.
void lowerInPlace(std::string& s);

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
