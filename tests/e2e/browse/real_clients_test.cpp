// Archives cached by a real client through the built program, then read
// through its browse and compare endpoints: two versions of an npm package
// installed by npm list without their "package/" directory, in listings and
// in the diff alike.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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

}  // namespace
