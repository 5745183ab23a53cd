// Archives cached by the real clients through the built program, then read
// through its browse and compare endpoints: two versions of an npm package
// installed by npm list without their "package/" directory, in listings and
// in the diff alike, an sdist downloaded by pip below its single top
// directory, and a crate, a gem and a jar cached by their handlers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "archives/archives.h"
#include "archives/builders.h"
#include "archives/diff.h"
#include "base/crypto.h"
#include "base/time.h"
#include "support/http_test_client.h"
#include "support/local_files.h"
#include "support/maven_repo.h"
#include "support/npm_registry.h"
#include "support/program.h"
#include "support/proxy_process.h"
#include "support/python_dists.h"
#include "support/registry_files.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace {

namespace at = tarnwick::archives::testing;
namespace bj = boost::json;
using testsupport::slurp;

// Drives the proxy process with real clients and then reads its browse and compare endpoints.
// ArchivesFromRealClients starts one proxy per test against a loopback npm registry or pip index
// and runs npm install or pip download through it. ArchivesThroughHandlers builds crate, gem and
// jar bytes in memory and starts one proxy for the whole suite, which fetches every artifact once
// so its handlers cache them. The tests then check the listings, single files and diffs. The proxy
// records a file only after its body has reached the client, so reads of recorded state go through
// getRecorded, which retries a 404. have() runs a tool with --version so a test can skip when the
// tool is absent.
bool have(const char* tool) { return std::system(fmt::format("{} --version >/dev/null 2>&1", tool).c_str()) == 0; }

// One connection per request. On a failed dial or read it records a non-fatal failure and returns
// an empty RawResponse.
testsupport::RawResponse getFrom(uint16_t port, const std::string& target) {
  auto conn = testsupport::RawConn::Dial(port);
  EXPECT_TRUE(conn);
  if (!conn) return {};
  EXPECT_TRUE(conn->Send(testsupport::SimpleRequest("GET", target)));
  auto resp = conn->ReadResponse();
  EXPECT_TRUE(resp) << target;
  return resp ? *resp : testsupport::RawResponse{};
}

// The proxy records a fetched file once its body has gone to the client, so
// the row may land just after the client is done: a 404 is asked again.
testsupport::RawResponse getRecorded(uint16_t port, const std::string& target) {
  auto resp = getFrom(port, target);
  // Asks again up to 100 times at 50 ms, so a row that lands late gets up to about 5 more seconds.
  for (int i = 0; i < 100 && resp.status == 404; i++) {
    ::usleep(50'000);
    resp = getFrom(port, target);
  }
  return resp;
}

class ArchivesFromRealClients : public ::testing::Test {
 protected:
  // Stops and reaps the proxy started by startProxy, if one was started.
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void startProxy(const std::string& upstreams) {
    // The upstream block is appended after the shared head, so each test supplies only its own
    // registries.
    std::string cfg = dir.Write("proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) +
                                                  "upstream:\n  allow_loopback: true\n" + upstreams);
    pid = testsupport::startProgram(TW_PROXY_BINARY, dir.path(), {"serve", "-config", cfg});
    ASSERT_GE(pid, 0);
    ASSERT_TRUE(testsupport::waitListening(pid, port)) << slurp(dir.path() / "stderr");
  }

  testsupport::RawResponse get(const std::string& target) { return getFrom(port, target); }

  // Reads the listing's files array. Each entry must carry a 19-character mod_time; a missing one
  // counts as 0 so it fails.
  std::vector<std::string> listing(const std::string& target) {
    auto resp = getRecorded(port, target);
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
    // Each project pins one version, so the two installs fetch different tarballs.
    std::ofstream(project / "package.json")
        << R"({"name":"consumer","version":"0.0.0","private":true,"dependencies":{"@tw/app":")" << version << "\"}}";
    // An empty user config, so no npm settings from outside reach the install.
    std::ofstream(project / ".npmrc") << "";
    // Proxy variables are unset so npm reaches the loopback proxy directly, and retries are off so
    // a failure shows at once.
    int rc = std::system(fmt::format(
        "cd '{0}' && env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy HOME='{0}' "
        "npm install --registry http://127.0.0.1:{1}/npm/ --cache '{0}/npm-cache' --userconfig '{0}/.npmrc' "
        "--no-audit --no-fund --fetch-retries=0 > '{0}/npm.log' 2>&1",
        project.string(), port).c_str());
    ASSERT_EQ(rc, 0) << slurp(project / "npm.log") << slurp(dir.path() / "stderr");
  }

  // Only package.json is listed: the tarball's package/ directory is stripped.
  EXPECT_EQ(listing("/ui/api/browse/npm/@tw/app/1.0.0"), std::vector<std::string>{"package.json"});
  // The scope's '@' may also come escaped as %40.
  auto file = getRecorded(port, "/ui/api/browse/npm/%40tw/app/1.1.0/file/package.json");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(file.body.find("\"1.1.0\""), std::string::npos) << file.body;

  // The compare body is the diff of the two tarballs as the client got them.
  auto resp = get("/ui/api/compare/npm/@tw/app/1.0.0/1.1.0");
  ASSERT_EQ(resp.status, 200) << resp.body;
  std::string oldTgz, newTgz;
  // Finds the two tarballs among the blobs by their first byte 0x1f. Blobs whose raw bytes contain
  // "1.0.0" are skipped, and each tarball is then sorted by the version in its package.json.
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
  // Opened with the package/ prefix stripped, so the expected diff is built the same way the
  // endpoint must build it.
  auto oldR = tarnwick::archives::OpenBytesWithPrefix("a.tgz", oldTgz, "package/");
  auto newR = tarnwick::archives::OpenBytesWithPrefix("b.tgz", newTgz, "package/");
  ASSERT_TRUE(oldR && newR);
  auto want = tarnwick::diff::Compare(**oldR, **newR);
  ASSERT_TRUE(want);
  // The body must be this diff's JSON exactly, followed by one newline.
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
  // The wheel's contents are colors.py under tw_colors.
  ASSERT_EQ(dir.Run("python3 make_wheel.py tw_colors-2.1-py3-none-any.whl tw_colors tw-colors 2.1 '' colors.py"), 0);
  const std::string sdist = slurp(dir.path() / "tw_greeter-1.0.tar.gz");
  const std::string wheel = slurp(dir.path() / "tw_colors-2.1-py3-none-any.whl");

  testsupport::Upstream index;
  // One simple-index page per project. Each link carries the file's sha256 in its fragment, which
  // pip checks on download.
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
  // The index pages and the file downloads both come from the same loopback server.
  startProxy(fmt::format("  pypi: \"{0}\"\n  pypi_download: \"{0}\"\n", index.URL()));

  // Unsets pip's index and config variables, so only the proxy's index is used. No build
  // isolation, so the backend runs with no extra packages.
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
  // The sdist's single top directory tw_greeter-1.0/ is stripped; directories end in "/". The sort
  // makes the check independent of listing order.
  EXPECT_EQ(sdistRoot, (std::vector<std::string>{"PKG-INFO", "backend.py", "pyproject.toml", "tw_greeter/"}));
  auto wheelRoot = listing("/ui/api/browse/pypi/tw_colors/2.1");
  std::sort(wheelRoot.begin(), wheelRoot.end());
  EXPECT_EQ(wheelRoot, (std::vector<std::string>{"tw_colors-2.1.dist-info/", "tw_colors/"}));
  auto py = get("/ui/api/browse/pypi/tw_greeter/1.0/file/tw_greeter/__init__.py");
  EXPECT_EQ(py.status, 200);
  EXPECT_EQ(py.body, "def greet():\n    return 'hello'\n");
}

// A crate, a gem and a jar cached by the program's own handlers from loopback
// registries laid out as the public ones are: whatever rows and storage keys
// the handlers make are the ones browsed. Each registry declares the
// checksum its handler verifies (the crate's index line, the gem's compact
// index line, the jar's .sha1 beside it). One program serves all three.
std::string crate(std::string_view version, std::string_view lib) {
  // Every entry sits under tw-greeter-<version>/, the top directory the listing must strip.
  const std::string root = fmt::format("tw-greeter-{}/", version);
  return at::Gzip(at::Tar({{root + "Cargo.toml", fmt::format("[package]\nname = \"tw-greeter\"\nversion = \"{}\"\n", version)},
                           {root + "src/lib.rs", std::string(lib)}}));
}

// A gem as `gem build` lays it out: the files in data.tar.gz, beside the
// gzip'd metadata and checksums.
std::string gem(std::string_view version, std::string_view lib) {
  // Only data.tar.gz differs between versions by lib, so lib/tw_colors.rb is the only change the
  // diff reports.
  const std::string data = at::Gzip(at::Tar({{"lib/tw_colors.rb", std::string(lib)}, {"README.md", "# tw_colors\n"}}));
  return at::Tar({{"metadata.gz", at::Gzip(fmt::format("--- !ruby/object:Gem::Specification\nname: tw_colors\n"
                                                       "version: !ruby/object:Gem::Version\n  version: {}\n",
                                                       version))},
                  {"data.tar.gz", data},
                  {"checksums.yaml.gz", at::Gzip("---\nSHA256:\n  data.tar.gz: " + tarnwick::base::SHA256Hex(data) + "\n")}});
}

std::string jar(std::string_view greeting) {
  // The versions differ only in demo.properties, so that file is the only change the diff reports.
  return at::Zip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                  {"com/acme/Demo.class", std::string("\xca\xfe\xba\xbe\0\0\0\x3d", 8)},
                  {"demo.properties", fmt::format("greeting={}\n", greeting)}});
}

class ArchivesThroughHandlers : public ::testing::Test {
 protected:
  // Heap-allocated statics, so the registries and one proxy outlive each single test;
  // TearDownTestSuite frees them.
  static void SetUpTestSuite() {
    dir_ = new tarnwick::testing::TempDir;
    files_ = new testsupport::RegistryFiles;
    registry_ = new testsupport::Upstream;
    maven_ = new testsupport::MavenRepo;
    proxy_ = new testsupport::ProxyProcess;

    // Crates: the sparse index declares each file's SHA-256; the download
    // host sends the client on to its file store, as a CDN front does.
    std::string lines;
    // Each index line declares the SHA-256 of the exact .crate bytes served below.
    for (auto [version, lib] : {std::pair{"1.0.0", "pub fn greet() -> &'static str { \"hello\" }\n"},
                                std::pair{"1.1.0", "pub fn greet() -> &'static str { \"hi\" }\n"}}) {
      const std::string bytes = crate(version, lib);
      lines += fmt::format(R"({{"name":"tw-greeter","vers":"{}","deps":[],"cksum":"{}","features":{{}},"yanked":false}})"
                           "\n",
                           version, tarnwick::base::SHA256Hex(bytes));
      const std::string file = fmt::format("tw-greeter/tw-greeter-{}.crate", version);
      // The download route answers 302 to /files/, so the proxy must follow the redirect to get
      // the bytes.
      registry_->Route("GET", "/dl/" + file,
                       testsupport::Reply{.status = 302, .headers = {{"Location", "/files/" + file}}});
      files_->Put("/files/" + file, bytes, "application/gzip");
    }
    files_->Put("/index/tw/-g/tw-greeter", lines);

    // Gems: the compact index line carries the checksum of the .gem.
    std::string info = "---\n";
    for (auto [version, lib] : {std::pair{"2.0.0", "PRIMARY = \"red\"\n"}, std::pair{"2.1.0", "PRIMARY = \"blue\"\n"}}) {
      const std::string bytes = gem(version, lib);
      // Each compact index line is "<version> |checksum:<sha256 of the .gem>".
      info += fmt::format("{} |checksum:{}\n", version, tarnwick::base::SHA256Hex(bytes));
      files_->Put(fmt::format("/gems/gems/tw_colors-{}.gem", version), bytes, "application/octet-stream");
    }
    files_->Put("/gems/info/tw_colors", info);
    registry_->Route("GET", "/*", files_->Handler());

    // Maven: a .pom and a .jar per version, each with its .sha1 beside it.
    const tarnwick::base::Time old = tarnwick::base::Now() - tarnwick::base::Hour * 24 * 30;
    for (auto [version, greeting] : {std::pair{"1.0", "hello"}, std::pair{"1.1", "hi"}}) {
      const std::string base = fmt::format("com/acme/demo/{0}/demo-{0}", version);
      maven_->Put(base + ".pom",
                  fmt::format("<project><modelVersion>4.0.0</modelVersion><groupId>com.acme</groupId>"
                              "<artifactId>demo</artifactId><version>{}</version></project>\n",
                              version),
                  old);
      maven_->Put(base + ".jar", jar(greeting), old);
    }

    const std::string cfg = dir_->Write(
        "proxy.yaml", testsupport::proxyConfigHead(port_, dir_->path()) +
                          fmt::format("upstream:\n  allow_loopback: true\n  cargo: \"{0}/index\"\n"
                                      "  cargo_download: \"{0}/dl\"\n  gem: \"{0}/gems\"\n  maven: \"{1}\"\n"
                                      "  gradle_plugin_portal: \"{1}\"\n",
                                      registry_->URL(), maven_->URL()));
    ASSERT_TRUE(proxy_->Start(TW_PROXY_BINARY, dir_->path(), port_, {"serve", "-config", cfg}))
        << slurp(dir_->path() / "stderr");

    // What each client asks for, through the program's own routes.
    for (const std::string target : {"/cargo/crates/tw-greeter/1.0.0/download", "/cargo/crates/tw-greeter/1.1.0/download",
                                     "/gem/gems/tw_colors-2.0.0.gem", "/gem/gems/tw_colors-2.1.0.gem",
                                     "/maven/com/acme/demo/1.0/demo-1.0.pom", "/maven/com/acme/demo/1.0/demo-1.0.jar",
                                     "/maven/com/acme/demo/1.0/demo-1.0.jar.sha1", "/maven/com/acme/demo/1.1/demo-1.1.pom",
                                     "/maven/com/acme/demo/1.1/demo-1.1.jar", "/maven/com/acme/demo/1.1/demo-1.1.jar.sha1"}) {
      auto resp = get(target);
      ASSERT_EQ(resp.status, 200) << target << " " << resp.body << slurp(dir_->path() / "stderr");
    }
  }

  static void TearDownTestSuite() {
    // The proxy is stopped first, before the registries it fetched from and the directory it wrote
    // to are freed.
    delete proxy_;
    delete maven_;
    delete registry_;
    delete files_;
    delete dir_;
  }

  static testsupport::RawResponse get(const std::string& target) { return getFrom(port_, target); }

  // Parses with an error code, so a bad body is a test failure, not an exception. On error it
  // returns a null value, which the callers skip.
  static bj::value getJSON(const std::string& target) {
    auto resp = getRecorded(port_, target);
    EXPECT_EQ(resp.status, 200) << target << " " << resp.body;
    boost::system::error_code ec;
    bj::value v = bj::parse(resp.body, ec);
    EXPECT_FALSE(ec) << target << ": " << resp.body;
    return v;
  }

  static inline tarnwick::testing::TempDir* dir_;
  static inline testsupport::RegistryFiles* files_;
  static inline testsupport::Upstream* registry_;
  static inline testsupport::MavenRepo* maven_;
  static inline testsupport::ProxyProcess* proxy_;
  // The port is chosen once, during static initialisation, and shared by the whole suite.
  static inline uint16_t port_ = testsupport::freePort();
};

TEST_F(ArchivesThroughHandlers, BrowseAndCompareWhatTheHandlersStored) {
  struct Case {
    std::string ecosystem, name, from, to;
    std::vector<std::string> root;  // the listing's paths
    std::string file, fileType, fileBody;
    std::map<std::string, std::string> changes;  // path → type in the diff
  };
  for (const Case& c : std::vector<Case>{
           // Listed below the crate's top directory.
           {"cargo", "tw-greeter", "1.0.0", "1.1.0", {"Cargo.toml", "src/"}, "src/lib.rs", "text/x-rust; charset=utf-8",
            "pub fn greet() -> &'static str { \"hi\" }\n", {{"Cargo.toml", "modified"}, {"src/lib.rs", "modified"}}},
           // The files of data.tar.gz, not the gem's outer members.
           {"gem", "tw_colors", "2.0.0", "2.1.0", {"lib/", "README.md"}, "lib/tw_colors.rb",
            "text/x-ruby; charset=utf-8", "PRIMARY = \"blue\"\n", {{"lib/tw_colors.rb", "modified"}}},
           // The jar, not the .pom or the .sha1 cached beside it.
           {"maven", "com.acme:demo", "1.0", "1.1", {"META-INF/", "com/", "demo.properties"}, "demo.properties",
            "text/plain; charset=utf-8", "greeting=hi\n", {{"demo.properties", "modified"}}},
       }) {
    SCOPED_TRACE(c.ecosystem);
    const std::string at = fmt::format("{}/{}", c.ecosystem, c.name);
    // The listing is of the newer version, whose file is read below.
    bj::value listing = getJSON(fmt::format("/ui/api/browse/{}/{}", at, c.to));
    std::vector<std::string> root;
    if (listing.is_object()) {
      for (const auto& f : listing.at("files").as_array()) {
        root.push_back(std::string(f.at("path").as_string()));
        EXPECT_EQ(f.at("mod_time").as_string().size(), 19u) << f;
      }
    }
    EXPECT_EQ(root, c.root);

    auto file = get(fmt::format("/ui/api/browse/{}/{}/file/{}", at, c.to, c.file));
    EXPECT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(file.header.Get("Content-Type"), c.fileType);
    EXPECT_EQ(file.body, c.fileBody);

    bj::value diff = getJSON(fmt::format("/ui/api/compare/{}/{}/{}", at, c.from, c.to));
    std::map<std::string, std::string> changes;
    if (diff.is_object()) {
      for (const auto& f : diff.at("files").as_array())
        changes[std::string(f.at("path").as_string())] = f.at("type").as_string();
      // files_changed must equal the number of entries the case expects.
      EXPECT_EQ(diff.at("files_changed"), int64_t(c.changes.size())) << diff;
    }
    EXPECT_EQ(changes, c.changes);
  }
}

}  // namespace
