// The pacman repository handler over a real database and file storage,
// against a scripted mirror that counts every request and can publish a
// new database between any two fetches, as a mirror mid-sync does.
#include "handlers/arch/handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "support/registry_files.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;

// Database names are repo.db or repo.files, either bare or followed by .tar, .tar.gz or .tar.zst.
// Adding .sig makes a name a signature, and no name is both.
TEST(ArchFiles, ClassificationAndParsing) {
  for (std::string_view f : {"core.db", "core.files", "core.db.tar.gz", "core.files.tar.zst", "extra.db.tar"}) {
    EXPECT_TRUE(isArchDatabase(f)) << f;
    EXPECT_FALSE(isArchDatabaseSignature(f)) << f;
  }
  EXPECT_TRUE(isArchDatabaseSignature("core.db.sig"));
  EXPECT_TRUE(isArchDatabaseSignature("core.files.tar.zst.sig"));
  // A trailing extra suffix, a second .sig, or a longer extension makes a name neither kind.
  for (std::string_view f : {"core.db.tar.gz.old", "core.db.bak", "core.db.sig.sig", "core.dbx"}) {
    EXPECT_FALSE(isArchDatabase(f) || isArchDatabaseSignature(f)) << f;
  }
  // A package name is split from the right: first the arch, then the version with its optional
  // epoch and release, and the rest is the name, so python-pip keeps its dash. A missing version
  // or an unknown compression yields empty fields.
  struct {
    std::string_view file, name, version, arch;
  } cases[] = {
      {"zstd-1:1.5.6-1-x86_64.pkg.tar.zst", "zstd", "1:1.5.6-1", "x86_64"},
      {"zstd-1:1.5.6-1-x86_64.pkg.tar.zst.sig", "zstd", "1:1.5.6-1", "x86_64"},
      {"python-pip-24.0-1-any.pkg.tar.xz", "python-pip", "24.0-1", "any"},
      {"linux-6.8.arch1-1-x86_64.pkg.tar", "linux", "6.8.arch1-1", "x86_64"},
      {"zstd-x86_64.pkg.tar.zst", "", "", ""},
      {"zstd-1.5.6-1-x86_64.pkg.tar.rar", "", "", ""},
  };
  for (const auto& c : cases) {
    auto p = parseArchPackage(c.file);
    EXPECT_EQ(p.name, c.name) << c.file;
    EXPECT_EQ(p.version, c.version) << c.file;
    EXPECT_EQ(p.arch, c.arch) << c.file;
    // The classifiers agree with parsing: a file is a package or a package signature exactly when
    // it parses.
    EXPECT_EQ(isArchPackage(c.file) || isArchPackageSignature(c.file), !c.name.empty()) << c.file;
  }
  // The digest carries a sha256: prefix. Blob paths use the bare hex under _metadata/arch/<key>/,
  // and a missing-signature marker adds -missing to that path.
  const std::string d = archDigest("x");
  EXPECT_EQ(d, "sha256:" + base::SHA256Hex("x"));
  EXPECT_EQ(archBlobPath("k", d), "_metadata/arch/k/" + base::SHA256Hex("x"));
  EXPECT_EQ(archMissingSignaturePath("s", d), "_metadata/arch/s/" + base::SHA256Hex("x") + "-missing");
}

// A mirror whose core.db moves to a new version after a fetch while
// changes remain, with a signature that names the database current when
// it is fetched.
struct scriptedMirror {
  // This mutex guards every field below, because the handler runs on the test server's threads
  // while the tests read the counters.
  std::mutex mu;
  int version = 1;
  // Each database fetch made while this is above zero publishes the next version after it has
  // answered.
  int changesLeft = 0;
  bool signatures = true;
  // databaseFetches counts every database request and databaseBodies only those answered with 200.
  // signatureFetches counts every signature request, and other counts everything else.
  int databaseFetches = 0, databaseBodies = 0, signatureFetches = 0, other = 0;

  static std::string body(int v) { return "core database v" + std::to_string(v); }
  static std::string signatureOf(int v) { return "signature over " + body(v); }
  static std::string etag(int v) { return "\"" + base::SHA256Hex(body(v)) + "\""; }

  net::Handler handler() {
    return [this](net::ResponseWriter& w, net::Request& r) {
      std::lock_guard lk(mu);
      if (r.Path == "/core/os/x86_64/core.db") {
        ++databaseFetches;
        // The served version is taken before the bump. With changesLeft 1 and version 1, this
        // answer is v1 and version becomes 2, so any later fetch, including the signature, sees
        // v2.
        const int served = version;
        if (changesLeft > 0) {
          --changesLeft;
          ++version;
        }
        w.Header().Set("ETag", etag(served));
        // The ETag header is set even on a 304 and names the version that would have been served.
        if (r.Header.Get("If-None-Match") == etag(served)) return w.WriteHeader(304);
        ++databaseBodies;
        w.Header().Set("Content-Type", "application/octet-stream");
        w.WriteHeader(200);
        (void)w.Write(body(served));
        return;
      }
      if (r.Path == "/core/os/x86_64/core.db.sig") {
        ++signatureFetches;
        if (!signatures) return net::Error(w, "not found", 404);
        w.WriteHeader(200);
        (void)w.Write(signatureOf(version));
        return;
      }
      ++other;
      net::Error(w, "404 page not found", 404);
    };
  }
};

class ArchHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    // Database paths go to the scripted mirror and package paths to static files, both behind the
    // single upstream named archlinux.
    up_.Route("GET", "/core/*", mirror_.handler());
    up_.Route("GET", "/pkgs/*", files_.Handler());
    handler_ = NewArchHandler(proxy_, "", {{"archlinux", up_.URL() + "/"}});
    routes_ = handler_->Routes();
  }

  Recorder get(std::string path, std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {},
               std::string_view method = "GET") {
    // Every request is made under the /archlinux prefix taken from the upstream's name.
    return testing::serve(routes_, "/archlinux" + path, headers, method);
  }
  Recorder db() { return get("/core/os/x86_64/core.db"); }
  Recorder sig() { return get("/core/os/x86_64/core.db.sig"); }

  std::pair<int, int> fetches() {
    std::lock_guard lk(mirror_.mu);
    return {mirror_.databaseFetches, mirror_.signatureFetches};
  }

  // Every metadata blob in storage, relative to the storage root.
  std::set<std::string> metadataBlobs() const {
    std::set<std::string> out;
    // The walk covers the whole storage root but keeps only regular files whose relative path
    // starts with _metadata/, so package blobs are left out.
    for (const auto& e : std::filesystem::recursive_directory_iterator(blobs_)) {
      if (!e.is_regular_file()) continue;
      std::string rel = std::filesystem::relative(e.path(), blobs_).string();
      if (rel.starts_with("_metadata/")) out.insert(rel);
    }
    return out;
  }
  std::set<std::string> pairBlobs(int v) const {
    // For a paired version v, two blobs are expected: its database body under the database key and
    // its signature under the signature key, both addressed by the digest of body v.
    archDatabase d = handler_->database("archlinux", up_.URL(), "core/os/x86_64/core.db");
    const std::string digest = archDigest(scriptedMirror::body(v));
    return {archBlobPath(d.databaseKey, digest), archSignaturePath(d.signatureKey, digest)};
  }

  scriptedMirror mirror_;
  testsupport::RegistryFiles files_;
  std::shared_ptr<ArchHandler> handler_;
  net::Handler routes_;
};

TEST_P(ArchHandlerTest, ADatabaseFetchPairsItsSignatureAndServesItFromTheCache) {
  Recorder d = db();
  ASSERT_EQ(d.code, 200) << d.body;
  EXPECT_EQ(d.body, scriptedMirror::body(1));
  // Pairing fetches the database, then its signature, then the database again to check that it did
  // not change in between.
  EXPECT_EQ(fetches(), std::make_pair(2, 1));  // the database is asked twice around its signature

  Recorder s = sig();
  ASSERT_EQ(s.code, 200) << s.body;
  EXPECT_EQ(s.body, scriptedMirror::signatureOf(1));
  EXPECT_EQ(fetches(), std::make_pair(2, 1));

  // Fresh, and conditional requests are answered here.
  EXPECT_EQ(db().body, scriptedMirror::body(1));
  // The client's own earlier ETag is sent back and answered with 304 by the proxy, without asking
  // the mirror.
  Recorder cond = get("/core/os/x86_64/core.db", {{"If-None-Match", d.hdr.Get("ETag")}});
  EXPECT_EQ(cond.code, 304);
  EXPECT_FALSE(d.hdr.Get("ETag").empty());
  EXPECT_EQ(fetches(), std::make_pair(2, 1));

  // A paired signature is served whatever its age, with no stale warning;
  // the old database is revalidated (a 304) and keeps its blob.
  advance(base::Hour);
  Recorder old = sig();
  EXPECT_EQ(old.body, scriptedMirror::signatureOf(1));
  EXPECT_EQ(old.hdr.Get("Warning"), "");
  EXPECT_EQ(fetches(), std::make_pair(2, 1));
  EXPECT_EQ(db().body, scriptedMirror::body(1));
  // After the 304, storage still holds exactly v1's two blobs.
  EXPECT_EQ(metadataBlobs(), pairBlobs(1));
}

TEST_P(ArchHandlerTest, ASignatureAskedFirstFetchesAndPairsTheDatabase) {
  Recorder s = sig();
  ASSERT_EQ(s.code, 200) << s.body;
  EXPECT_EQ(s.body, scriptedMirror::signatureOf(1));
  EXPECT_EQ(db().body, scriptedMirror::body(1));
  // Asking for the signature first runs the same pairing sequence, and the later database request
  // is served from what that sequence stored.
  EXPECT_EQ(fetches(), std::make_pair(2, 1));
}

TEST_P(ArchHandlerTest, ADatabaseChangedDuringPairingIsServedWithItsOwnSignature) {
  mirror_.changesLeft = 1;  // v2 appears right after the first fetch
  Recorder d = db();
  ASSERT_EQ(d.code, 200);
  // The first fetch returned v1 and the signature then named v2, so pairing tried again and
  // settled on v2, which both requests now serve.
  EXPECT_EQ(d.body, scriptedMirror::body(2));
  Recorder s = sig();
  ASSERT_EQ(s.code, 200);
  EXPECT_EQ(s.body, scriptedMirror::signatureOf(2));
  EXPECT_EQ(metadataBlobs(), pairBlobs(2));  // v1's blob went when the row moved on
}

TEST_P(ArchHandlerTest, ADatabaseChangingOnEveryFetchIsServedButNeverPaired) {
  // Every database fetch publishes a newer version, so no signature ever matches the databases
  // fetched around it.
  mirror_.changesLeft = 1000;
  Recorder d = db();
  ASSERT_EQ(d.code, 200);
  EXPECT_EQ(d.body, scriptedMirror::body(4));  // first fetch, then three attempts
  // The database is served anyway, unpaired, as the last body fetched.
  EXPECT_EQ(fetches(), std::make_pair(4, 3));
  Recorder s = sig();
  // With no matching signature there is nothing to serve, so the signature request repeats the
  // whole sequence and fails.
  EXPECT_EQ(s.code, 502);
  EXPECT_EQ(s.body, "failed to fetch from upstream\n");
  EXPECT_EQ(fetches(), std::make_pair(8, 6));  // the signature request tried again, as far
  EXPECT_EQ(metadataBlobs().size(), 1u);       // only the latest database is kept
}

TEST_P(ArchHandlerTest, WithoutSignaturesUpstreamAMarkerAnswersForTheTTL) {
  // The first database fetch is followed by a single signature fetch that gets 404, which is
  // stored as a missing marker. No second database fetch is made.
  mirror_.signatures = false;
  ASSERT_EQ(db().code, 200);
  EXPECT_EQ(fetches(), std::make_pair(1, 1));
  // Within the TTL, both requests are answered 404 from the marker without contacting the mirror.
  for (int i = 0; i < 2; ++i) {
    Recorder s = sig();
    EXPECT_EQ(s.code, 404);
    EXPECT_EQ(s.body, "not found\n");
  }
  EXPECT_EQ(fetches(), std::make_pair(1, 1));

  // Past the TTL the mirror is asked again.
  advance(base::Minute * 6);
  EXPECT_EQ(sig().code, 404);
  // Both the database and the signature were fetched once more.
  EXPECT_EQ(fetches(), std::make_pair(2, 2));

  // With no TTL a marker never counts: the pairing fails.
  proxy_->MetadataTTL = base::Duration::zero();
  // The client gets 502 here, not the marker's 404.
  EXPECT_EQ(sig().code, 502);
}

TEST_P(ArchHandlerTest, ANewDatabaseRepointsTheRowAndDeletesOnlyWhatItSuperseded) {
  files_.Put("/pkgs/os/x86_64/extra.db", "extra database");
  ASSERT_EQ(get("/pkgs/os/x86_64/extra.db").code, 200);  // no signature upstream: a marker
  ASSERT_EQ(db().code, 200);
  const std::set<std::string> before = metadataBlobs();
  // These are extra.db's body and its missing marker, plus core.db's database and signature blobs.
  ASSERT_EQ(before.size(), 4u);

  {
    std::lock_guard lk(mirror_.mu);
    // The version is bumped under the mirror's lock, so the first fetch after the TTL serves v2.
    mirror_.version = 2;
  }
  advance(base::Minute * 6);
  Recorder d = db();
  ASSERT_EQ(d.code, 200);
  EXPECT_EQ(d.body, scriptedMirror::body(2));
  EXPECT_EQ(sig().body, scriptedMirror::signatureOf(2));

  std::set<std::string> want = pairBlobs(2);
  for (const auto& b : before) {
    if (!pairBlobs(1).contains(b)) want.insert(b);
  }
  // Only v1's pair is replaced. extra.db's two blobs belong to another row and stay.
  EXPECT_EQ(metadataBlobs(), want);
}

TEST_P(ArchHandlerTest, AStoppedMirrorLeavesTheHeldPairServed) {
  ASSERT_EQ(db().code, 200);
  // From here on, every /core/ request is answered 503 with the body "down".
  up_.Route("GET", "/core/*", {.status = 503, .body = "down"});
  advance(base::Minute * 6);
  Recorder d = db();
  ASSERT_EQ(d.code, 200);
  EXPECT_EQ(d.body, scriptedMirror::body(1));
  // Past the TTL, with the mirror failing, the stored database is served with the stale warning,
  // and its paired signature is served after it.
  EXPECT_EQ(d.hdr.Get("Warning"), "110 - \"Response is Stale\"");
  Recorder s = sig();
  ASSERT_EQ(s.code, 200);
  EXPECT_EQ(s.body, scriptedMirror::signatureOf(1));
  // A database never fetched has nothing to fall back on.
  Recorder none = get("/core/os/x86_64/extra.db");
  // extra.db under /core/ was never stored, so the 503 leaves nothing to fall back on.
  EXPECT_EQ(none.code, 502);
}

TEST_P(ArchHandlerTest, ConcurrentDatabaseAndSignatureRequestsShareOneRefresh) {
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // Even-numbered threads ask for the database and odd-numbered ones for the signature, all at
    // the same time.
    clients.emplace_back([&, i] {
      Recorder w = i % 2 == 0 ? db() : sig();
      // Only a 200 whose body is the v1 text for that request's kind counts as a success.
      if (w.code == 200 && w.body == (i % 2 == 0 ? scriptedMirror::body(1) : scriptedMirror::signatureOf(1))) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 8);
  // One database body and one signature, however the requests overlapped:
  // a signature request that read no digest and came after the refresh
  // only revalidates (304).
  std::lock_guard lk(mirror_.mu);
  EXPECT_EQ(mirror_.databaseBodies, 1);
  EXPECT_EQ(mirror_.signatureFetches, 1);
}

TEST_P(ArchHandlerTest, PackagesRelaysAndRefusals) {
  files_.Put("/pkgs/os/x86_64/zstd-1:1.5.6-1-x86_64.pkg.tar.zst", "package");
  files_.Put("/pkgs/os/x86_64/zstd-1:1.5.6-1-x86_64.pkg.tar.zst.sig", "package signature");
  files_.Put("/pkgs/os/x86_64/zstd-x86_64.pkg.tar.zst", "odd");
  // On the first round, parsable packages and their signatures are fetched and stored; the second
  // round is served from storage.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(get("/pkgs/os/x86_64/zstd-1:1.5.6-1-x86_64.pkg.tar.zst").body, "package");
    EXPECT_EQ(get("/pkgs/os/x86_64/zstd-1:1.5.6-1-x86_64.pkg.tar.zst.sig").body, "package signature");
    EXPECT_EQ(get("/pkgs/os/x86_64/zstd-x86_64.pkg.tar.zst").body, "odd");
  }
  for (std::string_view f : {"zstd-1:1.5.6-1-x86_64.pkg.tar.zst", "zstd-1:1.5.6-1-x86_64.pkg.tar.zst.sig"}) {
    // Cached artifacts are looked up by parsed name and version, with the path under the upstream
    // name.
    auto has = proxy_->HasCachedArtifact(base::Context(), "arch", "zstd", "1:1.5.6-1",
                                         "archlinux/pkgs/os/x86_64/" + std::string(f));
    ASSERT_TRUE(has);
    EXPECT_TRUE(*has) << f;
  }
  int relayed = 0;
  // The unparsable name is relayed on both rounds and never stored, which makes two upstream
  // requests.
  for (const auto& req : up_.Requests()) relayed += req.target == "/pkgs/os/x86_64/zstd-x86_64.pkg.tar.zst";
  EXPECT_EQ(relayed, 2);

  struct {
    std::string path;
    std::string_view method;
    int code;
  } refusals[] = {
      {"/archlinux/core/os/x86_64/core.db", "POST", 405},
      {"/archlinux/core/os/x86_64/core.db%3F", "GET", 400},
      {"/archlinux/core/os/x86_64/core.db?x", "POST", 405},
      {"/archlinux/../core.db", "GET", 400},
      {"/archlinux", "GET", 404},
      {"/other/core/os/x86_64/core.db", "GET", 404},
  };
  // A POST on a database path, with or without a query, gets 405. A path ending in ?, a ..
  // segment, the bare upstream prefix and an unknown upstream name are all refused without
  // reaching any mirror.
  for (const auto& c : refusals) {
    std::string path = c.path;
    // The table spells one question mark as %3F, and it is replaced with a literal ? before the
    // request is served.
    if (auto at = path.find("%3F"); at != std::string::npos) path.replace(at, 3, "?");
    Recorder w = testing::serve(routes_, path, {}, c.method);
    EXPECT_EQ(w.code, c.code) << c.method << " " << c.path;
  }
  EXPECT_EQ(fetches(), std::make_pair(0, 0));
}

TEST_P(ArchHandlerTest, WithMetadataCachingOffDatabasesAreRelayed) {
  // With metadata caching off, each request is forwarded once, with no pairing fetches, and
  // nothing is written under _metadata/.
  proxy_->CacheMetadata = false;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(db().body, scriptedMirror::body(1));
    EXPECT_EQ(sig().body, scriptedMirror::signatureOf(1));
  }
  EXPECT_EQ(fetches(), std::make_pair(2, 2));
  EXPECT_TRUE(metadataBlobs().empty());
}

// Each TEST_P case above runs once for every parameter this macro supplies.
TW_DIALECTS(ArchHandlerTest);

}  // namespace
}  // namespace tarnwick::handler
