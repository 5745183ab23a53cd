// The package route under /ui/package/: which page a path names, and the
// package and version pages over a real SQLite database, served on a
// loopback port as the program mounts them.
#include "web/package_pages.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <set>

#include "config/config.h"
#include "identity/packageurl/keys.h"
#include "identity/purl/ecosystem.h"
#include "net/router.h"
#include "net/server.h"
#include "store/database/db_fixture.h"
#include "support/http_test_client.h"
#include "web/ui/escape.h"
#include "web/ui/ui.h"

namespace tarnwick::web {
namespace {

using database::testing::DBTest;

// Uses a fake resolver over two stored names to check both the page each segment list chooses and
// how many name lookups that takes.
TEST(RoutePackagePath, ChoosesThePageFromThePathAndTheStoredNames) {
  const std::set<std::string> stored = {"@scope/pkg", "a"};
  int lookups = 0;
  // Tries the longest run of leading segments first and returns the first stored name with the
  // segments left over. For {"@scope","pkg","1.0.0"} it rejects "@scope/pkg/1.0.0", accepts
  // "@scope/pkg" and leaves {"1.0.0"}. When nothing matches, the name is empty and every segment
  // is returned.
  packageResolver resolve = [&](const std::vector<std::string>& segs) {
    ++lookups;
    for (size_t n = segs.size(); n >= 1; n--) {
      std::string name;
      for (size_t i = 0; i < n; i++) name += (i ? "/" : "") + segs[i];
      if (stored.contains(name)) return std::pair{name, std::vector<std::string>(segs.begin() + long(n), segs.end())};
    }
    return std::pair{std::string(), segs};
  };
  using P = PackagePage;
  struct Case {
    std::vector<std::string> path;
    PackageRoute want;
    int lookups;
  };
  // In the last column, paths with an inner "compare" are split without consulting the resolver (0
  // lookups), while every other path makes exactly one lookup. "1/compare/2" shows that only the
  // first inner "compare" splits the path and the rest is rejoined with '/'.
  for (const Case& c : std::initializer_list<Case>{
           {{"@scope", "pkg"}, {P::Package, "@scope/pkg", ""}, 1},
           {{"@scope", "pkg", "1.0.0"}, {P::Version, "@scope/pkg", "1.0.0"}, 1},
           {{"@scope", "pkg", "1.0.0", "browse"}, {P::Browse, "@scope/pkg", "1.0.0"}, 1},
           {{"@scope", "pkg", "compare", "1.0.0...2.0.0"}, {P::Compare, "@scope/pkg", "1.0.0...2.0.0"}, 0},
           // Not stored: one segment is a package, more end in a version.
           {{"unknown"}, {P::Package, "unknown", ""}, 1},
           {{"unknown", "2.0"}, {P::Version, "unknown", "2.0"}, 1},
           {{"x", "y", "3"}, {P::Version, "x/y", "3"}, 1},
           {{"unknown", "browse"}, {P::Package, "unknown", ""}, 1},
           {{"x", "1", "browse"}, {P::Browse, "x", "1"}, 1},
           // "compare" first is a name, last a version; the first inner one splits.
           {{"compare", "1.0"}, {P::Version, "compare", "1.0"}, 1},
           {{"a", "compare"}, {P::Version, "a", "compare"}, 1},
           {{"a", "compare", "1", "compare", "2"}, {P::Compare, "a", "1/compare/2"}, 0},
           {{"a", "compare", "1.0..."}, {P::Compare, "a", "1.0..."}, 0},
           // A stored name followed by too much, or browse without a version.
           {{"a", "browse"}, {P::NotFound, "", ""}, 1},
           {{"a", "1.0", "extra"}, {P::NotFound, "", ""}, 1},
           {{"@scope", "pkg", "browse"}, {P::NotFound, "", ""}, 1},
       }) {
    // Reset for each case so that the count belongs to that single routing call.
    lookups = 0;
    std::string path = fmt::format("{}", fmt::join(c.path, "/"));
    EXPECT_EQ(routePackagePath(c.path, resolve), c.want) << path;
    EXPECT_EQ(lookups, c.lookups) << path;
  }
}

// A UI over a real SQLite database and the embedded templates, on a
// loopback port.
class PackagePages : public DBTest {
 protected:
  // Opens a schema-ready SQLite database and mounts the UI with a logger whose lines are collected
  // in logged. No storage is supplied.
  void SetUp() override {
    DBTest::SetUp();
    db = OpenWithSchema();
    ASSERT_TRUE(db);
    cfg.CacheDelete = true;
    server::uiServices deps;
    deps.cfg = &cfg;
    deps.db = db.get();
    // The handler runs on the server's threads while the test reads logs(), so both sides take mu.
    deps.logger = base::Logger(base::NewTextHandler([this](std::string_view line) {
      std::lock_guard lock(mu);
      logged += line;
    }));
    net::Router r;
    MountUI(r, deps);
    srv = std::make_unique<net::Server>(r.AsHandler());
    ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
    ASSERT_TRUE(srv->Start());
  }
  void TearDown() override {
    // The server is closed before the database so that no request is still reading it.
    srv->Close();
    (void)db->Close();
    DBTest::TearDown();
  }

  testsupport::RawResponse get(std::string_view target) {
    auto c = testsupport::RawConn::Dial(srv->Port());
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->Send(testsupport::SimpleRequest("GET", target)));
    auto r = c->ReadResponse();
    EXPECT_TRUE(r) << target;
    return r ? *r : testsupport::RawResponse{};
  }
  // Returns a copy taken under the lock.
  std::string logs() {
    std::lock_guard lock(mu);
    return logged;
  }

  // Rows keyed as the cache writes them.
  void package(const std::string& eco, const std::string& name, std::optional<std::string> latest = std::nullopt,
               std::optional<std::string> license = std::nullopt) {
    // The package row is keyed by a PURL with an empty version. Versions point back to that key.
    std::string purl = purl::MakePURLString(eco, name, "");
    ASSERT_TRUE(db->Exec("INSERT INTO packages (purl, ecosystem, name, latest_version, license) VALUES (?, ?, ?, ?, ?)",
                         {purl, eco, name, latest, license}));
  }
  std::string version(const std::string& eco, const std::string& name, const std::string& v,
                      std::optional<std::string> license = std::nullopt) {
    const std::string pkg = purl::MakePURLString(eco, name, ""), ver = purl::MakePURLString(eco, name, v);
    // Every version is published at 1'700'000'000 seconds, which the pages show as 2023-11-14
    // 22:13:20.
    EXPECT_TRUE(db->Exec("INSERT INTO versions (purl, package_purl, license, published_at) VALUES (?, ?, ?, ?)",
                         {ver, pkg, license, base::Time(std::chrono::seconds(1'700'000'000))}));
    return ver;
  }
  void artifact(const std::string& versionPURL, const std::string& file, std::optional<std::string> path,
                const std::string& source = "upstream", int64_t hits = 0) {
    // Without a path, the storage path, hash, size and fetch time are all NULL, which is an
    // uncached artifact. With a path, the hash is "abc123", the size 42 and the fetch time the
    // fixed timestamp above.
    ASSERT_TRUE(db->Exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, content_hash, "
                         "size, fetched_at, hit_count, source) VALUES (?, ?, '', ?, ?, ?, ?, ?, ?)",
                         {versionPURL, file, path, path ? std::optional<std::string>("abc123") : std::nullopt,
                          path ? std::optional<int64_t>(42) : std::nullopt,
                          path ? std::optional<base::Time>(base::Time(std::chrono::seconds(1'700'000'000)))
                               : std::nullopt,
                          hits, source}));
  }

  config::Config cfg;
  database::DBPtr db;
  std::unique_ptr<net::Server> srv;
  std::mutex mu;
  std::string logged;
};
// One instance, named "sqlite" after its parameter.
INSTANTIATE_TEST_SUITE_P(, PackagePages, ::testing::Values("sqlite"), [](const auto& info) { return info.param; });

bool has(const std::string& body, std::string_view s) { return body.find(s) != std::string::npos; }

// Each failure is a short plain-text line that still carries the frame header.
TEST_P(PackagePages, ErrorsArePlainText) {
  package("npm", "a", "1.0.0");
  version("npm", "a", "1.0.0");
  struct Case {
    std::string_view target;
    int status;
    std::string_view body;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/ui/package/npm/a/%252e%252e/x", 400, "package path contains parent directory segment\n"},
           {"/ui/package/npm/a/compare/1...2...3", 400, "invalid version format, use: version1...version2\n"},
           {"/ui/package/npm/a/compare/1.0", 400, "invalid version format, use: version1...version2\n"},
           {"/ui/package/npm/nope", 404, "package not found\n"},
           {"/ui/package/npm/nope/1.0", 404, "package not found\n"},
           {"/ui/package/pypi/a", 404, "package not found\n"},
           {"/ui/package/npm/a/9.9.9", 404, "version not found\n"},
           {"/ui/package/npm/a/browse", 404, "not found\n"},
           {"/ui/package/npm/a/1.0.0/extra", 404, "not found\n"},
       }) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY") << c.target;
  }
}

TEST_P(PackagePages, ScopedPackageAndItsVersions) {
  package("npm", "@scope/pkg", "2.0.0", "MIT");
  version("npm", "@scope/pkg", "1.0.0");
  version("npm", "@scope/pkg", "2.0.0");
  ASSERT_TRUE(db->Exec("INSERT INTO vulnerabilities (vuln_id, ecosystem, package_name, severity, summary, "
                       "fixed_version, cvss_score) VALUES ('GHSA-1', 'npm', '@scope/pkg', 'high', 'Bad', '2.0.0', 7.5)"));

  // The request writes '@' raw. The page's own links encode it as %40 but keep the scope's slash.
  auto r = get("/ui/package/npm/@scope/pkg");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  for (std::string_view want : {
           "<title>@scope/pkg - tarnwick proxy</title>",
           "Latest Version:",
           "bg-green-100 text-green-700 dark:bg-green-900 dark:text-green-300\">MIT</span>",
           "Security Vulnerabilities (1)",
           "border-orange-500",
           ">HIGH</span>",
           "Fixed in <span class=\"font-mono\">2.0.0</span>",
           "Versions (2)",
           "Compare Versions",
           "href=\"/ui/package/npm/%40scope/pkg/1.0.0\"",
           "pkg:npm/@scope/pkg@2.0.0",
           "value=\"1.0.0\"",
           ">2023-11-14</span>",
       }) {
    EXPECT_TRUE(has(r.body, want)) << want;
  }

  package("npm", "plain");
  version("npm", "plain", "0.1.0");
  r = get("/ui/package/npm/plain");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(has(r.body, "License:")) << "no licence, no badge";
  EXPECT_FALSE(has(r.body, "Compare Versions")) << "one version cannot be compared";
  EXPECT_FALSE(has(r.body, "Security Vulnerabilities"));
}

// The compare boxes carry each version's place in its ecosystem's version
// order, which the page's script reads to make the older of two ticked
// versions the source: numbers by value, pre-releases before releases, as
// each ecosystem orders them, whatever the order they were recorded in.
TEST_P(PackagePages, CompareBoxesCarryTheEcosystemsVersionOrder) {
  // Records versions out of order, then reads each compare box's value and data-order. Each value
  // is placed at index data-order, and the result must equal the expected oldest-first list. For
  // npm, "1.0.0-beta.2" comes before "1.0.0-beta.10" because the numbers compare by value.
  struct Case {
    std::string eco, name;
    std::vector<std::string> recorded, oldestFirst;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"npm", "@scope/ordered", {"10.0.0", "2.0.0", "1.0.0", "1.0.0-beta.2", "1.0.0-beta.10"},
            {"1.0.0-beta.2", "1.0.0-beta.10", "1.0.0", "2.0.0", "10.0.0"}},
           {"pypi", "ordered", {"1.0.post1", "1.0", "1.0rc1", "0.9"}, {"0.9", "1.0rc1", "1.0", "1.0.post1"}},
           {"maven", "org.example:ordered", {"1.0", "1.0-SNAPSHOT", "1.0-alpha-1"}, {"1.0-alpha-1", "1.0-SNAPSHOT", "1.0"}},
       }) {
    package(c.eco, c.name);
    for (const std::string& v : c.recorded) version(c.eco, c.name, v);
    auto r = get("/ui/package/" + c.eco + "/" + c.name);
    ASSERT_EQ(r.status, 200) << c.eco << " " << r.body;
    std::vector<std::string> got(c.recorded.size());
    size_t boxes = 0;
    // value=" and data-order=" are searched for after the box's start. Moving one past that start
    // lets the next search find the next box.
    for (size_t at = 0; (at = r.body.find("class=\"compare-box", at)) != std::string::npos; at++, boxes++) {
      size_t value = r.body.find("value=\"", at) + 7;
      size_t order = r.body.find("data-order=\"", at) + 12;
      size_t place = std::stoul(r.body.substr(order, r.body.find('"', order) - order));
      // An order at or beyond the number of versions would index past got.
      ASSERT_LT(place, got.size()) << c.eco;
      got[place] = r.body.substr(value, r.body.find('"', value) - value);
    }
    EXPECT_EQ(boxes, c.recorded.size()) << c.eco;
    std::vector<std::string> want;
    // Box values are path-escaped segments, so the expected list is escaped the same way.
    for (const std::string& v : c.oldestFirst) want.push_back(EscapePathSegment(v));
    EXPECT_EQ(got, want) << c.eco;
  }
}

TEST_P(PackagePages, VersionPageFlags) {
  cfg.CacheDelete = true;
  struct Case {
    std::string_view name;
    std::optional<std::string> latest;
    std::string version;
    bool outdated;
  };
  // "outdated" is any byte difference from the latest version, even one
  // that ranks equal or lower.
  for (const Case& c : std::initializer_list<Case>{
           {"same", "1.0.0", "1.0.0", false},
           {"older", "2.0.0", "1.0.0", true},
           {"build", "1.0.0+b", "1.0.0", true},
           {"newer", "1.0.0", "3.0.0", true},
           {"unknown", std::nullopt, "1.0.0", false},
       }) {
    // Each case uses its own package name so that rows from earlier cases do not interfere.
    std::string name(c.name);
    package("npm", name, c.latest);
    version("npm", name, c.version);
    auto r = get(fmt::format("/ui/package/npm/{}/{}", name, c.version));
    ASSERT_EQ(r.status, 200) << name;
    EXPECT_EQ(has(r.body, ">outdated</span>"), c.outdated) << name;
    EXPECT_TRUE(has(r.body, "No artifacts cached yet")) << name;
  }
}

// "mixed" has one stored and one unstored artifact, "pushed" has a local-source archive, and
// "meta" has only a .metadata file.
TEST_P(PackagePages, ArtifactsAndTheirButtons) {
  package("npm", "mixed", "1.0.0");
  std::string v = version("npm", "mixed", "1.0.0", "GPL-3.0-only");
  artifact(v, "mixed-1.0.0.tgz", "npm/ab/cd", "upstream", 3);
  artifact(v, "gone.tgz", std::nullopt);
  package("npm", "pushed", "1.0.0");
  std::string p = version("npm", "pushed", "1.0.0");
  artifact(p, "pushed-1.0.0.tgz", "local/x", "local");
  package("pypi", "meta", "1.0");
  std::string m = version("pypi", "meta", "1.0");
  artifact(m, "meta-1.0-py3-none-any.whl.metadata", "pypi/m");

  auto r = get("/ui/package/npm/mixed/1.0.0");
  ASSERT_EQ(r.status, 200);
  for (std::string_view want : {
           "data-cache-url=\"/ui/api/cache/npm/mixed/1.0.0\"",
           "Delete all cached files",
           "data-filename=\"mixed-1.0.0.tgz\"",
           "42 bytes",
           "3 cache hits",
           "Hash: abc123",
           "cached 2023-11-14 22:13",
           "not cached",
           "Browse Source Code",
           "href=\"/ui/package/npm/mixed/1.0.0/browse\"",
           "bg-pink-100 text-pink-700",
           "Published:</dt><dd>2023-11-14 22:13:20",
           "/ui/static/cache-delete.js",
       }) {
    EXPECT_TRUE(has(r.body, want)) << want;
  }
  // An artifact with no stored file gets no delete button.
  EXPECT_FALSE(has(r.body, "data-filename=\"gone.tgz\"")) << "nothing stored, nothing to delete";

  r = get("/ui/package/npm/pushed/1.0.0");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(has(r.body, "class=\"cache-delete ")) << "pushed archives are deleted through the hosted API";
  EXPECT_TRUE(has(r.body, "Browse Source Code"));

  r = get("/ui/package/pypi/meta/1.0");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(has(r.body, "Browse Source Code")) << "a metadata file is no archive to browse";

  // cfg is held by pointer, so turning deletion off here changes the next page without a restart.
  cfg.CacheDelete = false;
  r = get("/ui/package/npm/mixed/1.0.0");
  EXPECT_FALSE(has(r.body, "cache-delete")) << "no buttons, no script, no URL while deletion is off";
  EXPECT_FALSE(has(r.body, "data-cache-url"));
}

// Dropping the vulnerabilities and artifacts tables makes those two lookups fail. The pages must
// still answer 200 without those parts and log one ERROR line for each failed lookup.
TEST_P(PackagePages, FailingSecondaryLookupsDegradeThePage) {
  package("npm", "a", "1.0.0");
  std::string v = version("npm", "a", "1.0.0");
  artifact(v, "a-1.0.0.tgz", "npm/a");
  ASSERT_TRUE(db->Exec("DROP TABLE vulnerabilities"));
  ASSERT_TRUE(db->Exec("DROP TABLE artifacts"));

  auto r = get("/ui/package/npm/a/1.0.0");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "No artifacts cached yet"));
  r = get("/ui/package/npm/a");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "Versions (1)"));
  std::string l = logs();
  for (std::string_view want : {"level=ERROR msg=\"failed to get artifacts\" error=",
                                "level=ERROR msg=\"failed to get vulnerabilities\" error="}) {
    EXPECT_TRUE(has(l, want)) << want << "\n" << l;
  }
}

// Stores a name and versions full of HTML and URL metacharacters. None may appear raw in the page,
// and each version link must lead back to its page.
TEST_P(PackagePages, HostileNamesAndVersionsStayInert) {
  const std::string name = "<script>x</script>\"q'";
  package("npm", name, "9");
  for (std::string v : {"1/2", "1?x=<b>", "100%", "\"><img src=x>"}) version("npm", name, v);
  // The request encodes the name's slash as %2F, so the name arrives as one segment.
  auto r = get("/ui/package/npm/%3Cscript%3Ex%3C%2Fscript%3E%22q%27");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(has(r.body, "<script>x")) << r.body;
  EXPECT_FALSE(has(r.body, "<img")) << r.body;
  EXPECT_FALSE(has(r.body, "<b>"));
  // The name's own slash separates two segments, as a scope's does.
  const std::string link = "/ui/package/npm/%3Cscript%3Ex%3C/script%3E%22q%27/";
  // '/' becomes %2F, '?' becomes %3F, '%' becomes %25 and '<' becomes %3C, so every version stays
  // a single path segment.
  for (std::string_view seg : {"1%2F2", "1%3Fx=%3Cb%3E", "100%25", "%22%3E%3Cimg%20src=x%3E"}) {
    EXPECT_TRUE(has(r.body, fmt::format("href=\"{}{}\"", link, seg))) << seg;
    // Each link reaches its version page again.
    auto page = get(link + std::string(seg));
    EXPECT_EQ(page.status, 200) << seg << "\n" << page.body;
    EXPECT_FALSE(has(page.body, "<img")) << seg;
  }
}

// Every ASCII punctuation character in a name and in a version: the
// package page lists the version, its version page finds the row, and the
// key that browse and compare look artifacts up by is the stored one.
TEST_P(PackagePages, PunctuatedNamesReachTheirVersionRows) {
  // Runs from 0x21 to 0x7e and skips letters and digits, which leaves every printable ASCII
  // punctuation character. Each one is placed inside both a name ("odd" c "name") and a version
  // ("1.0" c "x").
  for (char c = 0x21; c < 0x7f; ++c) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    const std::string name = std::string("odd") + c + "name", v = std::string("1.0") + c + "x";
    package("generic", name, v);
    const std::string stored = version("generic", name, v);
    const std::string pkgPath = "/ui/package/generic/" + EscapePathSegment(name);
    auto pkgPage = get(pkgPath);
    EXPECT_EQ(pkgPage.status, 200) << name << "\n" << pkgPage.body;
    auto verPage = get(pkgPath + "/" + EscapePathSegment(v));
    EXPECT_EQ(verPage.status, 200) << name << " " << v << "\n" << verPage.body;
    // value_or("") makes a failed lookup fail the comparison with the stored key.
    EXPECT_EQ(cachedVersionPURL(*db, "generic", name, v).value_or(""), stored) << name;
  }
}

}  // namespace
}  // namespace tarnwick::web
