// The APK, FreeBSD, Debian and RPM handlers over a real database, file
// storage and a loopback mirror that serves files as mirrors do (ETag,
// Last-Modified, 304, 404). What a path is taken for shows at the mirror:
// a cached document or package is asked for once, a relayed file on every
// request.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"
#include "config/retention.h"
#include "core/artifacts/cache_key.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "core/scanner/group.h"
#include "handlers/apk/handler.h"
#include "handlers/debian/handler.h"
#include "handlers/freebsd/handler.h"
#include "handlers/rpm/handler.h"
#include "identity/purl/purl.h"
#include "support/registry_files.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;

// APKINDEX.tar.gz and Packages.adb count as indexes only as the final name, so a ".old" copy does
// not. Public keys (.rsa.pub) and .sig files count as signatures.
TEST(SystemRepositoryFiles, ClassificationAndParsing) {
  EXPECT_TRUE(isAPKIndex("edge/main/x86_64/APKINDEX.tar.gz"));
  EXPECT_TRUE(isAPKIndex("Packages.adb"));
  EXPECT_FALSE(isAPKIndex("edge/main/x86_64/APKINDEX.tar.gz.old"));
  EXPECT_TRUE(isAPKSignature("keys/alpine-devel.rsa.pub"));
  EXPECT_TRUE(isAPKSignature("x/APKINDEX.tar.gz.sig"));

  // A package name must end in "-version-rN". The name is everything before those two hyphen
  // fields, so it may hold hyphens. The arch is the parent directory, which is empty when the path
  // has none, and a file that fails to parse gives all three fields empty.
  struct {
    std::string_view path, name, version, arch;
  } apk[] = {
      {"edge/main/x86_64/busybox-1.36.1-r15.apk", "busybox", "1.36.1-r15", "x86_64"},
      {"py3-foo-bar-2.0-r0.apk", "py3-foo-bar", "2.0-r0", ""},
      {"edge/main/x86_64/curl.apk", "", "", ""},
      {"x/curl-8.5.0.apk", "", "", ""},  // no release suffix
  };
  for (const auto& c : apk) {
    auto p = parseAPKPath(c.path);
    EXPECT_EQ(p.name, c.name) << c.path;
    EXPECT_EQ(p.version, c.version) << c.path;
    EXPECT_EQ(p.arch, c.arch) << c.path;
  }

  // The whole base name must be meta, packagesite or data, with or without a catalogue extension;
  // leading directories are ignored.
  for (std::string_view f : {"meta", "meta.conf", "meta.txz", "meta.tzst", "meta.pkg", "packagesite.pkg",
                             "packagesite.txz", "data.tzst", "FreeBSD:14:amd64/latest/packagesite.pkg"}) {
    EXPECT_TRUE(isFreeBSDCatalogue(f)) << f;
  }
  // A JSON or YAML extension, a longer base name or an ".old" suffix is not a catalogue.
  for (std::string_view f : {"meta.json", "packagesite.yaml", "xmeta", "All/packagesite.pkg.old"}) {
    EXPECT_FALSE(isFreeBSDCatalogue(f)) << f;
  }
  // Only a .pkg carrying a "~hash" part directly under All/Hashed/ counts as a hashed package.
  EXPECT_TRUE(isFreeBSDHashedPackage("All/Hashed/curl-8.5.0~1a2b3c4d.pkg"));
  EXPECT_FALSE(isFreeBSDHashedPackage("Hashed/readme.txt"));
  EXPECT_FALSE(isFreeBSDHashedPackage("All/curl-8.5.0~1a2b3c4d.pkg"));
  // The hashed form needs the "~hash" part and drops it from the version; without it the name is
  // empty.
  EXPECT_EQ(parseFreeBSDPackage("curl-8.5.0~1a2b3c4d.pkg"), (std::pair<std::string, std::string>{"curl", "8.5.0"}));
  EXPECT_EQ(parseFreeBSDPackage("curl-8.5.0.pkg").first, "");
  // The plain form splits name and version at the last hyphen, accepts .txz, and leaves the name
  // empty when there is no hyphen.
  EXPECT_EQ(parseFreeBSDPackageFile("py311-pip-23.3_1.txz"),
            (std::pair<std::string, std::string>{"py311-pip", "23.3_1"}));
  EXPECT_EQ(parseFreeBSDPackageFile("readme.pkg").first, "");

  // Pool files are name_version_arch.deb, split from the right. An epoch like "1:" stays in the
  // version, and .udeb or a name without underscores gives empty fields.
  struct {
    std::string_view path, name, version, arch;
  } deb[] = {
      {"pool/main/c/curl/curl_8.5.0-2_amd64.deb", "curl", "8.5.0-2", "amd64"},
      {"pool/main/l/lib_x/lib_x_1:2.0_all.deb", "lib_x", "1:2.0", "all"},  // greedy name
      {"pool/main/c/curl/curl_8.5.0-2_amd64.udeb", "", "", ""},
      {"pool/main/c/curl/curl.deb", "", "", ""},
  };
  for (const auto& c : deb) {
    auto p = parsePoolPath(c.path);
    EXPECT_EQ(p.name, c.name) << c.path;
    EXPECT_EQ(p.version, c.version) << c.path;
    EXPECT_EQ(p.arch, c.arch) << c.path;
  }

  // The arch is the dot field before ".rpm", the version is the last two hyphen fields, and the
  // name may itself contain hyphens.
  struct {
    std::string_view path, name, version, arch;
  } rpm[] = {
      {"x/Packages/c/curl-8.6.0-1.fc40.x86_64.rpm", "curl", "8.6.0-1.fc40", "x86_64"},
      {"kernel-core-6.8.5-301.fc40.x86_64.rpm", "kernel-core", "6.8.5-301.fc40", "x86_64"},
      {"curl.rpm", "", "", ""},
  };
  for (const auto& c : rpm) {
    auto p = parseRPMPath(c.path);
    EXPECT_EQ(p.name, c.name) << c.path;
    EXPECT_EQ(p.version, c.version) << c.path;
    EXPECT_EQ(p.arch, c.arch) << c.path;
  }
  // Only repodata names that start with 40, 64 or 128 lowercase hex digits, then "-" and a
  // non-empty rest, count as content-addressed.
  const std::string hex64(64, 'a');
  struct {
    std::string name;
    bool immutable;
  } named[] = {
      {"repodata/" + hex64 + "-primary.xml.gz", true},
      {"repodata/" + std::string(40, '0') + "-filelists.xml.gz", true},
      {"repodata/" + std::string(128, 'f') + "-other.sqlite.bz2", true},
      {"repodata/" + std::string(64, 'A') + "-primary.xml.gz", false},  // upper case: not a digest name
      {"repodata/" + std::string(63, 'a') + "-primary.xml.gz", false},
      {"repodata/" + hex64 + "-", false},
      {"repodata/repomd.xml", false},
  };
  for (const auto& c : named) EXPECT_EQ(rpmContentAddressed(c.name), c.immutable) << c.name;
}

// Each ecosystem's CanonicalPackage maps a package URL to the name retention counts it under.
// Alpine fills a missing namespace with alpine and refuses other namespaces. FreeBSD requires the
// freebsd namespace. Debian and RPM drop the namespace. A package URL of another type gives
// nothing.
TEST(SystemRepositoryFiles, RetentionKeys) {
  struct {
    std::string_view key, purl;
    std::optional<std::string> want;
  } cases[] = {
      {"alpine", "pkg:apk/alpine/curl", "pkg:apk/alpine/curl"},
      {"alpine", "pkg:apk/curl", "pkg:apk/alpine/curl"},
      {"alpine", "pkg:apk/postmarketos/curl", std::nullopt},
      {"freebsd", "pkg:bsd/freebsd/curl", "pkg:bsd/freebsd/curl"},
      {"freebsd", "pkg:bsd/openbsd/curl", std::nullopt},
      {"freebsd", "pkg:bsd/curl", std::nullopt},
      {"deb", "pkg:deb/debian/curl", "pkg:deb/curl"},
      {"deb", "pkg:deb/curl", "pkg:deb/curl"},
      {"deb", "pkg:rpm/fedora/curl", std::nullopt},
      {"rpm", "pkg:rpm/fedora/curl", "pkg:rpm/curl"},
      {"rpm", "pkg:rpm/curl", "pkg:rpm/curl"},
      {"rpm", "pkg:deb/debian/curl", std::nullopt},
  };
  for (const auto& c : cases) {
    auto spec = retention::DefaultRegistry().Lookup(c.key);
    ASSERT_TRUE(spec && spec->CanonicalPackage) << c.key;
    auto p = purl::Parse(c.purl);
    ASSERT_TRUE(p) << c.purl;
    EXPECT_EQ(spec->CanonicalPackage(*p), c.want) << c.key << " " << c.purl;
  }
  // No retention spec exists under "arch".
  EXPECT_FALSE(retention::DefaultRegistry().Lookup("arch"));
}

// The fixture runs the APK, FreeBSD, Debian and RPM handlers against the MetadataTest proxy,
// database and loopback mirror up_. The mirror serves files_, and every request it gets stays
// countable through seen.
class SystemRepositoryTest : public testing::MetadataTest {
 protected:
  // The retry wait returns at once, so retries against a failing mirror (the 503 route below) add
  // no delay to a test.
  std::shared_ptr<Proxy> newProxy(database::DB* db) override {
    auto p = MetadataTest::newProxy(db);
    // A failing mirror's retries are not waited out.
    p->Fetcher = fetch::NewFetcher({fetch::WithHTTPClient(net::Client{}),
                                    fetch::WithRetryWait([](const base::Context&, base::Duration) { return base::Ok(); })});
    return p;
  }
  // GET and HEAD are served from files_. POST gets a fixed 200, so a POST that wrongly reached the
  // mirror would show as a success and in up_.Requests().
  void SetUp() override {
    MetadataTest::SetUp();
    up_.Route("GET", "/*", files_.Handler());
    up_.Route("HEAD", "/*", files_.Handler());
    up_.Route("POST", "/*", {.status = 200, .body = "posted"});
    // One APK repository URL ends in a slash and one does not; the handler stores both trimmed.
    apk_ = NewAPKHandler(proxy_, "http://proxy.test/", {{"alpine", up_.URL() + "/alpine/"}, {"mine", up_.URL() + "/mine"}});
    freebsd_ = NewFreeBSDHandler(proxy_, "http://proxy.test/", {{"freebsd", up_.URL() + "/fbsd/"}});
    // Debian requests whose first segment names security or extras go to that mirror, and all
    // others go to the default archive.
    debian_ = NewDebianHandler(proxy_, "http://proxy.test/", up_.URL() + "/debian/",
                               {{"security", up_.URL() + "/security/"}, {"extras", up_.URL() + "/extras"}});
    // Repeated trailing slashes are trimmed as well, as upstreamURL() shows in
    // ConstructionDefaults.
    rpm_ = NewRPMHandlerWithUpstream(proxy_, "http://proxy.test/", up_.URL() + "/fedora//");
    routes_ = {{"apk", apk_->Routes()}, {"freebsd", freebsd_->Routes()}, {"debian", debian_->Routes()},
               {"rpm", rpm_->Routes()}};
  }

  // The path is what the handler's routes see, prefix included. routes_.at throws for a handler
  // name missing from SetUp.
  Recorder get(std::string_view handler, std::string path, std::string_view method = "GET",
               std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    return testing::serve(routes_.at(std::string(handler)), std::move(path), headers, method);
  }

  // Requests the mirror received for target.
  int seen(std::string_view target) const {
    // Targets compare exactly, path and query together, against every request recorded since
    // SetUp.
    int n = 0;
    for (const auto& req : up_.Requests()) n += req.target == target ? 1 : 0;
    return n;
  }

  // Put and Remove change what both the GET and the HEAD route of the mirror answer.
  testsupport::RegistryFiles files_;
  std::shared_ptr<APKHandler> apk_;
  std::shared_ptr<FreeBSDHandler> freebsd_;
  std::shared_ptr<DebianHandler> debian_;
  std::shared_ptr<RPMHandler> rpm_;
  // The keys here are the names that get() takes.
  std::map<std::string, net::Handler> routes_;
};

// Each path is fetched twice. A cached document or package reaches the mirror once and a relayed
// file twice. Documents must then exist as rows under ecosystem and key, packages as cached
// artifacts under ecosystem, name, version and file name.
TEST_P(SystemRepositoryTest, EachPathIsCachedAsItsKindOrRelayed) {
  const std::string digest(64, 'c');
  enum Kind { metadata, package, relayed };
  struct Case {
    std::string_view handler;
    std::string request;   // behind the prefix
    std::string upstream;  // the mirror's path
    Kind kind;
    std::string_view ecosystem;  // of the document or package
    std::string key;             // document key, or the cache file name of a package
    std::string_view name, version;
  };
  // These are the mirror bases as the handlers hold them, with no trailing slash, for building the
  // expected keys.
  const std::string alpine = up_.URL() + "/alpine", sec = up_.URL() + "/security", deb = up_.URL() + "/debian";
  const std::string fedora = up_.URL() + "/fedora";
  // The first row spells its key out as the SHA-256 hex of repository name, base URL and path
  // joined by NUL bytes. The Debian default archive and RPM use hashedCacheKey over base and path,
  // while named repositories use namedRepositoryKey. Debian packages are stored under ecosystem
  // "deb", but its documents are stored under "debian". A named Debian repository prefixes the
  // file name with its own name and drops the pool directories.
  const Case cases[] = {
      {"apk", "/alpine/edge/main/x86_64/APKINDEX.tar.gz", "/alpine/edge/main/x86_64/APKINDEX.tar.gz", metadata,
       "alpine", base::SHA256Hex("alpine" + std::string(1, '\0') + alpine + std::string(1, '\0') +
                                 "edge/main/x86_64/APKINDEX.tar.gz")},
      {"apk", "/mine/keys/k.rsa.pub", "/mine/keys/k.rsa.pub", metadata, "alpine",
       namedRepositoryKey("mine", up_.URL() + "/mine", "keys/k.rsa.pub")},
      {"apk", "/alpine/edge/main/x86_64/curl-8.5.0-r0.apk", "/alpine/edge/main/x86_64/curl-8.5.0-r0.apk", package,
       "alpine", "alpine/edge/main/x86_64/curl-8.5.0-r0.apk", "curl", "8.5.0-r0"},
      {"apk", "/alpine/edge/main/x86_64/curl.apk", "/alpine/edge/main/x86_64/curl.apk", relayed},
      {"apk", "/alpine/edge/README", "/alpine/edge/README", relayed},
      {"freebsd", "/freebsd/FreeBSD:14:amd64/latest/packagesite.pkg", "/fbsd/FreeBSD:14:amd64/latest/packagesite.pkg",
       metadata, "freebsd",
       namedRepositoryKey("freebsd", up_.URL() + "/fbsd", "FreeBSD:14:amd64/latest/packagesite.pkg")},
      {"freebsd", "/freebsd/FreeBSD:14:amd64/latest/All/Hashed/curl-8.5.0~1a2b3c4d.pkg",
       "/fbsd/FreeBSD:14:amd64/latest/All/Hashed/curl-8.5.0~1a2b3c4d.pkg", package, "freebsd",
       "freebsd/FreeBSD:14:amd64/latest/All/Hashed/curl-8.5.0~1a2b3c4d.pkg", "curl", "8.5.0"},
      {"freebsd", "/freebsd/FreeBSD:14:amd64/latest/All/curl-8.5.0.pkg",
       "/fbsd/FreeBSD:14:amd64/latest/All/curl-8.5.0.pkg", relayed},
      {"freebsd", "/freebsd/FreeBSD:14:amd64/latest/Hashed/readme.txt",
       "/fbsd/FreeBSD:14:amd64/latest/Hashed/readme.txt", relayed},
      {"debian", "/dists/bookworm/InRelease", "/debian/dists/bookworm/InRelease", metadata, "debian",
       hashedCacheKey({deb, "dists/bookworm/InRelease"})},
      {"debian", "/dists/bookworm/main/binary-amd64/by-hash/SHA256/" + digest,
       "/debian/dists/bookworm/main/binary-amd64/by-hash/SHA256/" + digest, metadata, "debian",
       hashedCacheKey({deb, "dists/bookworm/main/binary-amd64/by-hash/SHA256/" + digest})},
      {"debian", "/security/dists/bookworm-security/InRelease", "/security/dists/bookworm-security/InRelease",
       metadata, "debian", namedRepositoryKey("security", sec, "dists/bookworm-security/InRelease")},
      {"debian", "/pool/main/c/curl/curl_8.5.0-2_amd64.deb", "/debian/pool/main/c/curl/curl_8.5.0-2_amd64.deb",
       package, "deb", "curl_8.5.0-2_amd64.deb", "curl", "8.5.0-2"},
      {"debian", "/security/pool/x/y_1_all.deb", "/security/pool/x/y_1_all.deb", package, "deb",
       "security/y_1_all.deb", "y", "1"},
      {"debian", "/pool/main/c/curl/curl_8.5.0-2_amd64.udeb", "/debian/pool/main/c/curl/curl_8.5.0-2_amd64.udeb",
       relayed},
      {"debian", "/ubuntu/README", "/debian/ubuntu/README", relayed},
      {"debian", "/README", "/debian/README", relayed},
      {"rpm", "/releases/40/Everything/x86_64/os/repodata/repomd.xml",
       "/fedora/releases/40/Everything/x86_64/os/repodata/repomd.xml", metadata, "rpm",
       hashedCacheKey({fedora, "releases/40/Everything/x86_64/os/repodata/repomd.xml"})},
      {"rpm", "/releases/40/Everything/x86_64/os/repodata/" + digest + "-primary.xml.gz",
       "/fedora/releases/40/Everything/x86_64/os/repodata/" + digest + "-primary.xml.gz", metadata, "rpm",
       hashedCacheKey({fedora, "releases/40/Everything/x86_64/os/repodata/" + digest + "-primary.xml.gz"})},
      {"rpm", "/repodata/repomd.xml", "/fedora/repodata/repomd.xml", relayed},
      {"rpm", "/x/Packages/c/curl-8.6.0-1.fc40.x86_64.rpm", "/fedora/x/Packages/c/curl-8.6.0-1.fc40.x86_64.rpm",
       package, "rpm", "curl-8.6.0-1.fc40.x86_64.rpm", "curl", "8.6.0-1.fc40"},
      {"rpm", "/x/curl.rpm", "/fedora/x/curl.rpm", relayed},
  };
  for (const Case& c : cases) {
    // The body names its mirror path, so a request served from the wrong file shows in the body.
    files_.Put(c.upstream, "bytes of " + c.upstream, "application/octet-stream");
    for (int round = 0; round < 2; ++round) {
      Recorder w = get(c.handler, c.request);
      ASSERT_EQ(w.code, 200) << c.request << ": " << w.body;
      EXPECT_EQ(w.body, "bytes of " + c.upstream) << c.request;
    }
    // The mirror's count tells a relayed path (two requests) from a cached one (one request).
    EXPECT_EQ(seen(c.upstream), c.kind == relayed ? 2 : 1) << c.request;
    if (c.kind == metadata) {
      EXPECT_TRUE(row(c.ecosystem, c.key)) << c.request << " not stored under " << c.key;
    } else if (c.kind == package) {
      auto has = proxy_->HasCachedArtifact(base::Context(), c.ecosystem, c.name, c.version, c.key);
      ASSERT_TRUE(has) << has.error().Message();
      EXPECT_TRUE(*has) << c.request << " not cached as " << c.key;
    }
  }
}

// Without a type from the mirror, each kind of package gets its own media type. The ETag is the
// quoted SHA-256 hex of the body, and HEAD answers 200 with an empty body.
TEST_P(SystemRepositoryTest, PackageMediaTypesAndHead) {
  struct {
    std::string_view handler;
    std::string request, upstream;
    std::string_view contentType;
  } cases[] = {
      {"debian", "/pool/main/h/hello/hello_2.10-3_amd64.deb", "/debian/pool/main/h/hello/hello_2.10-3_amd64.deb",
       "application/vnd.debian.binary-package"},
      {"rpm", "/p/hello-2.10-3.fc40.x86_64.rpm", "/fedora/p/hello-2.10-3.fc40.x86_64.rpm", "application/x-rpm"},
      {"apk", "/alpine/v3/main/x86_64/hello-2.10-r3.apk", "/alpine/v3/main/x86_64/hello-2.10-r3.apk",
       "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // The mirror names no type, as plain file servers often do not.
    files_.Put(c.upstream, "package " + c.upstream, "");
    Recorder head = get(c.handler, c.request, "HEAD");
    EXPECT_EQ(head.code, 200) << c.request;
    EXPECT_EQ(head.body, "") << c.request;
    Recorder w = get(c.handler, c.request);
    ASSERT_EQ(w.code, 200) << c.request;
    EXPECT_EQ(w.hdr.Get("Content-Type"), c.contentType) << c.request;
    EXPECT_EQ(w.hdr.Get("ETag"), "\"" + base::SHA256Hex("package " + c.upstream) + "\"") << c.request;
  }
}

// Each row records which refusal wins when several could apply; for example a "?" in an APK path
// outranks the method check. The unknown-repository message escapes quotes and lists the
// configured names sorted.
TEST_P(SystemRepositoryTest, RefusalsComeInOrderBeforeAnyUpstreamRequest) {
  struct {
    std::string_view handler, method;
    std::string path;
    int code;
    std::string body;
  } cases[] = {
      {"apk", "GET", "/alpine", 404, "404 page not found\n"},
      {"apk", "GET", "/alpine/", 404, "404 page not found\n"},
      {"apk", "GET", "/other/x", 404, "404 page not found\n"},
      {"apk", "POST", "/alpine/x", 405, "method not allowed\n"},
      {"apk", "POST", "/alpine/x?y", 400, "invalid path\n"},  // the "?" guard comes first
      {"apk", "GET", "/alpine/../etc/passwd", 400, "invalid path\n"},
      {"apk", "GET", "/alpine/%2e%2e/x.apk", 400, "invalid path\n"},
      {"apk", "GET", "/alpine/a\\..\\b", 400, "invalid path\n"},
      {"apk", "GET", "/alpine/x\r\nInjected: 1", 400, "invalid path\n"},
      {"apk", "GET", "/alpine/" + std::string(300, 'a') + ".apk", 400, "invalid path\n"},
      {"freebsd", "POST", "/freebsd/x?y", 405, "method not allowed\n"},
      {"freebsd", "GET", "/freebsd/x#y", 400, "invalid path\n"},
      {"freebsd", "GET", "/freebsd", 404, "404 page not found\n"},
      {"debian", "POST", "/dists/x?", 400, "invalid path\n"},  // a decoded %3F
      {"debian", "POST", "/dists/bookworm/InRelease", 405, "method not allowed\n"},
      {"debian", "GET", "/dists/../../x", 400, "invalid path\n"},
      {"debian", "GET", "/ubuntu/dists/noble/InRelease", 404,
       "unknown debian repository \"ubuntu\": configured repositories are extras, security\n"},
      {"debian", "GET", "/ub\"untu/pool/x_1_all.deb", 404,
       "unknown debian repository \"ub\\\"untu\": configured repositories are extras, security\n"},
      {"rpm", "POST", "/x/repodata/repomd.xml?", 400, "invalid path\n"},
      {"rpm", "DELETE", "/x/curl-1-1.x86_64.rpm", 405, "method not allowed\n"},
      {"rpm", "GET", "/x/%2E%2E/repodata/repomd.xml", 400, "invalid path\n"},
  };
  // Nothing is sent upstream for any row, which 562 checks once over the whole table.
  for (const auto& c : cases) {
    Recorder w = get(c.handler, c.path, c.method);
    EXPECT_EQ(w.code, c.code) << c.handler << " " << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.body) << c.handler << " " << c.method << " " << c.path;
    // Even a 405 carries no Allow header.
    EXPECT_EQ(w.hdr.Get("Allow"), "") << c.path;
  }
  EXPECT_TRUE(up_.Requests().empty());

  // With no named repositories, the message says that none are configured instead of listing
  // names.
  auto bare = NewDebianHandler(proxy_, "", up_.URL() + "/debian", {});
  Recorder none = testing::serve(bare->Routes(), "/ubuntu/dists/noble/InRelease");
  EXPECT_EQ(none.code, 404);
  EXPECT_EQ(none.body, "unknown debian repository \"ubuntu\": none are configured\n");
}

TEST_P(SystemRepositoryTest, ConstructionDefaults) {
  // An empty APK table falls back to a single https "alpine" repository, and FreeBSD likewise
  // falls back to "freebsd".
  auto apk = NewAPKHandler(proxy_, "", {});
  ASSERT_EQ(apk->repositories().size(), 1u);
  EXPECT_EQ(apk->repositories().begin()->first, "alpine");
  EXPECT_TRUE(apk->repositories().begin()->second.starts_with("https://"));
  auto mine = NewAPKHandler(proxy_, "", {{"mine", "http://mirror.test/alpine/"}});
  EXPECT_EQ(mine->repositories(), (repositoryTable{{"mine", "http://mirror.test/alpine"}}));
  EXPECT_EQ(NewFreeBSDHandler(proxy_, "", {})->repositories().begin()->first, "freebsd");
  // A whitespace-only Debian upstream falls back to the default, and RPM does the same for an
  // empty one.
  auto deb = NewDebianHandler(proxy_, "", "  ", {});
  EXPECT_EQ(deb->upstreamURL(), kDefaultDebianUpstream);
  EXPECT_TRUE(deb->repositories().empty());
  EXPECT_EQ(NewRPMHandlerWithUpstream(proxy_, "", "")->upstreamURL(), kDefaultRPMUpstream);
  EXPECT_EQ(rpm_->upstreamURL(), up_.URL() + "/fedora");
  // A repository named like the archive's own trees is never reached.
  auto shadow = NewDebianHandler(proxy_, "", up_.URL() + "/debian", {{"pool", up_.URL() + "/other"}});
  files_.Put("/debian/pool/x/y_1_all.deb", "default archive");
  Recorder w = testing::serve(shadow->Routes(), "/pool/x/y_1_all.deb");
  EXPECT_EQ(w.body, "default archive");
}

TEST_P(SystemRepositoryTest, IndexesRevalidateAfterTheTTLAndOutliveTheMirror) {
  const std::string inRelease = "/debian/dists/bookworm/InRelease";
  // The file is stamped at the epoch so that If-Modified-Since can match it exactly.
  files_.Put(inRelease, "Origin: Debian\n", "text/plain", testing::epoch());
  ASSERT_EQ(get("debian", "/dists/bookworm/InRelease").code, 200);
  const std::string since = base::FormatHTTPDate(testing::epoch());
  // The 304 comes from the cached validators, without a second mirror request.
  Recorder cond = get("debian", "/dists/bookworm/InRelease", "GET", {{"If-Modified-Since", since}});
  EXPECT_EQ(cond.code, 304);
  EXPECT_EQ(seen(inRelease), 1);

  advance(base::Minute * 6);  // past the TTL: revalidated with the stored validators
  ASSERT_EQ(get("debian", "/dists/bookworm/InRelease").code, 200);
  ASSERT_EQ(seen(inRelease), 2);
  // Revalidation carries If-None-Match from the stored validators.
  EXPECT_FALSE(up_.Requests().back().header.Get("If-None-Match").empty());

  // A package once fetched is served with the mirror answering 404 for
  // everything, and the index with the stale warning.
  files_.Put("/debian/pool/main/h/hello/hello_1_all.deb", "deb bytes");
  ASSERT_EQ(get("debian", "/pool/main/h/hello/hello_1_all.deb").code, 200);
  files_.Remove(inRelease);
  files_.Remove("/debian/pool/main/h/hello/hello_1_all.deb");
  // From here on every GET to the mirror gets a fixed 503 instead of files_.
  up_.Route("GET", "/*", {.status = 503, .body = "down"});
  advance(base::Minute * 6);
  Recorder stale = get("debian", "/dists/bookworm/InRelease");
  ASSERT_EQ(stale.code, 200);
  EXPECT_EQ(stale.body, "Origin: Debian\n");
  EXPECT_EQ(stale.hdr.Get("Warning"), "110 - \"Response is Stale\"");
  Recorder pkg = get("debian", "/pool/main/h/hello/hello_1_all.deb");
  ASSERT_EQ(pkg.code, 200);
  EXPECT_EQ(pkg.body, "deb bytes");
  // What was never cached gets the mirror's failure in the proxy's words.
  Recorder missing = get("debian", "/dists/trixie/InRelease");
  EXPECT_EQ(missing.code, 502);
  EXPECT_EQ(missing.body, "failed to fetch from upstream\n");
  Recorder missingPkg = get("rpm", "/p/x-1-1.noarch.rpm");
  EXPECT_EQ(missingPkg.code, 502);
  EXPECT_EQ(missingPkg.body, "failed to fetch package\n");
}

// A content-addressed repodata file is fetched once even a day later, while repomd.xml is fetched
// again each round. A 404 from the mirror passes through as a plain "not found" 404 for documents
// and packages alike, unlike the 502 for a 503 above.
TEST_P(SystemRepositoryTest, ContentAddressedRepodataIsNeverRevalidated) {
  const std::string named = "/r/repodata/" + std::string(64, 'b') + "-primary.xml.gz";
  files_.Put("/fedora" + named, "primary");
  files_.Put("/fedora/r/repodata/repomd.xml", "repomd");
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(get("rpm", named).body, "primary");
    ASSERT_EQ(get("rpm", "/r/repodata/repomd.xml").body, "repomd");
    advance(base::Hour * 24);
  }
  EXPECT_EQ(seen("/fedora" + named), 1);
  EXPECT_EQ(seen("/fedora/r/repodata/repomd.xml"), 2);
  // Missing upstream is the mirror's 404, in plain text.
  Recorder missing = get("rpm", "/r/repodata/" + std::string(64, 'd') + "-other.xml.gz");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "not found\n");
  Recorder missingPkg = get("apk", "/alpine/v3/x/gone-1-r0.apk");
  EXPECT_EQ(missingPkg.code, 404);
  EXPECT_EQ(missingPkg.body, "not found\n");
}

TEST_P(SystemRepositoryTest, WithMetadataCachingOffIndexesAreRelayed) {
  // With metadata caching off, an index is relayed and so reaches the mirror on every request.
  proxy_->CacheMetadata = false;
  files_.Put("/alpine/v3/main/x86_64/APKINDEX.tar.gz", "index");
  for (int round = 0; round < 2; ++round) ASSERT_EQ(get("apk", "/alpine/v3/main/x86_64/APKINDEX.tar.gz").body, "index");
  EXPECT_EQ(seen("/alpine/v3/main/x86_64/APKINDEX.tar.gz"), 2);
}

// A FreeBSD package outside All/Hashed is relayed, not cached, yet still goes through the version
// checks. The package URL is built from the file name.
TEST_P(SystemRepositoryTest, FreeBSDPackagesOutsideHashed) {
  const std::string plain = "/freebsd/FreeBSD:14:amd64/latest/All/curl-8.5.0.pkg";
  files_.Put("/fbsd/FreeBSD:14:amd64/latest/All/curl-8.5.0.pkg", "pkg");
  files_.Put("/fbsd/FreeBSD:14:amd64/latest/All/wget-1.0.pkg", "wget");

  // Denied even with no scanner, with the version's package URL in the reason.
  denyVersions({"pkg:bsd/freebsd/curl@8.5.0"});
  Recorder denied = get("freebsd", plain);
  EXPECT_EQ(denied.code, 403);
  EXPECT_EQ(denied.hdr.Get("Content-Type"), "application/json");
  EXPECT_EQ(denied.body, R"({"error":"package version blocked by denylist: pkg:bsd/freebsd/curl@8.5.0"})");
  EXPECT_EQ(get("freebsd", "/freebsd/FreeBSD:14:amd64/latest/All/wget-1.0.pkg").body, "wget");

  // A scanner that judges FreeBSD packages (monitor mode counts) refuses
  // what it could never scan; one for other ecosystems does not.
  proxy_->Scanners = std::make_shared<scanner::Group>(
      std::vector<scanner::Group::entry>{{nullptr, "monitor", {"npm"}}}, base::Second, false, base::Logger());
  EXPECT_EQ(get("freebsd", "/freebsd/FreeBSD:14:amd64/latest/All/wget-1.0.pkg").code, 200);
  // An entry with an empty ecosystem list refuses it with kFreeBSDUnscannable.
  proxy_->Scanners = std::make_shared<scanner::Group>(
      std::vector<scanner::Group::entry>{{nullptr, "monitor", {}}}, base::Second, false, base::Logger());
  Recorder refused = get("freebsd", "/freebsd/FreeBSD:14:amd64/latest/All/wget-1.0.pkg");
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.body, std::string(R"({"error":")") + std::string(kFreeBSDUnscannable) + "\"}");
  // The denied package never reached the mirror, so the denial comes before any fetch.
  EXPECT_EQ(seen("/fbsd/FreeBSD:14:amd64/latest/All/curl-8.5.0.pkg"), 0);
}

// This runs every SystemRepositoryTest case once for each parameter that TW_DIALECTS supplies.
TW_DIALECTS(SystemRepositoryTest);

}  // namespace
}  // namespace tarnwick::handler
