// The CRAN client against packages built by R itself and laid out as CRAN
// serves them, behind a real nginx whose autoindex writes the archive
// listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/time.h"
#include "registries/core/registry.h"
#include "registries/cran/cran.h"
#include "support/fake_registry.h"
#include "support/nginx.h"
#include "support/temp_dir.h"

namespace tarnwick::cran {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Reads the whole file in binary mode, so line endings are left untouched. A file that cannot be
// opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// DESCRIPTION as a package author writes it; R CMD build adds Author,
// Maintainer and Packaged, and rewraps long fields onto continuation lines.
constexpr std::string_view kDescription = R"(Package: tarnpkg
Version: {}
Title: A Small Package for Registry Tests
Authors@R: c(
    person("Tarn", "Keeper", email = "keeper@tarn.example",
           role = c("aut", "cre")),
    person("Second", "Author", role = "ctb"))
Description: Exists to be built and read back by the tests of a
    registry client.
License: GPL-3
URL: https://tarn.example.org/tarnpkg, https://github.com/tarnwick/tarnpkg
BugReports: https://github.com/tarnwick/tarnpkg/issues
Depends: R (>= 3.5.0), stats
Imports: tools (>= 4.0), utils
Suggests: grid
Encoding: UTF-8
)";

// SetUp builds versions 1.0 and 1.1 with R, copies both tarballs into the archive directory and
// publishes 1.1's DESCRIPTION, with edits, as the current one. It then serves the tree with nginx
// and creates the client by its registry name through core::New.
class CranSite : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails at once when R is missing, so the build step never runs without it.
    ASSERT_EQ(std::system("command -v R >/dev/null 2>&1"), 0) << "R is not installed (scripts/setup installs r-base-core)";
    const fs::path root = tmp_.path();
    const fs::path archive = root / "www/src/contrib/Archive/tarnpkg";
    fs::create_directories(archive);
    // Each version builds in its own source directory, so tarballs and build logs cannot collide.
    for (std::string_view version : {"1.0", "1.1"}) {
      const fs::path src = root / "src" / version / "tarnpkg";
      fs::create_directories(src / "R");
      // fmt::runtime skips compile-time format checking; the only {} in kDescription is the
      // Version value.
      std::ofstream(src / "DESCRIPTION") << fmt::format(fmt::runtime(kDescription), version);
      std::ofstream(src / "NAMESPACE") << "export(hello)\n";
      std::ofstream(src / "R/hello.R") << "hello <- function() \"hello\"\n";
      // The build output goes to build.log, which is shown if the build fails.
      const std::string build = fmt::format("cd '{}' && R CMD build --no-build-vignettes tarnpkg >build.log 2>&1",
                                            (root / "src" / version).string());
      ASSERT_EQ(std::system(build.c_str()), 0) << slurp(root / "src" / version / "build.log");
      // The current 1.1 tarball also lands in the archive, so the listing names the current
      // version as well.
      fs::copy_file(root / "src" / version / fmt::format("tarnpkg_{}.tar.gz", version),
                    archive / fmt::format("tarnpkg_{}.tar.gz", version));
    }

    // The current DESCRIPTION as CRAN publishes it: the built one, with a
    // "Depends" continued by hand and CRAN's "Published" line.
    const fs::path web = root / "www/web/packages/tarnpkg";
    fs::create_directories(web);
    // tar -O writes the built DESCRIPTION to stdout, so the served file keeps R's added fields and
    // rewrapping.
    const std::string extract = fmt::format("tar -xzOf '{}' tarnpkg/DESCRIPTION >'{}'",
                                            (archive / "tarnpkg_1.1.tar.gz").string(), (web / "DESCRIPTION").string());
    ASSERT_EQ(std::system(extract.c_str()), 0);
    std::string desc = slurp(web / "DESCRIPTION");
    // built_ holds the text exactly as R wrote it, before the edits below, for the test's checks
    // on R's output.
    built_ = desc;
    const std::string depends = "Depends: R (>= 3.5.0), stats\n";
    // Stops setup before replace is given npos, which would throw, if R changed how it writes
    // Depends.
    ASSERT_NE(desc.find(depends), std::string::npos) << desc;
    // The trailing comma carries the list onto a continuation line, which is how "methods" gets
    // into the dependencies.
    desc.replace(desc.find(depends), depends.size(), "Depends: R (>= 3.5.0), stats,\n        methods\n");
    // A bare date is the only Published form the client turns into a time.
    desc += "Published: 2024-03-01\n";
    std::ofstream(web / "DESCRIPTION") << desc;

    // autoindex makes nginx write the HTML listing of the archive directory, which the client
    // parses for versions.
    auto web_server = testsupport::Nginx::Start(root, "root " + (root / "www").string() + "; autoindex on;");
    ASSERT_TRUE(web_server) << web_server.error();
    nginx_ = std::move(*web_server);
    // The base URL ends in a slash, matching how the unit tests build their registries.
    auto r = core::New("cran", fmt::format("http://127.0.0.1:{}/", nginx_->Port()), testsupport::NoWaitClient());
    ASSERT_TRUE(r) << r.error().Message();
    cran_ = std::move(*r);
  }

  void TearDown() override {
    // On failure, the nginx error log is attached to help explain requests that went wrong.
    if (HasFailure() && nginx_) ADD_FAILURE() << "nginx error log:\n" << nginx_->ErrorLog();
  }

  tarnwick::testing::TempDir tmp_;
  std::string built_;
  std::unique_ptr<testsupport::Nginx> nginx_;
  std::unique_ptr<core::Registry> cran_;
};

TEST_F(CranSite, ReadsWhatRBuildsAndCRANServes) {
  // R wrote the fields this client reads from, some of them continued.
  EXPECT_THAT(built_, ::testing::HasSubstr("\nPackaged: "));
  EXPECT_THAT(built_, ::testing::HasSubstr("\nAuthor: Tarn Keeper [aut, cre],\n  Second Author [ctb]\n"));

  auto pkg = cran_->FetchPackage({}, "tarnpkg");
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_EQ((*pkg)->Name, "tarnpkg");
  EXPECT_EQ((*pkg)->Description, "A Small Package for Registry Tests");
  EXPECT_EQ((*pkg)->Homepage, "https://tarn.example.org/tarnpkg");
  EXPECT_EQ((*pkg)->Repository, "https://github.com/tarnwick/tarnpkg");
  EXPECT_EQ((*pkg)->Licenses, "GPL-3");
  // R's two-line Author field is joined with a single space.
  EXPECT_EQ((*pkg)->Metadata.at("author"), "Tarn Keeper [aut, cre], Second Author [ctb]");
  EXPECT_EQ((*pkg)->Metadata.at("needs_compilation"), "no");

  auto versions = cran_->FetchVersions({}, "tarnpkg");
  ASSERT_TRUE(versions) << versions.error().Message();
  ASSERT_EQ(versions->size(), 2u) << "the listing names the current tarball too, and each file twice";
  EXPECT_EQ((*versions)[0].Number, "1.1");
  EXPECT_EQ((*versions)[0].PublishedAt, *base::ParseRFC3339("2024-03-01T00:00:00Z"));
  EXPECT_EQ((*versions)[0].Licenses, "GPL-3");
  EXPECT_EQ((*versions)[1].Number, "1.0");
  // 1.0 appears only in the archive, so it has no date.
  EXPECT_EQ((*versions)[1].PublishedAt, base::Time{});

  auto deps = cran_->FetchDependencies({}, "tarnpkg", "1.0");
  ASSERT_TRUE(deps) << deps.error().Message();
  // "methods" was added by hand only to the served DESCRIPTION, not to the 1.0 tarball. Its
  // presence shows dependencies are read from the current DESCRIPTION even when 1.0 is asked for.
  // "R" is dropped.
  EXPECT_THAT(*deps, ElementsAre(core::Dependency{"stats", "", "runtime"}, core::Dependency{"methods", "", "runtime"},
                                 core::Dependency{"tools", ">= 4.0", "runtime"}, core::Dependency{"utils", "", "runtime"},
                                 core::Dependency{"grid", "", "optional", true}));

  auto maintainers = cran_->FetchMaintainers({}, "tarnpkg");
  ASSERT_TRUE(maintainers) << maintainers.error().Message();
  // Only the author with the "cre" role becomes R's Maintainer line, so there is one maintainer.
  EXPECT_THAT(*maintainers, ElementsAre(core::Maintainer{.Name = "Tarn Keeper", .Email = "keeper@tarn.example"}));

  auto missing = cran_->FetchPackage({}, "nope");
  ASSERT_FALSE(missing);
  // Unlike the dependency error, this message names no version.
  EXPECT_EQ(missing.error().Message(), "cran: package nope not found");
}

// The DESCRIPTION files R installs for its own packages read as well.
TEST(CranBasePackages, DescriptionFilesParse) {
  ASSERT_EQ(std::system("command -v R >/dev/null 2>&1"), 0) << "R is not installed (scripts/setup installs r-base-core)";
  // The library path is fixed, and directory_iterator throws if it does not exist.
  const fs::path library = "/usr/lib/R/library";
  int read = 0;
  for (const auto& e : fs::directory_iterator(library)) {
    const fs::path file = e.path() / "DESCRIPTION";
    // Entries without a DESCRIPTION are skipped, not failed.
    if (!fs::exists(file)) continue;
    descriptionFields d = parseDescription(slurp(file));
    const std::string name = e.path().filename().string();
    EXPECT_EQ(d.Package, name);
    EXPECT_THAT(d.Version, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+")) << name;
    EXPECT_THAT(d.License, ::testing::StartsWith("Part of R ")) << name;
    EXPECT_FALSE(d.Title.empty()) << name;
    // Every import must name an installed package, which shows the parser strips version
    // requirements from names.
    for (const core::Dependency& dep : parseDependencyField(d.Imports, core::Scope::Runtime)) {
      EXPECT_TRUE(fs::exists(library / dep.Name / "DESCRIPTION")) << name << " imports " << dep.Name;
    }
    ++read;
  }
  // Requiring at least ten files read makes an empty or wrong directory fail instead of passing
  // vacuously.
  EXPECT_GE(read, 10) << "R's base packages live in " << library;
}

}  // namespace
}  // namespace tarnwick::cran
