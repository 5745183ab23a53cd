// The retrying client against a real loopback upstream; back-off waits are
// recorded instead of slept.
#include "core/client/client.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <mutex>

#include "base/time.h"
#include "core/client/ratelimit.h"
#include "net/curl_transport.h"
#include "support/upstream.h"

namespace tarnwick::client {
namespace {

// Pairs a loopback upstream with a client whose Sleep records each back-off duration and returns
// at once, so retries run without waiting; the mutex guards the recorded list.
struct ClientFixture {
  testsupport::Upstream up;
  std::mutex mu;
  std::vector<base::Duration> waits;
  Client c = NewClient({WithHTTPClient(net::Client{
      .Transport = std::make_shared<net::CurlTransport>(net::CurlTransportOptions{.Proxy = nullptr})})});
  ClientFixture() {
    c.Sleep = [this](const base::Context&, base::Duration d) {
      std::lock_guard lk(mu);
      waits.push_back(d);
      return base::Ok();
    };
  }
  std::string url(std::string_view path) { return up.URL() + std::string(path); }
};

TEST(Client, RetriesServerErrorsWithGrowingBackoff) {
  ClientFixture f;
  f.up.Route("GET", "/broken", {.status = 500, .body = "boom"});
  auto body = f.c.GetBody({}, f.url("/broken"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Message(), "HTTP 500: " + f.url("/broken"));
  const HTTPError* h = base::As<HTTPError>(body.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Body, "boom");
  // Six hits means the first try plus five retries, and each retry is preceded by one recorded
  // wait.
  EXPECT_EQ(f.up.Hits("GET", "/broken"), 6);
  ASSERT_EQ(f.waits.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    // The expected wait doubles from 50 ms (50, 100, 200, 400, 800), and the bounds accept
    // anything from that value up to just under a tenth more; for the third wait, that is 200 ms
    // up to under 220 ms.
    base::Duration want = std::chrono::milliseconds(50) * (1 << i);
    EXPECT_GE(f.waits[i], want) << i;
    EXPECT_LT(f.waits[i], want + want / 10) << i;
  }
}

TEST(Client, ClientErrorsAndRateLimitsEndAtOnce) {
  ClientFixture f;
  std::string soon = base::FormatHTTPDate(base::Now() + std::chrono::seconds(3));
  struct Case {
    std::string path;
    testsupport::Reply reply;
    std::string want;
    int hits;
  };
  // 404 and 403 end after one try, and so does a 429 with a positive Retry-After, which becomes a
  // rate-limit error. A 429 whose Retry-After is zero or absent is retried like a server error, so
  // it reaches six hits.
  std::vector<Case> cases = {
      {"/missing", {.status = 404}, "HTTP 404: " + f.url("/missing"), 1},
      {"/denied", {.status = 403}, "HTTP 403: " + f.url("/denied"), 1},
      {"/slow-down", {.status = 429, .retry_after = "7"}, "rate limited, retry after 7 seconds", 1},
      {"/slow-zero", {.status = 429, .retry_after = "0"}, "HTTP 429: " + f.url("/slow-zero"), 6},
      {"/slow-bare", {.status = 429}, "HTTP 429: " + f.url("/slow-bare"), 6},
  };
  for (const Case& c : cases) f.up.Route("GET", c.path, c.reply);
  for (const Case& c : cases) {
    auto body = f.c.GetBody({}, f.url(c.path));
    ASSERT_FALSE(body) << c.path;
    EXPECT_EQ(body.error().Message(), c.want) << c.path;
    EXPECT_EQ(f.up.Hits("GET", c.path), c.hits) << c.path;
  }

  // A date in Retry-After: whole seconds, rounded up. The date itself has
  // whole seconds and the wall clock moves on while the request is made, so
  // three seconds ahead reads as a little under three, or two on a slow
  // machine.
  f.up.Route("GET", "/slow-date", {.status = 429, .retry_after = soon});
  auto dated = f.c.GetBody({}, f.url("/slow-date"));
  ASSERT_FALSE(dated);
  const RateLimitError* rl = base::As<RateLimitError>(dated.error());
  ASSERT_NE(rl, nullptr) << dated.error().Message();
  EXPECT_GE(rl->RetryAfter, 2);
  EXPECT_LE(rl->RetryAfter, 3);
  EXPECT_EQ(f.up.Hits("GET", "/slow-date"), 1);
}

TEST(Client, BufferedBodiesAreCappedWithoutRetry) {
  ClientFixture f;
  // A body of exactly 100 bytes passes. A 101-byte body fails with ErrResponseTooLarge after a
  // single hit, so an oversized body is not retried.
  f.c.MaxResponseSize = 100;
  f.up.Route("GET", "/exact", {.body = std::string(100, 'a')});
  f.up.Route("GET", "/over", {.body = std::string(101, 'a')});
  auto exact = f.c.GetText({}, f.url("/exact"));
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), 100u);
  auto over = f.c.GetBody({}, f.url("/over"));
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrResponseTooLarge));
  EXPECT_EQ(over.error().Message(), "response body too large: response body for " + f.url("/over") + " exceeds 100 bytes");
  EXPECT_EQ(f.up.Hits("GET", "/over"), 1);
}

TEST(Client, HeadersAndHead) {
  ClientFixture f;
  f.up.Route("GET", "/doc", {.body = R"({"name":"left-pad"})", .headers = {{"ETag", "\"v1\""}}});
  f.up.Route("GET", "/here", {.status = 204});
  // Head reports a 404 as a status code rather than an error.
  auto head = f.c.Head({}, f.url("/nowhere"));
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, 404);
  EXPECT_EQ(*f.c.Head({}, f.url("/here")), 204);

  net::Header extra;
  extra.Add("accept", "application/vnd.npm.install-v1+json");
  extra.Add("User-Agent", "npm/10");
  extra.Add("X-Trace", "1");
  boost::json::value doc;
  // The per-call User-Agent wins over WithUserAgent, and the lower-case accept header replaces the
  // default Accept, leaving a single value.
  HeadersResult r = f.c.WithUserAgent("ignored").GetJSONWithHeaders({}, f.url("/doc"), extra, doc);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(doc.at("name").as_string(), "left-pad");
  EXPECT_EQ(r.Header.Get("ETag"), "\"v1\"");
  auto seen = f.up.Requests();
  const auto& last = seen.back();
  EXPECT_EQ(last.header.Values("Accept"), (std::vector<std::string_view>{"application/vnd.npm.install-v1+json"}));
  EXPECT_EQ(last.header.Get("User-Agent"), "npm/10");
  // The first recorded request is the Head to /nowhere, which carries the client's defaults:
  // User-Agent registries and Accept application/json.
  EXPECT_EQ(seen.front().header.Get("User-Agent"), "registries");
  EXPECT_EQ(seen.front().header.Get("Accept"), "application/json");

  boost::json::value missing;
  HeadersResult m = f.c.GetJSONWithHeaders({}, f.url("/nowhere"), {}, missing);
  // On a 404 the error comes back together with the response headers.
  EXPECT_TRUE(base::As<HTTPError>(m.Err));
  EXPECT_EQ(m.Header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Client, StreamedDocumentMustEndAfterOneValue) {
  ClientFixture f;
  struct Case {
    std::string body;
    bool read;  // the callback decodes one value
    std::string want;
  };
  // Bodies are served in 3-byte chunks so decoding crosses chunk boundaries. Trailing whitespace
  // is accepted. A second value, or a value the callback never read, gives the trailing-data
  // error. The stray brace sits at offset 8 (the space is at 7), and a truncated document ends in
  // unexpected EOF.
  std::vector<Case> cases = {
      {R"({"a":1})", true, ""},
      {"{\"a\":1} \n\t ", true, ""},
      {R"({"a":1}{"b":2})", true, "unexpected data after JSON document"},
      {R"({"a":1})", false, "unexpected data after JSON document"},
      {R"({"a":1} })", true, "json: invalid character '}' looking for beginning of value at offset 8"},
      {R"({"a":)", true, "unexpected EOF"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string path = "/doc" + std::to_string(i);
    f.up.Route("GET", path, {.body = cases[i].body, .chunk_size = 3});
    base::Status s = f.c.StreamJSON({}, f.url(path), [&](jsonstream::Decoder& d) -> base::Status {
      // Returning without decoding leaves the whole value unread, so the client reports it as data
      // after the document.
      if (!cases[i].read) return base::Ok();
      auto v = d.RawValue();
      if (!v) return base::Fail(v.error());
      if (*v != R"({"a":1})") return base::Fail("wrong value");
      return base::Ok();
    });
    EXPECT_EQ(s ? "" : s.error().Message(), cases[i].want) << cases[i].body;
  }

  // The 17-byte body is over the 8-byte stream limit.
  f.c.MaxStreamSize = 8;
  f.up.Route("GET", "/big", {.body = R"({"a":"123456789"})"});
  base::Status big = f.c.StreamJSON({}, f.url("/big"), [](jsonstream::Decoder& d) { return d.SkipValue(); });
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), ErrResponseTooLarge)) << big.error().Message();
}

TEST(Client, HeldHostEndsTheRetries) {
  ClientFixture f;
  // The gate turns this 429 into a hold on the host. The client's one retry is then refused by the
  // gate without reaching the upstream, which gives one hit and one recorded wait.
  f.up.Route("GET", "/limited", {.status = 429});
  auto gate = NewRateLimitGate(std::make_shared<net::CurlTransport>(net::CurlTransportOptions{.Proxy = nullptr}));
  f.c.HTTPClient.Transport = gate;
  auto body = f.c.GetBody({}, f.url("/limited"));
  ASSERT_FALSE(body);
  EXPECT_TRUE(base::Is(body.error(), ErrHeld)) << body.error().Message();
  EXPECT_EQ(f.up.Hits("GET", "/limited"), 1);
  EXPECT_EQ(f.waits.size(), 1u);
  auto head = f.c.Head({}, f.url("/limited"));
  ASSERT_FALSE(head);
  // A Head to the held host is refused by the gate as well.
  EXPECT_TRUE(base::As<HeldError>(head.error()));
}

TEST(Client, CancelledContextEndsABackoffWait) {
  testsupport::Upstream up;
  up.Route("GET", "/broken", {.status = 502});
  Client c = NewClient({WithHTTPClient(net::Client{
      .Transport = std::make_shared<net::CurlTransport>(net::CurlTransportOptions{.Proxy = nullptr})})});
  // An hour's base delay makes the test rely on cancellation, not on the wait running out.
  c.BaseDelay = std::chrono::hours(1);
  auto [ctx, cancel] = base::WithCancel({});
  // The sleep cancels the context itself and then waits on it, so it returns the cancellation at
  // once. The call ends with ErrCanceled after one hit and carries no response headers.
  c.Sleep = [cancel](const base::Context& ctx, base::Duration) -> base::Status {
    cancel();
    if (ctx.WaitFor(std::chrono::hours(1))) return base::Fail(ctx.Err());
    return base::Ok();
  };
  boost::json::value doc;
  HeadersResult r = c.GetJSONWithHeaders(ctx, up.URL() + "/broken", {}, doc);
  EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled)) << r.Err.Message();
  EXPECT_TRUE(r.Header.empty());  // the call ended waiting, not on a response
  EXPECT_EQ(up.Hits("GET", "/broken"), 1);
}

}  // namespace
}  // namespace tarnwick::client
