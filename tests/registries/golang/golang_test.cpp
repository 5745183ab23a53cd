/*
 * Tests the Go module client with FakeRegistry fixtures: one fake acts as both the public module
 * proxy and the discovery site, and a second fake acts as a mirror. A Registry whose base is the
 * public proxy asks the discovery API first. It falls back to the proxy protocol (@v/list, .info,
 * .mod, @latest) whenever discovery fails in any way, while a mirror only ever uses the proxy
 * protocol. The public endpoints are process-wide, so GoFixture swaps them in when constructed and
 * restores the old ones when destroyed. Capitals in a path are proxy-encoded as '!' plus the
 * lowercase letter, and other awkward text is percent-encoded.
 */
#include "registries/golang/golang.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "support/fake_registry.h"

namespace tarnwick::golang {
namespace {

using testing::ElementsAre;

// kEncoded is kModule in the proxy's case encoding, where B becomes !b and S becomes !s. The
// discovery path in kVersionsPage keeps the original case.
constexpr std::string_view kModule = "github.com/BurntSushi/toml";
constexpr std::string_view kEncoded = "/github.com/!burnt!sushi/toml";
constexpr std::string_view kVersionsPage = "/discovery/v1beta/versions/github.com/BurntSushi/toml";

// Dereferences the parse result without a check, so only valid literals may be passed.
base::Time utc(std::string_view t) { return *base::ParseRFC3339(t); }

// One fake stands for both the public proxy (at its root) and the
// discovery site (under /discovery), which the client then treats as the
// public ones.
struct GoFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/golang"),
                                {.notFoundBody = "not found: module unknown", .notFoundType = "text/plain; charset=UTF-8"}};
  // Initialised before the constructor body runs, so it holds the endpoints as they were before
  // this fixture replaced them.
  Endpoints saved = PublicEndpoints();
  // Both endpoints point at the same fake, so discovery requests are told apart by their
  // /discovery prefix.
  GoFixture() { SetPublicEndpoints({.Proxy = reg.URL(), .Discovery = reg.URL() + "/discovery"}); }
  ~GoFixture() { SetPublicEndpoints(saved); }

  // A proxy that is not the public one, serving the same modules.
  testsupport::FakeRegistry other{testsupport::FixturePath("registries/golang"),
                                  {.notFoundBody = "not found: module unknown", .notFoundType = "text/plain; charset=UTF-8"}};

  // publicProxy's base equals the public proxy URL, which turns discovery on; mirror's base does
  // not.
  Registry publicProxy() { return Registry(reg.URL(), testsupport::NoWaitClient()); }
  Registry mirror() { return Registry(other.URL(), testsupport::NoWaitClient()); }

  static std::vector<std::string> targets(const testsupport::FakeRegistry& r) {
    std::vector<std::string> out;
    for (const auto& req : r.Requests()) out.push_back(req.target);
    return out;
  }
  std::vector<std::string> targets() { return targets(reg); }
};

TEST(GoClient, DiscoveryOnlyOnThePublicProxy) {
  GoFixture f;
  struct Case {
    std::string base;
    bool discovery;
  };
  // The base must match the public proxy exactly, with at most one trailing slash. An empty base
  // defaults to the public proxy. A doubled slash, an extra path or another host turns discovery
  // off.
  for (const Case& c : std::initializer_list<Case>{
           {f.reg.URL(), true},
           {f.reg.URL() + "/", true},
           {"", true},  // the default is the public proxy
           {f.reg.URL() + "//", false},
           {f.reg.URL() + "/mirror", false},
           {"https://goproxy.example", false},
       }) {
    Registry r(c.base, testsupport::NoWaitClient());
    EXPECT_EQ(!r.discoveryURL().empty(), c.discovery) << c.base;
  }
  // The discovery URL is the discovery endpoint followed by "/v1beta".
  EXPECT_EQ(f.publicProxy().discoveryURL(), f.reg.URL() + "/discovery/v1beta");
}

TEST(GoPackage, FromDiscovery) {
  GoFixture f;
  auto got = f.publicProxy().FetchPackage({}, kModule);
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, kModule);
  EXPECT_EQ(p.Repository, "https://github.com/BurntSushi/toml");
  EXPECT_EQ(p.Homepage, p.Repository);
  EXPECT_EQ(p.Namespace, "github.com/BurntSushi");
  // Licences from the module page are joined with ", ".
  EXPECT_EQ(p.Licenses, "MIT, BSD-3-Clause, Apache-2.0");
  EXPECT_EQ(p.LatestVersion, "v1.3.2");
  // A successful discovery answer is used on its own, with no proxy request.
  EXPECT_THAT(f.targets(), ElementsAre("/discovery/v1beta/module/github.com/BurntSushi/toml?licenses=true"));
}

TEST(GoPackage, AnyDiscoveryFailureFallsBackToTheProxy) {
  GoFixture f;
  const std::string modulePage = "/discovery/v1beta/module/github.com/BurntSushi/toml";
  // Each case overwrites the same module page with a 404, a 503, JSON of the wrong shape, or JSON
  // cut short. All four fall back to the proxy.
  for (auto breakIt : std::initializer_list<std::function<void()>>{
           [&] { f.reg.Fail(modulePage, 404); },
           [&] { f.reg.Fail(modulePage, 503, "try later"); },
           [&] { f.reg.Put(modulePage, R"({"version": 1})"); },
           [&] { f.reg.Put(modulePage, "{"); },
       }) {
    breakIt();
    auto got = f.publicProxy().FetchPackage({}, kModule);
    ASSERT_TRUE(got) << got.error().Message();
    // On fallback the repository comes from the module path. Licences and latest version, which
    // only discovery supplies, stay empty.
    EXPECT_EQ((*got)->Repository, "https://github.com/BurntSushi/toml") << "derived from the path";
    EXPECT_EQ((*got)->Licenses, "") << "the proxy knows no licences";
    EXPECT_EQ((*got)->LatestVersion, "");
  }
}

TEST(GoPackage, FromTheProxy) {
  GoFixture f;
  Registry r = f.mirror();
  auto got = r.FetchPackage({}, kModule);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Namespace, "github.com/BurntSushi");
  // A mirror answers FetchPackage from @v/list alone.
  EXPECT_THAT(f.targets(f.other), ElementsAre(std::string(kEncoded) + "/@v/list"));

  struct Case {
    std::string_view path, repository, ns;
  };
  // The repository keeps the first three segments of gitlab.com/group/project/sub/v2, and the
  // namespace drops only the last segment. Two segments give no repository, and neither does
  // golang.org/x/text despite having three. A path without '/' has an empty namespace.
  for (const Case& c : std::initializer_list<Case>{
           {"gitlab.com/group/project/sub/v2", "https://gitlab.com/group/project", "gitlab.com/group/project/sub"},
           {"github.com/owner", "", "github.com"},  // too short for owner and repository
           {"golang.org/x/text", "", "golang.org/x"},
           {"example", "", ""},
       }) {
    // One listed version is enough for the module to exist.
    f.other.Put(fmt::format("/{}/@v/list", c.path), "v1.0.0\n", "text/plain");
    auto p = r.FetchPackage({}, c.path);
    ASSERT_TRUE(p) << c.path << ": " << p.error().Message();
    EXPECT_EQ((*p)->Repository, c.repository) << c.path;
    EXPECT_EQ((*p)->Namespace, c.ns) << c.path;
  }
}

TEST(GoPackage, EmptyListsAndGoneModules) {
  GoFixture f;
  Registry r = f.mirror();
  // A list of blank lines holds no versions. FetchPackage then reports not found, while
  // FetchVersions succeeds with an empty list.
  f.other.Put("/example.org/empty/@v/list", "\n  \n", "text/plain");
  auto pkg = r.FetchPackage({}, "example.org/empty");
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error().Message(), "golang: package example.org/empty not found");
  auto versions = r.FetchVersions({}, "example.org/empty");
  ASSERT_TRUE(versions) << versions.error().Message();
  EXPECT_TRUE(versions->empty());

  // A module the proxy no longer serves is gone, which is not "not found".
  f.other.Fail("/example.org/gone/@v/list", 410, "not found: module example.org/gone: gone");
  auto gone = r.FetchVersions({}, "example.org/gone");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(base::Is(gone.error(), core::ErrNotFound));
  const auto* http = gone.error().Payload<client::HTTPError>();
  ASSERT_NE(http, nullptr) << gone.error().Message();
  EXPECT_EQ(http->StatusCode, 410);

  // No fixture exists for this path, so the fake's 404 becomes the registry's not-found error.
  auto missing = r.FetchVersions({}, "example.org/Missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "golang: package example.org/Missing not found");
}

TEST(GoVersions, FromTheProxyOneInfoEach) {
  GoFixture f;
  Registry r = f.mirror();
  auto got = r.FetchVersions({}, kModule);
  ASSERT_TRUE(got) << got.error().Message();
  // Versions keep the list's order, and each one gets its own .info request for its date.
  ASSERT_EQ(got->size(), 4u);
  const std::string e(kEncoded);
  // Capitals of the path are encoded, the version's never.
  EXPECT_THAT(f.targets(f.other), ElementsAre(e + "/@v/list", e + "/@v/v1.2.0.info", e + "/@v/v1.3.2.info",
                                       e + "/@v/v1.4.0-RC1.info", e + "/@v/v0.9.9.info"));
  EXPECT_EQ((*got)[0].Number, "v1.2.0");
  EXPECT_EQ((*got)[0].PublishedAt, utc("2022-06-29T13:57:15Z"));
  EXPECT_EQ((*got)[2].Number, "v1.4.0-RC1");
  EXPECT_EQ((*got)[3].Number, "v0.9.9");
  // v0.9.9's .info cannot be read, but the version stays in the list without a date.
  EXPECT_EQ((*got)[3].PublishedAt, base::Time{}) << "an unreadable .info leaves the version undated";
  // The proxy supplies no status, so none is set.
  for (const core::Version& v : *got) EXPECT_EQ(v.Status, "") << v.Number;

  // A failing .info is handled like an unreadable one: the version stays and is undated. A
  // readable .info's Version replaces the name from the list.
  f.other.Fail(e + "/@v/v1.2.0.info", 500);
  f.other.Put(e + "/@v/v1.3.2.info", R"({"Version": "v1.3.2-canonical", "Time": "2023-06-08T06:14:47Z"})");
  auto again = r.FetchVersions({}, kModule);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)[0].Number, "v1.2.0");
  EXPECT_EQ((*again)[0].PublishedAt, base::Time{});
  EXPECT_EQ((*again)[1].Number, "v1.3.2-canonical") << "the document's version";
}

TEST(GoVersions, FromDiscoveryPages) {
  GoFixture f;
  const std::string page = std::string(kVersionsPage);
  // Pages ask for 500 items at a time, and the next page's token is form-encoded in the query, so
  // "p2 /+" becomes "p2+%2F%2B".
  f.reg.Put(page + "?limit=500",
            R"({"items": [{"version": "v1.3.2", "commitTime": "2023-06-08T06:14:47Z"},
                          {"version": "v1.3.1", "commitTime": "2023-06-01T00:00:00Z", "deprecated": true}],
                "nextPageToken": "p2 /+"})");
  f.reg.Put(page + "?limit=500&token=p2+%2F%2B",
            R"({"items": [{"version": "v1.0.0", "commitTime": "2020-01-01T00:00:00Z", "deprecated": true, "retracted": true}]})");
  auto got = f.publicProxy().FetchVersions({}, kModule);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Status, "");
  EXPECT_EQ((*got)[1].Status, "deprecated");
  // When an item is both deprecated and retracted, its status is "retracted".
  EXPECT_EQ((*got)[2].Status, "retracted") << "retracted wins over deprecated";
  EXPECT_EQ((*got)[2].PublishedAt, utc("2020-01-01T00:00:00Z"));
  // Complete discovery pages make the proxy list unnecessary.
  EXPECT_EQ(f.reg.Hits(std::string(kEncoded) + "/@v/list"), 0);
}

TEST(GoVersions, ADiscoveryFailureOnAnyPageFallsBack) {
  GoFixture f;
  const std::string page = std::string(kVersionsPage);
  const std::string first = R"({"items": [{"version": "v1.3.2", "commitTime": "2023-06-08T06:14:47Z", "retracted": true}],
                                 "nextPageToken": "again"})";
  struct Case {
    std::string_view what;
    std::function<void()> second;
  };
  // Whatever goes wrong on the second page, the first page's items are dropped and the proxy's
  // four versions are returned instead. So the v1.3.2 that discovery marked retracted comes back
  // with no status.
  for (const Case& c : std::initializer_list<Case>{
           {"the second page fails", [&] { f.reg.Fail(page + "?limit=500&token=again", 500); }},
           {"the second page is malformed",
            [&] { f.reg.Put(page + "?limit=500&token=again", R"({"items": [{"version": "v1", "commitTime": "soon"}]})"); }},
           // A token seen before would page for ever.
           {"the second page repeats the token", [&] { f.reg.Put(page + "?limit=500&token=again", first); }},
       }) {
    // The first page is put again on each pass, and each pass gets a fresh Registry from
    // publicProxy.
    f.reg.Put(page + "?limit=500", first);
    c.second();
    auto got = f.publicProxy().FetchVersions({}, kModule);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    ASSERT_EQ(got->size(), 4u) << c.what << ": the proxy's list";
    for (const core::Version& v : *got) EXPECT_EQ(v.Status, "") << c.what;
  }
}

TEST(GoDependencies, TheModFile) {
  struct Case {
    std::string_view what, mod;
    std::vector<core::Dependency> want;
  };
  // A requirement line needs at least a module and a version, and "// indirect" in its comment
  // makes it optional and indirect. Blocks open with "require (", and any text after the "(" is
  // ignored. A block closes only on a line that is ")" once surrounding space is trimmed, so a ")"
  // after fields is an ignored third field. A bare "require" and the replace, exclude and retract
  // directives give nothing. CRLF endings work, and an unclosed block runs to the end.
  for (const Case& c : std::initializer_list<Case>{
           {"single lines, one indirect",
            "module x\n\ngo 1.21\nrequire a.example/one v1.0.0\nrequire b.example/two v0.1.0 // indirect\n",
            {{"a.example/one", "v1.0.0", "runtime", false}, {"b.example/two", "v0.1.0", "optional", true}}},
           {"a block; one-field and comment-only lines give nothing",
            "require (\n\ta.example/one v1.0.0\n\tlonely\n\t// just a comment\n\tc.example/three v3.0.0 // indirect\n)\n",
            {{"a.example/one", "v1.0.0", "runtime", false}, {"c.example/three", "v3.0.0", "optional", true}}},
           {"only a line that is exactly \")\" ends a block",
            "require (\n\ta.example/one v1.0.0 )\n\tb.example/two v2.0.0\n  )  \nreplace x => y v1\n",
            {{"a.example/one", "v1.0.0", "runtime", false}, {"b.example/two", "v2.0.0", "runtime", false}}},
           {"the rest of the opening line is not read", "require ( a.example/one v1.0.0\n)\n", {}},
           {"replace, exclude and retract are not requirements",
            "replace a => b v1.0.0\nexclude c v1.0.0\nretract v1.0.0\n// require d v1\nrequire\n", {}},
           {"CRLF line ends", "require (\r\n\ta.example/one v1.0.0\r\n)\r\n", {{"a.example/one", "v1.0.0", "runtime", false}}},
           {"an unclosed block runs to the end", "require (\n\ta v1\n\tb v2 // indirect; note\n",
            {{"a", "v1", "runtime", false}, {"b", "v2", "optional", true}}},
       }) {
    // parseModFile is tested directly on text, with no network involved.
    EXPECT_EQ(parseModFile(c.mod), c.want) << c.what;
  }
}

TEST(GoDependencies, FromTheProxyOnly) {
  GoFixture f;
  // Dependencies come only from the proxy's .mod file, even on the public proxy: one request and
  // no discovery.
  auto got = f.publicProxy().FetchDependencies({}, kModule, "v1.3.2");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"github.com/a/direct", "v1.0.0", "runtime", false},
                                core::Dependency{"github.com/b/indirect", "v0.2.1", "optional", true}));
  EXPECT_THAT(f.targets(), ElementsAre(std::string(kEncoded) + "/@v/v1.3.2.mod"));
  auto missing = f.publicProxy().FetchDependencies({}, kModule, "v9.9.9");
  ASSERT_FALSE(missing);
  // A missing .mod reports not found, with the version in the message.
  EXPECT_EQ(missing.error().Message(), "golang: package github.com/BurntSushi/toml version v9.9.9 not found");
}

TEST(GoRequests, PathsAndVersionsAreEscapedBeyondTheirCase) {
  GoFixture f;
  Registry r = f.mirror();
  (void)r.FetchDependencies({}, "example.org/A b?c", "v1.0.0#x");
  // Only the request target matters here. "A" becomes "!a", the space becomes %20, "?" becomes
  // %3F, and "#" in the version becomes %23.
  EXPECT_EQ(f.other.Requests().back().target, "/example.org/!a%20b%3Fc/@v/v1.0.0%23x.mod");
  const size_t sent = f.other.Requests().size();
  const size_t sentPublic = f.reg.Requests().size();
  // A "." or ".." segment in the path or the version is refused with a "relative path segment"
  // error before any request is sent.
  for (auto [path, version] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"example.org/../x", "v1.0.0"}, {"./x", "v1.0.0"}, {"example.org/x", ".."}, {"example.org/x", "a/../b"}}) {
    auto got = r.FetchDependencies({}, path, version);
    ASSERT_FALSE(got) << path << " " << version;
    EXPECT_THAT(got.error().Message(), testing::HasSubstr("relative path segment"));
  }
  EXPECT_EQ(f.other.Requests().size(), sent);
  // The discovery side escapes too, and a refused path falls back to a
  // proxy that refuses it as well.
  auto refused = f.publicProxy().FetchPackage({}, "example.org/..");
  ASSERT_FALSE(refused);
  // The refused path sends no request to the public fake either.
  EXPECT_EQ(f.reg.Requests().size(), sentPublic);
}

TEST(GoLatest, TheProxysLatest) {
  GoFixture f;
  f.other.Put(std::string(kEncoded) + "/@latest", R"({"Version":"v1.3.2","Time":"2023-06-08T06:14:47Z"})");
  // The latest version is the Version field of the proxy's @latest document.
  auto got = f.mirror().LatestVersion({}, kModule);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "v1.3.2");
  auto missing = f.mirror().LatestVersion({}, "example.org/none");
  ASSERT_FALSE(missing);
  // With no @latest fixture, the fake's 404 is passed on as the proxy gave it, not as ErrNotFound.
  EXPECT_FALSE(base::Is(missing.error(), core::ErrNotFound)) << "passed on as the proxy answered";
}

TEST(GoMaintainers, NoneAndNoRequest) {
  GoFixture f;
  auto got = f.publicProxy().FetchMaintainers({}, kModule);
  ASSERT_TRUE(got);
  // No maintainers are returned, and no request is made to find that out.
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(f.reg.Requests().empty());
}

TEST(GoURLs, Builders) {
  GoFixture f;
  // Registry and documentation links use the public discovery site set by the fixture, whatever
  // the proxy base is. Download links use the given proxy base with the case-encoded path and
  // exist only when a version is given. The PURL is case-encoded too, so "Example" becomes
  // "!example".
  URLs u("https://goproxy.example");
  const std::string site = f.reg.URL() + "/discovery";
  EXPECT_EQ(u.Registry("github.com/BurntSushi/toml", ""), site + "/github.com/BurntSushi/toml");
  EXPECT_EQ(u.Registry("github.com/BurntSushi/toml", "v1.3.2"), site + "/github.com/BurntSushi/toml@v1.3.2");
  EXPECT_EQ(u.Documentation("github.com/BurntSushi/toml", "v1.3.2"),
            site + "/github.com/BurntSushi/toml@v1.3.2#section-documentation");
  EXPECT_EQ(u.Download("github.com/BurntSushi/toml", ""), "");
  EXPECT_EQ(u.Download("github.com/BurntSushi/toml", "v1.4.0-RC1"),
            "https://goproxy.example/github.com/!burnt!sushi/toml/@v/v1.4.0-RC1.zip");
  EXPECT_EQ(u.PURL("github.com/BurntSushi/toml", "v1.3.2"), "pkg:golang/github.com/!burnt!sushi/toml@v1.3.2");
  EXPECT_EQ(u.PURL("Example", ""), "pkg:golang/!example");
}

}  // namespace
}  // namespace tarnwick::golang
