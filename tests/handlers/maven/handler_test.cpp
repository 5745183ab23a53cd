// The Maven handler over a real database, file storage and loopback
// repositories that answer as the public ones do: the primary, the plugin
// portal behind it, and one named repository.
#include "handlers/maven/handler.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "base/crypto.h"
#include "base/time.h"
#include "config/retention.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "identity/purl/purl.h"
#include "support/maven_repo.h"

namespace tarnwick::handler {
namespace {

using testing::epoch;
using testing::Recorder;

// ---- paths ----

TEST(MavenPaths, TheFileNameDecidesTheRoad) {
  // The three ways the handler can take a request, as the lambda below decides them: the
  // version-listing route, a download that is verified and cached, or a plain pass-through to the
  // repository.
  enum road { metadata, download, pass };
  auto roadOf = [](std::string_view path) {
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the base.
    // "org/ex/lib/" gives an empty base, which no check accepts, so it passes.
    std::string_view base = path.substr(path.rfind('/') + 1);
    // The listing check runs first, so "maven-metadata.xml.sha1" is routed as metadata rather than
    // taken for an artifact's checksum file.
    if (isVersionListingFile(base)) return metadata;
    // Only the coordinate check sees the whole path. It sends "lib-1.0.json" and "lib-1.0.JAR" to
    // download because they match their artifact and version directories, while
    // "lib-1.1-20240101.120000-1.json" under 1.0-SNAPSHOT does not match and passes.
    if (isArtifactFile(base) || isChecksumFile(base) || isCoordinateFile(path)) return download;
    return pass;
  };
  struct {
    std::string_view path;
    road want;
  } cases[] = {
      {"org/ex/lib/maven-metadata.xml", metadata},
      {"org/ex/lib/maven-metadata.xml.sha1", metadata},
      {"org/ex/lib/maven-metadata.xml.asc", metadata},
      {"org/ex/lib/1.0/lib-1.0.jar", download},
      {"org/ex/lib/1.0/lib-1.0-sources.jar.sha512", download},
      {"org/ex/lib/1.0/lib-1.0.json", download},  // named after the version
      {"org/ex/lib/1.0/lib-1.0.JAR", download},   // so is this one
      {"org/ex/lib/1.0/notes.txt", pass},
      {"org/ex/lib/1.0/NOTES.JAR", pass},  // upper-case suffixes are no artifact suffixes
      {"org/ex/lib/", pass},
      {"org/ex/lib/1.0-SNAPSHOT/lib-1.0-20240101.120000-1.json", download},
      {"org/ex/lib/1.0-SNAPSHOT/lib-1.1-20240101.120000-1.json", pass},
  };
  // The path is streamed into each failure so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(roadOf(c.path), c.want) << c.path;
}

// Retention rules name a Maven package by group and artifact; a package URL
// without a group, or whose group is split into path segments, names
// nothing the cache stores.
TEST(MavenRetention, KeyIsGroupAndArtifact) {
  const auto spec = retention::DefaultRegistry().Lookup("maven");
  ASSERT_TRUE(spec);
  struct Case {
    std::string_view purl;
    std::optional<std::string> want;
  };
  // Each package URL is parsed, then keyed both by the handler's own function and by the
  // registry's maven spec. The two must agree, and the version and qualifiers drop out of the key.
  for (const Case& c : std::initializer_list<Case>{
           {"pkg:maven/org.apache.commons/commons-lang3@3.14.0?type=jar", "pkg:maven/org.apache.commons/commons-lang3"},
           {"pkg:maven/commons-lang3@3.14.0", std::nullopt},
           {"pkg:maven/org/apache/commons-lang3@3.14.0", std::nullopt},
           {"pkg:npm/commons-lang3@3.14.0", std::nullopt},
       }) {
    auto p = purl::Parse(c.purl);
    // Parsing must succeed for all four, so every nullopt comes from the key functions refusing
    // the package, not from a bad package URL.
    ASSERT_TRUE(p) << c.purl << ": " << p.error().Message();
    EXPECT_EQ(mavenRetentionKey(*p), c.want) << c.purl;
    EXPECT_EQ(spec->CanonicalPackage(*p), c.want) << c.purl;
  }
}

TEST(MavenPaths, CoordinatesKeysAndRefusedPaths) {
  // Leading segments are joined with dots into the group; the last three are artifact, version and
  // file name.
  mavenPath p = parseMavenPath("org/example/lib/1.0/lib-1.0.jar");
  EXPECT_EQ(p.group, "org.example");
  EXPECT_EQ(p.artifact, "lib");
  EXPECT_EQ(p.version, "1.0");
  EXPECT_EQ(p.filename, "lib-1.0.jar");
  // Two segments are too few to carry coordinates, so the artifact stays empty.
  EXPECT_TRUE(parseMavenPath("example/lib-1.0.jar").artifact.empty());

  // Path characters are percent-escaped where needed: the space becomes %20 and "#" becomes %23,
  // while "+" is kept.
  EXPECT_EQ(mavenUpstreamURL("http://h/m2", "org/a b/x+y/1.0/f#1.jar"), "http://h/m2/org/a%20b/x+y/1.0/f%231.jar");
  EXPECT_EQ(mavenCachePrefix("internal", "http://h/m2/"),
            "internal/" + base::SHA256Hex("http://h/m2").substr(0, 16) + "/");
  // A named source with its last two fields left empty.
  mavenSource named{"internal", "http://h/m2", "", ""};
  // The key hashes name, URL and path joined by NUL bytes. The explicit length 24 (8 + 1 + 11 + 1
  // + 3) keeps the embedded NULs, which a plain C string would end at.
  EXPECT_EQ(mavenMetadataCacheKey(named, "a/b"), "repo_" + base::SHA256Hex(std::string("internal\0http://h/m2\0a/b", 24)));

  // An empty result means the path is accepted. "..1" is no dot segment; only a segment equal to
  // "." or ".." is refused.
  for (std::string_view ok : {"org/ex/lib/1.0/lib-1.0.jar", "org/ex/lib/..1/x"}) {
    EXPECT_EQ(invalidMavenPath(ok), "") << ok;
  }
  // Refused: a ".." or "." segment, a backslash, the control byte 0x01 and the DEL byte 0x7f.
  for (std::string_view bad : {"org/../lib/1.0/x.jar", "org/./x", "org/ex\\lib/x", "org/e\x01x/lib",
                               "org/e\x7fx/lib"}) {
    EXPECT_NE(invalidMavenPath(bad), "") << bad;
  }
  // A single 256-byte segment is refused as well.
  EXPECT_NE(invalidMavenPath("org/" + std::string(256, 'a') + "/x"), "");

  // The second argument is the digit count expected. Leading white space and the file name after
  // the digest are ignored, and the hex is lowered.
  EXPECT_EQ(parseChecksumFile("  DA39A3EE5E6B4B0D3255BFEF95601890AFD80709  lib-1.0.jar\n", 40),
            "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(parseChecksumFile(base::SHA256Hex("x"), 64), base::SHA256Hex("x"));
  // A 64-digit digest read where 40 are expected, eight digits, or a page of HTML each give the
  // empty string, the refusal.
  EXPECT_EQ(parseChecksumFile(base::SHA256Hex("x"), 40), "");
  EXPECT_EQ(parseChecksumFile("da39a3ee", 40), "");
  EXPECT_EQ(parseChecksumFile("<html>not found</html>", 40), "");

  // The last segment is the artifact and the rest, dotted, is the group. One segment, an empty
  // group or an empty artifact give nothing.
  EXPECT_EQ(mavenCoordinates("org/example/lib"), (std::pair<std::string, std::string>("org.example", "lib")));
  EXPECT_FALSE(mavenCoordinates("lib"));
  EXPECT_FALSE(mavenCoordinates("/lib"));
  EXPECT_FALSE(mavenCoordinates("org/"));
  // Empty versions, dot segments, and versions carrying a slash, backslash, "?", "#" or "%" are
  // all unusable.
  for (std::string_view v : {"", ".", "..", "1/0", "1\\0", "1?0", "1#0", "1%0"}) EXPECT_FALSE(usableMavenVersion(v)) << v;
  // The pair is the version key, then the package key. A source with a URL adds it as a
  // percent-encoded repository_url qualifier; a default source adds none.
  auto [vk, pk] = mavenTimeKey("org.ex", "lib", "1.0", named);
  EXPECT_EQ(vk, "pkg:maven/org.ex/lib@1.0?repository_url=http%3A%2F%2Fh%2Fm2");
  EXPECT_EQ(pk, "pkg:maven/org.ex/lib?repository_url=http%3A%2F%2Fh%2Fm2");
  EXPECT_EQ(mavenTimeKey("org.ex", "lib", "1.0", mavenSource{}).first, "pkg:maven/org.ex/lib@1.0");
}

// ---- the handler against loopback repositories ----

// Versions published within the last day of the fixture's clock are cooling.
struct dayCooldown final : CooldownPolicy {
  // The clock is read on every check, so moving the fixture's time moves the cooldown with it.
  std::function<base::Time()> now;
  base::Duration period = base::Hour * 24;
  bool Enabled() const override { return true; }
  // Evaluate returns an empty decision; what these tests see rests on For and IsAllowed.
  cooldown::Decision Evaluate(std::string_view, std::string_view, base::Time, base::Time) const override { return {}; }
  base::Duration For(std::string_view, std::string_view) const override { return period; }
  bool IsAllowed(std::string_view, std::string_view, base::Time published) const override {
    // A zero publish time, an unknown age, is let through. Otherwise a version is allowed once its
    // age reaches the period: fresh(), one hour old, is allowed exactly 23 hours on and not a
    // minute sooner.
    return published.IsZero() || published + period <= now();
  }
};

constexpr std::string_view kJar = "org/example/lib/1.0/lib-1.0.jar";

class MavenHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    // 1 << 20 is 1048576 bytes for cached metadata rewrites.
    proxy_->SetMetadataRewriteCacheSize(1 << 20);
    // Takes the proxy's own URL, the primary with a trailing slash, and the plugin portal behind
    // it.
    handler_ = NewMavenHandler(proxy_, "http://proxy.test/", primary_.URL() + "/", portal_.URL());
    // Requests under "/internal/" go to the named repository, as the tests below show.
    handler_->WithRepositories({{"internal", named_.URL() + "/"}});
    routes_ = handler_->Routes();
  }

  Recorder get(std::string path, std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {},
               std::string_view method = "GET") {
    // Path, RawPath and RequestURI all get the same undecoded string, so a test can put raw bytes
    // such as CR LF or "?" straight in front of the handler.
    net::Request r = testing::makeRequest(method, headers);
    r.Path = path;
    r.RawPath = path;
    r.RequestURI = path;
    Recorder w;
    routes_(w, r);
    return w;
  }

  // Installs a dayCooldown on the proxy whose clock is the fixture's now(), reached through this,
  // so later advance() calls move it.
  std::shared_ptr<dayCooldown> coolDown() {
    auto cd = std::make_shared<dayCooldown>();
    cd->now = [this] { return now(); };
    proxy_->Cooldown = cd;
    return cd;
  }

  // Thirty days before the fixture's epoch, far past the one-day cooldown.
  base::Time old() const { return epoch() - base::Hour * 24 * 30; }
  // One hour before the epoch, inside the one-day cooldown until the clock moves 23 hours on.
  base::Time fresh() const { return epoch() - base::Hour; }

  // Loopback repositories that count the GETs and HEADs each path receives; the tests read those
  // counts to tell cache hits from fetches.
  testsupport::MavenRepo primary_, portal_, named_;
  std::shared_ptr<MavenHandler> handler_;
  net::Handler routes_;
};

TEST_P(MavenHandlerTest, FetchesAnArtifactOnceVerifiedAndServesItFromTheCache) {
  primary_.Put(kJar, "jar bytes", old());
  // Two identical requests: the first fetches and verifies, and the second must come from the
  // cache.
  for (int i = 0; i < 2; ++i) {
    Recorder w = get("/" + std::string(kJar));
    EXPECT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.body, "jar bytes");
  }
  // One GET each of the jar and its .sha1 across both requests.
  EXPECT_EQ(primary_.Gets(kJar), 1);
  EXPECT_EQ(primary_.Gets(std::string(kJar) + ".sha1"), 1);
  // The checksum fetched to verify the jar answers the client's own request.
  Recorder sum = get("/" + std::string(kJar) + ".sha1");
  EXPECT_EQ(sum.body, base::SHA1Hex("jar bytes"));
  EXPECT_EQ(primary_.Gets(std::string(kJar) + ".sha1"), 1);
  EXPECT_EQ(portal_.Gets(kJar), 0);

  // HEAD answers from the cache too.
  Recorder head = get("/" + std::string(kJar), {}, "HEAD");
  EXPECT_EQ(head.code, 200);
  // The ETag is the quoted SHA-256 hex of the bytes, and neither a GET nor a HEAD reaches the
  // primary.
  EXPECT_EQ(head.hdr.Get("ETag"), "\"" + base::SHA256Hex("jar bytes") + "\"");
  EXPECT_EQ(primary_.Gets(kJar), 1);
  EXPECT_EQ(primary_.Heads(kJar), 0);
}

TEST_P(MavenHandlerTest, AnArtifactThatFailsItsChecksumIsRefusedAndNotStored) {
  primary_.PutRaw(kJar, "tampered bytes", old());
  // The .sha1 beside the jar is the digest of different bytes, so each verification fails.
  primary_.PutRaw(std::string(kJar) + ".sha1", base::SHA1Hex("jar bytes") + "  lib-1.0.jar\n", old());
  for (int i = 0; i < 2; ++i) {
    Recorder w = get("/" + std::string(kJar));
    // Both requests get 502, and neither sees the unverified bytes.
    EXPECT_EQ(w.code, 502) << w.body;
    EXPECT_NE(w.body, "tampered bytes");
  }
  EXPECT_EQ(primary_.Gets(kJar), 2) << "nothing was kept from the first try";
  // The cache lookup itself must succeed, and must report no stored artifact.
  auto cached = proxy_->HasCachedArtifact(base::Context(), "maven", "org.example:lib", "1.0", "lib-1.0.jar");
  ASSERT_TRUE(cached);
  EXPECT_FALSE(*cached);

}

// The jar is held to the strongest checksum file the repository publishes
// beside it; one that does not parse fails the download rather than waving
// it through, and a jar with none at all is relayed but never stored,
// unless its repository is configured as one that publishes none.
TEST_P(MavenHandlerTest, ArtifactsAreHeldToTheStrongestChecksumPublished) {
  // Marks the named repository as one that publishes no checksums; the primary stays held to them.
  handler_->WithoutChecksums({named_.URL() + "/"});
  const std::string good = "jar bytes";
  struct Case {
    std::string_view label;
    std::map<std::string, std::string> sums;  // suffix -> checksum file body
    std::string served;                       // what the repository sends for the jar
    int code;
    bool stored;
    int fetches;  // of the jar, over two requests
  };
  const std::string sha1 = base::SHA1Hex(good), sha256 = base::SHA256Hex(good), sha512 = base::SHA512Hex(good);
  // The strongest file present decides. A right sha1 does not rescue an unparsable sha256, and a
  // wrong sha512 fails a jar whose sha1 matches. A missing sha1 is no failure when a stronger
  // checksum is there.
  const std::vector<Case> cases = {
      {"sha256 beside a missing sha1, bytes tampered", {{".sha256", sha256}}, "tampered", 502, false, 2},
      {"sha256 beside a missing sha1", {{".sha256", sha256 + "  lib.jar\n"}}, good, 200, true, 1},
      {"sha512 beside an unparsable sha1", {{".sha1", "<html>oops</html>"}, {".sha512", sha512}}, good, 200, true, 1},
      {"a wrong sha512 beside a right sha1",
       {{".sha1", sha1}, {".sha512", base::SHA512Hex("other")}}, good, 502, false, 2},
      {"only an unparsable sha1", {{".sha1", "not a checksum"}}, good, 502, false, 0},
      {"only an unparsable sha256, a right sha1", {{".sha1", sha1}, {".sha256", "zz"}}, good, 502, false, 0},
      {"no checksum file", {}, good, 200, false, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own version, "2.0", "2.1" and so on, so its cache entry and fetch counts
    // stay apart from the others'.
    const std::string version = fmt::format("2.{}", n++);
    const std::string jar = "org/example/lib/" + version + "/lib-" + version + ".jar";
    primary_.PutRaw(jar, c.served, old());
    // Only the checksum files a case lists are published; every other suffix is missing at the
    // primary.
    for (const auto& [suffix, body] : c.sums) primary_.PutRaw(jar + suffix, body, old());
    for (int round = 0; round < 2; ++round) {
      Recorder w = get("/" + jar);
      EXPECT_EQ(w.code, c.code) << c.label << ": " << w.body;
      if (c.code == 200) EXPECT_EQ(w.body, c.served) << c.label;
    }
    auto cached =
        proxy_->HasCachedArtifact(base::Context(), "maven", "org.example:lib", version, "lib-" + version + ".jar");
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, c.stored) << c.label;
    // What was not stored is asked for again; a checksum that does not
    // parse stops the download before the jar is asked for.
    EXPECT_EQ(primary_.Gets(jar), c.fetches) << c.label;
  }

  // A repository that publishes no checksums keeps what it serves.
  named_.PutRaw(kJar, "internal bytes", old());
  // The first request fetches and stores, and the second is served from the cache, leaving one GET
  // upstream.
  for (int round = 0; round < 2; ++round) EXPECT_EQ(get("/internal/" + std::string(kJar)).body, "internal bytes");
  EXPECT_EQ(named_.Gets(kJar), 1);
}

TEST_P(MavenHandlerTest, ThePrimaryFallsBackToThePluginPortalOnlyWhenAFileIsMissing) {
  const std::string plugin = "org/example/plug/1.0/plug-1.0.pom";
  portal_.Put(plugin, "<project/>", old());
  // The primary answers 404 and the portal serves the pom, but the primary is still asked first,
  // once.
  Recorder w = get("/" + plugin);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "<project/>");
  EXPECT_EQ(primary_.Gets(plugin), 1);

  // A primary that refuses is reported, not bypassed.
  const std::string broken = "org/example/broken/1.0/broken-1.0.pom";
  primary_.PutStatus(broken, 403);
  portal_.Put(broken, "<project/>", old());
  EXPECT_EQ(get("/" + broken).code, 502);
  // The portal holds this pom, yet it is not asked.
  EXPECT_EQ(portal_.Gets(broken), 0);

  // Metadata falls back the same way.
  portal_.Put("org/example/plug/maven-metadata.xml", "<metadata/>", old());
  EXPECT_EQ(get("/org/example/plug/maven-metadata.xml").body, "<metadata/>");

  // Missing everywhere.
  Recorder gone = get("/org/example/none/1.0/none-1.0.jar");
  EXPECT_EQ(gone.code, 404);
  // This is the handler's own 404 body, unlike the "404 page not found" given to paths no route
  // takes.
  EXPECT_EQ(gone.body, "not found\n");
  EXPECT_EQ(get("/org/example/none/maven-metadata.xml").code, 404);
}

TEST_P(MavenHandlerTest, NamedRepositoriesAreApartAndNeverFallBack) {
  named_.Put(kJar, "internal bytes", old());
  primary_.Put(kJar, "central bytes", old());
  // The same path is cached apart for each repository: three requests leave one GET at each.
  EXPECT_EQ(get("/internal/" + std::string(kJar)).body, "internal bytes");
  EXPECT_EQ(get("/" + std::string(kJar)).body, "central bytes");
  EXPECT_EQ(get("/internal/" + std::string(kJar)).body, "internal bytes");
  EXPECT_EQ(named_.Gets(kJar), 1);
  EXPECT_EQ(primary_.Gets(kJar), 1);

  const std::string plugin = "org/example/plug/1.0/plug-1.0.pom";
  portal_.Put(plugin, "<project/>", old());
  // A miss at the named repository stays a 404; only the primary falls back to the portal.
  EXPECT_EQ(get("/internal/" + plugin).code, 404);
  EXPECT_EQ(portal_.Gets(plugin), 0);
}

TEST_P(MavenHandlerTest, EmptyInvalidAndShortPaths) {
  // None of these reaches a repository file. Each gets the generic "404 page not found" body
  // rather than the handler's "not found".
  for (std::string path : {"", "/", "/internal", "/internal/"}) {
    Recorder w = get(path);
    EXPECT_EQ(w.code, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
  }
  // A ".." segment, CR LF, a 300-byte segment and a "?" in the file name are each refused with
  // 400.
  for (std::string path : std::vector<std::string>{"/org/../secret/1.0/x.jar", "/org/ex/lib/1.0/lib\r\n-1.0.jar",
                                                   "/org/" + std::string(300, 'a') + "/lib/1.0/x.jar",
                                                   "/org/ex/lib/1.0/x?.jar"}) {
    EXPECT_EQ(get(path).code, 400) << path;
  }
  EXPECT_TRUE(primary_.upstream().Requests().empty()) << "refused paths never reach upstream";

  // Fewer than four segments: passed through, uncached.
  primary_.Put("example/lib-1.0.jar", "short", old());
  EXPECT_EQ(get("/example/lib-1.0.jar").body, "short");
  EXPECT_EQ(get("/example/lib-1.0.jar").body, "short");
  // Two GETs upstream show that nothing from the first request was kept.
  EXPECT_EQ(primary_.Gets("example/lib-1.0.jar"), 2);
  // notes.txt takes the pass-through road, and the primary has no such file.
  EXPECT_EQ(get("/org/ex/lib/1.0/notes.txt").code, 404);

  Recorder post = get("/" + std::string(kJar), {}, "POST");
  // POST is refused with 405.
  EXPECT_EQ(post.code, 405);
}

TEST_P(MavenHandlerTest, MetadataIsCachedWithValidatorsAndServedStaleWhenUpstreamFails) {
  const std::string xml = "org/example/lib/maven-metadata.xml";
  primary_.Put(xml, "<metadata><versioning/></metadata>", old());
  Recorder w = get("/" + xml);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "<metadata><versioning/></metadata>");
  // The ETag from the first answer is sent back as If-None-Match; it yields 304 without a new
  // fetch.
  std::string etag(w.hdr.Get("ETag"));
  EXPECT_FALSE(etag.empty());
  EXPECT_EQ(get("/" + xml, {{"If-None-Match", etag}}).code, 304);
  // Its checksum file is a document of its own.
  EXPECT_EQ(get("/" + xml + ".sha1").body, base::SHA1Hex("<metadata><versioning/></metadata>"));
  // Three requests so far, and still one upstream fetch of the listing.
  EXPECT_EQ(primary_.Gets(xml), 1);

  // An hour on, the primary starts failing with 503. The cached listing is still served, with a
  // Warning whose code is 110.
  advance(base::Hour);
  primary_.PutStatus(xml, 503);
  Recorder stale = get("/" + xml);
  EXPECT_EQ(stale.code, 200);
  EXPECT_EQ(stale.body, "<metadata><versioning/></metadata>");
  EXPECT_NE(stale.hdr.Get("Warning").find("110"), std::string_view::npos);
}

// ---- the release cooldown ----

std::string listing(std::string_view latest, const std::vector<std::string>& versions, std::string_view updated) {
  // Latest and release both take the first argument and are left out when it is empty. Versions
  // are listed in the order given, and lastUpdated is written as passed.
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n  <groupId>org.example</groupId>\n"
                  "  <artifactId>lib</artifactId>\n  <versioning>\n";
  if (!latest.empty()) s += "    <latest>" + std::string(latest) + "</latest>\n    <release>" + std::string(latest) + "</release>\n";
  s += "    <versions>\n";
  for (const auto& v : versions) s += "      <version>" + v + "</version>\n";
  s += "    </versions>\n    <lastUpdated>" + std::string(updated) + "</lastUpdated>\n  </versioning>\n</metadata>\n";
  return s;
}

class MavenCooldownTest : public MavenHandlerTest {
 protected:
  void SetUp() override {
    MavenHandlerTest::SetUp();
    coolDown();
    // 1.0 and 1.1 are published thirty days back and 2.0 an hour back, each with a pom and a jar
    // stamped with that time.
    for (auto [v, t] : {std::pair{"1.0", old()}, {"1.1", old()}, {"2.0", fresh()}}) {
      std::string dir = "org/example/lib/" + std::string(v) + "/lib-" + std::string(v);
      primary_.Put(dir + ".pom", "<project/>", t);
      primary_.Put(dir + ".jar", "jar " + std::string(v), t);
    }
  }
  const std::string xml = "org/example/lib/maven-metadata.xml";
  // Minutes before the fixture's clock.
  const std::string recent = "20231114220000";
};

TEST_P(MavenCooldownTest, YoungVersionsLeaveTheListingAndItsChecksumsFollow) {
  // 2.0 is an hour old, inside the day-long cooldown, so it is cut and latest and release fall
  // back to 1.1.
  primary_.Put(xml, listing("2.0", {"1.0", "1.1", "2.0"}, recent), old());
  primary_.PutRaw(xml + ".asc", "signature", old());
  const std::string want = listing("1.1", {"1.0", "1.1"}, recent);

  Recorder w = get("/" + xml);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, want);
  EXPECT_EQ(w.hdr.Get("Content-Type"), "text/xml");
  // Each checksum of the listing matches the rewritten bytes the client received, not the upstream
  // document.
  EXPECT_EQ(get("/" + xml + ".sha1").body, base::SHA1Hex(want));
  EXPECT_EQ(get("/" + xml + ".md5").body, base::MD5Hex(want));
  EXPECT_EQ(get("/" + xml + ".sha512").body, base::DigestHex(base::HashAlgorithm::SHA512, want));
  Recorder sig = get("/" + xml + ".asc");
  EXPECT_EQ(sig.code, 404) << "the signature signs bytes no longer served";
  // The walk stopped at 1.1: 1.0's pom was never asked about.
  EXPECT_EQ(primary_.Heads("org/example/lib/1.0/lib-1.0.pom"), 0);

  Recorder jar = get("/org/example/lib/2.0/lib-2.0.jar");
  // The withheld jar is refused with 403 naming its package URL, and no GET for it goes upstream.
  EXPECT_EQ(jar.code, 403);
  EXPECT_EQ(jar.body, "version is in cooldown: pkg:maven/org.example/lib@2.0\n");
  EXPECT_EQ(primary_.Gets("org/example/lib/2.0/lib-2.0.jar"), 0);
  EXPECT_EQ(get("/org/example/lib/1.1/lib-1.1.jar").body, "jar 1.1");

  // A day later 2.0 is old enough: the cached rewrite expires with it.
  advance(base::Hour * 24);
  // 2.0 is now 25 hours old, so the listing is served whole again.
  EXPECT_EQ(get("/" + xml).body, listing("2.0", {"1.0", "1.1", "2.0"}, recent));
  EXPECT_EQ(get("/org/example/lib/2.0/lib-2.0.jar").body, "jar 2.0");
  // The signature is served again, since the bytes it signs are served unchanged.
  EXPECT_EQ(get("/" + xml + ".asc").body, "signature");
}

// A listing still fresh in the metadata cache is answered from its stored
// filtering, to plain and gzip clients alike, until a withheld version
// comes of age; a listing changed upstream is served once the copy expires.
TEST_P(MavenCooldownTest, AFreshListingIsServedFilteredUntilAVersionComesOfAge) {
  // 48 hours keeps the stored listing fresh through the first day of steps, so every answer there
  // comes from it.
  proxy_->MetadataTTL = base::Hour * 48;
  primary_.Put(xml, listing("2.0", {"1.0", "1.1", "2.0"}, recent), old());
  const std::string filtered = listing("1.1", {"1.0", "1.1"}, recent);
  const std::string whole = listing("2.0", {"1.0", "1.1", "2.0"}, recent);
  // Each check reads the listing plainly, with gzip (unpacked when the answer is gzip-encoded,
  // with no size limit) and through its .sha1, and expects the same document all three ways.
  auto check = [&](const std::string& want, const std::string& when) {
    EXPECT_EQ(get("/" + xml).body, want) << when;
    Recorder zipped = get("/" + xml, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(zipped.code, 200) << when;
    std::string body = zipped.body;
    if (zipped.hdr.Get("Content-Encoding") == "gzip") {
      body = gunzipBytes(zipped.body, std::numeric_limits<int64_t>::max()).value_or("not gzip");
    }
    EXPECT_EQ(body, want) << when;
    EXPECT_EQ(get("/" + xml + ".sha1").body, base::SHA1Hex(want)) << when;
  };
  // 2.0 was published an hour before the clock: of age 23 hours on.
  check(filtered, "first");
  // 23 hours less a minute on, 2.0 is 23:59 old and still withheld. One more minute makes its age
  // exactly 24 hours, which the <= in IsAllowed lets through.
  advance(base::Hour * 23 - base::Minute);
  check(filtered, "a minute before 2.0 comes of age");
  advance(base::Minute);
  check(whole, "2.0 of age");
  EXPECT_EQ(primary_.Gets(xml), 1) << "every answer came from the one stored copy";

  const std::string next = listing("2.0", {"1.0", "1.1", "1.2", "2.0"}, recent);
  primary_.Put(xml, next, old());
  // 24 hours after the upstream change, the copy fetched at the start is 47 hours old, under the
  // 48-hour TTL. Another 24 hours make it 71 hours old, so the new listing with 1.2 is fetched.
  advance(base::Hour * 24);
  check(whole, "the stored copy still fresh");
  advance(base::Hour * 24);
  check(next, "the stored copy expired");
  EXPECT_EQ(primary_.Gets(xml), 2);
}

TEST_P(MavenCooldownTest, AnOldListingIsServedByteForByteWithoutLookups) {
  // With a lastUpdated long before the clock, the listing is served as it came, and no pom is
  // asked about for the ages of its versions.
  const std::string doc = listing("2.0", {"1.0", "1.1", "2.0"}, "20200101000000");
  primary_.Put(xml, doc, old());
  EXPECT_EQ(get("/" + xml).body, doc);
  EXPECT_EQ(get("/" + xml + ".sha1").body, base::SHA1Hex(doc));
  EXPECT_EQ(primary_.Heads("org/example/lib/2.0/lib-2.0.pom"), 0);
}

TEST_P(MavenCooldownTest, SnapshotsAndVersionsOfUnknownAgeAreNeverWithheld) {
  // The snapshot's jar and 4.0's jar are fresh, but 4.0 has no pom anywhere, so its age is
  // unknown.
  primary_.Put("org/example/lib/3.0-SNAPSHOT/lib-3.0-20231114.220000-1.jar", "snap", fresh());
  primary_.Put("org/example/lib/4.0/lib-4.0.jar", "no pom", fresh());
  const std::string doc = listing("4.0", {"1.1", "3.0-SNAPSHOT", "4.0"}, recent);
  primary_.Put(xml, doc, old());
  EXPECT_EQ(get("/" + xml).body, doc);
  // The snapshot is not looked up at all. 4.0's pom, missing at both repositories, leaves 4.0
  // listed.
  EXPECT_EQ(primary_.Heads("org/example/lib/3.0-SNAPSHOT/lib-3.0-SNAPSHOT.pom"), 0);
  EXPECT_EQ(portal_.Heads("org/example/lib/4.0/lib-4.0.pom"), 1) << "a pom missing at the primary is asked of the portal";
  EXPECT_EQ(get("/org/example/lib/3.0-SNAPSHOT/lib-3.0-20231114.220000-1.jar").body, "snap");
  EXPECT_EQ(get("/org/example/lib/4.0/lib-4.0.jar").body, "no pom");
  // No publish time is stored for a version whose pom was not found.
  EXPECT_FALSE(proxy_->storedPublishTime("pkg:maven/org.example/lib@4.0"));
}

TEST_P(MavenCooldownTest, APomFetchRecordsItsOwnPublishTime) {
  Recorder w = get("/org/example/lib/2.0/lib-2.0.pom");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(primary_.Heads("org/example/lib/2.0/lib-2.0.pom"), 0) << "the fetch told the time";
  auto t = proxy_->storedPublishTime("pkg:maven/org.example/lib@2.0");
  ASSERT_TRUE(t);
  // Compared as HTTP dates, the stored time equals fresh() to the second.
  EXPECT_EQ(base::FormatHTTPDate(*t), base::FormatHTTPDate(fresh()));
  // 1.0 is thirty days old, and its pom is served.
  EXPECT_EQ(get("/org/example/lib/1.0/lib-1.0.pom").body, "<project/>");
}

TEST_P(MavenCooldownTest, AnUnreadablePublishTimeRefusesTheDownload) {
  // The pom answers 500, so 5.0's publish time cannot be read.
  primary_.PutStatus("org/example/lib/5.0/lib-5.0.pom", 500);
  primary_.Put("org/example/lib/5.0/lib-5.0.jar", "jar 5.0", fresh());
  Recorder w = get("/org/example/lib/5.0/lib-5.0.jar");
  // A version whose age cannot be read is refused with 502 rather than served, and so is a listing
  // that names it.
  EXPECT_EQ(w.code, 502);
  EXPECT_EQ(w.body, "failed to check cooldown\n");
  primary_.Put(xml, listing("5.0", {"1.1", "5.0"}, recent), old());
  EXPECT_EQ(get("/" + xml).code, 502);
}

TW_DIALECTS(MavenHandlerTest);
TW_DIALECTS(MavenCooldownTest);

}  // namespace
}  // namespace tarnwick::handler
