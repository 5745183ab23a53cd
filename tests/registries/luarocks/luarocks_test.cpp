/*
 * Tests the LuaRocks client. It reads one module document at /api/1/name for package, versions and
 * maintainers, and one rockspec document at /api/1/name/version for dependencies. RocksFixture
 * serves fixture files and answers unknown paths with an HTML 404. Version order, splitting of
 * dependency strings and escaping of path segments are pinned down case by case.
 */
#include "registries/luarocks/luarocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_registry.h"

namespace tarnwick::luarocks {
namespace {

using testing::ElementsAre;

struct RocksFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/luarocks"),
                                {.notFoundBody = "<html><body>Not found</body></html>", .notFoundType = "text/html"}};
  Registry rocks{reg.URL(), testsupport::NoWaitClient()};
};

TEST(RocksPackage, ReadsTheModuleDocument) {
  RocksFixture f;
  auto got = f.rocks.FetchPackage({}, "luasocket");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  // The module document is the first request made.
  EXPECT_EQ(f.reg.Requests().at(0).target, "/api/1/luasocket");
  EXPECT_EQ(p.Name, "luasocket");
  EXPECT_EQ(p.Description, "Network support for the Lua language");
  EXPECT_EQ(p.Homepage, "https://github.com/lunarmodules/luasocket");
  // Repository is not derived from the homepage, even when the homepage is on a forge.
  EXPECT_EQ(p.Repository, "") << "not read from the homepage";
  EXPECT_EQ(p.Licenses, "MIT");
  EXPECT_THAT(p.Keywords, ElementsAre("network", "socket"));
}

TEST(RocksVersions, KeysInDescendingByteOrder) {
  struct Case {
    std::string_view versions;
    std::vector<std::string> want;
  };
  // Versions are the keys of the versions object, sorted by descending bytes rather than by
  // version meaning. 2.0-1 sorts above 10.0-1 because 2 is above 1. 1.9-1 sorts above 1.10-1
  // because 9 is above 1. An empty object and null both give no versions.
  for (const Case& c : std::vector<Case>{
           {R"({"1.0-1": [], "2.0-1": [], "10.0-1": []})", {"2.0-1", "10.0-1", "1.0-1"}},
           {R"({"1.10-1": [], "1.9-1": [], "9.0-1": [], "10.0-1": []})", {"9.0-1", "10.0-1", "1.9-1", "1.10-1"}},
           {"{}", {}},
           {"null", {}},
       }) {
    // A fresh fixture for each case keeps one case's Put from leaking into the next.
    RocksFixture f;
    f.reg.Put("/api/1/m", fmt::format(R"({{"name": "m", "license": "MIT/X11", "versions": {}}})", c.versions));
    auto got = f.rocks.FetchVersions({}, "m");
    ASSERT_TRUE(got) << c.versions << ": " << got.error().Message();
    std::vector<std::string> numbers;
    for (const core::Version& v : *got) {
      numbers.push_back(v.Number);
      // Each version carries the module's license string as given.
      EXPECT_EQ(v.Licenses, "MIT/X11");
    }
    EXPECT_EQ(numbers, c.want) << c.versions;
  }
}

TEST(RocksDependencies, FromTheRockspec) {
  RocksFixture f;
  // Each string is trimmed and split at its first space into a name and a trimmed requirement.
  // Empty strings and lua itself are dropped. lua>=5.1, which has no space, stays a whole name.
  // The result is sorted by name.
  f.reg.Put("/api/1/luasocket/3.1.0-1", R"({"package": "luasocket", "version": "3.1.0-1",
      "description": {"summary": "Network support", "license": "MIT"},
      "dependencies": ["lua >= 5.1", "luasocket >= 2.0", "  penlight  ", "lua>=5.1", "", "copas  >=  4.0 ", "lua"]})");
  auto got = f.rocks.FetchDependencies({}, "luasocket", "3.1.0-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"copas", ">=  4.0", "runtime", false},
                                core::Dependency{"lua>=5.1", "", "runtime", false},
                                core::Dependency{"luasocket", ">= 2.0", "runtime", false},
                                core::Dependency{"penlight", "", "runtime", false}));
  EXPECT_EQ(f.reg.Requests().at(0).target, "/api/1/luasocket/3.1.0-1");

  // Asked for whatever the module lists.
  auto missing = f.rocks.FetchDependencies({}, "luasocket", "0.1-1");
  ASSERT_FALSE(missing);
  // The 404 on a version's rockspec becomes an error that matches core::ErrNotFound, and its
  // message names package and version.
  EXPECT_TRUE(base::Is(missing.error(), core::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "luarocks: package luasocket version 0.1-1 not found");
  // An empty version is still requested, as a path ending in a slash, and fails.
  EXPECT_FALSE(f.rocks.FetchDependencies({}, "luasocket", ""));
  EXPECT_EQ(f.reg.Requests().back().target, "/api/1/luasocket/") << "a rockspec, even without a version";
  const size_t sent = f.reg.Requests().size();
  // A .. version and a /.. inside a name are refused without a request. Other characters, such as
  // space and #, are percent-encoded instead.
  EXPECT_FALSE(f.rocks.FetchDependencies({}, "luasocket", ".."));
  EXPECT_FALSE(f.rocks.FetchPackage({}, "a/../b"));
  EXPECT_EQ(f.reg.Requests().size(), sent);
  EXPECT_FALSE(f.rocks.FetchPackage({}, "a b#c"));
  EXPECT_EQ(f.reg.Requests().back().target, "/api/1/a%20b%23c");
}

TEST(RocksMaintainers, TheNamedOnes) {
  RocksFixture f;
  auto got = f.rocks.FetchMaintainers({}, "luasocket");
  ASSERT_TRUE(got) << got.error().Message();
  // Each maintainer has only Login set.
  EXPECT_THAT(*got, ElementsAre(core::Maintainer{.Login = "lunarmodules"}, core::Maintainer{.Login = "hisham"}));
}

TEST(RocksURLs, Builders) {
  Registry r("https://rocks.example/", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  // Registry and documentation share the versioned module page. There is no download URL.
  EXPECT_EQ(u.Registry("luasocket", "3.1.0-1"), "https://rocks.example/modules/luasocket/3.1.0-1");
  EXPECT_EQ(u.Registry("luasocket", ""), "https://rocks.example/modules/luasocket");
  EXPECT_EQ(u.Documentation("luasocket", "3.1.0-1"), "https://rocks.example/modules/luasocket/3.1.0-1");
  EXPECT_EQ(u.Download("luasocket", "3.1.0-1"), "");
  EXPECT_EQ(u.PURL("luasocket", "3.1.0-1"), "pkg:luarocks/luasocket@3.1.0-1");
}

}  // namespace
}  // namespace tarnwick::luarocks
