// The rewrite cache: sharing, byte bounds, expiry by the cooldown's next
// release, gzip variants and the validators of rewritten documents.
#include "core/metadata/rewrite_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <limits>
#include <thread>

#include "base/crypto.h"
#include "core/metadata/cooldown_hooks.h"
#include "metadata_fixture.h"

namespace tarnwick::handler {
namespace {

using testing::epoch;
using testing::makeRequest;
using testing::Recorder;

// A cooldown of fixed length for every package, judged against the test's
// clock.
class fixedCooldown final : public CooldownPolicy {
 public:
  fixedCooldown(base::Duration d, std::function<base::Time()> now) : d_(d), now_(std::move(now)) {}
  bool Enabled() const override { return true; }
  cooldown::Decision Evaluate(std::string_view, std::string_view, base::Time published, base::Time now) const override {
    cooldown::Decision out;
    out.Allowed = published.IsZero() ? false : now - published >= d_;
    out.AvailableAt = published.IsZero() ? base::Time{} : published + d_;
    return out;
  }
  base::Duration For(std::string_view, std::string_view) const override { return d_; }
  bool IsAllowed(std::string_view e, std::string_view n, base::Time published) const override {
    return Evaluate(e, n, published, now_()).Allowed;
  }

 private:
  base::Duration d_;
  std::function<base::Time()> now_;
};

class RewriteCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.now = [this] { return epoch() + base::Duration(offset_.load()); };
    p_.started = epoch();
    p_.SetMetadataRewriteCacheSize(1 << 20);
  }
  base::Time now() const { return epoch() + base::Duration(offset_.load()); }
  void advance(base::Duration d) { offset_ += d.count(); }

  // A rewrite that upper-cases the source and counts its runs.
  Proxy::rewriteFunc upper() {
    return [this](std::string_view src) -> base::Result<Proxy::rewriteOutput> {
      runs_++;
      std::string out(src);
      for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return Proxy::rewriteOutput{std::move(out), {}};
    };
  }
  base::Result<rewrittenMetadata> rewrite(std::string_view src, const Proxy::rewriteFunc& fn) {
    return p_.cachedRewrite(base::Context(), "npm", "http://proxy/npm", "left-pad", src, "", fn);
  }

  Proxy p_;
  std::atomic<int64_t> offset_{0};
  std::atomic<int> runs_{0};
};

TEST_F(RewriteCacheTest, ConcurrentRequestsShareOneRewrite) {
  base::Event entered, open;
  auto slow = [&](std::string_view src) -> base::Result<Proxy::rewriteOutput> {
    runs_++;
    entered.Set();
    open.Wait();
    return Proxy::rewriteOutput{std::string(src) + "!", {}};
  };
  constexpr int kCallers = 8;
  std::vector<base::Result<rewrittenMetadata>> got(kCallers, base::Fail("not run"));
  std::vector<std::thread> threads;
  threads.emplace_back([&] { got[0] = rewrite("doc", slow); });
  entered.Wait();
  for (int i = 1; i < kCallers; i++) threads.emplace_back([&, i] { got[i] = rewrite("doc", slow); });
  open.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs_, 1);
  for (int i = 0; i < kCallers; i++) {
    ASSERT_TRUE(got[i]) << i;
    EXPECT_EQ(*got[i]->content(), "doc!") << i;
    EXPECT_EQ(got[i]->validators.etag, metadataETag("doc!")) << i;
  }
}

TEST_F(RewriteCacheTest, FailedRewritesReachEveryCallerAndAreNotCached) {
  auto failing = [this](std::string_view) -> base::Result<Proxy::rewriteOutput> {
    runs_++;
    return base::Fail("bad document");
  };
  for (int i = 0; i < 2; i++) {
    auto got = rewrite("doc", failing);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "bad document");
  }
  EXPECT_EQ(runs_, 2);
}

TEST_F(RewriteCacheTest, EntriesFitTheByteLimitExactly) {
  // Incompressible bytes, so the stored entry is the plain copy.
  const std::string exact = base::RandomBytes(1000).value();
  for (int64_t limit : {1000, 999}) {
    SCOPED_TRACE(limit);
    p_.SetMetadataRewriteCacheSize(limit);
    runs_ = 0;
    auto same = [&](std::string_view) -> base::Result<Proxy::rewriteOutput> {
      runs_++;
      return Proxy::rewriteOutput{exact, {}};
    };
    for (int i = 0; i < 2; i++) {
      auto got = rewrite("src", same);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got->content(), exact);
    }
    EXPECT_EQ(runs_, limit >= 1000 ? 1 : 2);
  }
}

TEST_F(RewriteCacheTest, LeastRecentlyUsedEntriesLeaveFirst) {
  const std::string a = base::RandomBytes(400).value(), b = base::RandomBytes(400).value(),
                    c = base::RandomBytes(400).value();
  p_.SetMetadataRewriteCacheSize(1000);
  auto ident = upper();
  ASSERT_TRUE(rewrite(a, ident));
  ASSERT_TRUE(rewrite(b, ident));
  ASSERT_TRUE(rewrite(a, ident));  // a is now the most recent
  ASSERT_TRUE(rewrite(c, ident));  // b leaves
  EXPECT_EQ(runs_, 3);
  ASSERT_TRUE(rewrite(a, ident));
  EXPECT_EQ(runs_, 3);
  ASSERT_TRUE(rewrite(b, ident));
  EXPECT_EQ(runs_, 4);
}

TEST_F(RewriteCacheTest, EntriesExpireWhenTheFirstWithheldVersionIsReleased) {
  p_.Cooldown = std::make_shared<fixedCooldown>(base::Hour * 6, [this] { return now(); });
  p_.ShortestCooldown = base::Hour * 6;
  auto filter = [this](std::string_view src) -> base::Result<Proxy::rewriteOutput> {
    runs_++;
    auto cd = p_.cooldown();
    // Published 5h50m and 4h ago: released in 10 minutes and in 2 hours.
    (void)cd->IsAllowed("npm", "pkg:npm/left-pad", now() - base::Minute * 350);
    (void)cd->IsAllowed("npm", "pkg:npm/left-pad", now() - base::Hour * 4);
    return Proxy::rewriteOutput{std::string(src), {}};
  };
  ASSERT_TRUE(rewrite("doc", filter));
  advance(base::Minute * 9);
  ASSERT_TRUE(rewrite("doc", filter));
  EXPECT_EQ(runs_, 1);
  advance(base::Minute);
  ASSERT_TRUE(rewrite("doc", filter));
  EXPECT_EQ(runs_, 2);
}

TEST_F(RewriteCacheTest, CooldownBoundsTheLifeOfEveryFilteredRewrite) {
  struct Case {
    base::Duration shortest;
    base::Duration want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {base::Duration::zero(), base::Hour * 24},
           {base::Second * 30, base::Minute},
           {base::Hour * 72, base::Hour * 24},
           {base::Hour * 2, base::Hour * 2},
       }) {
    SCOPED_TRACE(c.shortest.count());
    p_.ShortestCooldown = c.shortest;
    EXPECT_EQ(p_.cooldownRewriteTTL(), c.want);
    cooldownRecorder* rec = p_.watchCooldown();
    EXPECT_EQ(p_.cooldownExpiry(rec, now()), now() + c.want);  // withheld nothing
    p_.withheld(now() + base::Second * 90);
    const base::Time soon = now() + base::Second * 90;
    EXPECT_EQ(p_.cooldownExpiry(rec, now()), soon < now() + c.want ? soon : now() + c.want);
    p_.withheld(base::Time{});  // a version of unknown release time
    EXPECT_EQ(p_.cooldownExpiry(rec, now()), now() + c.want);
    p_.unwatchCooldown(rec);
  }
}

TEST_F(RewriteCacheTest, WithoutACacheFilteredETagsIgnoreVersionOrder) {
  p_.SetMetadataRewriteCacheSize(0);
  p_.Cooldown = std::make_shared<fixedCooldown>(base::Hour, [this] { return now(); });
  std::vector<std::string> kept = {"1.0.0", "2.0.0", "1.5.0"};
  auto keep = [&](std::string_view src) -> base::Result<Proxy::rewriteOutput> {
    runs_++;
    return Proxy::rewriteOutput{std::string(src), kept};
  };
  auto first = p_.cachedRewrite(base::Context(), "npm", "http://p", "x", "doc", "sha256:abc", keep);
  std::reverse(kept.begin(), kept.end());
  auto second = p_.cachedRewrite(base::Context(), "npm", "http://p", "x", "doc", "sha256:abc", keep);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(first->validators.etag, second->validators.etag);
  EXPECT_NE(first->validators.etag, metadataETag("doc"));  // salted per process
  EXPECT_FALSE(first->gzipped);
}

// Entries keep only their gzip copy until a client that takes no gzip asks;
// from then on its plain bytes are kept beside it, inside the same bound.
TEST_F(RewriteCacheTest, PlainCopiesAreKeptForClientsWithoutGzip) {
  std::string doc;
  for (int i = 0; doc.size() < 64 * 1024; ++i) doc += fmt::format("{{\"v{}\":\"{}\"}},", i, i * 7919 % 1000003);
  std::string upperDoc = doc;
  for (char& c : upperDoc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto serve = [](const rewrittenMetadata& m, std::vector<std::pair<std::string_view, std::string_view>> headers) {
    Recorder w;
    net::Request r = makeRequest("GET");
    for (const auto& [k, v] : headers) r.Header.Add(k, v);
    serveRewrittenMetadataAs(w, r, "application/json", m);
    return w;
  };
  auto fromCache = [&](std::string_view src) {
    auto m = rewrite(src, upper());
    EXPECT_TRUE(m);
    return *m;
  };

  ASSERT_TRUE(rewrite(doc, upper()));
  const int64_t gzOnly = p_.rewrites->sizeForTest();
  ASSERT_LT(gzOnly, static_cast<int64_t>(doc.size()));
  EXPECT_FALSE(fromCache(doc).plain);

  // A gzip client keeps nothing more; plain and gzip clients get the same
  // document.
  Recorder zipped = serve(fromCache(doc), {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zipped.hdr.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzipBytes(zipped.body, std::numeric_limits<int64_t>::max()).value(), upperDoc);
  EXPECT_EQ(p_.rewrites->sizeForTest(), gzOnly);
  for (int i = 0; i < 2; i++) {
    Recorder w = serve(fromCache(doc), {});
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.hdr.Get("Content-Encoding"), "");
    EXPECT_EQ(w.body, upperDoc);
    EXPECT_EQ(p_.rewrites->sizeForTest(), gzOnly + static_cast<int64_t>(doc.size())) << i;
  }
  EXPECT_EQ(*fromCache(doc).plain, upperDoc);
  EXPECT_EQ(runs_, 1);

  // A HEAD keeps nothing; neither does an entry too large to keep both
  // copies, which is still decoded as it is sent.
  const std::string other = doc + "other";
  ASSERT_TRUE(rewrite(other, upper()));
  const int64_t before = p_.rewrites->sizeForTest();
  Recorder head;
  net::Request r = makeRequest("HEAD");
  serveRewrittenMetadataAs(head, r, "application/json", fromCache(other));
  EXPECT_EQ(head.hdr.Get("Content-Length"), std::to_string(other.size()));
  EXPECT_EQ(p_.rewrites->sizeForTest(), before);

  p_.SetMetadataRewriteCacheSize(gzOnly + static_cast<int64_t>(doc.size()) - 1);
  ASSERT_TRUE(rewrite(doc, upper()));
  Recorder w = serve(fromCache(doc), {});
  EXPECT_EQ(w.body, upperDoc);
  EXPECT_FALSE(w.aborted);
  EXPECT_EQ(p_.rewrites->sizeForTest(), gzOnly);

  // A plain copy that overruns the bound evicts the least recently used
  // entries, never its own.
  p_.SetMetadataRewriteCacheSize(2 * gzOnly + static_cast<int64_t>(doc.size()));
  runs_ = 0;
  ASSERT_TRUE(rewrite(other, upper()));
  ASSERT_TRUE(rewrite(doc, upper()));
  EXPECT_EQ(serve(fromCache(doc), {}).body, upperDoc);
  EXPECT_EQ(p_.rewrites->sizeForTest(), gzOnly + static_cast<int64_t>(doc.size()));
  EXPECT_EQ(runs_, 2);
  ASSERT_TRUE(rewrite(other, upper()));
  EXPECT_EQ(runs_, 3);
}

// ---- replies and negotiation ----

TEST(RewriteReplies, GzipIsServedWhenAskedAndSmaller) {
  const std::string doc(4096, 'a');
  rewrittenMetadata m;
  m.validators.etag = metadataETag(doc);
  m.size = static_cast<int64_t>(doc.size());
  m.gzipped = gzipIfSmaller(doc);
  ASSERT_TRUE(m.gzipped);
  EXPECT_EQ(*m.content(), doc);  // a stored entry keeps only the gzip copy
  const std::string zipTag = gzipETag(m.validators.etag);
  EXPECT_EQ(zipTag, "\"" + base::SHA256Hex(doc) + "-gzip\"");

  struct Case {
    std::string name;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    int code;
    bool gzip;
  };
  for (const Case& c : std::vector<Case>{
           {"plain client", {}, 200, false},
           {"gzip client", {{"Accept-Encoding", "gzip, br"}}, 200, true},
           {"gzip client with the gzip tag", {{"Accept-Encoding", "gzip"}, {"If-None-Match", zipTag}}, 304, true},
           {"gzip client with the plain tag", {{"Accept-Encoding", "gzip"}, {"If-None-Match", m.validators.etag}}, 200,
            true},
           {"plain client with the plain tag", {{"If-None-Match", m.validators.etag}}, 304, false},
       }) {
    SCOPED_TRACE(c.name);
    Recorder w;
    net::Request r = makeRequest("GET");
    for (const auto& [k, v] : c.headers) r.Header.Add(k, v);
    serveRewrittenMetadataAs(w, r, "application/json", m);
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.hdr.Get("ETag"), c.gzip ? zipTag : m.validators.etag);
    EXPECT_EQ(w.hdr.Get("Vary"), "Accept-Encoding");
    if (c.code == 304) continue;
    EXPECT_EQ(w.hdr.Get("Content-Encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(w.body, c.gzip ? *m.gzipped : doc);
  }

  // Not smaller: no gzip copy, the plain tag, still a Vary.
  const std::string noise = base::RandomBytes(64).value();
  EXPECT_FALSE(gzipIfSmaller(noise));
  rewrittenMetadata plain;
  plain.plain = std::make_shared<const std::string>(noise);
  plain.validators.etag = metadataETag(noise);
  Recorder w;
  net::Request r = makeRequest("GET", {{"Accept-Encoding", "gzip"}});
  serveRewrittenMetadataAs(w, r, "application/json", plain);
  EXPECT_EQ(w.hdr.Get("ETag"), plain.validators.etag);
  EXPECT_EQ(w.hdr.Get("Content-Encoding"), "");
  EXPECT_EQ(w.hdr.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(w.body, noise);
}

// A kept gzip copy answers a client without gzip by decoding as it sends:
// a document of many buffers arrives whole with its length, and a copy that
// does not decode to its recorded length resets the reply instead of
// passing for complete.
TEST(RewriteReplies, GzipOnlyEntriesAreDecodedAsTheyAreSent) {
  std::string doc;
  for (int i = 0; doc.size() < 300 * 1024; ++i) doc += fmt::format("{{\"v{}\":\"{}\"}},", i, i * 7919 % 1000003);
  rewrittenMetadata m;
  m.validators.etag = metadataETag(doc);
  m.size = static_cast<int64_t>(doc.size());
  m.gzipped = gzipIfSmaller(doc);
  ASSERT_TRUE(m.gzipped);

  auto broken = [&](std::string gz, int64_t size) {
    rewrittenMetadata b = m;
    b.gzipped = std::make_shared<const std::string>(std::move(gz));
    b.size = size;
    return b;
  };
  std::string corrupt = *m.gzipped;
  corrupt[corrupt.size() / 2] ^= 0x55;
  struct Case {
    std::string name;
    rewrittenMetadata entry;
    std::string method;
    bool aborted;
  };
  for (const Case& c : std::vector<Case>{
           {"whole", m, "GET", false},
           {"head", m, "HEAD", false},
           {"truncated copy", broken(m.gzipped->substr(0, m.gzipped->size() / 2), m.size), "GET", true},
           {"corrupt copy", broken(corrupt, m.size), "GET", true},
           {"shorter than recorded", broken(*m.gzipped, m.size + 1), "GET", true},
           {"longer than recorded", broken(*m.gzipped, m.size - 1), "GET", true},
       }) {
    SCOPED_TRACE(c.name);
    Recorder w;
    net::Request r = makeRequest(c.method);
    serveRewrittenMetadataAs(w, r, "application/json", c.entry);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.hdr.Get("Content-Length"), std::to_string(c.entry.size));
    EXPECT_EQ(w.aborted, c.aborted);
    if (!c.aborted) {
      EXPECT_EQ(w.body, c.method == "HEAD" ? "" : doc);
    }
    EXPECT_LE(static_cast<int64_t>(w.body.size()), c.entry.size);
  }
}

// Large documents are compressed in pieces on several threads; the pieces
// must join into one gzip stream that decodes to the document at every cut,
// and cost next to nothing in size against one stream.
TEST(RewriteReplies, LargeDocumentsGzipInPiecesThatDecodeAsOne) {
  std::string doc;
  for (uint64_t i = 0; doc.size() < 6 * 1024 * 1024; ++i) {
    doc += fmt::format("\"{}.{}.{}\":{{\"dep-{}\":\"^{}.0\"}},", i / 100, i % 100 / 10, i % 10,
                       i * 2654435761u % 5000, i * 40503u % 9);
  }
  const size_t MiB = 1 << 20;
  for (size_t n : {2 * MiB - 1, 2 * MiB, 2 * MiB + 1, 3 * MiB + 32 * 1024 + 5, doc.size()}) {
    SCOPED_TRACE(n);
    std::string_view part(doc.data(), n);
    auto gz = gzipBytes(part);
    ASSERT_TRUE(gz) << gz.error().Message();
    auto back = gunzipBytes(*gz, std::numeric_limits<int64_t>::max());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(*back == part);

    z_stream zs{};
    ASSERT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string one(deflateBound(&zs, n), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = reinterpret_cast<Bytef*>(one.data());
    zs.avail_out = static_cast<uInt>(one.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    const size_t oneStream = zs.total_out;
    deflateEnd(&zs);
    EXPECT_LE(gz->size(), oneStream + oneStream / 100);
    // The rewrite cache counts the compressed length: the buffer must not
    // stay as large as the document it was sized for.
    EXPECT_LE(gz->capacity(), gz->size() + gz->size() / 8 + 64);
  }
}

// A document written in pieces of any size comes out as the one it would
// have been whole: the same ETag and length, and a gzip copy of it, also
// when it ends on, just past or short of a cut between compressed pieces.
TEST(RewriteReplies, DocumentsMadeInPiecesMatchTheWholeDocument) {
  std::string all;
  for (uint64_t i = 0; all.size() < 3 * 1024 * 1024 + 100; ++i) all += fmt::format("\"{}\":{{\"dep-{}\":\"^1\"}},", i, i % 977);
  const size_t MiB = 1 << 20;
  auto check = [&](rewriteStream& stream, std::string_view doc) {
    auto m = stream.Finish();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->validators.etag, metadataETag(doc));
    EXPECT_EQ(m->size, static_cast<int64_t>(doc.size()));
    EXPECT_EQ(m->plain, nullptr);
    ASSERT_NE(m->gzipped, nullptr);
    if (doc.size() >= MiB) {
      EXPECT_LT(m->gzipped->size(), doc.size() / 2);
    }
    auto back = gunzipBytes(*m->gzipped, std::numeric_limits<int64_t>::max());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(*back == doc);
  };
  for (size_t n : {size_t{0}, size_t{10}, MiB - 1, MiB, 2 * MiB + 1, 3 * MiB, all.size()}) {
    SCOPED_TRACE(n);
    const std::string_view doc(all.data(), n);
    rewriteStream stream;
    for (size_t at = 0, step = 1; at < doc.size(); at += step, step = step * 7 + 13) {
      ASSERT_TRUE(stream.Write(doc.substr(at, step)));
    }
    check(stream, doc);
  }
  // Pieces handed over to be taken, as the packument rewrite hands its
  // output: a large one while nothing waits is compressed as it is, the
  // others are copied, and the buffer comes back empty either way.
  for (size_t n : {MiB + 7, 2 * MiB + 1, all.size()}) {
    SCOPED_TRACE(n);
    const std::string_view doc(all.data(), n);
    rewriteStream stream;
    const size_t sizes[] = {MiB + 7, 100, MiB / 2 + 3, MiB - 1};
    std::string piece;
    for (size_t at = 0, i = 0; at < doc.size(); ++i) {
      const size_t k = std::min(sizes[i % 4], doc.size() - at);
      piece.append(doc.substr(at, k));
      at += k;
      ASSERT_TRUE(stream.Take(piece));
      EXPECT_TRUE(piece.empty());
    }
    check(stream, doc);
  }
  // A stream given up halfway (its client gone) leaves its pieces to
  // finish on their own threads: nothing they write may be freed under them.
  for (int i = 0; i < 20; ++i) {
    rewriteStream stream;
    ASSERT_TRUE(stream.Write(all));
  }
}

TEST(RewriteReplies, AcceptEncodingIsReadLikeAServer) {
  struct Case {
    std::vector<std::string_view> lines;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {{"gzip;q=0, *"}, false},
           {{"identity, *;q=0.5"}, true},
           {{"x-gzip"}, true},
           {{"gzip;Q=0"}, true},
           {{"gzip;q=abc"}, false},
           {{}, false},
           {{"br", "GZIP ; q=0.001"}, true},
           {{"*;q=0", "*"}, true},
           {{"deflate"}, false},
       }) {
    net::Request r = makeRequest();
    std::string all;
    for (auto l : c.lines) {
      r.Header.Add("Accept-Encoding", l);
      all += std::string(l) + " | ";
    }
    EXPECT_EQ(acceptsGzip(r), c.want) << all;
  }
}

TEST(RewriteReplies, ConditionsAndVary) {
  const base::Time lm = epoch() + base::Millisecond * 700;
  const std::string lmText = "Tue, 14 Nov 2023 22:13:20 GMT";  // epoch() in HTTP form
  struct Case {
    std::string name;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"same second", {{"If-Modified-Since", lmText}}, true},
           {"tag misses, date later", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, false},
           {"tag in a list", {{"If-None-Match", "\"x\", \"t\""}}, true},
       }) {
    net::Request r = makeRequest();
    for (const auto& [k, v] : c.headers) r.Header.Add(k, v);
    EXPECT_EQ(notModified(r, "\"t\"", lm), c.want) << c.name;
  }

  net::Header h;
  h.Add("Vary", "Origin, accept-encoding");
  ensureVary(h, "Accept-Encoding");
  EXPECT_EQ(h.Values("Vary").size(), 1u);
  net::Header o;
  o.Add("Vary", "Origin");
  ensureVary(o, "Accept-Encoding");
  ASSERT_EQ(o.Values("Vary").size(), 2u);
  EXPECT_EQ(o.Values("Vary")[1], "Accept-Encoding");
}

// ---- answers from a fresh stored source ----

class StoredVariantTest : public testing::MetadataTest {};

TEST_P(StoredVariantTest, FreshIdentitySourcesAnswerWithoutBeingRead) {
  proxy_->SetMetadataRewriteCacheSize(1 << 20);
  up_.Route("GET", "/doc", testsupport::Reply{.status = 200, .body = "{\"a\":1}"});
  auto src = proxy_->lookupMetadata(base::Context(), "npm", "doc", url("/doc"), "*/*", "", nullptr);
  ASSERT_FALSE(src.err);
  const std::string base = "http://proxy/npm";
  auto parts = [](std::string_view ct) { return std::vector<std::string>{std::string(ct), "v1"}; };
  auto fn = [](std::string_view s) -> base::Result<Proxy::rewriteOutput> {
    return Proxy::rewriteOutput{std::string(s) + " rewritten", {}};
  };
  EXPECT_FALSE(proxy_->storedRewriteVariant("npm", "doc", base, "doc", parts).hit);
  auto made = proxy_->cachedRewrite(base::Context(), "npm", base, "doc", src.bytes(),
                                    variantDigest(src.digest, "", parts("application/json")), fn);
  ASSERT_TRUE(made);

  auto hit = proxy_->storedRewriteVariant("npm", "doc", base, "doc", parts);
  ASSERT_TRUE(hit.hit);
  EXPECT_EQ(hit.contentType, "application/json");
  EXPECT_EQ(*hit.m.content(), "{\"a\":1} rewritten");

  advance(base::Minute * 6);  // older than the TTL
  EXPECT_FALSE(proxy_->storedRewriteVariant("npm", "doc", base, "doc", parts).hit);
  advance(-base::Minute * 6);
  auto row = db_->GetMetadataCache("npm", "doc");
  ASSERT_TRUE(row && *row);
  (*row)->ContentEncoding = "gzip";
  ASSERT_TRUE(db_->UpsertMetadataCache(**row));
  EXPECT_FALSE(proxy_->storedRewriteVariant("npm", "doc", base, "doc", parts).hit);
}

TW_DIALECTS(StoredVariantTest);

}  // namespace
}  // namespace tarnwick::handler
