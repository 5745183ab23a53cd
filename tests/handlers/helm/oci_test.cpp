// Charts published as OCI references: which references the index rewrite
// points at this proxy, and a rewritten one pulled through the container
// routes from a loopback registry, as helm pulls it.
#include <gtest/gtest.h>

#include <array>

#include "handlers/helm/handler.h"
#include "handlers/helm/index.h"
#include "handlers/oci/oci_fixture.h"
#include "support/registry_files.h"

namespace tarnwick::handler {
namespace {

// Exercises only ociChartProxyURL. The rows show that a registry is matched by host and port,
// case-insensitively. A named upstream maps to "/upstream/<escaped name>". The default registry
// maps to the root, unless its path starts with "upstream/". An upstream with a path, an unknown
// host, or a proxy base with a path leaves the reference as it was.
TEST(HelmOCIReferences, ProxyURL) {
  struct row {
    std::string base;
    std::map<std::string, std::string> named;
    std::string defaultRegistry;
    std::string ref, want;
  };
  // Maps each upstream name to its base URL. "my reg" shows a name with a space, and "bad" shows
  // an upstream whose URL has a path.
  const std::map<std::string, std::string> named = {{"reg", "http://Reg.Example:5000/"},
                                                    {"my reg", "https://other.example"},
                                                    {"bad", "https://bad.example/v2"}};
  const std::vector<row> rows = {
      {"http://proxy.test/", named, "", "oci://reg.example:5000/charts/x", "oci://proxy.test/upstream/reg/charts/x"},
      {"http://proxy.test/", named, "", "oci://REG.example:5000/charts/x", "oci://proxy.test/upstream/reg/charts/x"},
      // The port is part of the host.
      {"http://proxy.test/", named, "", "oci://reg.example/charts/x", "oci://reg.example/charts/x"},
      {"http://proxy.test/", named, "", "oci://other.example/a/x", "oci://proxy.test/upstream/my%20reg/a/x"},
      {"http://proxy.test/", named, "", "oci://bad.example/a/x", "oci://bad.example/a/x"},
      {"http://proxy.test/", named, "", "oci://registry-1.docker.io/bitnami/nginx", "oci://proxy.test/bitnami/nginx"},
      {"http://proxy.test/", named, "", "oci://registry-1.docker.io/a%20b/x", "oci://proxy.test/a%20b/x"},
      {"http://proxy.test/", named, "", "oci://registry-1.docker.io/upstream/reg/x",
       "oci://registry-1.docker.io/upstream/reg/x"},
      {"http://proxy.test/", named, "", "oci://unknown.example/x", "oci://unknown.example/x"},
      {"http://proxy.test:8080", named, "https://mirror.example//", "oci://mirror.example/x",
       "oci://proxy.test:8080/x"},
      {"http://proxy.test:8080", named, "https://mirror.example", "oci://registry-1.docker.io/x",
       "oci://registry-1.docker.io/x"},
      // Below a path prefix the container routes cannot be reached.
      {"http://proxy.test/sub", named, "", "oci://reg.example:5000/charts/x", "oci://reg.example:5000/charts/x"},
      // A named upstream on the default registry's host comes first.
      {"http://proxy.test", {{"hub", "https://registry-1.docker.io"}}, "", "oci://registry-1.docker.io/upstream/x",
       "oci://proxy.test/upstream/hub/upstream/x"},
  };
  for (const row& r : rows) {
    // No proxy is passed, since only the URL mapping is under test.
    auto h = NewHelmHandlerWithOCIRegistries(nullptr, r.base, {}, r.defaultRegistry, r.named);
    EXPECT_EQ(h->ociChartProxyURL(r.ref), r.want) << r.base << " " << r.ref;
  }
}

// The purl name is the last path segment. Its version is the tag or digest in the reference,
// falling back to the release version. repository_url is the reference without scheme, tag or
// digest, and it keeps a trailing slash.
TEST(HelmOCIReferences, PackageURL) {
  const std::vector<std::array<std::string, 3>> rows = {
      {"oci://ghcr.io/acme/nginx", "1.0.0", "pkg:oci/nginx@1.0.0?repository_url=ghcr.io/acme/nginx"},
      {"oci://ghcr.io/acme/nginx:2.0", "1.0.0", "pkg:oci/nginx@2.0?repository_url=ghcr.io/acme/nginx"},
      {"oci://reg:5000/acme/nginx", "1.0", "pkg:oci/nginx@1.0?repository_url=reg:5000/acme/nginx"},
      {"oci://ghcr.io/acme/nginx@sha256:ab", "1", "pkg:oci/nginx@sha256:ab?repository_url=ghcr.io/acme/nginx"},
      {"oci://ghcr.io/acme/nginx/", "1", "pkg:oci/nginx@1?repository_url=ghcr.io/acme/nginx/"},
  };
  for (const auto& [ref, version, want] : rows) EXPECT_EQ(ociChartPURL(ref, version), want) << ref;
}

// The fixture supplies reg_, proxy_, named_ and send, and TW_DIALECTS runs the test once per
// database dialect.
class HelmOCITest : public testing::OCITest {};

TEST_P(HelmOCITest, RewrittenReferenceIsPulledThroughV2) {
  // PutImage returns the manifest digest, which the proxied response must report unchanged.
  const std::string digest = reg_->PutImage("charts/nginx", "1.1.0", "chart layer");
  // Strips the scheme, leaving host:port, because the OCI reference in the index has no scheme of
  // its own.
  const std::string host = reg_->URL().substr(reg_->URL().find("://") + 3);

  testsupport::RegistryFiles files;
  testsupport::Upstream repo;
  repo.Route("GET", "/*", files.Handler());
  files.Put("/index.yaml",
            "entries:\n  nginx:\n    - digest: sha256:" + std::string(64, 'a') + "\n      urls:\n        - oci://" + host +
                "/charts/nginx\n      version: 1.1.0\n",
            "application/x-yaml");
  // named_ must hold an upstream called "reg" for this registry. The expected "/upstream/reg/"
  // reference depends on it.
  auto helm = NewHelmHandlerWithOCIRegistries(proxy_, "http://proxy.test", {{"stable", repo.URL()}}, "", named_);
  net::Handler helmRoutes = helm->Routes();
  testing::Recorder index = testing::serveEscaped(helmRoutes, "/stable/index.yaml");
  ASSERT_EQ(index.code, 200) << index.body;
  std::string ref;
  helmIndexVisitor v;
  v.chart = [&](helmIndexChart& c) -> base::Status {
    ref = c.releases.at(0).urls.at(0).text;
    return base::Ok();
  };
  // Walks the index as served by the handler's routes, so the rewritten reference is read exactly
  // as a client reads it.
  ASSERT_TRUE(walkHelmIndex(index.body, v));
  ASSERT_EQ(ref, "oci://proxy.test/upstream/reg/charts/nginx");

  // helm asks for the chart version as the tag.
  const std::string name = ref.substr(std::string("oci://proxy.test").size());
  testing::Recorder m = send("GET", name + "/manifests/1.1.0",
                             {{"Accept", "application/vnd.oci.image.manifest.v1+json"}});
  ASSERT_EQ(m.code, 200) << m.body;
  EXPECT_EQ(m.hdr.Get("Docker-Content-Digest"), digest);
}

TW_DIALECTS(HelmOCITest);

}  // namespace
}  // namespace tarnwick::handler
