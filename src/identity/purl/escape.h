#pragma once
// Percent-escaping with the byte sets of package-URL text. Every byte outside
// a set is written as '%' and two upper-case hexadecimal digits, one escape
// per byte, so multi-byte UTF-8 characters become several escapes. The sets
// are part of the stored key format: changing one orphans existing rows.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.h"
#include "identity/purl/textutil.h"

namespace tarnwick::purl::detail {

using ByteSet = base::ByteSet;

// Namespace segments, names and versions of the identity keys: the
// sub-delimiters stay readable so that, for example, a PEP 440 epoch "1!2.0"
// is written as it is.
inline constexpr ByteSet kComponentSet = base::AlnumByteSet("-._~:!$&'()*,;=");
// Qualifier values of the identity keys, and every component of the record
// formatter.
inline constexpr ByteSet kQualifierSet = base::AlnumByteSet("-._~:");
// The record formatter's subpath keeps its separators.
inline constexpr ByteSet kSubpathSet = base::AlnumByteSet("-._~:/");

inline constexpr char kUpperHex[] = "0123456789ABCDEF";

// The length of s once escaped with set.
inline size_t escapedLength(std::string_view s, const ByteSet& set) {
  size_t n = s.size();
  for (unsigned char c : s) n += set[c] ? 0 : 2;
  return n;
}

// Writes s escaped with set at p and returns the position after it. The
// caller sized the buffer with escapedLength.
inline char* writeEscaped(char* p, std::string_view s, const ByteSet& set) {
  for (unsigned char c : s) {
    if (set[c]) {
      *p++ = static_cast<char>(c);
    } else {
      *p++ = '%';
      *p++ = kUpperHex[c >> 4];
      *p++ = kUpperHex[c & 15];
    }
  }
  return p;
}

inline void appendEscaped(std::string& out, std::string_view s, const ByteSet& set) {
  size_t at = out.size();
  out.resize(at + escapedLength(s, set));
  writeEscaped(out.data() + at, s, set);
}

// The length of a namespace written as "/" and the escaped segment for each
// non-empty segment; empty segments (leading, trailing or doubled "/") are
// left out of the text.
inline size_t namespaceEscapedLength(std::string_view ns, const ByteSet& set) {
  size_t n = 0;
  forEachSegment(ns, [&](std::string_view seg) {
    n += 1 + escapedLength(seg, set);
    return true;
  });
  return n;
}

inline char* writeNamespace(char* p, std::string_view ns, const ByteSet& set) {
  forEachSegment(ns, [&](std::string_view seg) {
    *p++ = '/';
    p = writeEscaped(p, seg, set);
    return true;
  });
  return p;
}

}  // namespace tarnwick::purl::detail
