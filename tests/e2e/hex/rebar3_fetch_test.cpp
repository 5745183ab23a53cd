// The real rebar3 (Debian's) fetching and building a package with a
// dependency through the built proxy, its hexpm repository pointed at the
// proxy, from a loopback Hex repository whose documents are signed with a
// throw-away key and whose tarballs come from a CDN host. Without a
// cooldown rebar3 verifies the repository's signatures; under a cooldown
// (which rebuilds documents that withhold a release, and so cannot keep
// the signature) verification is off and rebar3 resolves the older
// release. A second fetch starts from nothing with the repository gone.
#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>

#include "base/time.h"
#include "support/hex_repo.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"

namespace {

using tarnwick::testing::TempDir;
using testsupport::freePort;
using testsupport::slurp;

namespace tw = tarnwick;

class Rebar3Fetch : public ::testing::TestWithParam<bool> {
 protected:
  bool cooling() const { return GetParam(); }

  void SetUp() override {
    if (dir.Run("command -v rebar3 >/dev/null") != 0) {
      GTEST_SKIP() << "rebar3 is not installed (scripts/setup installs it)";
    }
    const std::string old = tw::base::FormatRFC3339(tw::base::Now() - tw::base::Hour * 24 * 30);
    const std::string recent = tw::base::FormatRFC3339(tw::base::Now() - tw::base::Hour);
    repo.emplace();
    repo->Add({"tw_greeter", {{"1.0.0", old, {{"tw_colors", "~> 2.0"}}}}});
    repo->Add({"tw_colors", {{"2.0.0", old, {}}, {"2.1.0", recent, {}}}});

    const std::string cfg = dir.Write(
        "proxy.yaml",
        fmt::format("listen: \"127.0.0.1:{0}\"\n"
                    "base_url: \"http://127.0.0.1:{0}\"\n"
                    "cache_metadata: true\n"
                    "access_log:\n  path: \"access.log\"\n{3}"
                    "upstream:\n  allow_loopback: true\n  hex: \"{1}\"\n  hex_api: \"{2}\"\n",
                    port, repo->URL(), repo->APIURL(),
                    cooling() ? "cooldown:\n  ecosystems:\n    hex: \"3d\"\n" : ""));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << slurp(dir.path() / "stderr");
  }

  // rebar3 compile of an application depending on tw_greeter, with
  // rebar3's caches under home. The Erlang VMs do not spin while idle: a
  // spinning scheduler takes a core from the proxy and the other tests, and
  // on a busy machine tripled the time of this test.
  int compile(std::string_view app, std::string_view home, std::string_view log) {
    std::string key = repo ? repo->PublicKey() : publicKey;
    publicKey = key;
    dir.Write(std::string(app) + "/rebar.config", "{deps, [{tw_greeter, \"~> 1.0\"}]}.\n");
    dir.Write(std::string(app) + "/src/" + std::string(app) + ".app.src",
              "{application, " + std::string(app) +
                  ", [{vsn, \"0.1.0\"}, {applications, [kernel, stdlib, tw_greeter]}]}.\n");
    dir.Write(std::string(home) + "/.config/rebar3/rebar.config",
              fmt::format("{{hex, [{{repos, [#{{name => <<\"hexpm\">>, "
                          "repo_public_key => <<\"{}\">>, repo_verify => {}}}]}}]}}.\n",
                          key, cooling() ? "false" : "true"));
    return dir.Run(fmt::format("cd {0} && export ERL_FLAGS='+sbwt none +sbwtdcpu none +sbwtdio none' && "
                               "HOME={1}/{2} REBAR_CACHE_DIR={1}/{2}/.cache/rebar3 HEX_CDN=http://127.0.0.1:{4}/hex "
                               "rebar3 compile >../{3} 2>&1 && "
                               "erl -noshell -pa _build/default/lib/*/ebin "
                               "-eval 'io:format(\"colors ~s~n\", [tw_colors:version()]), halt().' >>../{3} 2>&1",
                               app, dir.path().string(), home, log, port));
  }

  TempDir dir;
  uint16_t port = freePort();
  std::optional<testsupport::HexRepo> repo;
  std::string publicKey;
  testsupport::ProxyProcess proxy;
};

TEST_P(Rebar3Fetch, FetchesThroughTheProxyAndAgainWithTheRepositoryGone) {
  const std::string colors = cooling() ? "2.0.0" : "2.1.0";
  ASSERT_EQ(compile("app1", "home1", "fetch1.log"), 0) << dir.Read("fetch1.log") << slurp(dir.path() / "stderr") << dir.Read("access.log");
  EXPECT_NE(dir.Read("fetch1.log").find("colors " + colors), std::string::npos) << dir.Read("fetch1.log");
  const std::string lock = dir.Read("app1/rebar.lock");
  EXPECT_NE(lock.find("{<<\"tw_colors\">>,{pkg,<<\"tw_colors\">>,<<\"" + colors + "\">>}"), std::string::npos)
      << lock;
  EXPECT_EQ(repo->CDNHits("/tarballs/tw_colors-2.1.0.tar"), cooling() ? 0 : 1);
  EXPECT_EQ(repo->CDNHits("/tarballs/tw_greeter-1.0.0.tar"), 1);

  repo.reset();  // the repository, its API and its CDN go away

  ASSERT_EQ(compile("app2", "home2", "fetch2.log"), 0) << dir.Read("fetch2.log") << slurp(dir.path() / "stderr");
  EXPECT_NE(dir.Read("fetch2.log").find("colors " + colors), std::string::npos) << dir.Read("fetch2.log");
}

INSTANTIATE_TEST_SUITE_P(, Rebar3Fetch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "UnderHexCooldown" : "WithoutCooldown"; });

}  // namespace
