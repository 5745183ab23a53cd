// The real gradle using the built proxy as its remote HTTP build cache: a
// first build finds no entry and uploads its compile output, a clean build
// takes that output back from the cache instead of compiling. With the
// cache left read-only (the default) gradle still builds, its upload is
// refused and nothing is stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "support/http_test_client.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"

using testsupport::freePort;
using testsupport::slurp;

namespace {

namespace fs = std::filesystem;

bool haveGradle() {
  static const bool have = std::system("gradle --version >/dev/null 2>&1") == 0;
  return have;
}

// One Gradle home, beside the test program, for every build: a fresh one
// costs each build the generation of Gradle's own jars and the compilation
// of the build scripts. It holds no build output (the local build cache is
// off), so no build takes anything from another through it.
fs::path gradleHome() { return testsupport::PreparedDir("gradle-home", "true"); }

class GradleBuildCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveGradle()) GTEST_SKIP() << "gradle is not installed";
    fs::create_directories(project / "src/main/java/tw");
    std::ofstream(project / "settings.gradle") << fmt::format(R"(rootProject.name = 'twcache'
buildCache {{
  local {{ enabled = false }}
  remote(HttpBuildCache) {{ url = 'http://127.0.0.1:{}/gradle/'; push = true }}
}}
)",
                                                              port);
    std::ofstream(project / "build.gradle") << "apply plugin: 'java'\n";
    std::ofstream(project / "src/main/java/tw/Hello.java")
        << "package tw;\npublic class Hello { public static void main(String[] a) { System.out.println(\"hi\"); } }\n";
  }

  void startProxy(bool readOnly) {
    std::string cfg = testsupport::proxyConfigHead(port, dir.path());
    if (!readOnly) cfg += "gradle:\n  build_cache:\n    read_only: false\n";
    std::ofstream(dir.path() / "proxy.yaml") << cfg;
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", "proxy.yaml"}))
        << slurp(dir.path() / "stderr");
  }

  // One gradle build without a daemon; its output is kept in lastLog.
  int build(std::string_view tasks) {
    const std::string cmd = fmt::format(
        "cd '{0}' && env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy -u JAVA_OPTS -u GRADLE_OPTS "
        "GRADLE_USER_HOME='{1}' gradle --no-daemon --console=plain --build-cache {2} > gradle.log 2>&1",
        project.string(), gradleHome().string(), tasks);
    const int rc = std::system(cmd.c_str());
    lastLog = slurp(project / "gradle.log");
    return rc;
  }

  size_t storedEntries() const {
    const fs::path entries = dir.path() / "blobs" / "_gradle" / "http-build-cache";
    if (!fs::exists(entries)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(entries), fs::directory_iterator()));
  }

  tarnwick::testing::TempDir dir;
  fs::path project = dir.path() / "project";
  uint16_t port = freePort();
  testsupport::ProxyProcess proxy;
  std::string lastLog;
};

TEST_F(GradleBuildCache, AnUploadedOutputIsTakenBackByACleanBuild) {
  startProxy(/*readOnly=*/false);
  ASSERT_EQ(build("compileJava"), 0) << lastLog;
  EXPECT_EQ(storedEntries(), 1u) << lastLog << slurp(dir.path() / "stderr");

  ASSERT_EQ(build("clean compileJava"), 0) << lastLog;
  EXPECT_NE(lastLog.find(":compileJava FROM-CACHE"), std::string::npos) << lastLog;
  EXPECT_TRUE(fs::exists(project / "build/classes/java/main/tw/Hello.class"));
}

TEST_F(GradleBuildCache, AReadOnlyCacheLetsTheBuildPassAndKeepsNothing) {
  startProxy(/*readOnly=*/true);
  ASSERT_EQ(build("compileJava"), 0) << lastLog;
  EXPECT_EQ(lastLog.find("FROM-CACHE"), std::string::npos) << lastLog;
  EXPECT_EQ(storedEntries(), 0u);
  EXPECT_NE(slurp(dir.path() / "stderr").find("status=405"), std::string::npos) << "the upload was refused";
}

}  // namespace
