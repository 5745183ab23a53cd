// The metadata cache and its replies against a real database (both
// dialects), real file storage and a loopback upstream that counts what it
// is asked; time moves only when the test moves it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/io.h"
#include "base/time.h"
#include "core/client/errors.h"
#include "core/metadata/metadata.h"
#include "core/policy/package_routes.h"
#include "metadata_fixture.h"

namespace tarnwick::handler {
namespace {

using testing::epoch;
using testing::makeRequest;
using testing::MetadataTest;
using testing::Recorder;

// The ecosystem, cache key, upstream path and document shared by every test here; stored rows and
// replies are checked against this document's digest and size.
constexpr std::string_view kEco = "npm";
constexpr std::string_view kKey = "left-pad";
constexpr std::string_view kPath = "/left-pad";
const std::string kDoc = R"({"name":"left-pad","versions":{"1.3.0":{}}})";

// Adds helpers that lookup tests share; each TEST_P using it runs against every dialect that
// TW_DIALECTS instantiates below.
class MetadataCacheTest : public MetadataTest {
 protected:
  // Looks up kKey at the loopback upstream's kPath; check, when given, is passed through as the
  // body check a stored or fetched copy must pass, and nullptr means no check.
  metadataResult lookup(Proxy& p, const Proxy::metadataCheckFunc& check = nullptr) {
    return p.lookupMetadata(base::Context(), kEco, kKey, url(kPath), "application/json", "", check);
  }
  // Serves the document with the given extra headers on a 200.
  void serveDoc(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Content-Type is added after the caller's headers, so every document served here carries it;
    // each call replaces kPath's route, and later steps rely on that to change what upstream
    // answers.
    headers.emplace_back("Content-Type", "application/json");
    up_.Route("GET", kPath, testsupport::Reply{.status = 200, .body = std::move(body), .headers = std::move(headers)});
  }
  // Returns the named header of the most recent request upstream saw, or an empty string when none
  // was made, so tests can see which validators a lookup sent.
  std::string lastHeader(std::string_view name) {
    auto reqs = up_.Requests();
    return reqs.empty() ? "" : std::string(reqs.back().header.Get(name));
  }
};

// Sixteen callers race for one uncached document; afterwards the stored row and a later lookup
// within the TTL are checked.
TEST_P(MetadataCacheTest, ConcurrentLookupsFetchOnceThenAnswerFromTheStoredCopy) {
  // The handler sets entered on arrival and then blocks until open is set, keeping the fetch in
  // flight while other callers start; whether a caller joins that fetch or reads the stored copy
  // afterwards, upstream must see one request.
  base::Event entered, open;
  up_.Route("GET", kPath, [&](net::ResponseWriter& w, net::Request&) {
    entered.Set();
    open.Wait();
    w.Header().Set("ETag", "\"v1\"");
    (void)w.Write(kDoc);
  });
  constexpr int kCallers = 16;
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<metadataResult> results(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; i++) threads.emplace_back([&, i] { results[i] = lookup(*proxy_); });
  // Releasing the reply only after the request reached upstream guarantees the hold actually
  // overlapped some callers.
  entered.Wait();
  open.Set();
  for (auto& t : threads) t.join();

  EXPECT_EQ(up_.Hits("GET", kPath), 1);
  // The digest format the cache reports: "sha256:" followed by the hex SHA-256 of the body.
  const std::string digest = "sha256:" + base::SHA256Hex(kDoc);
  for (int i = 0; i < kCallers; i++) {
    ASSERT_FALSE(results[i].err) << i << ": " << results[i].err.Message();
    EXPECT_EQ(results[i].bytes(), kDoc) << i;
    EXPECT_EQ(results[i].digest, digest) << i;
    EXPECT_FALSE(results[i].stale) << i;
  }
  // The row must point at the hashed storage path and record the upstream ETag, the digest and the
  // byte size of the stored blob.
  auto r = row(kEco, kKey);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StoragePath, metadataStoragePath(kEco, kKey));
  EXPECT_EQ(r->ETag.value_or(""), "\"v1\"");
  EXPECT_EQ(r->ContentDigest.value_or(""), digest);
  EXPECT_EQ(r->Size.value_or(-1), static_cast<int64_t>(kDoc.size()));

  // Four minutes is inside the five-minute TTL the fixture sets, so the next lookup is answered
  // from storage without going upstream.
  advance(base::Minute * 4);
  auto again = lookup(*proxy_);
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_TRUE(again.fromCache);
  EXPECT_EQ(again.bytes(), kDoc);
  EXPECT_EQ(up_.Hits("GET", kPath), 1);
}

// After the TTL lapses, the cache sends at most one validator: If-None-Match when an ETag was
// stored (even alongside Last-Modified), If-Modified-Since only when just a date was stored, and
// neither when none was.
TEST_P(MetadataCacheTest, ExpiredCopyIsRevalidatedWithOneValidator) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string wantINM, wantIMS;
  };
  const std::string lm = "Sun, 06 Nov 1994 08:49:37 GMT";
  for (const Case& c : std::vector<Case>{
           {"etag and date", {{"ETag", "W/\"v1\""}, {"Last-Modified", lm}}, "W/\"v1\"", ""},
           {"date only", {{"Last-Modified", lm}}, "", lm},
           {"neither", {}, "", ""},
       }) {
    SCOPED_TRACE(c.name);
    // Each case starts without a row, so the first lookup is a plain fetch that stores that case's
    // headers.
    ASSERT_TRUE(db_->Exec("DELETE FROM metadata_cache"));
    serveDoc(kDoc, c.headers);
    ASSERT_FALSE(lookup(*proxy_).err);

    // Ten minutes exceeds the five-minute TTL, forcing revalidation.
    advance(base::Minute * 10);
    // Upstream now answers 304 to every request, even the "neither" case that sent no validator,
    // and the lookup still succeeds from the stored blob.
    up_.Route("GET", kPath, testsupport::Reply{.status = 304});
    auto res = lookup(*proxy_);
    ASSERT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(lastHeader("If-None-Match"), c.wantINM);
    EXPECT_EQ(lastHeader("If-Modified-Since"), c.wantIMS);
    EXPECT_EQ(res.bytes(), kDoc);
    EXPECT_FALSE(res.stale);
    // A confirmed copy counts as neither stale nor served from cache, though its bytes came from
    // storage.
    EXPECT_FALSE(res.fromCache);
    // Confirmed: fresh again from the confirmation on, blob untouched.
    auto r = row(kEco, kKey);
    ASSERT_TRUE(r && r->FetchedAt);
    // The confirmation restarts freshness: FetchedAt moves to the confirmation's time, so the next
    // lookup within the TTL adds no upstream request.
    EXPECT_EQ(*r->FetchedAt, now());
    const int hits = static_cast<int>(up_.Requests().size());
    EXPECT_TRUE(lookup(*proxy_).fromCache);
    EXPECT_EQ(static_cast<int>(up_.Requests().size()), hits);
  }
}

// A row whose blob file has disappeared can't use a 304, so the conditional request is followed by
// an unconditional one.
TEST_P(MetadataCacheTest, NotModifiedForAVanishedBlobRefetchesUnconditionally) {
  serveDoc(kDoc, {{"ETag", "\"v1\""}});
  ASSERT_FALSE(lookup(*proxy_).err);
  // Only the blob is removed; the row and its stored ETag remain.
  std::filesystem::remove(blobs_ / metadataStoragePath(kEco, kKey));
  advance(base::Minute * 10);

  const std::string v2 = R"({"name":"left-pad","v":2})";
  // This upstream answers 304 to any conditional request and the new document to a plain one, so
  // the result shows whether a plain request followed.
  up_.Route("GET", kPath, [&](net::ResponseWriter& w, net::Request& r) {
    if (!r.Header.Get("If-None-Match").empty()) {
      w.WriteHeader(304);
      return;
    }
    w.Header().Set("ETag", "\"v2\"");
    (void)w.Write(v2);
  });
  auto res = lookup(*proxy_);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.bytes(), v2);
  EXPECT_EQ(up_.Hits("GET", kPath), 3);  // the first fetch, the conditional one, then the plain one
  // The row takes the validator of the document that replaced the lost one.
  EXPECT_EQ(row(kEco, kKey)->ETag.value_or(""), "\"v2\"");
}

// Both a server error and a 404 fall back to the stored copy, marked stale, however old it is.
TEST_P(MetadataCacheTest, UpstreamFailureFallsBackToAStoredCopyOfAnyAge) {
  for (int status : {500, 404}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(db_->Exec("DELETE FROM metadata_cache"));
    serveDoc(kDoc);
    ASSERT_FALSE(lookup(*proxy_).err);
    // Thirty days is far past the TTL.
    advance(base::Hour * 24 * 30);
    up_.Route("GET", kPath, testsupport::Reply{.status = status, .body = "gone"});
    auto res = lookup(*proxy_);
    ASSERT_FALSE(res.err) << res.err.Message();
    EXPECT_TRUE(res.stale);
    EXPECT_EQ(res.bytes(), kDoc);
    EXPECT_EQ(res.digest, "sha256:" + base::SHA256Hex(kDoc));
  }
}

TEST_P(MetadataCacheTest, UpstreamFailureWithoutAStoredCopyIsAnError) {
  // A 404 with a 5000-byte body and no stored copy.
  up_.Route("GET", kPath, testsupport::Reply{.status = 404, .body = std::string(5000, 'x')});
  auto missing = lookup(*proxy_);
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(base::Is(missing.err, errUpstreamNotFound)) << missing.err.Message();
  const auto* kept = base::As<upstreamNotFoundError>(missing.err);
  ASSERT_NE(kept, nullptr);
  // The error keeps only the first 4096 bytes of the upstream body.
  EXPECT_EQ(kept->body.size(), 4096u);
  EXPECT_FALSE(missing.body);

  up_.Route("GET", kPath, testsupport::Reply{.status = 500});
  auto failed = lookup(*proxy_);
  ASSERT_TRUE(failed.err);
  // Without a stored copy a 500 becomes an error whose message names the upstream status.
  EXPECT_EQ(failed.err.Message(), "upstream failed and no cached metadata: upstream returned 500");
}

// A stored copy that fails the caller's body check is treated as absent: it is not offered as a
// fallback and its validators are not sent.
TEST_P(MetadataCacheTest, StoredCopyThatFailsTheBodyCheckIsNeitherServedNorRevalidated) {
  serveDoc(kDoc, {{"ETag", "\"v1\""}});
  ASSERT_FALSE(lookup(*proxy_).err);
  // Accepts only bodies containing "\"v\":2"; the stored kDoc never passes.
  auto refuse = [](std::string_view body) -> base::Status {
    if (body.find("\"v\":2") == std::string_view::npos) return base::Fail("old document");
    return base::Ok();
  };

  // Upstream down: the copy is fresh but unusable, so there is no fallback.
  up_.Route("GET", kPath, testsupport::Reply{.status = 500});
  // The copy is still within the TTL, yet the failed check sends the lookup upstream, and the 500
  // leaves nothing to fall back on.
  auto res = lookup(*proxy_, refuse);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err.Message().starts_with("upstream failed and no cached metadata")) << res.err.Message();
  // No If-None-Match was sent, because the rejected copy's ETag is not used to revalidate it.
  EXPECT_EQ(lastHeader("If-None-Match"), "");

  // Once upstream serves a body that passes the check, the lookup returns it.
  serveDoc(R"({"v":2})");
  res = lookup(*proxy_, refuse);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.bytes(), R"({"v":2})");
}

// A key with a ".." segment is refused before any upstream request, and the message quotes the
// key.
TEST_P(MetadataCacheTest, KeysWithDotDotSegmentsAreRefused) {
  auto res = proxy_->lookupMetadata(base::Context(), kEco, "a/../b", url(kPath), "*/*", "", nullptr);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.Message(), "invalid cache key: \"a/../b\"");
  EXPECT_EQ(up_.Requests().size(), 0u);
}

// With CacheMetadata off, each lookup goes upstream, no digest is computed, and neither a row nor
// a _metadata directory is created.
TEST_P(MetadataCacheTest, WithCachingOffEveryLookupAsksUpstreamAndNothingIsStored) {
  proxy_->CacheMetadata = false;
  serveDoc(kDoc, {{"ETag", "\"v1\""}});
  for (int i = 0; i < 2; i++) {
    auto res = lookup(*proxy_);
    ASSERT_FALSE(res.err);
    EXPECT_EQ(res.digest, "");
  }
  EXPECT_EQ(up_.Hits("GET", kPath), 2);
  EXPECT_FALSE(row(kEco, kKey));
  EXPECT_FALSE(std::filesystem::exists(blobs_ / "_metadata"));
}

// refreshMetadata goes upstream even while the stored copy is fresh, still sending the stored
// ETag, and stores the new document and ETag.
TEST_P(MetadataCacheTest, ForcedRefreshSkipsAFreshCopy) {
  serveDoc(kDoc, {{"ETag", "\"v1\""}});
  ASSERT_FALSE(lookup(*proxy_).err);
  serveDoc("{\"v\":2}", {{"ETag", "\"v2\""}});
  auto res = proxy_->refreshMetadata(base::Context(), kEco, kKey, url(kPath), "application/json", "", nullptr);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.bytes(), "{\"v\":2}");
  EXPECT_EQ(lastHeader("If-None-Match"), "\"v1\"");
  EXPECT_EQ(row(kEco, kKey)->ETag.value_or(""), "\"v2\"");
}

// ---- replies ----

TEST_P(MetadataCacheTest, RepliesAnswerTheClientsConditions) {
  // Cases run in order against one upstream document; the client's conditions are judged against
  // the stored ETag and Last-Modified.
  const std::string lm = "Sun, 06 Nov 1994 08:49:37 GMT";
  serveDoc(kDoc, {{"ETag", "\"v1\""}, {"Last-Modified", lm}});
  struct Case {
    std::string name;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    int want;
  };
  // A non-matching tag with a matching date still yields 304; a date one second older than
  // Last-Modified, or an unreadable date, yields the full body.
  for (const Case& c : std::vector<Case>{
           {"no conditions", {}, 200},
           {"matching tag", {{"If-None-Match", "\"v1\""}}, 304},
           {"other tag, same date", {{"If-None-Match", "\"v0\""}, {"If-Modified-Since", lm}}, 304},
           {"a second earlier", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 200},
           {"unreadable date", {{"If-Modified-Since", "yesterday"}}, 200},
       }) {
    SCOPED_TRACE(c.name);
    // The first reply comes from the lookup, every later one from storage.
    net::Request r = makeRequest("GET");
    for (const auto& [k, v] : c.headers) r.Header.Add(k, v);
    Recorder w;
    // ProxyCached answers the client request, fetching or reading storage as needed and writing
    // the reply to w.
    proxy_->ProxyCached(w, r, url(kPath), kEco, kKey);
    EXPECT_EQ(w.code, c.want);
    // Both validators are sent on 200 and 304 alike.
    EXPECT_EQ(w.hdr.Get("ETag"), "\"v1\"");
    EXPECT_EQ(w.hdr.Get("Last-Modified"), lm);
    // A 304 carries no body and no Content-Type.
    if (c.want == 304) {
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.hdr.Has("Content-Type"));
    } else {
      EXPECT_EQ(w.body, kDoc);
      EXPECT_EQ(w.hdr.Get("Content-Length"), std::to_string(kDoc.size()));
    }
  }
  // No time passes between cases, so only the first needed upstream.
  EXPECT_EQ(up_.Hits("GET", kPath), 1);

  Recorder head;
  net::Request hr = makeRequest("HEAD");
  // A HEAD request gets status and Content-Length but no body.
  proxy_->ProxyCached(head, hr, url(kPath), kEco, kKey);
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.hdr.Get("Content-Length"), std::to_string(kDoc.size()));
  EXPECT_EQ(head.body, "");
}

// When the stored document had neither ETag nor Last-Modified, even If-None-Match "*" and a date
// in the future get the full document.
TEST_P(MetadataCacheTest, RowWithoutValidatorsNeverAnswers304) {
  serveDoc(kDoc);
  net::Request r = makeRequest("GET", {{"If-None-Match", "*"}, {"If-Modified-Since", "Sun, 06 Nov 2094 08:49:37 GMT"}});
  // Repeating the request covers both the first reply and one given while a row already exists.
  for (int i = 0; i < 2; i++) {
    Recorder w;
    proxy_->ProxyCached(w, r, url(kPath), kEco, kKey);
    EXPECT_EQ(w.code, 200) << i;
    EXPECT_EQ(w.body, kDoc) << i;
  }
}

// A stale fallback reply carries a Warning header when the TTL is positive; with a zero TTL it
// carries none.
TEST_P(MetadataCacheTest, StaleRepliesCarryAWarningOnlyWithATTL) {
  for (base::Duration ttl : {base::Minute * 5, base::Duration::zero()}) {
    SCOPED_TRACE(ttl.count());
    ASSERT_TRUE(db_->Exec("DELETE FROM metadata_cache"));
    proxy_->MetadataTTL = ttl;
    serveDoc(kDoc);
    ASSERT_FALSE(lookup(*proxy_).err);
    // An hour is past the five-minute TTL, and the 503 makes the reply a stale fallback.
    advance(base::Hour);
    up_.Route("GET", kPath, testsupport::Reply{.status = 503});
    Recorder w;
    net::Request r = makeRequest();
    proxy_->ProxyCached(w, r, url(kPath), kEco, kKey);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, kDoc);
    EXPECT_EQ(w.hdr.Get("Warning"), ttl > base::Duration::zero() ? "110 - \"Response is Stale\"" : "");
  }
}

// writeMetadataFetchError maps an error to status and body: not-found, even when wrapped with
// other text, becomes 404, a held host 503 with its message and a Retry-After, anything else 502.
TEST_P(MetadataCacheTest, FailuresMapToProtocolReplies) {
  struct Case {
    std::string name;
    base::Error err;
    int code;
    std::string body;
  };
  // A held-host error built against the fixed epoch; only its 503 reply carries Retry-After,
  // expected as "3".
  const base::Error held = client::NewHeldError("registry.example", epoch() + base::Second * 30, base::Millisecond * 2500);
  for (const Case& c : std::vector<Case>{
           {"upstream 404", newUpstreamNotFoundError("nope"), 404, "not found\n"},
           {"404 behind an unusable copy",
            base::WrapMany("upstream failed and cached metadata unusable (x): upstream", {newUpstreamNotFoundError("")}),
            404, "not found\n"},
           {"held host", base::Wrap(held, "fetching metadata"), 503, held.Message() + "\n"},
           {"anything else", base::Error::New("upstream returned 500"), 502, "failed to fetch from upstream\n"},
       }) {
    SCOPED_TRACE(c.name);
    Recorder w;
    proxy_->writeMetadataFetchError(w, c.err);
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.hdr.Get("Retry-After"), c.code == 503 ? "3" : "");
  }
}

// With caching off, ProxyCached relays upstream's answer but not every upstream header, and
// forwards the client's If-None-Match so upstream's 304 reaches the client.
TEST_P(MetadataCacheTest, WithCachingOffDocumentsAreRelayed) {
  proxy_->CacheMetadata = false;
  // Upstream answers 304 only when the exact tag "\"v1\"" arrives, so the 304 below proves the
  // client's condition was forwarded.
  up_.Route("GET", kPath, [](net::ResponseWriter& w, net::Request& r) {
    if (r.Header.Get("If-None-Match") == "\"v1\"") {
      w.Header().Set("ETag", "\"v1\"");
      w.WriteHeader(304);
      return;
    }
    w.Header().Set("ETag", "\"v1\"");
    w.Header().Set("X-Upstream-Only", "1");
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(kDoc);
  });
  Recorder full;
  net::Request r = makeRequest();
  proxy_->ProxyCached(full, r, url(kPath), kEco, kKey);
  EXPECT_EQ(full.code, 200);
  EXPECT_EQ(full.body, kDoc);
  EXPECT_EQ(full.hdr.Get("ETag"), "\"v1\"");
  // An upstream header outside the relayed set does not reach the client.
  EXPECT_FALSE(full.hdr.Has("X-Upstream-Only"));

  Recorder cond;
  net::Request cr = makeRequest("GET", {{"If-None-Match", "\"v1\""}});
  proxy_->ProxyCached(cond, cr, url(kPath), kEco, kKey);
  EXPECT_EQ(cond.code, 304);
  EXPECT_EQ(cond.body, "");
  // Nothing is stored in either request.
  EXPECT_FALSE(row(kEco, kKey));
}

TW_DIALECTS(MetadataCacheTest);

// ---- an upstream that fails or hangs while stored copies are at hand ----

class StaleServingTest : public MetadataCacheTest {
 protected:
  // Captures every log line into logs_ under logMu_, since background fetches may log from other
  // threads.
  base::Logger logger() override {
    return base::Logger(base::NewTextHandler([this](std::string_view l) {
      std::lock_guard lk(logMu_);
      logs_ += l;
    }));
  }
  // Like lookup, but for any key at the upstream path "/" followed by the key.
  metadataResult lookupKey(std::string_view key) {
    return proxy_->lookupMetadata(base::Context(), kEco, key, url("/" + std::string(key)), "application/json", "",
                                  nullptr);
  }
  // Lines whose message contains text.
  int logged(std::string_view text) {
    std::lock_guard lk(logMu_);
    int n = 0;
    // Counts occurrences, restarting one character past each match, so a line containing text
    // twice counts twice.
    for (size_t at = logs_.find(text); at != std::string::npos; at = logs_.find(text, at + 1)) ++n;
    return n;
  }
  std::string logs() {
    std::lock_guard lk(logMu_);
    return logs_;
  }
  // Substrings of the outage-start and recovery log lines.
  static constexpr std::string_view kOutage = "serving cached metadata until it answers again";
  static constexpr std::string_view kRecovered = "upstream metadata fetch recovered";

  std::mutex logMu_;
  std::string logs_;
};

// Two expired copies and one absent document are looked up while upstream hangs; copies are served
// stale and their fetches finish later, and the absent one waits for upstream.
TEST_P(StaleServingTest, HangingUpstreamIsAnsweredFromStoredCopiesWhileItsFetchesGoOn) {
  const std::string kNew = R"({"name":"left-pad","versions":{"1.3.0":{},"1.4.0":{}}})";
  for (std::string key : {"left-pad", "right-pad"}) {
    up_.Route("GET", "/" + key, testsupport::Reply{.status = 200, .body = kDoc, .headers = {{"ETag", "\"v1\""}}});
    ASSERT_FALSE(lookupKey(key).err);
  }
  // Both stored copies are past the TTL.
  advance(base::Hour);

  // The registry now takes requests and says nothing until released.
  base::Event release, absentAsked;
  // Counts requests upstream received across all three routes.
  std::atomic<int> asked{0};
  for (std::string path : {"/left-pad", "/right-pad", "/never-stored"}) {
    // Each handler counts, flags the never-stored request, then blocks until release, or at most
    // 60 seconds, before serving the new document with a new ETag.
    up_.Route("GET", path, [&, path](net::ResponseWriter& w, net::Request&) {
      ++asked;
      if (path == "/never-stored") absentAsked.Set();
      release.WaitFor(std::chrono::seconds(60));
      w.Header().Set("ETag", "\"v2\"");
      (void)w.Write(kNew);
    });
  }
  // The first caller waits 20 ms for the hanging fetch, then gets the stale copy.
  proxy_->MetadataStaleWait = std::chrono::milliseconds(20);
  auto first = lookupKey("left-pad");
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_TRUE(first.stale);
  EXPECT_EQ(first.bytes(), kDoc);

  // With a fetch of that host already hanging, the next copy is served
  // without waiting at all: were it waited for, this wait would outlast the
  // test.
  proxy_->MetadataStaleWait = base::Hour;
  auto second = lookupKey("right-pad");
  ASSERT_FALSE(second.err) << second.err.Message();
  EXPECT_TRUE(second.stale);
  // Upstream is still held, so the second reply came from storage.
  EXPECT_FALSE(release.IsSet());

  // Without a stored copy the client waits for the registry's answer.
  std::atomic<bool> returned{false};
  metadataResult absent;
  // Runs on its own thread because it blocks until upstream answers.
  std::thread waiting([&] {
    absent = lookupKey("never-stored");
    returned = true;
  });
  // Once its request has reached upstream, the lookup must still be waiting.
  absentAsked.Wait();
  EXPECT_FALSE(returned.load());
  // Releases all three held handlers at once.
  release.Set();
  waiting.join();
  ASSERT_FALSE(absent.err) << absent.err.Message();
  EXPECT_EQ(absent.bytes(), kNew);

  // The fetches the first two callers left running refreshed the cache.
  proxy_->missTasks.Wait();
  for (std::string key : {"left-pad", "right-pad"}) {
    auto now = lookupKey(key);
    EXPECT_TRUE(now.fromCache) << key;
    EXPECT_EQ(now.bytes(), kNew) << key;
  }
  // Three requests in total: the fetches started by stale replies were not repeated by later
  // lookups.
  EXPECT_EQ(asked.load(), 3) << "one fetch per document";
  EXPECT_EQ(logged(kOutage), 1) << logs();
  EXPECT_EQ(logged(kRecovered), 1) << logs();
  // The recovery line reports how many stale copies were served during the outage.
  EXPECT_EQ(logged("served_stale=2"), 1) << logs();
}

// Repeated stale replies log the outage once; recovery logs once with the count served, and a
// later outage logs anew.
TEST_P(StaleServingTest, AnOutageIsLoggedOnceEachWayWithTheCopiesServedBetween) {
  up_.Route("GET", kPath, testsupport::Reply{.status = 200, .body = kDoc});
  ASSERT_FALSE(lookup(*proxy_).err);
  up_.Route("GET", kPath, testsupport::Reply{.status = 503});
  // Each hour moves past the TTL, so every lookup goes upstream, gets 503 and falls back.
  for (int i = 0; i < 4; ++i) {
    advance(base::Hour);
    auto res = lookup(*proxy_);
    ASSERT_FALSE(res.err) << res.err.Message();
    EXPECT_TRUE(res.stale);
  }
  EXPECT_EQ(logged(kOutage), 1) << logs();
  EXPECT_EQ(logged(kRecovered), 0) << logs();

  up_.Route("GET", kPath, testsupport::Reply{.status = 200, .body = kDoc});
  // An hour later the lookup goes upstream and succeeds, ending the outage.
  advance(base::Hour);
  EXPECT_FALSE(lookup(*proxy_).stale);
  EXPECT_EQ(logged(kRecovered), 1) << logs();
  EXPECT_EQ(logged("served_stale=4"), 1) << logs();

  // A later outage is a new one.
  up_.Route("GET", kPath, testsupport::Reply{.status = 503});
  // The next failure after a recovery logs the outage line again.
  advance(base::Hour);
  EXPECT_TRUE(lookup(*proxy_).stale);
  EXPECT_EQ(logged(kOutage), 2) << logs();
}

TW_DIALECTS(StaleServingTest);

// ---- reading under the size limit ----

TEST(ReadMetadataSized, KeepsSmallBodiesSmallAndRefusesLargeOnes) {
  // ReadMetadataSized needs only MetadataMaxSize, so a bare Proxy suffices.
  Proxy p;
  p.MetadataMaxSize = 1000;
  struct Case {
    size_t body;
    int64_t declared;
    bool ok;
  };
  // declared is the size the caller expects, -1 for unknown; a body larger than declared but
  // within the limit is still read whole (11 bytes declared as 10), while a body over 1000 bytes,
  // or a declared size over the limit, fails.
  for (const Case& c : std::initializer_list<Case>{
           {3, 10, true}, {6, 10, true}, {11, 10, true}, {1000, -1, true}, {1001, -1, false},
           {1000, 1000, true}, {1001, 1000, false}, {1001, 5000, false}, {0, 0, true},
       }) {
    SCOPED_TRACE(::testing::Message() << c.body << " declared " << c.declared);
    auto r = base::NewStringReader(std::string(c.body, 'a'));
    auto got = p.ReadMetadataSized(*r, c.declared);
    if (!c.ok) {
      ASSERT_FALSE(got);
      // Size refusals are reported as errMetadataTooLarge.
      EXPECT_TRUE(base::Is(got.error(), errMetadataTooLarge));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Successful reads return exactly the body's bytes.
    EXPECT_EQ(got->size(), c.body);
  }
}

}  // namespace
}  // namespace tarnwick::handler
