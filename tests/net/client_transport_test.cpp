// The curl transport against real loopback sockets.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/sync.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "net/client_rawserver.h"

namespace tarnwick::net {
namespace {

using testing::RawConn;
using testing::RawRequest;
using testing::RawServer;
using testing::Respond;

CurlTransportOptions directOptions() {
  CurlTransportOptions o;
  o.Proxy = nullptr;
  return o;
}

// Serves every request on the connection with handler(request) until the
// peer closes.
RawServer::Handler eachRequest(std::function<std::string(const RawRequest&)> respond) {
  return [respond](RawConn& c) {
    RawRequest r;
    while (c.ReadRequest(r)) {
      if (!c.Write(respond(r))) return;
    }
  };
}

std::string readBody(Response& resp) {
  auto body = base::ReadAll(*resp.Body);
  EXPECT_TRUE(body.has_value()) << (body ? "" : body.error().Message());
  return body ? *body : "";
}

// Two GETs go through one transport. The test checks the parsed status line, repeated headers, the
// exact content length, a target passed on with its encoding intact, and that the second exchange
// reuses the first connection. Each body is read to its end and closed before the next request is
// sent.
TEST(CurlTransport, ReturnsResponseAndReusesOneConnection) {
  std::mutex mu;
  std::vector<RawRequest> seen;
  // The handler runs on the server's thread, so `seen` is guarded by `mu`, which the test thread
  // also locks before reading it.
  RawServer srv(eachRequest([&](const RawRequest& r) {
    std::lock_guard lk(mu);
    seen.push_back(r);
    return Respond(200, "OK", "hello " + r.target, "X-Reply: a\r\nX-Reply: b\r\n");
  }));
  CurlTransport t(directOptions());
  // The second path carries an encoded slash, `%2F`. The check on `seen[1]` shows it reaches the
  // server still encoded.
  for (std::string path : {"/one", "/two?q=1%2F2"}) {
    ClientRequest req = NewClientRequest({}, "GET", srv.URL(path));
    req.Header.Set("X-Custom", "v1");
    auto resp = t.RoundTrip(req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(resp->Status, "200 OK");
    EXPECT_EQ(resp->Proto, "HTTP/1.1");
    // The length is "hello " plus the path. For "/one" that is 6 + 4 = 10 bytes.
    EXPECT_EQ(resp->ContentLength, static_cast<int64_t>(("hello " + path).size()));
    // The two X-Reply lines must come back as two separate values, in the order they were sent,
    // not merged into one.
    EXPECT_EQ(resp->Header.Values("X-Reply"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(readBody(*resp), "hello " + path);
    EXPECT_TRUE(resp->Body->Close());
  }
  // `accepted()` counts the connections the server took. A count of 1 means the second request
  // travelled over the kept connection.
  EXPECT_EQ(srv.accepted(), 1) << "the second request should reuse the first connection";
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/two?q=1%2F2");
  // The header was set as X-Custom and is looked up here as x-custom.
  EXPECT_EQ(seen[0].header("x-custom"), "v1");
  // curl's own defaults stay out of the request.
  EXPECT_FALSE(seen[0].has("accept"));
  EXPECT_FALSE(seen[0].has("accept-encoding"));
}

// The server sends a 64 MiB body in 64 KiB blocks. The client reads it 1000 bytes at a time,
// checking every byte and sampling the heap after each read.
TEST(CurlTransport, StreamsALargeBodyWithBoundedMemory) {
  // 64 << 20 is 67108864 bytes, which is 1024 blocks of 65536 bytes.
  constexpr size_t kSize = 64u << 20;
  RawServer srv([&](RawConn& c) {
    RawRequest r;
    if (!c.ReadRequest(r)) return;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
    if (!c.Write(head)) return;
    std::string block(1 << 16, '\0');
    for (size_t off = 0; off < kSize; off += block.size()) {
      // Each byte is its absolute offset mod 251. Because 65536 is not a multiple of 251,
      // consecutive blocks differ, so a dropped, repeated or reordered block fails the check in
      // the read loop.
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((off + i) % 251);
      if (!c.Write(block)) return;
    }
  });
  CurlTransport t(directOptions());
  ClientRequest req = NewClientRequest({}, "GET", srv.URL("/big"));
  auto resp = t.RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  // The baseline is taken after RoundTrip returns, so memory used for the head and the connection
  // is not counted. `uordblks` is glibc's count of bytes in allocated blocks.
  size_t base_heap = mallinfo2().uordblks;
  size_t peak = base_heap;
  size_t total = 0;
  char buf[1000];
  bool content_ok = true;
  for (;;) {
    auto [n, err] = resp->Body->Read(buf);
    // The check stops at the first mismatch. `total + i` is the absolute offset, so the byte at
    // offset 300 must equal 300 % 251 = 49.
    for (size_t i = 0; i < n && content_ok; ++i) content_ok = buf[i] == static_cast<char>((total + i) % 251);
    total += n;
    // The heap is sampled after every read, so `peak` is the largest value seen at those points.
    peak = std::max(peak, static_cast<size_t>(mallinfo2().uordblks));
    if (err) {
      // The loop ends on the first error, and only EOF is accepted as the end of the body.
      EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.Message();
      break;
    }
  }
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(content_ok);
  // The whole body is 64 MiB; the transport may hold its small buffer plus
  // curl's own, nowhere near the body.
  EXPECT_LT(peak - base_heap, size_t{4} << 20);
}

// The body has two chunks, of 5 and 6 bytes, making "hello world", followed by two trailer fields.
// ContentLength is -1 because no length is known up front. Trailers show up only in Trailer, never
// among the headers.
TEST(CurlTransport, ChunkedResponseWithTrailers) {
  RawServer srv(eachRequest([](const RawRequest&) {
    return std::string(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Checksum: abc123\r\nX-Other: 2\r\n\r\n");
  }));
  CurlTransport t(directOptions());
  ClientRequest req = NewClientRequest({}, "GET", srv.URL("/t"));
  auto resp = t.RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->ContentLength, -1);
  // This check runs before the body is read, so the trailer section cannot have been seen yet.
  EXPECT_TRUE(resp->Trailer->empty()) << "trailers arrive after the body";
  EXPECT_EQ(readBody(*resp), "hello world");
  EXPECT_EQ(resp->Trailer->Get("X-Checksum"), "abc123");
  EXPECT_EQ(resp->Trailer->Get("X-Other"), "2");
  EXPECT_FALSE(resp->Header.Has("X-Checksum"));
}

// The 302 must come back as it is: the request counter shows no second request was made for /new.
// The gzip-labelled body must be delivered byte for byte as sent, with ContentLength equal to its
// size on the wire.
TEST(CurlTransport, RedirectIsReturnedNotFollowedAndGzipIsNotDecoded) {
  static constexpr char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c\x00\x00\x4a\x9b\xb1\x5c"
      "\x0b\x00\x00\x00";
  // `sizeof` counts the literal's closing NUL, hence the minus one. The explicit length also keeps
  // the embedded zero bytes, which a plain `char*` constructor would stop at.
  const std::string gz(kGzip, sizeof kGzip - 1);
  // The counter is atomic because it is bumped on the server thread and read on the test thread.
  std::atomic<int> requests{0};
  RawServer srv(eachRequest([&](const RawRequest& r) {
    requests++;
    if (r.target == "/old") return Respond(302, "Found", "", "Location: /new\r\n");
    return Respond(200, "OK", gz, "Content-Encoding: gzip\r\nContent-Type: text/plain\r\n");
  }));
  CurlTransport t(directOptions());

  ClientRequest req = NewClientRequest({}, "GET", srv.URL("/old"));
  auto resp = t.RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 302);
  EXPECT_EQ(resp->Header.Get("Location"), "/new");
  EXPECT_EQ(readBody(*resp), "");
  EXPECT_EQ(requests.load(), 1);

  ClientRequest req2 = NewClientRequest({}, "GET", srv.URL("/gz"));
  auto resp2 = t.RoundTrip(req2);
  ASSERT_TRUE(resp2) << resp2.error().Message();
  EXPECT_EQ(resp2->Header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(resp2->ContentLength, static_cast<int64_t>(gz.size()));
  EXPECT_EQ(readBody(*resp2), gz);
}

// The HEAD answer declares 12345 bytes but sends none, and the 204 has no length header at all.
// Both must yield empty bodies. The first is reported with its declared length, the second with
// length 0.
TEST(CurlTransport, HeadAndNoContentHaveEmptyBodies) {
  RawServer srv(eachRequest([](const RawRequest& r) {
    if (r.method == "HEAD") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 12345\r\n\r\n");
    return std::string("HTTP/1.1 204 No Content\r\n\r\n");
  }));
  CurlTransport t(directOptions());
  ClientRequest head = NewClientRequest({}, "HEAD", srv.URL("/h"));
  auto r1 = t.RoundTrip(head);
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(r1->ContentLength, 12345);
  EXPECT_EQ(readBody(*r1), "");
  ClientRequest del = NewClientRequest({}, "DELETE", srv.URL("/d"));
  auto r2 = t.RoundTrip(del);
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r2->StatusCode, 204);
  EXPECT_EQ(r2->ContentLength, 0);
  EXPECT_EQ(readBody(*r2), "");
  // One connection served both requests. Waiting for the 12345 bytes after HEAD would have hung
  // the test, and dropping the connection would have made this count 2.
  EXPECT_EQ(srv.accepted(), 1);
}

// The server reads the request and then stays silent. RoundTrip must fail no earlier than the 200
// ms limit, with an error that is ErrResponseHeaderTimeout, counts as a timeout, and names the
// method and the quoted URL.
TEST(CurlTransport, ResponseHeaderTimeout) {
  RawServer srv([](RawConn& c) {
    RawRequest r;
    if (c.ReadRequest(r)) c.WaitForPeerClose();  // never answers
  });
  CurlTransportOptions o = directOptions();
  o.ResponseHeaderTimeout = std::chrono::milliseconds(200);
  CurlTransport t(o);
  ClientRequest req = NewClientRequest({}, "GET", srv.URL("/slow"));
  auto start = base::MonoNow();
  auto resp = t.RoundTrip(req);
  ASSERT_FALSE(resp);
  EXPECT_GE(base::MonoNow() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(base::Is(resp.error(), ErrResponseHeaderTimeout)) << resp.error().Message();
  EXPECT_TRUE(IsTimeout(resp.error()));
  // The method appears as "Get": first letter kept, the rest lower-cased. Other messages in this
  // file use the same form.
  EXPECT_EQ(resp.error().Message(), "Get \"" + srv.URL("/slow") + "\": timeout awaiting response headers");
}

// The TCP connect and the TLS handshake have limits of their own; curl knows
// only one for both, so each is checked against a peer that stalls in just
// that phase, with the other limit far away.
TEST(CurlTransport, TLSHandshakeHasItsOwnLimit) {
  // The URL below is https, but this server never speaks TLS, so the client's handshake is started
  // and never finished.
  RawServer mute([](RawConn& c) { c.WaitForPeerClose(); });  // takes the ClientHello, never answers
  CurlTransportOptions o = directOptions();
  // With StallTimeout zero and the connect limit at 30 s, the error expected below is the one from
  // the 150 ms handshake limit.
  o.StallTimeout = base::Duration::zero();
  o.ConnectTimeout = std::chrono::seconds(30);
  o.TLSHandshakeTimeout = std::chrono::milliseconds(150);
  CurlTransport t(o);
  std::string url = "https://127.0.0.1:" + std::to_string(mute.port()) + "/x";
  // The 10 s context deadline bounds the test, so ignoring the handshake limit fails quickly
  // instead of waiting out the 30 s connect limit.
  ClientRequest req = NewClientRequest(base::WithTimeout({}, std::chrono::seconds(10)).first, "GET", url);
  auto resp = t.RoundTrip(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), ErrTLSHandshakeTimeout)) << resp.error().Message();
  EXPECT_TRUE(IsTimeout(resp.error()));
  EXPECT_EQ(resp.error().Message(), "Get \"" + url + "\": TLS handshake timeout");

  // Once the connection is ready the handshake limit is over: an answer
  // slower than it still arrives.
  RawServer slow([](RawConn& c) {
    RawRequest r;
    while (c.ReadRequest(r)) {
      // Each answer takes 250 ms, longer than the 150 ms handshake limit. A limit still armed
      // after the connection was ready would fail these requests.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (!c.Write(Respond(200, "OK", "late"))) return;
    }
  });
  for (int i = 0; i < 2; ++i) {  // a new connection, then the kept one
    ClientRequest ok = NewClientRequest({}, "GET", slow.URL("/late"));
    auto r = t.RoundTrip(ok);
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    EXPECT_EQ(readBody(*r), "late");
  }
  // Both iterations used one connection, so the second one really exercised the kept connection.
  EXPECT_EQ(slow.accepted(), 1);
}

// With the listener's queue full, a connect to it gets no answer. Connect is limited to 150 ms and
// the handshake to 30 s, so the error must be the dial's i/o timeout, not a TLS one.
TEST(CurlTransport, TCPConnectKeepsItsLimitBesideTheHandshakeLimit) {
  // A listener whose accept queue is full drops further SYNs, so a connect
  // to it hangs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A backlog of 0 asks for the smallest queue; the two filler connects below are meant to occupy
  // it.
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking sockets make `connect` return at once, leaving their handshakes pending in the
    // listener's queue.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the queue fill

  CurlTransportOptions o = directOptions();
  o.StallTimeout = base::Duration::zero();
  o.ConnectTimeout = std::chrono::milliseconds(150);
  o.TLSHandshakeTimeout = std::chrono::seconds(30);
  CurlTransport t(o);
  std::string port = std::to_string(ntohs(sa.sin_port));
  std::string url = "https://127.0.0.1:" + port + "/x";
  ClientRequest req = NewClientRequest(base::WithTimeout({}, std::chrono::seconds(10)).first, "GET", url);
  auto resp = t.RoundTrip(req);
  // The sockets are closed before the assertions, because a failing ASSERT returns from the test
  // and would skip the closes.
  for (int c : fillers) ::close(c);
  ::close(fd);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), ErrIOTimeout)) << resp.error().Message();
  EXPECT_EQ(resp.error().Message(), "Get \"" + url + "\": dial tcp 127.0.0.1:" + port + ": i/o timeout");
}

// Headers and a first part of the body, then silence until the client leaves.
RawServer::Handler stallMidBody() {
  // Content-Length promises 100000 bytes, but only the 10 bytes of "first part" are sent. The
  // server then holds the connection open until the client leaves.
  return [](RawConn& c) {
    RawRequest r;
    if (!c.ReadRequest(r)) return;
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst part");
    c.WaitForPeerClose();
  };
}

// Reads the stalling body's first part, then on until the read that fails;
// returns that failure.
base::Error errorAfterFirstPart(base::Reader& body) {
  // The 64-byte buffer is larger than "first part", and the test expects those 10 bytes from a
  // single read.
  char buf[64];
  auto first = body.Read(buf);
  EXPECT_EQ(std::string(buf, first.n), "first part");
  base::IOResult r;
  // Bytes read in between are ignored; only the error that ends the body matters.
  do {
    r = body.Read(buf);
  } while (!r.err);
  return r.err;
}

// The client's 200 ms Timeout still applies after Get returns. The stalled body read must end with
// ErrClientTimeout, so the limit covers the body as well as the head.
TEST(CurlTransport, ClientTimeoutCoversTheBody) {
  RawServer srv(stallMidBody());
  Client client;
  client.Transport = std::make_shared<CurlTransport>(directOptions());
  client.Timeout = std::chrono::milliseconds(200);
  auto resp = client.Get({}, srv.URL("/stall"));
  ASSERT_TRUE(resp) << resp.error().Message();
  base::Error err = errorAfterFirstPart(*resp->Body);
  EXPECT_TRUE(base::Is(err, ErrClientTimeout)) << err.Message();
  EXPECT_TRUE(IsTimeout(err));
  resp->Body->Close();
}

// Work on a detached context has no deadline: an upstream that goes quiet
// must still let go of the thread, in the body and before the head.
TEST(CurlTransport, StallLimitEndsSilentTransfers) {
  // The first part checks a stall in the middle of the body, and the message must state the limit.
  // The second part checks a server that never answers: the same limit must end RoundTrip itself.
  RawServer srv(stallMidBody());
  CurlTransportOptions o = directOptions();
  o.StallTimeout = std::chrono::milliseconds(500);
  CurlTransport t(o);
  // The detached context carries no deadline, so only the 500 ms stall limit can end this
  // transfer.
  ClientRequest req = NewClientRequest(base::Context::Background().Detached(), "GET", srv.URL("/stall"));
  auto resp = t.RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  base::Error err = errorAfterFirstPart(*resp->Body);
  EXPECT_TRUE(base::Is(err, ErrTransferStalled)) << err.Message();
  EXPECT_EQ(err.Message(), "transfer stalled: nothing received for 500ms");
  EXPECT_TRUE(IsTimeout(err));
  EXPECT_TRUE(resp->Body->Close());

  RawServer silent([](RawConn& c) {
    RawRequest rr;
    if (c.ReadRequest(rr)) c.WaitForPeerClose();  // never answers
  });
  // The same transport is reused with a fresh server and an empty context, so nothing but the
  // stall limit bounds the wait for the head.
  ClientRequest req2 = NewClientRequest({}, "GET", silent.URL("/never"));
  auto resp2 = t.RoundTrip(req2);
  ASSERT_FALSE(resp2);
  EXPECT_TRUE(base::Is(resp2.error(), ErrTransferStalled)) << resp2.error().Message();
}

// The stall clock runs only while the body is waited on: a reader that is
// slower than the limit (the transfer paused on a full buffer) is not a
// stalled upstream.
TEST(CurlTransport, SlowReaderIsNotAStall) {
  // The 1 MiB body meets a 16 KiB transfer buffer, so the transfer pauses after the first 4 KiB
  // read. Meanwhile the reader sleeps for twice the stall limit, and the rest of the body must
  // still arrive whole.
  const std::string body(1 << 20, 'b');
  RawServer srv([&](RawConn& c) {
    RawRequest r;
    if (!c.ReadRequest(r)) return;
    // Head and body go out in one write. The server thread blocks here once the socket buffers are
    // full, while the client sleeps.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  CurlTransportOptions o = directOptions();
  // Generous enough that a loaded machine (or a sanitizer build) never
  // stalls for real while connecting and sending the head.
  o.StallTimeout = std::chrono::milliseconds(500);
  o.BodyBufferSize = 16 * 1024;
  CurlTransport t(o);
  ClientRequest req = NewClientRequest({}, "GET", srv.URL("/big"));
  auto resp = t.RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  char buf[4096];
  auto first = resp->Body->Read(buf);
  ASSERT_FALSE(first.err) << first.err.Message();
  // Busy elsewhere for twice the stall limit (a slow client downstream).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto rest = base::ReadAll(*resp->Body);
  ASSERT_TRUE(rest) << rest.error().Message();
  // The two parts must add up to exactly 1048576 bytes.
  EXPECT_EQ(first.n + rest->size(), body.size());
}

// Large socket reads for bulk bodies: whatever the buffer asked for (none,
// one smaller than curl's own, the largest, beyond the largest) and however
// the caller reads, every byte arrives once and in order, across the pauses
// a full buffer causes.
TEST(CurlTransport, BulkBodyBuffersDeliverEveryByteInOrder) {
  // The size, 3 MiB plus 11, is not a multiple of either read size, so every combination ends with
  // a partial read.
  std::string body(3 * 1024 * 1024 + 11, '\0');
  // Mixing `i` with `i >> 9` makes the pattern change along the body, so a shifted or repeated run
  // of bytes does not match.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 9));
  RawServer srv([&](RawConn& c) {
    RawRequest r;
    while (c.ReadRequest(r)) c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  CurlTransport t(directOptions());
  // Four bulk settings times two read sizes gives eight exchanges on one transport. Zero stands
  // for no WithBulkBody call at all; 4 MiB lies beyond kMaxBulkBodyBuffer.
  for (size_t bulk : {size_t{0}, size_t{8 * 1024}, kMaxBulkBodyBuffer, size_t{4} << 20}) {
    for (size_t read : {size_t{1000}, size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << "bulk " << bulk << " read " << read);
      // When `bulk` is zero the default context is used as it is, so the "none" case never goes
      // through WithBulkBody.
      base::Context ctx = bulk ? WithBulkBody({}, bulk) : base::Context();
      ClientRequest req = NewClientRequest(ctx, "GET", srv.URL("/bulk"));
      auto resp = t.RoundTrip(req);
      ASSERT_TRUE(resp) << resp.error().Message();
      std::string got, buf(read, '\0');
      base::IOResult r;
      do {
        r = resp->Body->Read(buf);
        // Bytes are appended before `err` is checked, because a read may return data together with
        // its error.
        got.append(buf.data(), r.n);
      } while (!r.err);
      // The end must be ErrEOF itself, compared with SameAs.
      EXPECT_TRUE(r.err.SameAs(base::ErrEOF)) << r.err.Message();
      // The body is compared with `==` and only its size is reported, so a failure does not print
      // 3 MiB.
      EXPECT_TRUE(got == body) << "got " << got.size() << " bytes";
      (void)resp->Body->Close();
    }
  }
}

// The first block cancels while a stalled body is being read: the read must fail with ErrCanceled,
// and so must any later read. The second block cancels around a RoundTrip to a silent server,
// which must fail the same way.
TEST(CurlTransport, CancellationStopsBodyAndHeaderWaits) {
  RawServer srv(stallMidBody());
  CurlTransport t(directOptions());
  {
    auto [ctx, cancel] = base::WithCancel({});
    ClientRequest req = NewClientRequest(ctx, "GET", srv.URL("/stall"));
    auto resp = t.RoundTrip(req);
    ASSERT_TRUE(resp) << resp.error().Message();
    char buf[64];
    auto first = resp->Body->Read(buf);
    EXPECT_EQ(std::string(buf, first.n), "first part");
    // Cancelled from another thread while this one reads (or is about to).
    std::thread canceller([c = cancel] { c(); });
    base::IOResult r;
    do {
      r = resp->Body->Read(buf);
    } while (!r.err);
    // The join comes before the assertions, since destroying a joinable `std::thread` calls
    // `std::terminate`.
    canceller.join();
    EXPECT_TRUE(base::Is(r.err, base::ErrCanceled)) << r.err.Message();
    // The error stays.
    EXPECT_TRUE(base::Is(resp->Body->Read(buf).err, base::ErrCanceled));
  }
  {
    // This server never reads the request; it only waits for the client to close.
    RawServer silent([](RawConn& c) { c.WaitForPeerClose(); });
    auto [ctx, cancel] = base::WithCancel({});
    ClientRequest req = NewClientRequest(ctx, "GET", silent.URL("/never"));
    // The cancel may land before or during RoundTrip, and either way the test expects ErrCanceled.
    std::thread canceller([c = cancel] { c(); });
    auto resp = t.RoundTrip(req);
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled)) << resp.error().Message();
  }
}

// Each case sends the delivered bytes and then closes early. The third case announces a chunk of
// hex 10 = 16 bytes but sends only 4. Every case must return the bytes that did arrive, then
// ErrUnexpectedEOF, never a plain EOF.
TEST(CurlTransport, BodyCutShortIsAnErrorNotEOF) {
  struct Case {
    std::string name;
    std::string wire;
    std::string delivered;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this", "only this"},
           {"chunked without last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nsome\r\n", "some"},
           {"chunked inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhalf", "half"},
       }) {
    // The handler holds `c` by reference. That is valid because `srv` lives only for this
    // iteration of the loop.
    RawServer srv([&](RawConn& conn) {
      RawRequest r;
      if (conn.ReadRequest(r)) conn.Write(c.wire);
    });
    CurlTransport t(directOptions());
    // Small reads go through the transfer's buffer; large ones are
    // written straight into the reader's own.
    for (size_t read : {size_t{256}, size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", reads of " << read);
      ClientRequest req = NewClientRequest({}, "GET", srv.URL("/cut"));
      auto resp = t.RoundTrip(req);
      ASSERT_TRUE(resp) << resp.error().Message();
      std::string got, buf(read, '\0');
      base::Error err;
      for (;;) {
        auto r = resp->Body->Read(buf);
        // Bytes are appended before the error check, so the data that came before the cut is
        // counted.
        got.append(buf.data(), r.n);
        if (r.err) {
          err = r.err;
          break;
        }
      }
      EXPECT_EQ(got, c.delivered);
      EXPECT_FALSE(base::Is(err, base::ErrEOF)) << err.Message();
      EXPECT_TRUE(base::Is(err, base::ErrUnexpectedEOF)) << err.Message();
    }
  }
}

// Four requests that cannot succeed must each fail with a message naming the method, the quoted
// URL and the cause. Each error must also carry a URLError holding the URL as given. A header
// value containing CR LF is then refused.
TEST(CurlTransport, ErrorsNameMethodURLAndCause) {
  CurlTransport t(directOptions());
  struct Case {
    std::string method, url, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "http://127.0.0.1:1/x", "Get \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: connection refused"},
           {"POST", "ftp://127.0.0.1/x", "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
           {"GET", "http:///nohost", "Get \"http:///nohost\": no Host in request URL"},
           {"GE T", "http://127.0.0.1:1/", "Ge t \"http://127.0.0.1:1/\": invalid method \"GE T\""},
       }) {
    ClientRequest req = NewClientRequest({}, c.method, c.url);
    auto resp = t.RoundTrip(req);
    ASSERT_FALSE(resp) << c.url;
    EXPECT_EQ(resp.error().Message(), c.want);
    // The ASSERT runs before `ue` is dereferenced, in case the error carries no URLError.
    const URLError* ue = resp.error().Payload<URLError>();
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->URL, c.url);
  }
  ClientRequest bad = NewClientRequest({}, "GET", "http://127.0.0.1:1/");
  // The CR LF in this value would start a new header line on the wire.
  bad.Header.Set("X-Evil", "a\r\nInjected: 1");
  auto resp = t.RoundTrip(bad);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("invalid header field value for \"X-Evil\""), std::string::npos);
}

// A body source that hands out its bytes in small pieces and never says how
// long it is.
class pieceReader : public base::ReadCloser {
 public:
  // Each read hands out at most `piece` bytes, so a body is delivered in many small pieces of
  // unknown total length.
  pieceReader(std::string data, size_t piece, base::Error fail_with = {})
      : data_(std::move(data)), piece_(piece), fail_(std::move(fail_with)) {}
  base::IOResult Read(std::span<char> buf) override {
    // Once the data is used up, every read returns zero bytes and the same error: `fail_` if one
    // was given, otherwise ErrEOF.
    if (off_ == data_.size()) return {0, fail_ ? fail_ : base::ErrEOF};
    // For example, 7 bytes with a piece size of 3 are read as 3, 3 and 1, and then the error
    // follows.
    size_t n = std::min({buf.size(), piece_, data_.size() - off_});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }
  // Close only records that it was called; it never fails.
  base::Status Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::string data_;
  size_t off_ = 0;
  size_t piece_;
  base::Error fail_;
};

// Three uploads go to one server, which answers with the body size it received. A PUT of a
// known-size body must carry Content-Length. A POST of unknown length must go chunked. A POST
// without a body must send Content-Length: 0. None of the three may carry an Expect header.
TEST(CurlTransport, RequestBodiesFixedAndStreamed) {
  std::mutex mu;
  std::vector<RawRequest> seen;
  RawServer srv(eachRequest([&](const RawRequest& r) {
    std::lock_guard lk(mu);
    seen.push_back(r);
    return Respond(201, "Created", std::to_string(r.body.size()));
  }));
  CurlTransport t(directOptions());
  // The body is 3 << 20 = 3145728 bytes: mostly 'x', with a letter every 4099 bytes so that
  // misplaced data shows.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);

  ClientRequest fixed = NewClientRequest({}, "PUT", srv.URL("/fixed"));
  fixed.SetBody(big);
  auto r1 = t.RoundTrip(fixed);
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(r1->StatusCode, 201);
  EXPECT_EQ(readBody(*r1), std::to_string(big.size()));

  ClientRequest streamed = NewClientRequest({}, "POST", srv.URL("/streamed"));
  // Pieces of 777 bytes line up with nothing in the transfer. `Body.reset` takes ownership of the
  // reader.
  auto* src = new pieceReader(big, 777);
  streamed.Body.reset(src);
  // A length of -1 marks it unknown, which is why `seen[1]` must be chunked and carry no
  // content-length.
  streamed.ContentLength = -1;
  auto r2 = t.RoundTrip(streamed);
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(readBody(*r2), std::to_string(big.size()));
  EXPECT_EQ(streamed.Body, nullptr) << "the transport takes the body";

  ClientRequest empty_post = NewClientRequest({}, "POST", srv.URL("/empty"));
  auto r3 = t.RoundTrip(empty_post);
  ASSERT_TRUE(r3) << r3.error().Message();
  // The reply is read only to finish the exchange; its value is not compared.
  readBody(*r3);

  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("content-length"), std::to_string(big.size()));
  EXPECT_EQ(seen[0].body, big);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_TRUE(seen[1].chunked);
  EXPECT_FALSE(seen[1].has("content-length"));
  EXPECT_EQ(seen[1].body, big);
  EXPECT_EQ(seen[2].header("content-length"), "0");
  // An Expect header would make each upload wait for an interim answer from the server first.
  for (const RawRequest& r : seen) EXPECT_FALSE(r.has("expect")) << r.target;
}

// The source hands out "partial" in 3-byte pieces and then fails with `kBroken` instead of EOF.
// The exchange must fail with that same error, matched with `base::Is`.
TEST(CurlTransport, FailingRequestBodyFailsTheExchange) {
  RawServer srv(eachRequest([](const RawRequest& r) { return Respond(200, "OK", "x"); }));
  CurlTransport t(directOptions());
  ClientRequest req = NewClientRequest({}, "POST", srv.URL("/up"));
  static const base::Error kBroken = base::Error::New("disk on fire");
  auto* src = new pieceReader("partial", 3, kBroken);
  req.Body.reset(src);
  req.ContentLength = -1;
  auto resp = t.RoundTrip(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), kBroken)) << resp.error().Message();
}

// The guard sees the host, address and port of each connection candidate and can refuse it. The
// resolver answers only for the two test names. The checks cover pinning to the allowed address,
// refusal of every address, and an IP literal.
TEST(CurlTransport, GuardRefusesAddressesAndCurlIsPinnedToTheAllowedOnes) {
  std::atomic<int> requests{0};
  std::mutex mu;
  std::string host_header;
  RawServer srv(eachRequest([&](const RawRequest& r) {
    requests++;
    std::lock_guard lk(mu);
    host_header = r.header("host");
    return Respond(200, "OK", "pinned");
  }));
  // A second loopback address that the guard refuses: nothing may reach it.
  RawServer refused(eachRequest([](const RawRequest&) { return Respond(200, "OK", "wrong"); }), "127.0.0.2");
  ASSERT_EQ(refused.port() != 0, true);

  std::mutex gmu;
  std::vector<std::string> checked;
  CurlTransportOptions o = directOptions();
  o.Guard = [&](std::string_view host, const IPAddr& addr, uint16_t port) -> base::Status {
    std::string ip = FormatIP(addr);
    std::lock_guard lk(gmu);
    checked.push_back(std::string(host) + " " + ip + " " + std::to_string(port));
    if (ip == "127.0.0.2") return base::Fail("refusing to connect to 127.0.0.2 (test)");
    if (ip == "127.0.0.1" && host == "127.0.0.1") return base::Fail("refusing to connect to 127.0.0.1 (loopback)");
    return base::Ok();
  };
  // upstream.test lists the refused address first, so the transport has to move on to the second
  // one to succeed.
  o.DNS = std::make_shared<DNSCache>([&](const base::Context&, std::string_view host) -> base::Result<std::vector<std::string>> {
    if (host == "upstream.test") return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};
    if (host == "blocked.test") return std::vector<std::string>{"127.0.0.2"};
    return base::Fail("lookup " + std::string(host) + ": no such host");
  });
  CurlTransport t(o);

  // A name only our resolver knows: curl must use the pinned address, and
  // only the allowed one.
  std::string port = std::to_string(srv.port());
  ClientRequest ok = NewClientRequest({}, "GET", "http://upstream.test:" + port + "/p");
  auto r1 = t.RoundTrip(ok);
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(readBody(*r1), "pinned");
  {
    std::lock_guard lk(mu);
    // The Host header keeps the name and port from the URL. Pinning changes only the address that
    // is connected to.
    EXPECT_EQ(host_header, "upstream.test:" + port);
  }
  EXPECT_EQ(refused.accepted(), 0);

  // Every address refused: the guard's error, and no connection at all.
  ClientRequest blocked = NewClientRequest({}, "GET", "http://blocked.test:" + port + "/p");
  auto r2 = t.RoundTrip(blocked);
  ASSERT_FALSE(r2);
  // When every address is refused, the error is the guard's own message after the method and URL
  // prefix.
  EXPECT_EQ(r2.error().Message(),
            "Get \"http://blocked.test:" + port + "/p\": refusing to connect to 127.0.0.2 (test)");

  // An IP literal is checked as it is.
  ClientRequest literal = NewClientRequest({}, "GET", srv.URL("/lit"));
  auto r3 = t.RoundTrip(literal);
  ASSERT_FALSE(r3);
  EXPECT_NE(r3.error().Message().find("refusing to connect to 127.0.0.1 (loopback)"), std::string::npos);

  // Only the upstream.test request ever reached `srv`.
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(refused.accepted(), 0);
  std::lock_guard lk(gmu);
  // The guard ran once per candidate, in order: both upstream.test addresses, then blocked.test's
  // one, then the literal.
  EXPECT_EQ(checked, (std::vector<std::string>{
                         "upstream.test 127.0.0.2 " + port,
                         "upstream.test 127.0.0.1 " + port,
                         "blocked.test 127.0.0.2 " + port,
                         "127.0.0.1 127.0.0.1 " + port,
                     }));
}

// curl reads some host spellings as numbers without asking any resolver, so
// a guard that judged the resolver's answer would judge the wrong address.
// The guard must see the address each socket actually connects to.
TEST(CurlTransport, GuardSeesTheAddressCurlConnectsTo) {
  RawServer forbidden(eachRequest([](const RawRequest&) { return Respond(200, "OK", "forbidden"); }), "127.0.0.1");
  std::string port = std::to_string(forbidden.port());
  std::mutex gmu;
  std::vector<std::string> seen;
  CurlTransportOptions o = directOptions();
  o.Guard = [&](std::string_view, const IPAddr& ip, uint16_t) -> base::Status {
    std::lock_guard lk(gmu);
    seen.push_back(FormatIP(ip));
    if (FormatIP(ip) == "127.0.0.1") return base::Fail("refused 127.0.0.1");
    return base::Ok();
  };
  // The resolver answers with an address the guard approves.
  o.DNS = std::make_shared<DNSCache>([](const base::Context&, std::string_view) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.2"};
  });
  CurlTransport t(o);
  // Each spelling is a host form that curl may read as a numeric address without asking the
  // resolver.
  for (std::string host : {"127.1", "2130706433", "0x7f000001", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]"}) {
    ClientRequest req = NewClientRequest({}, "GET", "http://" + host + ":" + port + "/");
    auto resp = t.RoundTrip(req);
    // A request may fail; only a success is checked, and it must not have come from `forbidden`.
    if (resp) {
      EXPECT_NE(readBody(*resp), "forbidden") << host;
    }
  }
  // The deciding check: `forbidden` never accepted a connection.
  EXPECT_EQ(forbidden.accepted(), 0);
  std::lock_guard lk(gmu);
  EXPECT_FALSE(seen.empty());
}

// No DNS option is set here, so the name goes to the transport's default lookup. ".invalid" is a
// reserved top-level name that never resolves.
TEST(CurlTransport, ResolutionFailureIsADNSError) {
  CurlTransportOptions o = directOptions();
  o.Guard = [](std::string_view, const IPAddr&, uint16_t) { return base::Ok(); };
  CurlTransport t(o);
  ClientRequest req = NewClientRequest({}, "GET", "http://no-such-host.invalid/x");
  auto resp = t.RoundTrip(req);
  ASSERT_FALSE(resp);
  // `base::As` finds the DNSError inside the error. Its Err text is reused in the expected message
  // because the resolver's wording is not fixed.
  const DNSError* d = base::As<DNSError>(resp.error());
  ASSERT_NE(d, nullptr) << resp.error().Message();
  EXPECT_EQ(d->Name, "no-such-host.invalid");
  EXPECT_EQ(resp.error().Message(),
            "Get \"http://no-such-host.invalid/x\": dial tcp: lookup no-such-host.invalid: " + d->Err);
}

// The selector sends example.test through the proxy and everything else direct. A proxied request
// must reach the proxy with the absolute URL as its target.
TEST(CurlTransport, ProxyIsOursAloneAndGetsTheAbsoluteTarget) {
  std::mutex mu;
  std::vector<RawRequest> at_proxy;
  RawServer proxy(eachRequest([&](const RawRequest& r) {
    std::lock_guard lk(mu);
    at_proxy.push_back(r);
    return Respond(200, "OK", "via proxy");
  }));
  RawServer direct(eachRequest([](const RawRequest&) { return Respond(200, "OK", "direct"); }));

  // Fresh options are used instead of directOptions, so the selector set below decides on its own.
  CurlTransportOptions o;
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  o.Proxy = [&](const ClientRequest& r) -> base::Result<std::optional<std::string>> {
    // The match is a substring search over the whole URL string.
    if (r.URL.find("example.test") != std::string::npos) return std::optional<std::string>(proxy_url);
    return std::optional<std::string>();
  };
  CurlTransport t(o);
  ClientRequest via = NewClientRequest({}, "GET", "http://example.test/pkg?x=1");
  auto r1 = t.RoundTrip(via);
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(readBody(*r1), "via proxy");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(at_proxy.size(), 1u);
    EXPECT_EQ(at_proxy[0].target, "http://example.test/pkg?x=1");
  }

  // curl's own environment lookup is off: a proxy variable that would break
  // the request is ignored when our selection says direct.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("no_proxy", "", 1);
  ClientRequest dir = NewClientRequest({}, "GET", direct.URL("/d"));
  // http_proxy points at port 1, so honouring it would make this request fail.
  auto r2 = t.RoundTrip(dir);
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  // The variables are unset before the assertion, so a failure does not leave them set for later
  // tests.
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(readBody(*r2), "direct");
}

// Eight threads each make 25 requests, 200 exchanges on one shared transport. Each reply is 5000
// 'z' followed by its own path, so any crossed response fails the comparison.
TEST(CurlTransport, ManyThreadsShareOneTransport) {
  RawServer srv(eachRequest([](const RawRequest& r) { return Respond(200, "OK", std::string(5000, 'z') + r.target); }));
  auto t = std::make_shared<CurlTransport>(directOptions());
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        std::string path = "/" + std::to_string(i) + "/" + std::to_string(j);
        ClientRequest req = NewClientRequest({}, "GET", srv.URL(path));
        auto resp = t->RoundTrip(req);
        // A failed exchange is not counted, so the final total must still reach 200.
        if (!resp) continue;
        auto body = base::ReadAll(*resp->Body);
        if (body && *body == std::string(5000, 'z') + path) good++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // Never more connections than exchanges running at once.
  EXPECT_LE(srv.accepted(), kThreads);
}

}  // namespace
}  // namespace tarnwick::net
