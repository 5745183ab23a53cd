/*
 * Tests the pub registry client against a FakeRegistry that serves fixture files from
 * registries/pub, with extra documents added by Put for single paths. Each test calls one Fetch or
 * URL method and checks how the package and version JSON documents map onto core packages,
 * versions and dependencies. Tests also check which request targets were sent, or that none were.
 */
#include "registries/pub/pub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/time.h"
#include "support/fake_registry.h"

namespace tarnwick::pub {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

struct PubFixture {
  // Paths the fake does not know are answered with this error body. FetchDependencies turns such
  // an answer into the "version ... not found" message checked below.
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/pub"),
                                {.notFoundBody = R"({"error":{"code":"NotFound","message":"Could not find `package \"x\"`."},"code":"NotFound","message":"Could not find `package \"x\"`."})"}};
  Registry pub{reg.URL(), testsupport::NoWaitClient()};
};

TEST(PubPackage, LatestPubspec) {
  PubFixture f;
  auto got = f.pub.FetchPackage({}, "http");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "http");
  EXPECT_EQ(p.Description, "A composable, multi-platform, Future-based API for HTTP requests.");
  EXPECT_EQ(p.Repository, "https://github.com/dart-lang/http");
  EXPECT_EQ(p.Homepage, "");
  EXPECT_EQ(p.Licenses, "BSD-3-Clause");
  EXPECT_EQ(p.LatestVersion, "1.2.0");

  // Without a repository, a home page on a forge stands for it; one
  // elsewhere does not.
  for (auto [homepage, repository] : {std::pair{"https://github.com/a/b", "https://github.com/a/b"},
                                      std::pair{"https://example.org/b", ""}}) {
    // The versions entry holds a time that would fail to parse. FetchPackage still succeeds, which
    // shows that it reads only the latest block.
    f.reg.Put("/api/packages/x", fmt::format(R"({{"name": "x", "latest": {{"version": "1.0.0",
        "pubspec": {{"homepage": "{}"}}}}, "versions": [{{"published": "yesterday"}}]}})", homepage));
    auto x = f.pub.FetchPackage({}, "x");
    ASSERT_TRUE(x) << x.error().Message() << " (the versions are not read)";
    EXPECT_EQ((*x)->Homepage, homepage);
    EXPECT_EQ((*x)->Repository, repository) << homepage;
  }
}

// Versions keep the document's order, 0.13.6 before 1.2.0. Integrity is "sha256-" followed by the
// archive digest as written, and stays empty when no digest is given.
TEST(PubVersions, DocumentOrderWithDigests) {
  PubFixture f;
  auto got = f.pub.FetchVersions({}, "http");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Number, "0.13.6");
  EXPECT_EQ((*got)[0].Integrity, "") << "no archive digest";
  EXPECT_EQ((*got)[0].Licenses, "");
  EXPECT_EQ((*got)[0].PublishedAt, *base::ParseRFC3339("2023-03-16T19:01:23.154652Z"));
  EXPECT_EQ((*got)[1].Number, "1.2.0");
  EXPECT_EQ((*got)[1].Integrity, "sha256-a2bbf9d017fcced29139daa8ed2bba4ece450ab222871df93ca9eec6f80c34ba");
  EXPECT_EQ((*got)[1].Licenses, "BSD-3-Clause");
  EXPECT_EQ((*got)[1].Status, "");

  // A time that is not one makes the document unreadable; no time is none.
  f.reg.Put("/api/packages/x", R"({"versions": [{"version": "1.0.0"}, {"version": "1.1.0", "published": null}]})");
  got = f.pub.FetchVersions({}, "x");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)[1].PublishedAt, base::Time{});
  for (std::string_view published : {R"("2024-01-23")", R"("")", "17"}) {
    f.reg.Put("/api/packages/x", fmt::format(R"({{"versions": [{{"version": "1.0.0", "published": {}}}]}})", published));
    got = f.pub.FetchVersions({}, "x");
    ASSERT_FALSE(got) << published;
    EXPECT_THAT(got.error().Message(), HasSubstr("published")) << published;
    EXPECT_EQ(base::As<client::NotFoundError>(got.error()), nullptr);
  }
}

// A plain string is kept as the requirement. An object's version wins over its git source. A git
// source, given as an object url or as text, becomes "git:<url>". A hosted source becomes
// "hosted:<name>", and a path becomes "path:<path>". An SDK entry or null gives an empty
// requirement. dev_dependencies follow the runtime ones with kind "development".
TEST(PubDependencies, RequirementForms) {
  PubFixture f;
  f.reg.Put("/api/packages/app/versions/2.0.0", R"({"version": "2.0.0", "published": "2024-01-23T21:52:45Z",
    "pubspec": {"name": "app",
      "dependencies": {
        "plain": "^1.2.0",
        "versioned": {"version": ">=1.0.0 <2.0.0", "git": "https://example.org/ignored.git"},
        "git_object": {"git": {"url": "https://github.com/a/b.git", "ref": "main"}},
        "git_text": {"git": "https://github.com/a/c.git"},
        "hosted": {"hosted": {"name": "mirror", "url": "https://pub.example"}, "version": null},
        "local": {"path": "../local"},
        "flutter": {"sdk": "flutter"},
        "any": null},
      "dev_dependencies": {"test": "^1.24.0"}}})");
  auto got = f.pub.FetchDependencies({}, "app", "2.0.0");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"plain", "^1.2.0", "runtime"},
                                core::Dependency{"versioned", ">=1.0.0 <2.0.0", "runtime"},
                                core::Dependency{"git_object", "git:https://github.com/a/b.git", "runtime"},
                                core::Dependency{"git_text", "git:https://github.com/a/c.git", "runtime"},
                                core::Dependency{"hosted", "hosted:mirror", "runtime"},
                                core::Dependency{"local", "path:../local", "runtime"},
                                core::Dependency{"flutter", "", "runtime"}, core::Dependency{"any", "", "runtime"},
                                core::Dependency{"test", "^1.24.0", "development"}));

  auto missing = f.pub.FetchDependencies({}, "app", "9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "pub: package app version 9.9.9 not found");
  (void)f.pub.FetchDependencies({}, "app", "1.0.0+1 beta/x");
  EXPECT_EQ(f.reg.Requests().back().target, "/api/packages/app/versions/1.0.0+1%20beta/x");
}

// Maintainers come back empty without any request being sent.
TEST(PubMaintainers, NoneAndNoRequest) {
  PubFixture f;
  auto got = f.pub.FetchMaintainers({}, "http");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(f.reg.Requests().empty());
}

// Registry links use the configured base URL, while archives and documentation always point at
// pub.dev. With no version the download link is empty and the documentation link points to
// "latest".
TEST(PubURLs, PublicSiteForDocsAndArchives) {
  Registry r("https://pub.example/", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  EXPECT_EQ(u.Registry("http", "1.2.0"), "https://pub.example/packages/http/versions/1.2.0");
  EXPECT_EQ(u.Registry("http", ""), "https://pub.example/packages/http");
  EXPECT_EQ(u.Download("http", "1.2.0"), "https://pub.dev/packages/http/versions/1.2.0.tar.gz");
  EXPECT_EQ(u.Download("http", ""), "");
  EXPECT_EQ(u.Documentation("http", "1.2.0"), "https://pub.dev/documentation/http/1.2.0/");
  EXPECT_EQ(u.Documentation("http", ""), "https://pub.dev/documentation/http/latest/");
  EXPECT_EQ(u.PURL("http", "1.2.0"), "pkg:pub/http@1.2.0");
  EXPECT_EQ(u.PURL("http", ""), "pkg:pub/http");
}

}  // namespace
}  // namespace tarnwick::pub
