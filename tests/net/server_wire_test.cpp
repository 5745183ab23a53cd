// Wire behaviour of the HTTP server against real loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <sys/socket.h>

#include "base/io.h"
#include "base/log.h"
#include "base/sync.h"
#include "net/server.h"
#include "net/status.h"
#include "support/http_test_client.h"

namespace tarnwick::net {
namespace {

using testsupport::RawConn;
using testsupport::SimpleRequest;

class ServerTest : public ::testing::Test {
 protected:
  using RawResponse = testsupport::RawResponse;
  void start(Handler h, ServerOptions o = {}) {
    srv = std::make_unique<Server>(std::move(h), o);
    ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
    srv->Start();
  }
  RawConn dial() {
    auto c = RawConn::Dial(srv->Port());
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }
  RawResponse roundTrip(std::string_view req, bool no_body = false) {
    RawConn c = dial();
    EXPECT_TRUE(c.Send(req));
    auto r = c.ReadResponse(no_body);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : RawResponse{};
  }
  void TearDown() override {
    if (srv) srv->Close();
  }
  std::unique_ptr<Server> srv;
};

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  std::mutex mu;
  std::set<std::string> peers;
  start([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      peers.insert(r.RemoteAddr);
    }
    (void)w.Write("path=" + r.Path);
  });
  RawConn c = dial();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(SimpleRequest("GET", "/n" + std::to_string(i))));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "path=/n" + std::to_string(i));
    EXPECT_EQ(r->header.Get("Connection"), "");
  }
  EXPECT_EQ(peers.size(), 1u);
}

TEST_F(ServerTest, PipelinedRequestsAnswerInOrder) {
  start([](ResponseWriter& w, Request& r) {
    auto body = base::ReadAll(*r.Body);
    (void)w.Write(r.Path + ":" + (body ? *body : "?"));
  });
  RawConn c = dial();
  ASSERT_TRUE(c.Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
                     "GET /b HTTP/1.1\r\nHost: t\r\n\r\n"
                     "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"));
  for (std::string want : {"/a:abc", "/b:", "/c:xy"}) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, want);
  }
}

TEST_F(ServerTest, FramingFollowsWhatTheHandlerDid) {
  const std::string big(100 * 1024, 'x');
  struct Case {
    std::string name;
    std::string request;
    Handler h;
    std::string want_cl;  // "" = no Content-Length header
    bool want_chunked;
    std::string want_body;
  };
  std::vector<Case> cases = {
      {"small write gets a length", SimpleRequest("GET", "/"), [](ResponseWriter& w, Request&) { (void)w.Write("hello"); },
       "5", false, "hello"},
      {"no write gets length 0", SimpleRequest("GET", "/"), [](ResponseWriter&, Request&) {}, "0", false, ""},
      {"large write is chunked", SimpleRequest("GET", "/"), [&](ResponseWriter& w, Request&) { (void)w.Write(big); }, "",
       true, big},
      {"flush makes it chunked", SimpleRequest("GET", "/"),
       [](ResponseWriter& w, Request&) {
         (void)w.Write("a");
         (void)w.Flush();
         (void)w.Write("b");
       },
       "", true, "ab"},
      {"handler length is honoured", SimpleRequest("GET", "/"),
       [&](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Length", std::to_string(big.size()));
         (void)w.Write(big.substr(0, 1000));
         (void)w.Flush();
         (void)w.Write(big.substr(1000));
       },
       std::to_string(big.size()), false, big},
      {"HEAD small write announces the length", SimpleRequest("HEAD", "/"),
       [](ResponseWriter& w, Request&) { (void)w.Write("hello"); }, "5", false, ""},
      {"HEAD without writes has no length", SimpleRequest("HEAD", "/"), [](ResponseWriter&, Request&) {}, "", false, ""},
      {"HEAD keeps the handler length", SimpleRequest("HEAD", "/"),
       [](ResponseWriter& w, Request&) { w.Header().Set("Content-Length", "1234"); }, "1234", false, ""},
      {"204 has neither length nor body", SimpleRequest("GET", "/"),
       [](ResponseWriter& w, Request&) {
         w.WriteHeader(204);
         EXPECT_TRUE(base::Is(w.Write("x").err, ErrBodyNotAllowed));
       },
       "", false, ""},
      {"304 keeps the handler length, no body", SimpleRequest("GET", "/"),
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Length", "99");
         w.WriteHeader(304);
       },
       "99", false, ""},
  };
  Handler current;
  std::mutex mu;
  start([&](ResponseWriter& w, Request& r) {
    Handler h;
    {
      std::lock_guard lk(mu);
      h = current;
    }
    h(w, r);
  });
  for (const auto& c : cases) {
    {
      std::lock_guard lk(mu);
      current = c.h;
    }
    RawConn conn = dial();
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.ReadResponse(c.request.starts_with("HEAD"));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->header.Get("Content-Length"), c.want_cl) << c.name;
    EXPECT_EQ(r->chunked, c.want_chunked) << c.name;
    EXPECT_EQ(r->body, c.want_body) << c.name;
    EXPECT_FALSE(r->header.Get("Date").empty()) << c.name;
    // The connection stays usable: the framing was right.
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_TRUE(conn.ReadResponse(c.request.starts_with("HEAD"))) << c.name;
  }
}

TEST_F(ServerTest, WritesPastDeclaredLengthFailAndShortBodiesClose) {
  start([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Length", "3");
    if (r.Path == "/long") {
      EXPECT_FALSE(w.Write("ab").err);
      EXPECT_TRUE(base::Is(w.Write("cd").err, ErrContentLength));
    } else {
      (void)w.Write("ab");
    }
  });
  RawConn c = dial();
  ASSERT_TRUE(c.Send(SimpleRequest("GET", "/short")));
  auto r = c.ReadResponse();
  EXPECT_FALSE(r) << "a short body must not read as complete";

  RawConn c2 = dial();
  ASSERT_TRUE(c2.Send(SimpleRequest("GET", "/long")));
  EXPECT_FALSE(c2.ReadResponse());
}

TEST_F(ServerTest, HTTP10WithoutLengthEndsWithTheConnection) {
  start([](ResponseWriter& w, Request&) {
    (void)w.Write("a");
    (void)w.Flush();
    (void)w.Write("b");
  });
  RawConn c = dial();
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body, "ab");
  EXPECT_EQ(r->header.Get("Connection"), "close");
}

TEST_F(ServerTest, RequestFieldsAndBodies) {
  start([](ResponseWriter& w, Request& r) {
    auto body = base::ReadAll(*r.Body);
    ASSERT_TRUE(body);
    w.Header().Set("X-Method", r.Method);
    w.Header().Set("X-Path", r.Path);
    w.Header().Set("X-Raw-Path", r.RawPath);
    w.Header().Set("X-Query", r.RawQuery);
    w.Header().Set("X-Host", r.Host);
    w.Header().Set("X-Length", std::to_string(r.ContentLength));
    w.Header().Set("X-Trailer", r.Trailer.Get("X-Sum"));
    // Every value of a repeated request field, each sent back on its own line.
    for (std::string_view v : r.Header.Values("x-multi")) w.Header().Add("X-Multi-Echo", v);
    (void)w.Write(*body);
  });
  auto r = roundTrip(
      "PUT /a%20b/c%2Fd?x=1&y=%20 HTTP/1.1\r\nHost: example.test\r\nX-Multi: 1\r\nContent-Length: 5\r\n"
      "x-multi: 2, 3\r\n\r\nhello");
  EXPECT_EQ(r.header.Values("X-Multi-Echo"), (std::vector<std::string_view>{"1", "2, 3"}));
  EXPECT_NE(r.head.find("\r\nX-Multi-Echo: 1\r\nX-Multi-Echo: 2, 3"), std::string::npos) << r.head;
  EXPECT_EQ(r.header.Get("X-Method"), "PUT");
  EXPECT_EQ(r.header.Get("X-Path"), "/a b/c/d");
  EXPECT_EQ(r.header.Get("X-Raw-Path"), "/a%20b/c%2Fd");
  EXPECT_EQ(r.header.Get("X-Query"), "x=1&y=%20");
  EXPECT_EQ(r.header.Get("X-Host"), "example.test");
  EXPECT_EQ(r.header.Get("X-Length"), "5");
  EXPECT_EQ(r.body, "hello");

  r = roundTrip(
      "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Sum: abc\r\n\r\n");
  EXPECT_EQ(r.header.Get("X-Length"), "-1");
  EXPECT_EQ(r.body, "hello, world");
  EXPECT_EQ(r.header.Get("X-Trailer"), "abc");

  r = roundTrip("GET http://other.test:8080/abs?q HTTP/1.1\r\nHost: ignored\r\n\r\n");
  EXPECT_EQ(r.header.Get("X-Path"), "/abs");
  EXPECT_EQ(r.header.Get("X-Host"), "other.test:8080");
  EXPECT_EQ(r.header.Get("X-Query"), "q");
}

TEST_F(ServerTest, LargeBodiesStreamBothWays) {
  std::string payload;
  for (int i = 0; i < 300000; ++i) payload.push_back(static_cast<char>('a' + i % 26));
  start([](ResponseWriter& w, Request& r) {
    // Echo in small reads, so request and response bodies both stream.
    char buf[1000];
    for (;;) {
      auto [n, err] = r.Body->Read(buf);
      if (n) (void)w.Write(std::string_view(buf, n));
      if (err) break;
    }
  });
  std::string chunked;
  for (size_t i = 0; i < payload.size(); i += 7000) {
    std::string part = payload.substr(i, 7000);
    chunked += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  auto r = roundTrip("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n");
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body, payload);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  start([](ResponseWriter& w, Request& r) {
    if (r.Path == "/read") (void)w.Write(*base::ReadAll(*r.Body));
    else w.WriteHeader(403);
  });
  RawConn c = dial();
  ASSERT_TRUE(c.Send("PUT /read HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.ReadResponse(true);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("ok"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");

  // Refused without reading: no 100, and the connection closes since the
  // body will never come.
  RawConn c2 = dial();
  ASSERT_TRUE(c2.Send("PUT /deny HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto r2 = c2.ReadResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 403);
  EXPECT_EQ(r2->header.Get("Connection"), "close");
}

// A body the handler never read and the client never sends does not hold
// the reply back: it is answered at once, and the connection then ends
// instead of waiting out the read limit.
TEST_F(ServerTest, AnUnsentBodyDoesNotHoldTheReplyBack) {
  ServerOptions o;
  o.ReadTimeout = std::chrono::hours(1);
  start([](ResponseWriter& w, Request& r) { (void)w.Write(r.Path); }, o);
  RawConn c = dial();
  ASSERT_TRUE(c.Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "/a");
  auto rest = c.ReadToEOF();
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(*rest, "");
}

TEST(ServerStart, ASecondStartFails) {
  Server srv([](ResponseWriter&, Request&) {});
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  ASSERT_TRUE(srv.Start());
  auto again = srv.Start();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrServerStarted));
  srv.Close();
}

TEST_F(ServerTest, UnreadBodiesAreDrainedToKeepTheConnection) {
  start([](ResponseWriter& w, Request& r) { (void)w.Write(r.Path); });
  RawConn c = dial();
  ASSERT_TRUE(c.Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody"));
  ASSERT_TRUE(c.ReadResponse());
  ASSERT_TRUE(c.Send(SimpleRequest("GET", "/b")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/b");
}

TEST_F(ServerTest, DeclaredAndUndeclaredTrailers) {
  start([](ResponseWriter& w, Request& r) {
    if (r.Path == "/declared") {
      w.Header().Set("Trailer", "X-Checksum, X-Unset");
      w.WriteHeader(200);
      (void)w.Write("data");
      w.Header().Set("X-Checksum", "c1");
      w.Header().Set("X-Not-Declared", "never sent");
    } else if (r.Path == "/prefixed-early") {
      // Set before the status and never flushed: still a trailer, so the
      // small body cannot go out with a Content-Length.
      w.Header().Set(std::string(TrailerPrefix) + "X-Early", "e0");
      (void)w.Write("data");
      w.Header().Set(std::string(TrailerPrefix) + "X-Early", "e1");
    } else {
      (void)w.Write("data");
      (void)w.Flush();
      w.Header().Set(std::string(TrailerPrefix) + "X-Late", "l1");
    }
  });
  auto r = roundTrip(SimpleRequest("GET", "/declared"));
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.header.Get("Trailer"), "X-Checksum, X-Unset");
  EXPECT_EQ(r.body, "data");
  EXPECT_EQ(r.trailer.Get("X-Checksum"), "c1");
  EXPECT_FALSE(r.trailer.Has("X-Unset"));
  EXPECT_FALSE(r.trailer.Has("X-Not-Declared"));

  r = roundTrip(SimpleRequest("GET", "/late"));
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.trailer.Get("X-Late"), "l1");
  EXPECT_FALSE(r.header.Has("Trailer:X-Late"));

  r = roundTrip(SimpleRequest("GET", "/prefixed-early"));
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body, "data");
  EXPECT_EQ(r.trailer.Get("X-Early"), "e1");
  EXPECT_FALSE(r.header.Has("Trailer:X-Early"));
}

TEST_F(ServerTest, HeaderValuesCannotSplitTheResponse) {
  start([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Evil", "a\r\nSet-Cookie: x=1");
    w.Header().Set("Bad Name", "v");
  });
  auto r = roundTrip(SimpleRequest("GET", "/"));
  EXPECT_EQ(r.header.Get("X-Evil"), "a  Set-Cookie: x=1");
  EXPECT_FALSE(r.header.Has("Set-Cookie"));
  EXPECT_FALSE(r.head.find("Bad Name") != std::string::npos);
}

// Whatever was sent before, an abandoned reply ends in a reset: a client
// reading to the end sees an error, never a clean end it could take for a
// complete (if short) body.
TEST_F(ServerTest, AbortResetsTheConnection) {
  start([](ResponseWriter& w, Request& r) {
    if (r.Path.starts_with("/length")) w.Header().Set("Content-Length", "100");
    (void)w.Write("partial");
    if (!r.Path.ends_with("/unflushed")) (void)w.Flush();
    if (r.Path.ends_with("/throw")) throw AbortResponse();
    if (r.Path.ends_with("/error")) throw std::runtime_error("late failure");
    w.Abort();
    EXPECT_TRUE(base::Is(w.Write("more").err, ErrAborted)) << r.Path;
    EXPECT_TRUE(base::Is(base::ErrorOf(w.Flush()), ErrAborted)) << r.Path;
  });
  for (std::string path : {"/length/abort", "/length/throw", "/length/unflushed", "/chunked/abort",
                           "/chunked/throw", "/chunked/error", "/chunked/unflushed"}) {
    RawConn c = dial();
    ASSERT_TRUE(c.Send(SimpleRequest("GET", path)));
    auto rest = c.ReadToEOF();
    EXPECT_FALSE(rest) << path << " ended cleanly after " << fmt::format("{:?}", rest ? *rest : "");
  }
}

TEST_F(ServerTest, ExceptionsBecome500OrAnAbort) {
  // Reported through the process's logger, so a JSON-logging deployment
  // gets JSON lines only.
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetDefaultLogger(base::Logger(base::NewJSONHandler([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  })));
  start([](ResponseWriter& w, Request& r) {
    if (r.Path == "/late") {
      (void)w.Write("x");
      (void)w.Flush();
    }
    throw std::runtime_error("boom");
  });
  auto r = roundTrip(SimpleRequest("GET", "/early"));
  EXPECT_EQ(r.status, 500);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("{")) << lines[0];
    EXPECT_NE(lines[0].find("http: panic serving 127.0.0.1:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"error\":\"boom\""), std::string::npos) << lines[0];
  }
  base::SetDefaultLogger(base::Logger());

  RawConn c = dial();
  ASSERT_TRUE(c.Send(SimpleRequest("GET", "/late")));
  EXPECT_FALSE(c.ReadResponse());
}

TEST_F(ServerTest, ClientHangUpCancelsTheRequestContext) {
  base::Event entered, cancelled;
  start([&](ResponseWriter&, Request& r) {
    entered.Set();
    // Bounded so a broken watcher fails the test instead of hanging it.
    if (r.Context().WaitFor(std::chrono::seconds(10))) cancelled.Set();
  });
  RawConn c = dial();
  ASSERT_TRUE(c.Send(SimpleRequest("GET", "/slow")));
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  c.Close();
  EXPECT_TRUE(cancelled.WaitFor(std::chrono::seconds(10)));
  srv->Close();
}

TEST_F(ServerTest, ContextEndsWhenTheHandlerReturnsAndCarriesBaseValues) {
  static const base::ContextKey<std::string> kKey;
  ServerOptions o;
  o.BaseContext = base::WithValue(base::Context(), kKey, std::string("v"));
  base::Context seen;
  start(
      [&](ResponseWriter&, Request& r) {
        const std::string* v = r.Context().Value(kKey);
        EXPECT_TRUE(v && *v == "v");
        EXPECT_FALSE(r.Context().IsDone());
        seen = r.Context();
      },
      o);
  roundTrip(SimpleRequest("GET", "/"));
  EXPECT_TRUE(seen.IsDone());
}

// The context is made when first asked for; a copy of the request, taken
// before or after that, carries it beyond the handler, done, with the base
// context's values: it never points back into the finished request.
TEST_F(ServerTest, ACopyOfTheRequestKeepsItsContextAfterTheHandler) {
  static const base::ContextKey<std::string> kKey;
  ServerOptions o;
  o.BaseContext = base::WithValue(base::Context(), kKey, std::string("v"));
  std::optional<Request> before, after;
  start(
      [&](ResponseWriter&, Request& r) {
        before.emplace(r);  // nothing has asked for the context yet
        EXPECT_FALSE(r.Context().IsDone());
        after.emplace(r);
      },
      o);
  roundTrip(SimpleRequest("GET", "/"));
  roundTrip(SimpleRequest("GET", "/"));  // the request object serves again
  for (auto* copy : {&*before, &*after}) {
    EXPECT_TRUE(copy->Context().IsDone());
    const std::string* v = copy->Context().Value(kKey);
    EXPECT_TRUE(v && *v == "v");
  }
}

TEST_F(ServerTest, IdleAndReadTimeoutsCloseTheConnection) {
  ServerOptions o;
  o.IdleTimeout = std::chrono::milliseconds(200);
  o.ReadTimeout = std::chrono::milliseconds(200);
  start([](ResponseWriter& w, Request& r) { (void)base::ReadAll(*r.Body); }, o);
  {
    RawConn c = dial();  // never sends anything
    auto rest = c.ReadToEOF();
    ASSERT_TRUE(rest) << rest.error().Message();
    EXPECT_EQ(*rest, "");
  }
  {
    RawConn c = dial();  // an unfinished header
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n"));
    auto rest = c.ReadToEOF();
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "");
  }
  {
    RawConn c = dial();  // a body that never arrives
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
    auto rest = c.ReadToEOF();
    ASSERT_TRUE(rest);
  }
}

// Zero limits mean none (and an idle limit of zero falls back to the read
// limit): a body that comes in pieces and a later request on the kept
// connection are both served.
TEST_F(ServerTest, ZeroTimeoutsMeanNoLimit) {
  ServerOptions o;
  o.ReadTimeout = base::Duration::zero();
  o.IdleTimeout = base::Duration::zero();
  base::Event first_piece;
  start(
      [&](ResponseWriter& w, Request& r) {
        std::string got;
        char buf[16];
        for (;;) {
          auto [n, err] = r.Body->Read(buf);
          got.append(buf, n);
          if (n > 0) first_piece.Set();
          if (err) break;
        }
        (void)w.Write(got);
      },
      o);
  RawConn c = dial();
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab"));
  ASSERT_TRUE(first_piece.WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(c.Send("cd"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "abcd");
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nz"));
  r = c.ReadResponse();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "z");
}

TEST_F(ServerTest, WriteTimeoutFailsWritesToAClientThatDoesNotRead) {
  ServerOptions o;
  o.WriteTimeout = std::chrono::milliseconds(200);
  base::Event failed;
  start(
      [&](ResponseWriter& w, Request&) {
        std::string chunk(1 << 20, 'z');
        for (int i = 0; i < 1000; ++i) {
          if (w.Write(chunk).err) {
            failed.Set();
            return;
          }
        }
      },
      o);
  RawConn c = dial();
  int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c.Send(SimpleRequest("GET", "/")));
  EXPECT_TRUE(failed.WaitFor(std::chrono::seconds(10)));
  srv->Close();
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForRequests) {
  base::Event entered, release;
  start([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/slow") {
      entered.Set();
      release.Wait();
    }
    (void)w.Write("done");
  });
  RawConn idle = dial();
  ASSERT_TRUE(idle.Send(SimpleRequest("GET", "/fast")));
  ASSERT_TRUE(idle.ReadResponse());

  RawConn busy = dial();
  ASSERT_TRUE(busy.Send(SimpleRequest("GET", "/slow")));
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));

  std::atomic<bool> returned{false};
  base::Error shutdown_err = base::Error::New("not returned");
  std::thread t([&] {
    shutdown_err = base::ErrorOf(srv->Shutdown());
    returned = true;
  });
  // The idle connection is closed at once; the busy one is still served.
  auto rest = idle.ReadToEOF();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
  EXPECT_FALSE(returned.load());

  release.Set();
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  t.join();
  EXPECT_FALSE(shutdown_err) << shutdown_err.Message();
  EXPECT_EQ(srv->OpenConnections(), 0u);
}

// A kept-alive connection whose next request arrives just as shutdown starts:
// the request is either answered in full or not run at all (the client sees
// the idle connection close and may retry). A handler that runs with nobody
// left to hear its reply would do its work twice once the client retries.
// The reply says "Connection: close" unless it was committed before shutdown
// began; either way the connection ends after it.
TEST(ServerShutdown, RequestRacingShutdownOnAnIdleConnection) {
  for (int i = 0; i < 200; ++i) {
    std::atomic<int> ran{0};
    Server srv([&](ResponseWriter& w, Request& r) {
      if (r.Path == "/second") ++ran;
      (void)w.Write(r.Path);
    });
    ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
    srv.Start();
    auto c = testsupport::RawConn::Dial(srv.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(SimpleRequest("GET", "/first")));
    ASSERT_TRUE(c->ReadResponse());

    base::Event go;
    std::thread sender([&] {
      go.Wait();
      (void)c->Send(SimpleRequest("GET", "/second"));
    });
    go.Set();
    base::Error err = base::ErrorOf(srv.Shutdown());
    sender.join();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(srv.OpenConnections(), 0u);

    auto rest = c->ReadToEOF();
    int answered = 0;
    if (rest && !rest->empty()) {
      answered = 1;
      EXPECT_TRUE(rest->starts_with("HTTP/1.1 200 OK\r\n")) << i;
      EXPECT_TRUE(rest->ends_with("\r\n\r\n/second")) << i;
    }
    EXPECT_EQ(ran.load(), answered) << "iteration " << i << ": the handler ran " << ran.load()
                                    << " times, the client got " << answered << " replies";
    srv.Close();
  }
}

// Connections that arrive while shutdown starts are closed too: one the
// accept loop took just before must not be left waiting for a request, or
// shutdown (and Close, which has no deadline) would wait for it. Without an
// idle limit nothing else would ever close it.
TEST(ServerShutdown, ConnectionAcceptedAsShutdownStartsIsClosed) {
  ServerOptions o;
  o.IdleTimeout = std::chrono::seconds(-1);
  for (int i = 0; i < 100; ++i) {
    Server srv([](ResponseWriter&, Request&) {}, o);
    ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
    srv.Start();
    base::Event first;
    std::vector<RawConn> conns;  // kept open: the server must be the one to close them
    std::thread dialer([&] {
      for (int k = 0; k < 20; ++k) {
        auto c = RawConn::Dial(srv.Port());
        first.Set();
        if (!c) break;  // refused once the listener is gone
        conns.push_back(std::move(*c));
      }
    });
    first.Wait();
    // Bounded only so that a stranded connection fails the test.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
    base::Error err = base::ErrorOf(srv.Shutdown(ctx));
    cancel();
    dialer.join();
    ASSERT_FALSE(err) << "iteration " << i << ": " << err.Message() << ", " << srv.OpenConnections()
                      << " connections still open";
    srv.Close();
  }
}

// The same moment met on purpose: the connection taken is closed by what
// owns it, once. A second close of its number would take whatever the
// process had opened under that number meanwhile.
TEST(ServerShutdown, ConnectionAcceptedAsShutdownStartsIsClosedOnce) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetDefaultLogger(base::Logger(base::NewJSONHandler([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  })));
  Server* server = nullptr;
  ServerOptions o;
  o.IdleTimeout = std::chrono::seconds(-1);
  o.OnAcceptForTest = [&] {
    // Begins shutting down and returns at once, its context being over.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel();
    (void)server->Shutdown(ctx);
  };
  Server srv([](ResponseWriter&, Request&) {}, o);
  server = &srv;
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  srv.Start();
  auto c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->Closed());
  srv.Close();
  base::SetDefaultLogger(base::Logger());
  for (const std::string& line : lines) {
    if (line.find("\"level\":\"ERROR\"") != std::string::npos) ADD_FAILURE() << line;
  }
}

TEST_F(ServerTest, ShutdownGivesUpWhenItsContextEnds) {
  base::Event entered, release;
  start([&](ResponseWriter&, Request&) {
    entered.Set();
    release.Wait();
  });
  RawConn busy = dial();
  ASSERT_TRUE(busy.Send(SimpleRequest("GET", "/")));
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_TRUE(base::Is(base::ErrorOf(srv->Shutdown(ctx)), base::ErrCanceled));
  release.Set();
  srv->Close();  // the handler is done with the events before they go
}

// A connection in the middle of a request holds its place at the cap; once
// answered, and idle, it gives it up to the client waiting.
TEST_F(ServerTest, ConnectionCapHoldsBackNewConnections) {
  ServerOptions o;
  o.MaxConns = 1;
  std::atomic<int> hits{0};
  base::Event entered, release;
  start(
      [&](ResponseWriter& w, Request&) {
        if (++hits == 1) {
          entered.Set();
          release.Wait();
        }
        (void)w.Write("done");
      },
      o);
  RawConn first = dial();
  ASSERT_TRUE(first.Send(SimpleRequest("GET", "/")));
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  RawConn second = dial();  // accepted by the kernel, not yet by the server
  ASSERT_TRUE(second.Send(SimpleRequest("GET", "/")));
  EXPECT_EQ(srv->OpenConnections(), 1u);
  EXPECT_EQ(hits.load(), 1);
  release.Set();
  auto r1 = first.ReadResponse();
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(r1->body, "done");
  auto r2 = second.ReadResponse();
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r2->body, "done");
  EXPECT_EQ(hits.load(), 2);
  EXPECT_TRUE(first.Closed());
}

// A burst of requests whose handlers all block until the last of them has
// arrived: it completes only if blocked handlers hold up nothing but their
// own connections.
struct BlockedBurst {
  explicit BlockedBurst(int cores_times)
      : n(cores_times * static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 1) {}

  Handler handler() {
    return [this](ResponseWriter& w, Request&) {
      if (inside.fetch_add(1) + 1 == n) all_in.Set();
      // Bounded, so a server that cannot get there fails rather than hangs.
      (void)w.Write(all_in.WaitFor(std::chrono::seconds(30)) ? "released" : "stuck");
    };
  }

  void run(uint16_t port) {
    std::vector<RawConn> conns;
    for (int i = 0; i < n; ++i) {
      auto c = RawConn::Dial(port);
      ASSERT_TRUE(c) << c.error().Message();
      conns.push_back(std::move(*c));
      ASSERT_TRUE(conns.back().Send(SimpleRequest("GET", "/")));
    }
    for (auto& c : conns) {
      auto r = c.ReadResponse();
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->body, "released");
    }
  }

  const int n;
  std::atomic<int> inside{0};
  base::Event all_in;
};

// More requests than there are cores are all inside their handlers at once,
// and none is let go before the last has arrived.
TEST_F(ServerTest, BlockedHandlersDoNotHoldUpOtherConnections) {
  BlockedBurst burst(4);
  start(burst.handler());
  burst.run(srv->Port());
}

// Workers added for a burst of blocked handlers leave again once it is
// over, some of them just as the server closes: closing waits until they
// are gone, so none of them outlives the server.
TEST(ServerClose, WaitsForWorkersLeavingAfterABurst) {
  for (int i = 0; i < 30; ++i) {
    BlockedBurst burst(2);
    auto srv = std::make_unique<Server>(burst.handler());
    ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
    srv->Start();
    burst.run(srv->Port());
    srv.reset();
  }
}

// A kept-alive connection waiting for its next request costs no thread.
TEST_F(ServerTest, IdleKeptAliveConnectionsHoldNoThread) {
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  ASSERT_EQ(roundTrip(SimpleRequest("GET", "/")).status, 200);
  const size_t before = threads();
  std::vector<RawConn> conns;
  for (int i = 0; i < 200; ++i) {
    conns.push_back(dial());
    ASSERT_TRUE(conns.back().Send(SimpleRequest("GET", "/")));
    auto r = conns.back().ReadResponse();
    ASSERT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(srv->OpenConnections(), 200u);
  EXPECT_LT(threads(), before + 20);
  // And each of them still answers.
  for (auto& c : conns) {
    ASSERT_TRUE(c.Send(SimpleRequest("GET", "/again")));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "ok");
  }
}

// A head that is still arriving waits parked too: slow clients sending
// their headers a piece at a time pin neither a thread each nor more than
// their bytes.
TEST_F(ServerTest, HeadsStillArrivingHoldNoThread) {
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  start([](ResponseWriter& w, Request& r) { (void)w.Write(r.Header.Get("X-Slow")); });
  ASSERT_EQ(roundTrip(SimpleRequest("GET", "/")).status, 200);
  const size_t before = threads();
  std::vector<RawConn> conns;
  for (int i = 0; i < 200; ++i) {
    conns.push_back(dial());
    ASSERT_TRUE(conns.back().Send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: a"));
  }
  // Served behind the unfinished heads (and kept open, so the count below
  // does not race with its close).
  RawConn probe = dial();
  ASSERT_TRUE(probe.Send(SimpleRequest("GET", "/")));
  auto pr = probe.ReadResponse();
  ASSERT_TRUE(pr) << pr.error().Message();
  EXPECT_EQ(srv->OpenConnections(), 201u);
  EXPECT_LT(threads(), before + 20);
  for (auto& c : conns) {
    ASSERT_TRUE(c.Send("bc\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "abc");
  }
}

TEST_F(ServerTest, BadInputIsRefusedNotCrashed) {
  ServerOptions o;
  o.MaxHeaderBytes = 4096;
  start([](ResponseWriter& w, Request& r) { (void)base::ReadAll(*r.Body); }, o);
  struct Case {
    std::string name;
    std::string input;
    int want;  // the status, or 0 for any refusal: an error status or a closed connection
  };
  std::vector<Case> cases = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", 0},
      {"unsupported version", "GET / HTTP/2.1\r\nHost: t\r\n\r\n", 505},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"relative target", "GET foo HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: t\r\nNoColon\r\n\r\n", 400},
      {"oversized header", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      {"oversized request line", "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", 431},
      {"bad content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\nContent-Length: 1\r\n\r\na", 417},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 0},
      {"chunk size overflow",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nabc\r\n0\r\n\r\n", 0},
      {"missing chunk CRLF", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXX0\r\n\r\n", 0},
      {"binary noise", std::string("\x00\x01\x02\xff\r\n\r\n", 8), 400},
      // Framing a proxy in front might read differently: refused, never guessed.
      {"coding other than chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"a coding under chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"signed length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: +3\r\n\r\nabc", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : t\r\n\r\n", 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: t\r\nX-A: a\0b\r\n\r\n", 38), 400},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: t\n\n", 0},
  };
  for (const auto& c : cases) {
    RawConn conn = dial();
    ASSERT_TRUE(conn.Send(c.input)) << c.name;
    auto r = conn.ReadResponse();
    if (c.want != 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->status, c.want) << c.name;
      EXPECT_EQ(r->header.Get("Connection"), "close") << c.name;
    } else if (r) {
      // A handler may have answered before the body turned out bad; the
      // connection must not survive it.
      if (r->status < 400) {
        EXPECT_TRUE(conn.Closed()) << c.name;
      }
    }
  }
  // Still serving.
  auto r = roundTrip(SimpleRequest("GET", "/"));
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace tarnwick::net

namespace tarnwick::net {
namespace {

TEST(ServerClose, CancelsRequestsInFlight) {
  base::Event entered, cancelled;
  Server srv([&](ResponseWriter&, Request& r) {
    entered.Set();
    if (r.Context().WaitFor(std::chrono::seconds(10))) cancelled.Set();
  });
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  srv.Start();
  auto c = testsupport::RawConn::Dial(srv.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(testsupport::SimpleRequest("GET", "/")));
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  srv.Close();  // returns only once the handler has
  EXPECT_TRUE(cancelled.IsSet());
  EXPECT_TRUE(c->Closed());
}

}  // namespace
}  // namespace tarnwick::net
