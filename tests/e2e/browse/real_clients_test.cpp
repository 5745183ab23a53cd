// Archives cached by the real clients through the built program, then read
// through its browse and compare endpoints: two versions of an npm package
// installed by npm list without their "package/" directory, in listings and
// in the diff alike, and an sdist downloaded by pip below its single top
// directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "archives/archives.h"
#include "archives/diff.h"
#include "base/crypto.h"
#include "support/http_test_client.h"
#include "support/local_files.h"
#include "support/npm_registry.h"
#include "support/program.h"
#include "support/proxy_process.h"
#include "support/python_dists.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace {

namespace bj = boost::json;
using testsupport::slurp;

bool have(const char* tool) { return std::system(fmt::format("{} --version >/dev/null 2>&1", tool).c_str()) == 0; }

class ArchivesFromRealClients : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void startProxy(const std::string& upstreams) {
    std::string cfg = dir.Write("proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) +
                                                  "upstream:\n  allow_loopback: true\n" + upstreams);
    pid = testsupport::startProgram(TW_PROXY_BINARY, dir.path(), {"serve", "-config", cfg});
    ASSERT_GE(pid, 0);
    ASSERT_TRUE(testsupport::waitListening(pid, port)) << slurp(dir.path() / "stderr");
  }

  testsupport::RawResponse get(const std::string& target) {
    auto conn = testsupport::RawConn::Dial(port);
    EXPECT_TRUE(conn);
    if (!conn) return {};
    EXPECT_TRUE(conn->Send(testsupport::SimpleRequest("GET", target)));
    auto resp = conn->ReadResponse();
    EXPECT_TRUE(resp) << target;
    return resp ? *resp : testsupport::RawResponse{};
  }

  std::vector<std::string> listing(const std::string& target) {
    // The proxy records a fetched file once its body has gone to the
    // client, so the row may land just after the client is done.
    auto resp = get(target);
    for (int i = 0; i < 100 && resp.status == 404; i++) {
      ::usleep(50'000);
      resp = get(target);
    }
    EXPECT_EQ(resp.status, 200) << target << " " << resp.body << slurp(dir.path() / "stderr");
    std::vector<std::string> out;
    if (resp.status != 200) return out;
    bj::value v = bj::parse(resp.body);
    if (!v.is_object() || !v.as_object().contains("files")) {
      ADD_FAILURE() << target << ": " << resp.body;
      return out;
    }
    for (const auto& f : v.at("files").as_array()) {
      out.push_back(std::string(f.at("path").as_string()));
      EXPECT_EQ(f.as_object().contains("mod_time") ? f.at("mod_time").as_string().size() : 0u, 19u) << f;
    }
    return out;
  }

  tarnwick::testing::TempDir dir;
  uint16_t port = testsupport::freePort();
  pid_t pid = -1;
};

TEST_F(ArchivesFromRealClients, NPMInstallsTwoVersionsThatBrowseAndCompare) {
  if (!have("npm")) GTEST_SKIP() << "npm is not installed";
  testsupport::Upstream registry;
  testsupport::PublishNPM(registry, dir.path(), {{"@tw/app", "1.0.0", {}}, {"@tw/app", "1.1.0", {}}}, "1.1.0");
  startProxy(fmt::format("  npm: \"{}\"\n", registry.URL()));

  for (std::string version : {"1.0.0", "1.1.0"}) {
    std::filesystem::path project = dir.path() / ("project-" + version);
    std::filesystem::create_directories(project);
    std::ofstream(project / "package.json")
        << R"({"name":"consumer","version":"0.0.0","private":true,"dependencies":{"@tw/app":")" << version << "\"}}";
    std::ofstream(project / ".npmrc") << "";
    int rc = std::system(fmt::format(
        "cd '{0}' && env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy HOME='{0}' "
        "npm install --registry http://127.0.0.1:{1}/npm/ --cache '{0}/npm-cache' --userconfig '{0}/.npmrc' "
        "--no-audit --no-fund --fetch-retries=0 > '{0}/npm.log' 2>&1",
        project.string(), port).c_str());
    ASSERT_EQ(rc, 0) << slurp(project / "npm.log") << slurp(dir.path() / "stderr");
  }

  EXPECT_EQ(listing("/ui/api/browse/npm/@tw/app/1.0.0"), std::vector<std::string>{"package.json"});
  auto file = get("/ui/api/browse/npm/%40tw/app/1.1.0/file/package.json");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(file.body.find("\"1.1.0\""), std::string::npos) << file.body;

  // The compare body is the diff of the two tarballs as the client got them.
  auto resp = get("/ui/api/compare/npm/@tw/app/1.0.0/1.1.0");
  ASSERT_EQ(resp.status, 200) << resp.body;
  std::string oldTgz, newTgz;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() / "blobs")) {
    if (!e.is_regular_file()) continue;
    std::string bytes = slurp(e.path());
    if (bytes.find("1.0.0") == std::string::npos && bytes.size() > 2 && uint8_t(bytes[0]) == 0x1f) {
      auto r = tarnwick::archives::OpenBytes("x.tgz", bytes);
      if (!r) continue;
      auto pkg = (*r)->Extract("package/package.json");
      if (!pkg) continue;
      std::string text = tarnwick::base::ReadAll(**pkg).value_or("");
      (void)(*pkg)->Close();
      (text.find("\"1.0.0\"") != std::string::npos ? oldTgz : newTgz) = bytes;
    }
  }
  ASSERT_FALSE(oldTgz.empty() || newTgz.empty());
  auto oldR = tarnwick::archives::OpenBytesWithPrefix("a.tgz", oldTgz, "package/");
  auto newR = tarnwick::archives::OpenBytesWithPrefix("b.tgz", newTgz, "package/");
  ASSERT_TRUE(oldR && newR);
  auto want = tarnwick::diff::Compare(**oldR, **newR);
  ASSERT_TRUE(want);
  EXPECT_EQ(resp.body, tarnwick::diff::ToJSON(*want) + "\n");
  EXPECT_NE(resp.body.find("\"path\":\"package.json\",\"type\":\"modified\""), std::string::npos) << resp.body;
}

// An sdist made with tar and a wheel, fetched by pip download through the proxy from an index laid out
// as the public file host is.
TEST_F(ArchivesFromRealClients, PipDownloadsAnSdistAndAWheelThatBrowse) {
  const std::filesystem::path env = testsupport::PipEnvironment();
  if (env.empty()) GTEST_SKIP() << "python3 -m venv failed";
  dir.Write("src/tw_greeter-1.0/PKG-INFO", "Metadata-Version: 2.1\nName: tw-greeter\nVersion: 1.0\n");
  // A build backend of the standard library alone: pip download asks it
  // for the metadata and nothing more.
  dir.Write("src/tw_greeter-1.0/pyproject.toml",
            "[build-system]\nrequires = []\nbuild-backend = \"backend\"\nbackend-path = [\".\"]\n");
  dir.Write("src/tw_greeter-1.0/backend.py", R"PY(import os
def get_requires_for_build_wheel(config_settings=None):
    return []
def prepare_metadata_for_build_wheel(directory, config_settings=None):
    info = os.path.join(directory, "tw_greeter-1.0.dist-info")
    os.makedirs(info)
    with open(os.path.join(info, "METADATA"), "w") as f:
        f.write("Metadata-Version: 2.1\nName: tw-greeter\nVersion: 1.0\n")
    return "tw_greeter-1.0.dist-info"
)PY");
  dir.Write("src/tw_greeter-1.0/tw_greeter/__init__.py", "def greet():\n    return 'hello'\n");
  ASSERT_EQ(dir.Run("tar -C src -czf tw_greeter-1.0.tar.gz tw_greeter-1.0"), 0);
  dir.Write("make_wheel.py", testsupport::kMakeWheelScript);
  dir.Write("colors.py", "PRIMARY = 'red'\n");
  ASSERT_EQ(dir.Run("python3 make_wheel.py tw_colors-2.1-py3-none-any.whl tw_colors tw-colors 2.1 '' colors.py"), 0);
  const std::string sdist = slurp(dir.path() / "tw_greeter-1.0.tar.gz");
  const std::string wheel = slurp(dir.path() / "tw_colors-2.1-py3-none-any.whl");

  testsupport::Upstream index;
  auto page = [](const std::string& file, const std::string& bytes) {
    return testsupport::Reply{
        .status = 200,
        .body = fmt::format("<html><body><a href=\"/packages/4e/1f/{0}#sha256={1}\">{0}</a></body></html>", file,
                            tarnwick::base::SHA256Hex(bytes)),
        .headers = {{"Content-Type", "text/html"}}};
  };
  index.Route("GET", "/simple/tw-greeter/", page("tw_greeter-1.0.tar.gz", sdist));
  index.Route("GET", "/simple/tw-colors/", page("tw_colors-2.1-py3-none-any.whl", wheel));
  index.Route("GET", "/packages/4e/1f/tw_greeter-1.0.tar.gz", {.status = 200, .body = sdist});
  index.Route("GET", "/packages/4e/1f/tw_colors-2.1-py3-none-any.whl", {.status = 200, .body = wheel});
  startProxy(fmt::format("  pypi: \"{0}\"\n  pypi_download: \"{0}\"\n", index.URL()));

  int rc = dir.Run(fmt::format(
      "env -u PIP_FIND_LINKS -u PIP_INDEX_URL -u PIP_EXTRA_INDEX_URL -u PIP_NO_INDEX -u PIP_REQUIRE_VIRTUALENV "
      "PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1 "
      "'{0}/bin/python' -m pip download --no-deps --no-build-isolation --no-cache-dir -d downloads "
      "--index-url http://127.0.0.1:{1}/pypi/simple/ tw-greeter tw-colors >pip.log 2>&1",
      env.string(), port));
  ASSERT_EQ(rc, 0) << dir.Read("pip.log") << slurp(dir.path() / "stderr");

  // Both files came through the proxy, under the names their files carry.
  auto sdistRoot = listing("/ui/api/browse/pypi/tw_greeter/1.0");
  std::sort(sdistRoot.begin(), sdistRoot.end());
  EXPECT_EQ(sdistRoot, (std::vector<std::string>{"PKG-INFO", "backend.py", "pyproject.toml", "tw_greeter/"}));
  auto wheelRoot = listing("/ui/api/browse/pypi/tw_colors/2.1");
  std::sort(wheelRoot.begin(), wheelRoot.end());
  EXPECT_EQ(wheelRoot, (std::vector<std::string>{"tw_colors-2.1.dist-info/", "tw_colors/"}));
  auto py = get("/ui/api/browse/pypi/tw_greeter/1.0/file/tw_greeter/__init__.py");
  EXPECT_EQ(py.status, 200);
  EXPECT_EQ(py.body, "def greet():\n    return 'hello'\n");
}

}  // namespace
