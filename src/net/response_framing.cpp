/*
 * Builds the head and trailers of an HTTP/1.1 reply as text appended to a caller's string.
 * AppendStatusAndFields runs first: it writes the status line and the handler's ordinary fields
 * and returns in HandlerFields what it held back. AppendFraming then combines those with facts
 * about the request and writes the framing fields, Date and the blank line. AppendTrailers runs
 * after the body. AppendField is the one writer of "Name: value" lines.
 */
#include "net/response_framing.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/time.h"
#include "net/response_writer.h"
#include "net/status.h"

namespace tarnwick::net::http1 {

namespace {

// 24 bytes hold any int64_t with its sign (at most 20 characters), so to_chars cannot run out of
// room here.
void appendNumber(std::string& out, int64_t v) {
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, v);
  out.append(num, r.ptr);
}

void appendContentLength(std::string& out, int64_t n) {
  out.append("Content-Length: ");
  appendNumber(out, n);
  out.append("\r\n");
}

// Whether s holds a CR or LF, eight bytes at a time: a byte is one of them
// when its XOR with the character is zero.
bool hasLineBreak(std::string_view s) {
  // The subtraction borrows through a zero byte and sets its high bit, and ~x keeps that bit only
  // where the byte's own high bit was clear, so the result is nonzero when some byte is zero.
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    // memcpy avoids an unaligned load; byte order is irrelevant because only the presence of a
    // match is tested.
    std::memcpy(&w, s.data() + i, 8);
    if (zeroByte(w ^ (kOnes * '\r')) | zeroByte(w ^ (kOnes * '\n'))) return true;
  }
  for (; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') return true;
  }
  return false;
}

}  // namespace

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  // One reservation: every field of every reply is written here.
  const size_t at = out.size();
  // Name, ": ", value and CRLF: "Host" with "a" takes 4 + 2 + 1 + 2 = 9 bytes.
  const size_t len = name.size() + 2 + value.size() + 2;
  // The string grows once, the bytes before at are kept, and the callback writes from p + at and
  // returns the final size.
  out.resize_and_overwrite(at + len, [&](char* p, size_t) {
    char* q = p + at;
    std::memcpy(q, name.data(), name.size());
    q += name.size();
    *q++ = ':';
    *q++ = ' ';
    std::memcpy(q, value.data(), value.size());
    // The value is copied first and scrubbed in place only when the word-wise scan found a break,
    // so a usual value costs one copy and one scan.
    if (hasLineBreak(value)) {
      for (size_t i = 0; i < value.size(); ++i) {
        if (q[i] == '\r' || q[i] == '\n') q[i] = ' ';  // a value never ends the line early
      }
    }
    q += value.size();
    *q++ = '\r';
    *q++ = '\n';
    return at + len;
  });
}

std::string_view CachedDate() {
  // Being thread_local, the cache needs no lock; the returned view points into this thread's
  // string and changes when this thread calls again in a later second.
  thread_local int64_t sec = -1;
  thread_local std::string text;
  int64_t now = ::time(nullptr);
  if (now != sec) {
    sec = now;
    text = base::FormatHTTPDate(base::Time(std::chrono::seconds(now)));
  }
  return text;
}

HandlerFields AppendStatusAndFields(std::string& out, int code, const Header& h) {
  HandlerFields hf;
  // When every name is already a token, the per-field IsToken check below is skipped.
  const bool all_tokens = h.NamesAreTokens();
  out.append("HTTP/1.1 ");
  appendNumber(out, code);
  out.push_back(' ');
  std::string_view text = StatusText(code);
  // An unknown code still gets a reason phrase: 599 becomes "HTTP/1.1 599 status code 599".
  if (text.empty()) {
    out.append("status code ");
    appendNumber(out, code);
  } else {
    out.append(text);
  }
  out.append("\r\n");
  for (const auto& [name, value] : h.Fields()) {
    if (name.starts_with(TrailerPrefix)) {
      hf.prefix_trailers = true;  // trailers to come: the body must be chunked
      continue;
    }
    if (!all_tokens && !IsToken(name)) continue;
    if (name == "Content-Length") {
      int64_t v = -1;
      std::string_view s = TrimOWS(value);
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // Only the first whole non-negative decimal is kept: " 12 " gives 12, while "12a", "-3" or a
      // second Content-Length are ignored. AppendFraming writes the chosen length.
      if (ec != std::errc() || p != s.data() + s.size() || v < 0 || s.empty() || hf.content_length >= 0) {
        continue;  // invalid or repeated: dropped
      }
      hf.content_length = v;
      continue;
    }
    if (name == "Transfer-Encoding") {
      hf.transfer_coding = EqualFoldASCII(TrimOWS(value), "identity") ? HandlerFields::Coding::Identity
                                                                       : HandlerFields::Coding::Other;
      continue;
    }
    if (name == "Connection") {
      // "close" and "keep-alive" are left for AppendFraming to decide; any other value, such as
      // "Upgrade", is written as given.
      if (EqualFoldASCII(TrimOWS(value), "close")) hf.connection_close = true;
      else if (!EqualFoldASCII(TrimOWS(value), "keep-alive")) AppendField(out, name, value);
      continue;
    }
    if (name == "Date") hf.has_date = true;
    // Names are split on commas, trimmed and canonicalized ("a, ,b" gives two), and the Trailer
    // field itself is still sent.
    if (name == "Trailer") {
      std::string_view list = value;
      while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = TrimOWS(list.substr(0, comma));
        if (!item.empty()) hf.declared.push_back(CanonicalHeaderKey(item));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    }
    AppendField(out, name, value);
  }
  return hf;
}

Framing AppendFraming(std::string& out, const HandlerFields& hf, const FramingInput& in) {
  Framing f;
  f.content_length = hf.content_length;
  const bool body_allowed = BodyAllowedForStatus(in.status);
  // Go's rule: a finished handler that never set a length, declared no
  // trailers and fit in the buffer gets its exact length announced.
  if (in.final && hf.declared.empty() && !hf.prefix_trailers && hf.transfer_coding == HandlerFields::Coding::Unset &&
      body_allowed && hf.content_length < 0 && (!in.is_head || in.buffered > 0)) {
    // A handler that returned after writing "hello world" gets Content-Length: 11; a HEAD reply
    // that buffered nothing gets no computed length rather than 0.
    f.content_length = static_cast<int64_t>(in.buffered);
  }
  if (in.is_head || !body_allowed) {
    f.framing = ResponseFraming::None;
    // HEAD replies and bodiless statuses send no body but may still announce a length; 204 never
    // carries Content-Length.
    if (f.content_length >= 0 && in.status != StatusNoContent) appendContentLength(out, f.content_length);
  } else if (f.content_length >= 0) {
    f.framing = ResponseFraming::Length;
    appendContentLength(out, f.content_length);
  } else if (in.http11 && hf.transfer_coding != HandlerFields::Coding::Identity) {
    // Only an HTTP/1.1 request gets chunking, and a handler's Transfer-Encoding: identity leaves
    // the until-close framing instead.
    f.framing = ResponseFraming::Chunked;
    out.append("Transfer-Encoding: chunked\r\n");
  } else {
    // No length and no chunking: the body ends when the connection does.
    f.framing = ResponseFraming::UntilClose;
  }
  // Until-close framing forces the close, as does the handler's Connection: close or a connection
  // that may not be reused.
  f.close = hf.connection_close || !in.keep_alive || f.framing == ResponseFraming::UntilClose;
  if (f.close) {
    out.append("Connection: close\r\n");
  } else if (!in.http11) {
    // An HTTP/1.0 client that asked to keep the connection, with a length it
    // can trust.
    if (f.content_length >= 0 || in.is_head || !body_allowed) out.append("Connection: keep-alive\r\n");
    else f.close = true;
  }
  if (!hf.has_date) {
    out.append("Date: ");
    out.append(CachedDate());
    out.append("\r\n");
  }
  out.append("\r\n");
  return f;
}

void AppendTrailers(std::string& out, const Header& h, const std::vector<std::string>& declared) {
  // Each declared name emits every field with exactly that name, one line per value; non-token
  // names are skipped.
  for (const std::string& name : declared) {
    if (!IsToken(name)) continue;
    for (const auto& [k, v] : h.Fields()) {
      if (k == name) AppendField(out, name, v);
    }
  }
  for (const auto& [k, v] : h.Fields()) {
    if (!k.starts_with(TrailerPrefix)) continue;
    // The prefix is stripped, so setting "Trailer:X-Checksum" sends an "X-Checksum" trailer.
    std::string name = CanonicalHeaderKey(k.substr(TrailerPrefix.size()));
    if (!IsToken(name)) continue;
    AppendField(out, name, v);
  }
}

std::string RefusalResponse(std::string_view status_and_text) {
  // The text is both status line and body, and with no length the body ends when the connection
  // closes.
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                     status_and_text, status_and_text);
}

}  // namespace tarnwick::net::http1
