/*
 * Tests the dub registry client against a FakeRegistry that serves one JSON document per package
 * under /api/packages/<name>. Every fetch reads that document. FetchPackage uses its top-level
 * fields, FetchVersions its version entries with dates and licences, and FetchDependencies the
 * dependency object of the version that matches exactly. FetchMaintainers turns the owner into a
 * login. versionDate is checked directly against the date layouts found in those documents, and
 * the request log shows how names are escaped or refused.
 */
#include "registries/dub/dub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/time.h"
#include "support/fake_registry.h"

namespace tarnwick::dub {
namespace {

using testing::ElementsAre;

struct DubFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/dub"),
                                {.notFoundBody = R"({"statusMessage":"Package not found"})"}};
  Registry dub{reg.URL(), testsupport::NoWaitClient()};
};

TEST(DubPackage, ReadsThePackageDocument) {
  DubFixture f;
  auto got = f.dub.FetchPackage({}, "vibe-d");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "vibe-d");
  EXPECT_EQ(p.Description, "Event driven web and concurrency framework");
  EXPECT_EQ(p.Homepage, "https://vibed.org/");
  // The homepage is not on a code-hosting site, so it is not used as the repository.
  EXPECT_EQ(p.Repository, "") << "a homepage off the code-hosting sites is no repository";
  EXPECT_EQ(p.Licenses, "MIT");
  EXPECT_THAT(p.Keywords, ElementsAre("library.web", "library.network"));
  EXPECT_EQ(p.Metadata.at("owner"), "s-ludwig");
  EXPECT_EQ(p.Metadata.at("documentation_url"), "https://vibed.org/api/");
  EXPECT_EQ(f.reg.Requests().at(0).target, "/api/packages/vibe-d");

  struct Case {
    std::string_view repository, homepage, want;
  };
  // The repository field wins, with ".git" removed. A code-hosting homepage is used only when the
  // repository is empty. With neither, Repository stays empty.
  for (const Case& c : std::initializer_list<Case>{
           {"https://github.com/o/r.git", "https://github.com/x/y", "https://github.com/o/r"},
           {"", "https://github.com/x/y", "https://github.com/x/y"},
           {"", "", ""},
       }) {
    f.reg.Put("/api/packages/p", fmt::format(R"({{"name": "p", "repository": "{}", "homepage": "{}", "versions": []}})",
                                             c.repository, c.homepage));
    auto pkg = f.dub.FetchPackage({}, "p");
    ASSERT_TRUE(pkg) << pkg.error().Message();
    EXPECT_EQ((*pkg)->Repository, c.want) << c.repository << " " << c.homepage;
    EXPECT_EQ((*pkg)->Licenses, "") << "no versions, no licence";
  }
}

TEST(DubVersions, BothDateLayouts) {
  struct Case {
    std::string_view date, want;  // want empty: no time
  };
  // A time with "Z" or an offset is read as given and normalised, so 17:42 at +02:00 becomes 15:42
  // UTC. A time with no zone is taken as UTC, and fractions are kept. A bare date, a space
  // separator or an empty value gives zero.
  for (const Case& c : std::initializer_list<Case>{
           {"2019-07-02T15:42:09Z", "2019-07-02T15:42:09Z"},
           {"2019-07-02T15:42:09", "2019-07-02T15:42:09Z"},
           {"2019-07-02T15:42:09.5", "2019-07-02T15:42:09.5Z"},
           {"2019-07-02T17:42:09+02:00", "2019-07-02T15:42:09Z"},
           {"2019-07-02", ""},
           {"2019-07-02 15:42:09", ""},
           {"", ""},
       }) {
    EXPECT_EQ(versionDate(c.date), c.want.empty() ? base::Time{} : *base::ParseRFC3339(c.want)) << c.date;
  }

  DubFixture f;
  auto got = f.dub.FetchVersions({}, "vibe-d");
  ASSERT_TRUE(got) << got.error().Message();
  // The fixture has three versions; the third has no usable date, and only the first is checked
  // for its licence.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Number, "0.10.0");
  EXPECT_EQ((*got)[0].Licenses, "MIT");
  // All seven fractional digits survive the parse.
  EXPECT_EQ((*got)[1].PublishedAt, *base::ParseRFC3339("2024-02-14T14:18:03.4218492Z"));
  EXPECT_TRUE((*got)[2].PublishedAt.IsZero());
}

TEST(DubDependencies, SortedWithObjectRequirements) {
  DubFixture f;
  auto got = f.dub.FetchDependencies({}, "vibe-d", "0.10.0");
  ASSERT_TRUE(got) << got.error().Message();
  // Dependencies come out sorted by name, and every one is runtime and required. The ":http"
  // subpackage keeps its "*" requirement.
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"diet-ng", "", "runtime", false},
                                core::Dependency{"vibe-core", "~>2.8.4", "runtime", false},
                                core::Dependency{"vibe-d:http", "*", "runtime", false}));
  // 0.9.0 exists but has no dependencies, so the result is an empty list, not an error.
  auto none = f.dub.FetchDependencies({}, "vibe-d", "0.9.0");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // An object supplies its "version" as the requirement. A path-only object or a number gives an
  // empty requirement, and a plain string is used as it stands. Sorting is by byte, so "B" comes
  // before "a".
  f.reg.Put("/api/packages/p", R"({"name": "p", "versions": [{"version": "1.0.0",
      "dependencies": {"b": {"version": "~>1.2"}, "a": {"path": "../a"}, "c": 3, "B": ">=1"}}]})");
  auto odd = f.dub.FetchDependencies({}, "p", "1.0.0");
  ASSERT_TRUE(odd) << odd.error().Message();
  EXPECT_THAT(*odd, ElementsAre(core::Dependency{"B", ">=1", "runtime", false}, core::Dependency{"a", "", "runtime", false},
                                core::Dependency{"b", "~>1.2", "runtime", false}, core::Dependency{"c", "", "runtime", false}));

  // Versions must match exactly, so "0.10" does not find "0.10.0", and the error is marked
  // ErrNotFound.
  auto missing = f.dub.FetchDependencies({}, "vibe-d", "0.10");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), core::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "dub: package vibe-d version 0.10 not found");
  // An unknown package gives the same version-style message as an unknown version.
  auto gone = f.dub.FetchDependencies({}, "gone", "1.0");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "dub: package gone version 1.0 not found");
}

TEST(DubMaintainers, TheOwner) {
  DubFixture f;
  auto got = f.dub.FetchMaintainers({}, "vibe-d");
  ASSERT_TRUE(got) << got.error().Message();
  // The owner becomes a maintainer with only a login set.
  EXPECT_THAT(*got, ElementsAre(core::Maintainer{.Login = "s-ludwig"}));
  // An empty owner gives no maintainer instead of one with an empty login.
  f.reg.Put("/api/packages/p", R"({"name": "p", "owner": ""})");
  auto none = f.dub.FetchMaintainers({}, "p");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

TEST(DubRequests, NamesStayInTheirPath) {
  DubFixture f;
  EXPECT_FALSE(f.dub.FetchPackage({}, "a b?x=1#y"));
  EXPECT_FALSE(f.dub.FetchPackage({}, "vibe-d:http"));
  // Names that are dot segments or contain them are refused before any request is sent.
  for (std::string_view name : {"..", "a/..", "./a"}) EXPECT_FALSE(f.dub.FetchVersions({}, name)) << name;
  // Only the first two calls reached the fake, which proves that refusal.
  ASSERT_EQ(f.reg.Requests().size(), 2u);
  // Space, "?" and "#" are escaped, while "=" and ":" pass through unchanged.
  EXPECT_EQ(f.reg.Requests()[0].target, "/api/packages/a%20b%3Fx=1%23y");
  EXPECT_EQ(f.reg.Requests()[1].target, "/api/packages/vibe-d:http");
}

TEST(DubURLs, Builders) {
  Registry r("https://code.example/", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  // Site URLs are built on the given base without doubling its slash. Documentation uses the
  // package page, and Download needs a version to name the zip file.
  EXPECT_EQ(u.Registry("vibe-d", "0.10.0"), "https://code.example/packages/vibe-d/0.10.0");
  EXPECT_EQ(u.Registry("vibe-d", ""), "https://code.example/packages/vibe-d");
  EXPECT_EQ(u.Documentation("vibe-d", ""), "https://code.example/packages/vibe-d");
  EXPECT_EQ(u.Download("vibe-d", "0.10.0"), "https://code.example/packages/vibe-d/0.10.0.zip");
  EXPECT_EQ(u.Download("vibe-d", ""), "");
  EXPECT_EQ(u.PURL("vibe-d", "0.10.0"), "pkg:dub/vibe-d@0.10.0");
}

}  // namespace
}  // namespace tarnwick::dub
