// The real skopeo pulling through the built proxy from a real registry
// (the distribution registry, started here on loopback) that the test
// seeds with skopeo from OCI layouts it writes: one single-platform image
// and one two-platform index. Pulls go through the default route and the
// "upstream/<name>/" route, by tag and by digest; a second round with the
// registry stopped comes wholly from the proxy's cache.
#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/url.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "support/distribution_registry.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace {

using tarnwick::testing::TempDir;
using testsupport::freePort;
using testsupport::slurp;

namespace tw = tarnwick;

// Seeds the loopback registry through skopeo, then starts the built proxy with both the default
// route and the named upstream "local" pointing at it. TearDown is left to the ProxyProcess
// members.
class SkopeoPull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dir.Run("command -v skopeo >/dev/null") != 0) GTEST_SKIP() << "skopeo is not installed";
    if (!testsupport::distributionRegistryInstalled()) GTEST_SKIP() << "docker-registry is not installed";
    startRegistry();
    // These layout digests are overwritten once the registry's own digests are known.
    single = writeImage("single", {{"amd64", "hello from amd64\n"}}, false);
    multi = writeImage("multi", {{"amd64", "amd64 bytes\n"}, {"arm64", "arm64 bytes\n"}}, true);
    ASSERT_EQ(skopeo(fmt::format("copy --dest-tls-verify=false oci:{}/layouts/single:1 "
                                 "docker://127.0.0.1:{}/library/hello:1",
                                 dir.path().string(), registryPort)),
              0)
        << dir.Read("skopeo.log");
    // --all pushes every platform of the index, not only the one matching this machine.
    ASSERT_EQ(skopeo(fmt::format("copy --all --dest-tls-verify=false oci:{}/layouts/multi:2 "
                                 "docker://127.0.0.1:{}/library/multi:2",
                                 dir.path().string(), registryPort)),
              0)
        << dir.Read("skopeo.log");
    // Pushing compresses the layers, so the registry's manifests are not the
    // layouts' own: the digests to expect are the registry's.
    single = registryDigest("library/hello", "1");
    multi = registryDigest("library/multi", "2");
    // Extra tags are needed by the tag-list test.
    for (const char* extra : {"1.1", "1.2", "latest"}) {
      ASSERT_EQ(skopeo(fmt::format("copy --dest-tls-verify=false oci:{}/layouts/single:1 "
                                   "docker://127.0.0.1:{}/library/hello:{}",
                                   dir.path().string(), registryPort, extra)),
                0);
    }

    // A TTL of "0s" makes every stored tag stale at once. With the registry stopped, tags can then
    // only come from the stale cache, which the log checks confirm.
    const std::string cfg = dir.Write(
        "proxy.yaml", fmt::format("listen: \"127.0.0.1:{0}\"\n"
                                  "base_url: \"http://127.0.0.1:{0}\"\n"
                                  "cache_metadata: true\n"
                                  "metadata_ttl: \"0s\"\n"
                                  "upstream:\n  allow_loopback: true\n"
                                  "  oci_default: \"http://127.0.0.1:{1}\"\n"
                                  "  oci:\n    local: \"http://127.0.0.1:{1}\"\n",
                                  port, registryPort));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << slurp(dir.path() / "stderr");
  }

  void startRegistry() {
    const std::string failed = testsupport::startDistributionRegistry(dir, registryPort, registry);
    ASSERT_TRUE(failed.empty()) << failed;
  }

  // Content-addressed write, blobs/sha256/<hex>, returning "sha256:<hex>" for use in descriptors.
  std::string blob(const std::string& layout, const std::string& bytes) {
    const std::string hex = tw::base::SHA256Hex(bytes);
    dir.Write(layout + "/blobs/sha256/" + hex, bytes);
    return "sha256:" + hex;
  }

  // An OCI layout under layouts/<name> tagged by annotation: one image
  // manifest per platform, under an index when asked for. Returns the
  // digest of the top manifest.
  std::string writeImage(const std::string& name, const std::vector<std::pair<std::string, std::string>>& platforms,
                         bool index) {
    const std::string layout = "layouts/" + name;
    dir.Write(layout + "/oci-layout", "{\"imageLayoutVersion\":\"1.0.0\"}");
    std::vector<std::string> manifests;
    for (const auto& [arch, content] : platforms) {
      dir.Write("rootfs-" + name + "-" + arch + "/hello.txt", content);
      // Sorted names, a zero mtime and root ownership make each layer tar's bytes, and so its
      // digest, the same on every run.
      EXPECT_EQ(dir.Run(fmt::format("tar --sort=name --mtime=@0 --owner=0 --group=0 -C rootfs-{0}-{1} -cf "
                                    "layer-{0}-{1}.tar .",
                                    name, arch)),
                0);
      const std::string layer = slurp(dir.path() / ("layer-" + name + "-" + arch + ".tar"));
      const std::string layerDigest = blob(layout, layer);
      // The layer is stored uncompressed, so its diff_id is the same as its blob digest.
      const std::string config = fmt::format(
          "{{\"architecture\":\"{}\",\"os\":\"linux\",\"config\":{{}},"
          "\"rootfs\":{{\"type\":\"layers\",\"diff_ids\":[\"{}\"]}}}}",
          arch, layerDigest);
      const std::string configDigest = blob(layout, config);
      const std::string manifest = fmt::format(
          "{{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\","
          "\"config\":{{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"{}\",\"size\":{}}},"
          "\"layers\":[{{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar\",\"digest\":\"{}\",\"size\":{}}}]}}",
          configDigest, config.size(), layerDigest, layer.size());
      // blob() both stores the manifest and supplies the digest for its descriptor;
      // manifest.size() is the stored length.
      manifests.push_back(fmt::format(
          "{{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"{}\",\"size\":{},"
          "\"platform\":{{\"architecture\":\"{}\",\"os\":\"linux\"}}}}",
          blob(layout, manifest), manifest.size(), arch));
    }
    std::string top, topType;
    if (index) {
      top = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"manifests\":[";
      for (size_t i = 0; i < manifests.size(); i++) top += (i ? "," : "") + manifests[i];
      top += "]}";
      topType = "application/vnd.oci.image.index.v1+json";
    } else {
      // A single image has no index: the first descriptor's digest is located, and 7 skips
      // "sha256:" to read the 64 hex characters naming the manifest blob.
      top = slurp(dir.path() / (layout + "/blobs/sha256/" +
                                manifests[0].substr(manifests[0].find("sha256:") + 7, 64)));
      topType = "application/vnd.oci.image.manifest.v1+json";
    }
    const std::string topDigest = blob(layout, top);
    // Tags "1" and "2" are the ones SetUp's copy commands name, as in oci:.../single:1 and
    // oci:.../multi:2.
    const std::string tag = index ? "2" : "1";
    // The ref.name annotation is what lets an oci:<dir>:<tag> reference find the top manifest.
    dir.Write(layout + "/index.json",
              fmt::format("{{\"schemaVersion\":2,\"manifests\":[{{\"mediaType\":\"{}\",\"digest\":\"{}\",\"size\":{},"
                          "\"annotations\":{{\"org.opencontainers.image.ref.name\":\"{}\"}}}}]}}",
                          topType, topDigest, top.size(), tag));
    return topDigest;
  }

  // The digest the registry answers for a repository's tag.
  std::string registryDigest(const std::string& repo, const std::string& tag) {
    // A HEAD request via curl -I; -f makes HTTP errors return nonzero. The Accept header admits
    // both index and manifest.
    const int rc = dir.Run(fmt::format(
        "curl -sfI -H 'Accept: application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json' "
        "http://127.0.0.1:{}/v2/{}/manifests/{} >digest.txt",
        registryPort, repo, tag));
    const std::string head = dir.Read("digest.txt");
    const size_t at = head.find("sha256:");
    if (rc != 0 || at == std::string::npos) {
      ADD_FAILURE() << "no digest for " << repo << ":" << tag << ": " << head;
      return {};
    }
    // Takes the first "sha256:" in the headers, 71 characters: 7 for the prefix plus 64 hex.
    return head.substr(at, 71);
  }

  // skopeo.log is overwritten on every call, so reading it right after a call gives that call's
  // output only.
  int skopeo(const std::string& args) {
    return dir.Run("skopeo --insecure-policy " + args + " >skopeo.log 2>&1");
  }

  // Copies ref from the proxy into a fresh OCI layout; the digest of the
  // top manifest it wrote, or empty on failure.
  std::string pull(const std::string& ref, bool all, const std::string& out) {
    // --all is passed only for the multi-platform cases, so that the whole index is copied.
    const int rc = skopeo(fmt::format("copy {}--src-tls-verify=false docker://127.0.0.1:{}/{} oci:{}/{}:x",
                                      all ? "--all " : "", port, ref, dir.path().string(), out));
    if (rc != 0) {
      ADD_FAILURE() << ref << ": " << dir.Read("skopeo.log") << slurp(dir.path() / "stderr");
      return {};
    }
    const std::string idx = dir.Read(out + "/index.json");
    const size_t at = idx.find("\"digest\":\"");
    // 10 skips `"digest":"`, and 71 covers "sha256:" plus 64 hex. The first digest in a fresh
    // layout's index.json is the top manifest.
    return at == std::string::npos ? std::string() : idx.substr(at + 10, 71);
  }

  TempDir dir;
  uint16_t port = freePort();
  uint16_t registryPort = freePort();
  testsupport::ProxyProcess registry;
  testsupport::ProxyProcess proxy;
  std::string single, multi;
};

TEST_F(SkopeoPull, PullsThroughTheProxyAndAgainWithTheRegistryGone) {
  struct Case {
    std::string ref;
    bool all;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"library/hello:1", false, single},
      {"library/hello@" + single, false, single},
      {"library/multi:2", true, multi},
      {"library/multi@" + multi, true, multi},
      {"upstream/local/library/hello:1", false, single},
      {"upstream/local/library/multi:2", true, multi},
  };
  // n keeps counting across both rounds, so each of the twelve pulls writes a fresh out0 to out11.
  int n = 0;
  for (const Case& c : cases) EXPECT_EQ(pull(c.ref, c.all, "out" + std::to_string(n++)), c.want) << c.ref;

  // The second round expects the same digests, now from the proxy's cache alone.
  registry.Stop();
  for (const Case& c : cases) EXPECT_EQ(pull(c.ref, c.all, "out" + std::to_string(n++)), c.want) << c.ref;
  // The tags came from the cache marked stale, and were logged as such.
  EXPECT_NE(slurp(dir.path() / "stderr").find("upstream manifest fetch failed, serving stale cache"),
            std::string::npos);
}

TEST_F(SkopeoPull, ListsTagsThroughTheProxyAndFromTheCache) {
  // Returns the log even on failure, so the expectations can show what skopeo printed.
  auto listTags = [&](const std::string& repo) {
    if (skopeo(fmt::format("list-tags --tls-verify=false docker://127.0.0.1:{}/{}", port, repo)) != 0) {
      ADD_FAILURE() << dir.Read("skopeo.log");
    }
    return dir.Read("skopeo.log");
  };
  for (const std::string repo : {"library/hello", "upstream/local/library/hello"}) {
    const std::string out = listTags(repo);
    for (const char* tag : {"\"1\"", "\"1.1\"", "\"1.2\"", "\"latest\""}) {
      EXPECT_NE(out.find(tag), std::string::npos) << repo << ": " << out;
    }
  }
  // After the stop, only the default route is checked.
  registry.Stop();
  const std::string cached = listTags("library/hello");
  EXPECT_NE(cached.find("\"latest\""), std::string::npos) << cached;
  EXPECT_NE(slurp(dir.path() / "stderr").find("upstream tag list fetch failed, serving stale cache"),
            std::string::npos);
}

// skopeo pages through a registry whose Link headers name the next page.
TEST_F(SkopeoPull, FollowsRewrittenLinksToEveryTag) {
  // Pages of ten: a request starts after the tag named by last. t00–t09 comes with last=t09, then
  // t10–t19 with last=t19, then t20–t24 with no Link, which is three requests.
  testsupport::Upstream paging;
  std::vector<std::string> tags;
  for (int i = 0; i < 25; i++) tags.push_back(fmt::format("t{:02}", i));
  paging.Route("GET", "/v2/", testsupport::Reply{.status = 200, .body = "{}"});
  paging.Route("GET", "/v2/team/app/tags/list*", [&](tw::net::ResponseWriter& w, tw::net::Request& r) {
    const std::string last = tw::base::ParseQuery(r.RawQuery).values.Get("last");
    size_t start = 0;
    while (start < tags.size() && !last.empty() && tags[start] <= last) start++;
    const size_t end = std::min(tags.size(), start + 10);
    std::string body = "{\"name\":\"team/app\",\"tags\":[";
    for (size_t i = start; i < end; i++) body += (i > start ? ",\"" : "\"") + tags[i] + "\"";
    body += "]}";
    if (end < tags.size()) {
      // The Link names the upstream's own path, and skopeo still has to reach every page through
      // the proxy.
      w.Header().Set("Link", fmt::format("</v2/team/app/tags/list?last={}&n=10>; rel=\"next\"", tags[end - 1]));
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body);
  });
  // The proxy restarts on the same port with only this paging registry as its default upstream.
  proxy.Stop();
  const std::string cfg = dir.Write(
      "paging.yaml", fmt::format("listen: \"127.0.0.1:{0}\"\nbase_url: \"http://127.0.0.1:{0}\"\n"
                                 "cache_metadata: true\nupstream:\n  allow_loopback: true\n"
                                 "  oci_default: \"{1}\"\n",
                                 port, paging.URL()));
  ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
      << slurp(dir.path() / "stderr");
  ASSERT_EQ(skopeo(fmt::format("list-tags --tls-verify=false docker://127.0.0.1:{}/team/app", port)), 0)
      << dir.Read("skopeo.log");
  const std::string out = dir.Read("skopeo.log");
  for (const auto& t : tags) EXPECT_NE(out.find("\"" + t + "\""), std::string::npos) << t << ": " << out;
  // Exactly three hits means each page was fetched once upstream.
  EXPECT_EQ(paging.Hits("GET", "/v2/team/app/tags/list*"), 3);
}

}  // namespace
