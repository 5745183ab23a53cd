// Generic downloads over a real database, file storage and a loopback
// download host that serves files as static hosting does (ETags, 304,
// gzip on request). Requests go straight to the handler's routes; the
// curl flow against the built program lives with the end-to-end tests.
#include "handlers/generic/handler.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "config/upstream.h"
#include "core/metadata/metadata_fixture.h"
#include "identity/purl/ecosystem.h"
#include "support/registry_files.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;

// Checks parseArtifact. Patterns configured for a repository are tried before the built-in ones,
// and a repository's built-in pattern applies only to its own base URL.
TEST(GenericArtifacts, PatternsInOrder) {
  const std::map<std::string, std::string> repos = {
      {"node", "https://nodejs.org/"},
      {"node-mirror", "https://nodejs.org/mirror"},
      {"apache", "https://archive.apache.org"},
      {"go", "https://dl.google.com/go"},
      {"tools", "https://tools.example"},
  };
  // Per-repository patterns, tried in the order listed.
  const std::map<std::string, std::vector<std::string>> patterns = {
      // Tried before the built-in pattern of the same site.
      {"node", {R"(dist/(?P<version>v[0-9][^/]*)/(?P<name>node)-(?P<file>docs\.zip))"}},
      {"tools",
       {R"((?P<name>[a-z]*)/?(?P<version>[0-9][^/]*)/(?P<file>[^/]+))", "(?P<version>x/y)/(?P<file>[^/]+)",
        "[(", "(?P<version>[^/]+)/(?P<file>.*)"}},
  };
  // No proxy is given because only parsing is exercised.
  auto h = NewGenericHandler(nullptr, repos, &patterns);
  struct row {
    std::string repo, path;
    std::optional<genericArtifact> want;
  };
  const std::vector<row> rows = {
      {"node", "dist/v20.1.0/node-docs.zip", genericArtifact{"node", "v20.1.0", "docs.zip"}},
      {"node", "dist/v20.1.0/node-v20.1.0-linux-x64.tar.xz",
       genericArtifact{"node", "v20.1.0", "node-v20.1.0-linux-x64.tar.xz"}},
      // Another base URL on the same host has no built-in pattern.
      {"node-mirror", "dist/v20.1.0/node-v20.1.0.tar.gz", std::nullopt},
      {"apache", "dist/kafka/3.7.0/kafka_2.13-3.7.0.tgz", genericArtifact{"kafka", "3.7.0", "kafka_2.13-3.7.0.tgz"}},
      {"apache", "dist/maven/maven-3/3.9.6/binaries/apache-maven-3.9.6-bin.tar.gz",
       genericArtifact{"maven/maven-3", "3.9.6", "apache-maven-3.9.6-bin.tar.gz"}},
      {"go", "go1.22.1.linux-amd64.tar.gz", genericArtifact{"go", "1.22.1", "go1.22.1.linux-amd64.tar.gz"}},
      {"go", "go1.22.1.linux-amd64.tar.gz.sha256", genericArtifact{"go", "1.22.1", "go1.22.1.linux-amd64.tar.gz.sha256"}},
      // No name group, or one that matched nothing: the repository's name.
      {"tools", "1.2/tool.tgz", genericArtifact{"tools", "1.2", "tool.tgz"}},
      {"tools", "jq/1.7/jq-linux64", genericArtifact{"jq", "1.7", "jq-linux64"}},
      // A version or file holding "/" does not count; a later pattern may.
      {"tools", "x/y/readme", std::nullopt},
      {"tools", "v1/a/b", std::nullopt},
      // The release-asset form, last, for any repository.
      {"go", "cli/cli/releases/download/v2.40.0/gh_2.40.0_linux_amd64.tar.gz",
       genericArtifact{"cli/cli", "v2.40.0", "gh_2.40.0_linux_amd64.tar.gz"}},
      {"go", "cli/cli/releases/download/v2.40.0/sub/x.tgz", std::nullopt},
      {"go", "README", std::nullopt},
  };
  // The match or no-match outcome must agree first; fields are compared only when both sides
  // matched.
  for (const row& r : rows) {
    auto got = h->parseArtifact(r.repo, r.path);
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.repo << "/" << r.path;
    if (!got) continue;
    EXPECT_EQ(got->name, r.want->name) << r.path;
    EXPECT_EQ(got->version, r.want->version) << r.path;
    EXPECT_EQ(got->filename, r.want->filename) << r.path;
  }
}

// The fixture serves three repositories from one loopback upstream, with "docs" limited to path
// globs and "tools" given one artifact pattern.
class GenericHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    up_.Route("GET", "/*", files_.Handler());
    rebuild();
  }

  void rebuild() {
    // "hosted" points at "/hosted-repo", so hits on that prefix show the repository itself was
    // reached. The trailing slash on "tools" is dropped in the cacheKey call further down.
    repos_ = {{"tools", up_.URL() + "/tools/"}, {"hosted", up_.URL() + "/hosted-repo"}, {"docs", up_.URL() + "/docs"}};
    // Matches lowercase-name/digit-version/file, such as "jq/1.7/jq-linux64".
    patterns_ = {{"tools", {R"((?P<name>[a-z]+)/(?P<version>[0-9][^/]*)/(?P<file>[^/]+))"}}};
    handler_ = NewGenericHandler(proxy_, repos_, &patterns_);
    handler_->WithPaths({{"docs", {"public/**", "index.html"}}});
    routes_ = handler_->Routes();
  }

  // Splits off the query into RawQuery and sets Path to the decoded form (the raw form if
  // unescaping fails) while RawPath and RequestURI stay raw, as a server would, so the handler
  // sees both.
  Recorder send(std::string target, std::string_view method = "GET") {
    net::Request r = testing::makeRequest(method);
    if (size_t q = target.find('?'); q != std::string::npos) {
      r.RawQuery = target.substr(q + 1);
      target.resize(q);
    }
    auto decoded = base::PathUnescape(target);
    r.Path = decoded ? *decoded : target;
    r.RawPath = target;
    r.RequestURI = target;
    Recorder w;
    routes_(w, r);
    return w;
  }

  // Counts exact targets, query included, so "?arch=arm64" is counted apart.
  int hits(std::string_view path) const {
    int n = 0;
    for (const auto& s : up_.Requests()) n += s.target == path;
    return n;
  }

  testsupport::RegistryFiles files_;
  std::map<std::string, std::string> repos_;
  std::map<std::string, std::vector<std::string>> patterns_;
  std::shared_ptr<GenericHandler> handler_;
  net::Handler routes_;
};

TEST_P(GenericHandlerTest, ArtifactsAreFetchedOncePerPathAndQuery) {
  files_.Put("/tools/jq/1.7/jq-linux64", "jq binary", "application/octet-stream");
  for (int i = 0; i < 2; ++i) {
    Recorder w = send("/tools/jq/1.7/jq-linux64");
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.body, "jq binary");
  }
  // The second identical request is served from cache.
  EXPECT_EQ(hits("/tools/jq/1.7/jq-linux64"), 1);
  // Another query is another download, cached apart.
  EXPECT_EQ(send("/tools/jq/1.7/jq-linux64?arch=arm64").body, "jq binary");
  EXPECT_EQ(send("/tools/jq/1.7/jq-linux64?arch=arm64").body, "jq binary");
  EXPECT_EQ(hits("/tools/jq/1.7/jq-linux64?arch=arm64"), 1);
  auto files = db_->GetArtifact(purl::MakePURLString("generic", "jq", "1.7"),
                                "tools/" + handler_->cacheKey("tools", up_.URL() + "/tools", "jq/1.7/jq-linux64", "") +
                                    "/jq-linux64");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->has_value());

  // A decoded space goes upstream escaped.
  files_.Put("/tools/jq/1.7/jq linux", "spaced", "application/octet-stream");
  // The decoded space goes back upstream as "%20".
  EXPECT_EQ(send("/tools/jq/1.7/jq%20linux").body, "spaced");
  EXPECT_EQ(hits("/tools/jq/1.7/jq%20linux"), 1);
}

TEST_P(GenericHandlerTest, LegacyCopiesOnlyForTheirOwnURL) {
  // A copy recorded under the file name of earlier versions.
  files_.Put("/tools/jq/1.6/jq-linux64", "old jq", "application/octet-stream");
  // Records a copy under the older file-name form "tools/jq-linux64", fetched from the same URL
  // the handler would use. The upstream file is then changed.
  auto old = proxy_->GetOrFetchArtifactFromURL(base::Context(), "generic", "jq", "1.6", "tools/jq-linux64",
                                               up_.URL() + "/tools/jq/1.6/jq-linux64");
  ASSERT_TRUE(old) << old.error().Message();
  (void)old->Reader->Close();
  files_.Put("/tools/jq/1.6/jq-linux64", "new jq", "application/octet-stream");
  // Without a query the URL matches the legacy copy, so the old bytes are served. With "?v=2" the
  // URL differs and a fresh fetch brings the new bytes.
  EXPECT_EQ(send("/tools/jq/1.6/jq-linux64").body, "old jq");
  EXPECT_EQ(send("/tools/jq/1.6/jq-linux64?v=2").body, "new jq");
}

// Paths the tools pattern cannot parse go through the metadata cache instead: fetched once, and
// 404 when missing upstream.
TEST_P(GenericHandlerTest, OtherPathsGoThroughTheMetadataCache) {
  files_.Put("/tools/SHA256SUMS", "abc  jq\n", "text/plain");
  for (int i = 0; i < 2; ++i) {
    Recorder w = send("/tools/SHA256SUMS");
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "abc  jq\n");
  }
  EXPECT_EQ(hits("/tools/SHA256SUMS"), 1);
  EXPECT_EQ(send("/tools/missing.txt").code, 404);
}

TEST_P(GenericHandlerTest, RefusedRequests) {
  files_.Put("/docs/public/a/b.html", "b", "text/html");
  files_.Put("/docs/index.html", "i", "text/html");
  files_.Put("/docs/secret.txt", "s", "text/plain");
  files_.Put("/hosted-repo/x/1.0/f.txt", "from the repository", "text/plain");
  struct row {
    std::string target;
    int code;
    std::string body;
    std::string_view method = "GET";
  };
  // Under "docs", escaped "%", "?", "#" and backslash fail the glob gate with 404. Dot segments,
  // literal or escaped, and escaped slashes get 400, and POST gets 405.
  const std::vector<row> rows = {
      {"/docs/public/a/b.html", 200, "b"},
      {"/docs/index.html", 200, "i"},
      {"/docs/secret.txt", 404, "404 page not found\n"},
      {"/docs/public", 404, "404 page not found\n"},
      {"/docs/public/a%25b.html", 404, "404 page not found\n"},
      {"/docs/public/a%3Fb.html", 404, "404 page not found\n"},
      {"/docs/public/a%23b.html", 404, "404 page not found\n"},
      {"/docs/public/a%5Cb.html", 404, "404 page not found\n"},
      {"/tools", 404, "404 page not found\n"},
      {"/tools/", 404, "404 page not found\n"},
      {"/nosuch/a.txt", 404, "404 page not found\n"},
      {"/tools/jq/../x", 400, "invalid path\n"},
      {"/tools/jq/%2e%2e/x", 400, "invalid path\n"},
      // an escaped "/" would reach another file than the one the gate judged
      {"/docs/public/a%2fb.html", 400, "invalid path\n"},
      {"/docs/public%2Fa/b.html", 400, "invalid path\n"},
      {"/tools/jq/1.7/jq", 405, "method not allowed\n", "POST"},
  };
  for (const row& r : rows) {
    Recorder w = send(r.target, r.method);
    EXPECT_EQ(w.code, r.code) << r.target;
    EXPECT_EQ(w.body, r.body) << r.target;
    // No refusal sets an Allow header, the 405 included.
    EXPECT_FALSE(w.hdr.Has("Allow")) << r.target;
  }

  // Without hosting "hosted" is a repository like any other; with it, its
  // paths are pushed files only and never reach that repository.
  EXPECT_EQ(send("/hosted/x/1.0/f.txt").body, "from the repository");
  // Hosting is switched on only after the first request; "before" holds the upstream count that
  // request left.
  proxy_->HostedEnabled = true;
  const int before = hits("/hosted-repo/x/1.0/f.txt");
  // With hosting on, a missing file, a short path and an extra segment all get 404 without
  // reaching the repository.
  for (const std::string target : {"/hosted/x/1.0/f.txt", "/hosted/x/1.0", "/hosted/x/1.0/f/g"}) {
    Recorder w = send(target);
    EXPECT_EQ(w.code, 404) << target;
  }
  EXPECT_EQ(hits("/hosted-repo/x/1.0/f.txt"), before);
  // Computes where a pushed file lives, pushes it, and then the same hosted path that was 404
  // serves the pushed bytes.
  auto target = HostedTargetFor("generic", "x", "1.0", "f.txt");
  ASSERT_TRUE(target) << target.error().Message();
  auto body = base::NewStringReader("pushed bytes");
  ASSERT_TRUE(proxy_->PushLocalArtifact(base::Context(), "generic", *body, "text/plain", target->Name, target->Version,
                                        target->Filename, ""));
  Recorder pushed = send("/hosted/x/1.0/f.txt");
  EXPECT_EQ(pushed.code, 200);
  EXPECT_EQ(pushed.body, "pushed bytes");
}

// Supplies the parameter values for this fixture's TEST_P cases; gtest runs a TEST_P case only
// once it has been instantiated.
TW_DIALECTS(GenericHandlerTest);

}  // namespace
}  // namespace tarnwick::handler
