/*
 * Exercises the Elm registry client against a FakeRegistry that serves fixture files from
 * registries/elm and records every request it receives. Each test builds its own ElmFixture, so
 * request logs and files added with Put never carry over between cases. A package lookup takes two
 * requests: the release list, then one release's elm.json. Versions, dependencies and maintainers
 * are checked for ordering, error kinds and name validation, and the URL builders are checked
 * without any server.
 */
#include "registries/elm/elm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_registry.h"

namespace tarnwick::elm {
namespace {

using testing::ElementsAre;

// The exact message that FetchPackage, FetchVersions and FetchDependencies return for a name that
// is not an author segment and a name segment.
constexpr std::string_view kNameFormat = "elm package name must be in format 'author/name'";

struct ElmFixture {
  // Unknown paths get an HTML 404 body, so the client's not-found handling cannot rely on a JSON
  // error document.
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/elm"),
                                {.notFoundBody = "<h1>Not Found</h1>", .notFoundType = "text/html"}};
  Registry elm{reg.URL(), testsupport::NoWaitClient()};
};

// Keeps the order in which the fake received requests, so ElementsAre checks both which paths were
// fetched and in which sequence.
std::vector<std::string> targets(const testsupport::FakeRegistry& reg) {
  std::vector<std::string> out;
  for (const auto& r : reg.Requests()) out.push_back(r.target);
  return out;
}

TEST(ElmPackage, TheManifestOfTheNewestRelease) {
  ElmFixture f;
  auto got = f.elm.FetchPackage({}, "elm/core");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  // The release with the greatest time in releases.json decides which elm.json is fetched second.
  EXPECT_THAT(targets(f.reg), ElementsAre("/packages/elm/core/releases.json", "/packages/elm/core/1.0.5/elm.json"));
  EXPECT_EQ(p.Name, "elm/core");
  EXPECT_EQ(p.Description, "Elm's standard libraries");
  EXPECT_EQ(p.Licenses, "BSD-3-Clause");
  EXPECT_EQ(p.Namespace, "elm");
  // Requests go to the fake, but the homepage is built for the public package site.
  EXPECT_EQ(p.Homepage, "https://package.elm-lang.org/packages/elm/core/latest") << "the public site, not the mirror";
  EXPECT_EQ(p.Repository, "https://github.com/elm/core");
  EXPECT_EQ(p.LatestVersion, "") << "the chosen release only picks the manifest";
  EXPECT_EQ(p.Metadata.at("elm_version"), "0.19.0 <= v < 0.20.0");
  EXPECT_EQ(p.Metadata.at("type"), "package");
}

TEST(ElmPackage, LatestByGreatestTime) {
  struct Case {
    std::string_view releases, manifest;
  };
  // Times are compared as numbers: 3000 beats 2000 and 1000, and 1 beats -5. When every time is 0,
  // or there are no releases, none is chosen and the manifest path gets an empty version segment.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"1.0.0": 1000, "1.0.1": 3000, "1.0.2": 2000})", "/packages/a/b/1.0.1/elm.json"},
           {R"({"2.0.0": -5, "1.0.0": 1})", "/packages/a/b/1.0.0/elm.json"},
           {R"({"1.0.0": 0, "1.0.1": 0})", "/packages/a/b//elm.json"},
           {"{}", "/packages/a/b//elm.json"},
       }) {
    ElmFixture f;
    f.reg.Put("/packages/a/b/releases.json", std::string(c.releases));
    auto got = f.elm.FetchPackage({}, "a/b");
    // No manifest is served: its 404 comes back as the upstream's failure,
    // since the package itself was found.
    ASSERT_FALSE(got) << c.releases;
    EXPECT_THAT(targets(f.reg), ElementsAre("/packages/a/b/releases.json", c.manifest)) << c.releases;
    // The manifest's 404 reaches the caller as the raw HTTPError rather than being turned into a
    // NotFoundError.
    const auto* http = got.error().Payload<client::HTTPError>();
    ASSERT_NE(http, nullptr) << got.error().Message();
    EXPECT_EQ(http->StatusCode, 404);
    EXPECT_EQ(base::As<client::NotFoundError>(got.error()), nullptr) << c.releases;
  }
}

TEST(ElmVersions, NewestFirstInWholeSeconds) {
  ElmFixture f;
  f.reg.Put("/packages/a/b/releases.json", R"({"1.0.0": 1000, "1.0.1": 3000, "1.0.2": 2999, "0.1.0": 0, "0.0.1": -1500})");
  auto got = f.elm.FetchVersions({}, "a/b");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::pair<std::string, int64_t>> seen;
  for (const core::Version& v : *got) {
    ASSERT_FALSE(v.PublishedAt.IsZero()) << v.Number << ": every release has a time, the epoch included";
    // Release times are milliseconds. Dividing nanoseconds by 10^9 truncates toward zero, so 2999
    // gives 2 and -1500 gives -1. The order still follows the full values, which puts 1.0.1 (3000)
    // before 1.0.2 (2999).
    seen.emplace_back(v.Number, v.PublishedAt.UnixNano() / 1'000'000'000);
  }
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, int64_t>{"1.0.1", 3}, std::pair<std::string, int64_t>{"1.0.2", 2},
                                std::pair<std::string, int64_t>{"1.0.0", 1}, std::pair<std::string, int64_t>{"0.1.0", 0},
                                std::pair<std::string, int64_t>{"0.0.1", -1}));

  // A time that is not a number fails the whole listing.
  f.reg.Put("/packages/a/c/releases.json", R"({"1.0.0": "yesterday"})");
  EXPECT_FALSE(f.elm.FetchVersions({}, "a/c"));
  // No fixture exists for a/gone, so the fake's 404 becomes the registry's not-found error.
  auto gone = f.elm.FetchVersions({}, "a/gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "elm: package a/gone not found");
}

TEST(ElmDependencies, RuntimeAndTestSortedTogether) {
  ElmFixture f;
  f.reg.Put("/packages/a/b/2.0.0/elm.json", R"({"type": "package",
      "dependencies": {"elm/json": "1.0.0 <= v < 2.0.0", "elm/core": "1.0.0 <= v < 2.0.0"},
      "test-dependencies": {"elm-explorations/test": "1.0.0 <= v < 2.0.0", "elm/browser": "1.0.2 <= v < 2.0.0"}})");
  auto got = f.elm.FetchDependencies({}, "a/b", "2.0.0");
  ASSERT_TRUE(got) << got.error().Message();
  // Both maps are merged and sorted by name. "elm-explorations/test" comes before "elm/browser"
  // because '-' sorts before '/'. Entries from test-dependencies get scope "test" and the rest get
  // "runtime".
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"elm-explorations/test", "1.0.0 <= v < 2.0.0", "test", false},
                                core::Dependency{"elm/browser", "1.0.2 <= v < 2.0.0", "test", false},
                                core::Dependency{"elm/core", "1.0.0 <= v < 2.0.0", "runtime", false},
                                core::Dependency{"elm/json", "1.0.0 <= v < 2.0.0", "runtime", false}));

  // The same 404 that FetchPackage returns as it came is not found here.
  auto missing = f.elm.FetchDependencies({}, "a/b", "9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), core::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "elm: package a/b version 9.9.9 not found");

  // A constraint given as an object rather than a string fails the parse, and that failure is
  // reported as an ordinary error, not as not found.
  f.reg.Put("/packages/a/b/3.0.0/elm.json", R"({"dependencies": {"elm/core": {"version": "1.0.0"}}})");
  auto odd = f.elm.FetchDependencies({}, "a/b", "3.0.0");
  ASSERT_FALSE(odd);
  EXPECT_FALSE(base::Is(odd.error(), core::ErrNotFound));
}

TEST(ElmNames, AuthorRequiredBeforeAnyRequest) {
  ElmFixture f;
  // A name with no author, with an empty author, or with no text at all is refused by the three
  // fetches before any request. FetchMaintainers answers such a name with an empty list, and every
  // URL builder returns an empty string.
  for (std::string_view name : {"core", "/core", ""}) {
    auto pkg = f.elm.FetchPackage({}, name);
    ASSERT_FALSE(pkg) << name;
    EXPECT_EQ(pkg.error().Message(), kNameFormat);
    EXPECT_FALSE(base::Is(pkg.error(), core::ErrNotFound));
    auto versions = f.elm.FetchVersions({}, name);
    ASSERT_FALSE(versions) << name;
    EXPECT_EQ(versions.error().Message(), kNameFormat);
    auto deps = f.elm.FetchDependencies({}, name, "1.0.0");
    ASSERT_FALSE(deps) << name;
    EXPECT_EQ(deps.error().Message(), kNameFormat);
    auto people = f.elm.FetchMaintainers({}, name);
    ASSERT_TRUE(people) << name;
    EXPECT_TRUE(people->empty());
    for (std::string_view version : {"", "1.0.0"}) {
      EXPECT_EQ(f.elm.URLs().Registry(name, version), "");
      EXPECT_EQ(f.elm.URLs().Download(name, version), "");
      EXPECT_EQ(f.elm.URLs().Documentation(name, version), "");
      EXPECT_EQ(f.elm.URLs().PURL(name, version), "");
    }
  }
  // Outside text stays in its segments.
  for (std::string_view name : {"../x", "a/..", "a/b/../c"}) EXPECT_FALSE(f.elm.FetchVersions({}, name)) << name;
  EXPECT_FALSE(f.elm.FetchDependencies({}, "a/b", ".."));
  EXPECT_TRUE(f.reg.Requests().empty());
  // Other text is percent-encoded within its segment, and a third segment is passed through
  // unchanged, so both of these requests are sent.
  EXPECT_FALSE(f.elm.FetchVersions({}, "a b/c?d"));
  EXPECT_FALSE(f.elm.FetchVersions({}, "a/b/c"));
  EXPECT_THAT(targets(f.reg), ElementsAre("/packages/a%20b/c%3Fd/releases.json", "/packages/a/b/c/releases.json"));
}

TEST(ElmMaintainers, TheAuthorWithoutARequest) {
  ElmFixture f;
  // The maintainer is the author segment with a GitHub profile URL, derived without any request.
  auto got = f.elm.FetchMaintainers({}, "elm/core");
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(core::Maintainer{.Login = "elm", .URL = "https://github.com/elm"}));
  EXPECT_TRUE(f.reg.Requests().empty());
}

TEST(ElmURLs, Builders) {
  // The base's trailing slash is not doubled. An empty version becomes "latest" on the site, gives
  // no download link, and gives a PURL without "@".
  Registry r("https://elm.example/", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  EXPECT_EQ(u.Registry("elm/core", "1.0.5"), "https://elm.example/packages/elm/core/1.0.5");
  EXPECT_EQ(u.Registry("elm/core", ""), "https://elm.example/packages/elm/core/latest");
  EXPECT_EQ(u.Documentation("elm/core", ""), "https://elm.example/packages/elm/core/latest");
  EXPECT_EQ(u.Download("elm/core", "1.0.5"), "https://github.com/elm/core/archive/1.0.5.tar.gz");
  EXPECT_EQ(u.Download("elm/core", ""), "");
  EXPECT_EQ(u.PURL("elm/core", "1.0.5"), "pkg:elm/elm/core@1.0.5");
  EXPECT_EQ(u.PURL("elm/core", ""), "pkg:elm/elm/core");
}

}  // namespace
}  // namespace tarnwick::elm
