// The mirror command filling the cache from the real npm's own bill of
// materials, then the server answering a real npm install from that cache
// alone while the registry refuses every tarball. Also: a release still in
// its cooldown is mirrored, a routed package is fetched from its own
// registry, and SIGTERM ends a run with its summary and no partial blob.
// The job API does the same from package URLs and npm's SBOM, over HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time.h"
#include "e2e/mirror/job_api.h"
#include "support/local_files.h"
#include "support/npm_registry.h"
#include "support/program.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace {

namespace bj = boost::json;
using testsupport::slurp;
using tarnwick::base::HashAlgorithm;

// Runs `npm --version` through the shell and reports whether it exited with 0; SetUp uses it to
// skip every test in the fixture when npm is absent.
bool haveNPM() { return std::system("npm --version >/dev/null 2>&1") == 0; }

using Outcome = testsupport::ProgramOutcome;

// One version to publish. Its dependency map goes both into the packument's version entry and into
// the package.json packed inside the tarball.
struct Release {
  std::string name, version;
  bj::object dependencies;
};

// A loopback npm registry of a few packages, and the paths of their
// tarballs so a test can make them fail.
class npmFake {
 public:
  // Holds a reference to the fixture's TempDir, which must outlive this object; tarballs are built
  // under its src directory.
  explicit npmFake(const tarnwick::testing::TempDir& dir) : dir_(dir) {}

  // Every release in the list must share one name, and the list must not be empty, since the name
  // comes from front(). Each release gets its tarball built, routed and recorded in tarballs and
  // integrities. The packument's latest dist-tag is the last release. The published time is
  // written as the packument's modified time and as the time of every version, so a caller can
  // pass the current time to make a release fresh.
  void publish(const std::vector<Release>& releases, std::string published = "2020-01-01T00:00:00.000Z") {
    const std::string& name = releases.front().name;
    // The part after the scope's slash; an unscoped name has no slash, npos + 1 wraps to 0, and
    // the whole name is kept. So "@tw/app" gives "app", "solo" gives "solo", and the tarball path
    // becomes "/@tw/app/-/app-1.0.0.tgz".
    std::string own = name.substr(name.find('/') + 1);
    bj::object versions, time{{"created", "2020-01-01T00:00:00.000Z"}, {"modified", published}};
    for (const Release& r : releases) {
      std::string bytes = tarball(r);
      std::string path = fmt::format("/{}/-/{}-{}.tgz", name, own, r.version);
      up.Route("GET", path, {.status = 200, .body = bytes});
      tarballs.push_back(path);
      // Subresource-integrity form: "sha512-" followed by the standard Base64 of the SHA-512
      // digest of the exact tarball bytes routed above. The lock file built in npmSBOM reuses this
      // value.
      std::string integrity =
          "sha512-" + tarnwick::base::Base64Std.Encode(tarnwick::base::Digest(HashAlgorithm::SHA512, bytes));
      integrities[name + "@" + r.version] = integrity;
      versions[r.version] = bj::object{{"name", r.name},
                                       {"version", r.version},
                                       {"dependencies", r.dependencies},
                                       {"dist", bj::object{{"tarball", up.URL() + path},
                                                           {"integrity", integrity},
                                                           {"shasum", tarnwick::base::SHA1Hex(bytes)}}}};
      time[r.version] = published;
    }
    bj::object doc{{"name", name},
                   {"dist-tags", bj::object{{"latest", releases.back().version}}},
                   {"versions", versions},
                   {"time", time}};
    // The packument is served at "/" plus the full name, for example "/@tw/app".
    testsupport::ServePackument(up, "/" + name, bj::serialize(doc));
  }

  // Routes every tarball path published so far to a 500 "down" answer; the packuments keep
  // answering.
  void failTarballs() {
    for (const auto& p : tarballs) up.Route("GET", p, {.status = 500, .body = "down"});
  }
  // Counts every request this fake has seen whose target ends in ".tgz", over its whole life,
  // whatever the answer was. Tests take a count before an install and compare it afterwards.
  int tarballHits() const {
    int n = 0;
    for (const auto& r : up.Requests()) n += r.target.ends_with(".tgz");
    return n;
  }

  // Public so a test can route a tarball path itself. tarballs keeps publish order, so back() is
  // the most recently published tarball.
  testsupport::Upstream up;
  std::vector<std::string> tarballs;
  std::map<std::string, std::string> integrities;

 private:
  // Packs src/<name>-<version>/package/package.json into out.tgz with tar, so the archive has a
  // top-level package directory. A scoped name nests a directory, as in src/@tw/app-1.0.0. A
  // failing tar is recorded with EXPECT, and whatever out.tgz holds is still returned.
  std::string tarball(const Release& r) {
    std::filesystem::path src = dir_.path() / "src" / fmt::format("{}-{}", r.name, r.version);
    bj::object manifest{{"name", r.name}, {"version", r.version}, {"dependencies", r.dependencies}};
    std::filesystem::create_directories(src / "package");
    std::ofstream(src / "package" / "package.json") << bj::serialize(manifest);
    std::string out = (src / "out.tgz").string();
    EXPECT_EQ(std::system(fmt::format("tar -czf '{}' -C '{}' package", out, src.string()).c_str()), 0);
    return slurp(out);
  }
  const tarnwick::testing::TempDir& dir_;
};

// The fixture gives each test a fresh temporary directory, a fake registry and a free port for the
// server.
class NPMMirror : public ::testing::Test {
 protected:
  // The fake is created only after the npm check, so a skipped test builds nothing.
  void SetUp() override {
    if (!haveNPM()) GTEST_SKIP() << "npm is not installed";
    fake = std::make_unique<npmFake>(dir);
  }

  // Writes proxy.yaml as the shared head plus an upstream block whose npm URL is the fake. `more`
  // is appended verbatim: text indented by two spaces, such as npm_routes, stays inside upstream,
  // while unindented text, such as cooldown or mirror_api, starts a new top-level key.
  std::string config(std::string_view more = "") {
    return dir.Write("proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) +
                                       fmt::format("upstream:\n  npm: \"{}\"\n  allow_loopback: true\n{}",
                                                   fake->up.URL(), more));
  }

  // Runs the mirror subcommand of the binary in the test directory and returns its exit status
  // with its standard output and standard error.
  Outcome mirror(const std::string& args) {
    return testsupport::runProgram(TW_PROXY_BINARY, dir.path(),
                                   fmt::format("mirror -config '{}/proxy.yaml' {}", dir.path().string(), args));
  }

  // npm's own SBOM of a lock file naming the fake's packages.
  std::string npmSBOM(std::string_view format) {
    // Writes a version 3 lock file naming @tw/app 1.0.0, left 1.0.0 and solo 2.0.0, with resolved
    // URLs on the fake, and asks npm for its SBOM from the lock alone, offline. Because the
    // integrities come from the fake, publishAll must run first. HOME and the cache sit inside the
    // project, so the user's own npm settings play no part.
    std::filesystem::path project = dir.path() / "lockproject";
    std::filesystem::create_directories(project);
    std::ofstream(project / "package.json")
        << R"({"name":"consumer","version":"0.0.0","dependencies":{"@tw/app":"^1.0.0","solo":"^2.0.0"}})";
    // Builds one "node_modules/<name>" entry. deps is either empty or starts with a comma, so it
    // appends straight after the integrity. For "@tw/app" 1.0.0 the resolved URL ends in
    // "/@tw/app/-/app-1.0.0.tgz", the same path publish routed.
    auto entry = [&](std::string_view name, std::string_view version, std::string_view deps) {
      std::string own(name.substr(name.find('/') + 1));
      return fmt::format(R"("node_modules/{0}":{{"version":"{1}","resolved":"{2}/{0}/-/{3}-{1}.tgz","integrity":"{4}"{5}}})",
                         name, version, fake->up.URL(), own, fake->integrities[fmt::format("{}@{}", name, version)],
                         deps);
    };
    std::ofstream(project / "package-lock.json") << fmt::format(
        R"({{"name":"consumer","version":"0.0.0","lockfileVersion":3,"requires":true,"packages":{{"":{{"name":"consumer","version":"0.0.0","dependencies":{{"@tw/app":"^1.0.0","solo":"^2.0.0"}}}},{},{},{}}}}})",
        entry("@tw/app", "1.0.0", R"(,"dependencies":{"left":"^1.0.0"})"), entry("left", "1.0.0", ""),
        entry("solo", "2.0.0", ""));
    std::string out = (dir.path() / fmt::format("sbom-{}.json", format)).string();
    std::string cmd = fmt::format(
        "cd '{0}' && HOME='{0}' npm sbom --package-lock-only --offline --sbom-format {1} --cache '{0}/cache' > '{2}' "
        "2>'{0}/sbom.log'",
        project.string(), format, out);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(project / "sbom.log");
    return out;
  }

  int npmInstall() {
    std::filesystem::path project = dir.path() / "installproject";
    std::filesystem::create_directories(project);
    std::ofstream(project / "package.json")
        << R"({"name":"consumer","version":"0.0.0","private":true,"dependencies":{"@tw/app":"^1.0.0","solo":"^2.0.0"}})";
    std::ofstream(project / ".npmrc") << "";
    std::string cmd = fmt::format(
        "cd '{0}' && env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy HOME='{0}' "
        "npm install --registry http://127.0.0.1:{1}/npm/ --cache '{0}/npm-cache' --userconfig '{0}/.npmrc' "
        "--no-audit --no-fund --fetch-retries=0 > '{0}/npm.log' 2>&1",
        project.string(), port);
    int rc = std::system(cmd.c_str());
    installLog = slurp(project / "npm.log");
    return rc;
  }

  // @tw/app 1.0.0 depends on left ^1.0.0, and solo has 1.0.0 and 2.0.0 with 2.0.0 as latest. The
  // lock file pins solo 2.0.0, so solo 1.0.0 is reached only by a run that asks for every version.
  void publishAll() {
    fake->publish({{"@tw/app", "1.0.0", bj::object{{"left", "^1.0.0"}}}});
    fake->publish({{"left", "1.0.0", {}}});
    fake->publish({{"solo", "1.0.0", {}}, {"solo", "2.0.0", {}}});
  }

  // Declared before fake, so it is destroyed after the npmFake that holds a reference to it.
  tarnwick::testing::TempDir dir;
  std::unique_ptr<npmFake> fake;
  uint16_t port = testsupport::freePort();
  std::string installLog;
};

// Three packages come from the CycloneDX SBOM: app, left and solo 2.0.0. The second run finds all
// three cached and downloads 0 B.
TEST_F(NPMMirror, SBOMFillsTheCacheThatServesInstallsWithoutTheRegistry) {
  publishAll();
  config();
  const std::string cdx = npmSBOM("cyclonedx");
  Outcome r = mirror("--sbom " + cdx);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Mirror complete: 3 downloaded, 0 skipped (cached), 0 failed, ")) << r.out;
  r = mirror("--sbom " + cdx);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Mirror complete: 0 downloaded, 3 skipped (cached), 0 failed, 0 B total")) << r.out;
  // Positional package URLs and the newest of a listed package alike.
  r = mirror("--latest pkg:npm/%40tw/app@1.0.0");
  // %40 is a percent-encoded "@" in the package URL; only 1.0.0 of @tw/app exists, and it is
  // already cached.
  EXPECT_TRUE(r.out.starts_with("Mirror complete: 0 downloaded, 1 skipped (cached), 0 failed")) << r.out << r.err;
  // --latest picks solo 2.0.0, which the SBOM run already cached.
  r = mirror("--latest pkg:npm/solo");
  EXPECT_TRUE(r.out.starts_with("Mirror complete: 0 downloaded, 1 skipped (cached), 0 failed")) << r.out << r.err;
  // With neither a version nor --latest, both published versions of solo count: 2.0.0 is skipped
  // as cached, and 1.0.0 is downloaded.
  r = mirror("pkg:npm/solo");
  EXPECT_TRUE(r.out.starts_with("Mirror complete: 1 downloaded, 1 skipped (cached), 0 failed")) << r.out << r.err;

  // npm's SPDX form lists the project too, which no registry has.
  const std::string spdx = npmSBOM("spdx");
  r = mirror("--sbom " + spdx);
  // The failed consumer entry alone makes the exit status 1, and it is reported under "Errors:" on
  // standard error.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Mirror complete: 0 downloaded, 3 skipped (cached), 1 failed")) << r.out;
  EXPECT_NE(r.err.find("\nErrors:\n  npm/consumer@0.0.0: "), std::string::npos) << r.err;

  // From here on, every tarball answers 500, so the install below can only succeed from the cache.
  // before fixes the hit count so that any further tarball request shows up.
  fake->failTarballs();
  const int before = fake->tarballHits();
  testsupport::ProxyProcess serve;
  ASSERT_TRUE(serve.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", (dir.path() / "proxy.yaml").string()}))
      << slurp(dir.path() / "stderr");
  EXPECT_EQ(npmInstall(), 0) << installLog;
  EXPECT_EQ(fake->tarballHits(), before) << "a tarball was asked of the registry";
}

// The release's time is the current instant, well inside the 72-hour cooldown set in the config,
// and it is still downloaded.
TEST_F(NPMMirror, AReleaseInItsCooldownIsMirrored) {
  fake->publish({{"fresh", "1.0.0", {}}}, tarnwick::base::FormatRFC3339(tarnwick::base::Now()));
  config("cooldown:\n  default: \"72h\"\n");
  Outcome r = mirror("pkg:npm/fresh@1.0.0");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Mirror complete: 1 downloaded, 0 skipped (cached), 0 failed")) << r.out;
}

// Both fakes publish @corp/lib 1.0.0. The tarball hit counts show that only the registry named in
// npm_routes was asked.
TEST_F(NPMMirror, RoutedPackagesComeFromTheirOwnRegistry) {
  npmFake routed(dir);
  routed.publish({{"@corp/lib", "1.0.0", {}}});
  fake->publish({{"@corp/lib", "1.0.0", {}}});
  // Indented by two spaces so npm_routes lands inside the upstream block that config writes.
  config(fmt::format("  npm_routes:\n    \"@corp/*\": \"{}/\"\n", routed.up.URL()));
  Outcome r = mirror("--concurrency 0 pkg:npm/%40corp/lib@1.0.0");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(routed.tarballHits(), 1);
  EXPECT_EQ(fake->tarballHits(), 0);
  r = mirror("--latest pkg:npm/%40corp/lib");
  EXPECT_TRUE(r.out.starts_with("Mirror complete: 0 downloaded, 1 skipped (cached), 0 failed")) << r.out << r.err;

  // Only the routed registry's tarballs are refused. Its hit count staying at 1 after the install
  // shows the package came from the cache.
  routed.failTarballs();
  // Declared after routed, so the server is destroyed before the registry it was routed to.
  testsupport::ProxyProcess serve;
  ASSERT_TRUE(serve.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", (dir.path() / "proxy.yaml").string()}));
  std::filesystem::path project = dir.path() / "p";
  std::filesystem::create_directories(project);
  std::ofstream(project / "package.json") << R"({"name":"c","version":"0.0.0","dependencies":{"@corp/lib":"1.0.0"}})";
  std::string cmd = fmt::format(
      "cd '{0}' && HOME='{0}' npm install --registry http://127.0.0.1:{1}/npm/ --cache '{0}/c' --no-audit --no-fund "
      "--fetch-retries=0 > '{0}/npm.log' 2>&1",
      project.string(), port);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(project / "npm.log");
  EXPECT_EQ(routed.tarballHits(), 1);
}

TEST_F(NPMMirror, SIGTERMEndsTheRunWithItsSummaryAndNoPartialBlob) {
  // The tarball route is replaced with 1 MiB sent in 4096-byte chunks with a 30-second delay. The
  // body is not a real tarball, but the run is meant to be cut off before it finishes.
  fake->publish({{"slow", "1.0.0", {}}});
  // The tarball starts and then stalls: the run is cut mid-download.
  fake->up.Route("GET", fake->tarballs[0],
                 {.status = 200, .body = std::string(1 << 20, 'x'), .chunk_size = 4096,
                  .delay = std::chrono::seconds(30)});
  config();
  const std::string d = dir.path().string();
  // The child execs the binary directly, so the parent has its pid for kill and waitpid; if execl
  // returns, the child leaves with 127.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The summary goes to standard output: both into one file.
    std::string log = d + "/stderr";
    // freopen points stderr at dir/stderr, and dup2 then makes descriptor 1 share that file.
    FILE* f = std::freopen(log.c_str(), "w", stderr);
    (void)f;
    ::dup2(::fileno(stderr), STDOUT_FILENO);
    std::string cfg = d + "/proxy.yaml";
    ::execl(TW_PROXY_BINARY, TW_PROXY_BINARY, "mirror", "-config", cfg.c_str(), "pkg:npm/slow@1.0.0", nullptr);
    ::_exit(127);
  }
  // Polls at most 1000 times, 10 ms apart (about 10 s), until the fake has seen the tarball
  // request, so the signal arrives mid-download.
  for (int i = 0; i < 1000 && fake->tarballHits() == 0; ++i) ::usleep(10'000);
  ASSERT_EQ(fake->tarballHits(), 1);
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // WIFEXITED holds only if the process handled SIGTERM and exited by itself; a process killed by
  // the signal would fail here.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  const std::string err = slurp(dir.path() / "stderr");
  EXPECT_NE(err.find("Mirror complete: 0 downloaded, 0 skipped (cached), 1 failed"), std::string::npos) << err;
  size_t files = 0;
  // The blobs directory may not exist at all, and recursive_directory_iterator throws on a missing
  // path, hence the check. Any regular file under it would be a leftover of the cut download.
  if (std::filesystem::exists(dir.path() / "blobs")) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() / "blobs")) files += e.is_regular_file();
  }
  EXPECT_EQ(files, 0u);
}

TEST_F(NPMMirror, JobAPIFillsTheCacheThatServesInstallsWithoutTheRegistry) {
  publishAll();
  // Published after publishAll, so tarballs.back() is slow's tarball, which the next route makes
  // stall.
  fake->publish({{"slow", "1.0.0", {}}});
  fake->up.Route("GET", fake->tarballs.back(),
                 {.status = 200, .body = std::string(1 << 20, 'x'), .chunk_size = 4096,
                  .delay = std::chrono::seconds(30)});
  // Unindented, so mirror_api is a top-level key.
  config("mirror_api: true\n");
  const std::string cdx = npmSBOM("cyclonedx");
  testsupport::ProxyProcess serve;
  ASSERT_TRUE(serve.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", (dir.path() / "proxy.yaml").string()}))
      << slurp(dir.path() / "stderr");
  using testsupport::curlAPI;

  // Refusals, each before any job exists.
  const std::string purls = R"({"purls":["pkg:npm/solo@1.0.0"]})";
  // The body is 11 + 1048576 + 3 = 1048590 bytes, just past 1 MiB.
  std::string huge = R"({"purls":[")" + std::string(1 << 20, 'a') + R"("]})";
  // One refusal case: a name for failure messages, the Content-Type sent (empty for the "no type"
  // case), the body, and the expected status and "message" text.
  struct Case {
    std::string_view name, contentType;
    std::string body;
    int status;
    std::string_view message;
  };
  // Both 415 cases send the valid purls body, so only the Content-Type is at fault. The 400 cases
  // each break one rule of the request: size, purls and sbom both present or both missing,
  // registry alone, or a platform without an architecture.
  for (const Case& c : std::initializer_list<Case>{
           {"no type", "", purls, 415, "Content-Type must be application/json"},
           {"form", "application/x-www-form-urlencoded", purls, 415, "Content-Type must be application/json"},
           {"1 MiB + 1", "application/json", huge, 400, "invalid request body"},
           {"both", "application/json", R"({"purls":["pkg:npm/solo@1.0.0"],"sbom":{}})", 400,
            "invalid mirror job request"},
           {"neither", "application/json", R"({"latest":true})", 400, "invalid mirror job request"},
           {"only registry", "application/json", R"({"registry":"npm"})", 400, "invalid mirror job request"},
           {"bad platform", "application/json", R"({"purls":["pkg:npm/solo@1.0.0"],"platforms":["linux/"]})", 400,
            "invalid mirror job request"},
       }) {
    auto r = curlAPI(dir, port, "POST", "/api/mirror", c.contentType, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(fmt::format(R"("message":"{}")", c.message)), std::string::npos) << c.name << ": " << r.body;
  }

  // A job held by a stalled download is running until it is cancelled.
  const std::string slow = testsupport::startMirrorJob(dir, port, R"({"purls":["pkg:npm/slow@1.0.0"]})");
  ASSERT_FALSE(slow.empty());
  testsupport::CurlReply r;
  bj::object job;
  // Polls at most 200 times, sleeping 10 ms before each retry, while no answer has been read or
  // the job is still pending. A non-200 answer ends the test through ASSERT.
  for (int i = 0; i < 200 && (job.empty() || job.at("state").as_string() == "pending"); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = curlAPI(dir, port, "GET", "/api/mirror/" + slow);
    ASSERT_EQ(r.status, 200) << r.body;
    job = bj::parse(r.body).as_object();
  }
  EXPECT_EQ(job.at("id").as_string(), slow);
  EXPECT_EQ(job.at("state").as_string(), "running") << r.body;
  r = curlAPI(dir, port, "DELETE", "/api/mirror/" + slow);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"canceled\"}\n");
  // A second cancel of the same job is refused with 404, and the job's final state stays canceled.
  r = curlAPI(dir, port, "DELETE", "/api/mirror/" + slow);
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(testsupport::finishedMirrorJob(dir, port, slow).at("state").as_string(), "canceled");

  // Package URLs, with a charset on the type.
  auto created = curlAPI(dir, port, "POST", "/api/mirror", "application/json; charset=utf-8", purls);
  ASSERT_EQ(created.status, 202) << created.body;
  job = testsupport::finishedMirrorJob(dir, port, std::string(bj::parse(created.body).at("id").as_string()));
  EXPECT_EQ(job.at("state").as_string(), "complete") << bj::serialize(job);
  const auto& progress = job.at("progress").as_object();
  EXPECT_EQ(progress.at("completed").as_int64(), 1) << bj::serialize(job);
  EXPECT_EQ(progress.at("phase").as_string(), "complete");
  // solo 1.0.0 is not yet in this test's fresh cache, so the job downloads it and bytes is above
  // zero.
  EXPECT_GT(progress.at("bytes").as_int64(), 0);

  // npm's own SBOM, embedded as a JSON value.
  const std::string sbomJob =
      testsupport::startMirrorJob(dir, port, fmt::format(R"({{"sbom":{}}})", slurp(cdx)));
  job = testsupport::finishedMirrorJob(dir, port, sbomJob);
  EXPECT_EQ(job.at("state").as_string(), "complete") << bj::serialize(job);
  EXPECT_EQ(job.at("progress").at("completed").as_int64(), 3) << bj::serialize(job);

  // Faults of the contents surface in the job, not in the create answer.
  job = testsupport::finishedMirrorJob(dir, port, testsupport::startMirrorJob(dir, port, R"({"purls":["pkg:"]})"));
  EXPECT_EQ(job.at("state").as_string(), "failed");
  EXPECT_TRUE(job.at("error").as_string().starts_with("enumerating packages: ")) << bj::serialize(job);
  // Here the SBOM is sent as a JSON string holding the document, not as an object. Creation still
  // succeeds, but the job ends failed.
  job = testsupport::finishedMirrorJob(
      dir, port, testsupport::startMirrorJob(dir, port, bj::serialize(bj::object{{"sbom", slurp(cdx)}})));
  EXPECT_EQ(job.at("state").as_string(), "failed") << bj::serialize(job);

  // The SBOM job cached app, left and solo 2.0.0, so the install must succeed with every tarball
  // refused.
  fake->failTarballs();
  const int before = fake->tarballHits();
  EXPECT_EQ(npmInstall(), 0) << installLog;
  EXPECT_EQ(fake->tarballHits(), before) << "a tarball was asked of the registry";
}

}  // namespace
