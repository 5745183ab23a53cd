/*
 * Tests the Haxelib registry client, which reads everything from a single package-info JSON
 * document per package. HaxelibFixture pairs a fake registry serving fixture files with a Registry
 * pointed at it. Package, version, dependency and maintainer lookups all derive from that one
 * document, so overriding it with Put changes every answer for the package. URL builders are
 * checked separately without any requests.
 */
#include "registries/haxelib/haxelib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/fake_registry.h"

namespace tarnwick::haxelib {
namespace {

using testing::ElementsAre;

struct HaxelibFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/haxelib")};
  // Declared after reg so the fake server exists before its URL is read.
  Registry haxelib{reg.URL(), testsupport::NoWaitClient()};
};

TEST(HaxelibPackage, ReadsThePackageInfo) {
  HaxelibFixture f;
  auto got = f.haxelib.FetchPackage({}, "lime");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  // The package document is read from the version 3.0 package-info endpoint.
  EXPECT_EQ(f.reg.Requests().at(0).target, "/api/3.0/package-info/lime");
  EXPECT_EQ(p.Name, "lime");
  EXPECT_EQ(p.Homepage, "https://github.com/openfl/lime");
  EXPECT_EQ(p.Repository, "https://github.com/openfl/lime");
  EXPECT_EQ(p.Licenses, "MIT");
  EXPECT_THAT(p.Keywords, ElementsAre("cross", "cpp", "flash"));
  EXPECT_EQ(p.Metadata.at("owner"), "singmajesty");
  EXPECT_EQ(p.Metadata.at("downloads"), 412345);
  // Contributor logins are kept in source order, including the empty one.
  EXPECT_EQ(boost::json::serialize(p.Metadata.at("contributors")), R"(["singmajesty","player_03","","joshtynjala"])");

  // A minimal document checks the defaults for fields that are absent.
  f.reg.Put("/api/3.0/package-info/own", R"({"name": "own", "website": "https://own.example/docs"})");
  auto own = f.haxelib.FetchPackage({}, "own");
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ((*own)->Homepage, "https://own.example/docs");
  // The website becomes the repository only when it is on a code-hosting host; this one is not, so
  // Repository stays empty.
  EXPECT_EQ((*own)->Repository, "") << "a site off the code-hosting hosts";
  EXPECT_EQ((*own)->Metadata.at("owner"), "");
  EXPECT_EQ((*own)->Metadata.at("downloads"), 0);
  EXPECT_EQ(boost::json::serialize((*own)->Metadata.at("contributors")), "[]");
}

// Versions come back newest first, the reverse of the document's order, and every version carries
// the package's licence.
TEST(HaxelibVersions, ReversedWithThePackageLicence) {
  HaxelibFixture f;
  auto got = f.haxelib.FetchVersions({}, "lime");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> numbers;
  for (const core::Version& v : *got) {
    numbers.push_back(v.Number);
    EXPECT_EQ(v.Licenses, "MIT") << v.Number;
  }
  EXPECT_THAT(numbers, ElementsAre("8.1.0", "8.0.2", "8.0.0"));
  EXPECT_EQ((*got)[0].Metadata.at("comments"), "Features");

  // An empty versions array is an empty success, while asking for a version in it is not found.
  f.reg.Put("/api/3.0/package-info/bare", R"({"name": "bare", "versions": []})");
  auto bare = f.haxelib.FetchVersions({}, "bare");
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_TRUE(bare->empty());
  auto none = f.haxelib.FetchDependencies({}, "bare", "1.0.0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "haxelib: package bare version 1.0.0 not found");
}

TEST(HaxelibDependencies, SortedByName) {
  HaxelibFixture f;
  auto got = f.haxelib.FetchDependencies({}, "lime", "8.1.0");
  ASSERT_TRUE(got) << got.error().Message();
  // Dependencies are sorted by name, and one without a version keeps an empty requirement.
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"format", "3.5.0", "runtime", false},
                                core::Dependency{"hxp", "", "runtime", false}));
  // A version that exists but has no dependencies gives an empty list, not an error.
  auto none = f.haxelib.FetchDependencies({}, "lime", "8.0.0");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  auto gone = f.haxelib.FetchDependencies({}, "gone", "1.0.0");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "haxelib: package gone version 1.0.0 not found");
}

TEST(HaxelibMaintainers, OwnerThenContributors) {
  struct Case {
    std::string_view doc;
    std::vector<core::Maintainer> want;
  };
  // The owner comes first with role owner; contributors follow, skipping any login equal to the
  // owner's, so an empty owner also drops an empty contributor.
  for (const Case& c : std::vector<Case>{
           {R"({"owner": "alice", "contributors": ["alice", "bob"]})",
            {{.Login = "alice", .Role = "owner"}, {.Login = "bob", .Role = "contributor"}}},
           {R"({"owner": "", "contributors": ["", "bob", "carol"]})",
            {{.Login = "bob", .Role = "contributor"}, {.Login = "carol", .Role = "contributor"}}},
           {R"({"owner": "alice"})", {{.Login = "alice", .Role = "owner"}}},
           {"{}", {}},
       }) {
    // A fresh fixture per case keeps one case's override from leaking into the next.
    HaxelibFixture f;
    f.reg.Put("/api/3.0/package-info/p", std::string(c.doc));
    auto got = f.haxelib.FetchMaintainers({}, "p");
    ASSERT_TRUE(got) << c.doc << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.doc;
  }

  HaxelibFixture f;
  auto lime = f.haxelib.FetchMaintainers({}, "lime");
  ASSERT_TRUE(lime);
  // With a non-empty owner, an empty contributor login is kept as its own entry.
  EXPECT_THAT(*lime, ElementsAre(core::Maintainer{.Login = "singmajesty", .Role = "owner"},
                                 core::Maintainer{.Login = "player_03", .Role = "contributor"},
                                 core::Maintainer{.Login = "", .Role = "contributor"},
                                 core::Maintainer{.Login = "joshtynjala", .Role = "contributor"}));
}

TEST(HaxelibURLs, Builders) {
  Registry r("https://lib.example/", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  EXPECT_EQ(u.Registry("lime", "8.1.0"), "https://lib.example/p/lime/8.1.0");
  EXPECT_EQ(u.Registry("lime", ""), "https://lib.example/p/lime");
  // Documentation points at the package page and ignores the version.
  EXPECT_EQ(u.Documentation("lime", "8.1.0"), "https://lib.example/p/lime");
  EXPECT_EQ(u.Download("lime", "8.1.0"), "https://lib.example/files/lime-8.1.0.zip");
  // Without a version there is no file to download, so the result is empty.
  EXPECT_EQ(u.Download("lime", ""), "");
  EXPECT_EQ(u.PURL("lime", "8.1.0"), "pkg:haxelib/lime@8.1.0");
  EXPECT_EQ(u.PURL("lime", ""), "pkg:haxelib/lime");
}

}  // namespace
}  // namespace tarnwick::haxelib
