// Routing decisions of the Router, served through an in-memory writer.
#include <gtest/gtest.h>

#include "net/router.h"

#include "base/log.h"
#include "net/server.h"
#include "net/status.h"
#include "support/http_test_client.h"
#include "support/response_recorder.h"

namespace tarnwick::net {
namespace {

using testsupport::Recorder;

// Keeps RawPath as sent and fills Path with each "%XX" turned into one byte, so "%2F" becomes "/"
// in Path but stays escaped in RawPath. A "%" without two following characters, and a "+", are
// copied unchanged.
Request makeRequest(std::string_view method, std::string_view raw_path) {
  Request r;
  r.Method = method;
  r.RawPath = raw_path;
  // Decoding as the server does, for the few escapes used below.
  std::string p;
  for (size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] == '%' && i + 2 < raw_path.size()) {
      p.push_back(static_cast<char>(std::stoi(std::string(raw_path.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      p.push_back(raw_path[i]);
    }
  }
  r.Path = p;
  return r;
}

// Serves one request synchronously into a fresh Recorder. The tests then inspect its code, body,
// sent headers and aborted flag.
Recorder serve(const Router& rt, std::string_view method, std::string_view raw_path) {
  Recorder w;
  Request r = makeRequest(method, raw_path);
  rt.ServeHTTP(w, r);
  return w;
}

// Writes its name followed by " key=value" for each path value. The body therefore shows both
// which route matched and what it captured, e.g. "a-param x=z".
Handler say(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.PathValues()) out += " " + k + "=" + v;
    (void)w.Write(out);
  };
}

// A literal segment beats "{x}", which beats "*" and "{path...}". Matching backtracks, so "/a/b/c"
// gives up the literal "/a/b" for "/a/{x}/c". Captures hold decoded text, and "*" and "{path...}"
// may span several segments.
TEST(Router, MostSpecificPatternWins) {
  Router rt;
  rt.Get("/", say("root"));
  rt.Get("/a", say("a"));
  rt.Get("/a/", say("a-slash"));
  rt.Get("/a/b", say("a-b"));
  rt.Get("/a/{x}", say("a-param"));
  rt.Get("/a/{x}/c", say("a-param-c"));
  rt.Get("/a/*", say("a-star"));
  rt.Get("/f/{path...}", say("rest"));
  rt.Get("/g/{x}/{y}", say("two"));
  rt.Get("/g/lit/{y}", say("lit"));
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/", "root"},
           {"/a", "a"},
           {"/a/", "a-slash"},
           {"/a/b", "a-b"},
           {"/a/z", "a-param x=z"},
           {"/a/z/c", "a-param-c x=z"},
           {"/a/b/c", "a-param-c x=b"},  // backtracks from the literal
           {"/a/z/d", "a-star *=z/d"},
           {"/a/%2F/c", "a-param-c x=/"},  // an escaped slash stays in its segment
           {"/a/x%2Fy", "a-param x=x/y"},
           {"/f/", "rest path="},
           {"/f/x/y%20z", "rest path=x/y z"},
           {"/f/a+b/c%2Fd", "rest path=a+b/c/d"},  // a plain segment is kept as sent
           {"/g/lit/q", "lit y=q"},
           {"/g/other/q", "two x=other y=q"},
           {"/%61", "a"},  // literals compare with the decoded segment
       }) {
    // Every case must reach a handler: a miss would show up as 404 or 405 instead of 200.
    auto w = serve(rt, "GET", c.path);
    EXPECT_EQ(w.code, 200) << c.path;
    EXPECT_EQ(w.body, c.want) << c.path;
  }
}

TEST(Router, NotFoundAndMethodNotAllowed) {
  Router rt;
  rt.Get("/x", say("get"));
  rt.Post("/x", say("post"));
  rt.Put("/y/{id}", say("put"));
  rt.Get("/y/*", say("star"));

  auto w = serve(rt, "GET", "/nope");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  // The default 404 is plain UTF-8 text marked nosniff.
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");

  w = serve(rt, "DELETE", "/x");
  EXPECT_EQ(w.code, 405);
  // HEAD is listed in Allow because a GET route exists for the path.
  EXPECT_EQ(w.sent.Get("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(w.body, "Method Not Allowed\n");

  // HEAD is answered by GET.
  EXPECT_EQ(serve(rt, "HEAD", "/x").body, "get");
  // A method missing on the most specific pattern falls to a less specific one.
  EXPECT_EQ(serve(rt, "GET", "/y/1").body, "star *=1");
  w = serve(rt, "POST", "/y/1");
  EXPECT_EQ(w.code, 405);
  EXPECT_EQ(w.sent.Get("Allow"), "GET, HEAD, PUT");
  // "{x}" needs a non-empty segment.
  EXPECT_EQ(serve(rt, "PUT", "/y/").code, 405);
}

// Mount hands its handler the prefix itself and every path under it, with the prefix removed from
// both Path and RawPath. The prefix is compared segment by segment against the decoded path:
// "/np%6D/x" matches and still strips cleanly from RawPath.
TEST(Router, MountStripsThePrefixFromBothPaths) {
  Router rt;
  std::vector<std::string> seen;
  // Path and RawPath are recorded joined by "|", so one string shows both after stripping.
  rt.Mount("/npm", [&](ResponseWriter& w, Request& r) { seen.push_back(r.Path + "|" + r.RawPath); });
  rt.Route("/sub", [](Router& s) {
    s.Get("/", say("sub-root"));
    s.Get("/{name}", say("sub-name"));
  });
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/npm/lodash", "/lodash|/lodash"},
           {"/npm", "|"},
           {"/npm/", "/|/"},
           {"/npm/@scope%2Fpkg/-/a%20b.tgz", "/@scope/pkg/-/a b.tgz|/@scope%2Fpkg/-/a%20b.tgz"},
           {"/np%6D/x", "/x|/x"},
       }) {
    seen.clear();
    serve(rt, "GET", c.path);
    ASSERT_EQ(seen.size(), 1u) << c.path;
    EXPECT_EQ(seen[0], c.want) << c.path;
  }
  seen.clear();
  // "/npmx" begins with the prefix's characters but not its segment, so it gets a 404 and the
  // mount is never called.
  EXPECT_EQ(serve(rt, "GET", "/npmx").code, 404);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(serve(rt, "GET", "/sub/").body, "sub-root");
  // Inside Route, a "/" route also answers the bare prefix without a trailing slash.
  EXPECT_EQ(serve(rt, "GET", "/sub").body, "sub-root");
  EXPECT_EQ(serve(rt, "GET", "/sub/a%2Fb").body, "sub-name name=a/b");
}

// Router middleware wraps in registration order, outermost first. A Group's own middleware runs
// inside the router's, and only for routes registered in that group.
TEST(Router, MiddlewareOrderAndGroups) {
  Router rt;
  std::string trace;
  // mark(tag) builds middleware that appends "tag>" before calling next, so the trace records the
  // order of wrapping.
  auto mark = [&](std::string tag) -> Middleware {
    return [&trace, tag](Handler next) -> Handler {
      return [&trace, tag, next](ResponseWriter& w, Request& r) {
        trace += tag + ">";
        next(w, r);
      };
    };
  };
  rt.Use(mark("outer"));
  rt.Use(mark("inner"));
  rt.Get("/plain", [&](ResponseWriter&, Request&) { trace += "h"; });
  rt.Group([&](Router& g) {
    g.Use(mark("guard"));
    g.Mount("/pkg", [&](ResponseWriter&, Request& r) { trace += "h" + r.Path; });
  });
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/plain", "outer>inner>h"},
           {"/pkg/x", "outer>inner>guard>h/x"},
           {"/missing", "outer>inner>"},  // router middleware also wraps the 404
       }) {
    trace.clear();
    serve(rt, "GET", c.path);
    EXPECT_EQ(trace, c.want) << c.path;
  }
}

// Middleware in a group sees the full request path, before the mount strips its prefix.
TEST(Router, GroupGuardsSeeTheFullPath) {
  Router rt;
  std::string guard_saw;
  rt.Group([&](Router& g) {
    g.Use([&](Handler next) -> Handler {
      return [&, next](ResponseWriter& w, Request& r) {
        guard_saw = r.Path;
        next(w, r);
      };
    });
    g.Mount("/pypi", say("pypi"));
  });
  serve(rt, "GET", "/pypi/simple/x");
  EXPECT_EQ(guard_saw, "/pypi/simple/x");
}

// Recoverer answers an exception with a 500 only while nothing has been written. Once the handler
// has written, the 200 has already been sent and the reply is aborted instead. Both cases call the
// report function, while AbortResponse passes through unreported.
TEST(Recoverer, AnswersOrAbortsAndLetsAbortThrough) {
  int reported = 0;
  Router rt;
  rt.Use(Recoverer([&](Request&, std::exception_ptr) { ++reported; }));
  rt.Get("/early", [](ResponseWriter&, Request&) { throw std::runtime_error("x"); });
  rt.Get("/late", [](ResponseWriter& w, Request&) {
    (void)w.Write("partial");
    throw std::runtime_error("x");
  });
  rt.Get("/abort", [](ResponseWriter&, Request&) { throw AbortResponse(); });

  auto w = serve(rt, "GET", "/early");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "");
  EXPECT_FALSE(w.aborted);

  w = serve(rt, "GET", "/late");
  EXPECT_EQ(w.code, 200);
  EXPECT_TRUE(w.aborted);
  // Two reports so far: one for "/early" and one for "/late".
  EXPECT_EQ(reported, 2);

  Recorder rec;
  Request r = makeRequest("GET", "/abort");
  // AbortResponse propagates out of ServeHTTP without reaching the report function, so the count
  // stays at 2.
  EXPECT_THROW(rt.ServeHTTP(rec, r), AbortResponse);
  EXPECT_EQ(reported, 2);
}

// Without a report function the exception goes to the logger, so a
// JSON-logging deployment gets a JSON line.
TEST(Recoverer, ReportsThroughTheLogger) {
  std::vector<std::string> lines;
  // The handler captures lines by reference, so the default logger is put back before the test's
  // locals go away and before any expectation runs.
  base::SetDefaultLogger(base::Logger(base::NewJSONHandler([&](std::string_view l) { lines.emplace_back(l); })));
  Router rt;
  rt.Use(Recoverer());
  rt.Get("/boom", [](ResponseWriter&, Request&) { throw std::runtime_error("index out of range"); });
  auto w = serve(rt, "GET", "/boom");
  base::SetDefaultLogger(base::Logger());
  EXPECT_EQ(w.code, 500);
  ASSERT_EQ(lines.size(), 1u);
  // The whole tail of the record is matched, which fixes both the field order and the message
  // text.
  EXPECT_NE(lines[0].find(R"("msg":"panic recovered","method":"GET","path":"/boom","error":"index out of range"})"),
            std::string::npos)
      << lines[0];
}

// The router behind a real server: what a client sees on the wire.
TEST(Router, ServedOverTheWire) {
  Router rt;
  rt.Get("/file/{name}", [](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Name", std::string(r.PathValue("name")));
    (void)w.Write("contents");
  });
  rt.Mount("/npm", [](ResponseWriter& w, Request& r) { (void)w.Write(r.Path + "|" + r.RawPath); });
  // AsHandler adapts the router for the Server. Listening on port 0 picks a free port, which
  // Port() reads back.
  Server srv(rt.AsHandler());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  srv.Start();
  auto c = testsupport::RawConn::Dial(srv.Port());
  ASSERT_TRUE(c);

  // HEAD through the GET route: the GET's header, its length, no body.
  ASSERT_TRUE(c->Send(testsupport::SimpleRequest("HEAD", "/file/a%20b")));
  // With true, as in every HEAD read in these tests, the client takes the headers and expects no
  // body. The GET's Content-Length of 8 must still be there.
  auto r = c->ReadResponse(true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("X-Name"), "a b");
  EXPECT_EQ(r->header.Get("Content-Length"), "8");

  // The next reply on the connection follows at once: no body was sent.
  ASSERT_TRUE(c->Send(testsupport::SimpleRequest("GET", "/npm/@s%2Fp/-/x.tgz")));
  // Had the HEAD reply carried a body, those bytes would be read here as the start of this reply.
  r = c->ReadResponse();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "/@s/p/-/x.tgz|/@s%2Fp/-/x.tgz");

  ASSERT_TRUE(c->Send(testsupport::SimpleRequest("GET", "/nothing/here")));
  r = c->ReadResponse();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->body, "404 page not found\n");
  srv.Close();
}

// Segments are counted on RawPath, so an escaped slash does not split one, and Path loses the
// matching decoded text. For example, "/a%2Fx/b" minus one segment is "/b" in both. Stripping all
// segments or more leaves both paths as "", not "/".
TEST(Router, StripPathSegments) {
  struct Case {
    std::string raw;
    size_t n;
    std::string want_path, want_raw;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/a/b/c", 1, "/b/c", "/b/c"},
           {"/a%2Fx/b", 1, "/b", "/b"},
           {"/a/b", 2, "", ""},
           {"/a", 5, "", ""},
       }) {
    Request r = makeRequest("GET", c.raw);
    StripPathSegments(r, c.n);
    EXPECT_EQ(r.Path, c.want_path) << c.raw;
    EXPECT_EQ(r.RawPath, c.want_raw) << c.raw;
  }
}

}  // namespace
}  // namespace tarnwick::net
