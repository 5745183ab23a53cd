/*
 * Tests the Hackage registry client against a fake registry served from fixture files, covering
 * version lists, package descriptions, dependencies, maintainers and URL building. Each test
 * builds a HackageFixture, whose Registry talks to the fake server, then checks both the returned
 * values and the requests the fake recorded. Tests replace responses with Put or Fail between
 * calls, so later expectations within a test depend on the overrides made earlier. The parsing
 * helpers parsePreferred, compareVersions, parseCabal and parseBuildDepends are also called
 * directly on small inline documents.
 */
#include "registries/hackage/hackage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "registries/hackage/cabal.h"
#include "support/fake_registry.h"

namespace tarnwick::hackage {
namespace {

using testing::ElementsAre;

// Hackage answers a missing resource with a plain-text 404.
struct HackageFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/hackage"),
                                {.notFoundBody = "404 Not Found\n", .notFoundType = "text/plain"}};
  // Declared after reg so that reg is already constructed when its URL is read here.
  Registry hackage{reg.URL(), testsupport::NoWaitClient()};
};

// Reduces a version list to its numbers so that whole orderings can be compared in one matcher.
std::vector<std::string> numbers(const std::vector<core::Version>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.Number);
  return out;
}

TEST(HackageVersions, NormalVersionsNewestFirst) {
  HackageFixture f;
  auto got = f.hackage.FetchVersions({}, "aeson");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(numbers(*got), ElementsAre("2.10.0.0", "2.2.1.0", "2.2.0.0", "2.1.2.1"))
      << "numeric order, deprecated versions left out";
  EXPECT_EQ((*got)[1].PublishedAt, *base::ParseRFC3339("2024-01-10T20:14:34Z"));
  EXPECT_EQ((*got)[0].PublishedAt, base::Time{}) << "no upload time: undated";
  // Each listed version's upload time is requested exactly once per FetchVersions call.
  EXPECT_EQ(f.reg.Hits("/package/aeson-2.1.2.1/upload-time"), 1);

  // An upload time that does not parse leaves the version undated instead of failing the whole
  // fetch; index 2 below is 2.2.0.0.
  f.reg.Put("/package/aeson-2.2.0.0/upload-time", "yesterday", "text/plain");
  got = f.hackage.FetchVersions({}, "aeson");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)[2].PublishedAt, base::Time{});

  struct Case {
    std::string_view doc;
    std::vector<std::string> want;
  };
  // The preferred-versions parser accepts leading spaces, skips empty entries between commas,
  // merges repeated normal-versions lines and sorts newest first; 1.x lands below 1.1.
  for (const Case& c : std::initializer_list<Case>{
           {"normal-versions: 0.9, 0.10, 0.2", {"0.10", "0.9", "0.2"}},
           {"  normal-versions: 1.0.1 ,, 1.0.0.9\nnormal-versions:1.1", {"1.1", "1.0.1", "1.0.0.9"}},
           {"normal-versions: 1.x, 1.1", {"1.1", "1.x"}},
       }) {
    EXPECT_EQ(parsePreferred(c.doc), c.want) << c.doc;
  }
  // Missing trailing components compare as zero, so 1.0 equals 1.0.0.
  EXPECT_EQ(compareVersions("1.0", "1.0.0"), 0);
  EXPECT_LT(compareVersions("1.0.99999999999999999999999", "1.0.1"), 0) << "a component too large to read counts as 0";

  // Only deprecated versions: not found.
  f.reg.Put("/package/old/preferred", "deprecated-versions: 0.1\nnormal-versions:\n", "text/plain");
  // Both entry points must report the same not-found error and message when every version is
  // deprecated.
  for (auto result : {f.hackage.FetchVersions({}, "old").error(), f.hackage.FetchPackage({}, "old").error()}) {
    EXPECT_TRUE(base::Is(result, core::ErrNotFound)) << result.Message();
    EXPECT_EQ(result.Message(), "hackage: package old not found");
  }
}

// Description fields come from the newest preferred version's cabal file, falling back to the
// package-level cabal file.
TEST(HackagePackage, NewestDescriptionFile) {
  HackageFixture f;
  // The newest version has no file: the package's own stands in.
  auto got = f.hackage.FetchPackage({}, "aeson");
  ASSERT_TRUE(got) << got.error().Message();
  // The versioned file is tried once and is absent from the fixtures, which forces the fallback.
  EXPECT_EQ(f.reg.Hits("/package/aeson-2.10.0.0/aeson.cabal"), 1);
  EXPECT_EQ((*got)->Description, "The package's own description file");
  EXPECT_THAT((*got)->Keywords, testing::IsEmpty());

  // When both fail, the second failure comes back as it is.
  f.reg.Fail("/package/aeson/aeson.cabal", 403, "forbidden");
  got = f.hackage.FetchPackage({}, "aeson");
  ASSERT_FALSE(got);
  const auto* http = got.error().Payload<client::HTTPError>();
  ASSERT_NE(http, nullptr) << got.error().Message();
  EXPECT_EQ(http->StatusCode, 403);

  f.reg.Put("/package/aeson/preferred", "normal-versions: 2.2.1.0", "text/plain");
  got = f.hackage.FetchPackage({}, "aeson");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "aeson");
  EXPECT_EQ(p.Description, "Fast JSON parsing and encoding");
  EXPECT_EQ(p.Homepage, "https://example.org/not-the-package") << "a later section's field wins";
  EXPECT_EQ(p.Repository, "https://github.com/haskell/aeson");
  EXPECT_EQ(p.Licenses, "BSD-3-Clause");
  // Keywords come from the category field split on commas.
  EXPECT_THAT(p.Keywords, ElementsAre("Text", "Web", "JSON"));
  EXPECT_EQ(p.Metadata.at("author"), "Bryan O'Sullivan <bos@serpentine.com>");
  EXPECT_EQ(p.Metadata.at("maintainer"), "Adam Bergmark <adam@bergmark.nl>");
  // FetchPackage leaves LatestVersion empty even though it picked a version to read.
  EXPECT_EQ(p.LatestVersion, "");

  f.reg.Put("/package/solo/preferred", "normal-versions: 1.0", "text/plain");
  // Entries of the category list are trimmed, but an empty entry between two commas stays in the
  // list.
  f.reg.Put("/package/solo-1.0/solo.cabal", "name: solo\ncategory: a,, b\n", "text/plain");
  got = f.hackage.FetchPackage({}, "solo");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT((*got)->Keywords, ElementsAre("a", "", "b")) << "empty entries kept";
}

// Each case feeds parseCabal one inline document and checks only the location, author and homepage
// it extracts.
TEST(HackagePackage, DescriptionFileShapes) {
  struct Case {
    std::string_view cabal;
    std::string_view location, author, homepage;
  };
  // Field and section names match regardless of case, the last source-repository section's
  // location wins, indented continuation lines join with single spaces, lines starting with two
  // dashes are skipped, and an unindented line is not a continuation.
  for (const Case& c : std::initializer_list<Case>{
           // A location outside a source-repository section is not one.
           {"location: https://github.com/a/b\n", "", "", ""},
           {"Source-Repository head\n  Type: git\n  Location: https://github.com/a/b\n", "https://github.com/a/b", "",
            ""},
           // The section's own fields may be unindented; any other field ends it.
           {"source-repository head\ntype: git\nlocation: https://github.com/a/b\n", "https://github.com/a/b", "", ""},
           {"source-repository head\nname: x\nlocation: https://github.com/a/b\n", "", "", ""},
           {"source-repository this\n  location: one\nsource-repository head\n  location: two\n", "two", "", ""},
           {"author: A\n  B\n-- comment\n  C\nmaintainer: M\n  not author\n", "", "A B C", ""},
           {"author: A\nB\n", "", "A", ""},
           {"homepage: top\nlibrary\n  homepage: inner\n", "", "", "inner"},
       }) {
    cabalFields got = parseCabal(c.cabal);
    EXPECT_EQ(got.location, c.location) << c.cabal;
    EXPECT_EQ(got.author, c.author) << c.cabal;
    EXPECT_EQ(got.homepage, c.homepage) << c.cabal;
  }
}

TEST(HackageDependencies, BuildDependsAcrossSections) {
  HackageFixture f;
  auto got = f.hackage.FetchDependencies({}, "aeson", "2.2.1.0");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"bytestring", ">=0.10.8.2 && <0.13", "runtime"},
                                core::Dependency{"containers", ">=0.5.10.2 && <0.8", "runtime"},
                                core::Dependency{"text", "^>=2.0", "runtime"},
                                core::Dependency{"generically", ">=0.1 && <0.2", "runtime"},
                                core::Dependency{"scientific", ">=0.3.7.0 && <0.4", "runtime"},
                                core::Dependency{"time-compat", "^>=1.9.6", "runtime"},
                                core::Dependency{"aeson", "", "runtime"}, core::Dependency{"tasty", ">=1.2 && <1.6", "runtime"}))
      << "base left out, names seen once, the modules list ends the field";

  struct Case {
    std::string_view cabal;
    std::vector<std::string> names;
  };
  // A list may use leading or trailing commas, survives blank lines, and ends at the next field or
  // section; leading digits and underscores are dropped from a name, so 9lives gives lives.
  for (const Case& c : std::initializer_list<Case>{
           {"library\n  build-depends: base >=4 && <5, lens ^>=5.2\n", {"lens"}},
           {"library\n  Build-Depends:\n    a\n    , b\n    , c\n", {"a", "b", "c"}},
           {"library\n  build-depends:\n    a,\n  exposed-modules: X\n    b\n", {"a"}},
           {"library\n  build-depends: a\n\n    , b\n", {"a", "b"}},
           {"library\n  build-depends: a\nexecutable x\n    , b\n", {"a"}},
           {"library\n  build-depends:\n    a >=1 && <2 || ==3:x\n", {"a"}},
           {"build-depends: 9lives, _x, good\n", {"lives", "x", "good"}},
       }) {
    std::vector<std::string> names;
    for (const auto& d : parseBuildDepends(c.cabal)) names.push_back(d.Name);
    EXPECT_EQ(names, c.names) << c.cabal;
  }

  // A version with no cabal file gives a not-found error naming both package and version.
  auto missing = f.hackage.FetchDependencies({}, "aeson", "9.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "hackage: package aeson version 9.9 not found");
}

// The maintainer field is split into a display name and the address inside angle brackets.
TEST(HackageMaintainers, NameAndAddress) {
  HackageFixture f;
  f.reg.Put("/package/aeson/preferred", "normal-versions: 2.2.1.0", "text/plain");
  auto got = f.hackage.FetchMaintainers({}, "aeson");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Maintainer{.Name = "Adam Bergmark", .Email = "adam@bergmark.nl"}));

  // Pins package m to version 1 so that each case below only has to rewrite m-1/m.cabal.
  f.reg.Put("/package/m/preferred", "normal-versions: 1", "text/plain");
  struct Case {
    std::string_view field;
    std::vector<core::Maintainer> want;
  };
  // An empty field yields no maintainers, a name or address alone fills only that part, and only
  // the first of comma-separated people is kept.
  for (const Case& c : std::initializer_list<Case>{
           {"", {}},
           {"Jane Doe", {{.Name = "Jane Doe"}}},
           {"<jane@example.org>", {{.Email = "jane@example.org"}}},
           {"Jane <jane@example.org>, Joe <joe@example.org>", {{.Name = "Jane", .Email = "jane@example.org"}}},
       }) {
    f.reg.Put("/package/m-1/m.cabal", fmt::format("maintainer: {}\n", c.field), "text/plain");
    got = f.hackage.FetchMaintainers({}, "m");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.field;
  }
}

// URL builders need no network; a trailing slash on the base does not double the path separator.
TEST(HackageURLs, PackagePages) {
  Registry r("https://hackage.example/", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  EXPECT_EQ(u.Registry("aeson", "2.2.1.0"), "https://hackage.example/package/aeson-2.2.1.0");
  EXPECT_EQ(u.Registry("aeson", ""), "https://hackage.example/package/aeson");
  EXPECT_EQ(u.Download("aeson", "2.2.1.0"), "https://hackage.example/package/aeson-2.2.1.0/aeson-2.2.1.0.tar.gz");
  // Without a version there is no archive to point at, so Download returns an empty string.
  EXPECT_EQ(u.Download("aeson", ""), "");
  EXPECT_EQ(u.Documentation("aeson", "2.2.1.0"), "https://hackage.example/package/aeson-2.2.1.0/docs");
  EXPECT_EQ(u.Documentation("aeson", ""), "https://hackage.example/package/aeson/docs");
  EXPECT_EQ(u.PURL("aeson", "2.2.1.0"), "pkg:hackage/aeson@2.2.1.0");

  HackageFixture f;
  (void)f.hackage.FetchDependencies({}, "a b", "1?");
  EXPECT_EQ(f.reg.Requests().back().target, "/package/a%20b-1%3F/a%20b.cabal");
}

}  // namespace
}  // namespace tarnwick::hackage
