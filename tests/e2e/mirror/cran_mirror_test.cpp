// The mirror command filling the cache from CRAN package URLs, a current
// version and an archived one, against a loopback repository laid out and
// indexed by R itself (R CMD build, tools::write_PACKAGES); then R's own
// install.packages() through /cran/ while every tarball route fails.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "net/request.h"
#include "net/response_writer.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/registry_files.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace cran_mirror_e2e {

using testsupport::slurp;

// SetUp builds two source packages with R, lays them out as CRAN does, and serves every file
// through repo. Setting tarballsDown makes each .tar.gz request fail while the index files are
// still served.
class CRANMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dir.Run("command -v Rscript >/dev/null") != 0) {
      GTEST_SKIP() << "R is not installed (scripts/setup installs r-base-core)";
    }
    // The same hello directory is rewritten for each version; R CMD build names its output
    // hello_<version>.tar.gz, so both tarballs exist afterwards.
    for (const char* version : {"0.9", "1.0"}) {
      dir.Write("hello/DESCRIPTION",
                fmt::format("Package: hello\nVersion: {}\nTitle: Says Hello\nDescription: Says hello to the caller.\n"
                            "Authors@R: person(\"Tarn\", \"Wick\", email = \"tw@example.org\", role = c(\"aut\", "
                            "\"cre\"))\nLicense: MIT\n",
                            version));
      dir.Write("hello/NAMESPACE", "export(hello)\n");
      dir.Write("hello/R/hello.R", fmt::format("hello <- function() \"hello {} from the cache\"\n", version));
      ASSERT_EQ(dir.Run("R CMD build --no-manual --no-build-vignettes hello >build.log 2>&1"), 0)
          << slurp(dir.path() / "build.log");
    }
    // The older release lives only in the archive, as on CRAN.
    ASSERT_EQ(dir.Run("mkdir -p repo/src/contrib/Archive/hello && mv hello_0.9.tar.gz repo/src/contrib/Archive/hello/ "
                      "&& mv hello_1.0.tar.gz repo/src/contrib/ && "
                      "Rscript -e 'tools::write_PACKAGES(\"repo/src/contrib\", type = \"source\")' >>build.log 2>&1"),
              0)
        << slurp(dir.path() / "build.log");
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() / "repo")) {
      if (!e.is_regular_file()) continue;
      // Keeps the path relative to repo with its leading separator, so repo/src/contrib/PACKAGES
      // is served at /src/contrib/PACKAGES.
      std::string rel = e.path().string().substr((dir.path() / "repo").string().size());
      files.Put(rel, slurp(e.path()), "application/octet-stream");
    }
    auto serveFiles = files.Handler();
    // tarballsDown is read on every request, so setting it later changes the answers without
    // rebuilding the route; it is atomic because the test body writes it while the route reads it.
    repo.Route("GET", "/*", [this, serveFiles](tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r) {
      if (tarballsDown && r.Path.ends_with(".tar.gz")) {
        w.WriteHeader(500);
        (void)w.Write("down");
        return;
      }
      serveFiles(w, r);
    });
    dir.Write("proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) +
                                fmt::format("upstream:\n  allow_loopback: true\n  cran: \"{}/\"\n", repo.URL()));
  }

  // Counts tarball requests, including those answered with 500.
  int tarballHits() const {
    int n = 0;
    for (const auto& r : repo.Requests()) n += r.target.ends_with(".tar.gz");
    return n;
  }

  std::pair<int, std::string> mirror(const std::string& args) {
    const std::string d = dir.path().string();
    // Database variables are unset so only proxy.yaml chooses the store; the command runs from dir
    // with stdin closed.
    int st = std::system(fmt::format("cd '{0}' && env -u PROXY_DATABASE_DRIVER -u PROXY_DATABASE_PATH -u "
                                     "PROXY_DATABASE_URL '{1}' mirror -config '{0}/proxy.yaml' {2} >'{0}/out' "
                                     "2>'{0}/err' </dev/null",
                                     d, TW_PROXY_BINARY, args)
                             .c_str());
    // Returns the exit code, or -1 if the process did not exit normally; stdout comes before
    // stderr in the text.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(dir.path() / "out") + slurp(dir.path() / "err")};
  }

  // install.packages() of a source package into a fresh library; what the
  // package says, or the log when it did not install.
  std::string install(std::string_view lib, std::string_view what, std::string_view repos) {
    std::filesystem::create_directories(dir.path() / lib);
    // repos is pasted in as an R expression, so callers pass a quoted URL or NULL; with NULL, what
    // is itself a tarball URL to install from.
    const std::string script = fmt::format(
        "options(warn = 1); install.packages(\"{0}\", repos = {2}, lib = \"{1}\", type = \"source\"); "
        "library(hello, lib.loc = \"{1}\"); writeLines(hello(), \"{1}.said\")",
        what, lib, repos);
    // A failed install returns the log prefixed with "failed: ", so the comparison in the test
    // shows why.
    if (dir.Run(fmt::format("Rscript -e '{}' >{}.log 2>&1", script, lib)) != 0) {
      return "failed: " + slurp(dir.path() / (std::string(lib) + ".log"));
    }
    return slurp(dir.path() / (std::string(lib) + ".said"));
  }

  tarnwick::testing::TempDir dir;
  testsupport::RegistryFiles files;
  testsupport::Upstream repo;
  std::atomic<bool> tarballsDown{false};
  uint16_t port = testsupport::freePort();
};

TEST_F(CRANMirror, CurrentAndArchivedVersionsInstallFromTheCacheAlone) {
  auto [status, out] = mirror("pkg:cran/hello@1.0 pkg:cran/hello@0.9");
  ASSERT_EQ(status, 0) << out;
  // Both purls resolve to tarballs that were not yet cached, so the summary must count two
  // downloads.
  EXPECT_TRUE(out.starts_with("Mirror complete: 2 downloaded, 0 skipped (cached), 0 failed, ")) << out;
  EXPECT_EQ(repo.Sent("/src/contrib/hello_1.0.tar.gz"), 1);
  // The archived version is fetched from its Archive/hello path.
  EXPECT_EQ(repo.Sent("/src/contrib/Archive/hello/hello_0.9.tar.gz"), 1);

  // Tarballs fail before the server starts, and before fixes the count, so any later hit comes
  // from the installs.
  tarballsDown = true;
  const int before = tarballHits();
  testsupport::ProxyProcess serve;
  ASSERT_TRUE(serve.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", (dir.path() / "proxy.yaml").string()}))
      << slurp(dir.path() / "stderr");
  EXPECT_EQ(install("lib1", "hello", fmt::format("\"http://127.0.0.1:{}/cran\"", port)), "hello 1.0 from the cache\n");
  // The archived release by its archive location, as tools that install
  // older versions ask for it.
  EXPECT_EQ(install("lib2", fmt::format("http://127.0.0.1:{}/cran/src/contrib/Archive/hello/hello_0.9.tar.gz", port),
                    "NULL"),
            "hello 0.9 from the cache\n");
  // An equal count means both packages came from the cache that mirror filled.
  EXPECT_EQ(tarballHits(), before) << "a tarball was asked of the repository";
}

}  // namespace cran_mirror_e2e
