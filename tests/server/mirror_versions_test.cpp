// Where the mirror lists versions from, per package-URL type, and the
// registry lookups over a loopback registry: a missing version, Helm
// repositories and Swift identities.
#include <gtest/gtest.h>

#include "base/error.h"
#include "config/config.h"
#include "core/client/client.h"
#include "core/fetch/resolver.h"
#include "core/proxy.h"
#include "mirror/versions.h"
#include "registries/core/registry.h"
#include "server/mirror_versions.h"
#include "support/npm_registry.h"
#include "support/upstream.h"

namespace tarnwick::server {
namespace {

// Each row names a package type and name with either the exact base URL expected or the exact
// error message; rows with both empty, such as cargo, conda and julia on their default upstreams,
// expect success with an empty string.
TEST(MirrorVersionsURL, EveryRowOfTheTable) {
  config::UpstreamConfig def = config::Default().Upstream;
  // A copy, so def keeps the stock upstreams for the default loop and for custom further down.
  config::UpstreamConfig up = def;
  up.Npm = "http://npm.example/";
  up.NpmRoutes = {{"@corp/*", "http://corp.example/npm/"}};
  up.NuGet = "http://nuget.example/";
  up.HomebrewAPI = "http://brew.example/api/";
  up.Helm = {{"stable", "http://charts.example/stable/"}};
  up.ComposerRoutes = {{"acme/*", "http://acme.example"}};
  struct Case {
    std::string type, name, want, err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"npm", "lodash", "http://npm.example", ""},
           {"npm", "@corp/lib", "http://corp.example/npm", ""},
           {"nuget", "Newtonsoft.Json", "http://nuget.example/v3", ""},
           {"brew", "wget", "http://brew.example", ""},
           {"helm", "stable/nginx", "http://charts.example/stable", ""},
           {"helm", "other/nginx", "", "unknown Helm repository \"other\": it isn't in upstream.helm"},
           {"helm", "nginx", "",
            "helm charts need the upstream.helm repository as the namespace, such as pkg:helm/{repository}/{chart}"},
           {"cargo", "serde", "", ""},
           {"conda", "conda-forge/numpy", "", ""},
           {"julia", "Example", "", ""},
           {"composer", "acme/tool", "", "mirroring packages in upstream.composer_routes isn't supported"},
           {"deb", "curl", "", "listing deb versions isn't supported; give a version"},
       }) {
    auto got = mirrorVersionsURL(c.type, c.name, up);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.type << " " << c.name;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    // gtest streams the message only when the assertion fails, so got.error() is read only when
    // got holds an error.
    ASSERT_TRUE(got) << c.type << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.type << " " << c.name;
  }
  // Defaults are the configured-or-default value with one "/" cut.
  for (const char* type : {"pub", "gem", "hex", "pypi", "cran", "maven", "swift", "golang", "composer"}) {
    auto got = mirrorVersionsURL(type, "x/y", def);
    ASSERT_TRUE(got) << type;
    EXPECT_FALSE(got->empty()) << type;
    EXPECT_FALSE(got->ends_with('/')) << type;
  }
  // Overriding the base changes the answer: cargo and conda, which gave an empty URL at their
  // defaults, now fail.
  config::UpstreamConfig custom = def;
  custom.Cargo = "http://cargo.example/index";
  auto cargo = mirrorVersionsURL("cargo", "serde", custom);
  ASSERT_FALSE(cargo);
  EXPECT_EQ(cargo.error().Message(), "listing versions from a custom upstream.cargo isn't supported; give a version");
  custom.Conda = "http://conda.example";
  auto conda = mirrorVersionsURL("conda", "conda-forge/numpy", custom);
  ASSERT_FALSE(conda);
  EXPECT_EQ(conda.error().Message(), "mirroring conda packages from a custom upstream.conda isn't supported");
}

// The packument holds two versions with 1.1.0 as its latest dist-tag, so the listing has 2
// entries, the latest is 1.1.0 and 9.9.9 is not found.
TEST(RegistryVersions, ListsFindsAndReportsAMissingVersion) {
  testsupport::Upstream up;
  testsupport::ServePackument(
      up, "/left",
      R"({"name":"left","dist-tags":{"latest":"1.1.0"},"versions":{"1.0.0":{"name":"left","version":"1.0.0"},"1.1.0":{"name":"left","version":"1.1.0"}},"time":{"1.0.0":"2020-01-01T00:00:00Z","1.1.0":"2020-02-01T00:00:00Z"}})");
  config::UpstreamConfig cfg = config::Default().Upstream;
  cfg.Npm = up.URL();
  auto lister = NewMirrorVersions(net::Client{}, cfg);
  // The factory returns a base pointer; the cast checks it is a mirror::RegistryVersions, and
  // ASSERT_NE ends the test before a null v is used.
  auto* v = dynamic_cast<mirror::RegistryVersions*>(lister.get());
  ASSERT_NE(v, nullptr);
  auto listed = v->ListVersions(base::Context(), "npm", "left");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->size(), 2u);
  auto latest = v->LatestVersion(base::Context(), "npm", "left");
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(*latest, "1.1.0");
  auto found = v->FindVersion(base::Context(), "npm", "left", "1.0.0");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Number, "1.0.0");
  auto missing = v->FindVersion(base::Context(), "npm", "left", "9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "not found: npm left@9.9.9");
  // The error carries the message above and also matches core::ErrNotFound through base::Is, so
  // callers can test its kind without parsing text.
  EXPECT_TRUE(base::Is(missing.error(), core::ErrNotFound));
}

// Only the identifiers query for github.com/apple/swift-nio is routed, so the nobody/nothing
// lookup finds no package and must fail with the error row's message.
TEST(RegistryVersions, SwiftIdentities) {
  testsupport::Upstream up;
  up.Route("GET", "/identifiers?url=https%3A%2F%2Fgithub.com%2Fapple%2Fswift-nio",
           {.status = 200, .body = R"({"identifiers":["apple.swift-nio"]})",
            .headers = {{"Content-Type", "application/json"}}});
  client::Client c = client::NewClient({client::WithHTTPClient(net::Client{})});
  // With no retries, each lookup that reaches the upstream makes exactly one request, which keeps
  // the count checked at the end at two.
  c.MaxRetries = 0;
  struct Case {
    std::string name, want, err;
  };
  for (const Case& k : std::initializer_list<Case>{
           {"apple/swift-nio", "apple.swift-nio", ""},
           {"github.com/apple/swift-nio", "apple.swift-nio", ""},
           {"github.com/nobody/nothing", "", "the Swift registry has no package for https://github.com/nobody/nothing"},
       }) {
    auto got = mirror::swiftIdentity(base::Context(), c, up.URL() + "/", k.name);
    if (!k.err.empty()) {
      ASSERT_FALSE(got) << k.name;
      EXPECT_EQ(got.error().Message(), k.err);
      continue;
    }
    ASSERT_TRUE(got) << k.name << ": " << got.error().Message();
    EXPECT_EQ(*got, k.want);
  }
  // A registry scope is read from the name alone.
  EXPECT_EQ(up.Requests().size(), 2u);
}

// Even with a 72-hour default cooldown configured, the mirror proxy carries no Cooldown and no
// Scanners, yet still has an HTTP client and rate limits.
TEST(NewMirrorProxy, UpstreamsWithoutCooldownOrScanners) {
  config::Config cfg = config::Default();
  cfg.Upstream.Cargo = "https://index.example";
  cfg.Upstream.NpmRoutes = {{"@acme/*", "https://acme.example/npm/"}};
  cfg.Cooldown.Default = "72h";
  auto [proxy, containers] = NewMirrorProxy(cfg, nullptr, nullptr, base::Logger());
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(containers);
  EXPECT_FALSE(proxy->Cooldown);
  EXPECT_FALSE(proxy->Scanners);
  EXPECT_TRUE(proxy->HTTPClient);
  EXPECT_TRUE(proxy->RateLimits);
  // Crates download from the resolver's own host, whatever upstream.cargo says.
  EXPECT_EQ(proxy->Resolver->BaseURL("cargo"), fetch::NewResolver({}).BaseURL("cargo"));
  ASSERT_TRUE(proxy->RouteFor);
  EXPECT_TRUE(proxy->RouteFor("npm", "@acme/x"));
}

}  // namespace
}  // namespace tarnwick::server
