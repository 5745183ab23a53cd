// Mirroring per platform from a real registry (the distribution registry,
// started here on loopback) seeded through its push API with a hand-written
// index: linux/amd64, linux/arm64 without a variant, and an attestation for
// each. With the registry stopped, the real skopeo then pulls the mirrored
// platform through /v2 from what the mirror left in the cache.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "handlers/oci/handler.h"
#include "net/client.h"
#include "support/distribution_registry.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace tarnwick::handler {
namespace {

using testsupport::freePort;
using testsupport::slurp;

// Media type given to every image manifest this fixture pushes, and to each entry of the indexes
// it builds.
constexpr std::string_view kManifestType = "application/vnd.oci.image.manifest.v1+json";

// Runs the container handler in-process against a loopback distribution registry; the test
// parameter names the database MetadataTest opens, and only "sqlite" is instantiated below.
class MirrorPlatforms : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    if (dir.Run("command -v skopeo >/dev/null") != 0) GTEST_SKIP() << "skopeo is not installed";
    if (!testsupport::distributionRegistryInstalled()) GTEST_SKIP() << "docker-registry is not installed";
    // An empty string means the registry started; anything else is the reason it did not, shown on
    // failure.
    const std::string failed = testsupport::startDistributionRegistry(dir, registryPort, registry);
    ASSERT_TRUE(failed.empty()) << failed;
    registryURL = fmt::format("http://127.0.0.1:{}", registryPort);
    // The handler goes straight to registryURL as its upstream; the base URL is only what it
    // presents as its own address.
    containers = NewContainerHandlerWithRegistry(proxy_, "http://proxy.test", registryURL);
  }

  // One client backs both the fetcher and HTTPClient. Metadata caching is on with a five-minute
  // TTL, and the repeated mirror of m/arm later in the test falls inside that window.
  std::shared_ptr<Proxy> newProxy(database::DB* db) override {
    net::Client c;
    auto p = NewProxy(db, store_.get(), fetch::NewFetcher({fetch::WithHTTPClient(c)}), nullptr, logger());
    p->HTTPClient = std::make_shared<net::Client>(c);
    p->CacheMetadata = true;
    p->MetadataTTL = base::Minute * 5;
    return p;
  }

  // Returns the digest the blob was stored under, which pushImage writes into the manifest.
  std::string pushBlob(const std::string& repo, const std::string& bytes) {
    return testsupport::pushRegistryBlob(registryURL, repo, bytes);
  }
  std::string pushManifest(const std::string& repo, const std::string& ref, std::string_view type,
                           const std::string& body) {
    return testsupport::pushRegistryManifest(registryURL, repo, ref, type, body);
  }

  struct pushedImage {
    std::string manifest, layer, config;
  };
  // Pushes the config and layer blobs, then a manifest that cites both by digest and exact size,
  // under a reference made from the manifest body's own SHA-256. The returned digests are in field
  // order: manifest, layer, config.
  pushedImage pushImage(const std::string& repo, const std::string& os, const std::string& arch,
                        const std::string& layerType, const std::string& layer) {
    const std::string config = fmt::format(R"({{"architecture":"{}","os":"{}","rootfs":{{"type":"layers"}}}})", arch, os);
    const std::string cd = pushBlob(repo, config), ld = pushBlob(repo, layer);
    const std::string body = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"application/vnd.oci.image.config.v1+json",)"
        R"("digest":"{}","size":{}}},"layers":[{{"mediaType":"{}","digest":"{}","size":{}}}]}})",
        kManifestType, cd, config.size(), layerType, ld, layer.size());
    return {pushManifest(repo, "sha256:" + base::SHA256Hex(body), kManifestType, body), ld, cd};
  }

  struct pushedIndex {
    std::string top;
    pushedImage amd, arm, amdAtt, armAtt;
  };
  // Four images per repository: linux/amd64, linux/arm64 with no variant, and one in-toto
  // attestation for each, all listed in one index pushed under tag "1".
  pushedIndex pushIndex(const std::string& repo) {
    pushedIndex p;
    const std::string tar = "application/vnd.oci.image.layer.v1.tar";
    p.amd = pushImage(repo, "linux", "amd64", tar, "amd64 layer of " + repo);
    p.arm = pushImage(repo, "linux", "arm64", tar, "arm64 layer of " + repo);
    p.amdAtt = pushImage(repo, "unknown", "unknown", "application/vnd.in-toto+json", "{\"amd\":1}");
    p.armAtt = pushImage(repo, "unknown", "unknown", "application/vnd.in-toto+json", "{\"arm\":1}");
    auto entry = [](const pushedImage& i, std::string_view platform, std::string_view annotations) {
      return fmt::format(R"({{"mediaType":"{}","digest":"{}","size":1,"platform":{}{}}})", kManifestType,
                         i.manifest, platform, annotations);
    };
    // Begins with a comma so it can follow the platform object inside an entry; it ties the
    // attestation entry to its subject's manifest digest.
    auto attests = [](const pushedImage& subject) {
      return fmt::format(R"(,"annotations":{{"vnd.docker.reference.type":"attestation-manifest",)"
                         R"("vnd.docker.reference.digest":"{}"}})",
                         subject.manifest);
    };
    const std::string unknown = R"({"architecture":"unknown","os":"unknown"})";
    const std::string body = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[{},{},{},{}]}})",
        entry(p.amd, R"({"architecture":"amd64","os":"linux"})", ""),
        entry(p.arm, R"({"architecture":"arm64","os":"linux"})", ""), entry(p.amdAtt, unknown, attests(p.amd)),
        entry(p.armAtt, unknown, attests(p.arm)));
    // Tag "1" is the reference mirror() asks for.
    p.top = pushManifest(repo, "1", "application/vnd.oci.image.index.v1+json", body);
    return p;
  }

  // An error from the lookup counts as not cached, as does a false answer.
  bool layerCached(const std::string& repo, const pushedImage& i) {
    auto has = proxy_->HasCachedArtifact(base::Context::Background(), "oci", repo, i.layer, i.layer);
    return has && *has;
  }
  // Order is amd, arm, amdAtt, armAtt, matching the expected vectors in the test.
  std::vector<bool> cached(const std::string& repo, const pushedIndex& p) {
    return {layerCached(repo, p.amd), layerCached(repo, p.arm), layerCached(repo, p.amdAtt),
            layerCached(repo, p.armAtt)};
  }
  // Looks the manifest up under the shared cache key for this registry, repository and digest; an
  // error or an empty result counts as absent.
  bool manifestCached(const std::string& repo, const std::string& digest) {
    auto m = containers->loadContainerManifest(base::Context::Background(),
                                               containerManifestSharedCacheKey(registryURL, repo, digest, ""));
    return m && *m;
  }

  // Each platform string must parse, since the result is dereferenced unchecked. The reference has
  // an empty first part and tag "1"; an empty list mirrors every entry, as the m/all case shows.
  std::pair<ImageResult, base::Error> mirror(const std::string& repo, std::vector<std::string> platforms) {
    std::vector<Platform> ps;
    for (const auto& p : platforms) ps.push_back(*ParsePlatform(p));
    return containers->MirrorImage(base::Context::Background(), ImageRef{"", repo, {"1"}}, ps);
  }

  tarnwick::testing::TempDir dir;
  uint16_t registryPort = freePort();
  testsupport::ProxyProcess registry;
  std::string registryURL;
  std::shared_ptr<ContainerHandler> containers;
};

TEST_P(MirrorPlatforms, SelectsPlatformsThenServesSkopeoWithTheRegistryGone) {
  const pushedIndex arm = pushIndex("m/arm");
  // The request names variant v8 while the index's arm64 entry has none. Only the arm64 layer and
  // its attestation's layer get cached, and no manifest on the amd64 side is stored.
  auto [res, err] = mirror("m/arm", {"linux/arm64/v8"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cached("m/arm", arm), (std::vector<bool>{false, true, false, true}));
  EXPECT_FALSE(manifestCached("m/arm", arm.amd.manifest));
  EXPECT_FALSE(manifestCached("m/arm", arm.amdAtt.manifest));
  EXPECT_TRUE(res.Warnings.empty());

  const pushedIndex all = pushIndex("m/all");
  auto [resAll, errAll] = mirror("m/all", {});
  ASSERT_FALSE(errAll) << errAll.Message();
  EXPECT_EQ(cached("m/all", all), (std::vector<bool>{true, true, true, true}));

  const pushedIndex none = pushIndex("m/none");
  // Nothing matches windows/amd64, so the error names repo:tag and the index digest, and no layer
  // or manifest from that index is left in the cache.
  auto [resNone, errNone] = mirror("m/none", {"windows/amd64"});
  EXPECT_EQ(errNone.Message(), "m/none:1: index " + none.top + ": no manifest for the requested platforms");
  EXPECT_EQ(cached("m/none", none), (std::vector<bool>{false, false, false, false}));
  for (const pushedImage* i : {&none.amd, &none.arm, &none.amdAtt, &none.armAtt}) {
    EXPECT_FALSE(manifestCached("m/none", i->manifest));
  }

  // Everything is already cached, so the second mirror fetches nothing and moves zero bytes.
  auto [again, errAgain] = mirror("m/arm", {"linux/arm64/v8"});
  ASSERT_FALSE(errAgain) << errAgain.Message();
  EXPECT_EQ(again.Fetched, 0);
  EXPECT_EQ(again.Bytes, 0);
  EXPECT_TRUE(again.Warnings.empty());

  // The mirrored platform, pulled by a real client with upstream gone.
  registry.Stop();
  // Stands in for the proxy's /v2 front: any other path is a 404, and "/v2" is cut from Path and
  // RawPath before the handler sees the request.
  testsupport::Upstream served;
  auto h = containers;
  served.Route("GET", "/*", [h](net::ResponseWriter& w, net::Request& r) {
    if (!r.Path.starts_with("/v2")) return net::NotFound(w, r);
    r.Path.erase(0, 3);
    if (r.RawPath.starts_with("/v2")) r.RawPath.erase(0, 3);
    h->serve(w, r);
  });
  // skopeo is made to pick arm64 and write an OCI layout; the registry is already stopped, so
  // every byte has to come from the mirror's cache.
  const int rc = dir.Run(fmt::format(
      "skopeo --insecure-policy --override-os linux --override-arch arm64 copy --src-tls-verify=false "
      "docker://127.0.0.1:{}/m/arm:1 oci:{}/out:x >skopeo.log 2>&1",
      served.Port(), dir.path().string()));
  EXPECT_EQ(rc, 0) << dir.Read("skopeo.log");
  // skopeo writes the manifest and layers in its own form but keeps the
  // config: the arm64 one is what it copied.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "out/blobs/sha256" / arm.arm.config.substr(7)));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out/blobs/sha256" / arm.amd.config.substr(7)));
}

// The mirror writes through the same layers on either database; one is enough here.
INSTANTIATE_TEST_SUITE_P(, MirrorPlatforms, ::testing::Values("sqlite"), [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwick::handler
