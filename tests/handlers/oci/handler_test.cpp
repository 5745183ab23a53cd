// The /v2 routes, blobs, error documents and tag lists against a loopback
// registry.
#include <thread>

#include "base/crypto.h"
#include "identity/purl/ecosystem.h"
#include "store/database/db.h"
#include "handlers/oci/oci_fixture.h"

namespace tarnwick::handler {
namespace {

using testing::OCITest;
using testing::Recorder;

// Drives the container-registry handler through its /v2 routes against the fixture's loopback
// registry, and checks the status, body and headers of each answer. OCITest provides send and get
// to call the routes, and reg_ as the upstream, which logs what it is asked (Seen, Count,
// BlobHostGets). It also provides db_ and store_ to inspect cached rows and artifacts, and advance
// to move the clock past the metadata TTL. Some tests replace handler_, routes_ and named_ to
// point at another upstream or another base URL, and must take routes_ from the new handler. Every
// answer is expected to carry kAPIVersion, error answers included.
constexpr std::string_view kAPIVersion = "registry/2.0";

// ---- dispatch and error documents ----

TEST_P(OCITest, DispatchAndErrorDocuments) {
  // Right length for sha256 hex but upper case, so the blob and referrers routes reject it as
  // malformed instead of asking upstream.
  const std::string upper = "sha256:" + std::string(64, 'A');
  // A full-length sha512 digest. The blob route refuses it even when the same digest is repeated
  // as a digest query parameter.
  const std::string sha512 = "sha512:" + std::string(128, 'a');
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // Paths outside the pull API (uploads, catalog) give a plain-text 404. A wrong method on a known
  // route gives a plain-text 405. A bad name or digest gives an OCI JSON error. The root answers
  // 200 to any method, even with an empty target. The DELETE target names a blob that does exist,
  // so its 405 comes from the method alone. A repeated ns parameter, like an unknown name after
  // /upstream/, ends as NAME_UNKNOWN.
  const std::vector<Case> cases = {
      {"GET", "/", 200, ""},
      {"DELETE", "/", 200, ""},
      {"GET", "", 200, ""},
      {"POST", "/library/alpine/blobs/uploads/", 404, "not found\n"},
      {"GET", "/_catalog", 404, "not found\n"},
      {"DELETE", "/library/alpine/blobs/" + reg_->PutBlob("library/alpine", "x"), 405, "method not allowed\n"},
      {"PUT", "/library/alpine/manifests/latest", 405, "method not allowed\n"},
      {"HEAD", "/library/alpine/tags/list", 405, "method not allowed\n"},
      {"HEAD", "/library/alpine/referrers/sha256:" + std::string(64, 'a'), 405, "method not allowed\n"},
      {"GET", "/library/alpine/blobs/" + upper, 400, OCITest::ociError("BLOB_UNKNOWN", "invalid blob path")},
      {"GET", "/library/alpine/blobs/" + sha512 + "?digest=" + sha512, 400,
       OCITest::ociError("BLOB_UNKNOWN", "invalid blob path")},
      {"GET", "/upstream/nosuch/app/blobs/sha256:" + std::string(64, 'a'), 404,
       OCITest::ociError("NAME_UNKNOWN", "unknown upstream registry")},
      {"GET", "/a/tags/list?ns=x&ns=y", 404, OCITest::ociError("NAME_UNKNOWN", "unknown upstream registry")},
      {"GET", "/a\x01" "b/tags/list", 400, OCITest::ociError("NAME_INVALID", "invalid repository name")},
      {"GET", "/a/referrers/" + upper, 400, OCITest::ociError("DIGEST_INVALID", "invalid referrers digest")},
      {"GET", "/a/referrers/sha384:" + std::string(96, 'a'), 400,
       OCITest::ociError("DIGEST_INVALID", "invalid referrers digest")},
  };
  for (const Case& c : cases) {
    Recorder w = send(c.method, c.target);
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.body, c.body);
    // The API version header is set on every answer, the plain-text 404 and 405 included.
    EXPECT_EQ(w.hdr.Get("Docker-Distribution-Api-Version"), kAPIVersion);
    // Only the JSON error documents are checked for a JSON content type. The plain-text answers
    // are not checked for one.
    if (c.body.starts_with("{")) EXPECT_EQ(w.hdr.Get("Content-Type"), "application/json");
  }
  // Nothing refused above reached the registry.
  EXPECT_TRUE(reg_->Seen().empty()) << reg_->Seen().front();
}

// ---- blobs ----

TEST_P(OCITest, ConcurrentMissesOfOneBlobFetchItOnce) {
  // 256 × 1024 = 262144 bytes. Each of the 50 answers must carry all of them.
  const std::string layer(256 * 1024, 'L');
  const std::string digest = reg_->PutBlob("library/alpine", layer);
  const std::string path = "/library/alpine/blobs/" + digest;
  std::vector<std::thread> clients;
  // Sized before any thread starts and never resized, so each thread writes only its own Recorder.
  std::vector<Recorder> answers(50);
  for (auto& a : answers) clients.emplace_back([&] { a = get(path); });
  for (auto& t : clients) t.join();
  for (const auto& a : answers) {
    ASSERT_EQ(a.code, 200) << a.body;
    EXPECT_EQ(a.body.size(), layer.size());
    EXPECT_EQ(a.hdr.Get("Docker-Content-Digest"), digest);
    EXPECT_EQ(a.hdr.Get("Content-Type"), "application/octet-stream");
  }
  // All fifty misses share one upstream exchange: a single GET under /blobs/ and a single fetch
  // from the blob host.
  EXPECT_EQ(reg_->Count("GET", "/blobs/"), 1);
  EXPECT_EQ(reg_->BlobHostGets(), 1);

  // A HEAD of the cached blob is answered here.
  Recorder head = send("HEAD", path);
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.hdr.Get("Content-Length"), std::to_string(layer.size()));
  // The upstream log still holds only the one request, so the HEAD was answered from the stored
  // blob, with its length and no body.
  EXPECT_EQ(reg_->Seen().size(), 1u);
}

// A blob HEAD that misses the cache is relayed, not turned into a download. The proxy supplies
// Docker-Content-Digest from the requested digest, keeps ETag and Last-Modified, and drops
// Set-Cookie and Cache-Control.
TEST_P(OCITest, HeadMissIsRelayedWithItsFiveHeadersAndStoresNothing) {
  // The digest comes from reg_, but the request goes to up below, which knows this blob only
  // through its scripted HEAD route.
  const std::string digest = reg_->PutBlob("library/alpine", "layer bytes");
  testsupport::Upstream up;
  // A registry that answers a blob HEAD itself, with headers that must not pass.
  up.Route("HEAD", "/v2/library/alpine/blobs/" + digest,
           testsupport::Reply{.status = 200,
                              .headers = {{"Content-Type", "application/octet-stream"},
                                          {"ETag", "\"e1\""},
                                          {"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"},
                                          {"Set-Cookie", "s=1"},
                                          {"Cache-Control", "private"}}});
  // up becomes both the default registry and the only named one. routes_ is refreshed because send
  // goes through routes_, not through handler_.
  named_ = {{"up", up.URL()}};
  handler_ = NewContainerHandlerWithRegistry(proxy_, "http://proxy.test", up.URL(), &named_);
  routes_ = handler_->Routes();

  Recorder w = send("HEAD", "/library/alpine/blobs/" + digest);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.hdr.Get("Docker-Content-Digest"), digest);  // upstream sent none
  EXPECT_EQ(w.hdr.Get("ETag"), "\"e1\"");
  EXPECT_EQ(w.hdr.Get("Last-Modified"), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_FALSE(w.hdr.Has("Set-Cookie"));
  EXPECT_FALSE(w.hdr.Has("Cache-Control"));
  EXPECT_EQ(w.hdr.Get("Docker-Distribution-Api-Version"), kAPIVersion);
  // The outer result is the lookup and the inner optional is the row. The lookup succeeds but
  // finds no row, so the relayed HEAD stored nothing.
  auto stored = db_->GetArtifact(purl::MakePURLString("oci", "library/alpine", digest), digest);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());

  // An upstream 404 passes as it is: no digest added, no error document.
  Recorder missing = send("HEAD", "/library/alpine/blobs/sha256:" + std::string(64, 'b'));
  EXPECT_EQ(missing.code, 404);
  EXPECT_FALSE(missing.hdr.Has("Docker-Content-Digest"));
  EXPECT_EQ(missing.body, "");
}

TEST_P(OCITest, BlobFailures) {
  // Bytes that do not hash to the digest they were asked for.
  const std::string wrong = "sha256:" + base::SHA256Hex("the real layer");
  reg_->PutRawBlob(wrong, "something else");
  Recorder bad = get("/library/alpine/blobs/" + wrong);
  // A hash mismatch is the upstream's fault, so the answer is 502, and the check below shows no
  // artifact row was written.
  EXPECT_EQ(bad.code, 502);
  EXPECT_EQ(bad.body, OCITest::ociError("DIGEST_INVALID", "blob digest verification failed"));
  auto stored = db_->GetArtifact(purl::MakePURLString("oci", "library/alpine", wrong), wrong);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());

  // A well-formed digest the registry does not have gives BLOB_UNKNOWN with 404.
  Recorder unknown = get("/library/alpine/blobs/sha256:" + std::string(64, 'c'));
  EXPECT_EQ(unknown.code, 404);
  EXPECT_EQ(unknown.body, OCITest::ociError("BLOB_UNKNOWN", "blob unknown to registry"));

  const std::string denied = reg_->PutBlob("library/alpine", "a denied layer");
  // Denial is keyed on an oci PURL built from the repository and the digest.
  denyVersions({purl::MakePURLString("oci", "library/alpine", denied)});
  for (const char* method : {"GET", "HEAD"}) {
    Recorder w = send(method, "/library/alpine/blobs/" + denied);
    EXPECT_EQ(w.code, 403) << method;
    // Only GET is checked for the DENIED document, because a HEAD answer has no body.
    if (std::string_view(method) == "GET") EXPECT_NE(w.body.find("\"code\":\"DENIED\""), std::string::npos);
  }
  // Neither the unknown blob nor the denied one reached the blob host.
  EXPECT_EQ(reg_->BlobHostGets(), 1);  // only the corrupt one was ever fetched
}

// ---- tag lists ----

TEST_P(OCITest, TagListsAreCachedPerQueryAndRevalidated) {
  reg_->SetTags("library/alpine", {"3.18", "3.19", "3.20", "edge"});
  // A miss: fetched upstream, stored, and given an ETag that the later revalidation sends back.
  Recorder first = get("/library/alpine/tags/list?n=10");
  ASSERT_EQ(first.code, 200) << first.body;
  EXPECT_EQ(first.body, "{\"name\":\"library/alpine\",\"tags\":[\"3.18\",\"3.19\",\"3.20\",\"edge\"]}");
  EXPECT_EQ(first.hdr.Get("Content-Type"), "application/json");
  EXPECT_EQ(first.hdr.Get("Docker-Distribution-Api-Version"), kAPIVersion);
  const std::string etag(first.hdr.Get("ETag"));
  ASSERT_FALSE(etag.empty());

  // n=10 with any ns is the same document; n=20 is another.
  EXPECT_EQ(get("/library/alpine/tags/list?n=10&ns=docker.io").body, first.body);
  EXPECT_EQ(get("/library/alpine/tags/list?n=10&ns=").body, first.body);
  EXPECT_EQ(reg_->Count("GET", "/tags/list"), 1);
  get("/library/alpine/tags/list?n=20");
  EXPECT_EQ(reg_->Count("GET", "/tags/list"), 2);

  // Stale: revalidated with the ETag; the 304 renews the copy.
  advance(base::Minute * 6);
  Recorder again = get("/library/alpine/tags/list?n=10");
  EXPECT_EQ(again.code, 200);
  EXPECT_EQ(again.body, first.body);
  // A successful revalidation serves the copy without the stale Warning.
  EXPECT_FALSE(again.hdr.Has("Warning"));
  const auto seen = reg_->Seen();
  // The revalidation asks for the stored query, n=10 alone, without any ns.
  EXPECT_EQ(seen.back(), "GET /v2/library/alpine/tags/list?n=10");
  EXPECT_EQ(reg_->Count("GET", "/tags/list"), 3);
  get("/library/alpine/tags/list?n=10");
  // The 304 reset the entry's fetch time, so this request is served from cache with no upstream
  // call.
  EXPECT_EQ(reg_->Count("GET", "/tags/list"), 3);  // fresh again after the 304
}

TEST_P(OCITest, TagListUpstreamFailures) {
  // Three tags with n=2 leave a second page, so the stored copy carries a Link header that must be
  // rewritten.
  reg_->SetTags("library/alpine", {"a", "b", "c"});
  ASSERT_EQ(get("/library/alpine/tags/list?n=2").code, 200);
  advance(base::Minute * 6);

  // 429 and 5xx: the stale copy, its rewritten Link and its ETag.
  for (int status : {429, 503}) {
    reg_->FailWith(status, "7");
    Recorder w = get("/library/alpine/tags/list?n=2");
    EXPECT_EQ(w.code, 200) << status;
    EXPECT_EQ(w.hdr.Get("Warning"), "110 - \"Response is Stale\"");
    EXPECT_EQ(w.hdr.Get("Link"), "<http://proxy.test/v2/library/alpine/tags/list?last=b&n=2>; rel=\"next\"");
    EXPECT_FALSE(w.hdr.Get("ETag").empty());
  }
  // Without a copy the upstream answer is relayed with its five headers.
  reg_->FailWith(503);
  Recorder uncached = get("/library/alpine/tags/list?n=3");
  EXPECT_EQ(uncached.code, 503);
  EXPECT_NE(uncached.body.find("UNAVAILABLE"), std::string::npos);
  EXPECT_FALSE(uncached.hdr.Has("Set-Cookie"));
  EXPECT_FALSE(uncached.hdr.Has("Warning"));

  // 401 is relayed with its challenge even though a copy exists.
  reg_->FailWith(401);
  Recorder denied = get("/library/alpine/tags/list?n=2");
  EXPECT_EQ(denied.code, 401);
  EXPECT_NE(denied.hdr.Get("WWW-Authenticate").find("Bearer realm="), std::string::npos);

  // The registry unreachable: the stale copy, or 502 without one.
  reg_->FailWith(0);
  reg_.reset();
  Recorder down = get("/library/alpine/tags/list?n=2");
  EXPECT_EQ(down.code, 200);
  EXPECT_EQ(down.hdr.Get("Warning"), "110 - \"Response is Stale\"");
  // n=9 has no stored copy, so the failure becomes the 502 INTERNAL_ERROR document.
  Recorder none = get("/library/alpine/tags/list?n=9");
  EXPECT_EQ(none.code, 502);
  EXPECT_EQ(none.body, OCITest::ociError("INTERNAL_ERROR", "failed to fetch from upstream"));
}

// Seven tags at n=3 make pages of 3, 3 and 1. The loop follows each Link until one is absent, and
// stops at ten pages in case a Link never ends.
TEST_P(OCITest, PagingFollowsRewrittenLinksThroughTheProxy) {
  std::vector<std::string> tags;
  for (int i = 0; i < 7; i++) tags.push_back("v" + std::to_string(i));
  reg_->SetTags("team/app", tags);
  std::vector<std::string> got;
  std::string target = "/upstream/reg/team/app/tags/list?n=3&ns=" + reg_->URL().substr(7);
  for (int page = 0; page < 10 && !target.empty(); page++) {
    Recorder w = get(target);
    ASSERT_EQ(w.code, 200) << target << " " << w.body;
    std::string_view body = w.body;
    // Pulls each quoted value beginning with v out of the JSON without a parser. This works
    // because only the tags here begin with v.
    for (size_t at = body.find("\"v"); at != std::string_view::npos; at = body.find("\"v", at + 1)) {
      got.emplace_back(body.substr(at + 1, body.find('"', at + 1) - at - 1));
    }
    std::string link(w.hdr.Get("Link"));
    target.clear();
    if (link.empty()) break;
    // The header has the form <url>; rel="next", so the URL lies between the first character and
    // the first >.
    auto u = base::ParseURL(link.substr(1, link.find('>') - 1));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Host, "proxy.test");
    ASSERT_TRUE(u->Path.starts_with("/v2/"));
    // Dropping the three characters of /v2 gives the form get expects. Every page's link is also
    // required to carry ns forward.
    target = u->Path.substr(3) + "?" + u->RawQuery;
    EXPECT_NE(u->RawQuery.find("ns="), std::string::npos);
  }
  EXPECT_EQ(got, tags);
}

// The link, the upstream base, the client's request path and ns go in. Links to the upstream's /v2
// and bare queries come out on the proxy base with the client's path, and the query is re-encoded
// with ns added when it is set. Any other link passes as it is.
TEST_P(OCITest, RewriteTagsLink) {
  // Matched with scheme, host and port: the case with the same host but no port 5000 is left
  // alone.
  const std::string up = "https://registry.example:5000";
  struct Case {
    std::string base, link, ns, want;
  };
  // The rewritten path is always the request path given, so a link's /v2/x or /v2/a becomes
  // /v2/library/alpine. A base with or without a trailing slash gives the same result, and an
  // empty header stays empty.
  const std::vector<Case> cases = {
      {"http://proxy.test", "</v2/library/alpine/tags/list?last=3.19&n=2>; rel=\"next\"", "",
       "<http://proxy.test/v2/library/alpine/tags/list?last=3.19&n=2>; rel=\"next\""},
      // ns is added, the query re-encoded in key order
      {"http://proxy.test", "</v2/library/alpine/tags/list?n=2&last=3.19>; rel=\"next\"", "docker.io",
       "<http://proxy.test/v2/library/alpine/tags/list?last=3.19&n=2&ns=docker.io>; rel=\"next\""},
      // the upstream's own absolute URL is rewritten, another host is not
      {"http://proxy.test", "<https://registry.example:5000/v2/x/tags/list?n=1>; rel=\"next\"", "",
       "<http://proxy.test/v2/library/alpine/tags/list?n=1>; rel=\"next\""},
      {"http://proxy.test", "<https://cdn.example/v2/x/tags/list?n=1>; rel=\"next\"", "",
       "<https://cdn.example/v2/x/tags/list?n=1>; rel=\"next\""},
      {"http://proxy.test", "<https://registry.example/v2/x/tags/list?n=1>", "",
       "<https://registry.example/v2/x/tags/list?n=1>"},
      // a relative path outside /v2/ is left alone; a bare query is not
      {"http://proxy.test", "</other/place?n=1>; rel=\"next\"", "", "</other/place?n=1>; rel=\"next\""},
      {"http://proxy.test", "<?last=b&n=1>; rel=\"next\"", "",
       "<http://proxy.test/v2/library/alpine/tags/list?last=b&n=1>; rel=\"next\""},
      // several links, each on its own
      {"http://proxy.test", "</v2/a/tags/list?n=1>; rel=\"next\", <https://cdn.example/x>; rel=\"alt\"", "",
       "<http://proxy.test/v2/library/alpine/tags/list?n=1>; rel=\"next\", <https://cdn.example/x>; rel=\"alt\""},
      // a base URL with a path prefix, with and without its trailing slash
      {"https://tw.example/registry/", "</v2/a/tags/list?n=1>", "",
       "<https://tw.example/registry/v2/library/alpine/tags/list?n=1>"},
      {"https://tw.example/registry", "</v2/a/tags/list?n=1>", "",
       "<https://tw.example/registry/v2/library/alpine/tags/list?n=1>"},
      {"http://proxy.test", "", "", ""},
  };
  for (const Case& c : cases) {
    // The base URL is set when the handler is built, so each case builds it again.
    rebuild(c.base);
    EXPECT_EQ(handler_->rewriteContainerTagsLink(c.link, up, "/library/alpine/tags/list", c.ns), c.want)
        << c.base << " " << c.link;
  }
}

// The row and the blob it names are written separately. When the blob holds other bytes than the
// row describes, the load counts as a miss instead of serving them.
TEST_P(OCITest, StoredDocumentWhoseBlobIsNotItsRowIsAMiss) {
  reg_->SetTags("library/alpine", {"a"});
  ASSERT_EQ(get("/library/alpine/tags/list").code, 200);
  // The key for the default registry, this repository and no query parameters, which the plain
  // request above used.
  const std::string key = containerTagsCacheKey(reg_->URL(), "library/alpine", {});
  auto row = db_->GetMetadataCache(kOCITagsLabel, key);
  ASSERT_TRUE(row && *row);
  // Another store of the same key won the blob but lost the row.
  auto other = base::NewStringReader("{\"name\":\"library/alpine\",\"tags\":[\"a\",\"b\"]}");
  // Overwrites the blob at the row's storage path with a longer document and leaves the row as it
  // was.
  ASSERT_TRUE(store_->Store(base::Context(), (*row)->StoragePath, *other));
  auto loaded = handler_->loadContainerTags(base::Context(), kOCITagsLabel, key, "application/json");
  ASSERT_TRUE(loaded);
  // The load succeeds but yields no document, exactly as for a missing entry.
  EXPECT_FALSE(loaded->has_value());
  // So the next request asks upstream again and stores a consistent pair.
  Recorder w = get("/library/alpine/tags/list");
  // The second upstream GET below shows the mismatch was treated as a miss. Content-Length is
  // checked against the bytes actually sent.
  EXPECT_EQ(w.hdr.Get("Content-Length"), std::to_string(w.body.size()));
  EXPECT_EQ(reg_->Count("GET", "/tags/list"), 2);
}

// Runs the OCITest cases above for each database dialect.
TW_DIALECTS(OCITest);

}  // namespace
}  // namespace tarnwick::handler
