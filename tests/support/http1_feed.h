#pragma once
// Feeding the request codec the way a connection does, for its tests and
// its fuzz target.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "net/http1_codec.h"

namespace testsupport {

// Feeds data to p in pieces of `piece` bytes, keeping what p did not consume
// in front of the next piece. Returns the bytes consumed, or SIZE_MAX if p
// ever claimed more bytes than it was given.
inline size_t FeedHeadInPieces(tarnwick::net::http1::RequestHeadParser& p, std::string_view data, size_t piece) {
  using State = tarnwick::net::http1::RequestHeadParser::State;
  std::string pending;
  size_t consumed = 0;
  for (size_t at = 0; at < data.size();) {
    size_t n = std::min(piece, data.size() - at);
    pending.append(data.substr(at, n));
    at += n;
    size_t used = p.Feed(pending);
    if (used > pending.size()) return SIZE_MAX;
    consumed += used;
    pending.erase(0, used);
    if (p.state() == State::Done || p.state() == State::Refused) break;
  }
  return consumed;
}

}  // namespace testsupport
