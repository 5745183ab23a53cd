// The real npm client installing through the built program: a loopback
// registry that negotiates as the public one does (the abbreviated document
// for the install Accept) serves packuments and tarballs made here with tar
// and gzip; the proxy runs with a release cooldown, without one, or with
// full metadata asked for, and a second install, with the registry gone and
// npm's own cache empty, is served by the proxy alone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time.h"
#include "support/http_test_client.h"
#include "support/temp_dir.h"
#include "support/local_files.h"
#include "support/npm_registry.h"
#include "support/proxy_process.h"
#include "support/upstream.h"

using testsupport::freePort;
using testsupport::slurp;

namespace {

namespace bj = boost::json;
using tarnwick::base::HashAlgorithm;

bool haveNPM() { return std::system("npm --version >/dev/null 2>&1") == 0; }

using Release = testsupport::NPMRelease;

// What the proxy is configured with: a cooldown (it then asks for the full
// document), nothing (it asks with npm's install Accept), or full metadata.
enum class Setup { Cooldown, Plain, FullMetadata };

class NPMInstall : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    if (!haveNPM()) GTEST_SKIP() << "npm is not installed";
    registry = std::make_unique<testsupport::Upstream>();
  }

  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void publish(const std::vector<Release>& releases, std::string_view latest) {
    testsupport::PublishNPM(*registry, dir.path(), releases, latest);
  }

  void startProxy() {
    const bool cooling = GetParam() == Setup::Cooldown, full = GetParam() == Setup::FullMetadata;
    std::string cfg = dir.Write("proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) + fmt::format(R"(upstream:
  npm: "{0}"
  allow_loopback: true
{1}{2}{3})",
                                                          registry->URL(),
                                                          full ? "  npm_full_metadata: true\n" : "",
                                                          cooling ? "cooldown:\n  default: \"72h\"\n" : "", extraConfig));
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string err = (dir.path() / "proxy.log").string();
      FILE* f = std::freopen(err.c_str(), "w", stderr);
      (void)f;
      ::execl(TW_PROXY_BINARY, TW_PROXY_BINARY, "serve", "-config", cfg.c_str(), nullptr);
      ::_exit(127);
    }
    for (;;) {
      if (auto c = testsupport::RawConn::Dial(port)) return;
      int st = 0;
      ASSERT_NE(::waitpid(pid, &st, WNOHANG), pid) << slurp(dir.path() / "proxy.log");
      ::usleep(10'000);
    }
  }

  // npm install in a fresh project with a fresh npm cache; loopback only.
  int install(std::string_view run) {
    std::filesystem::path project = dir.path() / fmt::format("project-{}", run);
    std::filesystem::create_directories(project);
    std::ofstream(project / "package.json")
        << R"({"name":"consumer","version":"0.0.0","private":true,"dependencies":{)" << dependency << "}}";
    std::ofstream(project / ".npmrc") << "";
    std::string cmd = fmt::format(
        "cd '{0}' && env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy HOME='{0}' "
        "npm install --registry http://127.0.0.1:{1}/npm/ --cache '{0}/npm-cache' --userconfig '{0}/.npmrc' "
        "--no-audit --no-fund --fetch-retries=0 --loglevel=http > '{0}/npm.log' 2>&1",
        project.string(), port);
    int rc = std::system(cmd.c_str());
    lastLog = slurp(project / "npm.log");
    lastProject = project;
    return rc;
  }

  std::string installedVersion(std::string_view pkg) {
    std::string manifest = slurp(lastProject / "node_modules" / pkg / "package.json");
    if (manifest.empty()) return {};
    return std::string(bj::parse(manifest).as_object().at("version").as_string());
  }

  std::string extraConfig;  // top-level settings added to the configuration
  std::string dependency = R"("@tw/app":"^1.0.0")";
  tarnwick::testing::TempDir dir;
  std::unique_ptr<testsupport::Upstream> registry;
  uint16_t port = freePort();
  pid_t pid = -1;
  std::string lastLog;
  std::filesystem::path lastProject;
};

INSTANTIATE_TEST_SUITE_P(Configured, NPMInstall,
                         ::testing::Values(Setup::Cooldown, Setup::Plain, Setup::FullMetadata),
                         [](const ::testing::TestParamInfo<Setup>& info) -> std::string {
                           switch (info.param) {
                             case Setup::Cooldown: return "Cooldown";
                             case Setup::Plain: return "Plain";
                             case Setup::FullMetadata: return "FullMetadata";
                           }
                           return "";
                         });

TEST_P(NPMInstall, InstallsThroughTheProxyAndAgainFromItsCacheAlone) {
  const std::string old = "2020-01-01T00:00:00.000Z";
  const std::string fresh = tarnwick::base::FormatRFC3339(tarnwick::base::Now());
  publish({{"@tw/app", "1.0.0", {{"tw-left", "^1.0.0"}}, old}}, "1.0.0");
  // 1.1.0 is the newest and "latest", but younger than the cooldown.
  publish({{"tw-left", "1.0.0", {{"tw-right", "^2.0.0"}}, old}, {"tw-left", "1.1.0", {}, fresh}}, "1.1.0");
  publish({{"tw-right", "2.0.0", {}, old}}, "2.0.0");
  startProxy();

  const bool cooling = GetParam() == Setup::Cooldown;
  // Without the cooldown, 1.1.0 is installed; it depends on nothing.
  const std::string left = cooling ? "1.0.0" : "1.1.0";
  const std::string right = cooling ? "2.0.0" : "";
  ASSERT_EQ(install("cold"), 0) << lastLog << slurp(dir.path() / "proxy.log");
  EXPECT_EQ(installedVersion("@tw/app"), "1.0.0");
  EXPECT_EQ(installedVersion("tw-left"), left);
  EXPECT_EQ(installedVersion("tw-right"), right);
  EXPECT_EQ(registry->Hits("GET", "/tw-left/-/tw-left-1.1.0.tgz"), cooling ? 0 : 1);
  EXPECT_EQ(registry->Hits("GET", "/tw-left/-/tw-left-1.0.0.tgz"), cooling ? 1 : 0);
  // The registry was asked in the form the configuration calls for.
  const std::string accept = GetParam() == Setup::Plain
                                 ? "application/vnd.npm.install-v1+json;q=1.0, application/json;q=0.8"
                                 : "application/json";
  for (const auto& seen : registry->Requests()) {
    if (seen.target.find("/-/") == std::string::npos) {
      EXPECT_EQ(seen.header.Get("Accept"), accept) << seen.target;
    }
  }
  // Every link npm followed pointed back at the proxy.
  std::string lock = slurp(lastProject / "package-lock.json");
  EXPECT_NE(lock.find(fmt::format("http://127.0.0.1:{}/npm/@tw%2Fapp/-/app-1.0.0.tgz", port)), std::string::npos)
      << lock;
  EXPECT_EQ(lock.find(registry->URL()), std::string::npos) << lock;

  registry.reset();
  ASSERT_EQ(install("offline"), 0) << lastLog << slurp(dir.path() / "proxy.log");
  EXPECT_EQ(installedVersion("@tw/app"), "1.0.0");
  EXPECT_EQ(installedVersion("tw-left"), left);
  EXPECT_EQ(installedVersion("tw-right"), right);
}

// A registry that takes connections and requests and then never answers,
// keep-alive connections included, while every packument is cached but
// expired: each document is answered from its stored copy after a short
// wait for the first and none for the rest, so the install goes on instead
// of waiting out one time-out per document, and the log says so once.
class NPMHangingRegistry : public NPMInstall {};

INSTANTIATE_TEST_SUITE_P(, NPMHangingRegistry, ::testing::Values(Setup::Plain), [](const auto&) { return "Plain"; });

TEST_P(NPMHangingRegistry, InstallsFromStoredCopiesQuicklyAndQuietly) {
  // A chain: npm learns of each package only from the one before it, so it
  // asks for the packuments one after another.
  constexpr int kChain = 10;
  auto name = [](int i) { return fmt::format("tw-chain-{}", i); };
  for (int i = 0; i < kChain; ++i) {
    bj::object deps;
    if (i + 1 < kChain) deps[name(i + 1)] = "^1.0.0";
    publish({{name(i), "1.0.0", deps}}, "1.0.0");
  }
  dependency = fmt::format(R"("{}":"^1.0.0")", name(0));
  extraConfig = "metadata_ttl: 1s\n";
  startProxy();
  ASSERT_EQ(install("warm"), 0) << lastLog << slurp(dir.path() / "proxy.log");
  const size_t logBefore = slurp(dir.path() / "proxy.log").size();

  for (int i = 0; i < kChain; ++i) {
    for (std::string path : {"/" + name(i), fmt::format("/{0}/-/{0}-1.0.0.tgz", name(i))}) {
      registry->Route("GET", path, testsupport::Reply{.body = "{}", .delay = std::chrono::minutes(10)});
    }
  }
  ::usleep(1'100'000);  // every stored packument is now past its TTL

  ASSERT_EQ(install("hanging"), 0) << lastLog << slurp(dir.path() / "proxy.log");
  for (int i = 0; i < kChain; ++i) EXPECT_EQ(installedVersion(name(i)), "1.0.0") << name(i);
  EXPECT_GE(registry->Hits("GET", "/" + name(0)), 2) << "the stored copy was served without asking the registry";

  // Counted by the proxy's own request log, not by the install's length,
  // which on a busy machine is mostly npm's own work: a request that waited
  // for the registry took the whole wait for it (3 s), and only the first
  // may have.
  const std::string log = slurp(dir.path() / "proxy.log").substr(logBefore);
  int loud = 0, waited = 0, answered = 0;
  for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string_view line(log.data() + at, nl - at);
    if (line.find("level=WARN") != line.npos || line.find("level=ERROR") != line.npos ||
        line.find(R"("level":"WARN")") != line.npos || line.find(R"("level":"ERROR")") != line.npos) {
      ++loud;
    }
    const size_t d = line.find(" duration=");
    if (line.find("msg=request ") == line.npos || line.find(" path=/npm/tw-chain-") == line.npos || d == line.npos) {
      continue;
    }
    std::string_view text = line.substr(d + 10);
    auto took = tarnwick::base::ParseDuration(text.substr(0, text.find(' ')));
    ASSERT_TRUE(took) << line;
    ++answered;
    if (*took >= std::chrono::seconds(3)) ++waited;
  }
  EXPECT_LE(loud, 10) << log;
  EXPECT_GE(answered, 2 * kChain) << log;
  EXPECT_LE(waited, 1) << log;
}

}  // namespace
