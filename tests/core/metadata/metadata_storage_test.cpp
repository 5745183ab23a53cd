// Stored metadata: object keys, rows of the older layout, never-changing
// documents, verified streaming and publication dates, on both databases.
#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto.h"
#include "base/io.h"
#include "base/sync.h"
#include "core/metadata/metadata.h"
#include "metadata_fixture.h"
#include "support/forwarding_storage.h"

namespace tarnwick::handler {
namespace {

using testing::epoch;
using testing::makeRequest;
using testing::MetadataTest;
using testing::Recorder;

// A key of exactly 64 lowercase hex characters is used as the path segment unchanged; an uppercase
// character, 63 or 65 characters, or any other name is replaced by its SHA-256 hex.
TEST(MetadataStoragePath, UsesHexKeysAsTheyAreAndHashesTheRest) {
  const std::string hex(64, 'a');
  struct Case {
    std::string key;
    bool asIs;
  };
  for (const Case& c : std::vector<Case>{
           {hex, true},
           {"A" + hex.substr(1), false},
           {hex.substr(1), false},
           {hex + "a", false},
           {"lodash", false},
       }) {
    // The path format is "_metadata/", ecosystem, "/", segment, "/metadata".
    const std::string want = c.asIs ? c.key : base::SHA256Hex(c.key);
    EXPECT_EQ(metadataStoragePath("npm", c.key), "_metadata/npm/" + want + "/metadata") << c.key;
  }
}

class MetadataStorageTest : public MetadataTest {
 protected:
  // A row and blob as the older layout wrote them: the key itself as the
  // path segment.
  void writeLegacy(std::string_view key, std::string_view blob, std::string_view recordedDigest) {
    // The raw key forms the path segment here, unlike metadataStoragePath.
    const std::string path = "_metadata/npm/" + std::string(key) + "/metadata";
    auto r = base::NewStringReader(std::string(blob));
    ASSERT_TRUE(store_->Store(base::Context(), path, *r));
    database::MetadataCacheEntry e;
    e.Ecosystem = "npm";
    e.Name = std::string(key);
    e.StoragePath = path;
    e.ETag = "\"old\"";
    // The recorded digest may differ from the blob, letting a test stage a blob that changed after
    // it was written.
    e.ContentDigest = std::string(recordedDigest);
    e.Size = static_cast<int64_t>(blob.size());
    // FetchedAt is the current time, so the row is fresh.
    e.FetchedAt = now();
    ASSERT_TRUE(db_->UpsertMetadataCache(e));
  }
  // Counts rows queued in pending_deletes for the given path.
  int64_t pendingDeletes(std::string_view path) {
    return database::testing::Int(*db_, "SELECT COUNT(*) FROM pending_deletes WHERE path = ?", {std::string(path)});
  }
  void corrupt(std::string_view objectKey) {
    // Truncates and overwrites the blob, keeping its row.
    std::ofstream(blobs_ / objectKey, std::ios::trunc) << R"({"tampered":true})";
  }
};

// Storage whose writes wait until the test lets them through.
class heldStorage final : public testsupport::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  base::Event open;

  // Blocks every write until open is set, so a test can observe lookups while a copy is still
  // being stored.
  base::Result<storage::StoreResult> Store(const base::Context& ctx, std::string_view key, base::Reader& r) override {
    open.Wait();
    return ForwardingStorage::Store(ctx, key, r);
  }
};

// A large document reaches its callers before its copy is written; a caller
// asking meanwhile shares it rather than fetching again, and once written
// the copy serves when upstream fails.
TEST_P(MetadataStorageTest, LargeDocumentsAreStoredAfterTheReply) {
  // About 3 MiB of padding, 3 << 20 bytes.
  const std::string doc = R"({"name":"big","pad":")" + std::string(3 << 20, 'x') + R"("})";
  up_.Route("GET", "/big", testsupport::Reply{.status = 200, .body = doc});
  heldStorage held(*store_);
  // Writes now go through the held wrapper.
  proxy_->Storage = &held;

  auto first = proxy_->lookupMetadata(base::Context(), "npm", "big", url("/big"), "*/*", "", nullptr);
  ASSERT_FALSE(first.err) << first.err.Message();
  // EXPECT_TRUE keeps a failure from printing the multi-megabyte document.
  EXPECT_TRUE(first.bytes() == doc);
  EXPECT_EQ(first.digest, "sha256:" + base::SHA256Hex(doc));
  // No row exists while the write is held.
  EXPECT_FALSE(row("npm", "big"));  // still being written

  auto second = proxy_->lookupMetadata(base::Context(), "npm", "big", url("/big"), "*/*", "", nullptr);
  ASSERT_FALSE(second.err) << second.err.Message();
  EXPECT_TRUE(second.bytes() == doc);
  // The second caller shared the first fetch instead of asking upstream again.
  EXPECT_EQ(up_.Requests().size(), 1u);

  held.open.Set();
  proxy_.reset();  // waits for the write
  // A new proxy on the same database sees the row written after release.
  proxy_ = newProxy(db_.get());
  ASSERT_TRUE(row("npm", "big"));
  EXPECT_EQ(row("npm", "big")->ContentDigest, first.digest);
  // With upstream failing an hour later, the stored large copy is served.
  up_.Route("GET", "/big", testsupport::Reply{.status = 500});
  advance(base::Hour);
  auto later = proxy_->lookupMetadata(base::Context(), "npm", "big", url("/big"), "*/*", "", nullptr);
  ASSERT_FALSE(later.err) << later.err.Message();
  EXPECT_TRUE(later.bytes() == doc);
}

// A legacy row whose blob matches its recorded digest is served without asking upstream and moved
// to the hashed path, its old path queued once for deletion.
TEST_P(MetadataStorageTest, LegacyRowsMoveWhenTheirBlobMatches) {
  const std::string doc = R"({"name":"lodash"})";
  writeLegacy("lodash", doc, "sha256:" + base::SHA256Hex(doc));
  // Upstream would fail, but the row is fresh, so no request is made.
  up_.Route("GET", "/lodash", testsupport::Reply{.status = 500});

  auto res = proxy_->lookupMetadata(base::Context(), "npm", "lodash", url("/lodash"), "*/*", "", nullptr);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_TRUE(res.fromCache);
  EXPECT_EQ(res.bytes(), doc);
  EXPECT_EQ(row("npm", "lodash")->StoragePath, metadataStoragePath("npm", "lodash"));
  EXPECT_EQ(pendingDeletes("_metadata/npm/lodash/metadata"), 1);
  EXPECT_EQ(up_.Requests().size(), 0u);
}

// A legacy row whose blob no longer matches its digest is dropped with its validators, fetched
// plainly, and stored under the hashed path.
TEST_P(MetadataStorageTest, LegacyRowsWhoseBlobChangedLoseTheirDocument) {
  writeLegacy("lodash", R"({"changed":1})", "sha256:" + base::SHA256Hex("something else"));
  up_.Route("GET", "/lodash", testsupport::Reply{.status = 200, .body = "{}"});

  auto res = proxy_->lookupMetadata(base::Context(), "npm", "lodash", url("/lodash"), "*/*", "", nullptr);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.bytes(), "{}");
  ASSERT_EQ(up_.Requests().size(), 1u);
  EXPECT_EQ(up_.Requests()[0].header.Get("If-None-Match"), "");  // the old validators went with the document
  EXPECT_EQ(pendingDeletes("_metadata/npm/lodash/metadata"), 1);
  EXPECT_EQ(row("npm", "lodash")->StoragePath, metadataStoragePath("npm", "lodash"));
}

// Never-changing documents are fetched once and served without a Warning, whatever their age; a
// copy altered in storage is fetched again.
TEST_P(MetadataStorageTest, NeverChangingDocumentsAreKeptWhateverTheirAge) {
  const std::string doc = "module example.com/m\n";
  up_.Route("GET", "/m.mod", testsupport::Reply{.status = 200, .body = doc});
  for (int i = 0; i < 2; i++) {
    Recorder w;
    net::Request r = makeRequest();
    proxy_->proxyImmutable(w, r, url("/m.mod"), "go", "m.mod", "*/*");
    EXPECT_EQ(w.code, 200) << i;
    EXPECT_EQ(w.body, doc) << i;
    EXPECT_EQ(w.hdr.Get("Warning"), "") << i;
    // A year passes between requests.
    advance(base::Hour * 24 * 365);
  }
  EXPECT_EQ(up_.Hits("GET", "/m.mod"), 1);

  // Altered in storage: dropped, fetched again, and stored again.
  corrupt(metadataStoragePath("go", "m.mod"));
  // The altered copy is detected here, dropped and fetched again.
  auto res = proxy_->fetchImmutableMetadata(base::Context(), "go", "m.mod", url("/m.mod"), "*/*");
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.bytes(), doc);
  EXPECT_EQ(up_.Hits("GET", "/m.mod"), 2);
}

// A never-changing document over MetadataMaxSize is relayed without being stored.
TEST_P(MetadataStorageTest, NeverChangingDocumentsOverTheLimitArePassedThrough) {
  proxy_->MetadataMaxSize = 16;
  const std::string doc(64, 'x');
  up_.Route("GET", "/big", testsupport::Reply{.status = 200, .body = doc});
  for (int i = 0; i < 2; i++) {
    Recorder w;
    net::Request r = makeRequest();
    proxy_->proxyImmutable(w, r, url("/big"), "go", "big", "*/*");
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, doc);
  }
  EXPECT_EQ(up_.Hits("GET", "/big"), 4);  // each request: the refused lookup, then the relay
  EXPECT_FALSE(row("go", "big"));
}

TEST_P(MetadataStorageTest, AlteredStreamedCopyAbortsTheReplyAndDropsTheRow) {
  // 100 KiB, so the reply streams in pieces and a change halfway through is found only after part
  // of the body is written.
  const std::string doc(100 * 1024, 'd');
  up_.Route("GET", "/doc", testsupport::Reply{.status = 200, .body = doc});
  ASSERT_FALSE(proxy_->lookupMetadata(base::Context(), "npm", "doc", url("/doc"), "*/*", "", nullptr).err);
  {
    // Opened for reading and writing, without truncation, so one byte at 50 KiB changes while the
    // size stays the same.
    std::ofstream f(blobs_ / metadataStoragePath("npm", "doc"), std::ios::in | std::ios::out);
    f.seekp(50 * 1024);
    f << 'X';
  }
  Recorder w;
  net::Request r = makeRequest();
  // The stored copy was found and the reply begun, so this returns true even though it ended in
  // failure.
  EXPECT_TRUE(proxy_->serveStoredMetadata(w, r, "npm", "doc", false));
  EXPECT_TRUE(w.aborted);
  EXPECT_LT(w.body.size(), doc.size());
  // The reply is aborted short of the full length and the row removed.
  EXPECT_FALSE(row("npm", "doc"));
}

// Each distinct ETag gets the date it was first seen, truncated to whole seconds and zero within
// the proxy's first second, and another instance on the same database agrees.
TEST_P(MetadataStorageTest, RewrittenDocumentsAreDatedOncePerContent) {
  const std::string base = "http://proxy.example/npm";
  auto date = [&](std::string_view etag) { return proxy_->metadataDate("npm", base, "left-pad", etag); };
  EXPECT_TRUE(date("\"a\"").IsZero());  // within the proxy's first second
  advance(base::Second * 3);
  const base::Time first = now();
  EXPECT_EQ(date("\"a\""), first);
  // A day later the same ETag keeps its first date.
  advance(base::Hour * 24);
  EXPECT_EQ(date("\"a\""), first);
  EXPECT_EQ(date("\"b\""), now());
  EXPECT_TRUE(date("\"c\"").IsZero());  // a second content in the same second
  advance(base::Millisecond * 1500);
  // Truncates now to whole seconds: three seconds, a day and 1.5 seconds past epoch give epoch
  // plus 86403 seconds.
  const base::Time whole = base::Time(std::chrono::seconds(now().UnixNano() / 1'000'000'000));
  EXPECT_EQ(date("\"c\""), whole);
  // An empty ETag is never dated.
  EXPECT_TRUE(date("").IsZero());

  // Another instance on the same database agrees on the date.
  auto other = OpenBare();
  ASSERT_TRUE(other);
  auto second = newProxy(other.get());
  EXPECT_EQ(second->metadataDate("npm", base, "left-pad", "\"c\""), whole);
  // The proxy is released before its database is closed.
  second.reset();
  (void)other->Close();
}

TW_DIALECTS(MetadataStorageTest);

}  // namespace
}  // namespace tarnwick::handler
