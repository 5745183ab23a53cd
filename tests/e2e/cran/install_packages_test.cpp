// R's own install.packages() through /cran, in front of a loopback
// repository serving a tree that R built and indexed itself (R CMD build,
// tools::write_PACKAGES) as a static web server does; then again with the
// repository gone, from the cache alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "identity/purl/ecosystem.h"
#include "store/database/db.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/registry_files.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace {

namespace tw = tarnwick;
using testsupport::freePort;
using testsupport::slurp;

class InstallPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dir.Run("command -v Rscript >/dev/null") != 0) {
      GTEST_SKIP() << "R is not installed (scripts/setup installs r-base-core)";
    }
    dir.Write("hello/DESCRIPTION",
              "Package: hello\nVersion: 1.0\nTitle: Says Hello\nDescription: Says hello to the caller.\n"
              "Authors@R: person(\"Tarn\", \"Wick\", email = \"tw@example.org\", role = c(\"aut\", \"cre\"))\n"
              "License: MIT\n");
    dir.Write("hello/NAMESPACE", "export(hello)\n");
    dir.Write("hello/R/hello.R", "hello <- function() \"hello from the proxy\"\n");
    ASSERT_EQ(dir.Run("R CMD build --no-manual --no-build-vignettes hello >build.log 2>&1 && "
                      "mkdir -p repo/src/contrib && mv hello_1.0.tar.gz repo/src/contrib/ && "
                      "Rscript -e 'tools::write_PACKAGES(\"repo/src/contrib\", type = \"source\")' >>build.log 2>&1"),
              0)
        << slurp(dir.path() / "build.log");
    tarball = slurp(dir.path() / "repo/src/contrib/hello_1.0.tar.gz");
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "repo/src/contrib")) {
      files.Put("/src/contrib/" + e.path().filename().string(), slurp(e.path()), "application/octet-stream");
    }
    files.Put("/src/contrib/Archive/hello/hello_1.0.tar.gz", tarball, "application/x-gzip");
    files.Put("/bin/windows/contrib/4.4/foo_1.0-2.zip", "a windows build", "application/zip");
    repo.emplace();
    repo->Route("GET", "/*", files.Handler());

    const std::string cfg =
        dir.Write("proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) +
                                    fmt::format("upstream:\n  allow_loopback: true\n  cran: \"{}/\"\n", repo->URL()));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << slurp(dir.path() / "stderr");
  }

  // install.packages() into a fresh library; the package's answer, or the
  // log when it did not install.
  std::string install(std::string_view lib) {
    std::filesystem::create_directories(dir.path() / lib);
    const std::string script = fmt::format(
        "options(warn = 1); install.packages(\"hello\", repos = \"http://127.0.0.1:{0}/cran\", lib = \"{1}\"); "
        "library(hello, lib.loc = \"{1}\"); writeLines(hello(), \"{1}.said\")",
        port, lib);
    const std::string log = std::string(lib) + ".log";
    if (dir.Run(fmt::format("Rscript -e '{}' >{} 2>&1", script, log)) != 0) {
      return "failed: " + slurp(dir.path() / log);
    }
    return slurp(dir.path() / (std::string(lib) + ".said"));
  }

  std::string curl(std::string_view path) {
    const std::string out = "curl.out";
    if (dir.Run(fmt::format("curl -sf -o {} http://127.0.0.1:{}/cran{}", out, port, path)) != 0) return "failed";
    return slurp(dir.path() / out);
  }

  bool recorded(std::string_view name, std::string_view version, std::string_view file) {
    auto db = tw::database::Open((dir.path() / "proxy.db").string());
    if (!db) return false;
    auto a = (*db)->GetArtifact(tw::purl::MakePURLString("cran", name, version), file);
    (void)(*db)->Close();
    return a && a->has_value();
  }

  tw::testing::TempDir dir;
  uint16_t port = freePort();
  std::string tarball;
  testsupport::RegistryFiles files;
  std::optional<testsupport::Upstream> repo;
  testsupport::ProxyProcess proxy;
};

TEST_F(InstallPackages, InstallsThroughTheProxyAndAgainWithTheRepositoryGone) {
  EXPECT_EQ(install("lib1"), "hello from the proxy\n");
  // R reads the serialized index first, then fetches the one tarball.
  std::vector<std::string> seen;
  for (const auto& req : repo->Requests()) seen.push_back(req.target);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "/src/contrib/PACKAGES.rds");
  EXPECT_EQ(seen.back(), "/src/contrib/hello_1.0.tar.gz");
  EXPECT_EQ(curl("/bin/windows/contrib/4.4/foo_1.0-2.zip"), "a windows build");

  repo.reset();
  EXPECT_EQ(install("lib2"), "hello from the proxy\n");
  // The archived location of the same file is the one cached copy.
  EXPECT_EQ(curl("/src/contrib/Archive/hello/hello_1.0.tar.gz"), tarball);
  EXPECT_EQ(curl("/bin/windows/contrib/4.4/foo_1.0-2.zip"), "a windows build");
  // A client may have had its bytes before they were recorded; by now,
  // served with the repository gone, they are.
  EXPECT_TRUE(recorded("hello", "1.0", "hello_1.0.tar.gz"));
  EXPECT_TRUE(recorded("foo", "1.0-2_windows_4.4", "foo_1.0-2.zip"));
}

}  // namespace
