// apk and pkg are not in Debian, so these replay against the built proxy
// the requests they send to a mirror (the index or catalogue, refreshed
// with If-Modified-Since, then package files), from a loopback mirror that
// answers with validators and 304s, and once more after the mirror is
// gone. FreeBSD packages outside Hashed/ are refused while a scanner
// judges FreeBSD packages, and a denylisted one is refused whatever the
// path.
#include <gtest/gtest.h>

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
namespace tw = tarnwick;

// Fixture with one loopback mirror holding both an Alpine tree and a FreeBSD tree; the mirror sits
// in an optional so a test can reset it and check what the proxy still serves from its cache.
class ScriptedSystemClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // An hour back, so the Last-Modified the mirror sends is in the past and echoing it as
    // If-Modified-Since can earn a 304.
    modified = tw::base::Now() - tw::base::Hour;
    files.Put("/alpine/v3.19/main/x86_64/APKINDEX.tar.gz", "apk index bytes", "application/gzip", modified);
    files.Put("/alpine/v3.19/main/x86_64/curl-8.5.0-r0.apk", "curl apk bytes", "application/octet-stream", modified);
    files.Put("/fbsd/FreeBSD:14:amd64/latest/meta.conf", "version = 2;\n", "text/plain", modified);
    files.Put("/fbsd/FreeBSD:14:amd64/latest/packagesite.pkg", "catalogue bytes", "application/octet-stream",
              modified);
    files.Put("/fbsd/FreeBSD:14:amd64/latest/All/Hashed/curl-8.5.0~1a2b3c4d.pkg", "curl pkg bytes",
              "application/octet-stream", modified);
    files.Put("/fbsd/FreeBSD:14:amd64/latest/All/curl-8.5.0.pkg", "plain curl pkg", "application/octet-stream",
              modified);
    files.Put("/fbsd/FreeBSD:14:amd64/latest/All/wget-1.21.pkg", "plain wget pkg", "application/octet-stream",
              modified);
    mirror.emplace();
    // The scanner answers nothing useful; in monitor mode that only warns.
    mirror->Route("POST", "/scan", {.status = 500, .body = "no scanner here"});
    mirror->Route("GET", "/*", files.Handler());

    // The metadata_ttl of 1ns makes every cached index or catalogue past its age at once. The
    // denylist names wget 1.21, and the monitor-mode scanner covers only the freebsd ecosystem, so
    // apk requests never reach the /scan route.
    const std::string cfg = dir.Write(
        "proxy.yaml", fmt::format("listen: \"127.0.0.1:{0}\"\n"
                                  "base_url: \"http://127.0.0.1:{0}\"\n"
                                  "cache_metadata: true\n"
                                  "metadata_ttl: \"1ns\"\n"
                                  "denylist:\n  packages:\n    - \"pkg:bsd/freebsd/wget@1.21\"\n"
                                  "scanning:\n  enabled: true\n  signing_key: \"test-signing-key\"\n"
                                  "  timeout: \"5s\"\n  scanners:\n"
                                  "    - name: \"fake\"\n      url: \"{1}/scan\"\n      mode: \"monitor\"\n"
                                  "      ecosystems: [\"freebsd\"]\n"
                                  "upstream:\n  allow_loopback: true\n"
                                  "  apk:\n    alpine: \"{1}/alpine\"\n"
                                  "  freebsd:\n    freebsd: \"{1}/fbsd/\"\n",
                                  port, mirror->URL()));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << slurp(dir.path() / "stderr");
  }

  // Dials a new raw connection per request and sends one GET plus the given header lines, each
  // ending in CRLF. On a dial or read failure it returns an empty RawResponse, whose status 0 then
  // fails the caller's checks.
  testsupport::RawResponse get(std::string_view target, std::string_view headers = "") {
    auto conn = testsupport::RawConn::Dial(port);
    EXPECT_TRUE(conn);
    if (!conn) return {};
    EXPECT_TRUE(conn->Send(testsupport::SimpleRequest("GET", target, headers)));
    auto resp = conn->ReadResponse();
    EXPECT_TRUE(resp) << target;
    return resp ? *resp : testsupport::RawResponse{};
  }

  // Counts the requests the mirror received for exactly this target, using the mirror's own paths
  // without the proxy's prefix. The mirror must still exist when this is called.
  int seen(std::string_view target) const {
    int n = 0;
    for (const auto& r : mirror->Requests()) n += r.target == target;
    return n;
  }

  TempDir dir;
  uint16_t port = freePort();
  tw::base::Time modified{};
  std::optional<testsupport::Upstream> mirror;
  testsupport::RegistryFiles files;
  testsupport::ProxyProcess proxy;
};

TEST_F(ScriptedSystemClients, ApkUpdateAndAddThenWithTheMirrorGone) {
  const std::string index = "/apk/alpine/v3.19/main/x86_64/APKINDEX.tar.gz";
  const std::string pkg = "/apk/alpine/v3.19/main/x86_64/curl-8.5.0-r0.apk";
  const std::string ua = "User-Agent: apk-tools/2.14.0, ssl\r\n";
  auto first = get(index, ua);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "apk index bytes");
  // The proxy's Last-Modified is sent back verbatim, as apk does when refreshing its index.
  const std::string since = "If-Modified-Since: " + std::string(first.header.Get("Last-Modified")) + "\r\n";
  EXPECT_EQ(get(index, ua + since).status, 304);
  // Two fetches but a single mirror hit: the second copy comes from the proxy's cache.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get(pkg, ua).body, "curl apk bytes");
  EXPECT_EQ(seen("/alpine/v3.19/main/x86_64/curl-8.5.0-r0.apk"), 1);

  mirror.reset();
  // With the mirror gone and the index past its 1ns age, the cached copy is still served, marked
  // with a 110 Warning.
  auto stale = get(index, ua);
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "apk index bytes");
  EXPECT_EQ(stale.header.Get("Warning"), "110 - \"Response is Stale\"");
  EXPECT_EQ(get(pkg, ua).body, "curl apk bytes");
}

TEST_F(ScriptedSystemClients, PkgUpdateInstallAndRefusals) {
  // The proxy path is /freebsd plus the mirror name set under upstream.freebsd in the config; it
  // maps to the mirror's /fbsd/ tree.
  const std::string base = "/freebsd/freebsd/FreeBSD:14:amd64/latest";
  const std::string ua = "User-Agent: pkg/1.20.9\r\n";
  EXPECT_EQ(get(base + "/meta.conf", ua).body, "version = 2;\n");
  auto site = get(base + "/packagesite.pkg", ua);
  ASSERT_EQ(site.status, 200);
  EXPECT_EQ(get(base + "/packagesite.pkg",
                ua + "If-Modified-Since: " + std::string(site.header.Get("Last-Modified")) + "\r\n")
                .status,
            304);
  for (int i = 0; i < 2; ++i) {
    // Both fetches must give 200 with the same bytes, and the check on the next line shows that
    // only the first one reached the mirror.
    auto pkg = get(base + "/All/Hashed/curl-8.5.0~1a2b3c4d.pkg", ua);
    ASSERT_EQ(pkg.status, 200) << pkg.body;
    EXPECT_EQ(pkg.body, "curl pkg bytes");
  }
  EXPECT_EQ(seen("/fbsd/FreeBSD:14:amd64/latest/All/Hashed/curl-8.5.0~1a2b3c4d.pkg"), 1);

  // A package outside Hashed/ is refused with 403 while a scanner covers FreeBSD, even though the
  // scanner runs in monitor mode.
  auto unscannable = get(base + "/All/curl-8.5.0.pkg", ua);
  EXPECT_EQ(unscannable.status, 403);
  EXPECT_EQ(unscannable.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(unscannable.body,
            R"({"error":"package file can't be scanned: only packages under Hashed/ are cached and scanned; )"
            R"(build the repository with pkg repo --hash"})");
  // The denylisted wget is refused by its package URL even on the plain All/ path.
  auto denied = get(base + "/All/wget-1.21.pkg", ua);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"error":"package version blocked by denylist: pkg:bsd/freebsd/wget@1.21"})");
  // Both refusals happen before the mirror is asked, so it sees neither path.
  EXPECT_EQ(seen("/fbsd/FreeBSD:14:amd64/latest/All/curl-8.5.0.pkg"), 0);
  EXPECT_EQ(seen("/fbsd/FreeBSD:14:amd64/latest/All/wget-1.21.pkg"), 0);

  // After the mirror is gone, the catalogue and the Hashed/ package both still come from the
  // proxy's cache.
  mirror.reset();
  EXPECT_EQ(get(base + "/packagesite.pkg", ua).body, "catalogue bytes");
  EXPECT_EQ(get(base + "/All/Hashed/curl-8.5.0~1a2b3c4d.pkg", ua).body, "curl pkg bytes");
}

}  // namespace
