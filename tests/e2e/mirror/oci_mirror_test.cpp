// The mirror command filling the cache with an image by tag for two of its
// platforms from a real registry (the distribution registry on loopback),
// then the real skopeo copying one platform through the server's /v2 with
// the registry stopped; and the same through a mirror job of the server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "e2e/mirror/job_api.h"
#include "support/distribution_registry.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"

namespace {

using testsupport::slurp;

// The OCI image manifest media type, used both for the pushed per-platform manifests and for their
// entries in the index.
constexpr std::string_view kManifestType = "application/vnd.oci.image.manifest.v1+json";

// The fixture needs skopeo and the distribution registry. It starts the registry on its own port,
// held in `registry` so a test can stop it, and gives the server a second port.
class OCIMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dir.Run("command -v skopeo >/dev/null") != 0) GTEST_SKIP() << "skopeo is not installed";
    if (!testsupport::distributionRegistryInstalled()) GTEST_SKIP() << "docker-registry is not installed";
    // An empty string means the registry started; anything else is the failure text.
    const std::string failed = testsupport::startDistributionRegistry(dir, registryPort, registry);
    ASSERT_TRUE(failed.empty()) << failed;
    registryURL = fmt::format("http://127.0.0.1:{}", registryPort);
  }

  // manifest is the pushed manifest's digest; config is the digest of its config blob.
  struct image {
    std::string manifest, config;
  };
  // The config names the architecture, and the one-line layer text embeds the architecture and the
  // repository. Each platform's blobs therefore have their own digests. The manifest references
  // both blobs by digest and size and is pushed under its own "sha256:" digest as the reference.
  image push(const std::string& repo, const std::string& arch) {
    const std::string config = fmt::format(R"({{"architecture":"{}","os":"linux","rootfs":{{"type":"layers"}}}})", arch);
    const std::string layer = arch + " layer of " + repo;
    const std::string cd = testsupport::pushRegistryBlob(registryURL, repo, config);
    const std::string ld = testsupport::pushRegistryBlob(registryURL, repo, layer);
    const std::string body = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"application/vnd.oci.image.config.v1+json",)"
        R"("digest":"{}","size":{}}},"layers":[{{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"{}","size":{}}}]}})",
        kManifestType, cd, config.size(), ld, layer.size());
    return {testsupport::pushRegistryManifest(registryURL, repo, "sha256:" + tarnwick::base::SHA256Hex(body),
                                              kManifestType, body),
            cd};
  }

  // An index under tag with amd64, arm64 and s390x images; the arm64 one.
  image pushIndex(const std::string& repo, const std::string& tag) {
    // Three platform images are pushed, and then one index under the tag points at them; pulling
    // by tag resolves to the index. Only the arm64 image is returned for the tests' checks.
    const image amd = push(repo, "amd64"), arm = push(repo, "arm64"), s390 = push(repo, "s390x");
    auto entry = [](const image& i, std::string_view arch) {
      return fmt::format(R"({{"mediaType":"{}","digest":"{}","size":1,"platform":{{"architecture":"{}","os":"linux"}}}})",
                         kManifestType, i.manifest, arch);
    };
    testsupport::pushRegistryManifest(
        registryURL, repo, tag, "application/vnd.oci.image.index.v1+json",
        fmt::format(R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[{},{},{}]}})",
                    entry(amd, "amd64"), entry(arm, "arm64"), entry(s390, "s390x")));
    return arm;
  }

  // skopeo copying one platform of image through the proxy into dir/dest.
  int skopeoCopy(const std::string& image, std::string_view arch, std::string_view dest) {
    // --override-arch makes skopeo pick that platform out of the index. It copies from the
    // server's port into an OCI layout at dir/dest under tag x, overwriting skopeo.log on each
    // call. A nonzero result means the copy failed.
    return dir.Run(fmt::format(
        "skopeo --insecure-policy --override-os linux --override-arch {} copy --src-tls-verify=false "
        "docker://127.0.0.1:{}/{} oci:{}/{}:x >skopeo.log 2>&1",
        arch, port, image, dir.path().string(), dest));
  }

  int mirror(const std::string& args, std::string& out) {
    const std::string d = dir.path().string();
    // Standard input is /dev/null. The returned out joins standard output and then standard error,
    // and the result is the exit code, or -1 if the process did not exit normally.
    int st = std::system(fmt::format("cd '{0}' && '{1}' mirror -config '{0}/proxy.yaml' {2} >'{0}/out' 2>'{0}/err' "
                                     "</dev/null",
                                     d, TW_PROXY_BINARY, args)
                             .c_str());
    out = slurp(dir.path() / "out") + slurp(dir.path() / "err");
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // Declared first, so it is destroyed after the registry process whose storage lives in it.
  tarnwick::testing::TempDir dir;
  uint16_t registryPort = testsupport::freePort();
  uint16_t port = testsupport::freePort();
  testsupport::ProxyProcess registry;
  std::string registryURL;
};

TEST_F(OCIMirror, TwoPlatformsByTagThenSkopeoWithTheRegistryStopped) {
  const image arm = pushIndex("team/app", "1.0");
  dir.Write("proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) +
                              fmt::format("upstream:\n  oci_default: \"{}\"\n  allow_loopback: true\n", registryURL));

  std::string out;
  // The spaced, quoted platform list and the unspaced one in the next run select the same two
  // platforms; the image counts as one downloaded item.
  ASSERT_EQ(mirror("--platform 'linux/amd64, linux/arm64' pkg:docker/team/app@1.0", out), 0) << out;
  EXPECT_TRUE(out.starts_with("Mirror complete: 1 downloaded, 0 skipped (cached), 0 failed, ")) << out;
  ASSERT_EQ(mirror("--platform linux/amd64,linux/arm64 pkg:docker/team/app@1.0", out), 0) << out;
  EXPECT_TRUE(out.starts_with("Mirror complete: 0 downloaded, 1 skipped (cached), 0 failed, 0 B total")) << out;

  // With the registry stopped, the arm64 copy can only be served from what the mirror run cached.
  registry.Stop();
  testsupport::ProxyProcess serve;
  ASSERT_TRUE(serve.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", (dir.path() / "proxy.yaml").string()}))
      << slurp(dir.path() / "stderr");
  EXPECT_EQ(skopeoCopy("team/app:1.0", "arm64", "copied"), 0) << dir.Read("skopeo.log") << slurp(dir.path() / "stderr");
  // arm.config is "sha256:<hex>"; substr(7) drops the 7 characters of "sha256:", leaving the
  // blob's file name in the OCI layout.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "copied/blobs/sha256" / arm.config.substr(7)));
  // A platform that was not asked for was not mirrored.
  EXPECT_NE(skopeoCopy("team/app:1.0", "s390x", "s390"), 0);
}

// The same check as above, through a mirror job of the running server. The registry is stopped
// only after the job reports complete.
TEST_F(OCIMirror, AnImageJobForTwoPlatformsServesSkopeoWithTheRegistryStopped) {
  const image arm = pushIndex("team/job", "2.0");
  dir.Write("proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) +
                              fmt::format("mirror_api: true\nupstream:\n  oci_default: \"{}\"\n  allow_loopback: true\n",
                                          registryURL));
  testsupport::ProxyProcess serve;
  ASSERT_TRUE(serve.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", (dir.path() / "proxy.yaml").string()}))
      << slurp(dir.path() / "stderr");
  const std::string id = testsupport::startMirrorJob(
      dir, port, R"({"purls":["pkg:docker/team/job@2.0"],"platforms":["linux/amd64","linux/arm64"]})");
  auto job = testsupport::finishedMirrorJob(dir, port, id);
  ASSERT_EQ(job.at("state").as_string(), "complete") << boost::json::serialize(job);
  EXPECT_EQ(job.at("progress").at("completed").as_int64(), 1) << boost::json::serialize(job);

  registry.Stop();
  EXPECT_EQ(skopeoCopy("team/job:2.0", "arm64", "copied"), 0) << dir.Read("skopeo.log") << slurp(dir.path() / "stderr");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "copied/blobs/sha256" / arm.config.substr(7)));
  EXPECT_NE(skopeoCopy("team/job:2.0", "s390x", "s390"), 0) << "a platform not asked for was mirrored";
}

}  // namespace
