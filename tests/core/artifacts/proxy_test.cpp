// The artifact cache against a real database (SQLite file and PostgreSQL),
// real file storage in a temporary directory and a loopback upstream that
// counts what it is asked.
#include "core/proxy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/io.h"
#include "core/fetch/fetcher.h"
#include "core/fetch/resolver.h"
#include "core/integrity/integrity_checks.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy_fixture.h"
#include "core/artifacts/serve.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "store/database/db.h"
#include "support/forwarding_storage.h"
#include "store/database/db_fixture.h"
#include "store/storage/storage.h"
#include "support/upstream.h"

namespace tarnwick::handler {
namespace {

namespace fs = std::filesystem;
using database::testing::DBTest;

using namespace testing::leftpad;

std::string bodyOf(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Reads a result's stream to its end and closes it.
base::Result<std::string> drain(CacheResult& r) {
  if (!r.Reader) return base::Fail("no reader");
  auto s = base::ReadAll(*r.Reader);
  (void)r.Reader->Close();
  return s;
}

std::vector<base::Result<CacheResult>> notRun(int n) {
  std::vector<base::Result<CacheResult>> v;
  for (int i = 0; i < n; i++) v.emplace_back(base::Fail("not run"));
  return v;
}

// An upstream handler that holds its answer until the test lets it go, so
// every concurrent request has time to join the fetch it started.
struct Gate {
  base::Event entered;
  base::Event open;
  net::Handler handler(std::string body) {
    return [this, body = std::move(body)](net::ResponseWriter& w, net::Request&) {
      entered.Set();
      open.Wait();
      w.Header().Set("Content-Type", "application/octet-stream");
      (void)w.Write(body);
    };
  }
};

class ProxyCacheTest : public testing::ProxyTest {
 protected:
  std::string url() const { return up_.URL() + std::string(kPath); }

  // The mirror's road for one known URL: a cache lookup, then the shared fetch.
  // onRecheck sees every database recheck of the shared fetch: the first
  // comes before the lease, later ones while waiting for another holder.
  base::Result<CacheResult> get(Proxy& p, const base::Context& ctx, bool lookupFirst = true,
                                std::function<void()> onRecheck = [] {}) {
    if (lookupFirst) {
      auto hit = p.checkCache(ctx, kPkgPURL, kVerPURL, kFile);
      if (!hit) return base::Fail(hit.error());
      if (*hit) return std::move(**hit);
    }
    fetch::ArtifactInfo info{url(), std::string(kFile), "", 0};
    return p.coalesceFetch(
        ctx, artifactCoalesceKey(kVerPURL, kFile, "", "", ""),
        [&p, &onRecheck] {
          onRecheck();
          return p.cachedArtifactRecord(kPkgPURL, kVerPURL, kFile, "");
        },
        [&p, info](const base::Context& c) {
          return p.fetchAndCache(c, kEco, kName, kVersion, kFile, kPkgPURL, kVerPURL, info);
        });
  }

  // A range of the cached artifact, answered as a client asking for it is.
  testing::Recorder askRangeOfHit(std::string_view range) {
    auto hit = get(*proxy_, base::Context());
    EXPECT_TRUE(hit && hit->Cached);
    net::Request r = testing::makeRequest("GET", {{"Range", range}});
    testing::Recorder w;
    if (hit) serveArtifactResponse(w, "GET", &r, *hit);
    return w;
  }

  int waiters(Proxy& p) {
    std::lock_guard lk(p.fetchMu);
    auto it = p.inFlight.find(artifactCoalesceKey(kVerPURL, kFile, "", "", ""));
    return it == p.inFlight.end() ? -1 : it->second->waiters;
  }
  // Spins until n requests wait on the shared fetch; the gate holds the
  // leader, so they all get there.
  void awaitWaiters(Proxy& p, int n) {
    while (waiters(p) < n) std::this_thread::yield();
  }

  std::vector<fs::path> blobFiles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(blobs_)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }
  std::optional<database::CachedArtifact> record() {
    auto r = db_->GetCachedArtifact(kPkgPURL, kVerPURL, kFile);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::nullopt;
  }

  testsupport::Upstream up_;
};

TEST_P(ProxyCacheTest, ConcurrentMissesShareOneUpstreamFetch) {
  const std::string body = bodyOf(300 * 1024);
  Gate gate;
  up_.Route("GET", kPath, gate.handler(body));

  constexpr int kClients = 100;
  auto results = notRun(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([&, i] { results[i] = get(*proxy_, base::Context()); });
  }
  awaitWaiters(*proxy_, kClients - 1);
  gate.open.Set();
  for (auto& t : clients) t.join();

  EXPECT_EQ(up_.Hits("GET", kPath), 1);
  for (int i = 0; i < kClients; i++) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().Message();
    EXPECT_FALSE(results[i]->Cached) << i;
    EXPECT_EQ(results[i]->Artifact.Digest, "sha256:" + base::SHA256Hex(body)) << i;
    auto got = drain(*results[i]);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got == body, true) << i;
  }
  auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Artifact.Size, static_cast<int64_t>(body.size()));
  EXPECT_EQ(blobFiles().size(), 1u);

  // From now on the record answers, without upstream.
  auto hit = get(*proxy_, base::Context());
  ASSERT_TRUE(hit) << hit.error().Message();
  EXPECT_TRUE(hit->Cached);
  EXPECT_EQ(*drain(*hit), body);
  EXPECT_EQ(up_.Hits("GET", kPath), 1);
}

TEST_P(ProxyCacheTest, WaiterThatLeavesDoesNotDisturbTheLeader) {
  const std::string body = bodyOf(4096);
  Gate gate;
  up_.Route("GET", kPath, gate.handler(body));

  base::Result<CacheResult> leader = base::Fail("not run");
  std::thread t([&] { leader = get(*proxy_, base::Context()); });
  gate.entered.Wait();

  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Result<CacheResult> waiter = base::Fail("not run");
  std::thread w([&, ctx = ctx] { waiter = get(*proxy_, ctx); });
  awaitWaiters(*proxy_, 1);
  cancel();
  w.join();
  ASSERT_FALSE(waiter);
  EXPECT_TRUE(base::Is(waiter.error(), base::ErrCanceled)) << waiter.error().Message();
  EXPECT_EQ(waiters(*proxy_), 0);

  gate.open.Set();
  t.join();
  ASSERT_TRUE(leader) << leader.error().Message();
  EXPECT_EQ(*drain(*leader), body);
  EXPECT_TRUE(record());
}

TEST_P(ProxyCacheTest, UpstreamBreakingOffStoresAndRecordsNothing) {
  up_.Route("GET", kPath, testsupport::Reply{.status = 200, .body = bodyOf(200 * 1024), .drop_after = 1000});
  auto r = get(*proxy_, base::Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("storing artifact: ")) << r.error().Message();
  EXPECT_FALSE(record());
  EXPECT_TRUE(blobFiles().empty());
  // The failure is not remembered: the next request tries again.
  EXPECT_FALSE(get(*proxy_, base::Context()));
  EXPECT_EQ(up_.Hits("GET", kPath), 2);
}

TEST_P(ProxyCacheTest, StoreRefusesBytesThatDoNotMatchTheirDigests) {
  const std::string body = bodyOf(5000);
  const std::string sha = base::SHA256Hex(body);
  const std::string otherSha = base::SHA256Hex("something else");
  auto sri = [](std::string_view b) {
    return integrity::Digest::FromBytes(integrity::SHA512, base::Digest(base::HashAlgorithm::SHA512, b))->SRI();
  };
  struct Case {
    std::string name, sha256, integrity;
    bool stored;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"sha256 differs", otherSha, "", false},
           {"integrity differs", "", sri("something else"), false},
           {"sha256 agrees in upper case", base::ToUpperASCII(sha), sri(body), true},
       }) {
    storeRequest req;
    req.filename = std::string(kFile);
    req.packagePURL = std::string(kPkgPURL);
    req.versionPURL = std::string(kVerPURL);
    req.upstreamURL = url();
    req.sha256 = c.sha256;
    req.integrity = c.integrity;
    req.Body = base::NewStringReader(body);
    auto got = proxy_->storeArtifact(base::Context(), kEco, kName, kVersion, std::move(req));
    if (c.stored) {
      ASSERT_FALSE(got.err) << c.name << ": " << got.err.Message();
      EXPECT_EQ(got.val.artifact.Digest, "sha256:" + sha) << c.name;
      EXPECT_TRUE(record()) << c.name;
      EXPECT_EQ(blobFiles().size(), 1u) << c.name;
      continue;
    }
    EXPECT_TRUE(base::Is(got.err, errDigestMismatch)) << c.name << ": " << got.err.Message();
    EXPECT_FALSE(record()) << c.name;
    EXPECT_TRUE(blobFiles().empty()) << c.name;
  }
}

TEST_P(ProxyCacheTest, UnrecordedBlobLivesUntilItsLastReaderCloses) {
  const std::string body = bodyOf(10000);
  Gate gate;
  up_.Route("GET", kPath, gate.handler(body));
  // With the database gone the blob can be neither recorded nor queued for
  // deletion: it is served once and must not outlive its readers.
  ASSERT_TRUE(db_->Close());

  auto results = notRun(3);
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; i++) {
    clients.emplace_back([&, i] { results[i] = get(*proxy_, base::Context(), /*lookupFirst=*/false); });
  }
  awaitWaiters(*proxy_, 2);
  gate.open.Set();
  for (auto& t : clients) t.join();

  for (auto& r : results) ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(blobFiles().size(), 1u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(blobFiles().size(), 1u) << "deleted before reader " << i << " closed";
    EXPECT_EQ(*drain(*results[i]), body);
  }
  EXPECT_TRUE(blobFiles().empty());
}

TEST_P(ProxyCacheTest, HeadHitAnswersFromTheRecordAlone) {
  const std::string body = bodyOf(2048);
  up_.Route("GET", kPath, testsupport::Reply{.body = body});
  auto fetched = get(*proxy_, base::Context());
  ASSERT_TRUE(fetched) << fetched.error().Message();
  ASSERT_TRUE(drain(*fetched));
  // Without the blob a HEAD can only succeed if it never opened it.
  for (const auto& f : blobFiles()) fs::remove(f);

  auto hit = proxy_->checkCache(WithServingHead(base::Context()), kPkgPURL, kVerPURL, kFile);
  ASSERT_TRUE(hit) << hit.error().Message();
  ASSERT_TRUE(*hit);
  EXPECT_FALSE((*hit)->Reader);
  EXPECT_TRUE((*hit)->Cached);
  EXPECT_TRUE((*hit)->rangeable);
  EXPECT_EQ((*hit)->Artifact.Size, static_cast<int64_t>(body.size()));
  EXPECT_EQ(database::testing::Int(*db_, "SELECT hit_count FROM artifacts"), 1);
}

TEST_P(ProxyCacheTest, DamagedBlobIsDroppedAndFetchedAgain) {
  const std::string body = bodyOf(100 * 1024);
  up_.Route("GET", kPath, testsupport::Reply{.body = body});
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    bool hitFails;  // the damage shows on the read, not on the lookup
  };
  for (const Case& c : std::initializer_list<Case>{
           {"one byte changed", [](const fs::path& f) {
              std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
              s.seekp(777);
              s.put('#');
            }, true},
           {"blob removed", [](const fs::path& f) { fs::remove(f); }, false},
       }) {
    auto fetched = get(*proxy_, base::Context());
    ASSERT_TRUE(fetched) << c.name << ": " << fetched.error().Message();
    ASSERT_EQ(*drain(*fetched), body);
    const int hitsBefore = up_.Hits("GET", kPath);
    auto files = blobFiles();
    ASSERT_EQ(files.size(), 1u) << c.name;
    c.damage(files[0]);

    auto hit = get(*proxy_, base::Context());
    ASSERT_TRUE(hit) << c.name << ": " << hit.error().Message();
    if (c.hitFails) {
      EXPECT_TRUE(hit->Cached) << c.name;
      auto got = drain(*hit);
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(base::Is(got.error(), errDigestMismatch)) << c.name << ": " << got.error().Message();
      EXPECT_FALSE(record()) << c.name << ": the corrupt record must be forgotten";
      hit = get(*proxy_, base::Context());
      ASSERT_TRUE(hit) << c.name;
    }
    // Either way the next answer is a fresh fetch with the right bytes.
    EXPECT_FALSE(hit->Cached) << c.name;
    EXPECT_EQ(*drain(*hit), body) << c.name;
    EXPECT_EQ(up_.Hits("GET", kPath), hitsBefore + 1) << c.name;
    EXPECT_TRUE(record()) << c.name;
    for (const auto& f : blobFiles()) fs::remove(f);
    ASSERT_TRUE(db_->Exec("DELETE FROM artifacts"));
  }
}

// A blob that is there but cannot be opened now (the process out of
// descriptors, say) is no miss: fetching it again would fail at its store
// the same way. The client is told to come back; the record stays.
TEST_P(ProxyCacheTest, ABlobThatCannotBeOpenedNowIsNeitherMissedNorFetchedAgain) {
  const std::string body = bodyOf(1000);
  up_.Route("GET", kPath, testsupport::Reply{.body = body});
  auto fetched = get(*proxy_, base::Context());
  ASSERT_TRUE(fetched) << fetched.error().Message();
  ASSERT_EQ(*drain(*fetched), body);

  struct refusing : testsupport::ForwardingStorage {
    using ForwardingStorage::ForwardingStorage;
    base::Result<base::ReadCloserPtr> Open(const base::Context&, std::string_view key) override {
      return base::Fail(base::WrapMany(fmt::format("opening local reader: open {}: Too many open files", key),
                                       {storage::ErrUnavailable}));
    }
  } refused(*store_);
  proxy_->Storage = &refused;
  auto hit = get(*proxy_, base::Context());
  proxy_->Storage = store_.get();
  ASSERT_FALSE(hit);
  EXPECT_TRUE(base::Is(hit.error(), storage::ErrUnavailable)) << hit.error().Message();
  EXPECT_EQ(up_.Hits("GET", kPath), 1);
  EXPECT_TRUE(record());
  testing::Recorder w;
  proxy_->serveArtifactError(w, hit.error(), "failed to fetch package");
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.hdr.Get("Retry-After"), "5");
  EXPECT_EQ(w.body, "storage unavailable\n");

  // Once the blob opens again it is served from the cache.
  auto again = get(*proxy_, base::Context());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Cached);
  EXPECT_EQ(*drain(*again), body);
}

TEST_P(ProxyCacheTest, RangesComeOnlyFromABlobVerifiedWhole) {
  const std::string body = bodyOf(100 * 1024);
  up_.Route("GET", kPath, testsupport::Reply{.body = body});
  auto fetched = get(*proxy_, base::Context());
  ASSERT_TRUE(fetched) << fetched.error().Message();
  ASSERT_EQ(*drain(*fetched), body);
  auto askRange = [&] { return askRangeOfHit("bytes=900-1100"); };
  testing::Recorder first = askRange();
  ASSERT_EQ(first.code, 206) << first.body;
  EXPECT_EQ(first.body, body.substr(900, 201));
  EXPECT_EQ(proxy_->verifiedRanges.size(), 1u);
  EXPECT_EQ(askRange().body, body.substr(900, 201));

  // Damage outside the range asked for still refuses the range, and the
  // blob is dropped as a full read of it would drop it.
  auto files = blobFiles();
  ASSERT_EQ(files.size(), 1u);
  {
    std::fstream f(files[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(50'000);
    f.put('#');
  }
  testing::Recorder damaged = askRange();
  EXPECT_EQ(damaged.code, 500);
  EXPECT_EQ(damaged.body, "cached artifact failed integrity check\n");
  EXPECT_FALSE(damaged.hdr.Has("ETag"));
  EXPECT_FALSE(record());
  EXPECT_EQ(proxy_->verifiedRanges.size(), 0u);

  // The next request fetches it again.
  auto again = get(*proxy_, base::Context());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Cached);
  EXPECT_EQ(*drain(*again), body);
}

// Bytes damaged in place keep the blob's size and inode, and a write can
// put its modification time back: only the age of the verifying read ends
// the memory of it.
TEST_P(ProxyCacheTest, RangesOfARememberedBlobAreVerifiedAgainAfterAnHour) {
  using namespace std::chrono_literals;
  auto t = std::make_shared<std::atomic<int64_t>>(1'000'000'000'000);
  proxy_->verifiedRanges.setClock([t] { return base::MonoTime(base::Duration(t->load())); });
  const std::string body = bodyOf(100 * 1024);
  up_.Route("GET", kPath, testsupport::Reply{.body = body});
  auto fetched = get(*proxy_, base::Context());
  ASSERT_TRUE(fetched) << fetched.error().Message();
  ASSERT_EQ(*drain(*fetched), body);
  auto askRange = [&] { return askRangeOfHit("bytes=0-99"); };
  ASSERT_EQ(askRange().code, 206);

  auto files = blobFiles();
  ASSERT_EQ(files.size(), 1u);
  const auto mtime = fs::last_write_time(files[0]);
  {
    std::fstream f(files[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(50'000);
    f.put('#');
  }
  fs::last_write_time(files[0], mtime);

  *t += std::chrono::nanoseconds(59min).count();
  EXPECT_EQ(askRange().code, 206) << "within the hour the verifying read still stands";
  *t += std::chrono::nanoseconds(1min).count();
  testing::Recorder late = askRange();
  EXPECT_EQ(late.code, 500);
  EXPECT_EQ(late.body, "cached artifact failed integrity check\n");
  EXPECT_FALSE(record());
  EXPECT_EQ(proxy_->verifiedRanges.size(), 0u);
}

TEST_P(ProxyCacheTest, MissOnAPushedFileIsAnErrorNotAFetch) {
  up_.Route("GET", kPath, testsupport::Reply{.body = "upstream bytes"});
  database::Package pkg{.PURL = std::string(kPkgPURL), .Ecosystem = std::string(kEco), .Name = std::string(kName)};
  database::Version ver{.PURL = std::string(kVerPURL), .PackagePURL = std::string(kPkgPURL)};
  database::Artifact art;
  art.VersionPURL = std::string(kVerPURL);
  art.Filename = std::string(kFile);
  art.StoragePath = "npm/left-pad/1.3.0/pushed/" + std::string(kFile);  // never written
  art.ContentHash = base::SHA256Hex("pushed");
  art.Size = 6;
  art.FetchedAt = base::Now();
  ASSERT_TRUE(db_->RecordLocalArtifact(pkg, ver, false, art));

  auto r = proxy_->checkCache(base::Context(), kPkgPURL, kVerPURL, kFile);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), errPushedArtifactUnreadable)) << r.error().Message();
  EXPECT_EQ(r.error().Message(),
            "pushed artifact is stored but can't be read: pkg:npm/left-pad@1.3.0 left-pad-1.3.0.tgz");
  EXPECT_EQ(up_.Hits("GET", kPath), 0);
}

TW_DIALECTS(ProxyCacheTest);

// Two instances sharing one PostgreSQL database and one storage directory.
class FetchLeaseTest : public ProxyCacheTest {
 protected:
  void SetUp() override {
    ProxyCacheTest::SetUp();
    if (!postgres()) GTEST_SKIP() << "leases exist only on PostgreSQL";
    other_ = OpenBare();
    ASSERT_TRUE(other_);
    second_ = newProxy(other_.get());
  }
  void TearDown() override {
    second_.reset();
    if (other_) (void)other_->Close();
    ProxyCacheTest::TearDown();
  }
  std::string leaseKey() const { return fetchLeaseKey("artifact", artifactCoalesceKey(kVerPURL, kFile, "", "", "")); }
  base::Logger logger() override {
    return base::Logger(base::NewTextHandler(
        [lines = lines_, mu = linesMu_](std::string_view l) {
          std::lock_guard g(*mu);
          *lines += l;
        },
        {}));
  }
  std::string logged() {
    std::lock_guard g(*linesMu_);
    return *lines_;
  }

  database::DBPtr other_;
  std::shared_ptr<Proxy> second_;
  std::shared_ptr<std::string> lines_ = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> linesMu_ = std::make_shared<std::mutex>();
};

// A process of this instance killed mid-fetch leaves its lease to run for
// up to 30 s; the instance's next process knows it for its own and takes
// it over at once, while another instance's lease is waited for, and said
// so once.
TEST_P(FetchLeaseTest, AnEarlierProcessOfThisInstanceIsTakenOverAtOnce) {
  const std::string body = bodyOf(1000);
  up_.Route("GET", kPath, testsupport::Reply{.body = body});
  proxy_->Instance = "cache-1";
  ASSERT_TRUE(*other_->AcquireFetchLease(leaseKey(), newLeaseOwner("cache-1", "1"), std::chrono::seconds(30)));
  auto r = get(*proxy_, base::Context());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*drain(*r), body);
  EXPECT_EQ(up_.Hits("GET", kPath), 1);
  EXPECT_EQ(database::testing::Int(*db_, "SELECT COUNT(*) FROM fetch_leases"), 0);
  EXPECT_NE(logged().find("took over a fetch lease of an earlier process of this instance"), std::string::npos)
      << logged();
}

TEST_P(FetchLeaseTest, AnotherInstancesLeaseIsWaitedForAndSaidOnce) {
  proxy_->Instance = "cache-1";
  for (std::string holder : {newLeaseOwner("cache-2", "1"), newLeaseOwner("cache-1", std::to_string(proxy_->started.UnixNano()))}) {
    SCOPED_TRACE(holder);
    ASSERT_TRUE(other_->Exec("DELETE FROM fetch_leases"));
    ASSERT_TRUE(*other_->AcquireFetchLease(leaseKey(), holder, std::chrono::seconds(30)));
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(400));
    auto r = proxy_->awaitFetchLease(ctx, "artifact", artifactCoalesceKey(kVerPURL, kFile, "", "", ""),
                                     [] { return false; });
    cancel();
    ASSERT_FALSE(r) << "a live lease of a running process is waited for";
    EXPECT_EQ(database::testing::Text(*db_, "SELECT owner FROM fetch_leases"), holder);
  }
  const std::string log = logged();
  const size_t said = log.find("waiting for another instance's fetch");
  ASSERT_NE(said, std::string::npos) << log;
  EXPECT_NE(log.find("holder=cache-2"), std::string::npos) << log;
  EXPECT_NE(log.find("expires_at="), std::string::npos) << log;
  EXPECT_NE(log.find("holder=cache-1"), std::string::npos) << "this process's own lease of another request: " << log;
  size_t count = 0;
  for (size_t at = 0; (at = log.find("waiting for another instance's fetch", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2u) << "once per waiting request, not per poll: " << log;
}

TEST(FetchLeaseOwner, NamesItsInstanceAndProcess) {
  struct Case {
    std::string_view instance, stamp;
  };
  for (const Case& c : std::initializer_list<Case>{{"host/:8080", "17"}, {"cache one", "42"}}) {
    const std::string owner = newLeaseOwner(c.instance, c.stamp);
    leaseOwnerParts p = parseLeaseOwner(owner);
    EXPECT_EQ(p.instance, c.instance) << owner;
    EXPECT_EQ(p.stamp, c.stamp) << owner;
  }
  // Owners of earlier releases, and of a proxy with no instance, name none.
  EXPECT_TRUE(parseLeaseOwner(newLeaseOwner()).instance.empty());
  EXPECT_TRUE(parseLeaseOwner("dead-instance").instance.empty());
}

TEST_P(FetchLeaseTest, SecondInstanceServesTheFirstInstancesBlob) {
  const std::string body = bodyOf(64 * 1024);
  Gate gate;
  up_.Route("GET", kPath, gate.handler(body));

  base::Result<CacheResult> first = base::Fail("not run");
  std::thread a([&] { first = get(*proxy_, base::Context()); });
  gate.entered.Wait();  // the first instance holds the lease and is fetching
  base::Result<CacheResult> second = base::Fail("not run");
  base::Event polling;
  int rechecks = 0;
  std::thread b([&] {
    second = get(*second_, base::Context(), true, [&] {
      if (++rechecks == 2) polling.Set();
    });
  });
  polling.Wait();  // the second instance found the lease taken and is polling
  gate.open.Set();
  a.join();
  b.join();

  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*drain(*first), body);
  EXPECT_EQ(*drain(*second), body);
  EXPECT_EQ(up_.Hits("GET", kPath), 1);
  EXPECT_EQ(blobFiles().size(), 1u);
  EXPECT_EQ(database::testing::Int(*db_, "SELECT COUNT(*) FROM fetch_leases"), 0);
}

// The other instance stored the object and released its lease after this
// one looked in the cache but before it asked for the lease: the free lease
// is no licence to fetch the object a second time.
TEST_P(FetchLeaseTest, AHolderThatFinishedBeforeTheFirstAttemptIsNotFetchedAgain) {
  auto r = proxy_->awaitFetchLease(base::Context(), "artifact", artifactCoalesceKey(kVerPURL, kFile, "", "", ""),
                                   [] { return true; });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->outcome, leaseStoredElsewhere);
  r->release(false);
  EXPECT_EQ(database::testing::Int(*db_, "SELECT COUNT(*) FROM fetch_leases"), 0);
}

TEST_P(FetchLeaseTest, DeadHolderIsTakenOverOnceItsLeaseExpires) {
  const std::string body = bodyOf(1000);
  up_.Route("GET", kPath, testsupport::Reply{.body = body});
  // An instance that took the lease and died: it never renews or releases.
  ASSERT_TRUE(*other_->AcquireFetchLease(leaseKey(), "dead-instance", std::chrono::seconds(30)));

  base::Result<CacheResult> r = base::Fail("not run");
  std::thread t([&] { r = get(*proxy_, base::Context()); });
  // The waiter polls; make the lease run out instead of waiting 30 s for it.
  ASSERT_TRUE(other_->Exec("UPDATE fetch_leases SET expires_at = expires_at - INTERVAL '1 minute'"));
  t.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*drain(*r), body);
  EXPECT_EQ(up_.Hits("GET", kPath), 1);
}

TEST_P(FetchLeaseTest, WaiterWhoseClientLeavesLeavesNoLease) {
  ASSERT_TRUE(*other_->AcquireFetchLease(leaseKey(), "busy-instance", std::chrono::seconds(30)));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Result<leaseAnswer> r = base::Fail("not run");
  std::thread t([&, ctx = ctx] {
    r = proxy_->awaitFetchLease(ctx, "artifact", artifactCoalesceKey(kVerPURL, kFile, "", "", ""), [] { return false; });
  });
  cancel();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_EQ(database::testing::Text(*db_, "SELECT owner FROM fetch_leases"), "busy-instance");
}

TW_DIALECTS(FetchLeaseTest);

TEST(FetchLease, SQLiteFetchesAtOnce) {
  // No database: every caller fetches for itself, and stored is never asked.
  Proxy p;
  bool asked = false;
  auto r = p.awaitFetchLease(base::Context(), "artifact", "k", [&] { return asked = true; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, leaseFetchNow);
  EXPECT_FALSE(asked);
}

TEST(RewriteSignedURLHost, KeepsTheSignedURLUnlessTheBaseIsUsable) {
  struct Case {
    std::string_view base, want;
  };
  const std::string_view signedURL = "http://127.0.0.1:9000/bucket/a/b?X-Sig=abc";
  for (const Case& c : std::initializer_list<Case>{
           {"", signedURL},
           {"cdn.example.com", signedURL},
           {"https://cdn.example.com", "https://cdn.example.com/bucket/a/b?X-Sig=abc"},
           {"https://cdn.example.com:8443/ignored", "https://cdn.example.com:8443/bucket/a/b?X-Sig=abc"},
       }) {
    EXPECT_EQ(rewriteSignedURLHost(signedURL, c.base), c.want) << c.base;
  }
}

TEST(ArtifactKeys, KeepEveryPartApart) {
  EXPECT_EQ(artifactCoalesceKey("v", "f", "", "ABC", ""), std::string("v\0f\0\0abc\0", 9));
  EXPECT_NE(artifactCoalesceKey("ab", "c", "", "", ""), artifactCoalesceKey("a", "bc", "", "", ""));
  std::string a = artifactObjectKey("npm", "@s/p", "1.0", "p.tgz");
  std::string b = artifactObjectKey("npm", "@s/p", "1.0", "p.tgz");
  EXPECT_NE(a, b) << "two fetches of one file must never share a key";
  EXPECT_TRUE(a.starts_with("npm/@s/p/1.0/") && a.ends_with("/p.tgz")) << a;
  EXPECT_EQ(fetchLeaseKey("artifact", "k").size(), 64u);
  EXPECT_NE(fetchLeaseKey("artifact", "k"), fetchLeaseKey("metadata", "k"));
}

}  // namespace
}  // namespace tarnwick::handler
