// curl fetching release files through the built proxy from a loopback
// download host that answers as static hosting does (ETags, 304, gzip on
// request), then again with the host gone: files with a name and version
// are cached as artifacts, other paths through the metadata cache; path
// allow-lists hold; "hosted/" is for pushed files only (the configuration
// refuses a location of that name while hosting is on).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/registry_files.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace {

using tarnwick::testing::TempDir;
using testsupport::freePort;
using testsupport::slurp;

class CurlGenericDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dir.Run("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is not installed";
    host.emplace();
    host->Route("GET", "/*", files.Handler());
    files.Put("/tools/jq/1.7/jq-linux64", "jq 1.7 binary", "application/octet-stream");
    files.Put("/tools/jq/1.7/SHA256SUMS", "abc  jq-linux64\n", "text/plain");
    files.Put("/tools/cli/cli/releases/download/v2.40.0/gh linux.tar.gz", "gh archive", "application/gzip");
    files.Put("/docs/public/guide/index.html", "<p>guide</p>", "text/html");
    files.Put("/docs/private.txt", "secret", "text/plain");
    const std::string cfg = dir.Write(
        "proxy.yaml",
        fmt::format("listen: \"127.0.0.1:{0}\"\nbase_url: \"http://127.0.0.1:{0}\"\ncache_metadata: true\n"
                    "hosted:\n  enabled: true\n  token: \"e2e-token-0123456789abcdef\"\n"
                    "upstream:\n  allow_loopback: true\n  generic:\n    tools: \"{1}/tools/\"\n"
                    "    docs: \"{1}/docs\"\n"
                    "  generic_artifacts:\n    tools: ['(?P<name>[a-z]+)/(?P<version>[0-9][^/]*)/(?P<file>[^/]+)']\n"
                    "  generic_paths:\n    docs: ['public/**']\n",
                    port, host->URL()));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << slurp(dir.path() / "stderr");
  }

  struct answer {
    int status = 0;
    std::string body;
  };
  answer curl(const std::string& path) {
    const int rc = dir.Run(fmt::format("curl -s --compressed -o out -w '%{{http_code}}' 'http://127.0.0.1:{}/generic/{}' >code",
                                       port, path));
    EXPECT_EQ(rc, 0) << path;
    return {std::atoi(dir.Read("code").c_str()), dir.Read("out")};
  }
  int hits(const std::string& target) const {
    int n = 0;
    for (const auto& s : host->Requests()) n += s.target == target;
    return n;
  }

  TempDir dir;
  uint16_t port = freePort();
  testsupport::RegistryFiles files;
  std::optional<testsupport::Upstream> host;
  testsupport::ProxyProcess proxy;
};

TEST_F(CurlGenericDownloads, FetchOnceThenServeWithTheHostGone) {
  const std::vector<std::pair<std::string, std::string>> wanted = {
      {"tools/jq/1.7/jq-linux64", "jq 1.7 binary"},
      {"tools/jq/1.7/jq-linux64?mirror=2", "jq 1.7 binary"},
      {"tools/jq/1.7/SHA256SUMS", "abc  jq-linux64\n"},
      {"tools/cli/cli/releases/download/v2.40.0/gh%20linux.tar.gz", "gh archive"},
      {"docs/public/guide/index.html", "<p>guide</p>"},
  };
  for (const auto& [path, body] : wanted) {
    answer a = curl(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, body) << path;
  }
  // Each path and query went upstream once, the space escaped.
  EXPECT_EQ(hits("/tools/jq/1.7/jq-linux64"), 1);
  EXPECT_EQ(hits("/tools/jq/1.7/jq-linux64?mirror=2"), 1);
  EXPECT_EQ(hits("/tools/cli/cli/releases/download/v2.40.0/gh%20linux.tar.gz"), 1);

  for (const auto& [path, code] : std::vector<std::pair<std::string, int>>{
           {"docs/private.txt", 404}, {"docs/public", 404}, {"docs/public/a%25b", 404},
           {"docs/public/a%5Cb", 404}, {"tools", 404}, {"tools/jq/%2e%2e/x", 400},
           {"hosted/x/1.0/f.txt", 404}}) {
    EXPECT_EQ(curl(path).status, code) << path;
  }
  EXPECT_EQ(hits("/docs/private.txt"), 0);

  // Artifacts stay; the host is gone.
  host.reset();
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"tools/jq/1.7/jq-linux64", "jq 1.7 binary"},
           {"tools/cli/cli/releases/download/v2.40.0/gh%20linux.tar.gz", "gh archive"}}) {
    answer a = curl(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, body) << path;
  }
}

}  // namespace
