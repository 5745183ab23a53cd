// Manifests: Accept negotiation, cache keys, revalidation against a
// registry that counts every request, coalescing and the fetch lease.
#include <thread>

#include "base/crypto.h"
#include "base/text.h"
#include "identity/purl/ecosystem.h"
#include "store/database/db.h"
#include "handlers/oci/oci_fixture.h"

namespace tarnwick::handler {
namespace {

using testing::OCITest;
using testing::Recorder;

// Tests how the registry handler serves manifests and referrers. It starts with the pure helpers
// that put an Accept header into the normal form used in cache keys and decide whether a media
// type is acceptable, then makes full pulls through the routes against the fixture's loopback
// registry. ManifestTest seeds one tagged image in SetUp and wraps requests as pull, while heads
// and gets count upstream manifest requests, so each test can state which exchanges a pull cost.
// Revalidation tests advance the clock past the metadata TTL and clear the upstream log just
// before the pull under test. Concurrency tests hold upstream requests on an event until enough
// clients wait, and two tests run a second handler on the same PostgreSQL database to reach the
// fetch lease.
constexpr std::string_view kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view kOCIIndex = "application/vnd.oci.image.index.v1+json";
constexpr std::string_view kDockerV2 = "application/vnd.docker.distribution.manifest.v2+json";

// ---- negotiation ----

TEST(ContainerManifestAccept, Normalisation) {
  struct Case {
    std::string_view in, want;
  };
  // The normal form lower-cases types and parameter names, drops empty entries and q=1, and sorts
  // ranges and parameters. A numeric q is written in its shortest general form, so 0.50 becomes
  // 0.5 and 0.00001 becomes 1e-05. Quotes are removed from parameter values, but their case is
  // kept.
  for (const Case& c : std::initializer_list<Case>{
           // order, spaces and a spelled-out q=1 do not matter
           {"application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json",
            "application/vnd.oci.image.index.v1+json,application/vnd.oci.image.manifest.v1+json"},
           {"application/vnd.oci.image.manifest.v1+json;q=1,application/vnd.oci.image.index.v1+json",
            "application/vnd.oci.image.index.v1+json,application/vnd.oci.image.manifest.v1+json"},
           {" A/B ; Q=1.0 ,, a/b", "a/b"},
           // q written in the shortest general form; a q that is no number stays
           {"a/b;q=0.50", "a/b;q=0.5"},
           {"a/b;q=0.0001", "a/b;q=0.0001"},
           {"a/b;q=0.00001", "a/b;q=1e-05"},
           {"a/b;q=100000", "a/b;q=100000"},
           {"a/b;q=123456789", "a/b;q=1.23456789e+08"},
           {"a/b;q=0", "a/b;q=0"},
           {"a/b;q=high", "a/b;q=high"},
           // parameters sorted by lower-cased name, values kept
           {"a/b; Z=1; level=\"X y\"", "a/b;level=X y;z=1"},
           // what does not parse is kept whole, lower-cased
           {"A/B;broken", "a/b;broken"},
           {"", ""},
       }) {
    EXPECT_EQ(normalizeContainerManifestAccept(c.in), c.want) << c.in;
  }
}

TEST(ContainerManifestAccept, Matching) {
  struct Case {
    std::string_view accept, type;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"application/vnd.oci.image.index.v1+json", kOCIIndex, true},
           {"application/vnd.oci.image.index.v1+json", kOCIManifest, false},
           // the most specific range decides
           {"*/*;q=0.1, application/vnd.oci.image.index.v1+json;q=0", kOCIIndex, false},
           {"*/*;q=0.1", kOCIIndex, true},
           {"application/*;q=0, */*", kOCIIndex, false},
           {"application/*;q=0, */*", "text/plain", true},
           // q that is no number, or above 1, accepts nothing
           {"application/vnd.oci.image.index.v1+json;q=x", kOCIIndex, false},
           {"application/vnd.oci.image.index.v1+json;q=1.5", kOCIIndex, false},
           {"APPLICATION/VND.OCI.IMAGE.INDEX.V1+JSON", kOCIIndex, true},
           // parameters other than q must match the type's
           {"a/b;v=1", "a/b;v=1", true},
           {"a/b;v=1", "a/b", false},
           {"a/b;v=1;q=0, a/b", "a/b;v=1", false},
           {"a/b", "a/b;charset=utf-8", true},
           {"a/b", "not a type", false},
           {"a/b", "ab", false},
       }) {
    EXPECT_EQ(containerManifestAccepts(c.accept, c.type), c.want) << c.accept << " / " << c.type;
  }
}

// ---- serving ----

class ManifestTest : public OCITest {
 protected:
  // Every test starts with tag 3.19 of library/alpine in the registry. digest_ is the digest
  // PutImage returned for it.
  void SetUp() override {
    OCITest::SetUp();
    digest_ = reg_->PutImage("library/alpine", "3.19", "layer one");
  }
  // An empty accept sends no Accept header at all, as a client without one would.
  Recorder pull(std::string ref, std::string_view accept = kOCIManifest, std::string method = "GET",
                std::string repo = "library/alpine") {
    if (accept.empty()) return send(method, "/" + repo + "/manifests/" + ref);
    return send(method, "/" + repo + "/manifests/" + ref, {{"Accept", accept}});
  }
  // Upstream requests by method whose path contains /manifests/, across every repository.
  int heads() const { return reg_->Count("HEAD", "/manifests/"); }
  int gets() const { return reg_->Count("GET", "/manifests/"); }
  std::string digest_;
};

TEST_P(ManifestTest, PullByTagThenByDigestFromTheCache) {
  Recorder tag = pull("3.19");
  ASSERT_EQ(tag.code, 200) << tag.body;
  EXPECT_EQ(tag.hdr.Get("Docker-Content-Digest"), digest_);
  EXPECT_EQ(tag.hdr.Get("Content-Type"), kOCIManifest);
  // The digest is the sha256 of the exact bytes served, so the body passed through unaltered.
  EXPECT_EQ("sha256:" + base::SHA256Hex(tag.body), digest_);
  EXPECT_EQ(tag.hdr.Get("Content-Length"), std::to_string(tag.body.size()));
  // The manifest was stored under its digest too: no request for it.
  proxy_->MetadataTTL = base::Duration::zero();
  Recorder byDigest = pull(digest_);
  EXPECT_EQ(byDigest.code, 200);
  EXPECT_EQ(byDigest.body, tag.body);
  EXPECT_EQ(gets(), 1);

  // Validators: If-None-Match hits give 304 with the headers and no body.
  proxy_->MetadataTTL = base::Minute * 5;
  // The tag pull's ETag also validates the digest pull, so the same manifest under either
  // reference gives 304.
  Recorder cond = send("GET", "/library/alpine/manifests/" + digest_,
                       {{"Accept", kOCIManifest}, {"If-None-Match", std::string(tag.hdr.Get("ETag"))}});
  EXPECT_EQ(cond.code, 304);
  EXPECT_EQ(cond.body, "");
  EXPECT_EQ(cond.hdr.Get("Docker-Content-Digest"), digest_);
  Recorder head = pull("3.19", kOCIManifest, "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.hdr.Get("Content-Length"), std::to_string(tag.body.size()));
  // After the first fetch, the digest pull, the 304 and the HEAD cost no upstream request of
  // either kind.
  EXPECT_EQ(gets() + heads(), 1);
}

TEST_P(ManifestTest, ClientsWithoutAcceptShareTheIndexEntry) {
  const std::string idx = reg_->PutManifest(
      "library/multi", "1", std::string(kOCIIndex),
      "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"manifests\":[]}");
  // With no Accept, the client shares the entry of one that accepts both index and manifest, so
  // the second pull makes no upstream GET.
  ASSERT_EQ(pull("1", "", "GET", "library/multi").code, 200);
  Recorder same = pull("1", "application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json",
                       "GET", "library/multi");
  EXPECT_EQ(same.code, 200);
  EXPECT_EQ(same.hdr.Get("Docker-Content-Digest"), idx);
  EXPECT_EQ(reg_->Count("GET", "/library/multi/manifests/"), 1);
  // One that takes no index has an entry of its own.
  pull("1", "application/vnd.oci.image.index.v1+json;q=0, */*", "GET", "library/multi");
  EXPECT_EQ(reg_->Count("GET", "/library/multi/manifests/"), 2);
}

// A pull still writes the older key forms, built from the normal form and from the raw header.
// When only those remain, a read through them fills the shared key again.
TEST_P(ManifestTest, EntriesUnderOlderKeysAreReadAndMigrated) {
  const std::string raw = "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json";
  ASSERT_EQ(pull("3.19", raw).code, 200);
  const std::string cacheAccept = normalizeContainerManifestAccept(raw);
  const std::string shared = containerManifestSharedCacheKey(reg_->URL(), "library/alpine", "3.19", cacheAccept);
  const auto legacy = containerManifestLegacyCacheKeys(reg_->URL(), "library/alpine", "3.19", raw, cacheAccept, shared);
  ASSERT_EQ(legacy.size(), 2u);  // under the normal form and the raw text
  for (const auto& key : legacy) ASSERT_TRUE(db_->GetMetadataCache(kOCIManifestLabel, key).value());
  // Only the older key left: it is served and copied back.
  auto row = db_->GetMetadataCache(kOCIManifestLabel, shared).value();
  ASSERT_TRUE(row);
  // Removing the shared row needs its storage path and content digest; an empty digest is passed
  // when the row has none.
  ASSERT_TRUE(db_->DiscardMetadataCache(kOCIManifestLabel, shared, row->StoragePath, row->ContentDigest.value_or("")));
  ASSERT_FALSE(db_->GetMetadataCache(kOCIManifestLabel, shared).value());
  // Served from a legacy key without going upstream, and then written back under the shared key.
  EXPECT_EQ(pull("3.19", raw).code, 200);
  EXPECT_TRUE(db_->GetMetadataCache(kOCIManifestLabel, shared).value());
  EXPECT_EQ(gets(), 1);
}

// ---- revalidation ----

TEST_P(ManifestTest, StaleTagWithUnchangedDigestCostsOneHead) {
  ASSERT_EQ(pull("3.19").code, 200);
  advance(base::Minute * 6);
  // Clears the log so Seen holds only this pull's exchanges.
  reg_->ClearSeen();
  EXPECT_EQ(pull("3.19").code, 200);
  // The HEAD reports the digest already stored, so the cached body is served and no GET follows.
  EXPECT_EQ(reg_->Seen(), std::vector<std::string>{"HEAD /v2/library/alpine/manifests/3.19"});
  EXPECT_EQ(pull("3.19").code, 200);  // fetchedAt renewed: fresh again
  EXPECT_EQ(reg_->Seen().size(), 1u);
}

TEST_P(ManifestTest, MovedTagToADigestAlreadyCachedCostsOneHead) {
  ASSERT_EQ(pull("3.19").code, 200);
  // An empty tag stores the image by digest only, so next can be pulled before any tag points at
  // it.
  const std::string next = reg_->PutImage("library/alpine", "", "layer two");
  ASSERT_EQ(pull(next).code, 200);  // pulled by digest before
  // Now 3.19 moves to the digest that is already cached under next.
  reg_->PutImage("library/alpine", "3.19", "layer two");
  advance(base::Minute * 6);
  reg_->ClearSeen();
  Recorder w = pull("3.19");
  // The HEAD's new digest is found under its digest key. The tag is answered from that entry, with
  // the digest as its ETag, and no GET is made.
  EXPECT_EQ(w.hdr.Get("Docker-Content-Digest"), next);
  EXPECT_EQ(w.hdr.Get("ETag"), "\"" + next + "\"");  // the HEAD's
  EXPECT_EQ(reg_->Seen(), std::vector<std::string>{"HEAD /v2/library/alpine/manifests/3.19"});
}

TEST_P(ManifestTest, MovedTagIsFetchedByItsNewDigest) {
  ASSERT_EQ(pull("3.19").code, 200);
  const std::string next = reg_->PutImage("library/alpine", "3.19", "layer two");
  advance(base::Minute * 6);
  reg_->ClearSeen();
  Recorder w = pull("3.19");
  EXPECT_EQ(w.hdr.Get("Docker-Content-Digest"), next);
  // A moved tag costs a HEAD to learn the new digest and a GET by that digest, whose body can be
  // checked against the name it was asked by.
  EXPECT_EQ(reg_->Seen(), (std::vector<std::string>{"HEAD /v2/library/alpine/manifests/3.19",
                                                    "GET /v2/library/alpine/manifests/" + next}));

  // A wrong body by digest is not the client's 502: the tag is asked next,
  // conditionally, and its answer verified against its own digest header.
  const std::string third = reg_->PutImage("library/alpine", "3.19", "layer three");
  // The registry now serves other bytes under third's digest, so the fetch by digest fails
  // verification.
  reg_->CorruptManifest(third, "{\"not\":\"it\"}");
  advance(base::Minute * 6);
  reg_->ClearSeen();
  Recorder fallback = pull("3.19");
  EXPECT_EQ(fallback.code, 200);
  EXPECT_EQ(fallback.hdr.Get("Docker-Content-Digest"), third);
  const auto seen = reg_->Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], "GET /v2/library/alpine/manifests/3.19");
}

TEST_P(ManifestTest, HeadWithoutDigestLeadsToAConditionalGet) {
  ASSERT_EQ(pull("3.19").code, 200);
  // Upstream HEAD answers stop carrying Docker-Content-Digest, so the HEAD alone cannot show
  // whether the tag moved.
  reg_->SetHeadDigest(false);
  advance(base::Minute * 6);
  reg_->ClearSeen();
  EXPECT_EQ(pull("3.19").code, 200);  // answered by a 304 to the GET
  // The HEAD and the conditional GET.
  EXPECT_EQ(reg_->Seen().size(), 2u);
  EXPECT_EQ(pull("3.19").code, 200);  // renewed
  EXPECT_EQ(reg_->Seen().size(), 2u);
}

TEST_P(ManifestTest, UpstreamFailures) {
  ASSERT_EQ(pull("3.19").code, 200);
  advance(base::Minute * 6);

  reg_->FailWith(503);
  Recorder stale = pull("3.19");
  EXPECT_EQ(stale.code, 200);
  EXPECT_EQ(stale.hdr.Get("Warning"), "110 - \"Response is Stale\"");
  // edge was never pulled, so there is no copy to fall back on, and the upstream body is relayed.
  Recorder uncached = pull("edge");
  EXPECT_EQ(uncached.code, 503);
  EXPECT_NE(uncached.body.find("UNAVAILABLE"), std::string::npos);  // upstream's body
  // A tag of the form sha256-<hex> follows the OCI referrers tag schema. When fetching it fails,
  // the answer is a 404 MANIFEST_UNKNOWN, not the upstream's 500.
  const std::string referrersTag = "sha256-" + std::string(64, 'e');
  reg_->FailWith(500);
  Recorder refTag = pull(referrersTag);
  EXPECT_EQ(refTag.code, 404);
  EXPECT_EQ(refTag.body, OCITest::ociError("MANIFEST_UNKNOWN", "manifest unknown"));

  // Refusals pass with the six headers only, even with a copy at hand.
  reg_->FailWith(401);
  Recorder auth = pull("3.19");
  EXPECT_EQ(auth.code, 401);
  EXPECT_FALSE(auth.hdr.Get("WWW-Authenticate").empty());
  EXPECT_FALSE(auth.hdr.Has("Set-Cookie"));
  // The relayed 401 keeps its own JSON content type.
  EXPECT_EQ(auth.hdr.Get("Content-Type"), "application/json");

  // The registry gone: the stale copy, 502 without one.
  reg_->FailWith(0);
  // With the registry gone, only a stored copy can answer: 3.19 has one and edge does not.
  reg_.reset();
  EXPECT_EQ(pull("3.19").code, 200);
  Recorder gone = pull("edge");
  EXPECT_EQ(gone.code, 502);
  EXPECT_EQ(gone.body, OCITest::ociError("INTERNAL_ERROR", "failed to fetch from upstream"));
}

TEST_P(ManifestTest, BodyOneByteOverTheSizeLimit) {
  const std::string small = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"x\":\"a\"}";
  std::string large = small;
  // Inserting b before the final quote and brace gives a document exactly one byte longer than
  // small.
  large.insert(large.size() - 2, "b");
  reg_->PutManifest("library/alpine", "s", std::string(kOCIManifest), small);
  ASSERT_EQ(pull("s").code, 200);
  // The limit equals small's length, so small is still allowed and large exceeds it by one byte.
  proxy_->MetadataMaxSize = static_cast<int64_t>(small.size());
  reg_->PutManifest("library/alpine", "s", std::string(kOCIManifest), large);
  reg_->PutManifest("library/alpine", "l", std::string(kOCIManifest), large);
  advance(base::Minute * 6);
  // s has a copy within the limit. The oversize refresh is refused and the stale copy is served
  // with its Warning.
  Recorder stale = pull("s");
  EXPECT_EQ(stale.code, 200);
  EXPECT_EQ(stale.body, small);
  EXPECT_EQ(stale.hdr.Get("Warning"), "110 - \"Response is Stale\"");
  // l has no copy, so the oversize body ends as a 502.
  Recorder none = pull("l");
  EXPECT_EQ(none.code, 502);
  EXPECT_EQ(none.body, OCITest::ociError("INTERNAL_ERROR", "failed to fetch from upstream"));
}

TEST_P(ManifestTest, DigestMismatchStoresNothing) {
  reg_->CorruptManifest(digest_, "{\"tampered\":true}");
  Recorder w = pull(digest_);
  EXPECT_EQ(w.code, 502);
  EXPECT_EQ(w.body, OCITest::ociError("DIGEST_INVALID", "manifest digest verification failed"));
  // Keyed by the digest with an empty Accept. No row under it shows that nothing was stored.
  const std::string key = containerManifestSharedCacheKey(reg_->URL(), "library/alpine", digest_, "");
  EXPECT_FALSE(db_->GetMetadataCache(kOCIManifestLabel, key).value());
  // An algorithm the verifier does not know fails the same way.
  Recorder odd = pull("md5:" + std::string(32, 'a'));
  // Only the failure is asserted, not which status it gets.
  EXPECT_NE(odd.code, 200);
}

TEST_P(ManifestTest, DeniedDigestRefusesEveryTagPointingAtIt) {
  ASSERT_EQ(pull("3.19").code, 200);
  // latest gets the exact bytes of 3.19, so both tags resolve to digest_.
  reg_->PutManifest("library/alpine", "latest", std::string(kOCIManifest), pull("3.19").body);
  denyVersions({purl::MakePURLString("oci", "library/alpine", digest_)});
  // The denial names the digest, so every tag resolving to it is refused as well as the digest
  // itself.
  for (const std::string& ref : std::vector<std::string>{"3.19", "latest", digest_}) {
    Recorder w = pull(ref);
    EXPECT_EQ(w.code, 403) << ref;
    EXPECT_NE(w.body.find("\"code\":\"DENIED\""), std::string::npos) << ref;
  }
}

TEST_P(ManifestTest, StoredRowBesideAnotherManifestsBlobIsAMiss) {
  ASSERT_EQ(pull("3.19").code, 200);
  // The key of the first pull: tag 3.19 with the normal form of the OCI manifest Accept.
  const std::string key =
      containerManifestSharedCacheKey(reg_->URL(), "library/alpine", "3.19", normalizeContainerManifestAccept(kOCIManifest));
  auto row = db_->GetMetadataCache(kOCIManifestLabel, key).value();
  ASSERT_TRUE(row);
  // Another manifest of the very same length won the blob.
  std::string other = pull("3.19").body;
  // Swapping the second-to-last character between } and ] gives a document of the same length but
  // different bytes, so a length check alone would not notice.
  other[other.size() - 2] = other[other.size() - 2] == '}' ? ']' : '}';
  auto r = base::NewStringReader(other);
  ASSERT_TRUE(store_->Store(base::Context(), row->StoragePath, *r));
  auto loaded = handler_->loadContainerManifest(base::Context(), key);
  ASSERT_TRUE(loaded);
  // A mismatch loads as a null result, not an error, and counts as a miss.
  EXPECT_EQ(*loaded, nullptr);
}

// ---- coalescing ----

TEST_P(ManifestTest, ConcurrentPullsOfAStaleTagShareOneExchange) {
  ASSERT_EQ(pull("3.19").code, 200);
  advance(base::Minute * 6);
  reg_->ClearSeen();
  base::Event release;
  // Upstream HEADs wait on release, so every pull below is in flight at once.
  reg_->HoldHeads(&release);
  std::vector<std::thread> clients;
  std::vector<Recorder> answers(10);
  for (auto& a : answers) clients.emplace_back([&] { a = pull("3.19"); });
  Recorder headAnswer;
  std::thread head([&] { headAnswer = pull("3.19", kOCIManifest, "HEAD"); });
  // Nine GETs join the first one's exchange; the HEAD has its own.
  while (handler_->manifestWaiters() < 9 || reg_->HeldHeads() < 2) std::this_thread::yield();
  release.Set();
  for (auto& t : clients) t.join();
  head.join();
  for (const auto& a : answers) EXPECT_EQ(a.code, 200);
  EXPECT_EQ(headAnswer.code, 200);
  // Two HEADs and no GET: the GETs shared one HEAD, the client HEAD made the other, and the
  // unchanged digest needed no body.
  EXPECT_EQ(heads(), 2);
  EXPECT_EQ(gets(), 0);
}

TEST_P(ManifestTest, AWaiterThatLeavesNeverStopsTheSharedExchange) {
  base::Event release;
  // Upstream GETs wait on release, which keeps the leader's exchange open while the second client
  // joins and leaves.
  reg_->HoldGets(&release);
  Recorder leader;
  // edge-tag does not exist upstream yet. PutImage below adds it while the leader's GET is held.
  std::thread first([&] { leader = pull("edge-tag"); });
  reg_->PutImage("library/alpine", "edge-tag", "edge layer");
  while (reg_->HeldGets() < 1) std::this_thread::yield();
  // A second client joins, then goes away.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  Recorder waiter;
  // The request is built by hand to attach the context, then passed to the routes directly.
  std::thread second([&, c = ctx] {
    net::Request r = testing::makeRequest("GET", {{"Accept", kOCIManifest}});
    r.Path = r.RawPath = r.RequestURI = "/library/alpine/manifests/edge-tag";
    r.SetContext(c);
    routes_(waiter, r);
  });
  while (handler_->manifestWaiters() < 1) std::this_thread::yield();
  cancel();
  second.join();
  // The cancelled waiter gets some non-200 status; which one is not asserted.
  EXPECT_NE(waiter.code, 200);
  release.Set();
  first.join();
  EXPECT_EQ(leader.code, 200);
  // Upstream fails from here on, so only a stored copy can give the 200 below.
  reg_->FailWith(503);
  EXPECT_EQ(pull("edge-tag").code, 200);  // stored for everyone
}

TEST_P(ManifestTest, TwoInstancesOnOneDatabaseFetchOnce) {
  if (!postgres()) GTEST_SKIP() << "fetch leases need PostgreSQL";
  // A second connection, proxy and handler on the same database, so the two share the cache tables
  // but not in-process coalescing.
  auto db2 = database::OpenPostgres(Location());
  ASSERT_TRUE(db2) << db2.error().Message();
  auto proxy2 = newProxy(db2->get());
  auto other = NewContainerHandlerWithRegistry(proxy2, "http://proxy.test", reg_->URL(), &named_);
  net::Handler otherRoutes = other->Routes();
  base::Event release;
  reg_->HoldGets(&release);
  Recorder a, b;
  // The first instance's GET is held upstream while the second handler starts its request.
  std::thread one([&] { a = pull("3.19"); });
  while (reg_->HeldGets() < 1) std::this_thread::yield();
  std::thread two([&] {
    net::Request r = testing::makeRequest("GET", {{"Accept", kOCIManifest}});
    r.Path = r.RawPath = r.RequestURI = "/library/alpine/manifests/3.19";
    otherRoutes(b, r);
  });
  release.Set();
  one.join();
  two.join();
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(b.code, 200);
  EXPECT_EQ(a.body, b.body);
  // One upstream GET serves both instances: the second answered from what the first stored.
  EXPECT_EQ(gets(), 1);
  proxy2.reset();
}

// The instance holding the lease meets a registry that has fallen over:
// both instances answer from the stale copy they share rather than fail.
TEST_P(ManifestTest, WhenTheLeaseHolderFailsTheOtherInstanceServesTheStaleCopy) {
  if (!postgres()) GTEST_SKIP() << "fetch leases need PostgreSQL";
  Recorder first = pull("3.19");
  ASSERT_EQ(first.code, 200);
  advance(base::Minute * 6);
  auto db2 = database::OpenPostgres(Location());
  ASSERT_TRUE(db2) << db2.error().Message();
  auto proxy2 = newProxy(db2->get());
  auto other = NewContainerHandlerWithRegistry(proxy2, "http://proxy.test", reg_->URL(), &named_);
  net::Handler otherRoutes = other->Routes();
  base::Event release;
  // The entry exists and is stale, so the exchange to hold is the revalidating HEAD.
  reg_->HoldHeads(&release);
  Recorder a, b;
  std::thread one([&] { a = pull("3.19"); });
  while (reg_->HeldHeads() < 1) std::this_thread::yield();
  std::thread two([&] {
    net::Request r = testing::makeRequest("GET", {{"Accept", kOCIManifest}});
    r.Path = r.RawPath = r.RequestURI = "/library/alpine/manifests/3.19";
    otherRoutes(b, r);
  });
  // Failure is switched on before release, so the exchange held under the lease fails.
  reg_->FailWith(503);
  release.Set();
  one.join();
  two.join();
  for (const Recorder* r : {&a, &b}) {
    EXPECT_EQ(r->code, 200) << r->body;
    EXPECT_EQ(r->body, first.body);
    EXPECT_EQ(r->hdr.Get("Warning"), "110 - \"Response is Stale\"");
  }
  proxy2.reset();
}

// Runs the ManifestTest cases for each database dialect.
TW_DIALECTS(ManifestTest);

// ---- referrers ----

TEST_P(OCITest, ReferrersShareOneDocumentAcrossArtifactTypes) {
  const std::string subject = "sha256:" + std::string(64, 'd');
  // An index listing two artifact types.
  const std::string index =
      "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"manifests\":["
      "{\"artifactType\":\"application/spdx+json\"},{\"artifactType\":\"application/vnd.dev.sigstore\"}]}";
  reg_->SetReferrers(subject, index);
  Recorder plain = get("/library/alpine/referrers/" + subject);
  ASSERT_EQ(plain.code, 200) << plain.body;
  // artifactType is not passed upstream and is not part of the key: the same whole document comes
  // from the cache, with no second GET.
  Recorder filtered = get("/library/alpine/referrers/" + subject + "?artifactType=application%2Fspdx%2Bjson");
  EXPECT_EQ(filtered.body, index);
  EXPECT_EQ(filtered.hdr.Get("Content-Type"), kOCIIndex);
  EXPECT_EQ(reg_->Count("GET", "/referrers/"), 1);
  // The upstream request carries no query at all.
  EXPECT_EQ(reg_->Seen().back(), "GET /v2/library/alpine/referrers/" + subject);
}

TEST_P(OCITest, ReferrersUpstreamAnswers) {
  const std::string subject = "sha256:" + std::string(64, 'f');
  // A body that is not an index is refused with 502, and no row is written under the referrers
  // label.
  reg_->SetReferrers(subject, "<html>not an index</html>");
  Recorder bad = get("/library/alpine/referrers/" + subject);
  EXPECT_EQ(bad.code, 502);
  EXPECT_EQ(bad.body, OCITest::ociError("INTERNAL_ERROR", "failed to fetch from upstream"));
  // Referrers are keyed like a manifest pulled by the subject digest with an empty Accept.
  const std::string key = containerManifestCacheKey(reg_->URL(), "library/alpine", subject, "");
  EXPECT_FALSE(db_->GetMetadataCache(kOCIReferrersLabel, key).value());

  // The 429 is relayed with its Retry-After and without cookies.
  reg_->FailWith(429, "30");
  Recorder limited = get("/library/alpine/referrers/" + subject);
  EXPECT_EQ(limited.code, 429);
  EXPECT_EQ(limited.hdr.Get("Retry-After"), "30");
  EXPECT_FALSE(limited.hdr.Has("Set-Cookie"));

  // A registry without the referrers API answers 404; it is passed on.
  reg_->FailWith(0);
  // A registry whose only route is a scripted 404 on the referrers path.
  testsupport::Upstream old;
  old.Route("GET", "/v2/library/alpine/referrers/" + subject,
            testsupport::Reply{.status = 404, .body = "404 page not found\n"});
  named_ = {{"old", old.URL()}};
  // Rebuilt so that old is the default registry, and routes_ taken from the new handler.
  handler_ = NewContainerHandlerWithRegistry(proxy_, "http://proxy.test", old.URL(), &named_);
  routes_ = handler_->Routes();
  Recorder none = get("/library/alpine/referrers/" + subject);
  EXPECT_EQ(none.code, 404);
  // The upstream's plain-text body is passed on unchanged, not replaced by an OCI error document.
  EXPECT_EQ(none.body, "404 page not found\n");
}

}  // namespace
}  // namespace tarnwick::handler
