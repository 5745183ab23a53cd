// The real Composer client installing through the built program: a
// loopback repository serves minified p2 documents (with their ~dev
// companions, Last-Modified and 304s, 404 for unknown packages) and zip
// archives made here; the proxy runs with a release cooldown; a package
// pushed to the proxy installs beside them; and a second install, with the
// repository gone and Composer's cache empty, is served by the proxy alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/time.h"
#include "support/http_test_client.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

using testsupport::freePort;
using testsupport::slurp;

namespace {

namespace bj = boost::json;

bool haveComposer() { return std::system("composer --version >/dev/null 2>&1 && php -v >/dev/null 2>&1") == 0; }

struct Release {
  std::string name, version;
  bj::object require;
  std::string time;  // as the repository writes it
  bool shasum = true;
};

class ComposerInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveComposer()) GTEST_SKIP() << "composer or php is not installed";
    repo = std::make_unique<testsupport::Upstream>();
    repo->Route("GET", "/packages.json",
                {.status = 200,
                 .body = R"({"packages":[],"metadata-url":"/p2/%package%.json","notify-batch":"/downloads/"})",
                 .headers = {{"Content-Type", "application/json"}}});
    // Download notifications go straight to the repository's site.
    repo->Route("POST", "/downloads/",
                {.status = 200, .body = R"({"status":"success"})", .headers = {{"Content-Type", "application/json"}}});
  }

  // A zip of the package's composer.json and one source file.
  std::string zip(std::string_view name, std::string_view version, const bj::object& require) {
    std::filesystem::path src = dir.path() / "src" / fmt::format("{}-{}", name, version);
    std::filesystem::create_directories(src / "pkg" / "src");
    std::ofstream(src / "pkg" / "composer.json")
        << bj::serialize(bj::object{{"name", name}, {"version", version}, {"require", require}});
    std::ofstream(src / "pkg" / "src" / "Lib.php") << "<?php\n// " << name << " " << version << "\n";
    std::string cmd = fmt::format("cd '{}' && zip -qr ../out.zip .", (src / "pkg").string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return slurp(src / "out.zip");
  }

  // The package's p2 document, newest first, minified as the repository
  // sends it: each version lists only what differs from the one before.
  void publish(const std::vector<Release>& releases) {
    const std::string& name = releases.front().name;
    std::string list;
    bj::object prev;
    for (const Release& r : releases) {
      std::string bytes = zip(r.name, r.version, r.require);
      std::string path = fmt::format("/dists/{}/{}.zip", r.name, r.version);
      repo->Route("GET", path, {.status = 200, .body = bytes, .headers = {{"Content-Type", "application/zip"}}});
      bj::object full{{"name", r.name},
                      {"version", r.version},
                      {"version_normalized", r.version + ".0"},
                      {"time", r.time},
                      {"type", "library"},
                      {"autoload", bj::object{{"classmap", bj::array{"src/"}}}},
                      {"dist", bj::object{{"type", "zip"},
                                          {"url", repo->URL() + path},
                                          {"reference", tarnwick::base::SHA1Hex(r.version)},
                                          {"shasum", r.shasum ? tarnwick::base::SHA1Hex(bytes) : ""}}}};
      if (!r.require.empty()) full["require"] = r.require;
      bj::object diff;
      for (const auto& [k, v] : full) {
        if (!prev.contains(k) || prev.at(k) != v) diff[k] = v;
      }
      for (const auto& [k, v] : prev) {
        if (!full.contains(k)) diff[k] = "__unset";
      }
      if (!list.empty()) list += ",";
      list += bj::serialize(diff);
      prev = full;
    }
    const std::string doc = fmt::format(R"({{"packages":{{"{}":[{}]}},"minified":"composer/2.0"}})", name, list);
    serveDocument("/p2/" + name + ".json", doc);
    serveDocument("/p2/" + name + "~dev.json",
                  fmt::format(R"({{"packages":{{"{}":[]}},"minified":"composer/2.0"}})", name));
  }

  // A p2 document with the validator the repository sends and its 304.
  void serveDocument(const std::string& path, std::string doc) {
    const std::string lastModified = "Mon, 13 Nov 2023 00:00:00 GMT";
    repo->Route("GET", path, [doc = std::move(doc), lastModified](tarnwick::net::ResponseWriter& w,
                                                                   tarnwick::net::Request& r) {
      w.Header().Set("Last-Modified", lastModified);
      if (r.Header.Get("If-Modified-Since") == lastModified) return w.WriteHeader(304);
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(doc);
    });
  }

  void startProxy() {
    std::string cfg = dir.Write("proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) + fmt::format(R"(upstream:
  composer: "{0}"
  composer_repository: "{0}"
  allow_loopback: true
hosted:
  enabled: true
  token: "e2e-push-token"
  composer_vendors: ["inhouse"]
cooldown:
  default: "72h"
)",
                                                          repo->URL()));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << slurp(dir.path() / "stderr");
  }

  // composer update in a fresh project with a fresh home and cache; the
  // proxy is the only repository.
  int install(std::string_view run) {
    std::filesystem::path project = dir.path() / fmt::format("project-{}", run);
    std::filesystem::create_directories(project);
    bj::object manifest{
        {"name", "consumer/app"},
        {"require", bj::object{{"acme/app", "^1.0"}, {"inhouse/tool", "^1.0"}}},
        {"repositories", bj::array{bj::object{{"type", "composer"},
                                              {"url", fmt::format("http://127.0.0.1:{}/composer", port)}},
                                   bj::object{{"packagist.org", false}}}},
        {"config", bj::object{{"secure-http", false}}}};
    std::ofstream(project / "composer.json") << bj::serialize(manifest);
    std::string cmd = fmt::format(
        "cd '{0}' && env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy HOME='{0}' "
        "COMPOSER_HOME='{0}/home' COMPOSER_CACHE_DIR='{0}/cache' COMPOSER_DISABLE_NETWORK= "
        "composer update --no-interaction --no-progress --no-plugins --no-scripts -vv > '{0}/composer.log' 2>&1",
        project.string());
    int rc = std::system(cmd.c_str());
    lastLog = slurp(project / "composer.log");
    lastProject = project;
    return rc;
  }

  struct Locked {
    std::string version, url;
    bool operator==(const Locked&) const = default;
  };
  // package name -> version and archive URL, from the lock file.
  std::map<std::string, Locked> locked() {
    std::map<std::string, Locked> out;
    std::string lock = slurp(lastProject / "composer.lock");
    if (lock.empty()) return out;
    // Held here: a loop over a member of the temporary parse result would
    // read freed memory.
    const bj::value parsed = bj::parse(lock);
    for (const auto& p : parsed.at("packages").as_array()) {
      out[std::string(p.at("name").as_string())] = {std::string(p.at("version").as_string()),
                                                    std::string(p.at("dist").at("url").as_string())};
    }
    return out;
  }

  tarnwick::testing::TempDir dir;
  std::unique_ptr<testsupport::Upstream> repo;
  uint16_t port = freePort();
  testsupport::ProxyProcess proxy;
  std::string lastLog;
  std::filesystem::path lastProject;
};

TEST_F(ComposerInstall, InstallsThroughTheProxyAndAgainFromItsCacheAlone) {
  const std::string old = "2020-01-01T00:00:00+00:00";
  const std::string fresh = tarnwick::base::FormatRFC3339(tarnwick::base::Now());
  publish({{"acme/app", "1.0.0", {{"acme/lib", "^1.0"}}, old, true}});
  // 1.1.0 is the newest, but younger than the cooldown; 1.0.0 is sent
  // without a shasum, as the repository does for some archives.
  publish({{"acme/lib", "1.1.0", {}, fresh, true}, {"acme/lib", "1.0.0", {}, old, false}});
  startProxy();

  // A package pushed to the proxy, under a vendor only the proxy serves.
  std::filesystem::path tool = dir.path() / "tool.zip";
  std::ofstream(tool, std::ios::binary) << zip("inhouse/tool", "1.2.0", {});
  std::string push = fmt::format("PROXY_HOSTED_TOKEN=e2e-push-token '{}' hosted push -url http://127.0.0.1:{} composer inhouse/tool 1.2.0 '{}' > '{}' 2>&1",
                                 TW_PROXY_BINARY, port, tool.string(), (dir.path() / "push.log").string());
  ASSERT_EQ(std::system(push.c_str()), 0) << slurp(dir.path() / "push.log");

  // Every archive comes from the proxy; the cooling 1.1.0 was never offered.
  const std::string files = fmt::format("http://127.0.0.1:{}/composer/files/", port);
  const std::map<std::string, Locked> want = {
      {"acme/app", {"1.0.0", files + "acme/app/1.0.0/1.0.0.zip"}},
      {"acme/lib", {"1.0.0", files + "acme/lib/1.0.0/1.0.0.zip"}},
      {"inhouse/tool", {"1.2.0", files + "inhouse/tool/1.2.0/tool-1.2.0.zip"}},
  };
  ASSERT_EQ(install("cold"), 0) << lastLog << slurp(dir.path() / "stderr");
  EXPECT_EQ(locked(), want) << slurp(lastProject / "composer.lock");
  EXPECT_TRUE(std::filesystem::exists(lastProject / "vendor/acme/lib/src/Lib.php"));
  EXPECT_TRUE(std::filesystem::exists(lastProject / "vendor/inhouse/tool/src/Lib.php"));
  EXPECT_EQ(repo->Hits("GET", "/dists/acme/lib/1.1.0.zip"), 0);
  EXPECT_EQ(repo->Hits("GET", "/dists/acme/lib/1.0.0.zip"), 1);

  repo.reset();
  ASSERT_EQ(install("offline"), 0) << lastLog << slurp(dir.path() / "stderr");
  EXPECT_EQ(locked(), want) << slurp(lastProject / "composer.lock");
  EXPECT_TRUE(std::filesystem::exists(lastProject / "vendor/acme/app/src/Lib.php"));
}

}  // namespace
