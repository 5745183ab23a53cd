#pragma once
// Finding the plain runs of JSON string text: readers checking a string and
// writers escaping one both skip, many bytes at a time, everything up to
// the next byte that needs a look.
#include <cstddef>
#include <string_view>

namespace tarnwick::base {

// The offset of the first byte at or after from that a JSON string cannot
// carry as it is: a quote, a backslash, a control byte, any byte from 0x80
// up when stopNonASCII is set and <, > or & when html is; s.size() when
// there is none.
size_t JSONStringStop(std::string_view s, size_t from, bool stopNonASCII, bool html);

}  // namespace tarnwick::base
