#pragma once
// Whole documents held as generic values, for rewrites that change a few
// members and pass everything else through. Values read and write the way
// Go programs treat `any` documents, so a rewritten document is the same
// bytes whichever side produced it:
//  - every number is a float64 (integers beyond 2^53 lose their last
//    digits), and a member named twice keeps its last value;
//  - strings are unescaped, invalid UTF-8 becoming U+FFFD;
//  - writing sorts object members by key (byte order), prints numbers in
//    their shortest float64 form and escapes <, > and & as \u003c, \u003e
//    and \u0026.
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/result.h"

namespace tarnwick::base::json {

// Deeper documents are refused: the value tree is freed recursively, and
// the threads that rewrite documents have small stacks. Registry documents
// nest a handful of levels.
inline constexpr int kMaxValueDepth = 512;

Result<boost::json::value> DecodeValue(std::string_view doc);

// Fails only on a number JSON cannot carry (NaN, infinities).
Result<std::string> EncodeValue(const boost::json::value& v);

}  // namespace tarnwick::base::json
