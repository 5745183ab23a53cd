// The real cargo fetching through the built proxy from a loopback sparse
// registry: a project depends on one crate, which depends on a second; the
// registry serves its index files and .crate archives (made here with tar)
// the way the public one does. crates-io is replaced by the proxy's sparse
// registry with the lines the proxy's install page shows, so cargo reads config.json, the index files and the downloads
// only through /cargo. The second crate has a release younger than the
// proxy's cargo cooldown, which cargo must never see. A second fetch with a
// fresh CARGO_HOME and the registry gone comes wholly from the proxy's caches.
#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/time.h"
#include "support/install_page.h"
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

class CargoFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dir.Run("command -v cargo >/dev/null") != 0) GTEST_SKIP() << "cargo is not installed";
    // The two crates as cargo packages them: a gzip'd tar of name-version/.
    writeCrate("tw-greeter", "1.0.0", "[dependencies]\ntw-colors = \"2\"\n",
               "pub fn greet() -> String { format!(\"hello in {}\", tw_colors::PRIMARY) }\n");
    writeCrate("tw-colors", "2.0.0", "", "pub const PRIMARY: &str = \"red\";\n");
    writeCrate("tw-colors", "2.1.0", "", "pub const PRIMARY: &str = \"blue\";\n");

    const std::string old = tw::base::FormatRFC3339(tw::base::Now() - tw::base::Hour * 24 * 30);
    const std::string recent = tw::base::FormatRFC3339(tw::base::Now() - tw::base::Hour);
    registry.emplace();
    files.Put("/index/tw/-g/tw-greeter",
              indexLine("tw-greeter", "1.0.0",
                        R"([{"name":"tw-colors","req":"^2","features":[],"optional":false,)"
                        R"("default_features":true,"target":null,"kind":"normal"}])",
                        old));
    files.Put("/index/tw/-c/tw-colors", indexLine("tw-colors", "2.0.0", "[]", old) +
                                            indexLine("tw-colors", "2.1.0", "[]", recent));
    registry->Route("GET", "/*", files.Handler());

    const std::string cfg = dir.Write(
        "proxy.yaml", fmt::format("listen: \"127.0.0.1:{0}\"\n"
                                  "base_url: \"http://127.0.0.1:{0}\"\n"
                                  "cache_metadata: true\n"
                                  "cooldown:\n  ecosystems:\n    cargo: \"7d\"\n"
                                  "upstream:\n  allow_loopback: true\n  cargo: \"{1}/index\"\n"
                                  "  cargo_download: \"{1}/dl/\"\n",
                                  port, registry->URL()));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << slurp(dir.path() / "stderr");
    auto blocks = testsupport::InstallPageBlocks(port, "cargo");
    ASSERT_TRUE(blocks) << blocks.error().Message();
    ASSERT_EQ(blocks->size(), 1u);
    cargoConfig = blocks->front();
    ASSERT_NE(cargoConfig.find(fmt::format("registry = \"sparse+http://127.0.0.1:{}/cargo/\"", port)), std::string::npos)
        << cargoConfig;

    dir.Write("app/Cargo.toml",
              "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
              "[dependencies]\ntw-greeter = \"1\"\n");
    dir.Write("app/src/main.rs", "fn main() { println!(\"{}\", tw_greeter::greet()); }\n");
  }

  void writeCrate(std::string_view name, std::string_view version, std::string_view deps, std::string_view lib) {
    const std::string root = fmt::format("crates/{}-{}", name, version);
    dir.Write(root + "/Cargo.toml",
              fmt::format("[package]\nname = \"{}\"\nversion = \"{}\"\nedition = \"2021\"\n\n{}", name, version, deps));
    dir.Write(root + "/src/lib.rs", lib);
    const std::string file = fmt::format("{}-{}.crate", name, version);
    ASSERT_EQ(dir.Run(fmt::format("tar -C crates -czf {} {}-{}", file, name, version)), 0);
    std::string bytes = slurp(dir.path() / file);
    ASSERT_FALSE(bytes.empty());
    checksums[file] = tw::base::SHA256Hex(bytes);
    files.Put(fmt::format("/dl/{}/{}", name, file), std::move(bytes), "application/gzip");
  }

  std::string indexLine(std::string_view name, std::string_view version, std::string_view deps,
                        std::string_view pubtime) {
    return fmt::format(
        R"({{"name":"{}","vers":"{}","deps":{},"cksum":"{}","features":{{}},"yanked":false,"v":2,"pubtime":"{}"}})"
        "\n",
        name, version, deps, checksums[fmt::format("{}-{}.crate", name, version)], pubtime);
  }

  // cargo fetch with a CARGO_HOME of its own that knows only the proxy,
  // configured with the install page's lines as shown.
  int cargoFetch(std::string_view home, std::string_view log) {
    dir.Write(std::string(home) + "/config.toml", cargoConfig + "\n\n[net]\noffline = false\nretry = 0\n");
    return dir.Run(fmt::format("cd app && env -u CARGO_REGISTRIES_CRATES_IO_PROTOCOL -u CARGO_HTTP_PROXY "
                               "CARGO_HOME={0}/{1} cargo fetch >../{2} 2>&1",
                               dir.path().string(), home, log));
  }

  TempDir dir;
  uint16_t port = freePort();
  std::optional<testsupport::Upstream> registry;
  testsupport::RegistryFiles files;
  std::map<std::string, std::string> checksums;
  testsupport::ProxyProcess proxy;
  std::string cargoConfig;
};

TEST_F(CargoFetch, FetchesThroughTheProxyAndAgainWithTheRegistryGone) {
  ASSERT_EQ(cargoFetch("home1", "fetch1.log"), 0) << dir.Read("fetch1.log") << slurp(dir.path() / "stderr");
  const std::string lock = dir.Read("app/Cargo.lock");
  EXPECT_NE(lock.find("name = \"tw-greeter\"\nversion = \"1.0.0\""), std::string::npos) << lock;
  // The cooling 2.1.0 was never offered: cargo took 2.0.0 with its checksum.
  EXPECT_NE(lock.find("name = \"tw-colors\"\nversion = \"2.0.0\""), std::string::npos) << lock;
  EXPECT_NE(lock.find(checksums["tw-colors-2.0.0.crate"]), std::string::npos) << lock;
  EXPECT_EQ(lock.find("2.1.0"), std::string::npos) << lock;
  int downloads = 0;
  for (const auto& req : registry->Requests()) {
    downloads += req.target.starts_with("/dl/");
    EXPECT_NE(req.target, "/dl/tw-colors/tw-colors-2.1.0.crate");
  }
  EXPECT_EQ(downloads, 2);

  registry.reset();  // the registry and its file host go away
  std::filesystem::remove(dir.path() / "app/Cargo.lock");

  ASSERT_EQ(cargoFetch("home2", "fetch2.log"), 0) << dir.Read("fetch2.log") << slurp(dir.path() / "stderr");
  EXPECT_NE(dir.Read("app/Cargo.lock").find("name = \"tw-colors\"\nversion = \"2.0.0\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "home2"));
}

}  // namespace
