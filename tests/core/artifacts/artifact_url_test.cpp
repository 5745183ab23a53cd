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
#include "support/upstream.h"

namespace tarnwick::handler {
namespace {

namespace fs = std::filesystem;
using database::testing::DBTest;

TEST(DigestChecks, TellWhatADigestExpects) {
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
    EXPECT_TRUE(got->integrity.starts_with(c.integrityPrefix)) << c.digest;
  }
  EXPECT_TRUE(verifyDigest("sha256:" + base::SHA256Hex("m"), "m"));
  auto bad = verifyDigest("sha256:" + base::SHA256Hex("m"), "n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), errDigestMismatch));
}

class ArtifactURLTest : public testing::ProxyTest {
 protected:
  base::Result<std::string> fetchBody(const base::Context& ctx, std::string_view sha = "") {
    auto res = proxy_->getOrFetchArtifactFromURL(ctx, "gem", "rake", "13.0.0", "rake-13.0.0.gem",
                                                 up_.URL() + "/gems/rake-13.0.0.gem", {}, sha, "");
    if (!res) return base::Fail(res.error());
    auto s = base::ReadAll(*res->Reader);
    (void)res->Reader->Close();
    return s;
  }

  testsupport::Upstream up_;
};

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
  auto fetched = proxy_->fetchUpstream(ctx, recorded, nullptr);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(base::Is(fetched.error(), fetch::ErrArtifactNotFound));
  EXPECT_EQ(fetched.error().Message().find("secret"), std::string::npos) << fetched.error().Message();
}

TEST_P(ArtifactURLTest, ACopyThatDisagreesWithTheDeclaredHashIsFetchedAgain) {
  up_.Route("GET", "/gems/rake-13.0.0.gem", testsupport::Reply{.status = 200, .body = "old bytes"});
  ASSERT_EQ(*fetchBody(base::Context()), "old bytes");
  up_.Route("GET", "/gems/rake-13.0.0.gem", testsupport::Reply{.status = 200, .body = "new bytes"});
  // Declared in upper case, still matched against the lower-case record.
  std::string upper = base::SHA256Hex("old bytes");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(*fetchBody(base::Context(), upper), "old bytes");
  EXPECT_EQ(up_.Hits("GET", "/gems/rake-13.0.0.gem"), 1);

  EXPECT_EQ(*fetchBody(base::Context(), base::SHA256Hex("new bytes")), "new bytes");
  EXPECT_EQ(up_.Hits("GET", "/gems/rake-13.0.0.gem"), 2);
  auto rec = db_->GetCachedArtifact("pkg:gem/rake", "pkg:gem/rake@13.0.0", "rake-13.0.0.gem");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->Artifact.Digest, "sha256:" + base::SHA256Hex("new bytes"));
}

TEST_P(ArtifactURLTest, StreamOnlyModeNeverTouchesTheCache) {
  proxy_->StreamArtifacts = true;
  up_.Route("GET", "/gems/rake-13.0.0.gem", testsupport::Reply{.status = 200, .body = "bytes"});
  auto res = proxy_->getOrFetchArtifactFromURL(base::Context(), "gem", "rake", "13.0.0", "rake-13.0.0.gem",
                                               up_.URL() + "/gems/rake-13.0.0.gem", {},
                                               "C2DA2C9D2A5BB0D5B5DD4D3B2E55B1B0B1E22E1E0F4F3C1E0C2D3A4B5C6D7E8F", "");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Artifact.Size, -1);
  EXPECT_EQ(res->Artifact.Digest, "sha256:c2da2c9d2a5bb0d5b5dd4d3b2e55b1b0b1e22e1e0f4f3c1e0c2d3a4b5c6d7e8f");
  auto got = base::ReadAll(*res->Reader);  // the declared hash is not the bytes'
  EXPECT_FALSE(got);
  (void)res->Reader->Close();
  auto rec = db_->GetCachedArtifact("pkg:gem/rake", "pkg:gem/rake@13.0.0", "rake-13.0.0.gem");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(*rec);

  auto missing = proxy_->GetOrFetchArtifactFromURL(base::Context(), "gem", "rake", "13.0.0", "x.gem",
                                                   up_.URL() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), errUpstreamNotFound));
}

TW_DIALECTS(ArtifactURLTest);

}  // namespace
}  // namespace tarnwick::handler
