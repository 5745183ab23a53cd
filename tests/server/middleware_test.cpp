// The root middleware chain and the protocol-prefix guards, served by a real
// HTTP server on loopback.
#include "server/middleware.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "config/accesslog.h"
#include "core/requests/request_marks.h"
#include "net/router.h"
#include "net/server.h"
#include "server/server.h"
#include "server/sources.h"
#include "support/http_test_client.h"
#include "support/temp_dir.h"

namespace tarnwick::server {
namespace {

using testsupport::RawConn;

// Builds a router with request-ID, logging, recovery, active-request and context-mark layers, in
// that order. It writes access lines to a file in a temporary directory and text log lines to a
// string guarded by mu, then mounts echo handlers under three protocol prefixes.
class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    auto al = accesslog::Logger::Open((dir.path() / "access.jsonl").string());
    ASSERT_TRUE(al);
    access = std::move(*al);
    base::Logger logger(base::NewTextHandler([this](std::string_view line) {
      std::lock_guard lock(mu);
      logLines += line;
    }));
    net::Router r;
    r.Use(requestIDLayer());
    r.Use(RequestIDMiddleware());
    r.Use(loggerMiddleware(requestLogging{logger, &sources, access.get(), false}));
    // The recovery callback does nothing, and the /boom test expects the logging layer to record
    // the 500 produced here.
    r.Use(net::Recoverer([](net::Request&, std::exception_ptr) {}));
    r.Use(activeRequests());
    r.Use(markRequestContext());
    // Each protocol handler answers the path it was given and the marks it saw.
    auto echo = [](net::ResponseWriter& w, net::Request& req) {
      const base::Context& c = req.Context();
      // One letter per mark: d for a detached upstream fetch, h for HEAD, s for a streamed cache
      // miss. For example, a plain GET shows "ds".
      std::string marks = std::string(handler::detachesUpstreamFetch(c) ? "d" : "") +
                          (handler::servingHead(c) ? "h" : "") + (handler::streamsCacheMiss(c) ? "s" : "");
      w.Header().Set("X-Marks", marks);
      (void)w.Write("path=" + req.Path);
    };
    // The echoed path is what remains after the prefix, e.g. /npm/lodash gives /lodash and /npm
    // gives an empty path.
    mountProtocolHandlers(r, {{"/npm", echo}, {"/pypi", echo}, {"/composer", echo}});
    r.Get("/boom", [](net::ResponseWriter&, net::Request&) { throw std::runtime_error("boom"); });
    r.Get("/quiet", [](net::ResponseWriter&, net::Request&) {});
    // Begins a 1000-byte answer, sends 300 bytes of it and gives up, as a
    // body that fails its checks is given up on.
    auto partly = [](net::ResponseWriter& w) {
      // Content-Length promises 1000 bytes but only 300 are flushed, so a whole body can never
      // arrive.
      w.Header().Set("Content-Length", "1000");
      w.WriteHeader(200);
      (void)w.Write(std::string(300, 'x'));
      (void)w.Flush();
    };
    r.Get("/aborted", [partly](net::ResponseWriter& w, net::Request&) {
      partly(w);
      // The first route aborts through the writer and the second by throwing, and the test expects
      // both to be logged the same way.
      w.Abort();
    });
    r.Get("/thrown", [partly](net::ResponseWriter& w, net::Request&) {
      partly(w);
      throw net::AbortResponse();
    });
    srv = std::make_unique<net::Server>(r.AsHandler());
    ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
    ASSERT_TRUE(srv->Start());
  }
  void TearDown() override { srv->Close(); }

  testsupport::RawResponse send(std::string_view method, std::string_view target, std::string_view extra = "") {
    auto c = RawConn::Dial(srv->Port());
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->Send(testsupport::SimpleRequest(method, target, extra)));
    // The flag tells the reader the request was HEAD, whose reply carries no body.
    auto r = c->ReadResponse(method == "HEAD");
    EXPECT_TRUE(r);
    // On failure an empty response is returned, so later expectations fail instead of reading an
    // invalid value.
    return r ? *r : testsupport::RawResponse{};
  }

  // Closes the access logger so its lines are on disk before reading, which makes this usable only
  // once per test, after all requests.
  std::vector<std::string> accessLines() {
    (void)access->Close();
    std::ifstream in(dir.path() / "access.jsonl");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  tarnwick::testing::TempDir dir;
  std::unique_ptr<accesslog::Logger> access;
  sourceTracker sources;
  std::mutex mu;
  std::string logLines;
  std::unique_ptr<net::Server> srv;
};

TEST_F(Chain, ProtocolGuardsRefuseAmbiguousPathsAndSandboxEveryReply) {
  struct Case {
    std::string_view target;
    int status;
    std::string_view body;
  };
  // Semicolons are refused under npm and pypi but pass under composer. Encoded ? and #, dot
  // segments even when double-encoded, and "." are refused with "invalid path". "a..b" passes
  // because it is not a dot segment. Every reply, including a 400, carries sandbox and nosniff.
  for (const Case& c : std::initializer_list<Case>{
           {"/npm/lodash", 200, "path=/lodash"},
           {"/npm", 200, "path="},
           {"/npm/a..b", 200, "path=/a..b"},
           {"/npm/a;b", 400, "invalid path\n"},
           {"/pypi/simple/x%3Fy", 400, "invalid path\n"},
           {"/pypi/simple/x%23y", 400, "invalid path\n"},
           {"/composer/files/vendor/pkg;v1.zip", 200, "path=/files/vendor/pkg;v1.zip"},
           {"/npm/%2e%2e/x", 400, "invalid path\n"},
           {"/npm/%252e%252e/x", 400, "invalid path\n"},
           {"/npm/./x", 400, "invalid path\n"},
       }) {
    auto r = send("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header.Get("Content-Security-Policy"), "sandbox") << c.target;
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff") << c.target;
  }
  // Outside the prefixes nothing is sandboxed and /npmx is not npm's.
  auto r = send("GET", "/npmx");
  // /npmx does not match the /npm prefix, so the router answers 404 without the sandbox header.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header.Get("Content-Security-Policy"), "");
}

TEST_F(Chain, ContextMarksFollowMethodAndRange) {
  // d appears on every request, while both a Range header and HEAD drop s.
  EXPECT_EQ(send("GET", "/npm/x").header.Get("X-Marks"), "ds");
  EXPECT_EQ(send("GET", "/npm/x", "Range: bytes=0-1\r\n").header.Get("X-Marks"), "d");
  EXPECT_EQ(send("HEAD", "/npm/x").header.Get("X-Marks"), "dh");
}

TEST_F(Chain, RequestIDsAreEchoedAndCountUp) {
  EXPECT_EQ(send("GET", "/quiet", "X-Request-Id: abc\r\n").header.Get("X-Request-ID"), "abc");
  std::string a(send("GET", "/quiet").header.Get("X-Request-ID"));
  std::string b(send("GET", "/quiet").header.Get("X-Request-ID"));
  // Generated IDs end in a six-digit counter. Two consecutive requests share everything before it,
  // and the counter rises by one.
  ASSERT_GT(a.size(), 7u);
  EXPECT_EQ(a.substr(0, a.size() - 6), b.substr(0, b.size() - 6));
  EXPECT_EQ(std::stoi(b.substr(b.size() - 6)), std::stoi(a.substr(a.size() - 6)) + 1) << a << " " << b;
  auto lines = accessLines();
  // One access line per request, in the order sent, with the client's own ID kept.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"request_id\":\"abc\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"request_id\":\"" + a + "\""), std::string::npos) << lines[1];
}

TEST_F(Chain, AFailingHandlerIsAnswered500AndStillLogged) {
  auto r = send("GET", "/boom");
  EXPECT_EQ(r.status, 500);
  // The recovered 500 has an empty body, and the access log and text log still record it.
  EXPECT_EQ(r.body, "");
  auto lines = accessLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"status_code\":500"), std::string::npos) << lines[0];
  std::lock_guard lock(mu);
  EXPECT_NE(logLines.find("path=/boom status=500"), std::string::npos) << logLines;
}

TEST_F(Chain, QuietHandlerLogsStatus200AndNoBytesAndMetricsScrapesAreNotSources) {
  send("GET", "/quiet");
  send("GET", "/metrics");
  auto lines = accessLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"status_code\":200"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"bytes\":0"), std::string::npos) << lines[0];
  // /metrics is logged but not counted as a source.
  EXPECT_EQ(sources.Count(), 1u);
  // Both requests count toward access lines, but only /quiet counts as a source, so one source
  // with one request, reported as the text "1".
  auto top = sources.Top(0);
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top[0].Requests, "1");
}

// The client of an aborted answer saw a reset after some bytes: the log says
// so, with the bytes that went out, rather than a plain 200.
TEST_F(Chain, AnAbortedAnswerIsLoggedAsAbortedWithItsBytes) {
  for (std::string_view target : {"/aborted", "/thrown"}) {
    auto c = RawConn::Dial(srv->Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(testsupport::SimpleRequest("GET", target)));
    auto r = c->ReadResponse();
    // Either reading fails or the body arrives short; only a full 1000-byte body fails the check.
    EXPECT_FALSE(r && r->body.size() == 1000) << target << ": an aborted body arrived whole";
  }
  auto lines = accessLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    // Both abort forms log the 300 bytes that were flushed, together with the same error text.
    EXPECT_NE(line.find("\"bytes\":300,\"error\":\"http: response aborted\""), std::string::npos) << line;
  }
  std::lock_guard lock(mu);
  for (std::string_view target : {"/aborted", "/thrown"}) {
    const size_t at = logLines.find(fmt::format("path={} status=200", target));
    ASSERT_NE(at, std::string::npos) << logLines;
    // Cuts out the single text-log line for this path, up to the next newline.
    const std::string line = logLines.substr(at, logLines.find('\n', at) - at);
    EXPECT_NE(line.find("bytes=300"), std::string::npos) << line;
    EXPECT_NE(line.find("error=\"http: response aborted\""), std::string::npos) << line;
  }
}

TEST(RequestEcosystem, LabelsFromTheFirstSegment) {
  struct Case {
    std::string_view path, want;
  };
  // The first segment maps to a label, and the match is case-sensitive, so "/NPM" is "other".
  // Unknown prefixes and the empty path are also "other".
  for (const Case& c : std::initializer_list<Case>{
           {"/composer/p2/a/b.json", "packagist"},
           {"/v2/library/x/manifests/1", "oci"},
           {"/go/example/@v/list", "golang"},
           {"/gem/gems/x.gem", "rubygems"},
           {"/apk/main", "alpine"},
           {"/npm/x", "npm"},
           {"/git", "git"},
           {"/ui/", "other"},
           {"/health", "other"},
           {"/NPM/x", "other"},
           {"", "other"},
       }) {
    EXPECT_EQ(requestEcosystem(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace tarnwick::server
