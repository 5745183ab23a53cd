#include "core/fetch/fetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/crypto.h"
#include "support/upstream.h"

namespace tarnwick::fetch {
namespace {

using testsupport::Reply;
using testsupport::Upstream;

// A fetcher against the loopback upstream that records its retry waits
// instead of spending them.
struct Harness {
  Upstream up;
  std::mutex mu;
  std::vector<base::Duration> waits;
  std::shared_ptr<Fetcher> f;

  explicit Harness(int64_t limit = 0) {
    f = NewFetcher({WithHTTPClient(net::Client{}), WithMaxArtifactSize(limit),
                    WithRetryWait([this](const base::Context&, base::Duration d) {
                      std::lock_guard lk(mu);
                      waits.push_back(d);
                      return base::Ok();
                    })});
  }
  // Answers each request to path with the next status of the list (the
  // last one repeats), body "ok" for a 200.
  void Statuses(std::string path, std::vector<int> statuses, std::string body = "ok") {
    auto n = std::make_shared<std::atomic<size_t>>(0);
    up.Route("GET", path, [=](net::ResponseWriter& w, net::Request&) {
      size_t i = std::min(n->fetch_add(1), statuses.size() - 1);
      w.WriteHeader(statuses[i]);
      (void)w.Write(statuses[i] == 200 ? "ok" : body);
    });
  }
};

std::string readAll(base::Reader& r) {
  auto s = base::ReadAll(r);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : "";
}

TEST(Fetcher, RetriesRateLimitsAndServerErrorsOnly) {
  std::string long403(2000, 'x');
  struct Case {
    std::string name;
    std::vector<int> statuses;
    int wantHits;
    base::Error wantSentinel;  // returned bare; none: success
    std::string wantText;      // for other failures
  };
  const std::vector<Case> cases = {
      {"three 503 then 200", {503, 503, 503, 200}, 4, {}, ""},
      {"429 then 200", {429, 200}, 2, {}, ""},
      {"four 503", {503}, 4, ErrUpstreamUnavailable, ""},
      {"four 429", {429}, 4, ErrRateLimited, ""},
      {"502 then 504", {502, 504}, 4, ErrUpstreamUnavailable, ""},
      {"404 at once", {404}, 1, ErrArtifactNotFound, ""},
      {"403 not retried", {403}, 1, {}, "unexpected status 403: " + long403.substr(0, 1024)},
      {"204 is not 200", {204}, 1, {}, "unexpected status 204: "},
  };
  for (const Case& c : cases) {
    Harness h;
    h.Statuses("/a.tgz", c.statuses, long403);
    auto r = h.f->Fetch({}, h.up.URL() + "/a.tgz");
    EXPECT_EQ(h.up.Hits("GET", "/a.tgz"), c.wantHits) << c.name;
    if (!c.wantSentinel && c.wantText.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(readAll(*r->Body), "ok") << c.name;
      EXPECT_TRUE(r->Body->Close()) << c.name;
    } else if (c.wantSentinel) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().SameAs(c.wantSentinel)) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.wantText) << c.name;
    }
    // Waits double from 500 ms and are at most a tenth longer.
    ASSERT_EQ(h.waits.size(), static_cast<size_t>(c.wantHits - 1)) << c.name;
    for (size_t i = 0; i < h.waits.size(); ++i) {
      base::Duration d = std::chrono::milliseconds(500) * (1 << i);
      EXPECT_GE(h.waits[i], d) << c.name << " wait " << i;
      EXPECT_LT(h.waits[i], d + d / 10) << c.name << " wait " << i;
    }
  }
}

TEST(Fetcher, CancelledDuringRetryWaitReturnsTheContextError) {
  Upstream up;
  up.Route("GET", "/a", Reply{.status = 503});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto f = NewFetcher({WithHTTPClient(net::Client{}), WithRetryWait([c = cancel](const base::Context& ctx, base::Duration d) {
                         c();  // the caller gives up while the fetcher waits
                         return WaitBetweenAttempts(ctx, d);
                       })});
  auto r = f->Fetch(ctx, up.URL() + "/a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(base::ErrCanceled)) << r.error().Message();
  EXPECT_EQ(up.Hits("GET", "/a"), 1);
}

TEST(Fetcher, RealWaitEndsWithTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto st = WaitBetweenAttempts(ctx, std::chrono::hours(1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(base::ErrCanceled));
  EXPECT_TRUE(WaitBetweenAttempts(base::Context(), base::Duration::zero()));
}

TEST(Fetcher, SendsFixedHeadersThatExtraHeadersReplace) {
  Harness h;
  h.up.Route("GET", "/a", Reply{.body = "x"});
  auto plain = h.f->Fetch({}, h.up.URL() + "/a");
  ASSERT_TRUE(plain);
  net::Header extra;
  extra.Add("accept", "application/octet-stream");
  extra.Add("x-token", "first");
  extra.Add("x-token", "second");
  auto withExtra = h.f->FetchWithHeaders({}, h.up.URL() + "/a", extra);
  ASSERT_TRUE(withExtra);

  auto seen = h.up.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "tarnwick-proxy/1.0");
  EXPECT_EQ(seen[0].header.Get("Accept"), "*/*");
  EXPECT_EQ(seen[1].header.Values("Accept"), std::vector<std::string_view>{"application/octet-stream"});
  EXPECT_EQ(seen[1].header.Values("X-Token"), std::vector<std::string_view>{"second"});
}

TEST(Fetcher, ReportsDeclaredSizeTypeAndETag) {
  Harness h;
  h.up.Route("GET", "/sized", Reply{.body = "12345", .headers = {{"Content-Type", "application/gzip"}, {"ETag", "\"e1\""}}});
  h.up.Route("GET", "/chunked", Reply{.body = "12345", .chunk_size = 2});
  auto sized = h.f->Fetch({}, h.up.URL() + "/sized");
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->Size, 5);
  EXPECT_EQ(sized->ContentType, "application/gzip");
  EXPECT_EQ(sized->ETag, "\"e1\"");
  auto chunked = h.f->Fetch({}, h.up.URL() + "/chunked");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->Size, -1);
  EXPECT_EQ(readAll(*chunked->Body), "12345");
}

// Reads in small pieces until an error; returns the bytes and the error.
std::pair<std::string, base::Error> drain(base::Reader& r) {
  std::string out;
  char buf[100];
  for (;;) {
    auto res = r.Read(buf);
    out.append(buf, res.n);
    if (res.err) return {out, res.err};
  }
}

TEST(Fetcher, EnforcesTheSizeLimitOnDeclaredAndStreamedLengths) {
  struct Case {
    std::string name;
    int64_t limit;
    size_t bodySize;
    bool chunked;
    std::string wantFetchError;  // empty: the fetch succeeds
    size_t wantBytes;
    bool wantTooLarge;  // the body read ends in ErrArtifactTooLarge rather than EOF
  };
  const std::vector<Case> cases = {
      {"declared at the limit", 1024, 1024, false, "", 1024, false},
      {"declared over the limit",
       1024,
       1025,
       false,
       "artifact exceeds size limit: upstream declared 1025 bytes, limit is 1024",
       0,
       false},
      {"undeclared at the limit", 1024, 1024, true, "", 1024, false},
      {"undeclared over the limit", 1024, 1500, true, "", 1024, true},
      {"no limit", 0, 1500, true, "", 1500, false},
      {"negative limit", -1, 1500, false, "", 1500, false},
  };
  for (const Case& c : cases) {
    Harness h(c.limit);
    std::string body(c.bodySize, 'b');
    h.up.Route("GET", "/big", Reply{.body = body, .chunk_size = c.chunked ? 300u : 0u});
    auto r = h.f->Fetch({}, h.up.URL() + "/big");
    EXPECT_EQ(h.up.Hits("GET", "/big"), 1) << c.name;
    if (!c.wantFetchError.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.wantFetchError) << c.name;
      EXPECT_TRUE(base::Is(r.error(), ErrArtifactTooLarge)) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    auto [got, err] = drain(*r->Body);
    EXPECT_EQ(got.size(), c.wantBytes) << c.name;
    if (c.wantTooLarge) {
      EXPECT_TRUE(err.SameAs(ErrArtifactTooLarge)) << c.name << ": " << err.Message();
      char buf[10];
      auto again = r->Body->Read(buf);
      EXPECT_EQ(again.n, 0u) << c.name;
      EXPECT_TRUE(again.err.SameAs(ErrArtifactTooLarge)) << c.name;
    } else {
      EXPECT_TRUE(err.SameAs(base::ErrEOF)) << c.name << ": " << err.Message();
    }
    EXPECT_TRUE(r->Body->Close()) << c.name;
  }
}

TEST(Fetcher, ObservesHeadersAndDigestsOfTheBytesRead) {
  Harness h;
  std::string body = "observed artifact bytes";
  h.up.Route("GET", "/obs", Reply{.body = body,
                                  .headers = {{"ETag", "\"v1\""},
                                              {"Cache-Control", "max-age=60"},
                                              {"Cache-Control", "public"},
                                              {"Content-Type", "application/x-tar"},
                                              {"X-Unlisted", "1"}}});
  auto r = h.f->FetchObserved({}, h.up.URL() + "/obs");
  ASSERT_TRUE(r) << r.error().Message();
  const FetchObservation& o = *r->Observation;
  EXPECT_EQ(o.RequestedURL, h.up.URL() + "/obs");
  EXPECT_EQ(o.FinalURL, h.up.URL() + "/obs");
  EXPECT_EQ(o.StatusCode, 200);
  EXPECT_EQ(o.DeclaredSize, static_cast<int64_t>(body.size()));
  EXPECT_EQ(o.MediaType, "application/x-tar");
  EXPECT_EQ(o.Headers.Values("Cache-Control"), (std::vector<std::string_view>{"max-age=60", "public"}));
  EXPECT_EQ(o.Headers.Get("ETag"), "\"v1\"");
  EXPECT_EQ(o.Headers.Get("Content-Length"), std::to_string(body.size()));
  EXPECT_FALSE(o.Headers.Has("X-Unlisted"));
  EXPECT_FALSE(o.Headers.Has("Content-Type"));
  EXPECT_FALSE(o.Complete);  // nothing read yet

  EXPECT_EQ(readAll(*r->Body), body);
  ASSERT_TRUE(o.Complete);
  EXPECT_EQ(o.ByteCount, static_cast<int64_t>(body.size()));
  EXPECT_EQ(o.Digests.at("sha256"), base::SHA256Hex(body));
  EXPECT_EQ(o.Digests.at("sha512"), base::SHA512Hex(body));
  auto rec = o.Artifact("pkg:npm/left-pad@1.0.0", "left-pad-1.0.0.tgz");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->Digest, "sha256:" + base::SHA256Hex(body));
  EXPECT_EQ(rec->Size, static_cast<int64_t>(body.size()));
  EXPECT_EQ(rec->MediaType, "application/x-tar");
  auto bad = o.Artifact("not a purl", "f");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("fetch observation: ")) << bad.error().Message();
}

TEST(Fetcher, ObservationStaysIncompleteUnlessTheBodyEndsCleanly) {
  // Closed part way, and cut off by the size limit.
  Harness h(10);
  h.up.Route("GET", "/long", Reply{.body = std::string(5000, 'z'), .chunk_size = 1000});
  h.up.Route("GET", "/over", Reply{.body = std::string(50, 'z'), .chunk_size = 10});

  auto closed = h.f->FetchObserved({}, h.up.URL() + "/long");
  ASSERT_TRUE(closed);
  char buf[4];
  (void)closed->Body->Read(buf);
  (void)closed->Body->Close();
  EXPECT_FALSE(closed->Observation->Complete);
  EXPECT_TRUE(closed->Observation->Digests.empty());
  auto rec = closed->Observation->Artifact("pkg:npm/a@1.0.0", "a.tgz");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().Message(), "fetch observation: incomplete");

  auto over = h.f->FetchObserved({}, h.up.URL() + "/over");
  ASSERT_TRUE(over);
  auto [got, err] = drain(*over->Body);
  EXPECT_TRUE(err.SameAs(ErrArtifactTooLarge));
  EXPECT_FALSE(over->Observation->Complete);
}

TEST(Fetcher, HeadProbesOnceWithoutRetries) {
  Harness h;
  h.up.Route("HEAD", "/ok", [](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Length", "4096");
    w.Header().Set("Content-Type", "application/java-archive");
    w.WriteHeader(200);
  });
  auto ok = h.f->Head({}, h.up.URL() + "/ok");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Size, 4096);
  EXPECT_EQ(ok->ContentType, "application/java-archive");
  auto seen = h.up.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "tarnwick-proxy/1.0");
  EXPECT_FALSE(seen[0].header.Has("Accept"));

  struct Case {
    int status;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {404, "artifact not found"}, {429, "unexpected status 429"}, {503, "unexpected status 503"}}) {
    std::string path = "/s" + std::to_string(c.status);
    h.up.Route("HEAD", path, Reply{.status = c.status});
    auto r = h.f->Head({}, h.up.URL() + path);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(h.up.Hits("HEAD", path), 1) << c.status;
  }
  EXPECT_TRUE(h.waits.empty());
}

TEST(Fetcher, RequestAndTransportFailuresAreNotRetried) {
  Harness h;
  auto bad = h.f->Fetch({}, "http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("creating request: ")) << bad.error().Message();

  // A port nobody listens on: a privileged one no test binds (a port a
  // stopped server gave back may be taken again by a test beside this one).
  const std::string gone = "http://127.0.0.1:1/x";
  auto refused = h.f->Fetch({}, gone);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("fetching artifact: ")) << refused.error().Message();
  auto head = h.f->Head({}, gone);
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().Message().starts_with("head request: ")) << head.error().Message();
  EXPECT_TRUE(h.waits.empty());
}

TEST(Fetcher, DefaultClientIsGuardedAndFollowsRedirects) {
  Upstream up;
  up.Route("GET", "/old", Reply{.status = 302, .headers = {{"Location", "/new"}}});
  up.Route("GET", "/new", Reply{.body = "moved"});
  auto guarded = NewFetcher();
  auto refused = guarded->Fetch({}, up.URL() + "/new");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("refusing to connect to 127.0.0.1"), std::string::npos)
      << refused.error().Message();
  EXPECT_TRUE(refused.error().Message().starts_with("fetching artifact: ")) << refused.error().Message();
  EXPECT_EQ(up.Hits("GET", "/new"), 0);

  // The same guard, loosened for loopback as only a test would.
  auto loose = NewFetcher({WithHTTPClient(safehttp::New(nullptr, {.AllowLoopback = true}))});
  auto moved = loose->Fetch({}, up.URL() + "/old");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(readAll(*moved->Body), "moved");
}

TEST(Fetcher, ObservesTheResponseAtTheEndOfTheRedirects) {
  // Two hops across two origins; each hop carries observed headers of its
  // own, and only the final response's may show.
  Upstream first, second;
  first.Route("GET", "/a.tgz",
              Reply{.status = 302,
                    .headers = {{"Location", second.URL() + "/mid"}, {"ETag", "\"hop1\""}, {"Cache-Control", "no-store"}}});
  second.Route("GET", "/mid", Reply{.status = 301, .headers = {{"Location", "/files/a.tgz"}, {"Expires", "0"}}});
  second.Route("GET", "/files/a.tgz", Reply{.body = "final bytes", .headers = {{"ETag", "\"final\""}}});
  auto f = NewFetcher({WithHTTPClient(safehttp::New(nullptr, {.AllowLoopback = true}))});

  auto r = f->FetchObserved({}, first.URL() + "/a.tgz");
  ASSERT_TRUE(r) << r.error().Message();
  const FetchObservation& o = *r->Observation;
  EXPECT_EQ(o.RequestedURL, first.URL() + "/a.tgz");
  EXPECT_EQ(o.FinalURL, second.URL() + "/files/a.tgz");
  EXPECT_EQ(o.Headers.Values("ETag"), (std::vector<std::string_view>{"\"final\""}));
  EXPECT_FALSE(o.Headers.Has("Cache-Control"));
  EXPECT_FALSE(o.Headers.Has("Expires"));
  EXPECT_EQ(r->ETag, "\"final\"");
  EXPECT_EQ(readAll(*r->Body), "final bytes");
  EXPECT_EQ(o.ByteCount, 11);
}

TEST(Fetcher, CloseTwice) {
  auto f = NewFetcher();
  EXPECT_TRUE(f->Close());
  EXPECT_TRUE(f->Close());
}

}  // namespace
}  // namespace tarnwick::fetch
