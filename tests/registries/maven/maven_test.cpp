/*
 * Tests the Maven client, which resolves groupId:artifactId coordinates through maven-metadata.xml
 * and effective POMs in a repository. It asks a search service for publish times only when its
 * base is the central repository. MavenFixture loads every fixture file into a loopback Maven
 * repository. It also replaces the process-wide public endpoints with that repository and a fake
 * search service, and its destructor restores the saved ones. Metadata goes through a strict XML
 * reader and POMs through a lenient one. Segments built from coordinates are either escaped or
 * refused.
 */
#include "registries/maven/maven.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/time.h"
#include "support/fake_registry.h"
#include "support/maven_repo.h"

namespace tarnwick::maven {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// These paths are relative to the repository root, which is the form PutRaw and Gets take.
constexpr std::string_view kLibPOM = "org/example/lib/2.0/lib-2.0.pom";
constexpr std::string_view kLibMetadata = "org/example/lib/maven-metadata.xml";
// The exact query sent for org.example:lib: group and artifact terms, the gav core, up to 200
// rows, JSON output.
constexpr std::string_view kSearch = "/solrsearch/select?q=g:org.example+AND+a:lib&core=gav&rows=200&wt=json";

// Reads a whole file as bytes. A file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Wraps a versioning body in a metadata document for org.example:lib, so a test can swap only the
// version facts.
std::string metadataDoc(std::string_view versioning) {
  return "<metadata><groupId>org.example</groupId><artifactId>lib</artifactId><versioning>" + std::string(versioning) +
         "</versioning></metadata>";
}

// The fixture repository on a loopback Maven repository, and a search
// service; the fixture makes that repository the central one.
struct MavenFixture {
  testsupport::MavenRepo repo;
  testsupport::FakeRegistry search;
  // This member is initialized before the constructor body calls SetPublicEndpoints, so it holds
  // the endpoints in effect beforehand.
  Endpoints saved = PublicEndpoints();

  MavenFixture() {
    const std::filesystem::path root = testsupport::FixturePath("registries/maven");
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      // Every fixture file is served at its path relative to the fixture root.
      if (e.is_regular_file()) repo.PutRaw(e.path().lexically_relative(root).string(), slurp(e.path()), {});
    }
    SetPublicEndpoints({.Central = repo.URL(), .Search = search.URL()});
  }
  ~MavenFixture() { SetPublicEndpoints(saved); }

  // Each call returns a new Registry. A test that relies on shared fetches must keep one Registry,
  // as the dependency test does.
  Registry central() { return Registry(repo.URL(), testsupport::NoWaitClient()); }
  void put(std::string_view path, std::string body) { repo.PutRaw(path, std::move(body), {}); }
};

TEST(MavenCoordinates, Parse) {
  struct Case {
    std::string name, g, a, v;
  };
  // Both : and / separate group from artifact. A third colon part is the version and a fourth is
  // dropped. A / after the colon stays inside the artifact. A name with no separator gives three
  // empty parts.
  for (const Case& c : std::initializer_list<Case>{
           {"org.example:lib", "org.example", "lib", ""},
           {"org.example/lib", "org.example", "lib", ""},
           {"org.example:lib:1.0:jar", "org.example", "lib", "1.0"},
           {"org.example:lib/x", "org.example", "lib/x", ""},
           {":lib", "", "lib", ""},
           {"lib", "", "", ""},
       }) {
    auto [g, a, v] = ParseCoordinates(c.name);
    EXPECT_EQ(g, c.g) << c.name;
    EXPECT_EQ(a, c.a) << c.name;
    EXPECT_EQ(v, c.v) << c.name;
  }
}

TEST(MavenPackage, FromTheEffectivePOMOfTheRelease) {
  MavenFixture f;
  // All three spellings give the same package from the release's POM. A version inside the name
  // changes neither LatestVersion nor the facts read.
  for (std::string_view name : {"org.example:lib", "org.example/lib", "org.example:lib:1.0"}) {
    auto got = f.central().FetchPackage({}, name);
    ASSERT_TRUE(got) << got.error().Message();
    const core::Package& p = **got;
    EXPECT_EQ(p.Name, "org.example:lib") << name;
    EXPECT_EQ(p.Namespace, "org.example");
    EXPECT_EQ(p.LatestVersion, "2.0") << "the release, not the snapshot marked latest";
    EXPECT_EQ(p.Description, "A library for lib users.");
    EXPECT_EQ(p.Homepage, "https://lib.example.org/lib");
    EXPECT_EQ(p.Repository, "https://github.com/example/lib");
    // Licenses from the effective POM are joined with commas.
    EXPECT_EQ(p.Licenses, "Apache-2.0,MIT");
    EXPECT_EQ(p.Metadata.at("group_id"), "org.example");
    EXPECT_EQ(p.Metadata.at("artifact_id"), "lib");
  }

  for (std::string_view bad : {"lib", "org.example:", ":lib"}) {
    auto r = f.central().FetchPackage({}, bad);
    ASSERT_FALSE(r) << bad;
    // A missing group or artifact fails with this message instead of a lookup error.
    EXPECT_EQ(r.error().Message(), "invalid Maven coordinate: " + std::string(bad) + " (expected groupId:artifactId)");
  }
  EXPECT_EQ(f.search.Requests().size(), 0u) << "FetchPackage never asks the search service";
}

TEST(MavenPackage, LatestVersionRule) {
  struct Case {
    std::string versioning, want;
  };
  // release wins over latest. Without release, latest is used even when it is a snapshot. With
  // neither, the last listed version is used. An empty versioning gives an empty string.
  for (const Case& c : std::initializer_list<Case>{
           {"<latest>2.1-SNAPSHOT</latest><release>2.0</release>", "2.0"},
           {"<latest>2.1-SNAPSHOT</latest><versions><version>1.0</version></versions>", "2.1-SNAPSHOT"},
           {"<versions><version>1.0</version><version>1.1</version></versions>", "1.1"},
           {"", ""},
       }) {
    MavenFixture f;
    f.put(kLibMetadata, metadataDoc(c.versioning));
    auto got = f.central().FetchPackage({}, "org.example:lib");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)->LatestVersion, c.want) << c.versioning;
    // A version without a POM (or none at all) gives the package without facts.
    if (c.want != "2.0") {
      EXPECT_EQ((*got)->Description, "") << c.versioning;
    }
  }
}

TEST(MavenVersions, NewestFirstWithSearchTimes) {
  MavenFixture f;
  // Times are epoch milliseconds. Docs with a zero timestamp or an empty v add no time. For a
  // version named twice, the later doc's time is kept.
  f.search.Put(std::string(kSearch), R"({"response": {"numFound": 3, "docs": [
      {"id": "org.example:lib:2.0", "g": "org.example", "a": "lib", "v": "2.0", "timestamp": 1700000000123},
      {"v": "1.1", "timestamp": 0},
      {"v": "", "timestamp": 1600000000000},
      {"v": "1.0", "timestamp": 1500000000000},
      {"v": "1.0", "timestamp": 1500000001000}]}})");
  auto got = f.central().FetchVersions({}, "org.example:lib");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> numbers;
  for (const core::Version& v : *got) numbers.push_back(v.Number);
  // Versions come from the metadata, newest first. The search only adds times, so 2.1-SNAPSHOT,
  // which has no doc, still appears.
  EXPECT_THAT(numbers, ElementsAre("2.1-SNAPSHOT", "2.0", "1.1", "1.0"));
  EXPECT_EQ((*got)[0].PublishedAt, base::Time{});
  EXPECT_EQ((*got)[1].PublishedAt, base::Time(std::chrono::milliseconds(1700000000123)));
  EXPECT_EQ((*got)[2].PublishedAt, base::Time{}) << "a zero timestamp is no time";
  EXPECT_EQ((*got)[3].PublishedAt, base::Time(std::chrono::milliseconds(1500000001000))) << "the later doc wins";
  // Hits counts requests to the path without its query, which shows one search request per
  // FetchVersions call.
  EXPECT_EQ(f.search.Hits(kSearch.substr(0, kSearch.find('?'))), 1);

  // A search service answering badly leaves the versions without times.
  for (std::string_view bad : {R"({"response": {"docs": [{"v": "2.0", "timestamp": "yesterday"}]}})", "<html>"}) {
    f.search.Put(std::string(kSearch), std::string(bad));
    auto v = f.central().FetchVersions({}, "org.example:lib");
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ((*v)[1].PublishedAt, base::Time{}) << bad;
  }
  // Even a 503 from search keeps all four versions.
  f.search.Fail(std::string(kSearch), 503);
  auto down = f.central().FetchVersions({}, "org.example:lib");
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(down->size(), 4u);
}

TEST(MavenVersions, SearchOnlyOnTheCentralRepository) {
  MavenFixture f;
  struct Case {
    std::string base;
    bool search;
  };
  // Search is used for the central URL with or without a trailing slash, and for an empty base. A
  // path below central gets no search.
  for (const Case& c : std::initializer_list<Case>{
           {f.repo.URL(), true},
           {f.repo.URL() + "/", true},
           {"", true},
           {f.repo.URL() + "/mirror", false},
       }) {
    Registry r(c.base, testsupport::NoWaitClient());
    EXPECT_EQ(!r.searchURL().empty(), c.search) << c.base;
  }
  const size_t before = f.search.Requests().size();
  testsupport::MavenRepo other;
  other.PutRaw(kLibMetadata, slurp(testsupport::FixturePath("registries/maven") + "/" + std::string(kLibMetadata)), {});
  // Fetching versions from a repository other than central sends nothing to the search service.
  auto got = Registry(other.URL(), testsupport::NoWaitClient()).FetchVersions({}, "org.example:lib");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(f.search.Requests().size(), before);
}

TEST(MavenDependencies, FromTheEffectivePOM) {
  MavenFixture f;
  Registry r = f.central();
  auto pkg = r.FetchPackage({}, "org.example:lib");
  ASSERT_TRUE(pkg) << pkg.error().Message();
  // Versions resolved through the effective POM are filled in. An unresolved ${revision} is
  // returned as written rather than failing the call.
  auto got = r.FetchDependencies({}, "org.example:lib", "2.0");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"com.fasterxml.jackson.core:jackson-databind", "2.17.0", "runtime", false},
                                core::Dependency{"jakarta.servlet:jakarta.servlet-api", "6.0.0", "build", false},
                                core::Dependency{"org.junit.jupiter:junit-jupiter", "5.10.0", "test", false},
                                core::Dependency{"org.slf4j:slf4j-api", "2.0.9", "optional", true},
                                core::Dependency{"com.sun:tools", "1.8", "runtime", false},
                                core::Dependency{"org.example:generated", "${revision}", "runtime", false}));
  // Package and dependencies of one client share every POM.
  for (std::string_view path : {kLibPOM, std::string_view("org/example/parent/1/parent-1.pom"),
                                std::string_view("org/example/bom/3/bom-3.pom")}) {
    // Gets counts fetches of one path. A count of one for each of these POMs shows that the
    // dependency call reused what the package call had already fetched.
    EXPECT_EQ(f.repo.Gets(path), 1) << path;
  }

  auto missing = r.FetchDependencies({}, "org.example:lib", "9.9");
  ASSERT_FALSE(missing);
  // A missing version becomes a client::NotFoundError carrying name and version.
  const auto* nf = base::As<client::NotFoundError>(missing.error());
  ASSERT_NE(nf, nullptr) << missing.error().Message();
  EXPECT_EQ(nf->Name, "org.example:lib");
  EXPECT_EQ(nf->Version, "9.9");

  // A POM whose root is not project fails with the parser's message and is not reported as not
  // found.
  f.put("org/example/broken/1/broken-1.pom", "<settings/>");
  auto broken = r.FetchDependencies({}, "org.example:broken", "1");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), HasSubstr("expected element type <project> but have <settings>"));
  EXPECT_EQ(base::As<client::NotFoundError>(broken.error()), nullptr);
}

TEST(MavenMaintainers, FromTheLatestPOMsDevelopers) {
  MavenFixture f;
  // Maintainers come from the developers of the latest version's POM. A developer id fills both
  // UUID and Login.
  auto got = f.central().FetchMaintainers({}, "org.example:lib");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Maintainer{.UUID = "ada", .Login = "ada", .Name = "Ada Lovelace",
                                                 .Email = "ada@example.org", .URL = "https://ada.example.org"},
                                core::Maintainer{.UUID = "bob", .Login = "bob", .Name = "Bob"}));

  // Metadata with no versions gives no maintainers and no error.
  f.put(kLibMetadata, metadataDoc(""));
  auto none = f.central().FetchMaintainers({}, "org.example:lib");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // A missing POM comes back as the HTTP failure it is.
  f.put(kLibMetadata, metadataDoc("<release>9.9</release>"));
  auto missing = f.central().FetchMaintainers({}, "org.example:lib");
  ASSERT_FALSE(missing);
  // Unlike FetchDependencies, this 404 stays a client::HTTPError with its status. It is not turned
  // into NotFoundError.
  const auto* http = base::As<client::HTTPError>(missing.error());
  ASSERT_NE(http, nullptr) << missing.error().Message();
  EXPECT_EQ(http->StatusCode, 404);
  EXPECT_EQ(base::As<client::NotFoundError>(missing.error()), nullptr);
}

// Documents a strict reader must refuse without expanding anything, and
// the lenient POM reader takes as they are.
TEST(MavenHostileXML, StrictRefusesLenientTolerates) {
  const std::string libHead = R"(<project><groupId>org.example</groupId><artifactId>lib</artifactId><version>2.0</version>)";
  const std::string deps = "<dependencies><dependency><groupId>g</groupId><artifactId>a</artifactId><version>1</version>"
                           "</dependency></dependencies><developers><developer><id>ada</id></developer></developers>";
  struct Case {
    std::string name, doc;
  };
  // Nine entity levels, each made of ten references to the level below. Expanding lol9 would
  // therefore give ten to the ninth copies of lol.
  std::string laughs = "<!DOCTYPE project [<!ENTITY lol \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]>";
  for (const Case& c : std::initializer_list<Case>{
           {"undefined entity", libHead + "<description>a&nbsp;b</description>" + deps + "</project>"},
           {"billion laughs", laughs + libHead + "<description>&lol9;</description>" + deps + "</project>"},
           {"external entity", "<!DOCTYPE project [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>" + libHead +
                                   "<description>&xxe;</description>" + deps + "</project>"},
           {"encoding", "<?xml version='1.0' encoding='ISO-8859-1'?>" + libHead + deps + "</project>"},
       }) {
    MavenFixture f;
    // Each document is served as lib's 2.0 POM and read three ways through one Registry.
    f.put(kLibPOM, c.doc);
    Registry r = f.central();
    auto pkg = r.FetchPackage({}, "org.example:lib");
    ASSERT_TRUE(pkg) << c.name << ": " << pkg.error().Message();
    // A description under 64 characters shows that no entity was expanded.
    EXPECT_EQ((*pkg)->Description.size() < 64, true) << c.name << ": nothing expanded";
    auto deps = r.FetchDependencies({}, "org.example:lib", "2.0");
    ASSERT_TRUE(deps) << c.name << ": " << deps.error().Message();
    // The lenient reader still finds the one declared dependency.
    EXPECT_EQ(deps->size(), 1u) << c.name;
    auto maint = r.FetchMaintainers({}, "org.example:lib");
    // FetchMaintainers fails on every one of these documents, while package and dependencies
    // succeed.
    EXPECT_FALSE(maint) << c.name;
  }
}

TEST(MavenMetadata, ReadStrictly) {
  struct Case {
    std::string name, doc;
    bool ok;
  };
  // Any root element and a lower-case utf-8 declaration pass. A non-UTF-8 encoding, broken
  // nesting, an undefined entity or a declared entity fails the whole FetchVersions call. 100000
  // nested elements are accepted.
  for (const Case& c : std::initializer_list<Case>{
           {"any root, lower-case utf-8", "<?xml version='1.0' encoding='utf-8'?><m><versioning><versions>"
                                          "<version>1.0</version></versions></versioning></m>", true},
           {"latin-1 declared", "<?xml version='1.0' encoding='ISO-8859-1'?>" + metadataDoc(""), false},
           {"malformed", "<metadata><versioning></metadata>", false},
           {"undefined entity", metadataDoc("<release>&nbsp;</release>"), false},
           {"declared entity", "<!DOCTYPE m [<!ENTITY v '1.0'>]>" + metadataDoc("<release>&v;</release>"), false},
           {"deep nesting", metadataDoc([] {
              std::string deep;
              for (int i = 0; i < 100000; ++i) deep += "<x>";
              for (int i = 0; i < 100000; ++i) deep += "</x>";
              return deep;
            }()), true},
       }) {
    MavenFixture f;
    f.put(kLibMetadata, c.doc);
    auto got = f.central().FetchVersions({}, "org.example:lib");
    EXPECT_EQ(bool(got), c.ok) << c.name << ": " << (got ? "" : got.error().Message());
  }
}

TEST(MavenRequests, CoordinatesAreEscapedAndNeverClimb) {
  MavenFixture f;
  Registry r = f.central();
  // upstream() exposes the request log behind the repository, so refused calls can be told apart
  // from failed ones.
  const size_t before = f.repo.upstream().Requests().size();
  // .. as artifact or as version is refused, and no request reaches the repository.
  EXPECT_FALSE(r.FetchPackage({}, "org.example:.."));
  EXPECT_FALSE(r.FetchDependencies({}, "org.example:lib", ".."));
  EXPECT_EQ(f.repo.upstream().Requests().size(), before) << "refused before any request";

  // A crafted parent reference cannot aim the client at another path.
  f.put("org/example/app/1/app-1.pom", "<project><parent><groupId>org.example</groupId><artifactId>lib</artifactId>"
                                      "<version>..</version></parent><artifactId>app</artifactId>"
                                      "<dependencies><dependency><artifactId>x</artifactId></dependency></dependencies>"
                                      "</project>");
  // The parent version .. is never requested. Only app's own POM goes out, and the dependency
  // still resolves.
  auto deps = r.FetchDependencies({}, "org.example:app", "1");
  ASSERT_TRUE(deps) << deps.error().Message();
  EXPECT_EQ(f.repo.upstream().Requests().size(), before + 1);

  // ? and # in the version are percent-encoded in both the directory and the file name. The
  // request therefore stays a plain 404 that maps to ErrNotFound.
  auto q = r.FetchDependencies({}, "org.example:lib", "2.0?x=1#y");
  ASSERT_FALSE(q);
  EXPECT_TRUE(base::Is(q.error(), core::ErrNotFound));
  EXPECT_EQ(f.repo.upstream().Requests().back().target, "/org/example/lib/2.0%3Fx=1%23y/lib-2.0%3Fx=1%23y.pom");
}

TEST(MavenURLs, Builders) {
  // Downloads are built from the base given here, while registry and docs pages use fixed public
  // sites. A download needs a version. The PURL joins group and artifact with a slash.
  URLs u("https://repo.example/maven2");
  EXPECT_EQ(u.Registry("org.example:lib", "1.0"), "https://search.maven.org/artifact/org.example/lib/1.0/jar");
  EXPECT_EQ(u.Registry("org.example:lib", ""), "https://search.maven.org/artifact/org.example/lib");
  EXPECT_EQ(u.Download("org.example:lib", "1.0"), "https://repo.example/maven2/org/example/lib/1.0/lib-1.0.jar");
  EXPECT_EQ(u.Download("org.example:lib", ""), "");
  // The slash spelling of the coordinate is accepted here as well.
  EXPECT_EQ(u.Documentation("org.example/lib", "1.0"), "https://javadoc.io/doc/org.example/lib/1.0");
  EXPECT_EQ(u.PURL("org.example:lib", "1.0"), "pkg:maven/org.example/lib@1.0");
  EXPECT_EQ(u.PURL("org.example:lib", ""), "pkg:maven/org.example/lib");
}

}  // namespace
}  // namespace tarnwick::maven
