#pragma once
// The HTTP/1.1 request codec: turns the bytes a client sent into a Request
// head and decides how its body is framed, and decodes that body. It never
// sees a socket: the connection feeds it whatever bytes it has, and it says
// how many it took. Whatever it refuses, it refuses with the status a careful
// server answers, and a refused request always ends its connection, since
// the bytes after it can no longer be trusted to start the next request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/header.h"
#include "net/request.h"

namespace tarnwick::net::http1 {

// How a request body is delimited on the wire.
enum class BodyFraming { None, Length, Chunked };

// A refused request: the status and the text sent back as reason and body
// ("400 Bad Request: missing required Host header"). status 0: not refused.
struct Refusal {
  int status = 0;
  std::string_view text;
};

// A Host header or target authority the server accepts: host[:port], where
// host is a name, an IPv4 address or a bracketed IPv6 address. Empty is valid
// (a request whose target names no authority may send an empty Host).
bool ValidHostPort(std::string_view host);

// Reads one request head, line by line, from bytes fed as they arrive.
//
//   RequestLine ──request line──▶ Fields ──empty line──▶ Done
//        │                           │
//        └─────── bad input ─────────┴────────────▶ Refused
//
// One empty line before the request line is skipped. Only whole lines are
// consumed: a partial line stays with the caller, to be fed again with the
// bytes that complete it.
class RequestHeadParser {
 public:
  enum class State { RequestLine, Fields, Done, Refused };

  // Fills req (method, target, path, query, protocol, header, host, length).
  // A head longer than max_head_bytes, request line and fields counted, is
  // refused with 431.
  RequestHeadParser(Request& req, size_t max_head_bytes) : req_(req), max_(max_head_bytes) {}

  // Consumes the whole lines at the front of in, stopping after the head's
  // last line or at a refusal. Returns the bytes consumed.
  size_t Feed(std::string_view in);

  State state() const { return state_; }
  bool done() const { return state_ == State::Done; }
  const Refusal& refusal() const { return refusal_; }
  // Bytes of the head consumed so far.
  size_t consumed() const { return consumed_; }

  // Valid once done().
  BodyFraming framing() const { return framing_; }
  // The client allows the connection to stay open after the reply.
  bool keepAlive() const { return keep_alive_; }
  // The client waits for "100 Continue" before it sends the body.
  bool expectContinue() const { return expect_continue_; }

 private:
  bool requestLine(std::string_view line);
  bool finish();
  bool refuse(int status, std::string_view text);

  Request& req_;
  size_t max_;
  State state_ = State::RequestLine;
  Refusal refusal_;
  size_t consumed_ = 0;
  bool skipped_empty_ = false;
  BodyFraming framing_ = BodyFraming::None;
  bool keep_alive_ = false;
  bool expect_continue_ = false;
};

// Decodes a request body framed by a length or chunked, from bytes fed as
// they arrive, into a caller's buffer or into nothing (discarding).
//
//   Length:  Data ───────────────────────────────────────────▶ Done
//   Chunked: Size ─n>0─▶ Data ─▶ DataEnd ─▶ Size ─0─▶ Trailer ─empty line─▶ Done
//   any ── bad input ──▶ Failed
class BodyDecoder {
 public:
  enum class State { Size, Data, DataEnd, Trailer, Done, Failed };

  // length: the declared length for BodyFraming::Length. Trailer fields of a
  // chunked body go into trailer, at most max_trailer_bytes of them.
  BodyDecoder(BodyFraming framing, int64_t length, Header* trailer, size_t max_trailer_bytes);

  struct Step {
    size_t used = 0;      // bytes of input consumed
    size_t produced = 0;  // body bytes written to out (or discarded)
  };
  // Decodes from in into out[0, cap); out == nullptr discards up to cap
  // bytes. Stops when out is full, the body is done, it fails, or it needs
  // more input than in holds.
  Step Decode(std::string_view in, char* out, size_t cap);

  State state() const { return state_; }
  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  // Why decoding failed.
  std::string_view error() const { return error_; }
  // Body bytes still to come under a declared length; 0 when chunked.
  uint64_t remainingLength() const { return framing_ == BodyFraming::Length ? remaining_ : 0; }

 private:
  bool fail(std::string_view why);

  BodyFraming framing_;
  State state_;
  uint64_t remaining_ = 0;  // of the declared length, or of the current chunk
  Header* trailer_;
  size_t trailer_left_;
  std::string_view error_;
};

// Reads a chunk-size or Content-Length text: decimal or hexadecimal digits
// only, at most 2^63-1. Exposed for tests.
bool ParseDecimalLength(std::string_view s, int64_t& out);
bool ParseChunkSize(std::string_view s, uint64_t& out);

}  // namespace tarnwick::net::http1
