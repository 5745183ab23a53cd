// The real APT (this machine's) updating and downloading through the built
// proxy from a loopback Debian mirror made here: packages built with
// dpkg-deb, indexes with dpkg-scanpackages and apt-ftparchive, InRelease
// signed by a throwaway key that only this test's keyring trusts. The
// mirror serves like the public ones: validators and 304s, indexes also by
// hash, and pool files by a redirect to another host path. One package
// comes from the default archive, one from a second archive reached by
// name. Then the mirror goes away and a fresh APT state does it all again
// from what the proxy kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/crypto.h"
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

class AptThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dir.Run("command -v apt-get && command -v dpkg-scanpackages && command -v apt-ftparchive && "
                "command -v gpg >/dev/null") != 0) {
      GTEST_SKIP() << "apt-utils, dpkg-dev and gpg are needed (scripts/setup installs them)";
    }
    ASSERT_EQ(dir.Run("dpkg --print-architecture > arch.txt"), 0);
    arch = dir.Read("arch.txt");
    while (!arch.empty() && arch.back() == '\n') arch.pop_back();
    ASSERT_EQ(dir.Run("mkdir -p gnupg && chmod 700 gnupg && "
                      "gpg --homedir gnupg --batch --passphrase '' --quick-gen-key 'tarnwick test <test@invalid>' "
                      "ed25519 sign never >gpg.log 2>&1 && gpg --homedir gnupg --export > keyring.gpg"),
              0)
        << dir.Read("gpg.log");

    buildArchive("debian", "bookworm", "twhello", "1.0-1", "hello from the default archive");
    buildArchive("extras", "extras", "twextra", "2.0-1", "hello from a named archive");

    mirror.emplace();
    // Pool files move to another path, as the redirector hands them to a
    // mirror near the client.
    mirror->Route("GET", "/debian/pool/*", [](tw::net::ResponseWriter& w, tw::net::Request& r) {
      w.Header().Set("Location", "/cdn" + r.Path);
      w.WriteHeader(302);
    });
    mirror->Route("GET", "/cdn/*", cdn.Handler());
    mirror->Route("GET", "/*", files.Handler());

    const std::string cfg = dir.Write(
        "proxy.yaml",
        fmt::format("listen: \"127.0.0.1:{0}\"\n"
                    "base_url: \"http://127.0.0.1:{0}\"\n"
                    "cache_metadata: true\n"
                    // Every index is revalidated, so the run with the mirror
                    // gone has to fall back on stale copies.
                    "metadata_ttl: \"1ns\"\n"
                    "access_log:\n  path: \"access.log\"\n"
                    "upstream:\n  allow_loopback: true\n  debian: \"{1}/debian/\"\n"
                    "  debian_repositories:\n    extras: \"{1}/extras\"\n",
                    port, mirror->URL()));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << slurp(dir.path() / "stderr");
  }

  // A one-package archive under repo/<name>: pool, Packages (plain and
  // gzip, also by hash), a Release and its clear-signed InRelease.
  void buildArchive(const std::string& name, const std::string& suite, const std::string& pkg,
                    const std::string& version, const std::string& text) {
    const std::string src = "build/" + pkg;
    dir.Write(src + "/DEBIAN/control", fmt::format("Package: {}\nVersion: {}\nArchitecture: all\n"
                                                   "Maintainer: tarnwick <test@invalid>\nDescription: test package\n",
                                                   pkg, version));
    dir.Write(src + "/usr/share/doc/" + pkg + "/greeting", text + "\n");
    const std::string deb = fmt::format("{}_{}_all.deb", pkg, version);
    const std::string root = "repo/" + name;
    const std::string binary = fmt::format("dists/{}/main/binary-{}", suite, arch);
    ASSERT_EQ(dir.Run(fmt::format(
                  "mkdir -p {0}/pool/main/{1} {0}/{2} && dpkg-deb --root-owner-group -Zgzip --build {3} "
                  "{0}/pool/main/{1}/{4} >build.log 2>&1 && cd {0} && "
                  "dpkg-scanpackages --multiversion pool > {2}/Packages 2>>../../build.log && "
                  "gzip -9kn {2}/Packages",
                  root, pkg, binary, src, deb)),
              0)
        << dir.Read("build.log");
    debs[deb] = tw::base::SHA256Hex(slurp(dir.path() / root / "pool/main" / pkg / deb));
    // Indexes by hash, announced in the Release file, as current archives do.
    for (std::string_view index : {"Packages", "Packages.gz"}) {
      const std::string body = slurp(dir.path() / root / binary / index);
      dir.Write(root + "/" + binary + "/by-hash/SHA256/" + tw::base::SHA256Hex(body), body);
      dir.Write(root + "/" + binary + "/by-hash/SHA512/" + tw::base::DigestHex(tw::base::HashAlgorithm::SHA512, body),
                body);
    }
    ASSERT_EQ(dir.Run(fmt::format(
                  "cd {0}/dists/{1} && apt-ftparchive -o APT::FTPArchive::Release::Suite={1} "
                  "-o APT::FTPArchive::Release::Codename={1} -o APT::FTPArchive::Release::Components=main "
                  "-o APT::FTPArchive::Release::Architectures={2} release . > ../Release.tmp && "
                  "(echo 'Acquire-By-Hash: yes'; cat ../Release.tmp) > Release && rm ../Release.tmp && "
                  "gpg --homedir {3}/gnupg --batch --yes --clearsign -o InRelease Release 2>>{3}/build.log",
                  root, suite, arch, dir.path().string())),
              0)
        << dir.Read("build.log");
    const auto modified = tw::base::Now() - tw::base::Hour;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / root)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = "/" + name + "/" + fs::relative(e.path(), dir.path() / root).string();
      auto& into = rel.starts_with("/debian/pool/") ? cdn : files;
      into.Put(rel.starts_with("/debian/pool/") ? "/cdn" + rel : rel, slurp(e.path()), "application/octet-stream",
               modified);
    }
  }

  // apt-get with everything it reads and writes under home: its own
  // sources, keyring, lists, caches and no system configuration.
  int apt(std::string_view home, std::string_view args, std::string_view log) {
    const std::string h = (dir.path() / home).string();
    fs::create_directories(h + "/parts");
    fs::create_directories(h + "/sources.d");
    fs::create_directories(h + "/trusted.d");
    fs::create_directories(h + "/preferences.d");
    fs::create_directories(h + "/state/lists/partial");
    fs::create_directories(h + "/cache/archives/partial");
    fs::create_directories(h + "/downloads");
    const std::string key = (dir.path() / "keyring.gpg").string();
    dir.Write(std::string(home) + "/sources.list",
              fmt::format("deb [signed-by={0}] http://127.0.0.1:{1}/debian bookworm main\n"
                          "deb [signed-by={0}] http://127.0.0.1:{1}/debian/extras extras main\n",
                          key, port));
    dir.Write(std::string(home) + "/status", "");
    dir.Write(std::string(home) + "/apt.conf",
              fmt::format("Dir::Etc::main \"/dev/null\";\nDir::Etc::parts \"{0}/parts\";\n"
                          "Dir::Etc::sourcelist \"{0}/sources.list\";\nDir::Etc::sourceparts \"{0}/sources.d\";\n"
                          "Dir::Etc::trusted \"/dev/null\";\nDir::Etc::trustedparts \"{0}/trusted.d\";\n"
                          "Dir::Etc::preferences \"/dev/null\";\nDir::Etc::preferencesparts \"{0}/preferences.d\";\n"
                          "Dir::State \"{0}/state\";\nDir::State::status \"{0}/status\";\nDir::Cache \"{0}/cache\";\n"
                          "Debug::NoLocking \"true\";\nAPT::Sandbox::User \"root\";\nAcquire::Languages \"none\";\n"
                          "Acquire::Retries \"0\";\nAcquire::http::Proxy \"DIRECT\";\n"
                          "APT::Architecture \"{1}\";\nAPT::Architectures {{ \"{1}\"; }};\n",
                          h, arch));
    return dir.Run(fmt::format("cd {0}/downloads && APT_CONFIG={0}/apt.conf apt-get -q {1} > {2}/{3} 2>&1", h, args,
                               dir.path().string(), log));
  }

  void updateAndDownload(std::string_view home, std::string_view what) {
    const std::string log = std::string(what) + ".log";
    ASSERT_EQ(apt(home, "update", log), 0) << dir.Read(log) << slurp(dir.path() / "stderr");
    const std::string out = dir.Read(log);
    EXPECT_EQ(out.find("W:"), std::string::npos) << what << ": " << out;
    EXPECT_EQ(out.find("E:"), std::string::npos) << what << ": " << out;
    const std::string dl = std::string(what) + "-download.log";
    ASSERT_EQ(apt(home, "download twhello twextra", dl), 0) << dir.Read(dl) << slurp(dir.path() / "stderr");
    for (const auto& [deb, sum] : debs) {
      EXPECT_EQ(tw::base::SHA256Hex(slurp(dir.path() / home / "downloads" / deb)), sum) << what << ": " << deb;
    }
  }

  TempDir dir;
  std::string arch;
  uint16_t port = freePort();
  std::optional<testsupport::Upstream> mirror;
  testsupport::RegistryFiles files, cdn;
  std::map<std::string, std::string> debs;
  testsupport::ProxyProcess proxy;
};

TEST_F(AptThroughProxy, UpdatesAndDownloadsThenAgainWithTheMirrorGone) {
  updateAndDownload("online", "online");
  // A second update with APT's lists kept asks with its validators.
  ASSERT_EQ(apt("online", "update", "again.log"), 0) << dir.Read("again.log");
  int inRelease = 0, pool = 0, byHash = 0;
  std::string targets;
  for (const auto& req : mirror->Requests()) {
    targets += req.target + "\n";
    EXPECT_EQ(req.target.find("/Packages"), std::string::npos) << "an index asked by name, not by hash";
    inRelease += req.target == "/debian/dists/bookworm/InRelease";
    byHash += req.target.find("/by-hash/") != std::string::npos;
    pool += req.target.find("/pool/") != std::string::npos;
  }
  EXPECT_GE(inRelease, 1);
  EXPECT_GE(byHash, 2) << "APT takes indexes by hash when the Release file says so\n" << targets;
  EXPECT_EQ(pool, 3) << "each .deb fetched once (plus the default archive's redirect hop)";

  mirror.reset();
  updateAndDownload("offline", "offline");
  const std::string access = dir.Read("access.log");
  EXPECT_NE(access.find("/debian/extras/dists/extras/InRelease"), std::string::npos);
}

}  // namespace
