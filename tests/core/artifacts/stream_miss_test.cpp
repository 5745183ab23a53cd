// Streaming a miss while it is stored: the feed on its own, then the whole
// road against a real database, file storage and a loopback upstream whose
// pace the test sets with events (never with the clock).
#include "core/artifacts/stream_miss.h"
#include "core/proxy_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/io.h"
#include "core/fetch/fetcher.h"
#include "core/integrity/integrity_checks.h"
#include "core/metrics/snapshot.h"
#include "core/proxy.h"
#include "core/requests/request_marks.h"
#include "store/database/db.h"
#include "store/database/db_fixture.h"
#include "store/storage/storage.h"
#include "support/forwarding_storage.h"
#include "support/response_recorder.h"
#include "support/scripted_reader.h"
#include "support/upstream.h"

namespace tarnwick::handler {
namespace {

namespace fs = std::filesystem;
using database::testing::DBTest;

std::string binaryBodyOf(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

// ---- the feed alone ----

TEST(MissFeed, HoldsUpToItsLimitAndNotOneByteMore) {
  missFeed feed;
  EXPECT_TRUE(feed.push(std::string(missFeedLimit - 1, 'a')));
  EXPECT_TRUE(feed.push("b"));  // exactly at the limit
  EXPECT_FALSE(feed.lagging());
  EXPECT_FALSE(feed.push("c"));
  EXPECT_TRUE(feed.lagging());
  // Behind is for good: room made by reading changes nothing.
  char buf[4096];
  EXPECT_EQ(feed.Read(buf).n, sizeof buf);
  EXPECT_FALSE(feed.push("d"));
}

TEST(MissFeed, ALaggingClientContinuesFromTheStoredBlobAtTheRightByte) {
  const std::string body = binaryBodyOf(100);
  struct Case {
    std::string name;
    std::function<base::ReadCloserPtr()> stored;
  };
  for (const Case& c : std::vector<Case>{
           {"seekable blob", [&] { return base::NewStringReader(body); }},
           {"blob read from the start",
            [&] { return std::make_unique<tarnwick::testing::ScriptedReader>(tarnwick::testing::ScriptedReader::Chunks(body, 7)); }},
       }) {
    missFeed feed(40);
    ASSERT_TRUE(feed.push(body.substr(0, 30)));
    ASSERT_FALSE(feed.push(body.substr(30, 30)));  // 60 > 40: behind at byte 30
    feed.end({});
    feed.resolve(c.stored(), {});
    base::ReadCloserPtr client = newFeedReader(std::shared_ptr<missFeed>(&feed, [](missFeed*) {}));
    auto got = base::ReadAll(*client);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, body) << c.name;
    (void)client->Close();
  }
}

TEST(MissFeed, ErrorsReachTheClientAfterTheBufferedBytes) {
  const base::Error broke = base::Error::New("upstream broke");
  missFeed feed;
  ASSERT_TRUE(feed.push("abc"));
  feed.end(broke);
  char buf[16];
  auto first = feed.Read(buf);
  EXPECT_EQ(first.n, 3u);
  EXPECT_FALSE(first.err);
  EXPECT_TRUE(base::Is(feed.Read(buf).err, broke));

  // A lagging client whose blob could not be opened reads why.
  missFeed lag(2);
  ASSERT_FALSE(lag.push("abc"));
  lag.end({});
  lag.resolve(nullptr, broke);
  EXPECT_TRUE(base::Is(lag.Read(buf).err, broke));

  // A blob shorter than the bytes already sent.
  missFeed shortBlob(4);
  ASSERT_TRUE(shortBlob.push("abcd"));
  ASSERT_FALSE(shortBlob.push("e"));
  shortBlob.end({});
  shortBlob.resolve(std::make_unique<tarnwick::testing::ScriptedReader>(tarnwick::testing::ScriptedReader::Chunks("ab", 2)), {});
  EXPECT_EQ(shortBlob.Read(buf).n, 4u);
  auto r = shortBlob.Read(buf);
  EXPECT_EQ(r.err.Message(), "skipping to byte 4 of the stored artifact: unexpected EOF");
}

TEST(MissFeed, ClosingReleasesTheBlobItKeptAlive) {
  auto obj = std::make_shared<unrecordedObject>();
  int deleted = 0;
  obj->del = [&] { deleted++; };
  obj->refs = 1;
  auto blob = std::make_unique<tarnwick::testing::ScriptedReader>(tarnwick::testing::ScriptedReader::Chunks("xyz", 3));
  auto* blobRaw = blob.get();
  missFeed feed(1);
  ASSERT_FALSE(feed.push("xy"));
  feed.resolve(std::move(blob), {});
  feed.holdUntilClose(obj);
  obj->release();  // the fetch lets go; the client still reads
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(blobRaw->closes, 0);
  EXPECT_TRUE(feed.Close());
  EXPECT_EQ(deleted, 1);
  EXPECT_TRUE(feed.Close());
  EXPECT_EQ(deleted, 1);

  // A feed closed before its blob arrives closes the blob at once, and may
  // drop it then: the count lives outside the reader.
  class countedBlob final : public base::ReadCloser {
   public:
    explicit countedBlob(int& closes) : closes_(closes) {}
    base::IOResult Read(std::span<char>) override { return {0, base::ErrEOF}; }
    base::Status Close() override {
      ++closes_;
      return {};
    }

   private:
    int& closes_;
  };
  int lateCloses = 0;
  missFeed gone(1);
  EXPECT_TRUE(gone.Close());
  gone.resolve(std::make_unique<countedBlob>(lateCloses), {});
  EXPECT_EQ(lateCloses, 1);
}

// ---- the whole road ----

using namespace testing::leftpad;

// An upstream that sends `first` bytes, then waits for the test before the rest.
struct Paced {
  std::string body;
  size_t first = 0;
  base::Event sentFirst;
  base::Event sendRest;
  base::Event sentAll;
  std::atomic<bool> entered{false};
  // The handler runs on the server's thread and may still be finishing its
  // reply when the test body ends: it must leave this object first.
  ~Paced() {
    sendRest.Set();
    if (entered.load()) (void)sentAll.WaitFor(std::chrono::seconds(10));
  }
  net::Handler handler() {
    return [this](net::ResponseWriter& w, net::Request&) {
      entered.store(true);
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Header().Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(200);
      (void)w.Write(std::string_view(body).substr(0, first));
      (void)w.Flush();
      sentFirst.Set();
      sendRest.Wait();
      std::string_view rest = std::string_view(body).substr(first);
      while (!rest.empty()) {
        size_t n = std::min<size_t>(rest.size(), 256 << 10);
        if (w.Write(rest.substr(0, n)).err) break;
        rest.remove_prefix(n);
      }
      (void)w.Flush();
      sentAll.Set();
    };
  }
};

class StreamMissTest : public testing::ProxyTest {
 protected:
  base::Logger logger() override {
    return base::Logger(base::NewTextHandler([this](std::string_view line) {
      std::lock_guard lk(logMu_);
      logs_.append(line);
    }));
  }

  // A client GET without Range, as the request middleware marks it.
  base::Context clientCtx(const base::Context& parent = base::Context()) {
    return WithStreamCacheMiss(WithDetachUpstreamFetch(parent));
  }
  base::Result<CacheResult> get(const base::Context& ctx, std::string_view sha256 = "") {
    return proxy_->getOrFetchArtifactFromURL(ctx, kEco, kName, kVersion, kFile, up_.URL() + std::string(kPath), {},
                                             sha256, "");
  }
  std::optional<database::CachedArtifact> record() {
    auto r = db_->GetCachedArtifact(kPkgPURL, kVerPURL, kFile);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::nullopt;
  }
  std::string logs() {
    std::lock_guard lk(logMu_);
    return logs_;
  }

  testsupport::Upstream up_;
  std::mutex logMu_;
  std::string logs_;
};

TEST_P(StreamMissTest, OnlyTheLeadersPlainGetIsStreamed) {
  const std::string body = binaryBodyOf(5000);
  up_.Route("GET", kPath, testsupport::Reply{.status = 200, .body = body});
  struct Case {
    std::string name;
    base::Context ctx;
    bool streamed;
  };
  for (const Case& c : std::vector<Case>{
           {"no marks (the mirror)", base::Context(), false},
           {"HEAD", WithServingHead(clientCtx()), false},
           {"GET without Range", clientCtx(), true},
       }) {
    ASSERT_TRUE(proxy_->ClearCachedArtifact(kEco, kName, kVersion, kFile));
    auto res = get(c.ctx);
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    // A streamed miss has no length yet, so it is sent without one or ranges.
    EXPECT_EQ(res->Artifact.Size, c.streamed ? -1 : 5000) << c.name;
    if (res->Reader) {
      EXPECT_EQ(*base::ReadAll(*res->Reader), body) << c.name;
      (void)res->Reader->Close();
    }
    proxy_->missTasks.Wait();
    auto rec = record();
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(rec->Artifact.Size, 5000) << c.name;
  }
}

TEST_P(StreamMissTest, FirstBytesReachTheClientBeforeUpstreamFinishes) {
  Paced up{binaryBodyOf(3 << 20), 64 << 10};
  up_.Route("GET", kPath, up.handler());
  auto res = get(clientCtx());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Artifact.Digest, "");
  std::string first(64 << 10, '\0');
  auto r = base::ReadFull(*res->Reader, first);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(first, up.body.substr(0, first.size()));
  EXPECT_FALSE(up.sentAll.IsSet());  // upstream is still waiting for us

  up.sendRest.Set();
  auto rest = base::ReadAll(*res->Reader);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_TRUE(first + *rest == up.body);
  (void)res->Reader->Close();
  proxy_->missTasks.Wait();
  auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Artifact.Digest, "sha256:" + base::SHA256Hex(up.body));
  EXPECT_EQ(logs().find("not cached"), std::string::npos);
}

TEST_P(StreamMissTest, AClientThatFallsBehindContinuesFromTheStoredBlob) {
  Paced up{binaryBodyOf(20 << 20), 0};
  up.sendRest.Set();
  up_.Route("GET", kPath, up.handler());
  const std::string sha = base::SHA256Hex(up.body);
  // Declared in upper case: the stream's digest and the check use lower case.
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto res = get(clientCtx(), upper);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Artifact.Digest, "sha256:" + sha);
  // Read nothing until upstream has sent it all: the feed stops at its
  // limit and the rest can only come from storage.
  up.sentAll.Wait();
  auto got = base::ReadAll(*res->Reader);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), up.body.size());
  EXPECT_TRUE(*got == up.body);
  (void)res->Reader->Close();
  proxy_->missTasks.Wait();
  ASSERT_TRUE(record());
  EXPECT_EQ(up_.Hits("GET", kPath), 1);
}

TEST_P(StreamMissTest, AClientThatLeavesDoesNotStopTheStore) {
  Paced up{binaryBodyOf(4 << 20), 1 << 20};
  up_.Route("GET", kPath, up.handler());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto res = get(clientCtx(ctx));
  ASSERT_TRUE(res) << res.error().Message();
  std::string first(1 << 20, '\0');
  ASSERT_FALSE(base::ReadFull(*res->Reader, first).err);
  (void)res->Reader->Close();
  cancel();
  up.sendRest.Set();
  proxy_->missTasks.Wait();
  auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Artifact.Size, static_cast<int64_t>(up.body.size()));
  EXPECT_EQ(logs().find("artifact sent to the client but not cached"), std::string::npos);
}

TEST_P(StreamMissTest, UpstreamFailingMidwayFailsTheClientAndRecordsNothing) {
  up_.Route("GET", kPath,
            testsupport::Reply{.status = 200, .body = binaryBodyOf(8 << 20), .drop_after = 5 << 20});
  auto res = get(clientCtx());
  ASSERT_TRUE(res) << res.error().Message();
  auto got = base::ReadAll(*res->Reader);
  EXPECT_FALSE(got) << "a broken upstream body reached the client as complete";
  (void)res->Reader->Close();
  proxy_->missTasks.Wait();
  EXPECT_FALSE(record());
}

// Bytes that fail their declared digest fail the client's read (its answer
// is aborted, nothing was sent in full), are counted as an integrity failure
// of the fetch, and are never reported as sent but not cached.
TEST_P(StreamMissTest, BytesThatDoNotMatchTheDeclaredDigestFailTheClient) {
  auto integrityFailures = [] {
    auto snap = metrics::Gather();
    EXPECT_TRUE(snap) << snap.error().Message();
    return snap ? snap->SumBy("proxy_integrity_failures_total", "ecosystem")[std::string(kEco)] : -1.0;
  };
  struct Case {
    std::string name;
    size_t size;
    bool streamed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"streamed, one read", 1000, true},
           {"streamed, many reads", 200 << 10, true},
           {"not streamed", 1000, false},
       }) {
    up_.Route("GET", kPath, testsupport::Reply{.status = 200, .body = binaryBodyOf(c.size)});
    const double before = integrityFailures();
    auto res = get(c.streamed ? clientCtx() : base::Context(), base::SHA256Hex("something else"));
    if (res) {
      auto got = base::ReadAll(*res->Reader);
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(base::Is(got.error(), errDigestMismatch)) << c.name << ": " << got.error().Message();
      (void)res->Reader->Close();
    } else {
      EXPECT_FALSE(c.streamed) << c.name << ": " << res.error().Message();
      EXPECT_TRUE(base::Is(res.error(), errDigestMismatch)) << c.name << ": " << res.error().Message();
    }
    proxy_->missTasks.Wait();
    EXPECT_FALSE(record()) << c.name;
    EXPECT_EQ(integrityFailures(), before + 1) << c.name;
    const std::string l = logs();
    EXPECT_NE(l.find("fetched artifact failed integrity check"), std::string::npos) << c.name << "\n" << l;
    EXPECT_EQ(l.find("sent to the client but not cached"), std::string::npos) << c.name << "\n" << l;
    if (c.streamed) {
      EXPECT_NE(l.find("artifact sent on a cache miss failed its integrity check"), std::string::npos) << c.name;
    }
    std::lock_guard lk(logMu_);
    logs_.clear();
  }
}

TEST_P(StreamMissTest, StorageFailingWhileTheClientReadsIsReportedOnce) {
  const std::string body = binaryBodyOf(300 << 10);
  up_.Route("GET", kPath, testsupport::Reply{.status = 200, .body = body});
  // A file where the blob's directory would go: storing fails.
  fs::create_directories(blobs_ / "npm");
  std::ofstream(blobs_ / "npm" / "left-pad") << "in the way";
  auto res = get(clientCtx());
  ASSERT_TRUE(res) << res.error().Message();
  auto got = base::ReadAll(*res->Reader);
  (void)res->Reader->Close();
  proxy_->missTasks.Wait();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == body);
  EXPECT_FALSE(record());
  std::string l = logs();
  size_t at = l.find("artifact sent to the client but not cached");
  ASSERT_NE(at, std::string::npos) << l;
  EXPECT_EQ(l.find("artifact sent to the client but not cached", at + 1), std::string::npos);
}

// A full disk: the client whose request fetches is streamed the bytes,
// and a client that asked for the same file meanwhile is told the storage
// is full ("come back later"), not that the upstream failed.
TEST_P(StreamMissTest, WithStorageFullWaitersAreToldSoWhileTheLeaderIsStreamed) {
  Paced up{binaryBodyOf(1 << 20), 64 << 10};
  up_.Route("GET", kPath, up.handler());
  struct full : testsupport::ForwardingStorage {
    using ForwardingStorage::ForwardingStorage;
    base::Result<storage::StoreResult> Store(const base::Context&, std::string_view key, base::Reader& r) override {
      char buf[4096];
      (void)r.Read(buf);
      return base::Fail(base::Errorf("writing content: {}",
                                     base::WrapMany(fmt::format("write {}: No space left on device", key),
                                                    {storage::ErrFull})));
    }
  } noRoom(*store_);
  proxy_->Storage = &noRoom;

  base::Result<CacheResult> leader = base::Fail("not run");
  std::thread a([&] { leader = get(clientCtx()); });
  up.sentFirst.Wait();
  base::Result<CacheResult> waiter = base::Fail("not run");
  std::thread b([&] { waiter = get(base::Context()); });
  // The waiter has joined the fetch before the rest of the bytes come.
  for (int joined = 0; joined < 1; std::this_thread::yield()) {
    std::lock_guard lk(proxy_->fetchMu);
    for (const auto& [key, f] : proxy_->inFlight) joined = f->waiters;
  }
  up.sendRest.Set();
  a.join();
  ASSERT_TRUE(leader) << leader.error().Message();
  auto got = base::ReadAll(*leader->Reader);
  (void)leader->Reader->Close();
  b.join();
  proxy_->missTasks.Wait();
  proxy_->Storage = store_.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == up.body);
  ASSERT_FALSE(waiter);
  EXPECT_TRUE(base::Is(waiter.error(), storage::ErrFull)) << waiter.error().Message();
  testsupport::Recorder w;
  proxy_->serveArtifactError(w, waiter.error(), "failed to fetch package");
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "storage is full\n");
  EXPECT_EQ(w.hdr.Get("Retry-After"), "5");
  EXPECT_EQ(up_.Hits("GET", kPath), 1);
}

TW_DIALECTS(StreamMissTest);

}  // namespace
}  // namespace tarnwick::handler
