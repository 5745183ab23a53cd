// The CRAN handler over a real database, file storage and a loopback
// repository that serves its tree as a CRAN mirror's web server does
// (ETags, 304s, gzip for a client that asks, 404 for a missing file).
#include "handlers/cran/handler.h"

#include <gtest/gtest.h>

#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "identity/purl/ecosystem.h"
#include "support/registry_files.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;

// The fixture runs a CRAN handler against a loopback upstream whose GET responses all come from
// files_. Tests fill the mirror with files_.Put, send requests through the handler's routes and
// count upstream hits to tell a cache hit from a fetch.
class CRANHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    // Every GET is answered from files_, so a path that was never Put is a 404 upstream.
    up_.Route("GET", "/*", files_.Handler());
    // The upstream base ends in "//", yet the hit counts below expect single-slash targets such as
    // "/src/contrib/PACKAGES", so the handler must join base and path without repeating the
    // slashes.
    handler_ = NewCRANHandlerWithUpstream(proxy_, "http://proxy.test/", up_.URL() + "//");
    // The routes are captured once, and send() dispatches straight into them with no server in
    // between.
    routes_ = handler_->Routes();
  }

  // Taken by value so callers can pass a temporary built with a query appended.
  Recorder send(std::string path) { return testing::serveTarget(routes_, path); }

  // Counts requests the upstream received for exactly this target: unchanged after a request means
  // it was served from cache.
  int hits(std::string_view target) const { return up_.Sent(target); }

  // Looks up the artifact row by its cran purl and bare file name. A lookup error fails the test
  // and returns false; a missing row also returns false.
  bool recorded(std::string_view name, std::string_view version, std::string_view file) {
    auto rec = db_->GetArtifact(purl::MakePURLString("cran", name, version), file);
    EXPECT_TRUE(rec) << rec.error().Message();
    return rec && *rec;
  }

  testsupport::RegistryFiles files_;
  std::shared_ptr<CRANHandler> handler_;
  net::Handler routes_;
};

TEST(CRANFilenames, NameAndVersionCutAtTheLastUnderscore) {
  struct Case {
    std::string_view file, name, version;
    bool binary;
  };
  // "a_b_1.0" keeps the earlier underscore in the name, "pkg_" yields an empty version, and a name
  // with no underscore yields both parts empty. The binary parser drops only the final ".zip", so
  // "foo_1.0.tar.gz.zip" keeps ".tar.gz" in its version.
  for (const Case& c : std::initializer_list<Case>{
           {"ggplot2_3.5.1.tar.gz", "ggplot2", "3.5.1", false},
           {"data.table_1.15.4.tar.gz", "data.table", "1.15.4", false},
           {"a_b_1.0.tar.gz", "a_b", "1.0", false},
           {"pkg_.tar.gz", "pkg", "", false},
           {"README", "", "", false},
           {"foo_1.0-2.zip", "foo", "1.0-2", true},
           {"foo_1.0-2.tgz", "foo", "1.0-2", true},
           {"foo_1.0.tar.gz.zip", "foo", "1.0.tar.gz", true},
           {"foo.zip", "", "", true},
       }) {
    // Binary cases (.zip, .tgz) go through parseBinaryFilename; the others go through the source
    // parser.
    auto got = c.binary ? parseBinaryFilename(c.file) : parseSourceFilename(c.file);
    EXPECT_EQ(got.first, c.name) << c.file;
    EXPECT_EQ(got.second, c.version) << c.file;
  }
  // A .tar.gz source archive must not be classed as binary.
  EXPECT_FALSE(isBinaryPackage("foo_1.0.tar.gz"));
}

TEST_P(CRANHandlerTest, IndexesPassThroughTheMetadataCacheAsSent) {
  // A gzip header followed by text that is not valid gzip, used to check that the cache stores and
  // returns the bytes as sent rather than decoding them.
  const std::string gz = "\x1f\x8b\x08\x00 not really gzip";
  files_.Put("/src/contrib/PACKAGES", "Package: hello\nVersion: 1.0\n");
  files_.Put("/src/contrib/PACKAGES.gz", gz, "application/x-gzip");
  files_.Put("/src/contrib/PACKAGES.rds", "RDS bytes", "application/octet-stream");
  files_.Put("/bin/windows/contrib/4.4/PACKAGES", "Package: foo\nVersion: 1.0-2\n");

  for (std::string_view path : {"/src/contrib/PACKAGES", "/src/contrib/PACKAGES.gz", "/src/contrib/PACKAGES.rds",
                                "/bin/windows/contrib/4.4/PACKAGES"}) {
    // The first request carries a query and the second does not. Equal bodies with one upstream
    // hit show the query is stripped both from the upstream request and from the cache key.
    Recorder first = send(std::string(path) + "?cache=bust");
    ASSERT_EQ(first.code, 200) << path << ": " << first.body;
    Recorder second = send(std::string(path));
    EXPECT_EQ(second.body, first.body) << path;
    // The query is neither sent upstream nor part of the key.
    EXPECT_EQ(hits(path), 1) << path;
  }
  // Later reads still return the exact bytes stored for each index.
  EXPECT_EQ(send("/src/contrib/PACKAGES.gz").body, gz);
  EXPECT_EQ(send("/src/contrib/PACKAGES.rds").body, "RDS bytes");
  EXPECT_EQ(send("/src/contrib/PACKAGES").body, "Package: hello\nVersion: 1.0\n");
  // The .rds index has a metadata row under ecosystem "cran" and the handler's own key.
  EXPECT_TRUE(row("cran", handler_->metadataCacheKey("/src/contrib/PACKAGES.rds")));

  // Gone upstream: 404 "not found"; the upstream down later: the copy, stale.
  Recorder missing = send("/bin/macosx/contrib/4.4/PACKAGES.rds");
  // A file missing upstream gets the handler's own 404 body, not the router's "404 page not
  // found".
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "not found\n");
  // One hour later the cached entries need revalidation, and from here on every upstream GET fails
  // with 503.
  advance(base::Hour);
  up_.Route("GET", "/*", {.status = 503, .body = "down"});
  // When revalidation fails, the cached copy is served with a Warning header containing "Stale".
  Recorder stale = send("/src/contrib/PACKAGES.rds");
  EXPECT_EQ(stale.code, 200);
  EXPECT_EQ(stale.body, "RDS bytes");
  EXPECT_NE(stale.hdr.Get("Warning").find("Stale"), std::string_view::npos);
}

// A source tarball has one cache entry whether it is asked for in src/contrib or in
// Archive/<name>/.
TEST_P(CRANHandlerTest, SourcePackagesAreOneCopyWhereverAsked) {
  files_.Put("/src/contrib/ggplot2_3.5.1.tar.gz", "ggplot2 source", "application/x-gzip");
  files_.Put("/src/contrib/Archive/ggplot2/ggplot2_3.5.0.tar.gz", "older source", "application/x-gzip");

  Recorder current = send("/src/contrib/ggplot2_3.5.1.tar.gz");
  ASSERT_EQ(current.code, 200) << current.body;
  EXPECT_EQ(current.body, "ggplot2 source");
  // The artifact is recorded under the bare file name, with no directory.
  EXPECT_TRUE(recorded("ggplot2", "3.5.1", "ggplot2_3.5.1.tar.gz"));
  // Moved to the archive since: the cached copy, no upstream request.
  Recorder archived = send("/src/contrib/Archive/ggplot2/ggplot2_3.5.1.tar.gz");
  // Served from the entry filled by the current-directory request, with zero upstream hits on the
  // archive path.
  EXPECT_EQ(archived.code, 200);
  EXPECT_EQ(archived.body, "ggplot2 source");
  EXPECT_EQ(hits("/src/contrib/Archive/ggplot2/ggplot2_3.5.1.tar.gz"), 0);

  // An archived file is fetched from the archive directory, and only there.
  EXPECT_EQ(send("/src/contrib/Archive/ggplot2/ggplot2_3.5.0.tar.gz").body, "older source");
  EXPECT_TRUE(recorded("ggplot2", "3.5.0", "ggplot2_3.5.0.tar.gz"));
  // 3.4.0 is neither current nor cached, so the answer is 404 and the handler never retries under
  // Archive/ggplot2.
  Recorder notCurrent = send("/src/contrib/ggplot2_3.4.0.tar.gz");
  EXPECT_EQ(notCurrent.code, 404);
  EXPECT_EQ(hits("/src/contrib/Archive/ggplot2/ggplot2_3.4.0.tar.gz"), 0);
}

// Which bytes fill a package's cache entry is not the client's choice: a
// directory of the archive other than the package's own, or an escaped "/"
// that reaches one, never fills it.
TEST_P(CRANHandlerTest, OnlyThePackagesOwnArchiveDirectoryFillsItsEntry) {
  // A file with the same name placed under another package's archive directory.
  files_.Put("/src/contrib/ggplot2_3.5.1.tar.gz", "ggplot2 source", "application/x-gzip");
  files_.Put("/src/contrib/Archive/evil/ggplot2_3.5.1.tar.gz", "planted", "application/x-gzip");

  // It is relayed with 200 but is not recorded as ggplot2's artifact.
  Recorder other = send("/src/contrib/Archive/evil/ggplot2_3.5.1.tar.gz");
  EXPECT_EQ(other.code, 200) << other.body;
  EXPECT_EQ(other.body, "planted");
  EXPECT_FALSE(recorded("ggplot2", "3.5.1", "ggplot2_3.5.1.tar.gz"));
  // Escaped slashes that would change which directory is meant are refused with 400 before any
  // upstream request; the last case shows binary paths are checked too.
  for (std::string_view escaped : {"/src/contrib/Archive%2Fevil%2Fggplot2_3.5.1.tar.gz",
                                   "/src/contrib/Archive/evil%2f..%2Fggplot2/ggplot2_3.5.1.tar.gz",
                                   "/bin/windows/contrib/4.4%2F..%2F..%2F..%2Fsrc/foo_1.0-2.zip"}) {
    Recorder w = send(std::string(escaped));
    EXPECT_EQ(w.code, 400) << escaped << ": " << w.body;
    EXPECT_EQ(w.body, "invalid path\n") << escaped;
  }
  // Only the plain request to the other directory ever reached the upstream.
  EXPECT_EQ(hits("/src/contrib/Archive/evil/ggplot2_3.5.1.tar.gz"), 1);
  EXPECT_FALSE(recorded("ggplot2", "3.5.1", "ggplot2_3.5.1.tar.gz"));

  // The package's own directories still share one entry.
  EXPECT_EQ(send("/src/contrib/ggplot2_3.5.1.tar.gz").body, "ggplot2 source");
  EXPECT_EQ(send("/src/contrib/Archive/ggplot2/ggplot2_3.5.1.tar.gz").body, "ggplot2 source");
  EXPECT_EQ(send("/src/contrib/Archive/evil/ggplot2_3.5.1.tar.gz").body, "planted");
}

// For prebuilt packages the recorded version gains the platform and R version, so the same file
// name in different directories becomes separate artifacts.
TEST_P(CRANHandlerTest, PrebuiltPackagesCarryPlatformAndRVersion) {
  files_.Put("/bin/windows/contrib/4.4/foo_1.0-2.zip", "windows 4.4", "application/zip");
  files_.Put("/bin/windows/contrib/4.3/foo_1.0-2.zip", "windows 4.3", "application/zip");
  files_.Put("/bin/macosx/contrib/4.4/foo_1.0-2.tgz", "macos 4.4", "application/x-gzip");
  struct Case {
    // Example: foo_1.0-2.zip under windows/contrib/4.4 is recorded as version "1.0-2_windows_4.4".
    std::string path, body, version, file;
  } cases[] = {
      {"/bin/windows/contrib/4.4/foo_1.0-2.zip", "windows 4.4", "1.0-2_windows_4.4", "foo_1.0-2.zip"},
      {"/bin/windows/contrib/4.3/foo_1.0-2.zip", "windows 4.3", "1.0-2_windows_4.3", "foo_1.0-2.zip"},
      {"/bin/macosx/contrib/4.4/foo_1.0-2.tgz", "macos 4.4", "1.0-2_macosx_4.4", "foo_1.0-2.tgz"},
  };
  for (const Case& c : cases) {
    Recorder w = send(c.path);
    EXPECT_EQ(w.code, 200) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_TRUE(recorded("foo", c.version, c.file)) << c.path;
  }
  // The second pass is served from cache, leaving each path at one upstream hit in total.
  for (const Case& c : cases) EXPECT_EQ(send(c.path).body, c.body) << c.path;
  for (const Case& c : cases) EXPECT_EQ(hits(c.path), 1) << c.path;
}

TEST_P(CRANHandlerTest, OtherFilesAreRelayedUncached) {
  files_.Put("/src/contrib/README", "read me");
  files_.Put("/src/contrib/Meta/archive.rds", "archive index");
  // With no underscore the source parser yields an empty name, so the file is relayed rather than
  // treated as a package.
  files_.Put("/src/contrib/nounderscore.tar.gz", "odd");
  files_.Put("/bin/windows/contrib/4.4/PACKAGES.html", "<html>");
  for (std::string_view path : {"/src/contrib/README", "/src/contrib/nounderscore.tar.gz",
                                "/bin/windows/contrib/4.4/PACKAGES.html"}) {
    EXPECT_EQ(send(std::string(path)).code, 200) << path;
    EXPECT_EQ(send(std::string(path)).code, 200) << path;
    // Two sends make two upstream hits, because nothing is cached.
    EXPECT_EQ(hits(path), 2) << path;
  }
  // The relay passes the upstream's answer on, gzip asked for included.
  Recorder gz = testing::serveEscaped(routes_, "/src/contrib/README", {{"Accept-Encoding", "gzip"}});
  // The client's gzip request reaches the upstream, and the encoded answer is relayed with
  // Content-Encoding kept.
  EXPECT_EQ(gz.hdr.Get("Content-Encoding"), "gzip");
  // No route for a directory of two segments.
  EXPECT_EQ(send("/src/contrib/Meta/archive.rds").code, 404);
}

TEST_P(CRANHandlerTest, HostilePathsNeverReachTheUpstreamUnescaped) {
  // A name containing a space and "%" must arrive upstream re-escaped, as the hit count on the
  // escaped target checks.
  files_.Put("/src/contrib/we ird%_1.0.tar.gz", "escaped name");
  Recorder odd = send("/src/contrib/we%20ird%25_1.0.tar.gz");
  EXPECT_EQ(odd.code, 200) << odd.body;
  EXPECT_EQ(hits("/src/contrib/we%20ird%25_1.0.tar.gz"), 1);

  // Escaped "?", "#", CR/LF and backslash get the handler's 400. Unknown directory layouts fall to
  // the router's 404, and a well-formed but missing package gets the handler's own "not found".
  struct Case {
    std::string path;
    int code;
    std::string body;
  } cases[] = {
      {"/src/contrib/x%3Fy_1.0.tar.gz", 400, "invalid path\n"},
      {"/src/contrib/PACKAGES%23frag", 400, "invalid path\n"},
      {"/src/contrib/a%0d%0aHost:%20x_1.0.tar.gz", 400, "invalid path\n"},
      {"/bin/windows/contrib/4.4/a%0a_1.0.zip", 400, "invalid path\n"},
      {"/src/contrib/Archive/..%5c..%5cetc/x_1.tar.gz", 400, "invalid path\n"},
      {"/bin/windows/x/contrib/4.4/foo_1.0.zip", 404, "404 page not found\n"},
      {"/bin/windows/x/contrib/4.4/PACKAGES", 404, "404 page not found\n"},
      {"/src/contrib/nothere_1.0.tar.gz", 404, "not found\n"},
  };
  for (const Case& c : cases) {
    Recorder w = send(c.path);
    EXPECT_EQ(w.code, c.code) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
  // Checks every request the upstream received: none may carry a raw space, CR, LF or backslash,
  // or any "%0" escape.
  for (const auto& req : up_.Requests()) {
    EXPECT_EQ(req.target.find_first_of(" \r\n\\"), std::string::npos) << req.target;
    EXPECT_EQ(req.target.find("%0"), std::string::npos) << req.target;
  }
}

// Supplies the parameter values for this fixture's TEST_P cases; gtest runs a TEST_P case only
// once it has been instantiated.
TW_DIALECTS(CRANHandlerTest);

}  // namespace
}  // namespace tarnwick::handler
