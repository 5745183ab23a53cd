// The Julia handler over a real database, file storage and a loopback
// package server that answers as the public one does (ETags, 304s, 404s),
// with registry snapshots built by tar and gzip. The requests replay what
// Julia's package manager sends: the registry list, the General snapshot it
// names, then packages and artifacts by tree hash.
#include "handlers/julia/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "identity/purl/ecosystem.h"
#include "net/client.h"
#include "support/local_files.h"
#include "support/registry_files.h"
#include "support/temp_dir.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;

const std::string kGeneral(juliaGeneralRegistryUUID);
const std::string kExample = "7876af07-990d-54b4-ab0e-23690620f79a";
const std::string kJSON = "682c06a0-de6a-54ab-a142-c8b1cf79cde6";
const std::string kOther = "3c4d5e6f-0000-4000-8000-000000000001";  // another registry
std::string hash(char c, size_t n = 40) { return std::string(n, c); }

// Each test gets a fresh handler aimed at the loopback upstream up_. That upstream answers from
// files_ unless a test has set its own handler for the path in own_. Background work the handler
// starts runs in tasks_, which tests wait on or cancel, and which TearDown always drains.
class JuliaHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    // The base SetUp runs before anything here touches up_ or proxy_, since this fixture does not
    // declare them itself.
    MetadataTest::SetUp();
    // Routes match in the order they were added, so a test's own answer
    // for one path is looked up here before the files.
    up_.Route("GET", "/*", [this, files = files_.Handler()](net::ResponseWriter& w, net::Request& r) {
      // The test's handler is copied out under ownMu_ and called only after the lock is released.
      // So a handler that blocks on an event, as the reload tests' handlers do, does not hold the
      // lock that other requests and the test body also take.
      net::Handler own;
      {
        std::lock_guard lock(ownMu_);
        if (auto it = own_.find(r.Path); it != own_.end()) own = it->second;
      }
      // An empty net::Handler means no test registered an answer for this exact path, so the
      // shared file server answers.
      own ? own(w, r) : files(w, r);
    });
    handler_ = NewJuliaHandlerWithUpstream(proxy_, up_.URL() + "//");
    // Every task the handler starts, such as a names reload, joins tasks_. A test can then wait
    // for it with tasks_.Wait() or end it with tasks_.Cancel(), and a task the group refuses fails
    // the test.
    handler_->SetTaskStarter([this](auto task) { ASSERT_TRUE(tasks_.Go(std::move(task))); });
    routes_ = handler_->Routes();
  }
  void TearDown() override {
    // Reloads still running are waited for before the base fixture is torn down, so none outlives
    // the objects it was using.
    tasks_.Wait();
    MetadataTest::TearDown();
  }

  // A registry snapshot as tar and gzip make it from a checked-out registry.
  std::string snapshot(const std::vector<std::pair<std::string, std::string>>& tree) {
    // The counter gives each snapshot its own directory and archive name, so several snapshots
    // built in one test never overwrite each other's files.
    const std::string dir = "tree" + std::to_string(++snapshots_);
    for (const auto& [path, content] : tree) tmp_.Write(dir + "/" + path, content);
    // An empty tree still needs its directory to exist for "tar -C", so a placeholder file is
    // written.
    if (tree.empty()) tmp_.Write(dir + "/.keep", "");
    // Archiving "." from inside the tree gives member names like "./Registry.toml", as tar makes
    // them from a checkout. "gzip -n" leaves out the name and time stamp, so equal trees give
    // equal bytes.
    EXPECT_EQ(tmp_.Run("tar -C " + dir + " -cf " + dir + ".tar . && gzip -n " + dir + ".tar"), 0);
    return testsupport::slurp(tmp_.path() / (dir + ".tar.gz"));
  }
  // The output follows the registry tool's shape: a header, then one "uuid = { name, path }" line
  // per package under [packages]. With no packages the table is present but empty.
  static std::string registryToml(const std::vector<std::pair<std::string, std::string>>& packages) {
    std::string out = "name = \"General\"\nuuid = \"" + kGeneral + "\"\nrepo = \"https://example.org/General.git\"\n\n[packages]\n";
    for (const auto& [uuid, name] : packages) out += uuid + " = { name = \"" + name + "\", path = \"" + name + "\" }\n";
    return out;
  }
  // Puts a General snapshot (and names it current in the list when current).
  std::string putGeneral(const std::string& h, const std::string& snap, bool current = true) {
    // The snapshot is served where the handler fetches it: under General's UUID and the tree hash
    // h.
    files_.Put("/registry/" + kGeneral + "/" + h, snap, "application/octet-stream");
    if (current) listGeneral(h);
    return h;
  }
  void listGeneral(const std::string& h) {
    // The list replaces any earlier one and names kOther's snapshot first. Only a handler that
    // skips other registries' lines finds General's hash h.
    files_.Put("/registries", "/registry/" + kOther + "/" + hash('9') + "\n/registry/" + kGeneral + "/" + h + "\n");
  }
  std::string putGeneralNames(const std::string& h, const std::vector<std::pair<std::string, std::string>>& packages) {
    // The snapshot carries a package file beside Registry.toml, so the handler must pick the one
    // file it reads out of several.
    return putGeneral(h, snapshot({{"Registry.toml", registryToml(packages)}, {"E/Example/Package.toml", "x"}}));
  }

  Recorder send(std::string path, std::string_view method = "GET") {
    return testing::serveTarget(routes_, path, {}, method);
  }
  // This counts requests the loopback upstream received for target. A count that stays at 1 after
  // repeated sends shows the later answers came from the proxy's cache.
  int hits(std::string_view target) const { return up_.Sent(target); }
  // This is true only when the database holds an artifact for the julia purl of name and version,
  // with file name "<version>.tar.gz". A lookup error fails the test through EXPECT_TRUE and
  // yields false.
  bool recorded(std::string_view name, std::string_view version) {
    auto rec = db_->GetArtifact(purl::MakePURLString("julia", name, version), std::string(version) + ".tar.gz");
    EXPECT_TRUE(rec) << rec.error().Message();
    return rec && *rec;
  }

  tarnwick::testing::TempDir tmp_;
  int snapshots_ = 0;
  testsupport::RegistryFiles files_;
  std::mutex ownMu_;
  // Paths a test answers itself, written by the test body and read by the upstream route, both
  // under ownMu_.
  std::map<std::string, net::Handler> own_;
  base::TaskGroup tasks_;
  std::shared_ptr<JuliaHandler> handler_;
  net::Handler routes_;
};

// Extra slashes on the base are dropped, and an empty base falls back to kDefaultJuliaUpstream.
// When both UUID and hash are bad, the UUID's error is the one reported.
TEST(JuliaPackageDownload, BuildsThePackageRoutesURL) {
  const std::string h = hash('a');
  auto d = JuliaPackageDownload("https://pkg.example//", kExample, h);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->URL, "https://pkg.example/package/" + kExample + "/" + h);
  EXPECT_EQ(d->Filename, h + ".tar.gz");
  auto def = JuliaPackageDownload("", kExample, h);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->URL, std::string(kDefaultJuliaUpstream) + "/package/" + kExample + "/" + h);
  auto badUUID = JuliaPackageDownload("", "EXAMPLE", "nothex");
  ASSERT_FALSE(badUUID);
  EXPECT_EQ(badUUID.error().Message(), "invalid julia package uuid \"EXAMPLE\"");
  auto badHash = JuliaPackageDownload("", kExample, hash('A'));
  ASSERT_FALSE(badHash);
  EXPECT_EQ(badHash.error().Message(), "invalid julia tree hash \"" + hash('A') + "\"");
}

TEST_P(JuliaHandlerTest, RegistriesPackagesAndArtifacts) {
  const std::string g1 = putGeneralNames(hash('1'), {{kExample, "Example"}});
  files_.Put("/registries.eager", "/registry/" + kGeneral + "/" + g1 + "\n");
  files_.Put("/package/" + kExample + "/" + hash('b'), "Example source", "application/octet-stream");
  files_.Put("/artifact/" + hash('c', 64), "artifact bytes", "application/octet-stream");
  files_.Put("/meta", R"({"version":"1.0"})", "application/json");

  Recorder list = send("/registries?nocache=1");
  ASSERT_EQ(list.code, 200) << list.body;
  // General's line starts right after the first line feed, so the list reaches the client as the
  // upstream wrote it, kOther's line first.
  EXPECT_EQ(list.body.find("/registry/" + kGeneral + "/" + g1), list.body.find('\n') + 1);
  EXPECT_EQ(send("/registries").body, list.body);
  // ".eager" is passed through because the upstream holds it, while ".conservative" is absent
  // there and gives 404.
  EXPECT_EQ(send("/registries.eager").code, 200);
  EXPECT_EQ(send("/registries.conservative").code, 404);
  EXPECT_EQ(hits("/registries"), 1);

  Recorder snap = send("/registry/" + kGeneral + "/" + g1);
  ASSERT_EQ(snap.code, 200) << snap.body;
  // The snapshot is stored as an artifact of the pseudo-package "_registry", with its hash as the
  // version.
  EXPECT_TRUE(recorded("_registry", g1));
  tasks_.Wait();  // the reload the download started
  // The names now come from g1, so the package below is recorded under "Example" rather than its
  // UUID.
  EXPECT_EQ(handler_->currentNamesHash(), g1);

  Recorder pkg = send("/package/" + kExample + "/" + hash('b'));
  EXPECT_EQ(pkg.code, 200);
  EXPECT_EQ(pkg.body, "Example source");
  EXPECT_TRUE(recorded("Example", hash('b')));
  EXPECT_EQ(send("/package/" + kExample + "/" + hash('b'), "HEAD").code, 200);

  EXPECT_EQ(send("/artifact/" + hash('c', 64)).body, "artifact bytes");
  EXPECT_TRUE(recorded("_artifact", hash('c', 64)));
  // A repeated request for a package or artifact is served from the cache: the upstream still
  // shows a single hit for each.
  for (const std::string& path : {"/package/" + kExample + "/" + hash('b'), "/artifact/" + hash('c', 64)}) {
    EXPECT_EQ(send(path).code, 200) << path;
    EXPECT_EQ(hits(path), 1) << path;
  }
  // A hash of valid form that the upstream lacks gives 404 with a fixed body.
  Recorder missing = send("/artifact/" + hash('d'));
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "not found\n");

  // /meta is the upstream's, every time; other methods are not routes.
  EXPECT_EQ(send("/meta").body, R"({"version":"1.0"})");
  EXPECT_EQ(send("/meta").code, 200);
  EXPECT_EQ(hits("/meta"), 2);
  EXPECT_EQ(send("/meta", "POST").code, 405);
  // An unknown path under the handler is 404, unlike a known path with the wrong method, which
  // gives 405.
  EXPECT_EQ(send("/packages").code, 404);
}

TEST_P(JuliaHandlerTest, MalformedReferencesAreRefusedBeforeAnyFetch) {
  const std::string g = hash('1');
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/registry/" + kGeneral + "/" + hash('A'), "invalid registry reference\n"},
      {"/registry/23338594AAFE5451B93E139F81909106/" + g, "invalid registry reference\n"},
      {"/package/7876AF07-990D-54B4-AB0E-23690620F79A/" + g, "invalid package reference\n"},
      {"/package/7876af07990d54b4ab0e23690620f79a/" + g, "invalid package reference\n"},
      {"/package/" + kExample + "/" + hash('1', 39), "invalid package reference\n"},
      {"/package/" + kExample + "/" + hash('1', 65), "invalid package reference\n"},
      {"/package/" + kExample + "%0a/" + g, "invalid package reference\n"},
      {"/artifact/" + hash('1', 39), "invalid artifact hash\n"},
      {"/artifact/..%2f" + hash('1'), "invalid artifact hash\n"},
  };
  // Uppercase hex, a UUID without dashes, hashes of 39 or 65 characters, and escaped line feeds or
  // slashes all get 400 with a body naming the reference kind.
  for (const Case& c : cases) {
    Recorder w = send(c.path);
    EXPECT_EQ(w.code, 400) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
  // Not even the registry list was fetched, so the checks run before any names load.
  EXPECT_TRUE(up_.Requests().empty());
}

TEST_P(JuliaHandlerTest, ConcurrentFirstPackageRequestsLoadTheNamesOnce) {
  const std::string g1 = putGeneralNames(hash('1'), {{kExample, "Example"}, {kJSON, "JSON"}});
  constexpr int kClients = 50;
  for (int i = 0; i < kClients; ++i) {
    // With i % 20 the hash lengths run from 40 to 59. The 50 clients therefore ask for 20 distinct
    // packages: lengths 40 to 49 by three clients each, lengths 50 to 59 by two.
    files_.Put("/package/" + kExample + "/" + hash('b', 40 + i % 20) , "Example source", "application/octet-stream");
  }
  std::vector<Recorder> answers(kClients);
  {
    // The jthreads join when this block ends, so every answer is filled in before the checks below
    // read them.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] { answers[i] = send("/package/" + kExample + "/" + hash('b', 40 + i % 20)); });
    }
  }
  for (const Recorder& w : answers) EXPECT_EQ(w.code, 200) << w.body;
  // Although all 50 first requests needed names, the list and the snapshot were each fetched once.
  EXPECT_EQ(hits("/registry/" + kGeneral + "/" + g1), 1);
  EXPECT_EQ(hits("/registries"), 1);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(recorded("Example", hash('b', 40 + i))) << i;
  EXPECT_EQ(handler_->resolveName(kJSON), "JSON");
}

TEST_P(JuliaHandlerTest, NewerGeneralSnapshotReloadsOnceInTheBackground) {
  const std::string g1 = putGeneralNames(hash('1'), {{kExample, "Example"}});
  files_.Put("/package/" + kExample + "/" + hash('b'), "Example source", "application/octet-stream");
  files_.Put("/package/" + kJSON + "/" + hash('e'), "JSON source", "application/octet-stream");
  ASSERT_EQ(send("/package/" + kExample + "/" + hash('b')).code, 200);
  ASSERT_EQ(handler_->currentNamesHash(), g1);

  // The registry moves on. The proxy's first GET of the new snapshot is the
  // client's download; the second is the reload, held until released.
  const std::string g2 = hash('2');
  // The new snapshot adds JSON, so only after the reload does kJSON resolve to a name.
  const std::string snap2 = snapshot({{"Registry.toml", registryToml({{kExample, "Example"}, {kJSON, "JSON"}})}});
  auto reloading = std::make_shared<base::Event>();
  auto release = std::make_shared<base::Event>();
  auto gets = std::make_shared<std::atomic<int>>(0);
  {
    std::lock_guard lock(ownMu_);
    // This handler counts GETs of g2. The second is the reload's: it signals reloading and blocks
    // until release, so the test can look at the handler while the reload is in flight.
    own_["/registry/" + kGeneral + "/" + g2] = [=](net::ResponseWriter& w, net::Request&) {
      if (++*gets == 2) {
        reloading->Set();
        release->Wait();
      }
      w.Header().Set("Content-Type", "application/octet-stream");
      (void)w.Write(snap2);
    };
  }
  listGeneral(g2);
  // An hour on the fixture's clock keeps the cached list from being reused, so the next request
  // fetches the list that names g2.
  advance(base::Hour);
  ASSERT_EQ(send("/registries").code, 200);

  Recorder download = send("/registry/" + kGeneral + "/" + g2);
  ASSERT_EQ(download.code, 200);
  EXPECT_EQ(download.body, snap2);
  // From here the reload's GET is in flight and blocked.
  reloading->Wait();
  // While the reload waits upstream, requests go on with the old names and
  // another download of the snapshot starts no second reload.
  EXPECT_EQ(send("/registry/" + kGeneral + "/" + g2).code, 200);
  // g1 has no JSON entry, so this package is recorded under its UUID kJSON.
  EXPECT_EQ(send("/package/" + kJSON + "/" + hash('e')).code, 200);
  EXPECT_TRUE(recorded(kJSON, hash('e')));
  EXPECT_EQ(handler_->currentNamesHash(), g1);
  release->Set();
  tasks_.Wait();
  EXPECT_EQ(handler_->currentNamesHash(), g2);
  EXPECT_EQ(handler_->resolveName(kJSON), "JSON");
  // Exactly two GETs of g2 reached the upstream: the client's download and the single reload. The
  // second client download came from the cache.
  EXPECT_EQ(gets->load(), 2);

  // Downloads of the loaded snapshot, of an older General snapshot and of
  // another registry's reload nothing.
  const std::string old = putGeneral(hash('3'), snap2, false);
  files_.Put("/registry/" + kOther + "/" + hash('9'), snapshot({{"Registry.toml", "[packages]\n"}}));
  for (const std::string& path : {"/registry/" + kGeneral + "/" + g2, "/registry/" + kGeneral + "/" + old,
                                  "/registry/" + kOther + "/" + hash('9')}) {
    EXPECT_EQ(send(path).code, 200) << path;
  }
  tasks_.Wait();
  EXPECT_EQ(gets->load(), 2);
  EXPECT_EQ(hits("/registry/" + kGeneral + "/" + old), 1);
  EXPECT_EQ(hits("/registry/" + kOther + "/" + hash('9')), 1);
  EXPECT_EQ(handler_->currentNamesHash(), g2);
}

// Passes every exchange on, noting the deadline each snapshot request
// carried.
class snapshotDeadlines final : public net::RoundTripper {
 public:
  // Only URLs containing "/registry/" are noted. Every exchange still goes through the default
  // transport.
  base::Result<net::Response> RoundTrip(net::ClientRequest& req) override {
    if (req.URL.find("/registry/") != std::string::npos) {
      std::lock_guard lock(mu_);
      // The request context's deadline is recorded, or an empty optional when it has none.
      seen_.push_back(req.Context.Deadline());
    }
    return net::DefaultTransport()->RoundTrip(req);
  }
  std::vector<std::optional<base::MonoTime>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::optional<base::MonoTime>> seen_;
};

TEST_P(JuliaHandlerTest, BackgroundReloadsEndAtTheirTimeLimitOrAtShutdown) {
  const std::string g1 = putGeneralNames(hash('1'), {{kExample, "Example"}});
  files_.Put("/package/" + kExample + "/" + hash('b'), "Example source", "application/octet-stream");
  ASSERT_EQ(send("/package/" + kExample + "/" + hash('b')).code, 200);
  ASSERT_EQ(handler_->currentNamesHash(), g1);

  auto deadlines = std::make_shared<snapshotDeadlines>();
  // Later upstream requests from the proxy go through the recording transport.
  proxy_->HTTPClient = std::make_shared<net::Client>(net::Client{.Transport = deadlines});
  // The reload's snapshot request never gets an answer until the test is
  // over: only its own limit or the group's end can finish it.
  const std::string g2 = hash('2');
  auto reloading = std::make_shared<base::Event>();
  auto release = std::make_shared<base::Event>();
  // Setting release when the test's scope ends lets the blocked upstream handler return even if an
  // assertion exits early, so the server is not left waiting.
  struct releaser {
    std::shared_ptr<base::Event> e;
    ~releaser() { e->Set(); }
  } releaseAtEnd{release};
  auto gets = std::make_shared<std::atomic<int>>(0);
  {
    std::lock_guard lock(ownMu_);
    // This snapshot names no packages. Had the reload finished, the names would no longer resolve
    // kExample.
    own_["/registry/" + kGeneral + "/" + g2] = [=, snap = snapshot({{"Registry.toml", registryToml({})}})](
                                                   net::ResponseWriter& w, net::Request&) {
      if (++*gets == 2) {
        reloading->Set();
        release->Wait();
      }
      w.Header().Set("Content-Type", "application/octet-stream");
      (void)w.Write(snap);
    };
  }
  listGeneral(g2);
  advance(base::Hour);
  ASSERT_EQ(send("/registries").code, 200);
  // Taken before the download, so the reload's deadline, set when the reload starts, is at least
  // five minutes after this.
  const base::MonoTime before = base::MonoNow();
  ASSERT_EQ(send("/registry/" + kGeneral + "/" + g2).code, 200);
  reloading->Wait();

  // The client's download went through the artifact fetch; the one request
  // seen here is the reload's, limited to five minutes from its start.
  auto seen = deadlines->seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].has_value());
  EXPECT_GE(*seen[0], before + std::chrono::minutes(5));
  // The upper bound is five minutes after now, which is after the reload began, so together the
  // two checks pin the limit to five minutes.
  EXPECT_LE(*seen[0], base::MonoNow() + std::chrono::minutes(5));

  // Shutdown ends the group's context: the reload gives up its request and
  // the names stay as they were.
  tasks_.Cancel();
  tasks_.Wait();
  // The cancelled reload never replaced the names, so g1 and its entry for Example remain.
  EXPECT_EQ(handler_->currentNamesHash(), g1);
  EXPECT_EQ(handler_->resolveName(kExample), "Example");
}

TEST_P(JuliaHandlerTest, BrokenSnapshotsLeaveThePreviousNames) {
  const std::string g1 = putGeneralNames(hash('1'), {{kExample, "Example"}});
  files_.Put("/package/" + kExample + "/" + hash('b'), "Example source", "application/octet-stream");
  ASSERT_EQ(send("/package/" + kExample + "/" + hash('b')).code, 200);
  ASSERT_EQ(handler_->currentNamesHash(), g1);

  const std::string moved = registryToml({{kExample, "Renamed"}});
  struct Case {
    std::string label, snapshot;
  } cases[] = {
      {"not gzip", "Registry.toml is in here somewhere"},
      {"no Registry.toml", snapshot({{"E/Example/Package.toml", "name = \"Example\"\n"}})},
      {"Registry.toml in a directory only", snapshot({{"General/Registry.toml", moved}})},
      {"bad TOML", snapshot({{"Registry.toml", "[packages\n"}})},
      {"no packages", snapshot({{"Registry.toml", "name = \"General\"\n"}})},
  };
  // Each case gets its own hash, from hash('4') on, so each is a snapshot the handler has not
  // seen.
  char h = '4';
  for (const Case& c : cases) {
    const std::string g = putGeneral(hash(h++), c.snapshot);
    // The clock moves on so the list is fetched again and names this case's snapshot as current.
    advance(base::Hour);
    ASSERT_EQ(send("/registries").code, 200) << c.label;
    // The client still gets the snapshot's bytes even when its contents are unreadable; only the
    // reload rejects it.
    EXPECT_EQ(send("/registry/" + kGeneral + "/" + g).code, 200) << c.label;
    tasks_.Wait();
    EXPECT_EQ(handler_->currentNamesHash(), g1) << c.label;
    EXPECT_EQ(handler_->resolveName(kExample), "Example") << c.label;
  }
}

TEST_P(JuliaHandlerTest, WithoutNamesPackagesAreServedUnderTheirUUID) {
  files_.Put("/package/" + kExample + "/" + hash('b'), "Example source", "application/octet-stream");
  files_.Put("/package/" + kJSON + "/" + hash('e'), "JSON source", "application/octet-stream");
  const std::string line = "/registry/" + kGeneral + "/" + hash('1') + "\n";
  struct Case {
    std::string label, list, snapshot;
  } cases[] = {
      {"General not listed", "/registry/" + kOther + "/" + hash('9') + "\n", ""},
      {"overlong list line", std::string(kJuliaMaxRegistryLine, ' ') + "\n" + line, ""},
      {"snapshot not gzip", line, "plain bytes"},
      {"snapshot without Registry.toml", line, snapshot({{"README.md", "General\n"}})},
      {"snapshot with bad TOML", line, snapshot({{"Registry.toml", "[packages]\nx = {\n"}})},
  };
  for (const Case& c : cases) {
    files_.Put("/registries", c.list);
    // The first two cases put no snapshot because the handler never gets as far as fetching one.
    if (!c.snapshot.empty()) files_.Put("/registry/" + kGeneral + "/" + hash('1'), c.snapshot);
    advance(base::Hour);
    Recorder w = send("/package/" + kJSON + "/" + hash('e'));
    EXPECT_EQ(w.code, 200) << c.label;
    // In every case the package is served under its UUID and no names are loaded.
    EXPECT_FALSE(handler_->namesLoaded()) << c.label;
  }
  EXPECT_TRUE(recorded(kJSON, hash('e')));
  // One upstream fetch across five cases shows that later cases took the copy cached under the
  // UUID.
  EXPECT_EQ(hits("/package/" + kJSON + "/" + hash('e')), 1);

  // A package cached before under its name is that copy, not a new fetch
  // under its UUID.
  putGeneralNames(hash('2'), {{kExample, "Example"}});
  advance(base::Hour);
  ASSERT_EQ(send("/package/" + kExample + "/" + hash('b')).code, 200);
  ASSERT_TRUE(recorded("Example", hash('b')));
  // A second handler over the same proxy that has loaded no names. The list it will see omits
  // General, so it cannot load any.
  auto forgetful = NewJuliaHandlerWithUpstream(proxy_, up_.URL());
  net::Handler forgetfulRoutes = forgetful->Routes();
  files_.Put("/registries", "/registry/" + kOther + "/" + hash('9') + "\n");
  advance(base::Hour);
  Recorder cached = testing::serveEscaped(forgetfulRoutes, "/package/" + kExample + "/" + hash('b'));
  EXPECT_EQ(cached.code, 200);
  EXPECT_EQ(cached.body, "Example source");
  EXPECT_EQ(hits("/package/" + kExample + "/" + hash('b')), 1);
  // The answer is the copy cached under "Example", with no new upstream hit and no record under
  // the UUID.
  EXPECT_FALSE(recorded(kExample, hash('b')));
}

TW_DIALECTS(JuliaHandlerTest);

}  // namespace
}  // namespace tarnwick::handler
