#include "net/http1_codec.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "base/url.h"
#include "net/status.h"

namespace tarnwick::net::http1 {

namespace {

constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr int kStatusExpectationFailed = 417;
constexpr int kStatusVersionNotSupported = 505;
// Longest chunk-size line (size and extensions) accepted.
constexpr size_t kMaxChunkLine = 4096;

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// A byte a field value may hold: visible characters, obs-text, space and tab.
bool fieldValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Adds "Name: value" to h; false for a line that is not a valid field. A line
// starting with white space would continue the previous field (obs-fold), and
// a front end that joins it differently would read another request than we
// do, so it is refused with the rest.
bool addField(std::string_view line, Header& h) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t') return false;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  if (!IsToken(name)) return false;
  std::string_view value = TrimOWS(line.substr(colon + 1));
  for (char c : value) {
    if (!fieldValueByte(static_cast<unsigned char>(c))) return false;
  }
  h.Add(name, value);
  return true;
}

// The next line of in from pos, without its CRLF; npos in next when no
// complete line is there yet. A line ending in a bare LF is bad (bad = true).
std::string_view nextLine(std::string_view in, size_t pos, size_t& next, bool& bad) {
  size_t nl = in.find('\n', pos);
  if (nl == std::string_view::npos) {
    next = std::string_view::npos;
    return {};
  }
  next = nl + 1;
  if (nl == pos || in[nl - 1] != '\r') {
    bad = true;
    return {};
  }
  return in.substr(pos, nl - 1 - pos);
}

// Calls fn with every value of name, in order, without collecting them: this
// runs on every request.
template <typename Fn>
void forEachValue(const Header& h, std::string_view name, Fn fn) {
  for (const auto& [k, v] : h.Fields()) {
    if (EqualFoldASCII(k, name)) fn(std::string_view(v));
  }
}

// How many values name has, and the first of them.
size_t countValues(const Header& h, std::string_view name, std::string_view& first) {
  size_t n = 0;
  forEachValue(h, name, [&](std::string_view v) {
    if (n++ == 0) first = v;
  });
  return n;
}

bool hasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const auto& [k, value] : h.Fields()) {
    if (!EqualFoldASCII(k, name)) continue;
    std::string_view v = value;
    while (!v.empty()) {
      size_t comma = v.find(',');
      if (EqualFoldASCII(TrimOWS(v.substr(0, comma)), token)) return true;
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  return false;
}

// What a request's Transfer-Encoding allows: 0 for exactly "chunked", else
// the status to refuse it with. A coding other than chunked leaves the body
// length unknowable, as does chunked twice or not last (400); chunked over a
// coding we would not decode is 501.
int transferCodingRefusal(const Header& h) {
  size_t codings = 0, chunked = 0;
  bool chunked_last = false;
  forEachValue(h, "Transfer-Encoding", [&](std::string_view v) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = TrimOWS(v.substr(0, comma));
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      if (item.empty()) continue;
      ++codings;
      chunked_last = EqualFoldASCII(item, "chunked");
      if (chunked_last) ++chunked;
    }
  });
  if (codings == 1 && chunked_last) return 0;
  if (chunked_last && chunked == 1) return StatusNotImplemented;
  return StatusBadRequest;
}

// The bytes a host name may hold (unreserved, sub-delims and '%'), looked up
// rather than searched for: the Host of every request is checked.
constexpr base::ByteSet kHostBytes = base::AlnumByteSet("-._~!$&'()*+,;=%");

bool hostByte(char c) { return kHostBytes[static_cast<unsigned char>(c)]; }

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits the request target into path and query, and for the absolute form
// ("http://host:port/path") takes its authority as the request's host.
bool parseTarget(std::string_view method, std::string_view target, Request& req, bool& absolute) {
  absolute = false;
  if (target == "*") {
    if (method != "OPTIONS") return false;
    req.Path = req.RawPath = "*";
    return true;
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    size_t skip = 0;
    if (startsWithFold(rest, "http://")) skip = 7;
    else if (startsWithFold(rest, "https://")) skip = 8;
    else return false;
    rest.remove_prefix(skip);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    // Credentials in a request target are never ours to accept, and an
    // authority that is not a host would reach handlers as one.
    if (authority.empty() || authority.find('@') != std::string_view::npos || !ValidHostPort(authority)) {
      return false;
    }
    req.Host.assign(authority);
    absolute = true;
    rest = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  }
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (q != std::string_view::npos) req.RawQuery.assign(rest.substr(q + 1));
  if (path.empty()) path = "/";
  req.RawPath.assign(path);
  if (path.find('%') == std::string_view::npos) {
    req.Path.assign(path);
    return true;
  }
  auto decoded = base::PathUnescape(path);
  // A NUL in the decoded path would cut it short wherever it meets a C
  // string (a file name): "/a.txt%00.png" must not become "/a.txt".
  if (!decoded || decoded->find('\0') != std::string::npos) return false;
  req.Path = std::move(*decoded);
  return true;
}

}  // namespace

bool ValidHostPort(std::string_view h) {
  if (h.empty()) return true;
  std::string_view port;
  if (h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    std::string_view ip = h.substr(1, close - 1);
    for (char c : ip) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      if (!ok) return false;
    }
    std::string_view rest = h.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    size_t colon = h.find(':');
    std::string_view host = h.substr(0, colon);
    if (colon != std::string_view::npos) port = h.substr(colon + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), hostByte)) return false;
  }
  return port.size() <= 5 && allDigits(port);
}

bool ParseDecimalLength(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 19 || !allDigits(s)) return false;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  out = static_cast<int64_t>(v);
  return true;
}

bool ParseChunkSize(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 4)) return false;
    v = v << 4 | d;
  }
  out = v;
  return true;
}

// ---------------------------------------------------------------------------

bool RequestHeadParser::refuse(int status, std::string_view text) {
  state_ = State::Refused;
  refusal_ = {status, text};
  return false;
}

size_t RequestHeadParser::Feed(std::string_view in) {
  size_t pos = 0;
  while (state_ == State::RequestLine || state_ == State::Fields) {
    size_t next;
    bool bad = false;
    std::string_view line = nextLine(in, pos, next, bad);
    if (next == std::string_view::npos) {
      // The line so far already exceeds what a head may hold.
      if (consumed_ + (in.size() - pos) > max_) refuse(StatusRequestHeaderFieldsTooLarge, "431 Request Header Fields Too Large");
      break;
    }
    // A refused line is not consumed: only what was accepted counts.
    if (consumed_ + (next - pos) > max_) {
      refuse(StatusRequestHeaderFieldsTooLarge, "431 Request Header Fields Too Large");
      break;
    }
    if (bad) {
      refuse(StatusBadRequest, kBadRequest);
      break;
    }
    if (state_ == State::RequestLine) {
      if (line.empty() && !skipped_empty_) {
        skipped_empty_ = true;  // a stray CRLF after a previous request's body
      } else if (requestLine(line)) {
        state_ = State::Fields;
      }
    } else if (line.empty()) {
      if (finish()) state_ = State::Done;
    } else if (!addField(line, req_.Header)) {
      refuse(StatusBadRequest, kBadRequest);
    }
    if (state_ == State::Refused) break;
    consumed_ += next - pos;
    pos = next;
  }
  return pos;
}

// method SP request-target SP HTTP/x.y, with single spaces.
bool RequestHeadParser::requestLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return refuse(StatusBadRequest, kBadRequest);
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refuse(StatusBadRequest, kBadRequest);
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return refuse(StatusBadRequest, kBadRequest);
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return refuse(StatusBadRequest, kBadRequest);
  }
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || !allDigits(version.substr(5, 1)) ||
      !allDigits(version.substr(7, 1))) {
    return refuse(StatusBadRequest, kBadRequest);
  }
  if (version[5] != '1') return refuse(kStatusVersionNotSupported, "505 HTTP Version Not Supported");
  // A later minor version of HTTP/1 is understood as the highest we speak.
  req_.ProtoMajor = 1;
  req_.ProtoMinor = version[7] == '0' ? 0 : 1;
  req_.Proto = req_.ProtoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  req_.Method.assign(method);
  req_.RequestURI.assign(target);
  return true;
}

bool RequestHeadParser::finish() {
  Header& h = req_.Header;
  bool absolute = false;
  if (!parseTarget(req_.Method, req_.RequestURI, req_, absolute)) return refuse(StatusBadRequest, kBadRequest);
  std::string_view host;
  const size_t hosts = countValues(h, "Host", host);
  if (hosts > 1) return refuse(StatusBadRequest, "400 Bad Request: too many Host headers");
  if (hosts == 0 && req_.ProtoAtLeast(1, 1)) {
    return refuse(StatusBadRequest, "400 Bad Request: missing required Host header");
  }
  if (hosts == 1) {
    if (!ValidHostPort(host)) return refuse(StatusBadRequest, "400 Bad Request: malformed Host header");
    if (!absolute) req_.Host.assign(host);
  }

  std::string_view length;
  const size_t lengths = countValues(h, "Content-Length", length);
  if (h.Has("Transfer-Encoding")) {
    // An HTTP/1.0 message with a Transfer-Encoding is faulty framing: a
    // front end that reads it by its length would see another request in
    // the chunked body than we would.
    if (!req_.ProtoAtLeast(1, 1) || lengths > 0) return refuse(StatusBadRequest, kBadRequest);
    int refusal = transferCodingRefusal(h);
    if (refusal == StatusNotImplemented) return refuse(refusal, "501 Not Implemented");
    if (refusal != 0) return refuse(refusal, kBadRequest);
    framing_ = BodyFraming::Chunked;
    req_.ContentLength = -1;
  } else if (lengths > 0) {
    int64_t n = 0;
    if (lengths > 1 || !ParseDecimalLength(length, n)) return refuse(StatusBadRequest, kBadRequest);
    req_.ContentLength = n;
    framing_ = n > 0 ? BodyFraming::Length : BodyFraming::None;
  }

  if (std::string_view ex = h.Get("Expect"); !ex.empty()) {
    if (!EqualFoldASCII(ex, "100-continue") || !req_.ProtoAtLeast(1, 1)) {
      return refuse(kStatusExpectationFailed, "417 Expectation Failed");
    }
    expect_continue_ = framing_ != BodyFraming::None;
  }
  keep_alive_ = req_.ProtoAtLeast(1, 1) ? !hasToken(h, "Connection", "close") : hasToken(h, "Connection", "keep-alive");
  return true;
}

// ---------------------------------------------------------------------------

BodyDecoder::BodyDecoder(BodyFraming framing, int64_t length, Header* trailer, size_t max_trailer_bytes)
    : framing_(framing), trailer_(trailer), trailer_left_(max_trailer_bytes) {
  switch (framing) {
    case BodyFraming::None:
      state_ = State::Done;
      break;
    case BodyFraming::Length:
      remaining_ = static_cast<uint64_t>(std::max<int64_t>(length, 0));
      state_ = remaining_ == 0 ? State::Done : State::Data;
      break;
    case BodyFraming::Chunked:
      state_ = State::Size;
      break;
  }
}

bool BodyDecoder::fail(std::string_view why) {
  state_ = State::Failed;
  error_ = why;
  return false;
}

BodyDecoder::Step BodyDecoder::Decode(std::string_view in, char* out, size_t cap) {
  Step s;
  while (s.used < in.size() && state_ != State::Done && state_ != State::Failed) {
    std::string_view rest = in.substr(s.used);
    if (state_ == State::Data) {
      if (s.produced == cap) break;
      size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, std::min(rest.size(), cap - s.produced)));
      if (out) std::memcpy(out + s.produced, rest.data(), n);
      s.produced += n;
      s.used += n;
      remaining_ -= n;
      if (remaining_ == 0) state_ = framing_ == BodyFraming::Chunked ? State::DataEnd : State::Done;
      continue;
    }
    if (state_ == State::DataEnd) {
      if (rest[0] != '\r' || (rest.size() > 1 && rest[1] != '\n')) {
        fail("missing CRLF after chunk data");
        break;
      }
      if (rest.size() < 2) break;
      s.used += 2;
      state_ = State::Size;
      continue;
    }
    // Size and Trailer read whole lines.
    size_t next;
    bool bad = false;
    std::string_view line = nextLine(rest, 0, next, bad);
    if (next == std::string_view::npos) {
      size_t limit = state_ == State::Size ? kMaxChunkLine : trailer_left_;
      if (rest.size() > limit) fail(state_ == State::Size ? "chunk size line too long" : "trailer too large");
      break;
    }
    if (bad) {
      fail("bad line ending");
      break;
    }
    s.used += next;
    if (state_ == State::Size) {
      std::string_view size = line.substr(0, line.find(';'));
      std::string_view ext = line.substr(size.size());
      size = TrimOWS(size);
      if (!std::all_of(ext.begin(), ext.end(), [](char c) { return fieldValueByte(static_cast<unsigned char>(c)); })) {
        fail("bad chunk extension");
        break;
      }
      if (!ParseChunkSize(size, remaining_)) {
        fail("bad chunk size");
        break;
      }
      state_ = remaining_ == 0 ? State::Trailer : State::Data;
      continue;
    }
    // Trailer.
    if (line.empty()) {
      state_ = State::Done;
      break;
    }
    if (next > trailer_left_) {
      fail("trailer too large");
      break;
    }
    trailer_left_ -= next;
    Header ignored;
    if (!addField(line, trailer_ ? *trailer_ : ignored)) fail("bad trailer field");
  }
  return s;
}

}  // namespace tarnwick::net::http1
