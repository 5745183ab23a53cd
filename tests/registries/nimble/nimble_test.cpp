/*
 * Checks the nimble Registry against a fake server that serves the nimble fixture files and
 * records every request. Each test builds its own fixture, calls Fetch methods on a package name
 * and compares the decoded core types field by field. Put replaces a served document, so one test
 * can run several inline cases through the same registry. The URL builder test builds its Registry
 * from a plain address and no fake at all.
 */
#include "registries/nimble/nimble.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_registry.h"

namespace tarnwick::nimble {
namespace {

using testing::ElementsAre;

// reg is declared before nimble, and members are initialised in declaration order, so the fake's
// URL exists when the registry is built from it.
struct NimbleFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/nimble")};
  Registry nimble{reg.URL(), testsupport::NoWaitClient()};
};

TEST(NimblePackage, ReadsThePackageDocument) {
  NimbleFixture f;
  auto got = f.nimble.FetchPackage({}, "jester");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(f.reg.Requests().at(0).target, "/api/packages/jester");
  EXPECT_EQ(p.Name, "jester");
  EXPECT_EQ(p.Description, "A sinatra-like web framework for Nim.");
  EXPECT_EQ(p.Licenses, "MIT");
  EXPECT_THAT(p.Keywords, ElementsAre("web", "http", "framework"));
  EXPECT_EQ(p.Metadata.at("method"), "git");
  EXPECT_EQ(p.Metadata.at("doc"), "");
  EXPECT_EQ(p.Metadata.at("alias"), "");

  struct Case {
    std::string_view url, web, homepage, repository;
  };
  // Rows are url, web, expected Homepage, expected Repository. An empty url with a github web
  // gives Homepage but no Repository, so Repository comes from url alone, with any .git suffix
  // dropped.
  for (const Case& c : std::initializer_list<Case>{
           {"https://github.com/o/r", "https://r.example", "https://r.example", "https://github.com/o/r"},
           {"https://github.com/o/r.git", "", "https://github.com/o/r.git", "https://github.com/o/r"},
           {"", "https://github.com/o/web", "https://github.com/o/web", ""},
       }) {
    // Doubled braces are fmt escapes for literal JSON braces; each row overwrites the same path
    // before fetching.
    f.reg.Put("/api/packages/p", fmt::format(R"({{"name": "p", "url": "{}", "web": "{}"}})", c.url, c.web));
    auto pkg = f.nimble.FetchPackage({}, "p");
    ASSERT_TRUE(pkg) << pkg.error().Message();
    EXPECT_EQ((*pkg)->Homepage, c.homepage) << c.url << " " << c.web;
    EXPECT_EQ((*pkg)->Repository, c.repository) << c.url << " " << c.web;
  }
}

TEST(NimbleVersions, Reversed) {
  NimbleFixture f;
  auto got = f.nimble.FetchVersions({}, "jester");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Number, "0.6.0");
  EXPECT_EQ((*got)[1].Number, "0.5.0");
  EXPECT_EQ((*got)[1].Licenses, "MIT");

  // An empty versions array and a missing versions member both give an empty list, and a
  // dependency lookup then fails as not found.
  for (std::string_view doc : {R"({"name": "bare", "versions": []})", R"({"name": "bare"})"}) {
    f.reg.Put("/api/packages/bare", std::string(doc));
    auto bare = f.nimble.FetchVersions({}, "bare");
    ASSERT_TRUE(bare) << doc << ": " << bare.error().Message();
    EXPECT_TRUE(bare->empty()) << doc;
    auto none = f.nimble.FetchDependencies({}, "bare", "1.0.0");
    ASSERT_FALSE(none) << doc;
    EXPECT_EQ(none.error().Message(), "nimble: package bare version 1.0.0 not found");
  }
}

TEST(NimbleDependencies, RequiresButNim) {
  NimbleFixture f;
  auto got = f.nimble.FetchDependencies({}, "jester", "0.6.0");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"crypto", "", "runtime", false},
                                core::Dependency{"httpbeast", ">= 0.4.0", "runtime", false},
                                core::Dependency{"jester#head", "", "runtime", false}));
  // Version matching is exact: 0.6 does not select 0.6.0.
  auto missing = f.nimble.FetchDependencies({}, "jester", "0.6");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), core::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "nimble: package jester version 0.6 not found");

  // The unchanged request count shows that maintainers come back empty, and that ../x is refused,
  // without contacting the fake.
  const size_t sent = f.reg.Requests().size();
  auto people = f.nimble.FetchMaintainers({}, "jester");
  ASSERT_TRUE(people);
  EXPECT_TRUE(people->empty());
  EXPECT_FALSE(f.nimble.FetchPackage({}, "../x"));
  EXPECT_EQ(f.reg.Requests().size(), sent);
}

TEST(NimbleURLs, Builders) {
  // The base's trailing slash is not doubled, and an empty version drops the @ part of the package
  // URL.
  Registry r("https://nimble.example/", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  EXPECT_EQ(u.Registry("jester", "0.6.0"), "https://nimble.example/pkg/jester/0.6.0");
  EXPECT_EQ(u.Registry("jester", ""), "https://nimble.example/pkg/jester");
  EXPECT_EQ(u.Documentation("jester", "0.6.0"), "https://nimble.example/pkg/jester");
  EXPECT_EQ(u.Download("jester", "0.6.0"), "");
  EXPECT_EQ(u.PURL("jester", "0.6.0"), "pkg:nimble/jester@0.6.0");
  EXPECT_EQ(u.PURL("jester", ""), "pkg:nimble/jester");
}

}  // namespace
}  // namespace tarnwick::nimble
