// The real pacman (Debian's) syncing and installing through the built
// proxy, with signatures required on the database and the package, from a
// loopback mirror made here: a package built by hand (.PKGINFO and its
// files in a zstd tar), a database made by repo-add, detached signatures
// by a throwaway key that only this test's keyring trusts. The database
// signature is fetched with the database and later asked for without the
// mirror hearing of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/time.h"
#include "support/http_test_client.h"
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

// Runs the real pacman against the proxy process, with signatures required, from a mirror built in
// SetUp. SetUp skips when pacman, repo-add, bsdtar or gpg is missing. It then builds the package,
// signs it, builds the database with repo-add and signs it with a throwaway key trusted only in
// keyring/. It serves every mirror file from memory, starts the proxy with its arch upstream tw
// pointing at the mirror, and writes a pacman.conf that keeps all state under the temporary
// directory. seen() counts the mirror's requests for one target, so a test can tell what reached
// upstream and what the proxy answered itself.
class PacmanThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dir.Run("command -v pacman && command -v repo-add && command -v bsdtar && command -v gpg >/dev/null") != 0) {
      GTEST_SKIP() << "pacman-package-manager, makepkg and libarchive-tools are needed (scripts/setup installs them)";
    }
    // The package metadata that repo-add reads into the database.
    dir.Write("pkg/.PKGINFO",
              "pkgname = twhello\npkgbase = twhello\npkgver = 1.0-1\npkgdesc = test package\n"
              "url = https://example.invalid\nbuilddate = 1700000000\npackager = tarnwick <test@invalid>\n"
              "size = 24\narch = any\nlicense = MIT\n");
    dir.Write("pkg/usr/share/twhello/greeting", "hello through the proxy\n");
    // Generates an ed25519 key, packs .PKGINFO and usr into a zstd tar and signs it, then builds
    // the database. tw.db and tw.files are replaced by plain copies of their archives before tw.db
    // is signed. The public key goes into a separate keyring, and ownertrust is set for the
    // fingerprint taken from the first fpr record. On failure, build.log holds the tool output.
    ASSERT_EQ(
        dir.Run("mkdir -p mirror/tw/os/x86_64 && mkdir -m 700 gnupg keyring && "
                "gpg --homedir gnupg --batch --passphrase '' --quick-gen-key 'tarnwick test <test@invalid>' "
                "ed25519 sign never >build.log 2>&1 && "
                "cd pkg && tar --zstd -cf ../mirror/tw/os/x86_64/twhello-1.0-1-any.pkg.tar.zst .PKGINFO usr && "
                "cd ../mirror/tw/os/x86_64 && "
                "gpg --homedir ../../../../gnupg --batch --detach-sign twhello-1.0-1-any.pkg.tar.zst && "
                "repo-add -q tw.db.tar.gz twhello-1.0-1-any.pkg.tar.zst >>../../../../build.log 2>&1 && "
                "rm tw.db tw.files && cp tw.db.tar.gz tw.db && cp tw.files.tar.gz tw.files && "
                "gpg --homedir ../../../../gnupg --batch --detach-sign tw.db && cd ../../../.. && "
                "gpg --homedir gnupg --export > pub.gpg && gpg --homedir keyring --batch --import pub.gpg "
                ">>build.log 2>&1 && gpg --homedir gnupg --list-keys --with-colons | "
                "awk -F: '/^fpr/{print $10 \":6:\"; exit}' | gpg --homedir keyring --batch --import-ownertrust "
                ">>build.log 2>&1"),
        0)
        << dir.Read("build.log");
    // Every mirror file is served with a modification time one hour back.
    const auto modified = tw::base::Now() - tw::base::Hour;
    // Each file is served at its path under mirror/; for example, mirror/tw/os/x86_64/tw.db
    // becomes /tw/os/x86_64/tw.db.
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "mirror")) {
      if (!e.is_regular_file()) continue;
      files.Put("/" + fs::relative(e.path(), dir.path() / "mirror").string(), slurp(e.path()),
                "application/octet-stream", modified);
    }
    // Made only after files holds every mirror file, so the route serves the full set.
    mirror.emplace();
    mirror->Route("GET", "/*", files.Handler());

    // The proxy's arch upstream tw points at the mirror's /tw/. Metadata caching is on, so the
    // proxy can keep the database and its signature.
    const std::string cfg = dir.Write(
        "proxy.yaml", fmt::format("listen: \"127.0.0.1:{0}\"\n"
                                  "base_url: \"http://127.0.0.1:{0}\"\n"
                                  "cache_metadata: true\n"
                                  "upstream:\n  allow_loopback: true\n  arch:\n    tw: \"{1}/tw/\"\n",
                                  port, mirror->URL()));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << slurp(dir.path() / "stderr");
    const std::string d = dir.path().string();
    // SigLevel Required DatabaseRequired makes pacman refuse an unsigned or badly signed package
    // or database, checked against keyring/ only.
    dir.Write("pacman.conf", fmt::format("[options]\nRootDir = {0}/root\nDBPath = {0}/db\nCacheDir = {0}/cache\n"
                                         "LogFile = {0}/pacman.log\nGPGDir = {0}/keyring\nHookDir = {0}/hooks\n"
                                         "Architecture = x86_64\nSigLevel = Required DatabaseRequired\n"
                                         "[tw]\nServer = http://127.0.0.1:{1}/arch/tw/os/$arch\n",
                                         d, port));
    for (std::string_view sub : {"root", "db", "cache", "hooks"}) fs::create_directories(dir.path() / sub);
  }

  int seen(std::string_view target) const {
    int n = 0;
    for (const auto& r : mirror->Requests()) n += r.target == target;
    return n;
  }

  TempDir dir;
  uint16_t port = freePort();
  std::optional<testsupport::Upstream> mirror;
  testsupport::RegistryFiles files;
  testsupport::ProxyProcess proxy;
};

// -Sy syncs the database and installs twhello. A zero exit means both signature checks passed
// through the proxy.
TEST_F(PacmanThroughProxy, SyncsAndInstallsWithSignaturesRequired) {
  const std::string d = dir.path().string();
  ASSERT_EQ(dir.Run(fmt::format("pacman --config {0}/pacman.conf --root {0}/root --dbpath {0}/db --noconfirm "
                                "-Sy twhello > pacman.out 2>&1",
                                d)),
            0)
      << dir.Read("pacman.out") << slurp(dir.path() / "stderr");
  EXPECT_EQ(dir.Read("root/usr/share/twhello/greeting"), "hello through the proxy\n");
  // The signature came with the database; pacman's own request for it was
  // answered from the pair the proxy holds.
  EXPECT_EQ(seen("/tw/os/x86_64/tw.db.sig"), 1);
  // Asks the proxy for the signature directly; the mirror count must stay at 1.
  auto conn = testsupport::RawConn::Dial(port);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(testsupport::SimpleRequest("GET", "/arch/tw/os/x86_64/tw.db.sig")));
  auto sig = conn->ReadResponse();
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->status, 200);
  EXPECT_EQ(sig->body, slurp(dir.path() / "mirror/tw/os/x86_64/tw.db.sig"));
  EXPECT_EQ(seen("/tw/os/x86_64/tw.db.sig"), 1);
  // The package itself reached the mirror once.
  EXPECT_EQ(seen("/tw/os/x86_64/twhello-1.0-1-any.pkg.tar.zst"), 1);
}

}  // namespace
