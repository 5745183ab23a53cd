// The real dnf (Debian's) installing through the built proxy into a
// throwaway root, from a loopback mirror whose repository, one directory
// below the mirror root, is made here with rpmbuild and createrepo_c. The
// mirror answers with validators and 304s. Repodata named by its digest is
// fetched once and never asked again; repomd.xml is revalidated once its
// time is up (here at once). Then the mirror goes away and a third install
// from a fresh root works from what the proxy kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/time.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/registry_files.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace {

using tarnwick::testing::TempDir;
using testsupport::freePort;
using testsupport::slurp;
namespace fs = std::filesystem;
namespace tw = tarnwick;

class DnfThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dir.Run("command -v dnf && command -v rpmbuild && command -v createrepo_c >/dev/null") != 0) {
      GTEST_SKIP() << "dnf, rpm and createrepo-c are needed (scripts/setup installs them)";
    }
    dir.Write("rpmbuild/SPECS/twhello.spec",
              "Name: twhello\nVersion: 1.0\nRelease: 1\nSummary: test package\nLicense: MIT\n"
              "BuildArch: noarch\nAutoReqProv: no\n%description\ntest package\n%install\n"
              "mkdir -p %{buildroot}/usr/share/twhello\n"
              "echo hello through the proxy > %{buildroot}/usr/share/twhello/greeting\n"
              "%files\n/usr/share/twhello/greeting\n");
    ASSERT_EQ(dir.Run("rpmbuild -bb --define \"_topdir $PWD/rpmbuild\" rpmbuild/SPECS/twhello.spec >build.log 2>&1 && "
                      "mkdir -p mirror/repo/Packages && cp rpmbuild/RPMS/noarch/twhello-1.0-1.noarch.rpm "
                      "mirror/repo/Packages/ && createrepo_c mirror/repo >>build.log 2>&1"),
              0)
        << dir.Read("build.log");
    const auto modified = tw::base::Now() - tw::base::Hour;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "mirror")) {
      if (!e.is_regular_file()) continue;
      files.Put("/" + fs::relative(e.path(), dir.path() / "mirror").string(), slurp(e.path()),
                "application/octet-stream", modified);
    }
    mirror.emplace();
    mirror->Route("GET", "/*", files.Handler());
    mirror->Route("HEAD", "/*", files.Handler());

    const std::string cfg = dir.Write(
        "proxy.yaml", fmt::format("listen: \"127.0.0.1:{0}\"\n"
                                  "base_url: \"http://127.0.0.1:{0}\"\n"
                                  "cache_metadata: true\n"
                                  "metadata_ttl: \"1ns\"\n"
                                  "upstream:\n  allow_loopback: true\n  rpm: \"{1}/\"\n",
                                  port, mirror->URL()));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << slurp(dir.path() / "stderr");
    dir.Write("repos/tw.repo", fmt::format("[tw]\nname=tw\nbaseurl=http://127.0.0.1:{}/rpm/repo/\n"
                                           "gpgcheck=0\nrepo_gpgcheck=0\nenabled=1\n",
                                           port));
    dir.Write("dnf.conf", fmt::format("[main]\nreposdir={0}/repos\ncachedir=/var/cache/tw-dnf\nkeepcache=0\n"
                                      "install_weak_deps=False\nretries=0\n",
                                      dir.path().string()));
  }

  // Installs twhello into a fresh root (with its own dnf cache inside).
  int install(std::string_view root) {
    fs::create_directories(dir.path() / root);
    return dir.Run(fmt::format("dnf -y -q --config={0}/dnf.conf --installroot={0}/{1} --releasever=1 "
                               "--setopt=reposdir={0}/repos --nogpgcheck install twhello > {1}.log 2>&1",
                               dir.path().string(), root));
  }

  std::vector<testsupport::SeenRequest> seen(std::string_view suffix) const {
    std::vector<testsupport::SeenRequest> out;
    for (auto& r : mirror->Requests()) {
      if (std::string_view(r.target).ends_with(suffix)) out.push_back(r);
    }
    return out;
  }

  TempDir dir;
  uint16_t port = freePort();
  std::optional<testsupport::Upstream> mirror;
  testsupport::RegistryFiles files;
  testsupport::ProxyProcess proxy;
};

TEST_F(DnfThroughProxy, InstallsThenAgainThenWithTheMirrorGone) {
  for (std::string_view root : {"root1", "root2"}) {
    ASSERT_EQ(install(root), 0) << dir.Read(std::string(root) + ".log") << slurp(dir.path() / "stderr");
    EXPECT_EQ(dir.Read(std::string(root) + "/usr/share/twhello/greeting"), "hello through the proxy\n");
  }
  // repomd.xml: fetched, then revalidated with the validators it came with.
  auto repomd = seen("/repo/repodata/repomd.xml");
  ASSERT_EQ(repomd.size(), 2u);
  EXPECT_TRUE(repomd[0].header.Get("If-None-Match").empty());
  EXPECT_FALSE(repomd[1].header.Get("If-None-Match").empty());
  // Everything named by its digest once, however often dnf asked.
  int named = 0;
  for (const auto& r : mirror->Requests()) {
    if (r.target.find("/repodata/") == std::string::npos || r.target.ends_with("repomd.xml")) continue;
    ++named;
    EXPECT_EQ(seen(r.target).size(), 1u) << r.target;
  }
  EXPECT_GE(named, 1);
  EXPECT_EQ(seen("/twhello-1.0-1.noarch.rpm").size(), 1u);

  mirror.reset();
  ASSERT_EQ(install("root3"), 0) << dir.Read("root3.log") << slurp(dir.path() / "stderr");
  EXPECT_EQ(dir.Read("root3/usr/share/twhello/greeting"), "hello through the proxy\n");
}

}  // namespace
