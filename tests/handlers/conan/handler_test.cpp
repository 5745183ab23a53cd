// The Conan handler over a real database, file storage and a loopback
// remote that serves its files as a Conan server does (ETags, 304s, gzip for
// a client that asks, 404 for what it does not have). The requests are the
// ones a Conan 2 client sends to install a package from a remote.
#include "handlers/conan/handler.h"

#include <gtest/gtest.h>

#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "identity/purl/ecosystem.h"
#include "support/registry_files.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;

// Recipe revision r1 of zlib/1.3.1 with "_" for both user and channel; tests append
// "/files/<name>" to it to reach a recipe file.
constexpr std::string_view kRecipe = "/v2/conans/zlib/1.3.1/_/_/revisions/r1";

// Each test gets a handler wired to the fixture's proxy and database, with up_ as its remote:
// search answers come from a handler, and every other GET is answered from files_, which a test
// fills with Put before sending.
class ConanHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    // Search answers name their query, so two queries tell apart.
    up_.Route("GET", "/v2/conans/search", [this](net::ResponseWriter& w, net::Request& r) {
      // Counts searches that reached the remote, so QueriesAreSentAndCachedApart can show which
      // ones the cache answered.
      ++searches_;
      w.Header().Set("Content-Type", "application/json");
      // The ETag is the raw query, so each distinct query carries its own validator.
      w.Header().Set("ETag", "\"" + r.RawQuery + "\"");
      (void)w.Write(R"({"results":[")" + r.RawQuery + R"("]})");
    });
    up_.Route("GET", "/*", files_.Handler());
    // The remote's URL gets a trailing slash, so request paths are appended to it.
    handler_ = NewConanHandlerWithUpstream(proxy_, "http://proxy.test/", up_.URL() + "/");
    routes_ = handler_->Routes();
  }

  Recorder send(std::string path, std::string_view method = "GET") {
    // Calls the routes directly with the target as given; no socket is involved.
    return testing::serveTarget(routes_, path, {}, method);
  }

  // Upstream requests the remote received for this exact target, query included.
  int hits(std::string_view target) const { return up_.Sent(target); }

  bool recorded(std::string_view name, std::string_view version, std::string_view file) {
    // The artifact row is looked up by the conan package URL and the storage filename.
    auto rec = db_->GetArtifact(purl::MakePURLString("conan", name, version), file);
    // A lookup error fails the test here; the result is true only when the lookup succeeded and a
    // row exists.
    EXPECT_TRUE(rec) << rec.error().Message();
    return rec && *rec;
  }

  testsupport::RegistryFiles files_;
  std::atomic<int> searches_{0};
  std::shared_ptr<ConanHandler> handler_;
  net::Handler routes_;
};

TEST(ConanArchives, NamesAndStorageFilenames) {
  for (std::string_view f : {"conan_sources.tgz", "conan_sources.txz", "conan_sources.tzst", "conan_export.tgz",
                             "conan_export.txz", "conan_export.tzst", "conan_package.tgz", "conan_package.txz",
                             "conan_package.tzst"}) {
    // Every compression (tgz, txz, tzst) of the sources, export and package archives is stored as
    // an artifact.
    EXPECT_TRUE(shouldCacheFile(f)) << f;
  }
  for (std::string_view f : {"conanfile.py", "conanmanifest.txt", "conaninfo.txt", "CONAN_PACKAGE.TGZ",
                             "conan_package.tgz.sig", "conan_package.zip"}) {
    EXPECT_FALSE(shouldCacheFile(f)) << f;
  }
  // With "_" for both user and channel the name is kept; otherwise "user@channel_" is prefixed.
  EXPECT_EQ(conanStorageFilename("_", "_", "r1_conan_sources.tgz"), "r1_conan_sources.tgz");
  EXPECT_EQ(conanStorageFilename("demo", "stable", "r1_conan_sources.tgz"), "demo@stable_r1_conan_sources.tgz");
  // User "demo" and channel "_" give "demo@_", then the "_" separator, then "x".
  EXPECT_EQ(conanStorageFilename("demo", "_", "x"), "demo@__x");
}

TEST_P(ConanHandlerTest, PingIsAnsweredHereWithTheUpstreamDown) {
  // Any request to the remote fails from here on, so a 200 can only come from the handler itself.
  up_.Route("GET", "/*", {.status = 503});
  for (std::string_view path : {"/v1/ping", "/v2/ping"}) {
    Recorder w = send(std::string(path));
    EXPECT_EQ(w.code, 200) << path;
    EXPECT_EQ(w.hdr.Get("X-Conan-Server-Capabilities"), "revisions") << path;
    EXPECT_EQ(w.body, "") << path;
  }
  // Neither ping produced an upstream request.
  EXPECT_TRUE(up_.Requests().empty());
}

TEST_P(ConanHandlerTest, ArchivesAreCachedPerRevisionUserChannelAndPackage) {
  const std::string pkg = "/v2/conans/zlib/1.3.1/_/_/revisions/r1/packages/p1/revisions/q1/files/conan_package.tgz";
  const std::string demo = "/v2/conans/zlib/1.3.1/demo/stable/revisions/r1/files/conan_sources.tgz";
  const std::string sources = std::string(kRecipe) + "/files/conan_sources.tgz";
  const std::string export_ = std::string(kRecipe) + "/files/conan_export.tzst";
  files_.Put(sources, "plain sources", "application/x-gzip");
  files_.Put(demo, "demo sources", "application/x-gzip");
  files_.Put(pkg, "package p1", "application/x-gzip");
  files_.Put(export_, "export", "application/zstd");
  struct Case {
    std::string path, body, file;
  } cases[] = {
      {sources, "plain sources", "r1_conan_sources.tgz"},
      {demo, "demo sources", "demo@stable_r1_conan_sources.tgz"},
      {pkg, "package p1", "r1_p1_q1_conan_package.tgz"},
      {export_, "export", "r1_conan_export.tzst"},
  };
  for (const Case& c : cases) {
    Recorder w = send(c.path);
    EXPECT_EQ(w.code, 200) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_TRUE(recorded("zlib", "1.3.1", c.file)) << c.file;
  }
  for (const Case& c : cases) EXPECT_EQ(send(c.path).body, c.body) << c.path;
  // The second round was served from storage: each archive reached the remote exactly once.
  for (const Case& c : cases) EXPECT_EQ(hits(c.path), 1) << c.path;

  // The remote lacks this .txz, and its 404 becomes the handler's "not found\n".
  Recorder missing = send(std::string(kRecipe) + "/files/conan_sources.txz");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "not found\n");
}

TEST_P(ConanHandlerTest, OtherDocumentsGoThroughTheMetadataCache) {
  const std::string conanfile = std::string(kRecipe) + "/files/conanfile.py";
  // Upper case is not an archive name for shouldCacheFile, so this file goes through the metadata
  // cache like the others here.
  const std::string upper = std::string(kRecipe) + "/files/CONAN_SOURCES.TGZ";
  const std::string info =
      "/v2/conans/zlib/1.3.1/_/_/revisions/r1/packages/p1/revisions/q1/files/conaninfo.txt";
  const std::string latest = "/v2/conans/zlib/1.3.1/_/_/revisions/latest";
  files_.Put(conanfile, "from conan import ConanFile\n");
  files_.Put(upper, "odd case");
  files_.Put(info, "[settings]\nos=Linux\n");
  files_.Put(latest, R"({"revision": "r1", "time": "2024-02-01T00:00:00Z"})", "application/json");
  for (const std::string& path : {conanfile, upper, info, latest}) {
    Recorder first = send(path);
    ASSERT_EQ(first.code, 200) << path << ": " << first.body;
    EXPECT_EQ(send(path).body, first.body) << path;
    // The repeat request was answered from the metadata cache.
    EXPECT_EQ(hits(path), 1) << path;
  }
  // Metadata documents leave no artifact row.
  EXPECT_FALSE(recorded("zlib", "1.3.1", "r1_conanfile.py"));
  EXPECT_EQ(send(latest).body, R"({"revision": "r1", "time": "2024-02-01T00:00:00Z"})");

  // The upstream gone after the metadata lifetime: the copy, stale.
  advance(base::Hour);
  // After the hour, the cached copy is past its lifetime and must be fetched again, but the remote
  // now fails everything.
  up_.Route("GET", "/*", {.status = 502});
  Recorder stale = send(conanfile);
  EXPECT_EQ(stale.code, 200);
  EXPECT_EQ(stale.body, "from conan import ConanFile\n");
  EXPECT_NE(stale.hdr.Get("Warning").find("Stale"), std::string_view::npos);
  // A document that was never cached has no copy to fall back on, so the remote's 502 reaches the
  // client.
  EXPECT_EQ(send("/v2/conans/none/1.0/_/_/revisions/latest").code, 502);
}

TEST_P(ConanHandlerTest, QueriesAreSentAndCachedApart) {
  Recorder a = send("/v2/conans/search?q=zlib%2A");
  Recorder b = send("/v2/conans/search?q=openssl");
  EXPECT_EQ(a.body, R"({"results":["q=zlib%2A"]})");
  EXPECT_EQ(b.body, R"({"results":["q=openssl"]})");
  EXPECT_EQ(send("/v2/conans/search?q=zlib%2A").body, a.body);
  // No query at all is its own cache entry, separate from both queries above: three distinct
  // searches in total.
  EXPECT_EQ(send("/v2/conans/search").body, R"({"results":[""]})");
  EXPECT_EQ(searches_.load(), 3);
  EXPECT_EQ(hits("/v2/conans/search?q=zlib%2A"), 1);
}

TEST_P(ConanHandlerTest, HostilePathsAndOtherMethods) {
  // The stored path is unescaped; the request below escapes the space and the percent sign, and
  // the remote is hit once under the escaped target.
  files_.Put("/v2/conans/we ird%/1.0/_/_/revisions/latest", "{}", "application/json");
  EXPECT_EQ(send("/v2/conans/we%20ird%25/1.0/_/_/revisions/latest").code, 200);
  EXPECT_EQ(hits("/v2/conans/we%20ird%25/1.0/_/_/revisions/latest"), 1);
  struct Case {
    std::string path, method;
    int code;
  } cases[] = {
      {"/v2/conans/a%0d%0aX:%20y/1.0/_/_/revisions/r1/files/conan_sources.tgz", "GET", 400},
      {"/v2/conans/a/1.0/_/_/revisions/r1/files/a%0abc", "GET", 400},
      {"/v2/conans/..%2f..%2fadmin/1.0/_/_/revisions/latest", "GET", 400},
      {"/v2/conans/zlib/1.3.1/_/_/revisions/r1/files/conan_sources.tgz", "PUT", 405},
      {"/v2/ping", "DELETE", 405},
  };
  // Encoded CR/LF, an encoded "../" and non-GET methods are refused by the handler.
  for (const Case& c : cases) EXPECT_EQ(send(c.path, c.method).code, c.code) << c.method << " " << c.path;
  // Whatever did reach the remote carried no raw space, CR or LF, no encoded control character,
  // and only GET.
  for (const auto& req : up_.Requests()) {
    EXPECT_EQ(req.target.find_first_of(" \r\n"), std::string::npos) << req.target;
    EXPECT_EQ(req.target.find("%0"), std::string::npos) << req.target;
    EXPECT_EQ(req.method, "GET");
  }
}

TW_DIALECTS(ConanHandlerTest);

}  // namespace
}  // namespace tarnwick::handler
