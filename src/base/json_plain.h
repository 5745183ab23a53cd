#pragma once
// Finding the plain runs of JSON string text: readers checking a string and
// writers escaping one both skip, many bytes at a time, everything up to
// the next byte that needs a look. Inline, as it runs once per string of a
// document and most strings are short.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tarnwick::base {

namespace detail {

// stopBytes[nonASCII + 2 * html][b]: whether JSONStringStop stops at b.
inline constexpr auto stopBytes = [] {
  std::array<std::array<bool, 256>, 4> t{};
  for (int set = 0; set < 4; ++set) {
    for (int b = 0; b < 256; ++b) {
      t[set][b] = b < 0x20 || b == '"' || b == '\\' || ((set & 1) && b >= 0x80) ||
                  ((set & 2) && (b == '<' || b == '>' || b == '&'));
    }
  }
  return t;
}();

}  // namespace detail

// The offset of the first byte at or after from that a JSON string cannot
// carry as it is: a quote, a backslash, a control byte, any byte from 0x80
// up when stopNonASCII is set and <, > or & when html is; s.size() when
// there is none.
inline size_t JSONStringStop(std::string_view s, size_t from, bool stopNonASCII, bool html) {
  const char* p = s.data() + from;
  const char* end = s.data() + s.size();
#ifdef __SSE2__
  if (end - p >= 16) {
    // The html set is compared against a quote when not wanted, which is
    // stopped at anyway.
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1f);
    const __m128i lt = _mm_set1_epi8(html ? '<' : '"'), gt = _mm_set1_epi8(html ? '>' : '"'),
                  amp = _mm_set1_epi8(html ? '&' : '"');
    const int high = stopNonASCII ? 0xffff : 0;
    for (; end - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
      if (const int mask = _mm_movemask_epi8(hit) | (_mm_movemask_epi8(v) & high)) {
        return static_cast<size_t>(p - s.data()) + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      }
    }
  }
#endif
  const auto& stop = detail::stopBytes[(stopNonASCII ? 1 : 0) + (html ? 2 : 0)];
  while (p < end && !stop[static_cast<uint8_t>(*p)]) ++p;
  return static_cast<size_t>(p - s.data());
}

}  // namespace tarnwick::base
