/*
 * Tests the GitHub Actions registry client against a FakeRegistry whose 404 body copies the GitHub
 * REST API error document. An action name is owner/repo with an optional path. Only owner and repo
 * reach the request, while the path is kept in the package metadata and in the URL builders.
 * Versions are the repository's tags, fetched 100 per page until a page comes back short.
 * Dependencies and maintainers are refused as unsupported without a request, and the URL tests
 * check how the web base follows from the API base.
 */
#include "registries/githubactions/githubactions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "support/fake_registry.h"

namespace tarnwick::githubactions {
namespace {

using testing::ElementsAre;

// Matches the shape of the REST API's error document, so unknown paths look like real misses.
constexpr std::string_view kNotFound = R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest"})";

struct ActionsFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/githubactions"),
                                {.notFoundBody = std::string(kNotFound)}};
  Registry gh{reg.URL(), testsupport::NoWaitClient()};
};

// A page of n tags named from "v<first>" on.
std::string tagPage(int first, int n) {
  boost::json::array tags;
  for (int i = first; i < first + n; ++i) {
    // Each tag's commit sha is its index written as 40 zero-padded lowercase hex digits, so index
    // 255 ends in "ff".
    tags.push_back({{"name", fmt::format("v{}", i)}, {"commit", {{"sha", fmt::format("{:040x}", i)}}}});
  }
  return boost::json::serialize(tags);
}

TEST(ActionPackage, ReadsTheRepository) {
  ActionsFixture f;
  auto got = f.gh.FetchPackage({}, "actions/checkout");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "actions/checkout");
  EXPECT_EQ(p.Description, "Action for checking out a repo");
  EXPECT_EQ(p.Repository, "https://github.com/actions/checkout");
  // The repository fixture sets no homepage, so the html page is used in its place.
  EXPECT_EQ(p.Homepage, "https://github.com/actions/checkout") << "the page when no homepage is set";
  EXPECT_EQ(p.Licenses, "MIT");
  EXPECT_EQ(p.Namespace, "actions");
  EXPECT_THAT(p.Keywords, ElementsAre("github-actions", "checkout"));
  EXPECT_EQ(p.Metadata.at("full_name"), "actions/checkout");
  EXPECT_EQ(p.Metadata.at("default_branch"), "main");
  EXPECT_EQ(p.Metadata.at("archived"), false);
  EXPECT_EQ(p.Metadata.at("path"), "");
  ASSERT_EQ(f.reg.Requests().size(), 1u);
  // Every API request asks for the GitHub JSON media type.
  EXPECT_EQ(f.reg.Requests()[0].header.Get("Accept"), "application/vnd.github+json");
}

TEST(ActionPackage, NameForms) {
  struct Case {
    std::string_view name;
    std::string_view request;  // empty: invalid, refused before any request
    std::string_view path;
  };
  // Leading and trailing slashes are trimmed, and anything after owner/repo becomes the path. A
  // name with fewer than two segments, or with an empty segment between them, is refused with the
  // message below.
  for (const Case& c : std::initializer_list<Case>{
           {"actions/checkout", "/repos/actions/checkout", ""},
           {"/actions/checkout/", "/repos/actions/checkout", ""},
           {"//actions/checkout//", "/repos/actions/checkout", ""},
           {"actions/checkout/sub", "/repos/actions/checkout", "sub"},
           {"actions/checkout/a/b", "/repos/actions/checkout", "a/b"},
           {"actions", "", ""},
           {"/actions", "", ""},
           {"actions//checkout", "", ""},
           {"", "", ""},
       }) {
    ActionsFixture f;
    auto got = f.gh.FetchPackage({}, c.name);
    if (c.request.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(),
                fmt::format("githubactions name must be in format 'owner/repo' or 'owner/repo/path', got \"{}\"", c.name));
      EXPECT_FALSE(f.gh.FetchVersions({}, c.name)) << c.name;
      EXPECT_TRUE(f.reg.Requests().empty()) << c.name;
      // URL builders answer an invalid name with an empty string instead of an error.
      EXPECT_EQ(f.gh.URLs().Registry(c.name, "v1"), "") << c.name;
      EXPECT_EQ(f.gh.URLs().PURL(c.name, ""), "") << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // The package keeps the name exactly as given, slashes included, even though the request uses
    // the trimmed form.
    EXPECT_EQ((*got)->Name, c.name) << "the name as given";
    EXPECT_EQ(std::string((*got)->Metadata.at("path").as_string()), c.path) << c.name;
    ASSERT_EQ(f.reg.Requests().size(), 1u) << c.name;
    EXPECT_EQ(f.reg.Requests()[0].target, c.request) << c.name;
  }
}

TEST(ActionPackage, Licences) {
  struct Case {
    std::string_view license, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"spdx_id": "Apache-2.0"})", "Apache-2.0"},
           {R"({"key": "other", "spdx_id": "NOASSERTION"})", ""},
           {"null", ""},
       }) {
    ActionsFixture f;
    // Doubled braces are literal in fmt, so only the single {} receives the licence JSON.
    f.reg.Put("/repos/o/r", fmt::format(R"({{"html_url": "https://github.com/o/r", "homepage": "https://o.example",
                                          "license": {}}})", c.license));
    auto got = f.gh.FetchPackage({}, "o/r");
    ASSERT_TRUE(got) << c.license << ": " << got.error().Message();
    EXPECT_EQ((*got)->Licenses, c.want) << c.license;
    EXPECT_EQ((*got)->Homepage, "https://o.example");
  }
}

TEST(ActionVersions, TagsPageByPage) {
  struct Case {
    int tags;
    int requests;  // a full page always asks for the next one
  };
  // A page of exactly 100 tags always prompts another request. So 0 and 3 tags need one request,
  // 100 and 150 need two, and 200 needs three. For 100 and 200 tags the last request gets an empty
  // page.
  for (const Case& c : std::initializer_list<Case>{{0, 1}, {3, 1}, {100, 2}, {150, 2}, {200, 3}}) {
    ActionsFixture f;
    for (int page = 1; page <= c.requests; ++page) {
      // Page p holds tags from (p-1)*100 on. For 150 tags, page 2 starts at 100 and clamp(50, 0,
      // 100) gives 50 tags. For 100 tags, page 2 gets clamp(0, 0, 100), an empty array.
      const int first = (page - 1) * 100;
      f.reg.Put(fmt::format("/repos/o/r/tags?per_page=100&page={}", page), tagPage(first, std::clamp(c.tags - first, 0, 100)));
    }
    // The sub path is left out of the request, so the tags of o/r are listed.
    auto got = f.gh.FetchVersions({}, "o/r/sub");
    ASSERT_TRUE(got) << c.tags << ": " << got.error().Message();
    ASSERT_EQ(got->size(), static_cast<size_t>(c.tags));
    EXPECT_EQ(f.reg.Requests().size(), static_cast<size_t>(c.requests)) << c.tags;
    for (const auto& r : f.reg.Requests()) EXPECT_EQ(r.header.Get("Accept"), "application/vnd.github+json");
    if (c.tags == 0) continue;
    EXPECT_EQ(got->front().Number, "v0");
    // Versions follow the order of the pages and of the tags within each page.
    EXPECT_EQ(got->back().Number, fmt::format("v{}", c.tags - 1)) << "in page order";
    EXPECT_EQ(std::string(got->back().Metadata.at("commit").as_string()), fmt::format("{:040x}", c.tags - 1));
    // Tags carry no date, so every version stays undated.
    EXPECT_TRUE(got->back().PublishedAt.IsZero());
  }
}

TEST(ActionVersions, AFailingPageFailsTheList) {
  ActionsFixture f;
  f.reg.Put("/repos/o/r/tags?per_page=100&page=1", tagPage(0, 100));
  // No second page: the repository went away between the two requests.
  auto gone = f.gh.FetchVersions({}, "o/r");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), core::ErrNotFound));
  EXPECT_EQ(gone.error().Message(), "githubactions: package o/r not found");

  // A second page that is JSON but not an array also fails the listing.
  f.reg.Put("/repos/o/r/tags?per_page=100&page=2", R"({"message": "not a list"})");
  EXPECT_FALSE(f.gh.FetchVersions({}, "o/r"));
}

TEST(ActionRegistry, DependenciesAndMaintainersAreUnsupported) {
  ActionsFixture f;
  auto deps = f.gh.FetchDependencies({}, "actions/checkout", "v4");
  ASSERT_FALSE(deps);
  EXPECT_TRUE(base::Is(deps.error(), core::ErrUnsupported));
  EXPECT_EQ(deps.error().Message(), "githubactions does not expose structured dependencies: unsupported operation");
  auto people = f.gh.FetchMaintainers({}, "actions/checkout");
  ASSERT_FALSE(people);
  EXPECT_TRUE(base::Is(people.error(), core::ErrUnsupported));
  EXPECT_EQ(people.error().Message(), "githubactions does not expose maintainers: unsupported operation");
  // Neither refusal sends a request.
  EXPECT_TRUE(f.reg.Requests().empty());
}

TEST(ActionURLs, WebBaseFollowsTheAPIBase) {
  struct Case {
    std::string_view base, want;
  };
  // An empty base means the default, and api.github.com maps to github.com. An "/api/v3" suffix,
  // with or without a trailing slash, is stripped to leave the host. Any other base, even
  // api.github.com with another path, is used unchanged as the web base.
  for (const Case& c : std::initializer_list<Case>{
           {kDefaultURL, "https://github.com/o/r"},
           {"", "https://github.com/o/r"},
           {"https://api.github.com/", "https://github.com/o/r"},
           {"https://ghe.example/api/v3", "https://ghe.example/o/r"},
           {"https://ghe.example/api/v3/", "https://ghe.example/o/r"},
           {"https://api.github.com/v2", "https://api.github.com/v2/o/r"},
           {"https://mirror.example/gh", "https://mirror.example/gh/o/r"},
       }) {
    Registry r(c.base, testsupport::NoWaitClient());
    EXPECT_EQ(r.URLs().Registry("o/r", ""), c.want) << c.base;
  }
}

TEST(ActionURLs, Builders) {
  Registry r(kDefaultURL, testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  struct Case {
    std::string_view name, version, registry, download, purl;
  };
  // Without a version, a path is shown under tree/HEAD, and download links exist only when a
  // version is given. Registry and download links keep "/" in a version and encode the space as
  // %20, while the PURL also encodes "/" as %2F.
  for (const Case& c : std::initializer_list<Case>{
           {"o/r", "", "https://github.com/o/r", "", "pkg:githubactions/o/r"},
           {"o/r", "v4", "https://github.com/o/r/tree/v4", "https://github.com/o/r/archive/v4.tar.gz",
            "pkg:githubactions/o/r@v4"},
           {"o/r/sub/dir", "", "https://github.com/o/r/tree/HEAD/sub/dir", "", "pkg:githubactions/o/r/sub/dir"},
           {"o/r/sub", "v1.2", "https://github.com/o/r/tree/v1.2/sub", "https://github.com/o/r/archive/v1.2.tar.gz",
            "pkg:githubactions/o/r/sub@v1.2"},
           {"o/r", "release/v1 x", "https://github.com/o/r/tree/release/v1%20x",
            "https://github.com/o/r/archive/release/v1%20x.tar.gz", "pkg:githubactions/o/r@release%2Fv1%20x"},
       }) {
    EXPECT_EQ(u.Registry(c.name, c.version), c.registry) << c.name << "@" << c.version;
    EXPECT_EQ(u.Documentation(c.name, c.version), c.registry) << c.name << "@" << c.version;
    EXPECT_EQ(u.Download(c.name, c.version), c.download) << c.name << "@" << c.version;
    EXPECT_EQ(u.PURL(c.name, c.version), c.purl) << c.name << "@" << c.version;
  }
}

}  // namespace
}  // namespace tarnwick::githubactions
