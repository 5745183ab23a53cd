// Serving artifacts on the wire: a loopback server answers each request
// with ServeArtifactRequest of a result the test builds, and a raw client
// reads exactly what was sent, including a reset instead of a clean end.
#include "core/artifacts/serve.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/io.h"
#include "core/client/errors.h"
#include "core/metadata/metadata.h"
#include "core/policy/package_routes.h"
#include "net/server.h"
#include "support/http_test_client.h"

namespace tarnwick::handler {
namespace {

using testsupport::RawConn;
using testsupport::RawResponse;

// Ten distinct bytes, so each range's body shows exactly which offsets went out: on this value
// "bytes=-3" must yield "789" and "bytes=5-" must yield "56789".
constexpr std::string_view kTen = "0123456789";
// The cases expect this digest to appear on the wire as the ETag "\"abc\"", and an empty digest to
// send no ETag at all.
constexpr std::string_view kDigest = "sha256:abc";

// Hands out its bytes and then EOF, whatever its declared size says; never
// seeks.
class plainReader final : public base::ReadCloser {
 public:
  // Only Read and Close are passed through to the wrapped string reader. "GET of a plain stream"
  // expects a reader like this to get its declared Content-Length but no Accept-Ranges, and to
  // have its Range header ignored.
  explicit plainReader(std::string s) : r_(base::NewStringReader(std::move(s))) {}
  base::IOResult Read(std::span<char> buf) override { return r_->Read(buf); }
  base::Status Close() override { return r_->Close(); }

 private:
  base::ReadCloserPtr r_;
};

// Seeks only to fail.
class unseekableSeeker final : public base::ReadCloser, public base::Seeker {
 public:
  // Answers EOF at once with no bytes. The 500 case needs no body, only a failing Seek.
  base::IOResult Read(std::span<char>) override { return {0, base::ErrEOF}; }
  base::Status Close() override { return base::Ok(); }
  // Every seek fails. For a Range request, the failed-seek case expects this to become a
  // plain-text 500 with no ETag or Accept-Ranges.
  base::Result<int64_t> Seek(int64_t, base::Whence) override { return base::Fail("disk on fire"); }
};

// size is the declared size that goes into the artifact record, independent of what the reader
// holds. The cases rely on this: -1 for an unknown size, a wrong size for short or long bodies,
// and a null reader for answers built from the record alone or from a redirect.
CacheResult result(base::ReadCloserPtr r, int64_t size, std::string_view digest = kDigest,
                   std::string_view mediaType = "application/octet-stream") {
  CacheResult res;
  res.Reader = std::move(r);
  res.Artifact = artifacts::Artifact{"pkg:npm/x@1.0.0", std::string(digest), size, "x-1.0.0.tgz",
                                     std::string(mediaType)};
  return res;
}

// Keeps one loopback server for the whole test and swaps its handler between cases, so each case
// states only what the served result looks like.
class ServeTest : public ::testing::Test {
 protected:
  using handler = std::function<void(net::ResponseWriter&, net::Request&)>;

  void SetUp() override {
    srv_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) {
      // An aborted reply reaches the client before its handler has
      // returned, so the next case may already be installing its own.
      handler h;
      {
        std::lock_guard lk(mu_);
        // Copying the handler lets it run at the call below without holding mu_, so a case's
        // handle() never waits on a reply that is still being written.
        h = handle_;
      }
      h(w, r);
    });
    ASSERT_TRUE(srv_->Listen("127.0.0.1:0"));
    ASSERT_TRUE(srv_->Start());
  }
  void TearDown() override { srv_->Close(); }

  // Serves make() for every request.
  void serving(std::function<CacheResult()> make) {
    // make() is called again for each request, so every request reads from a fresh reader rather
    // than one already drained by an earlier reply.
    handle([make = std::move(make)](net::ResponseWriter& w, net::Request& r) {
      ServeArtifactRequest(w, &r, make());
    });
  }
  void handle(handler h) {
    std::lock_guard lk(mu_);
    handle_ = std::move(h);
  }
  // Dials a new connection for each question, so no case sees what an earlier reply left on a
  // socket. HEAD tells ReadResponse not to wait for the body that Content-Length announces.
  base::Result<RawResponse> ask(std::string_view method, std::string_view extra = "") {
    auto c = RawConn::Dial(srv_->Port());
    if (!c) return base::Fail(c.error());
    // The connection is held in the fixture until the next ask replaces it.
    conn_ = std::make_unique<RawConn>(std::move(*c));
    if (auto s = conn_->Send(testsupport::SimpleRequest(method, "/a", extra)); !s) return base::Fail(s.error());
    return conn_->ReadResponse(method == "HEAD");
  }

  std::mutex mu_;
  handler handle_;
  std::unique_ptr<net::Server> srv_;
  std::unique_ptr<RawConn> conn_;
};

TEST_F(ServeTest, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string contentRange;  // "" when none is sent
    std::string body;
  };
  const std::string all(kTen);
  for (const Case& c : std::initializer_list<Case>{
           {"bytes=0-0", 206, "bytes 0-0/10", "0"},
           {"bytes=5-", 206, "bytes 5-9/10", "56789"},
           {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
           {"bytes=-3", 206, "bytes 7-9/10", "789"},
           {"bytes=-20", 206, "bytes 0-9/10", all},
           {"BYTES=0-1", 206, "bytes 0-1/10", "01"},
           {" bytes = 2-3 ", 206, "bytes 2-3/10", "23"},
           {"bytes=10-", 416, "bytes */10", ""},
           {"bytes=10-20", 416, "bytes */10", ""},
           {"bytes=-0", 416, "bytes */10", ""},
           // Not understood: the whole body.
           {"bytes=5-3", 200, "", all},
           {"bytes=0-1,4-5", 200, "", all},
           {"items=0-5", 200, "", all},
           {"bytes=a-5", 200, "", all},
           {"bytes=+1-5", 200, "", all},
           {"bytes=1 - 5", 200, "", all},
           {"bytes0-5", 200, "", all},
           {"bytes=99999999999999999999-", 200, "", all},
       }) {
    // Installed again for each case, so each request gets a new reader of the ten bytes.
    serving([] { return result(base::NewStringReader(std::string(kTen)), 10); });
    auto r = ask("GET", "Range: " + c.range + "\r\n");
    ASSERT_TRUE(r) << c.range << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.range;
    EXPECT_EQ(r->header.Get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(r->body, c.body) << c.range;
    // The length must match the bytes actually sent: 0 for a 416, and the slice length for a 206.
    EXPECT_EQ(r->header.Get("Content-Length"), std::to_string(c.body.size())) << c.range;
    EXPECT_EQ(r->header.Get("Accept-Ranges"), "bytes") << c.range;
    EXPECT_EQ(r->header.Get("ETag"), "\"abc\"") << c.range;
    EXPECT_EQ(r->header.Get("Content-Type"), "application/octet-stream") << c.range;
  }
}

TEST_F(ServeTest, RangesOnAnEmptyArtifactAreUnsatisfiable) {
  serving([] { return result(base::NewStringReader(""), 0); });
  auto r = ask("GET", "Range: bytes=0-\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 416);
  EXPECT_EQ(r->header.Get("Content-Range"), "bytes */0");
  EXPECT_EQ(r->header.Get("Content-Length"), "0");
}

// Every case sends "Range: bytes=1-2", and the If-Range headers decide the outcome. Only a single
// strong tag equal to the ETag keeps the 206. A different tag, a weak tag, a date, a repeated
// header or a missing digest all fall back to the full 200. "two ranges" repeats the Range header
// itself, which also gives 200.
TEST_F(ServeTest, IfRangeHonoursOnlyTheSameStrongTag) {
  struct Case {
    std::string name;
    std::string digest;
    std::string headers;
    int status;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"equal tag", std::string(kDigest), "If-Range: \"abc\"\r\n", 206},
           {"equal tag, spaces", std::string(kDigest), "If-Range:   \"abc\"  \r\n", 206},
           {"other tag", std::string(kDigest), "If-Range: \"abd\"\r\n", 200},
           {"weak tag", std::string(kDigest), "If-Range: W/\"abc\"\r\n", 200},
           {"date", std::string(kDigest), "If-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 200},
           {"two lines", std::string(kDigest), "If-Range: \"abc\"\r\nIf-Range: \"abc\"\r\n", 200},
           {"no digest", "", "If-Range: \"abc\"\r\n", 200},
           {"two ranges", std::string(kDigest), "Range: bytes=1-2\r\n", 200},
       }) {
    // The digest is copied into the handler, because the handler stays installed after this
    // iteration's case is gone.
    serving([d = c.digest] { return result(base::NewStringReader(std::string(kTen)), 10, d); });
    auto r = ask("GET", "Range: bytes=1-2\r\n" + c.headers);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.name;
    // A 206 for bytes 1-2 of "0123456789" carries "12".
    EXPECT_EQ(r->body, c.status == 206 ? "12" : std::string(kTen)) << c.name;
  }
}

// Every request carries "Range: bytes=0-1", yet every case expects 200. Content-Length comes from
// the declared size and is left out when that size is -1. Accept-Ranges appears only for a reader
// that seeks, or for a record-only answer marked rangeable.
TEST_F(ServeTest, HeadAndLengths) {
  struct Case {
    std::string name;
    std::string method;
    std::function<CacheResult()> make;
    std::string contentLength;  // "" when none is sent
    std::string acceptRanges;
  };
  for (const Case& c : std::vector<Case>{
           {"HEAD with a size", "HEAD", [] { return result(base::NewStringReader(std::string(kTen)), 10); }, "10",
            "bytes"},
           {"HEAD of an empty artifact", "HEAD", [] { return result(base::NewStringReader(""), 0); }, "0", "bytes"},
           {"HEAD from the record alone, seekable storage", "HEAD",
            [] {
              // With no reader, the HEAD is answered from the record, and rangeable alone decides
              // whether Accept-Ranges is offered.
              CacheResult r = result(nullptr, 10);
              r.rangeable = true;
              return r;
            },
            "10", "bytes"},
           {"HEAD from the record alone", "HEAD", [] { return result(nullptr, 10); }, "10", ""},
           {"unknown size", "HEAD", [] { return result(base::NewStringReader(std::string(kTen)), -1); }, "", ""},
           {"GET of a plain stream", "GET", [] { return result(std::make_unique<plainReader>("0123456789"), 10); },
            "10", ""},
       }) {
    serving(c.make);
    auto r = ask(c.method, "Range: bytes=0-1\r\n");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(r->header.Get("Content-Length"), c.contentLength) << c.name;
    EXPECT_EQ(r->header.Get("Accept-Ranges"), c.acceptRanges) << c.name;
  }
}

// Without a size, the reply can offer no length and no ranges, so it falls back to chunked
// framing. Without a digest, it also carries no ETag.
TEST_F(ServeTest, UnknownSizeStreamsTheWholeBodyWithoutLengthOrRanges) {
  serving([] { return result(base::NewStringReader(std::string(kTen)), -1, ""); });
  auto r = ask("GET", "Range: bytes=0-1\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kTen);
  EXPECT_FALSE(r->header.Has("Accept-Ranges"));
  EXPECT_FALSE(r->header.Has("ETag"));
  EXPECT_TRUE(r->chunked);
}

// The redirect is sent with a null reader. The ETag follows the digest exactly as it does for a
// 200, and no Content-Type is sent since the reply has no body of its own.
TEST_F(ServeTest, RedirectsCarryTheTagAndNoBody) {
  for (std::string digest : {std::string(kDigest), std::string()}) {
    serving([digest] {
      CacheResult r = result(nullptr, 10, digest);
      r.RedirectURL = "https://bucket.example/x?sig=1";
      return r;
    });
    auto r = ask("GET");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->header.Get("Location"), "https://bucket.example/x?sig=1");
    EXPECT_EQ(r->header.Get("ETag"), digest.empty() ? "" : "\"abc\"");
    EXPECT_FALSE(r->header.Has("Content-Type"));
  }
}

// The declared size is 10 but the reader yields 9 or 11 bytes. Here, bytes 2-7 need six bytes
// after the seek, yet "0123" holds only "23". Either way, the client must see a broken reply, not
// one that ReadResponse accepts as complete.
TEST_F(ServeTest, ShortOrLongBodiesAbortTheConnection) {
  struct Case {
    std::string name;
    std::string body;
    int64_t size;
    std::string extra;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"one byte short", "012345678", 10, ""},
           {"one byte long", "0123456789A", 10, ""},
           {"range copy short", "0123", 10, "Range: bytes=2-7\r\n"},
       }) {
    // The range case needs a reader that seeks but runs dry.
    serving([c] { return result(base::NewStringReader(c.body), c.size); });
    auto conn = RawConn::Dial(srv_->Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(testsupport::SimpleRequest("GET", "/a", c.extra)));
    auto r = conn->ReadResponse();
    EXPECT_FALSE(r) << c.name << ": a cut body was framed as complete";
  }
}

TEST_F(ServeTest, AFailedSeekAnswers500WithoutTheCacheHeaders) {
  serving([] { return result(std::make_unique<unseekableSeeker>(), 10); });
  auto r = ask("GET", "Range: bytes=2-3\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "failed to seek cached artifact\n");
  EXPECT_FALSE(r->header.Has("ETag"));
  EXPECT_FALSE(r->header.Has("Accept-Ranges"));
  EXPECT_EQ(r->header.Get("Content-Type"), "text/plain; charset=utf-8");
}

// A throwaway Proxy with a discarding logger is enough to exercise the mapping from error kind to
// status, content type and body. The held error is set to lift 1.5 seconds from now, and its case
// expects "Retry-After: 2", so a part second is counted up.
TEST_F(ServeTest, ArtifactErrorsBecomeStatuses) {
  Proxy p;
  p.Logger = base::Logger(base::NewDiscardHandler());
  base::Error held =
      client::NewHeldError("registry.example", base::Now() + std::chrono::milliseconds(1500), std::chrono::milliseconds(1500));
  struct Case {
    std::string name;
    base::Error err;
    int status;
    std::string contentType;
    std::string body;
    std::string retryAfter;
  };
  for (const Case& c : std::vector<Case>{
           {"upstream not found", base::Wrap(errUpstreamNotFound, "fetching"), 404, "text/plain; charset=utf-8",
            "not found\n", ""},
           {"denied", base::Errorf("{}: {}", ErrVersionDenied, "pkg:npm/x@1.0.0"), 403, "application/json",
            R"({"error":"package version blocked by denylist: pkg:npm/x@1.0.0"})", ""},
           {"scan blocked", base::Errorf("{}: {}", ErrScanBlocked, "scan could not be completed"), 403,
            "application/json", R"({"error":"artifact blocked by security scan: scan could not be completed"})", ""},
           {"pushed gone", base::Errorf("{}: a b", errPushedArtifactGone), 404, "text/plain; charset=utf-8",
            "not found\n", ""},
           {"pushed unreadable", base::Errorf("{}: a b", errPushedArtifactUnreadable), 503,
            "text/plain; charset=utf-8", "pushed package is temporarily unavailable\n", ""},
           {"held", base::Wrap(held, "fetching from upstream"), 503, "text/plain; charset=utf-8",
            held.Message() + "\n", "2"},
           {"anything else", base::Error::New("boom"), 502, "text/plain; charset=utf-8", "failed to fetch gem\n", ""},
       }) {
    // Captures c and p by reference. This holds because ask waits for the reply before the loop
    // moves to the next case.
    handle([&](net::ResponseWriter& w, net::Request&) { p.serveArtifactError(w, c.err, "failed to fetch gem"); });
    auto r = ask("GET");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->header.Get("Content-Type"), c.contentType) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->header.Get("Retry-After"), c.retryAfter) << c.name;
  }
}

// The JSON body escapes the quote, the newline and the bell as "\a", and leaves "é" as raw UTF-8.
// The stale mark adds the 110 Warning only when it is asked for.
TEST_F(ServeTest, JSONErrorQuotesLikeAGoLiteralAndStaleMarks) {
  handle([](net::ResponseWriter& w, net::Request& r) {
    markStale(w, r.Header.Has("X-Stale"));
    JSONError(w, 400, "say \"hi\"\nbell\a é");
  });
  auto r = ask("GET", "X-Stale: 1\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":"say \"hi\"\nbell\a é"})");
  EXPECT_EQ(r->header.Get("Warning"), "110 - \"Response is Stale\"");
  // A second request without X-Stale must get no Warning, so the mark is decided per reply.
  auto fresh = ask("GET");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->header.Has("Warning"));
}

}  // namespace
}  // namespace tarnwick::handler
