// The real Bundler (Debian's) installing through the built proxy, set up as
// a mirror of the public gem source, from a loopback compact index server
// that answers as the public one does: MD5 ETags, Repr-Digest, ranges on
// append-only files, gzip on request. One gem depends on a second; both are
// built here by `gem build`. The second has a release an hour old, which a
// gem cooldown withholds. A second install keeps Bundler's index cache (it
// then sends If-None-Match and a Range), and a third starts from nothing;
// both run with the registry gone.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/time.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/registry_files.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace {

using tarnwick::testing::TempDir;
using testsupport::freePort;
using testsupport::slurp;

namespace tw = tarnwick;

class BundleInstall : public ::testing::TestWithParam<bool> {
 protected:
  bool cooling() const { return GetParam(); }

  void SetUp() override {
    if (dir.Run("command -v bundle >/dev/null && command -v gem >/dev/null") != 0) {
      GTEST_SKIP() << "ruby and bundler are not installed (scripts/setup installs them)";
    }
    buildGem("tw_greeter", "1.0.0", "s.add_runtime_dependency \"tw_colors\", \"~> 2.0\"\n",
             "require \"tw_colors\"\nmodule TwGreeter\n  def self.greet = \"hello in #{TwColors::PRIMARY}\"\nend\n");
    buildGem("tw_colors", "2.0.0", "", "module TwColors\n  PRIMARY = \"red\"\nend\n");
    buildGem("tw_colors", "2.1.0", "", "module TwColors\n  PRIMARY = \"blue\"\nend\n");

    const std::string colors = "---\n2.0.0 |checksum:" + sums["tw_colors-2.0.0.gem"] +
                               "\n2.1.0 |checksum:" + sums["tw_colors-2.1.0.gem"] + "\n";
    const std::string greeter = "---\n1.0.0 tw_colors:~> 2.0|checksum:" + sums["tw_greeter-1.0.0.gem"] + "\n";
    files.Put("/info/tw_colors", colors);
    files.Put("/info/tw_greeter", greeter);
    files.Put("/versions", "created_at: 2024-01-01T00:00:00Z\n---\ntw_colors 2.0.0,2.1.0 " + tw::base::MD5Hex(colors) +
                               "\ntw_greeter 1.0.0 " + tw::base::MD5Hex(greeter) + "\n");
    const std::string old = tw::base::FormatRFC3339(tw::base::Now() - tw::base::Hour * 24 * 30);
    const std::string recent = tw::base::FormatRFC3339(tw::base::Now() - tw::base::Hour);
    times.Put("/api/v1/versions/tw_colors.json",
              R"([{"number":"2.1.0","platform":"ruby","created_at":")" + recent +
                  R"("},{"number":"2.0.0","platform":"ruby","created_at":")" + old + R"("}])",
              "application/json");
    times.Put("/api/v1/versions/tw_greeter.json",
              R"([{"number":"1.0.0","platform":"ruby","created_at":")" + old + R"("}])", "application/json");
    registry.emplace();
    registry->Route("GET", "/api/v1/versions/*", times.Handler());
    registry->Route("GET", "/gems/*", gemFiles.Handler());
    registry->Route("GET", "/*", files.Handler());

    const std::string cfg = dir.Write(
        "proxy.yaml",
        fmt::format("listen: \"127.0.0.1:{0}\"\n"
                    "base_url: \"http://127.0.0.1:{0}\"\n"
                    "cache_metadata: true\n"
                    "access_log:\n  path: \"access.log\"\n{2}"
                    "upstream:\n  allow_loopback: true\n  gem: \"{1}/\"\n",
                    port, registry->URL(), cooling() ? "cooldown:\n  ecosystems:\n    gem: \"3d\"\n" : ""));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << slurp(dir.path() / "stderr");
  }

  void buildGem(std::string_view name, std::string_view version, std::string_view deps, std::string_view lib) {
    const std::string root = fmt::format("src/{}-{}", name, version);
    dir.Write(root + "/lib/" + std::string(name) + ".rb", lib);
    dir.Write(root + "/" + std::string(name) + ".gemspec",
              fmt::format("Gem::Specification.new do |s|\n  s.name = \"{}\"\n  s.version = \"{}\"\n"
                          "  s.summary = \"test gem\"\n  s.authors = [\"tarnwick\"]\n  s.license = \"MIT\"\n"
                          "  s.files = [\"lib/{}.rb\"]\n  {}end\n",
                          name, version, name, deps));
    ASSERT_EQ(dir.Run(fmt::format("cd {} && HOME={} gem build {}.gemspec >build.log 2>&1", root,
                                  dir.path().string(), name)),
              0)
        << dir.Read(root + "/build.log");
    const std::string file = fmt::format("{}-{}.gem", name, version);
    std::string bytes = slurp(dir.path() / root / file);
    ASSERT_FALSE(bytes.empty());
    sums[file] = tw::base::SHA256Hex(bytes);
    gemFiles.Put("/gems/" + file, std::move(bytes), "application/octet-stream");
  }

  // bundle install of the app in app, with Bundler's caches under home.
  int bundleInstall(std::string_view app, std::string_view home, std::string_view log) {
    dir.Write(std::string(app) + "/Gemfile", "source \"https://rubygems.org\"\ngem \"tw_greeter\"\n");
    return dir.Run(fmt::format(
        "cd {0} && export HOME={1}/{2} BUNDLE_USER_HOME={1}/{2}/.bundle GEM_HOME={1}/{2}/gems "
        "BUNDLE_APP_CONFIG={1}/{0}/.bundle && "
        "bundle config set --local mirror.https://rubygems.org http://127.0.0.1:{3}/gem >/dev/null && "
        "bundle config set --local path vendor/bundle >/dev/null && "
        "bundle install --retry 0 >../{4} 2>&1 && "
        "bundle exec ruby -e 'require \"tw_greeter\"; puts TwGreeter.greet' >>../{4} 2>&1",
        app, dir.path().string(), home, port, log));
  }

  TempDir dir;
  uint16_t port = freePort();
  std::optional<testsupport::Upstream> registry;
  testsupport::RegistryFiles files{{.md5ETag = true, .digestHeaders = true, .ranges = true}};
  testsupport::RegistryFiles times, gemFiles;
  std::map<std::string, std::string> sums;
  testsupport::ProxyProcess proxy;
};

TEST_P(BundleInstall, InstallsThroughTheMirrorAndAgainWithTheRegistryGone) {
  const std::string colors = cooling() ? "2.0.0" : "2.1.0";
  const std::string greeting = cooling() ? "hello in red" : "hello in blue";
  ASSERT_EQ(bundleInstall("app1", "home1", "install1.log"), 0)
      << dir.Read("install1.log") << slurp(dir.path() / "stderr");
  EXPECT_NE(dir.Read("install1.log").find(greeting), std::string::npos) << dir.Read("install1.log");
  const std::string lock = dir.Read("app1/Gemfile.lock");
  EXPECT_NE(lock.find("tw_colors (" + colors + ")"), std::string::npos) << lock;
  EXPECT_NE(lock.find("tw_greeter (1.0.0)"), std::string::npos) << lock;
  for (const auto& req : registry->Requests()) {
    if (cooling()) EXPECT_NE(req.target, "/gems/tw_colors-2.1.0.gem");
  }

  registry.reset();  // the registry and its file host go away

  // Bundler's index cache kept: it revalidates with If-None-Match and a Range.
  ASSERT_EQ(bundleInstall("app2", "home1", "install2.log"), 0)
      << dir.Read("install2.log") << slurp(dir.path() / "stderr");
  EXPECT_NE(dir.Read("app2/Gemfile.lock").find("tw_colors (" + colors + ")"), std::string::npos);
  // The proxy's answers to those conditional requests agreed with what
  // Bundler held: 304 or a range of the same file, never a mismatch retry.
  bool revalidated = false;
  std::istringstream access(dir.Read("access.log"));
  for (std::string line; std::getline(access, line);) {
    revalidated = revalidated || (line.find(R"("path":"/gem/versions")") != std::string::npos &&
                                  (line.find(R"("status_code":304)") != std::string::npos ||
                                   line.find(R"("status_code":206)") != std::string::npos));
  }
  EXPECT_TRUE(revalidated) << dir.Read("access.log");
  // Nothing kept on the client side.
  ASSERT_EQ(bundleInstall("app3", "home2", "install3.log"), 0)
      << dir.Read("install3.log") << slurp(dir.path() / "stderr");
  EXPECT_NE(dir.Read("install3.log").find(greeting), std::string::npos) << dir.Read("install3.log");
}

INSTANTIATE_TEST_SUITE_P(, BundleInstall, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "UnderGemCooldown" : "WithoutCooldown"; });

}  // namespace
