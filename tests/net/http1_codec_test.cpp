// The request codec fed buffers directly, and the same requests sent to a
// real server: what each request is answered, whether its connection is
// kept, and what a request pipelined behind it receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "net/http1_codec.h"
#include "net/response_framing.h"
#include "net/server.h"
#include "support/http1_feed.h"
#include "support/http_test_client.h"

namespace tarnwick::net {
namespace {

using http1::BodyDecoder;
using http1::BodyFraming;
using http1::RequestHeadParser;

// The request table. Every row is sent with a follow-up request pipelined
// behind it; a row that keeps the connection must have that follow-up
// answered, and one that closes must not answer anything more: a request
// hidden in a body that we and a front end read differently never runs.
struct WireCase {
  // Label printed with every failed expectation, so a failing row can be told apart from the
  // others.
  std::string name;
  // Sent exactly as written, with the follow-up request appended directly after it.
  std::string bytes;
  int status;
  // True when the row's reply carries "Connection: close" and nothing more may be answered on that
  // connection.
  bool closed;
  std::string body = "";  // expected body of the row's own reply, when set
};

// Built once on first call and returned by reference, so every caller sees the same rows.
const std::vector<WireCase>& wireCases() {
  static const std::vector<WireCase> cases = {
      {"plain", "GET /a HTTP/1.1\r\nHost: t\r\n\r\n", 200, false, "t /a"},
      // Smuggling: a chunked body in an HTTP/1.0 message is faulty framing.
      {"HTTP/1.0 with Transfer-Encoding",
       "GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
       400, true},
      {"CL.TE",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nG", 400, true},
      {"TE.CL",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n8\r\nSMUGGLED\r\n0\r\n\r\n",
       400, true},
      {"obfuscated coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400, true},
      {"space before colon on Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400, true},
      // Folded lines, on any field.
      {"folded field", "GET / HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n 2\r\n\r\n", 400, true},
      {"folded Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\tchunked\r\n\r\n0\r\n\r\n", 400, true},
      {"folded Host", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", 400, true},
      {"NUL in the decoded path", "GET /a.txt%00.png HTTP/1.1\r\nHost: t\r\n\r\n", 400, true},
      {"length 2^64-1", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 18446744073709551615\r\n\r\n", 400, true},
      {"length 2^63", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 9223372036854775808\r\n\r\n", 400, true},
      {"chunk size beyond 2^63-1",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffff0\r\nabc\r\n0\r\n\r\n", 400, true},
      // Request lines.
      {"bare LF", "GET / HTTP/1.1\nHost: t\n\n", 400, true},
      {"bare LF after a field", "GET / HTTP/1.1\r\nHost: t\nX: 1\r\n\r\n", 400, true},
      {"double space", "GET  / HTTP/1.1\r\nHost: t\r\n\r\n", 400, true},
      {"no version", "GET /\r\nHost: t\r\n\r\n", 400, true},
      {"lower-case protocol", "GET / http/1.1\r\nHost: t\r\n\r\n", 400, true},
      {"two-digit minor", "GET / HTTP/1.10\r\nHost: t\r\n\r\n", 400, true},
      {"later HTTP/1 minor served as 1.1", "GET /a HTTP/1.2\r\nHost: t\r\n\r\n", 200, false, "t /a"},
      {"HTTP/2", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505, true},
      {"one empty line before the request", "\r\nGET /a HTTP/1.1\r\nHost: t\r\n\r\n", 200, false, "t /a"},
      {"two empty lines before the request", "\r\n\r\nGET /a HTTP/1.1\r\nHost: t\r\n\r\n", 400, true},
      // Host.
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, true},
      {"Host with markup", "GET / HTTP/1.1\r\nHost: x\"<script>\r\n\r\n", 400, true},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: evil.example/x?y\r\n\r\n", 400, true},
      {"Host with a bad port", "GET / HTTP/1.1\r\nHost: t:8o\r\n\r\n", 400, true},
      {"Host with an IPv6 literal", "GET /a HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200, false, "[::1]:8080 /a"},
      {"absolute target names the host", "GET http://o.test:81/a HTTP/1.1\r\nHost: t\r\n\r\n", 200, false,
       "o.test:81 /a"},
      {"absolute target without Host", "GET http://o.test/a HTTP/1.1\r\n\r\n", 400, true},
      {"absolute target with userinfo", "GET http://u:p@o.test/a HTTP/1.1\r\nHost: o.test\r\n\r\n", 400, true},
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false, " /a"},
      {"HTTP/1.0 closes by default", "GET /a HTTP/1.0\r\n\r\n", 200, true, " /a"},
      // Bodies framed right keep the connection.
      {"chunked body", "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       false, "t /c abc"},
      {"length body", "POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 200, false, "t /c abc"},
      {"head too large", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431, true},
  };
  return cases;
}

// Each row goes over a fresh connection to a real server. The handler echoes Host, Path and any
// body, so each reply shows which request actually ran.
TEST(Http1Requests, AnsweredKeptOrClosedAsCarefulServersDo) {
  ServerOptions o;
  // The "head too large" row sends a 2000-byte field and goes past this limit, giving 431; every
  // other row's head stays well under it.
  o.MaxHeaderBytes = 1024;
  Server srv(
      [](ResponseWriter& w, Request& r) {
        auto body = base::ReadAll(*r.Body);
        if (!body) return Error(w, "bad body", 400);
        // For example, the "chunked body" row gives "t /c abc", and "HTTP/1.0 without Host" gives
        // " /a", because its Host is empty.
        std::string out = r.Host + " " + r.Path;
        if (!body->empty()) out += " " + *body;
        (void)w.Write(out);
      },
      o);
  // Port 0 lets the system choose a free port, which srv.Port() reads back.
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  ASSERT_TRUE(srv.Start());
  // Pipelined behind every row; the follow-up's "t /next" reply proves the server read the row's
  // own request to exactly its end.
  const std::string follow = "GET /next HTTP/1.1\r\nHost: t\r\n\r\n";
  for (const WireCase& c : wireCases()) {
    // A new connection per row keeps a row that leaves bytes unread from affecting the rows after
    // it.
    auto conn = testsupport::RawConn::Dial(srv.Port());
    ASSERT_TRUE(conn);
    (void)conn->Send(c.bytes + follow);
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.name;
    // Only rows that name a body have it checked; refused rows leave it empty.
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.name;
    }
    // Whether the connection closes is judged only by the Connection header of the first reply.
    EXPECT_EQ(r->header.Get("Connection") == "close", c.closed) << c.name;
    if (c.closed) {
      // Any bytes before EOF would be a reply to the follow-up or to a request hidden in the body.
      // A failed read is not held against the row.
      auto rest = conn->ReadToEOF();
      if (rest) {
        EXPECT_EQ(*rest, "") << c.name << ": something was answered after the close";
      }
      continue;
    }
    // On a kept connection, the follow-up must be answered next, with 200 and its own echo.
    auto next = conn->ReadResponse();
    ASSERT_TRUE(next) << c.name << ": " << next.error().Message();
    EXPECT_EQ(next->status, 200) << c.name;
    EXPECT_EQ(next->body, "t /next") << c.name;
  }
}

// The head starts with one empty line, which the table shows is accepted, and it uses an absolute
// target. Seven bytes of body follow, then the start of another request. At every piece size, the
// parser must stop exactly at the head's end.
TEST(RequestHeadParser, ConsumesExactlyTheHeadAtEverySplit) {
  const std::string head =
      "\r\nPOST http://h.test:8/p%20q?x=1 HTTP/1.1\r\nHost: t\r\nX-Multi: 1\r\nx-multi: 2\r\nContent-Length: 7\r\n"
      "Connection: close\r\n\r\n";
  const std::string rest = "payloadGET / HTTP/1.1\r\n";
  for (size_t split = 1; split <= head.size() + rest.size(); ++split) {
    Request req;
    RequestHeadParser p(req, 4096);
    // Feeds the text in pieces of split bytes and adds up what the parser consumed from each.
    size_t consumed = testsupport::FeedHeadInPieces(p, head + rest, split);
    ASSERT_EQ(p.state(), RequestHeadParser::State::Done) << split;
    EXPECT_EQ(consumed, head.size()) << split;
    EXPECT_EQ(p.consumed(), head.size()) << split;
    EXPECT_EQ(req.Method, "POST");
    // Path is percent-decoded, so %20 becomes a space, while RawPath keeps the sent form. Host is
    // taken from the absolute target, not from the Host field "t".
    EXPECT_EQ(req.Path, "/p q");
    EXPECT_EQ(req.RawPath, "/p%20q");
    EXPECT_EQ(req.RawQuery, "x=1");
    EXPECT_EQ(req.Host, "h.test:8");
    EXPECT_EQ(req.ContentLength, 7);
    // Both spellings of the name land under one key, with their values kept in the order they were
    // sent.
    EXPECT_EQ(req.Header.Values("X-Multi"), (std::vector<std::string_view>{"1", "2"}));
    EXPECT_EQ(p.framing(), BodyFraming::Length);
    EXPECT_FALSE(p.keepAlive());
  }
}

// Every head is fed whole to a parser with a 128-byte limit. It must end Refused with the given
// status and exact text.
TEST(RequestHeadParser, RefusesWithTheStatusItNames) {
  struct Case {
    std::string_view name;
    std::string head;
    int status;
    std::string_view text;
  };
  // "partial line over the limit" has no line end, so the parser must refuse on length alone
  // instead of waiting for more input. "continue on HTTP/1.0" is refused even though it has no
  // Host.
  for (const Case& c : std::initializer_list<Case>{
           {"missing host", "GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
           {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request: too many Host headers"},
           {"malformed host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "400 Bad Request: malformed Host header"},
           {"coding under chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
            "501 Not Implemented"},
           {"chunked twice", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400,
            "400 Bad Request"},
           {"expectation", "POST / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", 417, "417 Expectation Failed"},
           {"continue on HTTP/1.0", "POST / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", 417, "417 Expectation Failed"},
           {"line over the limit", "GET /" + std::string(200, 'a') + " HTTP/1.1\r\n", 431,
            "431 Request Header Fields Too Large"},
           {"partial line over the limit", "GET / HTTP/1.1\r\nX: " + std::string(200, 'a'), 431,
            "431 Request Header Fields Too Large"},
           {"control byte in a value", "GET / HTTP/1.1\r\nHost: t\r\nX: a\x01z\r\n\r\n", 400, "400 Bad Request"},
           {"CR inside a line", "GET / HTTP/1.1\r\nHost: t\rX: 1\r\n\r\n", 400, "400 Bad Request"},
       }) {
    Request req;
    RequestHeadParser p(req, 128);
    p.Feed(c.head);
    ASSERT_EQ(p.state(), RequestHeadParser::State::Refused) << c.name;
    EXPECT_EQ(p.refusal().status, c.status) << c.name;
    EXPECT_EQ(p.refusal().text, c.text) << c.name;
  }
}

// A Connection list is matched token by token and without regard to case ("x, Close" closes). With
// Content-Length 0 there is no body to wait for, so a 100-continue expectation is not reported.
// Chunked framing sets the length to -1.
TEST(RequestHeadParser, DecidesFramingAndKeepAlive) {
  struct Case {
    std::string_view head;
    BodyFraming framing;
    int64_t length;
    bool keep, expect;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", BodyFraming::None, 0, true, false},
           {"GET / HTTP/1.1\r\nHost: t\r\nConnection: x, Close\r\n\r\n", BodyFraming::None, 0, false, false},
           {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", BodyFraming::None, 0, true, false},
           {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n", BodyFraming::None, 0,
            true, false},
           {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 9223372036854775807\r\n\r\n", BodyFraming::Length,
            INT64_MAX, true, false},
           {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\nExpect: 100-Continue\r\n\r\n",
            BodyFraming::Chunked, -1, true, true},
       }) {
    Request req;
    RequestHeadParser p(req, 4096);
    // Feed returns the bytes it took; nothing follows the head here, so that is all of it.
    EXPECT_EQ(p.Feed(c.head), c.head.size()) << c.head;
    ASSERT_TRUE(p.done()) << c.head << p.refusal().text;
    EXPECT_EQ(p.framing(), c.framing) << c.head;
    EXPECT_EQ(req.ContentLength, c.length) << c.head;
    EXPECT_EQ(p.keepAlive(), c.keep) << c.head;
    EXPECT_EQ(p.expectContinue(), c.expect) << c.head;
  }
}

// The chunk extension holds a quoted space, and a trailer comes after the last chunk. The 3-byte
// output buffer makes the decoder stop and resume inside chunks.
TEST(BodyDecoder, ChunkedBodyAndTrailersAtEverySplit) {
  const std::string wire = "5;ext=\"a b\"\r\nhello\r\n7\r\n, world\r\n0\r\nX-Sum: abc\r\n\r\n";
  // Bytes of a next request, which the decoder must never consume.
  const std::string after = "GET /";
  for (size_t split = 1; split <= wire.size(); ++split) {
    Header trailer;
    BodyDecoder d(BodyFraming::Chunked, -1, &trailer, 1024);
    std::string in = wire + after, body, pending;
    size_t at = 0, used_total = 0;
    char out[3];
    // The outer loop adds up to split more bytes to pending. When n is 0 the input is used up, and
    // the break keeps the loop from spinning.
    while (!d.done() && !d.failed() && at <= in.size()) {
      size_t n = std::min(split, in.size() - at);
      pending.append(in, at, n);
      at += n;
      // Keeps decoding until a call neither uses nor produces anything, which means the decoder
      // needs more input or has finished.
      for (;;) {
        auto s = d.Decode(pending, out, sizeof out);
        body.append(out, s.produced);
        // Unused bytes, such as a partial size line, stay in pending for the next round.
        pending.erase(0, s.used);
        used_total += s.used;
        if (s.used == 0 && s.produced == 0) break;
      }
      if (n == 0) break;
    }
    ASSERT_TRUE(d.done()) << split << " " << d.error();
    EXPECT_EQ(body, "hello, world") << split;
    // Exactly the wire is used, which leaves "GET /" untouched.
    EXPECT_EQ(used_total, wire.size()) << split;
    EXPECT_EQ(trailer.Get("X-Sum"), "abc") << split;
  }
}

TEST(BodyDecoder, RefusesBrokenChunkedFraming) {
  // The cases are: a size that is not hex, a size above 2^63-1, exactly 2^63, data not followed by
  // CRLF, a bare LF after a size, a folded trailer line, and an empty size line.
  for (std::string_view wire : {"zz\r\nabc\r\n0\r\n\r\n", "fffffffffffffff0\r\n", "8000000000000000\r\n",
                                "3\r\nabcXX0\r\n\r\n", "3\nabc\r\n", "0\r\nX-A: 1\r\n b\r\n\r\n", "\r\n"}) {
    BodyDecoder d(BodyFraming::Chunked, -1, nullptr, 1024);
    char out[64];
    d.Decode(wire, out, sizeof out);
    EXPECT_TRUE(d.failed()) << wire;
  }
  // The largest size still accepted is 2^63-1.
  uint64_t v = 0;
  EXPECT_TRUE(http1::ParseChunkSize("7fffffffffffffff", v));
  // Seventeen hex digits is 2^64, past the largest accepted size.
  EXPECT_FALSE(http1::ParseChunkSize("10000000000000000", v));
  int64_t n = 0;
  EXPECT_TRUE(http1::ParseDecimalLength("9223372036854775807", n));
  EXPECT_EQ(n, INT64_MAX);
  // Only plain decimal digits are accepted, with no sign, no spaces, no empty string and no hex
  // prefix; 2^63 overflows int64_t.
  for (std::string_view s : {"9223372036854775808", "-1", "+1", " 1", "1 ", "", "0x10"}) {
    EXPECT_FALSE(http1::ParseDecimalLength(s, n)) << s;
  }
}

TEST(BodyDecoder, LengthStopsAtTheDeclaredEnd) {
  // A declared length of 4 with no trailers; the trailer limit is 0.
  BodyDecoder d(BodyFraming::Length, 4, nullptr, 0);
  char out[16];
  // The output buffer has room for all nine bytes, yet only four are used, so "GET /" stays for
  // the next request.
  auto s = d.Decode("bodyGET /", out, sizeof out);
  EXPECT_EQ(s.used, 4u);
  EXPECT_EQ(std::string_view(out, s.produced), "body");
  EXPECT_TRUE(d.done());
}

TEST(ValidHostPort, AcceptsNamesAddressesAndPorts) {
  struct Case {
    std::string_view host;
    bool ok;
  };
  // An empty host is valid, which matches HTTP/1.0 requests without Host. A port must be digits no
  // larger than 65535, so 123456 and 8o fail. Brackets must close around valid hex, and nothing
  // may follow them but a port. Userinfo, a path, or a second colon outside brackets is refused.
  for (const Case& c : std::initializer_list<Case>{
           {"", true},          {"example.test", true}, {"example.test:8080", true}, {"127.0.0.1:1", true},
           {"[::1]", true},     {"[fe80::1]:443", true}, {"xn--bcher-kva.test", true}, {"a_b.test", true},
           {"a b", false},      {"x\"<script>", false}, {"evil.example/x?y", false}, {"h:123456", false},
           {"h:8o", false},     {"[::1", false},        {"[::g]", false},            {"[::1]x", false},
           {":80", false},      {"a:1:2", false},       {"u@h", false},
       }) {
    EXPECT_EQ(http1::ValidHostPort(c.host), c.ok) << c.host;
  }
}

// A reply's fields as written: a line break inside a value, wherever it
// falls in the value, never starts a line of its own, and a name that is
// not a token is left out while the fields beside it are kept.
TEST(ReplyFields, LineBreaksAreBlankedAndBadNamesLeftOut) {
  struct Case {
    std::string name, value, want;
  };
  // Each CR or LF becomes a space. For example, "\r\nX-Evil: 1" gives two spaces after the ": "
  // separator, three in all. The breaks are placed at offsets 7, 8 and 16 of the value.
  const std::vector<Case> cases = {
      {"X-A", "plain", "X-A: plain\r\n"},
      {"X-A", "\r\nX-Evil: 1", "X-A:   X-Evil: 1\r\n"},
      {"X-A", "1234567\n", "X-A: 1234567 \r\n"},             // the last byte of a word
      {"X-A", "12345678\r", "X-A: 12345678 \r\n"},           // the first byte after one
      {"X-A", "0123456789abcdef\n0", "X-A: 0123456789abcdef 0\r\n"},
      {"Bad Name", "v", ""},
      {"Bad\rName", "v", ""},
  };
  // The fields on either side of each case show that a dropped name leaves its neighbours in place
  // and in order.
  for (const Case& c : cases) {
    Header h;
    h.Add("X-Before", "1");
    h.Add(c.name, c.value);
    h.Add("X-After", "2");
    std::string out;
    (void)http1::AppendStatusAndFields(out, 200, h);
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nX-Before: 1\r\n" + c.want + "X-After: 2\r\n") << c.name << " " << c.value;
  }
}

}  // namespace
}  // namespace tarnwick::net
