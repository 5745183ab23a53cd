// Requests by upstream URL: declared digests, signed downloads held to
// their announced size, stale cached copies and the stream-only road.
#include "core/artifacts/artifact_url.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/io.h"
#include "core/artifacts/serve.h"
#include "core/fetch/fetcher.h"
#include "core/integrity/integrity_checks.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/proxy_fixture.h"
#include "store/database/db.h"
#include "store/database/db_fixture.h"
#include "store/storage/storage.h"
#include "net/router.h"
#include "net/server.h"
#include "support/http_test_client.h"
#include "support/upstream.h"

namespace tarnwick::handler {
namespace {

namespace fs = std::filesystem;
using database::testing::DBTest;

// Each case passes a declared digest to digestChecks. A sha256 value is taken as written, even in
// upper case or empty. A sha384 value becomes an integrity string starting "sha384-". Any other
// algorithm or form fails with errUnsupportedDigest, and that error's message quotes the input.
TEST(DigestChecks, TellWhatADigestExpects) {
  // The digest is computed from real bytes, so the sha384 case carries well-formed hex of the
  // right length.
  const std::string sha384 = base::DigestHex(base::HashAlgorithm::SHA384, "x");
  struct Case {
    std::string digest;
    bool ok;
    std::string sha256, integrityPrefix;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"sha256:ABCDEF", true, "ABCDEF", ""},  // taken apart without validation
           {"sha256:", true, "", ""},
           {"sha384:" + sha384, true, "", "sha384-"},
           {"sha512:abcd", false, "", ""},
           {"md5:d41d8cd98f00b204e9800998ecf8427e", false, "", ""},
           {"not a digest", false, "", ""},
       }) {
    auto got = digestChecks(c.digest);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.digest;
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), errUnsupportedDigest)) << c.digest;
      EXPECT_NE(got.error().Message().find(base::Quote(c.digest)), std::string::npos) << got.error().Message();
      continue;
    }
    EXPECT_EQ(got->sha256, c.sha256) << c.digest;
    // The sha256 cases have an empty prefix, and starts_with("") always holds, so for them this
    // checks nothing about integrity.
    EXPECT_TRUE(got->integrity.starts_with(c.integrityPrefix)) << c.digest;
  }
  // verifyDigest hashes the bytes and compares them with the declared digest: the hash of "m"
  // checked against "n" gives errDigestMismatch.
  EXPECT_TRUE(verifyDigest("sha256:" + base::SHA256Hex("m"), "m"));
  auto bad = verifyDigest("sha256:" + base::SHA256Hex("m"), "n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), errDigestMismatch));
}

class ArtifactURLTest : public testing::ProxyTest {
 protected:
  // The gem, version, file and URL are fixed, so repeated calls hit one cache record. The stream
  // is read whole and closed, and a failing read is returned as the error.
  base::Result<std::string> fetchBody(const base::Context& ctx, std::string_view sha = "") {
    auto res = proxy_->getOrFetchArtifactFromURL(ctx, "gem", "rake", "13.0.0", "rake-13.0.0.gem",
                                                 up_.URL() + "/gems/rake-13.0.0.gem", {}, sha, "");
    if (!res) return base::Fail(res.error());
    auto s = base::ReadAll(*res->Reader);
    (void)res->Reader->Close();
    return s;
  }

  // This is a loopback upstream. A route can be replaced mid-test, and Hits counts the requests it
  // has answered.
  testsupport::Upstream up_;
};

// withSignedDownload puts the expected size into the context, and fetchUpstream holds the body to
// it. A size of -1 accepts any length. With 100 against an announced 120, the fetch is refused on
// the announcement. The 119-byte and 121-byte bodies fail on the bytes actually sent.
TEST_P(ArtifactURLTest, SignedDownloadsAreHeldToTheirSize) {
  const std::string body(120, 'z');
  up_.Route("GET", "/obj", testsupport::Reply{.status = 200, .body = body});
  up_.Route("GET", "/short", testsupport::Reply{.status = 200, .body = body.substr(0, 119), .chunk_size = 50});
  up_.Route("GET", "/long", testsupport::Reply{.status = 200, .body = body + "!", .chunk_size = 50});
  struct Case {
    std::string path;
    int64_t size;
    std::string failure;  // "" when the body reads whole
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/obj", 120, ""},
           {"/obj", -1, ""},
           {"/obj", 100, "download size mismatch: upstream announced 120 bytes, want 100"},
           {"/short", 120, "download size mismatch: upstream sent 1 bytes too few"},
           {"/long", 120, "download size mismatch: upstream sent more bytes"},
       }) {
    std::string signedURL = up_.URL() + c.path + "?X-Amz-Signature=secret";
    auto [ctx, recorded] = withSignedDownload(base::Context(), signedURL, c.size);
    EXPECT_EQ(recorded, up_.URL() + c.path) << c.path;
    auto fetched = proxy_->fetchUpstream(ctx, recorded, nullptr);
    // The error can come from the fetch itself or from reading the body. Either way it is compared
    // with the case's failure, and "" stands for no error.
    base::Error err;
    if (!fetched) {
      err = fetched.error();
    } else {
      auto got = base::ReadAll(*fetched->Body);
      (void)fetched->Body->Close();
      if (!got) err = got.error();
    }
    EXPECT_EQ(err ? err.Message() : "", c.failure) << c.path << " " << c.size;
    if (err) {
      EXPECT_TRUE(base::Is(err, errDownloadSize));
    }
  }
  // A failed signed fetch names the recorded URL, never the signature.
  auto [ctx, recorded] = withSignedDownload(base::Context(), up_.URL() + "/missing?sig=secret", 5);
  // The route is missing, so the fetch fails as not found. Its message must not leak the signature
  // query.
  auto fetched = proxy_->fetchUpstream(ctx, recorded, nullptr);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(base::Is(fetched.error(), fetch::ErrArtifactNotFound));
  EXPECT_EQ(fetched.error().Message().find("secret"), std::string::npos) << fetched.error().Message();
}

// The first fetch caches "old bytes" and records their digest. The upstream then changes to "new
// bytes".
TEST_P(ArtifactURLTest, ACopyThatDisagreesWithTheDeclaredHashIsFetchedAgain) {
  up_.Route("GET", "/gems/rake-13.0.0.gem", testsupport::Reply{.status = 200, .body = "old bytes"});
  ASSERT_EQ(*fetchBody(base::Context()), "old bytes");
  up_.Route("GET", "/gems/rake-13.0.0.gem", testsupport::Reply{.status = 200, .body = "new bytes"});
  // Declared in upper case, still matched against the lower-case record.
  std::string upper = base::SHA256Hex("old bytes");
  // The char goes through unsigned char because std::toupper is undefined for negative char
  // values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The declared hash matches the stored record despite its case, so the copy is served from the
  // cache and the hit count stays at 1.
  EXPECT_EQ(*fetchBody(base::Context(), upper), "old bytes");
  EXPECT_EQ(up_.Hits("GET", "/gems/rake-13.0.0.gem"), 1);

  // This declared hash disagrees with the cached copy. It forces a second fetch, and the record's
  // digest is replaced.
  EXPECT_EQ(*fetchBody(base::Context(), base::SHA256Hex("new bytes")), "new bytes");
  EXPECT_EQ(up_.Hits("GET", "/gems/rake-13.0.0.gem"), 2);
  // The record is keyed by package PURL, version PURL and file name, built from "gem", "rake" and
  // "13.0.0".
  auto rec = db_->GetCachedArtifact("pkg:gem/rake", "pkg:gem/rake@13.0.0", "rake-13.0.0.gem");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->Artifact.Digest, "sha256:" + base::SHA256Hex("new bytes"));
}

TEST_P(ArtifactURLTest, StreamOnlyModeNeverTouchesTheCache) {
  proxy_->StreamArtifacts = true;
  up_.Route("GET", "/gems/rake-13.0.0.gem", testsupport::Reply{.status = 200, .body = "bytes"});
  // The declared hash is in upper case and belongs to no real bytes.
  auto res = proxy_->getOrFetchArtifactFromURL(base::Context(), "gem", "rake", "13.0.0", "rake-13.0.0.gem",
                                               up_.URL() + "/gems/rake-13.0.0.gem", {},
                                               "C2DA2C9D2A5BB0D5B5DD4D3B2E55B1B0B1E22E1E0F4F3C1E0C2D3A4B5C6D7E8F", "");
  ASSERT_TRUE(res) << res.error().Message();
  // In stream-only mode the size is not known up front, so it is -1. The digest is the declared
  // hash, lowered.
  EXPECT_EQ(res->Artifact.Size, -1);
  EXPECT_EQ(res->Artifact.Digest, "sha256:c2da2c9d2a5bb0d5b5dd4d3b2e55b1b0b1e22e1e0f4f3c1e0c2d3a4b5c6d7e8f");
  auto got = base::ReadAll(*res->Reader);  // the declared hash is not the bytes'
  // The bytes do not hash to the declared value, so reading the stream fails.
  EXPECT_FALSE(got);
  (void)res->Reader->Close();
  auto rec = db_->GetCachedArtifact("pkg:gem/rake", "pkg:gem/rake@13.0.0", "rake-13.0.0.gem");
  ASSERT_TRUE(rec);
  // The lookup itself succeeds (rec holds a value), but it finds no record: nothing was cached.
  EXPECT_FALSE(*rec);

  // Nothing is routed at /nope, so the upstream's answer maps to errUpstreamNotFound.
  auto missing = proxy_->GetOrFetchArtifactFromURL(base::Context(), "gem", "rake", "13.0.0", "x.gem",
                                                   up_.URL() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), errUpstreamNotFound));
}

// The download route that takes package and version from the file name: a
// file name is a path segment the client chose, so what it decodes to must
// neither leave the upstream's folder nor turn into a query there.
TEST_P(ArtifactURLTest, FilenameDownloadsEscapeTheNameAndRefuseUnusableOnes) {
  // A wildcard route answers every gem path, so only the proxy's own checks decide the status.
  up_.Route("GET", "/gems/*", testsupport::Reply{.status = 200, .body = "gem bytes"});
  net::Router router;
  // The splitter drops the four-character ".gem" and cuts at the last dash. For example,
  // "rake-13.0.0.gem" gives "rake" and "13.0.0", and a name with no dash gives an empty pair.
  router.Get("/gems/{filename}", [this](net::ResponseWriter& w, net::Request& r) {
    proxy_->handleFilenameDownload(w, r, "gem", up_.URL(), ".gem", "invalid gem filename", "failed to fetch gem",
                                   [](std::string_view f) -> std::pair<std::string, std::string> {
                                     f.remove_suffix(4);
                                     size_t dash = f.rfind('-');
                                     if (dash == std::string_view::npos) return {};
                                     return {std::string(f.substr(0, dash)), std::string(f.substr(dash + 1))};
                                   });
  });
  net::Server srv(router.AsHandler());
  // Port 0 lets the system pick a free port, which srv.Port() reports for dialing.
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  ASSERT_TRUE(srv.Start());
  struct Case {
    std::string target;
    int status;
    std::string upstreamTarget;  // "" when nothing may reach the upstream
  };
  // Encoded "?", "%" and space must reach the upstream still encoded, so they stay inside one path
  // segment. An encoded slash, CR LF, a ".." name, a ".." version (from "rake-...gem") or a wrong
  // extension must get 400 and send nothing upstream.
  for (const Case& c : std::initializer_list<Case>{
           {"/gems/rake-13.0.0.gem", 200, "/gems/rake-13.0.0.gem"},
           {"/gems/ra%3Fke-1.0.gem", 200, "/gems/ra%3Fke-1.0.gem"},
           {"/gems/ra%25ke-1.0.gem", 200, "/gems/ra%25ke-1.0.gem"},
           {"/gems/ra%20ke-1.0.gem", 200, "/gems/ra%20ke-1.0.gem"},
           {"/gems/..%2F..%2Fsecret-1.0.gem", 400, ""},
           {"/gems/rake%0D%0AX-1.0.gem", 400, ""},
           {"/gems/..-1.0.gem", 400, ""},
           {"/gems/rake-...gem", 400, ""},
           {"/gems/rake-1.0.zip", 400, ""},
       }) {
    // The count is taken before each case, so every case is judged by its own upstream requests
    // alone.
    size_t before = up_.Requests().size();
    // A raw connection sends the target exactly as written, with no client re-encoding it.
    auto conn = testsupport::RawConn::Dial(srv.Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(testsupport::SimpleRequest("GET", c.target)));
    auto resp = conn->ReadResponse();
    ASSERT_TRUE(resp) << c.target;
    EXPECT_EQ(resp->status, c.status) << c.target << ": " << resp->body;
    auto seen = up_.Requests();
    if (c.upstreamTarget.empty()) {
      EXPECT_EQ(seen.size(), before) << c.target;
    } else {
      ASSERT_EQ(seen.size(), before + 1) << c.target;
      EXPECT_EQ(seen.back().target, c.upstreamTarget) << c.target;
      EXPECT_EQ(resp->body, "gem bytes") << c.target;
    }
  }
  srv.Close();
}

// This instantiates the parameterised suite once for each database dialect the fixture offers.
TW_DIALECTS(ArtifactURLTest);

}  // namespace
}  // namespace tarnwick::handler
