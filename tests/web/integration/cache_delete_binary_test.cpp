// Cache deletion through the built program, after the real npm client has
// installed a scoped package through it: the rows stay with their stored
// facts emptied, the blob is queued and later reclaimed, and the next
// install fetches the tarball from the registry again.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "server/reclaim.h"
#include "store/database/db_fixture.h"
#include "store/storage/storage.h"
#include "support/cached_version.h"
#include "support/http_test_client.h"
#include "support/local_files.h"
#include "support/npm_registry.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace {

namespace db = tarnwick::database;
using testsupport::RawResponse;

bool haveNPM() { return std::system("npm --version >/dev/null 2>&1") == 0; }

constexpr std::string_view kVersion = "pkg:npm/%40tw/lib@1.0.0";
constexpr std::string_view kTarball = "/@tw/lib/-/lib-1.0.0.tgz";

class CacheDeleteBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveNPM()) GTEST_SKIP() << "npm is not installed";
    testsupport::PublishNPM(registry, dir.path(), {{"@tw/lib", "1.0.0", {}}}, "1.0.0");
    std::string cfg = dir.Write("proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) +
                                                  fmt::format("upstream:\n  npm: \"{}\"\n  allow_loopback: true\n"
                                                              "cache_delete: true\n",
                                                              registry.URL()));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << testsupport::slurp(dir.path() / "stderr");
  }

  // npm install in a fresh project with a fresh npm cache; 0 once the
  // proxy has also recorded the tarball, which it does a moment after npm
  // has its last byte.
  int install(std::string_view run) {
    std::filesystem::path project = dir.path() / fmt::format("project-{}", run);
    std::filesystem::create_directories(project);
    std::ofstream(project / "package.json")
        << R"({"name":"consumer","version":"0.0.0","private":true,"dependencies":{"@tw/lib":"1.0.0"}})";
    std::ofstream(project / ".npmrc") << "";
    std::string cmd = fmt::format(
        "cd '{0}' && env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy HOME='{0}' "
        "npm install --registry http://127.0.0.1:{1}/npm/ --cache '{0}/npm-cache' --userconfig '{0}/.npmrc' "
        "--no-audit --no-fund --fetch-retries=0 > '{0}/npm.log' 2>&1",
        project.string(), port);
    int rc = std::system(cmd.c_str());
    lastLog = testsupport::slurp(project / "npm.log");
    if (rc == 0 && !testsupport::WaitRecorded((dir.path() / "proxy.db").string(), kVersion, "lib-1.0.0.tgz")) {
      lastLog += "\nthe proxy did not record lib-1.0.0.tgz:\n" + testsupport::slurp(dir.path() / "stderr");
      return -1;
    }
    return rc;
  }

  RawResponse send(std::string_view method, std::string_view target) {
    auto c = testsupport::RawConn::Dial(port);
    EXPECT_TRUE(c);
    // The deletion answers only requests that name this server.
    EXPECT_TRUE(c->Send(fmt::format("{} {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", method, target, port)));
    auto r = c->ReadResponse();
    EXPECT_TRUE(r) << target;
    return r ? *r : RawResponse{};
  }

  db::DBPtr openDB() {
    auto d = db::Open((dir.path() / "proxy.db").string());
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : nullptr;
  }

  // The tarball's row: its storage path, or "" while it holds none.
  std::string storagePath(db::DB& d) {
    auto a = d.GetArtifact(kVersion, "lib-1.0.0.tgz");
    EXPECT_TRUE(a && *a);
    return a && *a && (*a)->StoragePath ? *(*a)->StoragePath : "";
  }

  tarnwick::testing::TempDir dir;
  testsupport::Upstream registry;
  uint16_t port = testsupport::freePort();
  testsupport::ProxyProcess proxy;
  std::string lastLog;
};

TEST_F(CacheDeleteBinary, ForgetsTheFileUntilTheNextInstallFetchesItAgain) {
  ASSERT_EQ(install("first"), 0) << lastLog;
  ASSERT_EQ(registry.Hits("GET", std::string(kTarball)), 1);
  auto d = openDB();
  ASSERT_TRUE(d);
  const std::string first = storagePath(*d);
  ASSERT_FALSE(first.empty());
  auto blobs = tarnwick::storage::OpenBucket(tarnwick::base::Context(), "file://" + (dir.path() / "blobs").string());
  ASSERT_TRUE(blobs);
  ASSERT_TRUE((*blobs)->Exists(tarnwick::base::Context(), first).value_or(false));

  // The top-level route: the scoped name's two segments, then the version.
  RawResponse r = send("DELETE", "/api/cache/npm/@tw/lib/1.0.0");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, fmt::format(R"({{"purl":"{}","deleted":["lib-1.0.0.tgz"]}})", kVersion) + "\n");
  EXPECT_EQ(r.header.Get("X-Frame-Options"), "");
  // The row stays with its stored facts emptied; the blob waits in the queue.
  auto row = d->GetArtifact(kVersion, "lib-1.0.0.tgz");
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->StoragePath);
  EXPECT_FALSE((*row)->ContentHash);
  EXPECT_FALSE((*row)->Size);
  EXPECT_FALSE((*row)->FetchedAt);
  EXPECT_EQ(tarnwick::database::testing::Text(*d, "SELECT path FROM pending_deletes"), first);
  EXPECT_TRUE((*blobs)->Exists(tarnwick::base::Context(), first).value_or(false)) << "deleted only by the reclaim loop";

  r = send("DELETE", "/api/cache/npm/@tw/lib/1.0.0");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"code\":\"NOT_FOUND\",\"message\":\"no cached artifact matched\"}\n");

  // The reclaim loop's pass, two hours on.
  tarnwick::base::Time later = tarnwick::base::Now() + 2 * tarnwick::base::Hour;
  tarnwick::server::reclaimPass(tarnwick::base::Context(), *d, **blobs, tarnwick::base::Logger(),
                                tarnwick::server::reclaimGracePeriod(tarnwick::base::Minute), [later] { return later; });
  EXPECT_FALSE((*blobs)->Exists(tarnwick::base::Context(), first).value_or(true));
  EXPECT_EQ(tarnwick::database::testing::Int(*d, "SELECT COUNT(*) FROM pending_deletes"), 0);

  ASSERT_EQ(install("second"), 0) << lastLog;
  EXPECT_EQ(registry.Hits("GET", std::string(kTarball)), 2) << "the tarball was fetched again";
  const std::string second = storagePath(*d);
  ASSERT_FALSE(second.empty());

  // A delete that read the row before the re-store clears nothing of it.
  auto late = d->ClearArtifactCache(kVersion, "lib-1.0.0.tgz", "npm/some-older-copy");
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_EQ(storagePath(*d), second);

  // The UI's route answers the same, with the UI's framing rules.
  r = send("DELETE", "/ui/api/cache/npm/@tw/lib/1.0.0?filename=lib-1.0.0.tgz");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header.Get("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(storagePath(*d), "");
}

TEST_F(CacheDeleteBinary, RefusalsAndMisses) {
  ASSERT_EQ(install("only"), 0) << lastLog;
  auto d = openDB();
  ASSERT_TRUE(d);
  // A pushed archive beside the fetched one.
  ASSERT_TRUE(d->Exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, size, fetched_at, "
                      "source) VALUES (?, 'pushed.tgz', '', 'local/pushed', 3, ?, 'local')",
                      {std::string(kVersion), tarnwick::base::Now()}));
  struct Case {
    std::string_view target;
    int status;
    std::string_view code, message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/api/cache/npm/@tw/lib/1.0.0?filename=pushed.tgz", 409, "CONFLICT",
            "pushed archives are deleted through /api/hosted"},
           {"/api/cache/npm/lib", 400, "BAD_REQUEST", "path must be /api/cache/{ecosystem}/{name}/{version}"},
           {"/api/cache/npm/@tw/other/1.0.0", 404, "NOT_FOUND", "package not found"},
           {"/api/cache/npm/@tw/lib/9.9.9", 404, "NOT_FOUND", "no cached artifact matched"},
           {"/api/cache/npm/@tw/lib/1.0.0?filename=nothing.tgz", 404, "NOT_FOUND", "no cached artifact matched"},
       }) {
    RawResponse r = send("DELETE", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, fmt::format(R"({{"code":"{}","message":"{}"}})", c.code, c.message) + "\n") << c.target;
  }
  EXPECT_FALSE(storagePath(*d).empty()) << "nothing was cleared";

  // Without a file name the pushed archive is passed over.
  RawResponse r = send("DELETE", "/ui/api/cache/npm/@tw/lib/1.0.0");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(boost::json::parse(r.body).at("deleted"), boost::json::parse(R"(["lib-1.0.0.tgz"])"));
  EXPECT_EQ(tarnwick::database::testing::Text(*d, "SELECT storage_path FROM artifacts WHERE filename = 'pushed.tgz'"),
            "local/pushed");
}

}  // namespace
