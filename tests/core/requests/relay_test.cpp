// Relays through a real proxy server in front of a loopback upstream: what
// upstream answers arrives at a raw client with the hop-by-hop headers
// gone, lengths adjusted to the status and trailers after the body.
#include "core/requests/relay.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/proxy.h"
#include "net/server.h"
#include "support/http_test_client.h"
#include "support/upstream.h"

namespace tarnwick::handler {
namespace {

using testsupport::RawConn;
using testsupport::RawResponse;
using testsupport::Reply;

// Runs a real proxy server that picks a relay by path prefix: "/file" goes to ProxyFile, "/meta"
// to the metadata stream asking for "identity", and anything else to ProxyUpstream, which forwards
// only Accept and x-forward-me. Each relay targets the loopback upstream at the same path.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_.Logger = base::Logger(base::NewDiscardHandler());
    proxy_.HTTPClient = std::make_shared<net::Client>();
    // Each relay is given the upstream URL with the request's path appended, so a route registered
    // on up_ under a path is reached through the proxy at that path.
    srv_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) {
      if (r.Path.starts_with("/file")) return proxy_.ProxyFile(w, r, up_.URL() + r.Path);
      if (r.Path.starts_with("/meta")) return proxy_.proxyMetadataStream(w, r, up_.URL() + r.Path, "identity");
      proxy_.ProxyUpstream(w, r, up_.URL() + r.Path, {"Accept", "x-forward-me"});
    });
    // Port 0 lets the system pick a free port, which srv_->Port() reports later.
    ASSERT_TRUE(srv_->Listen("127.0.0.1:0"));
    ASSERT_TRUE(srv_->Start());
  }
  void TearDown() override { srv_->Close(); }

  // Opens a fresh raw connection for each request and sends a minimal request with any extra
  // header lines. For HEAD it reads no body, since the length header then describes a body that
  // never comes.
  base::Result<RawResponse> ask(std::string_view method, std::string_view path, std::string_view extra = "") {
    auto c = RawConn::Dial(srv_->Port());
    if (!c) return base::Fail(c.error());
    // Holding the connection in conn_ keeps it open past the call, and the previous one is
    // destroyed when it is replaced.
    conn_ = std::make_unique<RawConn>(std::move(*c));
    if (auto s = conn_->Send(testsupport::SimpleRequest(method, path, extra)); !s) return base::Fail(s.error());
    return conn_->ReadResponse(method == "HEAD");
  }

  Proxy proxy_;
  testsupport::Upstream up_;
  std::unique_ptr<net::Server> srv_;
  std::unique_ptr<RawConn> conn_;
};

TEST_F(RelayTest, StatusDecidesBodyAndLength) {
  struct Case {
    int status;
    std::string contentLength;  // what the client gets; "" for none
  };
  // 204 must carry no Content-Length and 205 must carry "0". For 304, upstream's "42" passes
  // through although no body follows, while 404 and 500 carry their true body lengths (9 and 4).
  for (const Case& c : std::initializer_list<Case>{{204, ""}, {205, "0"}, {304, "42"}, {404, "9"}, {500, "4"}}) {
    std::string body = c.status == 404 ? "not here\n" : c.status == 500 ? "oops" : "";
    up_.Route("GET", "/s", net::Handler([c, body](net::ResponseWriter& w, net::Request&) {
      // For 304 upstream claims 42 bytes it never sends, to show the relay keeps that header
      // without waiting for a body.
      w.Header().Set("Content-Length", c.status == 304 ? "42" : std::to_string(body.size()));
      w.Header().Set("ETag", "\"v1\"");
      w.WriteHeader(c.status);
      if (!body.empty()) (void)w.Write(body);
    }));
    auto r = ask("GET", "/s");
    ASSERT_TRUE(r) << c.status << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header.Get("Content-Length"), c.contentLength) << c.status;
    // The ETag comes through for every status, bodiless ones included.
    EXPECT_EQ(r->header.Get("ETag"), "\"v1\"") << c.status;
    EXPECT_EQ(r->body, body) << c.status;
  }
}

// X-Foo goes because Connection names it, along with the standard hop-by-hop headers Keep-Alive
// and Proxy-Authenticate. Both values of the repeated X-Kept survive.
TEST_F(RelayTest, HopByHopHeadersAndTheOnesConnectionNamesAreDropped) {
  up_.Route("GET", "/h",
            Reply{.status = 200,
                  .body = "ok",
                  .headers = {{"Connection", "X-Foo, close"}, {"X-Foo", "secret"}, {"Keep-Alive", "timeout=5"},
                              {"Proxy-Authenticate", "Basic"}, {"X-Kept", "a"}, {"X-Kept", "b"}}});
  auto r = ask("GET", "/h");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "ok");
  EXPECT_FALSE(r->header.Has("X-Foo"));
  EXPECT_FALSE(r->header.Has("Keep-Alive"));
  EXPECT_FALSE(r->header.Has("Proxy-Authenticate"));
  // Only checks that upstream's Connection value is not copied through unchanged; the proxy may
  // send its own.
  EXPECT_NE(r->header.Get("Connection"), "X-Foo, close");
  EXPECT_EQ(r->header.Values("X-Kept").size(), 2u);
}

// Upstream declares Expires and Content-Length as trailers, flushes the body, and only then sets
// them, plus an undeclared trailer through TrailerPrefix.
TEST_F(RelayTest, TrailersFollowTheBodyButNeverFramingOnes) {
  up_.Route("GET", "/t", net::Handler([](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Trailer", "Expires, Content-Length");
    w.WriteHeader(200);
    (void)w.Write("body");
    (void)w.Flush();
    w.Header().Set("Expires", "Sun, 06 Nov 1994 08:49:37 GMT");
    w.Header().Set("Content-Length", "999");
    w.Header().Set(std::string(net::TrailerPrefix) + "X-Checksum", "abc");
  }));
  auto r = ask("GET", "/t");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "body");
  // The response is chunked with no Content-Length, and the Content-Length trailer is dropped
  // because it would frame the body after the fact.
  EXPECT_TRUE(r->chunked);
  EXPECT_FALSE(r->header.Has("Content-Length"));
  EXPECT_EQ(r->trailer.Get("Expires"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(r->trailer.Get("X-Checksum"), "abc");
  EXPECT_FALSE(r->trailer.Has("Content-Length"));
}

// The metadata relay drops Set-Cookie and Cache-Control and keeps the document's Content-Type and
// ETag, while the Expires trailer still arrives after the body.
TEST_F(RelayTest, MetadataRelayKeepsOnlyTheDocumentsHeadersButAllItsTrailers) {
  up_.Route("GET", "/meta/doc", net::Handler([](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/vnd.npm.install-v1+json");
    w.Header().Set("ETag", "\"m1\"");
    w.Header().Set("Set-Cookie", "session=upstream");
    w.Header().Set("Cache-Control", "private");
    w.Header().Set("Trailer", "Expires");
    w.WriteHeader(200);
    (void)w.Write("{}");
    (void)w.Flush();
    w.Header().Set("Expires", "Sun, 06 Nov 1994 08:49:37 GMT");
  }));
  // The client asks for gzip, yet the relay asks upstream for the encoding it was given, as the
  // checks below show.
  auto r = ask("GET", "/meta/doc", "Accept-Encoding: gzip\r\nIf-None-Match: \"m0\"\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}");
  EXPECT_EQ(r->header.Get("Content-Type"), "application/vnd.npm.install-v1+json");
  EXPECT_EQ(r->header.Get("ETag"), "\"m1\"");
  EXPECT_FALSE(r->header.Has("Set-Cookie"));
  EXPECT_FALSE(r->header.Has("Cache-Control"));
  EXPECT_EQ(r->trailer.Get("Expires"), "Sun, 06 Nov 1994 08:49:37 GMT");

  // Upstream is asked for the document as the handler wants it, with the
  // client's own conditions.
  auto seen = up_.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().header.Get("Accept"), "application/json");
  EXPECT_EQ(seen.back().header.Get("Accept-Encoding"), "identity");
  EXPECT_EQ(seen.back().header.Get("If-None-Match"), "\"m0\"");
}

// For HEAD, upstream's Content-Length of 1234 passes although no body is sent, and the Trailer
// header is dropped because no trailers can follow.
TEST_F(RelayTest, HeadKeepsUpstreamsLengthAndSendsNoBody) {
  up_.Route("HEAD", "/head", net::Handler([](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Length", "1234");
    w.Header().Set("Trailer", "Expires");
    w.WriteHeader(200);
  }));
  auto r = ask("HEAD", "/head");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("Content-Length"), "1234");
  EXPECT_FALSE(r->header.Has("Trailer"));
  EXPECT_TRUE(r->body.empty());
}

// Header names are matched without regard to case ("x-forward-me" admits "X-Forward-Me"), and
// Authorization is not in the list, so it never reaches upstream.
TEST_F(RelayTest, ForwardsOnlyTheNamedRequestHeaders) {
  up_.Route("GET", "/fwd", Reply{.status = 200, .body = "x"});
  auto r = ask("GET", "/fwd", "Accept: application/json\r\nX-Forward-Me: yes\r\nAuthorization: Bearer t\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  auto seen = up_.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().header.Get("Accept"), "application/json");
  EXPECT_EQ(seen.back().header.Get("X-Forward-Me"), "yes");
  EXPECT_FALSE(seen.back().header.Has("Authorization"));

  // The file relay forwards nothing.
  up_.Route("GET", "/file", Reply{.status = 200, .body = "x"});
  // "/file" also falls under the proxy's "/file" prefix, so ProxyFile serves it and forwards no
  // client headers.
  ASSERT_TRUE(ask("GET", "/file", "Accept: application/json\r\n"));
  EXPECT_FALSE(up_.Requests().back().header.Has("Accept"));
}

TEST_F(RelayTest, FailuresAnswer502OrAbort) {
  // A body cut off by upstream aborts the relay instead of ending it.
  for (std::string_view path : {"/cut", "/file/cut", "/meta/cut"}) {
    // Upstream promises 100000 bytes and drops the connection after 5000. The client's read must
    // fail, because a cleanly ended response would pass off a truncated body as whole.
    up_.Route("GET", path, Reply{.status = 200, .body = std::string(100000, 'x'), .drop_after = 5000});
    EXPECT_FALSE(ask("GET", path)) << path << ": a cut body was framed as complete";
  }

  // Nobody listens upstream: a privileged port no test binds. A port that
  // a closed server gave back could be taken by a test running beside this
  // one before the relay reaches it.
  const std::string dead = "http://127.0.0.1:1";
  for (auto [path, body] : {std::pair{"/up", "upstream request failed\n"},
                            std::pair{"/file", "failed to fetch from upstream\n"},
                            std::pair{"/meta", "failed to fetch from upstream\n"}}) {
    // Each path gets a new server whose handler points at the dead port. Exact path matches are
    // used here, so "/up" falls through to ProxyUpstream.
    srv_->Close();
    srv_ = std::make_unique<net::Server>([this, dead](net::ResponseWriter& w, net::Request& r) {
      if (r.Path == "/file") return proxy_.ProxyFile(w, r, dead + r.Path);
      if (r.Path == "/meta") return proxy_.proxyMetadataStream(w, r, dead + r.Path, "identity");
      proxy_.ProxyUpstream(w, r, dead + r.Path, {});
    });
    ASSERT_TRUE(srv_->Listen("127.0.0.1:0"));
    ASSERT_TRUE(srv_->Start());
    auto r = ask("GET", path);
    ASSERT_TRUE(r) << path << ": " << r.error().Message();
    // An unreachable upstream gives 502 with a text that depends on the relay: ProxyUpstream says
    // "upstream request failed", and the file and metadata relays say "failed to fetch from
    // upstream".
    EXPECT_EQ(r->status, 502) << path;
    EXPECT_EQ(r->body, body) << path;
  }
}

TEST(RelayTrailerNames, OnlyEndToEndTokensPass) {
  net::Header up;
  up.Add("Connection", "X-Hop");
  // relayHopHeaders gathers the names upstream's Connection header lists, which validRelayTrailer
  // then refuses.
  auto hop = relayHopHeaders(up);
  struct Case {
    std::string name;
    bool ok;
  };
  // Only names that are valid tokens and end-to-end pass: the empty name, names with a space or
  // colon, a name listed in Connection, Te, and request, content or auth headers are all refused.
  for (const Case& c : std::initializer_list<Case>{{"Expires", true},
                                                    {"X-Checksum", true},
                                                    {"", false},
                                                    {"X-Hop", false},
                                                    {"Te", false},
                                                    {"If-Match", false},
                                                    {"Content-Type", false},
                                                    {"Www-Authenticate", false},
                                                    {"Bad Name", false},
                                                    {"Bad:Name", false}}) {
    EXPECT_EQ(validRelayTrailer(c.name, hop), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::handler
