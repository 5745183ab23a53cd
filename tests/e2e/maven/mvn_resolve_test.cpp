// The real mvn resolving through the built proxy: a loopback repository
// written here serves a parent POM, a BOM, jars (one with a classifier), a
// version range through maven-metadata.xml and checksum files beside every
// file; the one plugin lives only on the plugin-portal repository behind it.
// mvn's only mirror is the proxy, and it fails on any checksum mismatch, so
// the cooldown-filtered metadata must carry checksums of its own bytes. A
// second run, with the repositories gone and mvn's local repository empty,
// is served by the proxy alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "base/time.h"
#include "support/http_test_client.h"
#include "support/local_files.h"
#include "support/maven_repo.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"

using testsupport::freePort;
using testsupport::slurp;

namespace {

namespace fs = std::filesystem;
using tarnwick::base::Time;

// Each tool must run and exit 0: jarOf and pluginJar need jar, the plugin's mojo is compiled with
// javac, and the test drives mvn itself.
bool haveMaven() {
  return std::system("mvn -v >/dev/null 2>&1") == 0 && std::system("javac -version >/dev/null 2>&1") == 0 &&
         std::system("jar --version >/dev/null 2>&1") == 0;
}

// maven-metadata.xml's "yyyymmddHHMMSS" in UTC.
std::string lastUpdated(Time t) {
  // Keeps only the digits of the RFC 3339 text, so "YYYY-MM-DDTHH:MM:SS.fffZ" becomes
  // "YYYYMMDDHHMMSSfff"; substr(0, 14) then drops any fractional-second digits.
  std::string out;
  for (char c : tarnwick::base::FormatRFC3339(t)) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out.substr(0, 14);
}

// body is pasted verbatim just before </project>, so callers supply their own indentation and
// trailing newline; every POM made here has groupId com.tw.
std::string pom(std::string_view artifact, std::string_view version, std::string_view packaging,
                std::string_view body = "") {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0">
  <modelVersion>4.0.0</modelVersion>
  <groupId>com.tw</groupId>
  <artifactId>{}</artifactId>
  <version>{}</version>
  <packaging>{}</packaging>
{}</project>
)",
                     artifact, version, packaging, body);
}

// The call order is publish(), then startProxy(), then resolve() any number of times. central and
// portal are the two upstream repositories. The proxy is a forked child whose pid TearDown reaps.
class MavenResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips before either repository is created, so a skipped test never starts a server.
    if (!haveMaven()) GTEST_SKIP() << "mvn, javac or jar is not installed";
    central = std::make_unique<testsupport::MavenRepo>();
    portal = std::make_unique<testsupport::MavenRepo>();
  }

  // pid stays -1 when the test was skipped or never reached startProxy, so only a forked proxy is
  // signalled; waitpid reaps it so no child outlives the test.
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // A failing command is only a non-fatal expectation, so callers go on and may slurp a file that
  // was never written.
  void run(const std::string& cmd) { EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  // A jar holding one text file, made by the JDK's jar tool.
  std::string jarOf(std::string_view name, std::string_view text) {
    // Each name gets its own source directory so two jars never share content.txt; -C makes
    // content.txt the jar's single root entry.
    fs::path src = dir.path() / "jars" / name;
    fs::create_directories(src);
    std::ofstream(src / "content.txt") << text;
    fs::path out = dir.path() / "jars" / (std::string(name) + ".jar");
    run(fmt::format("jar cf '{}' -C '{}' content.txt", out.string(), src.string()));
    return slurp(out);
  }

  // A plugin whose one goal needs the project's dependencies resolved.
  std::string pluginJar() {
    fs::path src = dir.path() / "plugin";
    // classes/META-INF/maven/plugin.xml is written by hand, so the jar carries a ready descriptor
    // and no plugin tooling is needed to build it; requiresDependencyResolution makes mvn resolve
    // the project's dependencies before the goal runs.
    fs::create_directories(src / "com" / "tw");
    fs::create_directories(src / "classes" / "META-INF" / "maven");
    std::ofstream(src / "com" / "tw" / "ListMojo.java") << R"(package com.tw;
public class ListMojo extends org.apache.maven.plugin.AbstractMojo {
  public void execute() { getLog().info("tw-plugin ran"); }
}
)";
    std::ofstream(src / "classes" / "META-INF" / "maven" / "plugin.xml") << R"(<plugin>
  <name>tw plugin</name>
  <groupId>com.tw</groupId>
  <artifactId>tw-maven-plugin</artifactId>
  <version>1.0</version>
  <goalPrefix>tw</goalPrefix>
  <mojos>
    <mojo>
      <goal>list</goal>
      <requiresDependencyResolution>test</requiresDependencyResolution>
      <implementation>com.tw.ListMojo</implementation>
      <language>java</language>
      <instantiationStrategy>per-lookup</instantiationStrategy>
      <executionStrategy>once-per-session</executionStrategy>
      <threadSafe>true</threadSafe>
      <parameters/>
    </mojo>
  </mojos>
  <dependencies/>
</plugin>
)";
    // javac's errors go to /dev/null, so a failed compile shows only as run's failed expectation
    // and a missing jar.
    run(fmt::format("cd '{0}' && javac -nowarn --release 8 -cp /usr/share/maven/lib/maven-plugin-api-3.x.jar "
                    "-d classes com/tw/ListMojo.java 2>/dev/null && jar cf tw-maven-plugin-1.0.jar -C classes .",
                    src.string()));
    return slurp(src / "tw-maven-plugin-1.0.jar");
  }

  void publish() {
    // With the proxy's 72h cooldown, old (400 days back) is well past it and fresh (one hour back)
    // is inside it.
    const Time old = tarnwick::base::Now() - tarnwick::base::Hour * 24 * 400;
    const Time fresh = tarnwick::base::Now() - tarnwick::base::Hour;
    auto put = [](testsupport::MavenRepo& repo, std::string_view artifact, std::string_view version,
                  std::string_view file, std::string bytes, Time t) {
      repo.Put(fmt::format("com/tw/{}/{}/{}", artifact, version, file), std::move(bytes), t);
    };
    put(*central, "parent", "1.0", "parent-1.0.pom", pom("parent", "1.0", "pom"), old);
    put(*central, "bom", "1.0", "bom-1.0.pom",
        pom("bom", "1.0", "pom",
            "  <dependencyManagement><dependencies>\n"
            "    <dependency><groupId>com.tw</groupId><artifactId>native</artifactId><version>1.0</version>"
            "<classifier>linux</classifier></dependency>\n"
            "  </dependencies></dependencyManagement>\n"),
        old);
    for (std::string_view v : {"1.0", "1.5"}) {
      // lib 1.0 is old and lib 1.5 fresh; both POMs name parent 1.0, so resolving either one also
      // pulls the parent POM.
      const Time t = v == "1.0" ? old : fresh;
      std::string parent =
          "  <parent><groupId>com.tw</groupId><artifactId>parent</artifactId><version>1.0</version></parent>\n";
      put(*central, "lib", v, fmt::format("lib-{}.pom", v), pom("lib", v, "jar", parent), t);
      put(*central, "lib", v, fmt::format("lib-{}.jar", v), jarOf(fmt::format("lib-{}", v), v), t);
    }
    // 1.5 is listed, newest and the release, but younger than the cooldown.
    central->Put("com/tw/lib/maven-metadata.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<metadata>
  <groupId>com.tw</groupId>
  <artifactId>lib</artifactId>
  <versioning>
    <latest>1.5</latest>
    <release>1.5</release>
    <versions>
      <version>1.0</version>
      <version>1.5</version>
    </versions>
    <lastUpdated>)" + lastUpdated(fresh) + R"(</lastUpdated>
  </versioning>
</metadata>
)",
                 fresh);
    // The project asks for native with no version; 1.0 comes from the BOM's dependencyManagement,
    // and the classifier makes the file name native-1.0-linux.jar.
    put(*central, "native", "1.0", "native-1.0.pom", pom("native", "1.0", "jar"), old);
    put(*central, "native", "1.0", "native-1.0-linux.jar", jarOf("native-linux", "linux"), old);
    // The plugin is put only on portal, so it can reach mvn only through the proxy's second
    // upstream.
    put(*portal, "tw-maven-plugin", "1.0", "tw-maven-plugin-1.0.pom", pom("tw-maven-plugin", "1.0", "maven-plugin"),
        old);
    put(*portal, "tw-maven-plugin", "1.0", "tw-maven-plugin-1.0.jar", pluginJar(), old);
    // mvn adds this to every plugin that does not depend on it itself.
    const std::string plexus = "org/codehaus/plexus/plexus-utils/1.1/plexus-utils-1.1";
    central->Put(plexus + ".pom",
                 "<project><modelVersion>4.0.0</modelVersion><groupId>org.codehaus.plexus</groupId>"
                 "<artifactId>plexus-utils</artifactId><version>1.1</version></project>\n",
                 old);
    central->Put(plexus + ".jar", jarOf("plexus-utils", "utils"), old);
  }

  // The maven upstream is central and the plugin-portal upstream is portal; the 72h default
  // cooldown is what keeps lib 1.5 out of the version range.
  void startProxy() {
    std::string cfg = dir.Write("proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) + fmt::format(R"(upstream:
  maven: "{0}"
  gradle_plugin_portal: "{1}"
  allow_loopback: true
cooldown:
  default: "72h"
)",
                                                          central->URL(), portal->URL()));
    pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, stderr goes to proxy.log before exec; _exit(127) ends a failed exec without
    // running the parent's exit handlers.
    if (pid == 0) {
      std::string err = (dir.path() / "proxy.log").string();
      FILE* f = std::freopen(err.c_str(), "w", stderr);
      (void)f;
      ::execl(TW_PROXY_BINARY, TW_PROXY_BINARY, "serve", "-config", cfg.c_str(), nullptr);
      ::_exit(127);
    }
    // Returns once a TCP connect succeeds; if waitpid reports the child has exited, the assertion
    // fails with its log; otherwise it sleeps 10 ms and retries.
    for (;;) {
      if (auto c = testsupport::RawConn::Dial(port)) return;
      int st = 0;
      ASSERT_NE(::waitpid(pid, &st, WNOHANG), pid) << slurp(dir.path() / "proxy.log");
      ::usleep(10'000);
    }
  }

  // mvn validate of a project with an empty local repository; the proxy is
  // its only mirror and any checksum mismatch fails the build (-C).
  int resolve(std::string_view runName) {
    // Each run has its own project directory, so the offline run's local repository and log start
    // empty.
    fs::path project = dir.path() / fmt::format("project-{}", runName);
    fs::create_directories(project);
    // mirrorOf * sends every repository request, plugin repositories included, to the proxy's
    // /maven/ path.
    std::ofstream(project / "settings.xml") << fmt::format(R"(<settings>
  <mirrors>
    <mirror><id>tw</id><url>http://127.0.0.1:{}/maven/</url><mirrorOf>*</mirrorOf></mirror>
  </mirrors>
</settings>
)",
                                                           port);
    std::ofstream(project / "pom.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0">
  <modelVersion>4.0.0</modelVersion>
  <groupId>com.tw.consumer</groupId>
  <artifactId>app</artifactId>
  <version>0.0.1</version>
  <packaging>pom</packaging>
  <dependencyManagement><dependencies>
    <dependency><groupId>com.tw</groupId><artifactId>bom</artifactId><version>1.0</version>
      <type>pom</type><scope>import</scope></dependency>
  </dependencies></dependencyManagement>
  <dependencies>
    <dependency><groupId>com.tw</groupId><artifactId>lib</artifactId><version>[1.0,2.0)</version></dependency>
    <dependency><groupId>com.tw</groupId><artifactId>native</artifactId><classifier>linux</classifier></dependency>
  </dependencies>
  <build><plugins><plugin>
    <groupId>com.tw</groupId><artifactId>tw-maven-plugin</artifactId><version>1.0</version>
    <executions><execution><phase>validate</phase><goals><goal>list</goal></goals></execution></executions>
  </plugin></plugins></build>
</project>
)";
    lastRepo = project / "m2";
    // Proxy variables and MAVEN_OPTS are removed from mvn's environment; -B is batch mode, -C
    // fails on checksum mismatch, and -s uses this settings file.
    std::string cmd = fmt::format(
        "cd '{0}' && env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy -u MAVEN_OPTS HOME='{0}' "
        "mvn -B -C -s settings.xml -Dmaven.repo.local='{1}' validate > mvn.log 2>&1",
        project.string(), lastRepo.string());
    // rc is std::system's raw wait status, not the exit code; callers only compare it with 0.
    int rc = std::system(cmd.c_str());
    lastLog = slurp(project / "mvn.log");
    return rc;
  }

  // Relative to the repository of the most recent resolve() call.
  bool inLocalRepo(std::string_view path) const { return fs::exists(lastRepo / path); }

  tarnwick::testing::TempDir dir;
  std::unique_ptr<testsupport::MavenRepo> central, portal;
  uint16_t port = freePort();
  pid_t pid = -1;
  std::string lastLog;
  fs::path lastRepo;
};

// The online run fills the proxy's cache; after both repositories are destroyed, a second project
// with an empty local repository must resolve from that cache alone.
TEST_F(MavenResolve, ResolvesTheTreeThroughTheProxyAndAgainFromItsCacheAlone) {
  publish();
  startProxy();

  ASSERT_EQ(resolve("online"), 0) << lastLog << slurp(dir.path() / "proxy.log");
  EXPECT_NE(lastLog.find("tw-plugin ran"), std::string::npos) << lastLog;
  for (std::string_view f : {"com/tw/lib/1.0/lib-1.0.jar", "com/tw/parent/1.0/parent-1.0.pom",
                             "com/tw/bom/1.0/bom-1.0.pom", "com/tw/native/1.0/native-1.0-linux.jar",
                             "com/tw/tw-maven-plugin/1.0/tw-maven-plugin-1.0.jar"}) {
    EXPECT_TRUE(inLocalRepo(f)) << f;
  }
  // The range [1.0,2.0) would select 1.5 if the metadata listed it, so its absence shows the proxy
  // served filtered metadata.
  EXPECT_FALSE(inLocalRepo("com/tw/lib/1.5/lib-1.5.jar")) << "the cooldown hides 1.5 from the range";
  EXPECT_EQ(central->Gets("com/tw/lib/1.5/lib-1.5.jar"), 0);
  EXPECT_EQ(central->Gets("com/tw/lib/1.0/lib-1.0.jar"), 1);
  EXPECT_EQ(portal->Gets("com/tw/tw-maven-plugin/1.0/tw-maven-plugin-1.0.jar"), 1);
  // lib was answered by central, so the proxy never asked portal for it.
  EXPECT_EQ(portal->Gets("com/tw/lib/1.0/lib-1.0.jar"), 0);

  // Destroying the repositories takes both upstreams away before the offline run.
  central.reset();
  portal.reset();
  ASSERT_EQ(resolve("offline"), 0) << lastLog << slurp(dir.path() / "proxy.log");
  EXPECT_TRUE(inLocalRepo("com/tw/lib/1.0/lib-1.0.jar"));
  EXPECT_TRUE(inLocalRepo("com/tw/native/1.0/native-1.0-linux.jar"));
  EXPECT_NE(lastLog.find("tw-plugin ran"), std::string::npos) << lastLog;
}

}  // namespace
