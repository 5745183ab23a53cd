/*
 * Exercises the Packagist registry client against a fake HTTP registry that serves fixture files.
 * It checks how a package document becomes a package, a version list, a dependency list and
 * maintainers, and how dist filenames, page URLs and request paths are formed. Each test builds
 * its own fixture, and Put serves a given body at a path; a repeated Put at the same path serves
 * the newer body, which the abandoned cases rely on. Requests lists what the client asked for,
 * oldest first, so a test can check the exact target as well as the parsed result.
 */
#include "registries/packagist/packagist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/time.h"
#include "support/fake_registry.h"

namespace tarnwick::packagist {
namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

// Pairs a fake registry over the packagist fixture directory with a client aimed at it. Unknown
// paths answer with the given JSON error body instead of an empty one.
struct PackagistFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/packagist"),
                                {.notFoundBody = R"({"status":"error","message":"Package not found"})"}};
  // Members are built in declaration order, so reg already exists and can report its URL when
  // composer is constructed.
  Registry composer{reg.URL(), testsupport::NoWaitClient()};
};

TEST(ComposerPackage, ReadsThePackageDocument) {
  PackagistFixture f;
  auto got = f.composer.FetchPackage({}, "monolog/monolog");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  // The slash in the name stays a path separator: the package document is fetched from
  // /packages/<name>.json.
  EXPECT_EQ(f.reg.Requests().at(0).target, "/packages/monolog/monolog.json");
  EXPECT_EQ(p.Name, "monolog/monolog");
  // Namespace is the part of the name before the slash; a name without one gives an empty
  // namespace, as FallbacksAndNamespace checks.
  EXPECT_EQ(p.Namespace, "monolog");
  EXPECT_THAT(p.Description, testing::StartsWith("Sends your logs"));
  // Versions agree here, so which one is met first does not show.
  EXPECT_EQ(p.Repository, "https://github.com/Seldaek/monolog");
  EXPECT_EQ(p.Licenses, "MIT");
  EXPECT_THAT(p.Homepage, testing::EndsWith("github.com/Seldaek/monolog"));
  EXPECT_EQ(p.Metadata.at("type"), "library");
  // The key is present with a JSON null value, so Metadata keeps null members rather than dropping
  // them.
  EXPECT_TRUE(p.Metadata.at("abandoned").is_null());
  EXPECT_EQ(p.LatestVersion, "");
}

TEST(ComposerPackage, FallbacksAndNamespace) {
  PackagistFixture f;
  // The only version names an empty source URL, so the package-level repository is used instead;
  // its scp-style git address is rewritten to https with the .git suffix removed.
  f.reg.Put("/packages/solo.json", R"({"package": {"name": "solo", "repository": "git@gitlab.com:g/solo.git",
      "versions": {"1.0": {"version": "1.0", "license": ["MIT", "GPL-2.0-or-later"], "source": {"url": ""}}}}})");
  auto got = f.composer.FetchPackage({}, "solo");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Namespace, "");
  EXPECT_EQ((*got)->Repository, "https://gitlab.com/g/solo") << "the package's own repository when no version names one";
  // Licenses given as a list are joined by commas with no spaces, in document order.
  EXPECT_EQ((*got)->Licenses, "MIT,GPL-2.0-or-later");
}

TEST(ComposerVersions, EveryVersionWithItsDist) {
  PackagistFixture f;
  auto got = f.composer.FetchVersions({}, "monolog/monolog");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  std::map<std::string, core::Version> by;
  for (const core::Version& v : *got) by[v.Number] = v;
  ASSERT_EQ(by.count("1.27.1"), 1u) << "the entry's version, not its key";

  const core::Version& v3 = by.at("3.5.0");
  EXPECT_EQ(v3.PublishedAt, *base::ParseRFC3339("2023-10-27T15:32:31Z"));
  EXPECT_EQ(v3.Integrity, "") << "an empty shasum";
  EXPECT_EQ(v3.Licenses, "MIT");
  EXPECT_EQ(v3.Status, "");
  ASSERT_EQ(v3.Artifacts.size(), 1u);
  // The filename comes from the last segment of the dist URL, with .zip added for type zip, along
  // the same path the distFilename table traces.
  EXPECT_EQ(v3.Artifacts[0].Filename, "c915e2634718dbc8a4a15c61b0e62e7a44e14448.zip");
  EXPECT_EQ(v3.Metadata.at("dist_type"), "zip");

  const core::Version& v1 = by.at("1.27.1");
  // A non-empty shasum is prefixed with sha1-, and the single artifact carries the same integrity
  // string as its version.
  EXPECT_EQ(v1.Integrity, "sha1-2f1ee0f9e5c8b1a5a8cbbdf2b7ab0ff3bb0e9a1c");
  ASSERT_EQ(v1.Artifacts.size(), 1u);
  EXPECT_EQ(v1.Artifacts[0].Filename, "monolog-1.27.1.tar.gz");
  EXPECT_EQ(v1.Artifacts[0].Integrity, v1.Integrity);
  EXPECT_EQ(v1.PublishedAt, *base::ParseRFC3339("2022-06-09T08:53:42.123Z"));

  const core::Version& dev = by.at("dev-main");
  EXPECT_TRUE(dev.Artifacts.empty()) << "no dist URL";
  // Although dev-main has no artifact, dist_url is still recorded as an empty string, and its time
  // stays the zero value.
  EXPECT_EQ(dev.PublishedAt, base::Time{});
  EXPECT_EQ(dev.Metadata.at("dist_url"), "");
}

TEST(ComposerVersions, AbandonedMarksEveryVersion) {
  PackagistFixture f;
  struct Case {
    std::string_view abandoned;  // the member's JSON, empty: absent
    bool deprecated;
  };
  // Only a null or absent abandoned member leaves versions unmarked; any other value, including
  // false and an empty string, marks every version deprecated.
  for (const Case& c : std::initializer_list<Case>{
           {R"("symfony/mailer")", true}, {"true", true}, {"false", true}, {"\"\"", true}, {"null", false}, {"", false}}) {
    // The member text is spliced in with its trailing comma; the doubled braces in the format
    // string are literal JSON braces for fmt.
    std::string member = c.abandoned.empty() ? "" : fmt::format(R"("abandoned": {},)", c.abandoned);
    f.reg.Put("/packages/old/pkg.json",
              fmt::format(R"({{"package": {{{} "versions": {{"1.0": {{"version": "1.0"}}, "2.0": {{"version": "2.0"}}}}}}}})",
                          member));
    auto got = f.composer.FetchVersions({}, "old/pkg");
    ASSERT_TRUE(got) << c.abandoned << ": " << got.error().Message();
    for (const core::Version& v : *got) {
      EXPECT_EQ(v.Status, c.deprecated ? "deprecated" : "") << c.abandoned << " " << v.Number;
    }
  }
}

// For 3.5.0 the platform requirement ext-mongodb appears only among development dependencies, and
// the runtime list holds just psr/log; UnorderedElementsAre makes the order irrelevant.
TEST(ComposerDependencies, PlatformLeftOutOfRuntimeOnly) {
  PackagistFixture f;
  auto got = f.composer.FetchDependencies({}, "monolog/monolog", "3.5.0");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, UnorderedElementsAre(core::Dependency{"psr/log", "^2.0 || ^3.0", "runtime", false},
                                         core::Dependency{"ext-mongodb", "^1.8", "development", false},
                                         core::Dependency{"phpunit/phpunit", "^10.1", "development", false}));

  // Tagged "v1.27.1" upstream, asked for as the plain number.
  auto tagged = f.composer.FetchDependencies({}, "monolog/monolog", "1.27.1");
  ASSERT_TRUE(tagged) << tagged.error().Message();
  EXPECT_THAT(*tagged, ElementsAre(core::Dependency{"psr/log", "~1.0", "runtime", false}));

  auto missing = f.composer.FetchDependencies({}, "monolog/monolog", "9.9.9");
  ASSERT_FALSE(missing);
  // An unknown version fails with ErrNotFound, and its message names both the package and the
  // version.
  EXPECT_TRUE(base::Is(missing.error(), core::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "composer: package monolog/monolog version 9.9.9 not found");
}

// PHP encodes an empty map as an empty list, and repositories serve
// "require": [] for packages that need nothing; only a list with entries is
// a document that is wrong.
TEST(ComposerDependencies, AnEmptyListIsAnEmptyMap) {
  PackagistFixture f;
  f.reg.Put("/packages/tiny/pkg.json",
            R"({"package": {"versions": {"1.0.0": {"version": "1.0.0", "require": [], "require-dev": []},
                                          "2.0.0": {"version": "2.0.0", "require": ["psr/log"]}}}})");
  auto none = f.composer.FetchDependencies({}, "tiny/pkg", "1.0.0");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  // A require list with entries cannot stand for a map, so the fetch fails rather than returning
  // no dependencies.
  EXPECT_FALSE(f.composer.FetchDependencies({}, "tiny/pkg", "2.0.0"));
}

TEST(ComposerDistFilename, Table) {
  struct Case {
    std::string_view url, type, want;
  };
  // Each row traces one URL. The last segment of its path is taken, ignoring the query and a
  // trailing slash. For type zip, .zip is appended to 0123abcd, pkg, / and plain-name, but not to
  // pkg-1.0.tar.gz or to the . that an empty path gives. Type tar appends nothing.
  for (const Case& c : std::initializer_list<Case>{
           {"https://api.github.com/repos/o/r/zipball/0123abcd", "zip", "0123abcd.zip"},
           {"https://api.github.com/repos/o/r/zipball/0123abcd", "tar", "0123abcd"},
           {"https://example.org/dist/pkg-1.0.tar.gz", "zip", "pkg-1.0.tar.gz"},
           {"https://example.org/dist/pkg/?sig=a.b", "zip", "pkg.zip"},  // the query is not the path
           {"https://example.org", "zip", "."},  // an empty path is "."
           {"https://example.org/", "zip", "/.zip"},
           {"plain-name", "zip", "plain-name.zip"},
       }) {
    EXPECT_EQ(distFilename(c.url, c.type), c.want) << c.url << " " << c.type;
  }
}

// The fixture's one maintainer supplies the same name as both Login and Name, and URL holds an
// avatar link.
TEST(ComposerMaintainers, NameAndAvatar) {
  PackagistFixture f;
  auto got = f.composer.FetchMaintainers({}, "monolog/monolog");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Login, "Seldaek");
  EXPECT_EQ((*got)[0].Name, "Seldaek");
  EXPECT_THAT((*got)[0].URL, testing::StartsWith("https://www.gravatar.com/avatar/"));
}

// ? and # are percent-encoded so they stay in the path instead of starting a query or fragment. A
// name with a . or .. path segment is refused before any request is sent, while dots inside a
// segment pass through. Every case fails, either locally or with the fake's not-found answer.
TEST(ComposerRequests, NamesStayInsideThePackagesPath) {
  PackagistFixture f;
  struct Case {
    std::string_view name, target;  // target empty: refused without a request
  };
  for (const Case& c : std::initializer_list<Case>{
           {"vendor/pkg?x=1", "/packages/vendor/pkg%3Fx=1.json"},
           {"vendor/pkg#frag", "/packages/vendor/pkg%23frag.json"},
           {"vendor/../../admin", ""},
           {"./pkg", ""},
           {"vendor/pkg..", "/packages/vendor/pkg...json"},
       }) {
    // Counting requests before the call tells a local refusal, which sends nothing, from a request
    // that reached the fake.
    size_t before = f.reg.Requests().size();
    auto got = f.composer.FetchPackage({}, c.name);
    ASSERT_FALSE(got) << c.name;
    if (c.target.empty()) {
      EXPECT_EQ(f.reg.Requests().size(), before) << c.name;
    } else {
      ASSERT_EQ(f.reg.Requests().size(), before + 1) << c.name;
      EXPECT_EQ(f.reg.Requests().back().target, c.target);
    }
  }
}

// A version becomes a fragment on the registry page, Download and Documentation give empty strings
// here, and the package URL keeps the slash between namespace and name.
TEST(ComposerURLs, Builders) {
  URLs u("https://packagist.example");
  EXPECT_EQ(u.Registry("monolog/monolog", ""), "https://packagist.example/packages/monolog/monolog");
  EXPECT_EQ(u.Registry("monolog/monolog", "3.5.0"), "https://packagist.example/packages/monolog/monolog#3.5.0");
  EXPECT_EQ(u.Download("monolog/monolog", "3.5.0"), "");
  EXPECT_EQ(u.Documentation("monolog/monolog", "3.5.0"), "");
  EXPECT_EQ(u.PURL("monolog/monolog", "3.5.0"), "pkg:composer/monolog/monolog@3.5.0");
}

}  // namespace
}  // namespace tarnwick::packagist
