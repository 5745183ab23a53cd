// What brew sends, replayed with curl against the built proxy: the formula
// API from a loopback host that answers as static JSON hosting does
// (ETags, Last-Modified, 304, gzip on request), and a bottle from the
// distribution registry set as the bottle registry, seeded as bottles are
// published (an index per version, a manifest per platform). Then again
// with both upstreams gone; skopeo pulls the bottle image each time.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/distribution_registry.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/registry_files.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace {

using tarnwick::testing::TempDir;
using testsupport::freePort;
using testsupport::slurp;

constexpr std::string_view kUserAgent = "Homebrew/4.3.0 (Linux; x86_64 Debian GNU/Linux 12) curl/7.88.1";
constexpr std::string_view kIndexType = "application/vnd.oci.image.index.v1+json";
constexpr std::string_view kManifestType = "application/vnd.oci.image.manifest.v1+json";

class BrewFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string_view tool : {"curl", "skopeo"}) {
      if (dir.Run(fmt::format("command -v {} >/dev/null", tool)) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    if (!testsupport::distributionRegistryInstalled()) GTEST_SKIP() << "docker-registry is not installed";
    const std::string failed = testsupport::startDistributionRegistry(dir, registryPort, registry);
    ASSERT_TRUE(failed.empty()) << failed;
    registryURL = fmt::format("http://127.0.0.1:{}", registryPort);
    pushBottle();

    api.emplace();
    api->Route("GET", "/*", files.Handler());
    files.Put("/api/formula.jws.json", formulae, "application/json");
    files.Put("/api/formula/wget.json", formula, "application/json");
    files.Put("/api/analytics/install/30d.json", analytics, "application/json");

    // The default registry is nowhere: bottles are found by their names.
    const std::string cfg = dir.Write(
        "proxy.yaml", testsupport::proxyConfigHead(proxyPort, dir.path()) +
                          fmt::format("upstream:\n  allow_loopback: true\n  homebrew_api: \"{}/api/\"\n"
                                      "  homebrew_artifact: \"{}\"\n  oci_default: \"http://127.0.0.1:{}\"\n",
                                      api->URL(), registryURL, freePort()));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), proxyPort, {"serve", "-config", cfg}))
        << slurp(dir.path() / "stderr");
  }

  // A bottle as published: per version an index whose entries name the
  // platform, its bottle tag and the bottle's digest (which is all brew
  // reads before it fetches the blob), each a manifest with the bottle as
  // its layer.
  void pushBottle() {
    const std::string repo = "homebrew/core/wget";
    const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
    configDigest = testsupport::pushRegistryBlob(registryURL, repo, config);
    layerDigest = testsupport::pushRegistryBlob(registryURL, repo, bottle);
    const std::string manifest = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"application/vnd.oci.image.config.v1+json",)"
        R"("digest":"{}","size":{}}},"layers":[{{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip",)"
        R"("digest":"{}","size":{},"annotations":{{"org.opencontainers.image.title":"wget--1.24.5_1.x86_64_linux.bottle.tar.gz"}}}}]}})",
        kManifestType, configDigest, config.size(), layerDigest, bottle.size());
    manifestDigest = testsupport::pushRegistryManifest(registryURL, repo, "sha256:" + tarnwick::base::SHA256Hex(manifest),
                                                       kManifestType, manifest);
    index = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"{}","manifests":[{{"mediaType":"{}","digest":"{}","size":{},)"
        R"("platform":{{"architecture":"amd64","os":"linux"}},)"
        R"("annotations":{{"org.opencontainers.image.ref.name":"1.24.5_1.x86_64_linux",)"
        R"("sh.brew.bottle.digest":"{}"}}}}]}})",
        kIndexType, kManifestType, manifestDigest, manifest.size(), layerDigest.substr(7));
    testsupport::pushRegistryManifest(registryURL, repo, "1.24.5_1", kIndexType, index);
  }

  struct answer {
    int status = 0;
    std::string body;
    std::string headers;
  };
  // curl as brew runs it: compressed transfer, its user agent, and with
  // -z the cached file's time, so an unchanged document comes back 304.
  answer curl(const std::string& args) {
    const int rc = dir.Run(fmt::format("curl -s --compressed -A '{}' -D hdr -o out -w '%{{http_code}}' {} >code",
                                       kUserAgent, args));
    EXPECT_EQ(rc, 0) << args;
    return {std::atoi(dir.Read("code").c_str()), dir.Read("out"), dir.Read("hdr")};
  }
  std::string at(std::string_view path) const { return fmt::format("'http://127.0.0.1:{}{}'", proxyPort, path); }
  // What brew sends for a bottle: ghcr's anonymous token and, for the
  // manifest, the index type.
  answer bottleGet(std::string_view path, bool manifest) {
    return curl(fmt::format("-H 'Authorization: Bearer QQ==' {} {}",
                            manifest ? fmt::format("-H 'Accept: {}'", kIndexType) : "", at(path)));
  }

  // The whole round brew makes to install wget, checked.
  void installWget(std::string_view when) {
    SCOPED_TRACE(when);
    answer jws = curl("-R " + at("/homebrew/formula.jws.json"));
    EXPECT_EQ(jws.status, 200);
    EXPECT_EQ(jws.body, formulae);
    // brew keeps the file with the server's time and asks with it next time
    ASSERT_EQ(dir.Run("mv out formula.jws.json"), 0);
    answer again = curl("-z formula.jws.json " + at("/homebrew/formula.jws.json"));
    EXPECT_EQ(again.status, 304) << again.headers;

    answer f = curl(at("/homebrew/formula/wget.json"));
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, formula);
    answer a = curl(at("/homebrew/analytics/install/30d.json"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, analytics);

    answer idx = bottleGet("/v2/homebrew/core/wget/manifests/1.24.5_1", true);
    EXPECT_EQ(idx.status, 200);
    EXPECT_EQ(idx.body, index);
    answer b = bottleGet("/v2/homebrew/core/wget/blobs/" + layerDigest, false);
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body, bottle);
  }

  void skopeoCopy(std::string_view dest) {
    SCOPED_TRACE(dest);
    const int rc = dir.Run(fmt::format(
        "skopeo --insecure-policy --override-os linux --override-arch amd64 copy --src-tls-verify=false "
        "docker://127.0.0.1:{}/homebrew/core/wget:1.24.5_1 oci:{}/{}:x >skopeo.log 2>&1",
        proxyPort, dir.path().string(), dest));
    EXPECT_EQ(rc, 0) << dir.Read("skopeo.log");
    // skopeo writes manifests and layers in its own form but keeps the config
    EXPECT_TRUE(std::filesystem::exists(dir.path() / dest / "blobs/sha256" / configDigest.substr(7)));
  }

  TempDir dir;
  uint16_t registryPort = freePort();
  uint16_t proxyPort = freePort();
  testsupport::ProxyProcess registry;
  testsupport::ProxyProcess proxy;
  std::string registryURL;
  testsupport::RegistryFiles files;
  std::optional<testsupport::Upstream> api;

  const std::string formulae = R"([{"name":"wget","versions":{"stable":"1.24.5"},"revision":1}])";
  const std::string formula =
      R"({"name":"wget","versions":{"stable":"1.24.5"},"revision":1,"bottle":{"stable":{"rebuild":0,)"
      R"("root_url":"https://ghcr.io/v2/homebrew/core","files":{"x86_64_linux":{"cellar":"/home/linuxbrew/.linuxbrew/Cellar"}}}}})";
  const std::string analytics = R"({"category":"install","total_items":1,"items":[{"formula":"wget","count":"1"}]})";
  const std::string bottle = std::string("wget bottle bytes ") + std::string(4096, 'w');
  std::string configDigest, layerDigest, manifestDigest, index;
};

TEST_F(BrewFlow, InstallsThroughTheProxyThenWithBothUpstreamsGone) {
  installWget("with the upstreams");
  for (const auto& [path, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"/api/formula.jws.json", "gzip"},
           {"/api/formula/wget.json", "gzip"},
           {"/api/analytics/install/30d.json", "identity"},
       }) {
    int n = 0;
    for (const auto& s : api->Requests()) {
      if (s.target != path) continue;
      ++n;
      EXPECT_EQ(s.header.Get("Accept-Encoding"), want) << path;
    }
    EXPECT_EQ(n, 1) << path << ": cached after the first request";
  }

  // Only the API's own methods, only below the mount, only homebrew/core.
  answer post = curl("-X POST " + at("/homebrew/formula/wget.json"));
  EXPECT_EQ(post.status, 405);
  EXPECT_NE(post.headers.find("Allow: GET, HEAD"), std::string::npos) << post.headers;
  for (std::string_view path : {"/homebrew", "/homebrew/"}) {
    answer a = curl(at(path));
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
  }
  answer cask = bottleGet("/v2/homebrew/cask/firefox/manifests/1.0", true);
  EXPECT_EQ(cask.status, 404);
  EXPECT_NE(cask.body.find("NAME_UNKNOWN"), std::string::npos) << cask.body;

  // A registry client pulls the same image through /v2.
  skopeoCopy("image-first");

  registry.Stop();
  api.reset();
  installWget("with the upstreams gone");
  skopeoCopy("image-again");
}

}  // namespace
