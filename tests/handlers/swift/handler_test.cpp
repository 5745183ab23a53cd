// The Swift handler over a real database, file storage and a loopback
// registry that answers as a Swift package registry does. The requests
// carry the Accept types a registry client sends.
#include "handlers/swift/handler.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "core/client/errors.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "identity/purl/purl.h"
#include "support/swift_registry.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;

// Every error response must carry this Content-Type.
constexpr std::string_view kProblem = "application/problem+json";

// Builds the problem body the handler sends: a JSON object with only "detail", ending in a
// newline. The detail is inserted unescaped, so callers pass plain text only.
std::string problem(std::string_view detail) { return "{\"detail\":\"" + std::string(detail) + "\"}\n"; }

// Builds a test release whose archive body is "zip of <version>" and whose manifest names the
// version on its second line. `alternates` maps a Swift version to its alternate manifest, and
// `signature` is the base64 signature; empty means unsigned.
testsupport::SwiftRelease release(std::string version, std::map<std::string, std::string> alternates = {},
                                  std::string signature = "") {
  return {version, "zip of " + version, "// swift-tools-version:5.5\n// " + version + "\n", std::move(alternates),
          std::move(signature)};
}

// Registers mona/LinkedList with an unsigned 1.0.0 and a signed 1.1.0 that has manifests for Swift
// 5.7 and 4. The package is reachable from two repository URLs, with and without ".git".
class SwiftHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    reg_.emplace();
    reg_->Add({"mona", "LinkedList",
               {release("1.0.0"), release("1.1.0", {{"5.7", "// for 5.7\n"}, {"4", "// for 4\n"}}, "c2lnbmVk")},
               {"https://github.com/mona/LinkedList", "https://github.com/mona/LinkedList.git"}});
    handler_ = NewSwiftHandler(proxy_, "http://proxy.test/", reg_->URL() + "/");
    routes_ = handler_->Routes();
  }

  // Splits any query off `path` and puts the percent-decoded path in Path while RawPath keeps the
  // raw form. Path falls back to the raw form if decoding fails. An empty `accept` sends no Accept
  // header. Every response, errors included, is checked for Content-Version: 1.
  Recorder send(std::string path, std::string_view accept = kSwiftJSON, std::string_view method = "GET",
                std::string_view ifNoneMatch = "") {
    std::string query;
    if (size_t q = path.find('?'); q != std::string::npos) {
      query = path.substr(q + 1);
      path.resize(q);
    }
    net::Request r = testing::makeRequest(method);
    if (!accept.empty()) r.Header.Set("Accept", accept);
    if (!ifNoneMatch.empty()) r.Header.Set("If-None-Match", ifNoneMatch);
    auto decoded = base::PathUnescape(path);
    r.Path = decoded ? *decoded : path;
    r.RawPath = path;
    r.RawQuery = query;
    r.RequestURI = query.empty() ? path : path + "?" + query;
    Recorder w;
    routes_(w, r);
    EXPECT_EQ(w.hdr.Get("Content-Version"), "1") << method << " " << path;
    return w;
  }

  // Counts registry requests whose target contains ".zip", ranged HEAD probes as well as full
  // downloads.
  int archiveRequests() const {
    int n = 0;
    for (const auto& r : reg_->Requests()) n += r.target.find(".zip") != std::string::npos ? 1 : 0;
    return n;
  }
  // True only when the artifact row for that version exists and is marked cached. The row is keyed
  // by the lower-cased "mona.linkedlist" generic purl and its zip filename.
  bool stored(std::string_view version) {
    auto a = db_->GetArtifact("pkg:generic/swift-registry/mona.linkedlist@" + std::string(version),
                              "linkedlist-" + std::string(version) + ".zip");
    return a && a->has_value() && (*a)->IsCached();
  }
  // Reads the metadata cache row of the release list, keyed by lower-cased scope and name plus the
  // query.
  std::optional<database::MetadataCacheEntry> releasesRow(std::string_view query = "") {
    return row("swift", swiftMetadataCacheKey({"releases", "mona", "linkedlist", query}));
  }

  std::optional<testsupport::SwiftRegistry> reg_;
  std::shared_ptr<SwiftHandler> handler_;
  net::Handler routes_;
};

// ---- metadata ----

TEST_P(SwiftHandlerTest, ReleaseListsPointHereAndShareOneEntryAcrossSpellings) {
  // Release URLs and the latest-version Link are rewritten to the proxy base under /swift with
  // lower-cased identifiers. The ETag is the SHA-256 of the rewritten body. Upstream, the path is
  // lower-cased under /registry and the Swift JSON Accept is sent.
  Recorder w = send("/Mona/LinkedList");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body,
            R"({"releases":{"1.0.0":{"url":"http://proxy.test/swift/mona/linkedlist/1.0.0"},)"
            R"("1.1.0":{"url":"http://proxy.test/swift/mona/linkedlist/1.1.0"}}})");
  EXPECT_EQ(w.hdr.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.hdr.Get("ETag"), "\"" + base::SHA256Hex(w.body) + "\"");
  EXPECT_EQ(w.hdr.Get("Link"), "<http://proxy.test/swift/mona/linkedlist/1.1.0>; rel=\"latest-version\"");
  EXPECT_EQ(reg_->Requests().back().target, "/registry/mona/linkedlist");
  EXPECT_EQ(reg_->Requests().back().header.Get("Accept"), kSwiftJSON);

  // A ".json" suffix, lower case and no Accept header still map to the same cache entry, so the
  // registry sees one request. The stored row keeps the registry's own Link, and the rewriting
  // happens when the list is served.
  Recorder again = send("/mona/linkedlist.json", "");
  EXPECT_EQ(again.body, w.body);
  EXPECT_EQ(reg_->Hits("/mona/linkedlist"), 1);
  ASSERT_TRUE(releasesRow());
  EXPECT_EQ(releasesRow()->Link.value_or(""), "<" + reg_->URL() + "/mona/linkedlist/1.1.0>; rel=\"latest-version\"");

  // The ETag just served gives a 304 with no body. HEAD returns no body but the Content-Length of
  // the GET body.
  Recorder notModified = send("/mona/LinkedList", kSwiftJSON, "GET", w.hdr.Get("ETag"));
  EXPECT_EQ(notModified.code, 304);
  EXPECT_EQ(notModified.body, "");
  Recorder head = send("/mona/LinkedList", kSwiftJSON, "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.hdr.Get("Content-Length"), std::to_string(w.body.size()));
}

// Built with 1, this registry puts the two releases on two pages, as the next and last links to
// page=2 show. The proxy base has no trailing slash and must still yield /swift/... URLs.
TEST_P(SwiftHandlerTest, PagedReleaseListsKeepTheirQueryAndLinks) {
  testsupport::SwiftRegistry paged(1);
  paged.Add({"mona", "LinkedList", {release("1.0.0"), release("1.1.0")}, {}});
  auto h = NewSwiftHandler(proxy_, "http://proxy.test", paged.URL());
  routes_ = h->Routes();
  Recorder first = send("/mona/LinkedList");
  EXPECT_EQ(first.hdr.Get("Link"),
            "<http://proxy.test/swift/mona/linkedlist/1.1.0>; rel=\"latest-version\", "
            "<http://proxy.test/swift/mona/linkedlist?page=2>; rel=\"next\", "
            "<http://proxy.test/swift/mona/linkedlist?page=2>; rel=\"last\"");
  // The page query is forwarded upstream, and page 2 holds only the older release.
  Recorder second = send("/mona/LinkedList?page=2");
  EXPECT_NE(second.body.find("1.0.0"), std::string::npos);
  EXPECT_EQ(second.body.find("1.1.0"), std::string::npos);
  EXPECT_EQ(paged.Requests().back().target, "/registry/mona/linkedlist?page=2");
}

// A list of the wrong shape, an HTML page and 2000 levels of nested brackets must all pass through
// unchanged rather than be rejected or rewritten.
TEST_P(SwiftHandlerTest, HostileReleaseListsAreServedAsTheyCame) {
  struct Case {
    std::string body;
  } cases[] = {
      {"{\"releases\": [\"1.0.0\"]}\n"},
      {"<html>maintenance</html>"},
      {"{\"releases\": " + std::string(2000, '[') + std::string(2000, ']') + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 30));
    reg_->Override("/mona/odd", 200, c.body, "application/json");
    advance(base::Hour);  // past the TTL: fetched again
    Recorder w = send("/mona/odd");
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, c.body);
  }
  // A document past the metadata size limit is no document.
  proxy_->MetadataMaxSize = 1024;
  // The body is over 4 KiB against the 1024-byte limit, so the request fails with the generic
  // detail and not the registry's bytes.
  reg_->Override("/mona/big", 200, "{\"releases\": {\"x\": \"" + std::string(4096, 'x') + "\"}}", "application/json");
  Recorder big = send("/mona/big");
  EXPECT_EQ(big.code, 502);
  EXPECT_EQ(big.body, problem("upstream request failed"));
}

TEST_P(SwiftHandlerTest, ReleaseMetadataAndManifests) {
  // Release metadata keeps the registry's signing details and gets no Link header.
  Recorder meta = send("/mona/LinkedList/1.1.0.json");
  ASSERT_EQ(meta.code, 200) << meta.body;
  EXPECT_NE(meta.body.find("\"signatureFormat\": \"cms-1.0.0\""), std::string::npos);
  EXPECT_FALSE(meta.hdr.Has("Link"));
  EXPECT_EQ(reg_->Requests().back().target, "/registry/mona/linkedlist/1.1.0");

  // The manifest Link lists each alternate with its proxy URL, filename and tools version, 4
  // before 5.7. The manifest Accept type is forwarded to the registry.
  Recorder manifest = send("/mona/LinkedList/1.1.0/Package.swift", kSwiftManifest);
  ASSERT_EQ(manifest.code, 200) << manifest.body;
  EXPECT_EQ(manifest.body, "// swift-tools-version:5.5\n// 1.1.0\n");
  EXPECT_EQ(manifest.hdr.Get("Content-Type"), "text/x-swift");
  EXPECT_EQ(manifest.hdr.Get("Link"),
            "<http://proxy.test/swift/mona/linkedlist/1.1.0/Package.swift?swift-version=4>; rel=\"alternate\"; "
            "filename=\"Package@swift-4.swift\"; swift-tools-version=\"4\", "
            "<http://proxy.test/swift/mona/linkedlist/1.1.0/Package.swift?swift-version=5.7>; rel=\"alternate\"; "
            "filename=\"Package@swift-5.7.swift\"; swift-tools-version=\"5.7\"");
  EXPECT_EQ(reg_->Requests().back().header.Get("Accept"), kSwiftManifest);

  // Swift 5.7 written three ways is one document, fetched once.
  EXPECT_EQ(send("/mona/LinkedList/1.1.0/Package.swift?swift-version=5.7", "").body, "// for 5.7\n");
  EXPECT_EQ(send("/mona/LinkedList/1.1.0/Package.swift?swift-version=5.7.0", "").body, "// for 5.7\n");
  EXPECT_EQ(reg_->Hits("/mona/linkedlist/1.1.0/Package.swift?swift-version=5.7"), 1);
  EXPECT_EQ(reg_->Requests().back().header.Get("Accept"), kSwiftManifest);
  // The same holds for 4 and 4.0: one upstream request serves both.
  EXPECT_EQ(send("/mona/LinkedList/1.1.0/Package.swift?swift-version=4").body, "// for 4\n");
  EXPECT_EQ(send("/mona/LinkedList/1.1.0/Package.swift?swift-version=4.0").body, "// for 4\n");
  EXPECT_EQ(reg_->Hits("/mona/linkedlist/1.1.0/Package.swift?swift-version=4"), 1);

  // The lookup by repository URL answers the identity in the registry's own case,
  // "mona.LinkedList".
  Recorder ids = send("/identifiers?url=https://github.com/mona/LinkedList");
  ASSERT_EQ(ids.code, 200) << ids.body;
  EXPECT_EQ(ids.body, R"({"identifiers": ["mona.LinkedList"]})");
}

// Scopes of 40 characters and names of 101 are refused, as are double, leading-underscore and
// trailing hyphens and non-ASCII names. Releases that are dot segments, hold an encoded backslash
// or CR LF, or are empty before ".json" or ".zip" are refused too. An unknown version gives "not
// found" for metadata but "release not found" for the archive.
TEST_P(SwiftHandlerTest, ErrorsAreProblemDocuments) {
  struct Case {
    std::string method, path;
    int code;
    std::string detail;
  } cases[] = {
      {"GET", "/identifiers", 400, "url query parameter is required"},
      {"GET", "/identifiers?url=", 400, "url query parameter is required"},
      {"GET", "/identifiers?url=https://github.com/nobody/none", 404, "not found"},
      {"GET", "/" + std::string(40, 'a') + "/ll", 400, "invalid package identifier"},
      {"GET", "/mona/" + std::string(101, 'b'), 400, "invalid package identifier"},
      {"GET", "/mo--na/ll", 400, "invalid package identifier"},
      {"GET", "/mo_na/ll", 400, "invalid package identifier"},
      {"GET", "/mona/ll-", 400, "invalid package identifier"},
      {"GET", "/mona/caf%C3%A9", 400, "invalid package identifier"},
      {"GET", "/mona/LinkedList/..", 400, "invalid package release"},
      {"GET", "/mona/LinkedList/.", 400, "invalid package release"},
      {"GET", "/mona/LinkedList/1%5C0", 400, "invalid package release"},
      {"GET", "/mona/LinkedList/.json", 400, "invalid package release"},
      {"GET", "/mona/LinkedList/..zip", 400, "invalid package release"},
      {"GET", "/mona/LinkedList/1%0d%0a/Package.swift", 400, "invalid package release"},
      {"GET", "/my_org/pkg/1.0.0.zip", 400, "invalid package release"},
      {"GET", "/mona/LinkedList/9.9.9", 404, "not found"},
      {"GET", "/mona/LinkedList/9.9.9/Package.swift", 404, "not found"},
      {"GET", "/mona/Nothing", 404, "not found"},
      {"GET", "/mona/LinkedList/9.9.9.zip", 404, "release not found"},
      {"PUT", "/mona/LinkedList/2.0.0", 405, "publishing isn't supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Recorder w = send(c.path, kSwiftJSON, c.method);
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.hdr.Get("Content-Type"), kProblem);
    EXPECT_EQ(w.body, problem(c.detail));
  }
  // The 405 also names the methods the handler accepts.
  EXPECT_EQ(send("/mona/LinkedList/2.0.0", kSwiftJSON, "PUT").hdr.Get("Allow"), "GET, HEAD");
  // Rejected identifiers and releases must not be forwarded: no target may carry the "my_org"
  // scope or an encoded CR.
  for (const auto& r : reg_->Requests()) {
    EXPECT_EQ(r.target.find("my_org"), std::string::npos);
    EXPECT_EQ(r.target.find("%0D"), std::string::npos);
  }

  // An upstream problem document is not relayed: the client gets 502 with the proxy's own detail,
  // not "boom".
  reg_->Override("/mona/linkedlist", 500, "{\"detail\":\"boom\"}", "application/problem+json");
  Recorder failed = send("/mona/LinkedList");
  EXPECT_EQ(failed.code, 502);
  EXPECT_EQ(failed.body, problem("upstream request failed"));
  // A client naming an API version the registry does not speak gets the
  // registry's refusal as a failure, never a cached wrong document.
  Recorder v2 = send("/mona/LinkedList/1.0.0", "application/vnd.swift.registry.v2+json");
  EXPECT_EQ(v2.code, 502);
}

TEST_P(SwiftHandlerTest, HeldUpstreamGetsTheCoresAnswer) {
  // Makes every upstream call fail with a held error that asks for a 30-second wait.
  struct heldTransport : net::RoundTripper {
    base::Result<net::Response> RoundTrip(net::ClientRequest&) override {
      return base::Fail(client::NewHeldError("127.0.0.1", base::Time{}, base::Second * 30));
    }
  };
  auto c = std::make_shared<net::Client>();
  c->Transport = std::make_shared<heldTransport>();
  proxy_->HTTPClient = c;
  // Every route, lists, metadata, manifests, archives and identifier lookups alike, must turn the
  // held error into 503 with Retry-After 30.
  for (std::string path : {"/mona/LinkedList", "/mona/LinkedList/1.0.0", "/mona/LinkedList/1.0.0/Package.swift",
                           "/mona/LinkedList/1.0.0.zip", "/identifiers?url=x"}) {
    SCOPED_TRACE(path);
    Recorder w = send(path);
    EXPECT_EQ(w.code, 503);
    EXPECT_EQ(w.hdr.Get("Retry-After"), "30");
  }
}

TEST_P(SwiftHandlerTest, OwnCacheAnswersWhileFreshAndWhenUpstreamFails) {
  ASSERT_EQ(send("/mona/LinkedList").code, 200);
  ASSERT_EQ(send("/mona/LinkedList/1.1.0/Package.swift").code, 200);
  const std::string list = send("/mona/LinkedList").body;
  // The count takes in the manifest request too, yet the second list request added no hit: it came
  // from cache.
  EXPECT_EQ(reg_->Hits("/mona/linkedlist"), 2);  // the list and the manifest

  // An hour later the registry answers 503. The cached list and manifest are served with 200, the
  // same body and no Warning header.
  advance(base::Hour);
  reg_->Override("/mona/linkedlist", 503, "down", "text/plain");
  reg_->Override("/mona/linkedlist/1.1.0/Package.swift", 503, "down", "text/plain");
  Recorder stale = send("/mona/LinkedList");
  EXPECT_EQ(stale.code, 200);
  EXPECT_EQ(stale.body, list);
  EXPECT_FALSE(stale.hdr.Has("Warning"));
  EXPECT_EQ(send("/mona/LinkedList/1.1.0/Package.swift").code, 200);

  // A registry that no longer knows the package is believed.
  reg_->Override("/mona/linkedlist", 404, "{\"detail\":\"gone\"}", "application/problem+json");
  // A 404 from the registry overrides the cached list rather than being masked by it.
  EXPECT_EQ(send("/mona/LinkedList").code, 404);

  // A stored blob that is not the row's is no copy at all.
  auto r = releasesRow();
  ASSERT_TRUE(r);
  auto junk = base::NewStringReader("other bytes");
  ASSERT_TRUE(store_->Store(base::Context(), r->StoragePath, *junk));
  reg_->Override("/mona/linkedlist", 503, "down", "text/plain");
  EXPECT_EQ(send("/mona/LinkedList").code, 502);
}

TEST_P(SwiftHandlerTest, WithoutMetadataCachingEveryRequestGoesUpstream) {
  // With metadata caching off, two rounds of a list and a manifest make four registry hits under
  // the list prefix, and no row is written.
  proxy_->CacheMetadata = false;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(send("/mona/LinkedList").code, 200);
    EXPECT_EQ(send("/mona/LinkedList/1.0.0/Package.swift").code, 200);
  }
  EXPECT_EQ(reg_->Hits("/mona/linkedlist"), 4);
  EXPECT_FALSE(releasesRow());
}

// ---- archives ----

TEST_P(SwiftHandlerTest, ArchivesAreVerifiedStoredAndCarryTheRegistryHeaders) {
  // The Digest is built from the registry checksum and the signature headers come from the release
  // metadata. The archive is stored, and the zip Accept type is forwarded upstream.
  Recorder w = send("/mona/LinkedList/1.1.0.zip", kSwiftZip);
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body, "zip of 1.1.0");
  EXPECT_EQ(w.hdr.Get("Content-Type"), "application/zip");
  EXPECT_EQ(w.hdr.Get("Content-Disposition"), "attachment; filename=\"linkedlist-1.1.0.zip\"");
  EXPECT_EQ(w.hdr.Get("Cache-Control"), "public, immutable");
  EXPECT_EQ(w.hdr.Get("Digest"), swiftDigestHeader(testsupport::SwiftChecksum("zip of 1.1.0")));
  EXPECT_EQ(w.hdr.Get("X-Swift-Package-Signature"), "c2lnbmVk");
  EXPECT_EQ(w.hdr.Get("X-Swift-Package-Signature-Format"), "cms-1.0.0");
  EXPECT_TRUE(stored("1.1.0"));
  EXPECT_EQ(reg_->Requests().back().header.Get("Accept"), kSwiftZip);

  // A client with no Accept still causes a zip-typed request upstream. An unsigned release gets no
  // signature header.
  Recorder unsigned_ = send("/mona/LinkedList/1.0.0.zip", "");
  EXPECT_EQ(unsigned_.code, 200);
  EXPECT_FALSE(unsigned_.hdr.Has("X-Swift-Package-Signature"));
  EXPECT_EQ(reg_->Requests().back().header.Get("Accept"), kSwiftZip);

  // A repeat GET and a HEAD come from the store with no registry request. The Content-Length is
  // 12, the length of "zip of 1.1.0", and the Digest is unchanged.
  const int before = archiveRequests();
  EXPECT_EQ(send("/mona/LinkedList/1.1.0.zip", kSwiftZip).body, "zip of 1.1.0");
  Recorder head = send("/mona/LinkedList/1.1.0.zip", kSwiftZip, "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.hdr.Get("Content-Length"), "12");
  EXPECT_EQ(head.hdr.Get("Digest"), w.hdr.Get("Digest"));
  EXPECT_EQ(archiveRequests(), before);
}

TEST_P(SwiftHandlerTest, HeadOfAnUncachedArchiveProbesOneByte) {
  // An uncached HEAD makes one ranged request for the first byte. The Content-Length of 12 is
  // taken from that answer and the Digest from the metadata checksum; no ETag is sent and nothing
  // is stored.
  Recorder head = send("/mona/LinkedList/1.0.0.zip", kSwiftZip, "HEAD");
  ASSERT_EQ(head.code, 200) << head.body;
  EXPECT_EQ(head.hdr.Get("Content-Length"), "12");
  EXPECT_EQ(head.hdr.Get("Content-Type"), "application/zip");
  EXPECT_EQ(head.hdr.Get("Digest"), swiftDigestHeader(testsupport::SwiftChecksum("zip of 1.0.0")));
  EXPECT_FALSE(head.hdr.Has("ETag"));
  EXPECT_EQ(archiveRequests(), 1);
  EXPECT_EQ(reg_->Requests().back().header.Get("Range"), "bytes=0-0");
  EXPECT_FALSE(stored("1.0.0"));

  // When the registry hides the archive size, the HEAD answer has no Content-Length.
  reg_->HideArchiveSize(true);
  Recorder unknown = send("/mona/LinkedList/1.0.0.zip", kSwiftZip, "HEAD");
  EXPECT_EQ(unknown.code, 200);
  EXPECT_FALSE(unknown.hdr.Has("Content-Length"));

  // A registry that ignores the range answers 200 with the whole length.
  reg_->Override("/mona/linkedlist/1.0.0.zip", 200, "zip of 1.0.0 and more", "application/zip");
  EXPECT_EQ(send("/mona/LinkedList/1.0.0.zip", kSwiftZip, "HEAD").hdr.Get("Content-Length"), "21");
  // A failed probe gives 502 with the package problem detail and still stores nothing.
  reg_->Override("/mona/linkedlist/1.0.0.zip", 500, "", "text/plain");
  Recorder failed = send("/mona/LinkedList/1.0.0.zip", kSwiftZip, "HEAD");
  EXPECT_EQ(failed.code, 502);
  EXPECT_EQ(failed.body, problem("failed to fetch package"));
  EXPECT_FALSE(stored("1.0.0"));
}

TEST_P(SwiftHandlerTest, ChecksumsDecideWhatIsServed) {
  // Bytes that miss the checksum are refused and not kept.
  reg_->CorruptArchive("mona", "LinkedList", "1.0.0");
  Recorder bad = send("/mona/LinkedList/1.0.0.zip", kSwiftZip);
  EXPECT_EQ(bad.code, 502);
  EXPECT_EQ(bad.body, problem("failed to fetch package"));
  EXPECT_FALSE(stored("1.0.0"));

  // Upper-case hex is the same checksum.
  std::string upper = testsupport::SwiftChecksum("zip of 1.1.0");
  // Turns every hex digit of the published checksum upper case.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  reg_->PublishChecksum("mona", "LinkedList", "1.1.0", upper);
  Recorder ok = send("/mona/LinkedList/1.1.0.zip", kSwiftZip);
  ASSERT_EQ(ok.code, 200) << ok.body;
  // The served Digest equals the one for the lower-case checksum, so the header is built from the
  // normalized value.
  EXPECT_EQ(ok.hdr.Get("Digest"), swiftDigestHeader(testsupport::SwiftChecksum("zip of 1.1.0")));

  // The registry now publishes another checksum: the cached copy counts as
  // absent for HEAD and GET.
  advance(base::Hour);
  reg_->PublishChecksum("mona", "LinkedList", "1.1.0", testsupport::SwiftChecksum("zip of 1.1.0, rebuilt"));
  // The HEAD makes one new probe and reports the new checksum's Digest. The GET fetches again and
  // gets 502, because the registry's bytes are still the old ones and miss the new checksum.
  const int before = archiveRequests();
  Recorder head = send("/mona/LinkedList/1.1.0.zip", kSwiftZip, "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.hdr.Get("Digest"), swiftDigestHeader(testsupport::SwiftChecksum("zip of 1.1.0, rebuilt")));
  EXPECT_EQ(archiveRequests(), before + 1);
  EXPECT_EQ(send("/mona/LinkedList/1.1.0.zip", kSwiftZip).code, 502);
  EXPECT_EQ(archiveRequests(), before + 2);
}

// Each case names no usable archive: a non-zip type, a 3-character checksum, an empty signature,
// resources that are not an array, or none at all.
TEST_P(SwiftHandlerTest, ReleaseMetadataThatNamesNoUsableArchive) {
  struct Case {
    std::string resources;
  } cases[] = {
      {R"([{"name": "source-archive", "type": "application/x-tar", "checksum": "00"}])"},
      {R"([{"name": "source-archive", "type": "application/zip", "checksum": "abc"}])"},
      {R"([{"name": "source-archive", "type": "application/zip", "checksum": ")" + std::string(64, 'a') +
       R"(", "signing": {"signatureBase64Encoded": "", "signatureFormat": "cms-1.0.0"}}])"},
      {R"("nope")"},
      {"[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resources);
    // The clock moves an hour for each case so that the new release metadata is fetched rather
    // than the cached copy.
    reg_->Override("/mona/linkedlist/1.0.0", 200, "{\"resources\": " + c.resources + "}", "application/json");
    advance(base::Hour);
    for (std::string_view method : {"GET", "HEAD"}) {
      Recorder w = send("/mona/LinkedList/1.0.0.zip", kSwiftZip, method);
      EXPECT_EQ(w.code, 502);
    }
  }
  // None of these cases asked the registry for the archive, whether by GET or HEAD.
  EXPECT_EQ(archiveRequests(), 0);
  // Metadata that is not JSON also ends in the package problem detail.
  reg_->Override("/mona/linkedlist/1.0.0", 200, "not json", "application/json");
  advance(base::Hour);
  EXPECT_EQ(send("/mona/LinkedList/1.0.0.zip", kSwiftZip).body, problem("failed to fetch package"));
}

TEST_P(SwiftHandlerTest, DenylistedVersionsAreRefusedBeforeTheArchiveIsAsked) {
  // The purl names the registry's case, yet the lower-cased request path below is still blocked.
  denyVersions({"pkg:swift/mona/LinkedList@1.0.0"});
  for (std::string_view method : {"GET", "HEAD"}) {
    Recorder w = send("/mona/linkedlist/1.0.0.zip", kSwiftZip, method);
    EXPECT_EQ(w.code, 403) << method;
    EXPECT_EQ(w.hdr.Get("Content-Type"), kProblem);
    EXPECT_NE(w.body.find("package version blocked by denylist: "), std::string::npos) << w.body;
  }
  // Denied requests are refused before any archive request, while an allowed version is still
  // fetched.
  EXPECT_EQ(archiveRequests(), 0);
  EXPECT_EQ(send("/mona/LinkedList/1.1.0.zip", kSwiftZip).code, 200);
  const int allowed = archiveRequests();

  // Mirroring a denied version fails with ErrVersionDenied. The release metadata row is still
  // written, and the archive is not requested.
  auto mirrored = handler_->MirrorRelease(base::Context(), "Mona", "LinkedList", "1.0.0");
  ASSERT_FALSE(mirrored);
  EXPECT_TRUE(base::Is(mirrored.error(), ErrVersionDenied)) << mirrored.error().Message();
  EXPECT_TRUE(row("swift", swiftMetadataCacheKey({"release", "mona", "linkedlist", "1.0.0"})));
  EXPECT_EQ(archiveRequests(), allowed);
}

// ---- identities and mirroring ----

TEST_P(SwiftHandlerTest, SourcePackageURLsResolveToRegistryIdentities) {
  // Adds a second package that lists the same repository URL, so the lookup answers two
  // identities.
  reg_->Add({"octo", "linked-list", {release("1.0.0")}, {"https://github.com/mona/LinkedList"}});
  auto source = purl::Parse("pkg:swift/github.com/mona/LinkedList@1.1.0");
  auto got = handler_->ResolveSourcePURL(base::Context(), *source);
  ASSERT_TRUE(got) << got.error().Message();
  // Each identity the registry gives for the repository URL becomes a registry purl with the
  // source purl's version.
  EXPECT_EQ(*got, (std::vector<std::string>{"pkg:swift/mona/LinkedList@1.1.0", "pkg:swift/octo/linked-list@1.1.0"}));
  // One lookup, shared with a client's lookup of the same query.
  EXPECT_EQ(send("/identifiers?url=https%3A%2F%2Fgithub.com%2Fmona%2FLinkedList").code, 200);
  EXPECT_EQ(reg_->Hits("/identifiers"), 1);

  // A purl already in scope/name form is returned as it is, with no registry request.
  const size_t before = reg_->Requests().size();
  auto plain = purl::Parse("pkg:swift/mona/LinkedList@1.0.0");
  EXPECT_EQ(handler_->ResolveSourcePURL(base::Context(), *plain).value(),
            (std::vector<std::string>{"pkg:swift/mona/LinkedList@1.0.0"}));
  EXPECT_EQ(reg_->Requests().size(), before);

  auto none = handler_->ResolveIdentity(base::Context(), "https://github.com/nobody/none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "the Swift registry has no package for https://github.com/nobody/none");
  // An identity with no dot is refused, and the error quotes it.
  reg_->Override("/identifiers?url=https%3A%2F%2Fexample.com%2Fa%2Fb", 200, R"({"identifiers": ["nodot"]})",
                 "application/json");
  auto invalid = handler_->ResolveIdentity(base::Context(), "https://example.com/a/b");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(),
            "the Swift registry answered https://example.com/a/b with the invalid identity \"nodot\"");
}

TEST_P(SwiftHandlerTest, MirroringFillsEveryCacheAClientReads) {
  // With three releases on one-per-page pages, mirroring reads the unquoted list and then pages 2
  // and 3. It stores the 1.1.0 archive and a manifest row for each alternate, under the cache keys
  // checked below.
  testsupport::SwiftRegistry paged(1);
  paged.Add({"mona", "LinkedList", {release("1.0.0"), release("1.1.0", {{"5.7", "// for 5.7\n"}, {"4.2", "// 4.2\n"}}), release("1.2.0")}, {}});
  auto h = NewSwiftHandler(proxy_, "http://proxy.test", paged.URL());
  auto res = h->MirrorRelease(base::Context(), "Mona", "LinkedList", "1.1.0");
  ASSERT_TRUE(res) << res.error().Message();
  // Closes the reader if the mirror result has one.
  if (res->Reader) (void)res->Reader->Close();
  EXPECT_EQ(paged.Hits("/mona/linkedlist?page="), 2);
  EXPECT_TRUE(stored("1.1.0"));
  EXPECT_TRUE(row("swift", swiftManifestCacheKey("mona", "linkedlist", "1.1.0", "swift-version=5.7.0")));
  EXPECT_TRUE(row("swift", swiftManifestCacheKey("mona", "linkedlist", "1.1.0", "swift-version=4.2")));

  // With the registry stopped, every page, the release metadata, each manifest and the archive
  // must be answered from what mirroring cached.
  paged.Stop();
  routes_ = h->Routes();
  for (std::string path : {"/mona/LinkedList", "/mona/LinkedList?page=2", "/mona/LinkedList?page=3",
                           "/mona/LinkedList/1.1.0", "/mona/LinkedList/1.1.0/Package.swift",
                           "/mona/LinkedList/1.1.0/Package.swift?swift-version=5.7",
                           "/mona/LinkedList/1.1.0/Package.swift?swift-version=4.2", "/mona/LinkedList/1.1.0.zip"}) {
    Recorder w = send(path);
    EXPECT_EQ(w.code, 200) << path << ": " << w.body;
  }

  // The underscore makes the scope invalid, and the error names the whole release.
  auto invalid = h->MirrorRelease(base::Context(), "my_org", "pkg", "1.0.0");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "invalid Swift registry release my_org.pkg@1.0.0");
}

TEST_P(SwiftHandlerTest, MirroringStopsWhereTheLinksStop) {
  // Pages 1, 2, 3 and back to 2: the revisited page is not fetched again.
  reg_->Override("/mona/linkedlist", 200, R"({"releases": {}})", "application/json",
                 {{"Link", "<?page=2>; rel=\"next\""}});
  reg_->Override("/mona/linkedlist?page=2", 200, R"({"releases": {}})", "application/json",
                 {{"Link", "<" + reg_->URL() + "/mona/linkedlist?page=3>; rel=\"next\""}});
  reg_->Override("/mona/linkedlist?page=3", 200, R"({"releases": {}})", "application/json",
                 {{"Link", "<?page=2>; rel=\"next\""}});
  ASSERT_TRUE(handler_->MirrorRelease(base::Context(), "mona", "LinkedList", "1.0.0"));
  EXPECT_EQ(reg_->Hits("/mona/linkedlist?page=2"), 1);
  EXPECT_EQ(reg_->Hits("/mona/linkedlist?page=3"), 1);

  // Links to another host or path end the list there.
  for (std::string next : {reg_->Root() + "/elsewhere/mona/linkedlist?page=2",
                           std::string("http://localhost:1/registry/mona/linkedlist?page=2")}) {
    // The unquoted rel=next form is read too. A link to another path on the same root, or to
    // another host, is not followed.
    reg_->Override("/mona/linkedlist", 200, R"({"releases": {}})", "application/json", {{"Link", "<" + next + ">; rel=next"}});
    advance(base::Hour);
    ASSERT_TRUE(handler_->MirrorRelease(base::Context(), "mona", "LinkedList", "1.0.0"));
  }
  // Only the two page requests from the first part are counted, so neither foreign link was
  // fetched.
  EXPECT_EQ(reg_->Hits("/mona/linkedlist?"), 2);

  // An endless list is followed to page 100.
  testsupport::SwiftRegistry endless;
  endless.Add({"octo", "Endless", {release("1.0.0")}, {}});
  // The first page links to page=1 and each page i to page i+1, defining 119 pages.
  endless.Override("/octo/endless", 200, "{}", "application/json", {{"Link", "<?page=1>; rel=next"}});
  for (int i = 1; i < 120; ++i) {
    endless.Override("/octo/endless?page=" + std::to_string(i), 200, "{}", "application/json",
                     {{"Link", "<?page=" + std::to_string(i + 1) + ">; rel=next"}});
  }
  // An empty proxy base is still enough for mirroring.
  auto h = NewSwiftHandler(proxy_, "", endless.URL());
  ASSERT_TRUE(h->MirrorRelease(base::Context(), "octo", "Endless", "1.0.0"));
  // The pages, the manifest, the release metadata and the archive.
  EXPECT_EQ(endless.Hits("/octo/endless"), 100 + 3);
  EXPECT_EQ(endless.Hits("/octo/endless?page=99"), 1);
  EXPECT_EQ(endless.Hits("/octo/endless?page=100"), 0);
}

TEST_P(SwiftHandlerTest, AFailedPageOrManifestFailsTheMirrorBeforeTheArchive) {
  // The 5.7 alternate fails, so the mirror stops before the archive, and the error names the
  // failing query.
  reg_->Override("/mona/linkedlist/1.1.0/Package.swift?swift-version=5.7", 500, "", "text/plain");
  auto manifest = handler_->MirrorRelease(base::Context(), "mona", "LinkedList", "1.1.0");
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().Message(), "fetching manifest: swift-version=5.7: upstream metadata returned 500");
  // The alternate before it stayed cached.
  EXPECT_TRUE(row("swift", swiftManifestCacheKey("mona", "linkedlist", "1.1.0", "swift-version=4")));

  // A failing release list likewise stops the mirror before any archive request.
  reg_->Add({"mona", "Other", {release("1.0.0")}, {}});
  reg_->Override("/mona/other", 500, "", "text/plain");
  auto list = handler_->MirrorRelease(base::Context(), "mona", "Other", "1.0.0");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "fetching release list: upstream metadata returned 500");
  EXPECT_EQ(archiveRequests(), 0);

  // Without metadata caching only the release metadata and the archive.
  proxy_->CacheMetadata = false;
  // With metadata caching off, the list and manifests are skipped and the mirror still fetches the
  // archive, once.
  auto bare = handler_->MirrorRelease(base::Context(), "mona", "LinkedList", "1.0.0");
  ASSERT_TRUE(bare) << bare.error().Message();
  if (bare->Reader) (void)bare->Reader->Close();
  EXPECT_EQ(archiveRequests(), 1);
}

TW_DIALECTS(SwiftHandlerTest);

}  // namespace
}  // namespace tarnwick::handler
