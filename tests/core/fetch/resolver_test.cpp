#include "core/fetch/resolver.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/fetch/fetcher.h"

namespace tarnwick::fetch {
namespace {

TEST(Resolver, BuildsEachEcosystemsDownloadURL) {
  Resolver r = NewResolver();
  struct Case {
    std::string eco, name, version, wantURL, wantFile;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"npm", "@scope/pkg", "1.0.0", "https://registry.npmjs.org/@scope/pkg/-/pkg-1.0.0.tgz", "pkg-1.0.0.tgz"},
           {"npm", "left-pad", "1.3.0", "https://registry.npmjs.org/left-pad/-/left-pad-1.3.0.tgz",
            "left-pad-1.3.0.tgz"},
           {"cargo", "mycrate", "1.0.0", "https://static.crates.io/crates/mycrate/mycrate-1.0.0.crate",
            "mycrate-1.0.0.crate"},
           {"gem", "rails", "7.1.0", "https://rubygems.org/downloads/rails-7.1.0.gem", "rails-7.1.0.gem"},
           {"rubygems", "rails", "7.1.0", "https://rubygems.org/downloads/rails-7.1.0.gem", "rails-7.1.0.gem"},
           {"hex", "phoenix", "1.7.0", "https://repo.hex.pm/tarballs/phoenix-1.7.0.tar", "phoenix-1.7.0.tar"},
           {"pub", "http", "1.1.0", "https://pub.dev/packages/http/versions/1.1.0.tar.gz", "http-1.1.0.tar.gz"},
           {"maven", "group.sub:widget", "3.14.0",
            "https://repo1.maven.org/maven2/group/sub/widget/3.14.0/widget-3.14.0.jar", "widget-3.14.0.jar"},
           {"nuget", "My.Package", "13.0.3",
            "https://api.nuget.org/v3-flatcontainer/my.package/13.0.3/my.package.13.0.3.nupkg",
            "my.package.13.0.3.nupkg"},
           {"nuget", "My.Package", "1.0.0-Beta", "https://api.nuget.org/v3-flatcontainer/my.package/1.0.0-Beta/my.package.1.0.0-Beta.nupkg",
            "my.package.1.0.0-Beta.nupkg"},
           {"golang", "Acme/Widget", "1.2.3", "https://proxy.golang.org/!acme/!widget/@v/1.2.3.zip",
            "Widget@1.2.3.zip"},
           {"go", "github.com/BurntSushi/toml", "v1.3.2",
            "https://proxy.golang.org/github.com/!burnt!sushi/toml/@v/v1.3.2.zip", "toml@v1.3.2.zip"},
           {"golang", "example.com/\xff\xc3\x89x", "v1.0.0",
            "https://proxy.golang.org/example.com/\xef\xbf\xbd\xc3\x89x/@v/v1.0.0.zip", "\xff\xc3\x89x@v1.0.0.zip"},
       }) {
    auto a = r.Resolve({}, c.eco, c.name, c.version);
    ASSERT_TRUE(a) << c.eco << " " << c.name << ": " << a.error().Message();
    EXPECT_EQ(a->URL, c.wantURL) << c.eco << " " << c.name;
    EXPECT_EQ(a->Filename, c.wantFile) << c.eco << " " << c.name;
    EXPECT_EQ(a->Integrity, "");
    EXPECT_EQ(a->Size, 0);
  }
}

TEST(Resolver, RefusesWhatHasNoTemplate) {
  Resolver r = NewResolver();
  auto pypi = r.Resolve({}, "pypi", "requests", "2.0.0");
  ASSERT_FALSE(pypi);
  EXPECT_TRUE(base::Is(pypi.error(), ErrUnsupportedEcosystem));
  EXPECT_EQ(pypi.error().Message(), "unsupported ecosystem: pypi");
  auto composer = r.Resolve({}, "Composer", "a/b", "1.0.0");
  ASSERT_FALSE(composer);
  EXPECT_EQ(composer.error().Message(), "unsupported ecosystem: composer");
  auto maven = r.Resolve({}, "maven", "no-colon", "1.0");
  ASSERT_FALSE(maven);
  EXPECT_EQ(maven.error().Message(), "invalid maven name format, expected group:artifact");
}

TEST(Resolver, ConfiguredBaseURLsReplaceTheDefaults) {
  Resolver r = NewResolver({WithBaseURLs({{"npm", "https://npm.internal/registry//"},
                                          {"go", "https://goproxy.internal"},
                                          {"cargo", ""}})});
  EXPECT_EQ(r.Resolve({}, "npm", "a", "1.0.0")->URL, "https://npm.internal/registry/a/-/a-1.0.0.tgz");
  EXPECT_EQ(r.Resolve({}, "golang", "x.io/m", "v1.0.0")->URL, "https://goproxy.internal/x.io/m/@v/v1.0.0.zip");
  EXPECT_EQ(r.Resolve({}, "cargo", "c", "1.0.0")->URL, "https://static.crates.io/crates/c/c-1.0.0.crate");
}

TEST(Resolver, OptionsMatchTheTemplateResult) {
  Resolver r = NewResolver();
  ResolveOptions wrongFile{.Filename = "other-1.0.0.tgz"};
  auto miss = r.ResolveWithOptions({}, "npm", "a", "1.0.0", wrongFile);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().SameAs(ErrNoArtifactMatch));
  ResolveOptions sameFile{.Filename = "a-1.0.0.tgz", .Integrity = "sha512-abc sha1-def"};
  EXPECT_TRUE(r.ResolveWithOptions({}, "npm", "a", "1.0.0", sameFile));
}

// A registry client of the test's own: no real one is registered anywhere.
struct StubRegistry : Registry, RegistryURLBuilder {
  std::string eco = "conda";
  std::string download;
  std::vector<RegistryVersion> versions;
  base::Error err;
  std::string Ecosystem() const override { return eco; }
  base::Result<std::vector<RegistryVersion>> FetchVersions(const base::Context&, std::string_view) override {
    if (err) return base::Fail(err);
    return versions;
  }
  const RegistryURLBuilder& URLs() const override { return *this; }
  std::string Download(std::string_view, std::string_view) const override { return download; }
  std::string Documentation(std::string_view, std::string_view) const override { return {}; }
  std::string PURL(std::string_view, std::string_view) const override { return {}; }
  std::string Registry(std::string_view, std::string_view) const override { return {}; }
};

TEST(Resolver, RegisteredClientsAnswerFromTheirMetadata) {
  auto reg = std::make_shared<StubRegistry>();
  auto art = [](std::string url, std::string file, std::string integrity, int64_t size, core::Metadata m) {
    return RegistryArtifact{.URL = url, .Filename = file, .Integrity = integrity, .Size = size, .Metadata = m};
  };
  auto ver = [](std::string number, std::string integrity, std::vector<RegistryArtifact> files, core::Metadata m) {
    return RegistryVersion{.Number = number, .Integrity = integrity, .Artifacts = files, .Metadata = m};
  };
  reg->versions = {
      ver("1.0.0", "",
          {art("https://93.184.216.34/linux-64/p-1.0.0.conda", "", "sha256-aa", 10, {{"subdir", "linux-64"}}),
           art("https://93.184.216.34/osx-arm64/p-1.0.0.conda", "", "sha256-bb", 20, {{"subdir", "osx-arm64"}})},
          {}),
      ver("2.0.0", "sha256-cc", {}, {{"tarball", "https://93.184.216.34/p-2.0.0.tgz"}}),
      ver("3.0.0", "", {}, {}),
      ver("4.0.0", "", {art("http://93.184.216.34/p-4.0.0.conda", "p.conda", "", 1, {})}, {}),
      ver("5.0.0", "", {}, {{"download_url", "https:///nohost"}}),
      ver("6.0.0", "", {}, {{"download_url", "https://127.0.0.1/p-6.0.0.tgz"}}),
      ver("7.0.0", "", {art("https://[::ffff:10.0.0.1]/p.conda", "", "", 1, {})}, {}),
      // Only text metadata counts.
      ver("8.0.0", "", {}, {{"download_url", 5}, {"tarball", boost::json::array{"https://93.184.216.34/x.tgz"}}}),
  };
  Resolver r = NewResolver();
  r.RegisterRegistry(reg);

  struct Case {
    std::string version;
    ResolveOptions opts;
    std::string wantURL;     // empty: an error
    std::string wantError;   // its text
  };
  const std::vector<Case> cases = {
      {"1.0.0", {.Qualifiers = {{"subdir", "osx-arm64"}}}, "https://93.184.216.34/osx-arm64/p-1.0.0.conda", ""},
      {"1.0.0", {.Integrity = "sha256-zz sha256-aa"}, "https://93.184.216.34/linux-64/p-1.0.0.conda", ""},
      {"1.0.0", {.Filename = "nope.conda"}, "", "no artifact matches the requested file"},
      {"2.0.0", {}, "https://93.184.216.34/p-2.0.0.tgz", ""},
      {"2.0.0", {.Integrity = "sha256-other"}, "", "no artifact matches the requested file"},
      {"3.0.0", {}, "", "no download URL available"},
      {"8.0.0", {}, "", "no download URL available"},
      {"9.9.9", {}, "", "artifact not found"},
      {"4.0.0", {}, "", "unsafe download URL from registry metadata: scheme \"http\""},
      {"5.0.0", {}, "", "unsafe download URL from registry metadata: empty host"},
      {"6.0.0", {}, "",
       "unsafe download URL from registry metadata: host \"127.0.0.1\": safehttp: refusing to connect to 127.0.0.1 (loopback)"},
      {"7.0.0", {}, "",
       "unsafe download URL from registry metadata: host \"::ffff:10.0.0.1\": safehttp: refusing to connect to 10.0.0.1 (private)"},
  };
  for (const Case& c : cases) {
    auto a = r.ResolveWithOptions({}, "conda", "p", c.version, c.opts);
    if (c.wantURL.empty()) {
      ASSERT_FALSE(a) << c.version;
      EXPECT_EQ(a.error().Message(), c.wantError) << c.version;
    } else {
      ASSERT_TRUE(a) << c.version << ": " << a.error().Message();
      EXPECT_EQ(a->URL, c.wantURL) << c.version;
    }
  }
  auto first = r.Resolve({}, "conda", "p", "1.0.0");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Filename, "p-1.0.0.conda");
  EXPECT_EQ(first->Integrity, "sha256-aa");
  EXPECT_EQ(first->Size, 10);

  // A fixed download pattern is used when no qualifier selects a file.
  reg->download = "https://dl.example/p/1.0.0/p.tar.bz2";
  auto fixed = r.Resolve({}, "conda", "p", "1.0.0");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->Filename, "p.tar.bz2");

  reg->download.clear();
  reg->err = base::Error::New("boom");
  auto failed = r.Resolve({}, "conda", "p", "1.0.0");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "fetching versions: boom");
}

}  // namespace
}  // namespace tarnwick::fetch
