// libFuzzer target: the HTTP/1.1 request codec. Whatever the bytes, parsing
// must not crash, and it must never desync: a head and a body consume
// exactly the bytes they claim, the same whether the bytes arrive at once or
// in pieces, and a head that is accepted ends with its empty line.
//
// Build and run from the repository root: scripts/fuzz http1 [SECONDS]
//
// The first byte picks the size of the pieces; the rest is a stream of
// pipelined requests.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http1_codec.h"
#include "support/http1_feed.h"

namespace {

using tarnwick::net::Request;
using tarnwick::net::http1::BodyDecoder;
using tarnwick::net::http1::RequestHeadParser;

// Names the broken invariant before aborting, so a crash report says which.
#define check(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      std::fprintf(stderr, "broken: %s (line %d)\n", #cond, __LINE__); \
      std::abort();                                                  \
    }                                                                \
  } while (0)

struct Body {
  size_t used = 0;
  std::string bytes;
  BodyDecoder::State state;
};

Body decode(const RequestHeadParser& p, const Request& req, std::string_view in, size_t piece, size_t out_cap) {
  BodyDecoder d(p.framing(), req.ContentLength, nullptr, 1024);
  Body b;
  std::string pending, out(out_cap, '\0');
  for (size_t at = 0; !d.done() && !d.failed();) {
    size_t n = std::min(piece, in.size() - at);
    pending.append(in.substr(at, n));
    at += n;
    for (;;) {
      auto s = d.Decode(pending, out.data(), out.size());
      check(s.used <= pending.size() && s.produced <= out.size());
      b.bytes.append(out.data(), s.produced);
      b.used += s.used;
      pending.erase(0, s.used);
      if (s.used == 0 && s.produced == 0) break;
    }
    if (n == 0) break;
  }
  b.state = d.state();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (int round = 0; round < 4 && !in.empty(); ++round) {
    Request whole_req, split_req;
    RequestHeadParser whole(whole_req, 2048), split(split_req, 2048);
    size_t consumed = whole.Feed(in);
    check(consumed <= in.size());
    check(testsupport::FeedHeadInPieces(split, in, piece) == consumed);
    check(whole.state() == split.state());
    check(whole.consumed() == consumed);
    if (!whole.done()) {
      check(whole.refusal().status == split.refusal().status);
      break;
    }
    check(consumed >= 4 && in.substr(0, consumed).ends_with("\r\n\r\n"));
    check(whole_req.Path == split_req.Path && whole_req.Host == split_req.Host &&
          whole_req.ContentLength == split_req.ContentLength && whole.framing() == split.framing());
    in.remove_prefix(consumed);
    Body a = decode(whole, whole_req, in, in.size() + 1, 4096);
    Body b = decode(whole, whole_req, in, piece, 1 + piece % 7);
    check(a.state == b.state);
    check(a.used <= in.size());
    if (a.state != BodyDecoder::State::Done) break;
    check(a.used == b.used && a.bytes == b.bytes);
    in.remove_prefix(a.used);
  }
  return 0;
}
