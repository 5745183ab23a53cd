// The Gradle HTTP build cache over real file storage: keys, the read-only
// default, the upload limit, and entries kept as plain objects only.
#include "handlers/gradle/handler.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/io.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "store/database/db.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;

// parseGradleCacheKey returns the key and a status: 404 when the path is not one segment, 400 for
// a malformed key. A dot segment gives 400 even when nested, as "/a/../b" shows. A key must start
// with a letter or digit and hold only letters, digits, ".", "_" and "-", escaped or not.
TEST(GradleCacheKey, ValidKeysAndTheirRefusals) {
  struct {
    std::string_view path;
    int status;
  } cases[] = {
      {"/a1b2c3", 200},         {"/A.b_c-d", 200},    {"/0", 200},          {"", 404},
      {"/", 404},               {"/a/b", 404},        {"/..", 400},         {"/a/../b", 400},
      {"/%2e%2e", 400},         {"/.hidden", 400},    {"/-x", 400},         {"/_x", 400},
      {"/a b", 400},            {"/a%20b", 400},      {"/key~1", 400},      {"/ke\x01y", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGradleCacheKey(c.path).second, c.status) << c.path;
  // The key comes back without its leading slash.
  EXPECT_EQ(parseGradleCacheKey("/abc").first, "abc");
}

class GradleCacheTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    handler_ = std::make_shared<GradleBuildCacheHandler>(proxy_);
    routes_ = handler_->Routes();
  }

  // All three path fields get the raw text, so escapes like "%20" reach the handler undecoded. The
  // reader lives until send returns, which keeps r.Body valid while routes_ runs, and only PUT
  // gets a body.
  Recorder send(std::string_view method, std::string path, std::string body = {}) {
    net::Request r = testing::makeRequest(method);
    r.Path = path;
    r.RawPath = path;
    r.RequestURI = path;
    base::ReadCloserPtr reader = base::NewStringReader(std::move(body));
    if (method == "PUT") r.Body = reader.get();
    Recorder w;
    routes_(w, r);
    return w;
  }

  std::shared_ptr<GradleBuildCacheHandler> handler_;
  net::Handler routes_;
};

// Key checks come before the read-only check. A bad key gets 400 or 404 even when read-only, a
// good one gets 405, and nothing is written.
TEST_P(GradleCacheTest, ReadOnlyByDefaultButKeysAreCheckedFirst) {
  proxy_->GradleReadOnly = true;
  Recorder w = send("PUT", "/abc", "entry");
  EXPECT_EQ(w.code, 405);
  EXPECT_EQ(w.body, "gradle build cache is read-only\n");
  EXPECT_EQ(send("PUT", "/a%20b", "entry").code, 400);
  EXPECT_EQ(send("PUT", "/a/b", "entry").code, 404);
  EXPECT_EQ(send("DELETE", "/abc").code, 405);
  auto present = store_->Exists(base::Context(), "_gradle/http-build-cache/abc");
  ASSERT_TRUE(present);
  EXPECT_FALSE(*present);
}

// The ETag is the quoted SHA-256 hex of the body, and HEAD reports 11 bytes for "first entry". A
// second PUT replaces the entry, and no database record is ever made.
TEST_P(GradleCacheTest, StoresReadsAndReplacesEntriesInBlobStorageOnly) {
  proxy_->GradleReadOnly = false;
  Recorder miss = send("GET", "/abc");
  EXPECT_EQ(miss.code, 404);
  EXPECT_EQ(send("HEAD", "/abc").code, 404);

  Recorder put = send("PUT", "/abc", "first entry");
  EXPECT_EQ(put.code, 201);
  EXPECT_EQ(put.hdr.Get("ETag"), "\"" + base::SHA256Hex("first entry") + "\"");
  EXPECT_TRUE(put.body.empty());

  Recorder got = send("GET", "/abc");
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, "first entry");
  EXPECT_EQ(got.hdr.Get("Content-Type"), kGradleBuildCacheContentType);
  Recorder head = send("HEAD", "/abc");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.hdr.Get("Content-Length"), "11");

  EXPECT_EQ(send("PUT", "/abc", "second").code, 201);
  EXPECT_EQ(send("GET", "/abc").body, "second");

  auto opened = store_->Open(base::Context(), "_gradle/http-build-cache/abc");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*base::ReadAll(**opened), "second");
  (void)(*opened)->Close();
  auto stats = db_->GetCacheStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->TotalArtifacts, 0) << "no database record";
}

// The limit is inclusive: 8 bytes pass, 9 bytes get 413, and the stored entry stays as it was.
TEST_P(GradleCacheTest, AnUploadOverTheLimitIsRefusedAndLeavesTheOldEntry) {
  proxy_->GradleReadOnly = false;
  proxy_->GradleMaxUploadSize = 8;
  EXPECT_EQ(send("PUT", "/k", "12345678").code, 201) << "exactly the limit is accepted";
  Recorder w = send("PUT", "/k", "123456789");
  EXPECT_EQ(w.code, 413);
  EXPECT_EQ(w.body, "cache entry too large\n");
  EXPECT_EQ(send("GET", "/k").body, "12345678");
}

TW_DIALECTS(GradleCacheTest);

}  // namespace
}  // namespace tarnwick::handler
