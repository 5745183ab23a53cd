/*
 * Tests the RubyGems registry client against a fake registry. The fake serves stored answers from
 * a fixture directory and answers unknown paths with a plain-text not-found body. Each test builds
 * its own GemsFixture, so a document one test puts into the fake never reaches another test. The
 * cases check how the gem document, the version list, one version's dependency list and the owner
 * list map onto the core package, version, dependency and maintainer types. They also check that
 * names and versions are escaped or refused before they become a request path, and what the URL
 * builders return with and without a version.
 */
#include "registries/rubygems/rubygems.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/time.h"
#include "support/fake_registry.h"

namespace tarnwick::rubygems {
namespace {

using testing::ElementsAre;

// The fake is declared before the client because members initialise in declaration order, and the
// client needs reg.URL() when it is built.
struct GemsFixture {
  // Unknown paths answer with a plain-text body, so not-found handling is exercised on a reply
  // that is not JSON.
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/rubygems"),
                                {.notFoundBody = "This rubygem could not be found.", .notFoundType = "text/plain"}};
  Registry gems{reg.URL(), testsupport::NoWaitClient()};
};

TEST(GemPackage, ReadsTheGemDocument) {
  GemsFixture f;
  auto got = f.gems.FetchPackage({}, "nokogiri");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "nokogiri");
  EXPECT_THAT(p.Description, testing::StartsWith("Nokogiri (鋸) makes it easy"));
  EXPECT_EQ(p.Homepage, "https://nokogiri.org");
  EXPECT_EQ(p.Repository, "https://github.com/sparklemotion/nokogiri");
  EXPECT_EQ(p.Licenses, "MIT,Apache-2.0") << "joined without a blank, not normalised";
  EXPECT_EQ(p.LatestVersion, "1.15.5");
  // The download count is held in Metadata as a JSON number and is compared here against an
  // integer.
  EXPECT_EQ(p.Metadata.at("downloads"), 812345678);
  EXPECT_THAT(p.FundingLinks, ElementsAre("https://github.com/sponsors/flavorjones"));
  // Keywords and Namespace stay empty because a gem document fills neither.
  EXPECT_TRUE(p.Keywords.empty());
  EXPECT_EQ(p.Namespace, "");
}

TEST(GemPackage, RepositoryAndFundingFallbacks) {
  GemsFixture f;
  struct Case {
    std::string_view what, doc, repository;
    std::vector<std::string> funding;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a home page on a code-hosting site stands in for the source",
            R"({"homepage_uri": "https://github.com/o/r", "source_code_uri": null, "funding_uri": null})",
            "https://github.com/o/r", {}},
           {"a home page elsewhere is no repository",
            R"({"homepage_uri": "https://example.org", "funding_uri": ""})", "", {}},
           {"the source link wins", R"({"homepage_uri": "https://github.com/h/h", "source_code_uri": "git@gitlab.com:g/p.git",
                "funding_uri": "https://opencollective.example/x"})",
            "https://gitlab.com/g/p", {"https://opencollective.example/x"}},
       }) {
    // Replaces the document served for gem g before each fetch, so every case reads its own JSON.
    f.reg.Put("/api/v1/gems/g.json", std::string(c.doc));
    auto got = f.gems.FetchPackage({}, "g");
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ((*got)->Repository, c.repository) << c.what;
    // Funding links come only from a non-empty funding_uri; both null and the empty string give an
    // empty list.
    EXPECT_EQ((*got)->FundingLinks, c.funding) << c.what;
    // Even the first case's null funding_uri is stored as a string, so readers can rely on the key
    // and its type.
    EXPECT_TRUE((*got)->Metadata.at("funding_uri").is_string()) << c.what << ": present even when empty";
  }
}

// The list has one entry per platform build, so 1.15.5 appears twice, as 1.15.5-java and as plain
// 1.15.5, in the order of the list document.
TEST(GemVersions, OnePerPlatformBuild) {
  GemsFixture f;
  auto got = f.gems.FetchVersions({}, "nokogiri");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  struct Want {
    std::string_view number, integrity, licenses, published;
  };
  const Want want[] = {
      {"1.15.5-java", "sha256-9f3a1b0c8e7d6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a", "MIT,Apache-2.0",
       "2023-11-17T20:37:15.393Z"},
      {"1.15.5", "sha256-22b2dfd1ce4a0cbf6c8b9e3c7d2b1a0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b", "MIT,Apache-2.0",
       "2023-11-17T20:36:58Z"},
      {"1.16.0.rc1", "", "", ""},  // no platform; an unreadable time is no time
  };
  for (size_t i = 0; i < got->size(); ++i) {
    const core::Version& v = (*got)[i];
    EXPECT_EQ(v.Number, want[i].number);
    EXPECT_EQ(v.Integrity, want[i].integrity) << v.Number;
    EXPECT_EQ(v.Licenses, want[i].licenses) << v.Number;
    // An empty expected time stands for the default Time. The third entry gets that value because
    // its creation time cannot be parsed.
    EXPECT_EQ(v.PublishedAt, want[i].published.empty() ? base::Time{} : *base::ParseRFC3339(want[i].published))
        << v.Number;
    EXPECT_EQ(v.Status, "") << "the list says nothing of yanks";
  }
  EXPECT_EQ((*got)[0].Metadata.at("platform"), "java");
  EXPECT_EQ((*got)[0].Metadata.at("downloads"), 4321);
  EXPECT_EQ((*got)[0].Metadata.at("ruby_version"), ">= 2.7.0");
  EXPECT_EQ((*got)[0].Metadata.at("rubygems_version"), ">= 3.3.22");
  // The prerelease flag is kept as a JSON boolean.
  EXPECT_EQ((*got)[2].Metadata.at("prerelease"), true);
}

TEST(GemDependencies, RuntimeThenDevelopment) {
  GemsFixture f;
  auto got = f.gems.FetchDependencies({}, "nokogiri", "1.15.5");
  ASSERT_TRUE(got) << got.error().Message();
  // Runtime dependencies come before development ones, and each keeps the requirement string
  // exactly as written.
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"mini_portile2", "~> 2.8.2", "runtime", false},
                                core::Dependency{"racc", "~> 1.4", "runtime", false},
                                core::Dependency{"rake", ">= 13", "development", false}));
  // An unknown version turns into an error whose message names both the gem and the version.
  auto missing = f.gems.FetchDependencies({}, "nokogiri", "0.0.1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "gem: package nokogiri version 0.0.1 not found");
}

TEST(GemMaintainers, OwnersByIdAndHandle) {
  GemsFixture f;
  auto got = f.gems.FetchMaintainers({}, "nokogiri");
  ASSERT_TRUE(got) << got.error().Message();
  // Owner ids become strings in UUID. An owner without a handle still yields an entry that holds
  // only its id.
  EXPECT_THAT(*got, ElementsAre(core::Maintainer{.UUID = "42", .Login = "flavorjones"},
                                core::Maintainer{.UUID = "7", .Login = "tenderlove"}, core::Maintainer{.UUID = "0"}));
}

// Names and versions are percent-escaped into the v2 version path, so ? and # cannot start a query
// or fragment. A value with a '.' or '..' segment is refused with no request, while '..' inside a
// segment, as in a..b, passes.
TEST(GemRequests, NamesAndVersionsCannotReachOtherEndpoints) {
  GemsFixture f;
  struct Case {
    std::string_view name, version, target;  // target empty: refused without a request
  };
  for (const Case& c : std::initializer_list<Case>{
           {"rails?admin=1", "7.1 2", "/api/v2/rubygems/rails%3Fadmin=1/versions/7.1%202.json"},
           {"rails#x", "1.0", "/api/v2/rubygems/rails%23x/versions/1.0.json"},
           {"nokogiri", "../../../v1/gems/nokogiri", ""},
           {"..", "1.0", ""},
           {"a/./b", "1.0", ""},
           {"a..b", "1.0..2", "/api/v2/rubygems/a..b/versions/1.0..2.json"},
       }) {
    // Comparing the request count before and after the fetch shows whether it reached the fake.
    size_t before = f.reg.Requests().size();
    auto got = f.gems.FetchDependencies({}, c.name, c.version);
    ASSERT_FALSE(got) << c.name << " " << c.version;
    if (c.target.empty()) {
      EXPECT_EQ(f.reg.Requests().size(), before) << c.name << " " << c.version;
      // A refused name must not look like ErrNotFound, so callers cannot take bad input for a
      // missing gem.
      EXPECT_FALSE(base::Is(got.error(), core::ErrNotFound));
      EXPECT_THAT(got.error().Message(), testing::HasSubstr("relative path segment"));
    } else {
      // An escaped name produces exactly one request at the escaped path. The fake has no document
      // there and answers not-found.
      ASSERT_EQ(f.reg.Requests().size(), before + 1) << c.name;
      EXPECT_EQ(f.reg.Requests().back().target, c.target);
      EXPECT_TRUE(base::Is(got.error(), core::ErrNotFound)) << got.error().Message();
    }
  }
}

// The builders need no network. With an empty version they give the gem page, no download URL, the
// unversioned documentation URL and a purl without '@'.
TEST(GemURLs, Builders) {
  URLs u("https://gems.example");
  EXPECT_EQ(u.Registry("rails", ""), "https://gems.example/gems/rails");
  EXPECT_EQ(u.Registry("rails", "7.1.2"), "https://gems.example/gems/rails/versions/7.1.2");
  EXPECT_EQ(u.Download("rails", ""), "");
  EXPECT_EQ(u.Download("rails", "7.1.2"), "https://gems.example/downloads/rails-7.1.2.gem");
  EXPECT_EQ(u.Documentation("rails", ""), "http://www.rubydoc.info/gems/rails");
  EXPECT_EQ(u.Documentation("rails", "7.1.2"), "http://www.rubydoc.info/gems/rails/7.1.2");
  EXPECT_EQ(u.PURL("rails", "7.1.2"), "pkg:gem/rails@7.1.2");
  EXPECT_EQ(u.PURL("rails", ""), "pkg:gem/rails");
}

}  // namespace
}  // namespace tarnwick::rubygems
