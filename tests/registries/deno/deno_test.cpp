/*
 * Tests the Deno registry client against a FakeRegistry that serves JSON module documents under
 * /v2/modules/<name> and answers unknown names with a JSON error. Package details and the version
 * list both come from that one module document. Dependencies and maintainers are not offered: they
 * come back as empty lists without any request being sent. Names are percent-escaped, so each one
 * stays a single path segment, and the fake's request log is used to check this.
 */
#include "registries/deno/deno.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_registry.h"

namespace tarnwick::deno {
namespace {

using testing::ElementsAre;

struct DenoFixture {
  // The not-found body is JSON with no content type set, unlike the HTML 404 used for CRAN.
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/deno"),
                                {.notFoundBody = R"({"code":"moduleNotFound","message":"module not found"})"}};
  Registry deno{reg.URL(), testsupport::NoWaitClient()};
};

TEST(DenoPackage, ReadsTheModuleDocument) {
  DenoFixture f;
  auto got = f.deno.FetchPackage({}, "oak");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "oak");
  EXPECT_THAT(p.Description, testing::StartsWith("A middleware framework"));
  // The version keeps its leading "v" as given in the document.
  EXPECT_EQ(p.LatestVersion, "v12.6.1");
  EXPECT_EQ(p.Homepage, "https://deno.land/x/oak");
  EXPECT_EQ(p.Repository, "https://github.com/oakserver/oak");
  EXPECT_EQ(p.Metadata.at("upload_type"), "github");
  // The module document supplies no licence, so Licenses stays empty.
  EXPECT_EQ(p.Licenses, "");
  EXPECT_EQ(f.reg.Requests().at(0).target, "/v2/modules/oak");
}

TEST(DenoPackage, OnlyGitHubUploadsNameARepository) {
  struct Case {
    std::string_view upload, repository, type;
  };
  // A repository URL is built only when the type is exactly lower-case "github" and the repository
  // is non-empty. upload_type copies the type as written, and is an empty string when
  // upload_options is null.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"type": "github", "repository": "denoland/std"})", "https://github.com/denoland/std", "github"},
           {R"({"type": "gitlab", "repository": "denoland/std"})", "", "gitlab"},
           {R"({"type": "GitHub", "repository": "denoland/std"})", "", "GitHub"},
           {R"({"type": "github", "repository": ""})", "", "github"},
           {"null", "", ""},
       }) {
    DenoFixture f;
    // The doubled braces are fmt escapes for the JSON object's literal braces.
    f.reg.Put("/v2/modules/std", fmt::format(R"({{"name": "std", "upload_options": {}}})", c.upload));
    auto got = f.deno.FetchPackage({}, "std");
    ASSERT_TRUE(got) << c.upload << ": " << got.error().Message();
    EXPECT_EQ((*got)->Repository, c.repository) << c.upload;
    // Metadata values are JSON values, so the string is read with as_string.
    EXPECT_EQ(std::string((*got)->Metadata.at("upload_type").as_string()), c.type) << c.upload;
  }
}

TEST(DenoVersions, InDocumentOrder) {
  DenoFixture f;
  auto got = f.deno.FetchVersions({}, "oak");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> numbers;
  for (const core::Version& v : *got) numbers.push_back(v.Number);
  // Versions keep the document's order; the client does not sort them.
  EXPECT_THAT(numbers, ElementsAre("v12.6.1", "v12.6.0", "v12.5.0"));

  f.reg.Put("/v2/modules/new", R"({"name": "new", "versions": []})");
  // An empty "versions" array is a success with no entries, not an error.
  auto none = f.deno.FetchVersions({}, "new");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

TEST(DenoRequests, TheNameIsOneSegment) {
  DenoFixture f;
  // The slash is escaped to %2F, so "a/b" is looked up as one unknown module and fails.
  EXPECT_FALSE(f.deno.FetchPackage({}, "a/b"));
  EXPECT_FALSE(f.deno.FetchVersions({}, "a b?c"));
  ASSERT_EQ(f.reg.Requests().size(), 2u);
  EXPECT_EQ(f.reg.Requests()[0].target, "/v2/modules/a%2Fb");
  EXPECT_EQ(f.reg.Requests()[1].target, "/v2/modules/a%20b%3Fc");

  // Neither is offered: empty lists, whatever the name, without a request.
  for (std::string_view name : {"oak", "no-such", ""}) {
    auto deps = f.deno.FetchDependencies({}, name, "v1");
    ASSERT_TRUE(deps) << name;
    EXPECT_TRUE(deps->empty());
    auto people = f.deno.FetchMaintainers({}, name);
    ASSERT_TRUE(people) << name;
    EXPECT_TRUE(people->empty());
  }
  // The unchanged count proves the empty lists were made without requests.
  EXPECT_EQ(f.reg.Requests().size(), 2u);
}

TEST(DenoURLs, Builders) {
  Registry r("https://apiland.example", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  // The registry, documentation and download links point at the public module site whatever base
  // URL is given; the base is used only for API requests.
  EXPECT_EQ(u.Registry("oak", "v12.6.1"), "https://deno.land/x/oak@v12.6.1");
  EXPECT_EQ(u.Registry("oak", ""), "https://deno.land/x/oak");
  EXPECT_EQ(u.Documentation("oak", "v12.6.1"), "https://deno.land/x/oak@v12.6.1");
  EXPECT_EQ(u.Download("oak", "v12.6.1"), "https://deno.land/x/oak@v12.6.1/mod.ts");
  EXPECT_EQ(u.Download("oak", ""), "");
  EXPECT_EQ(u.PURL("oak", "v12.6.1"), "pkg:deno/oak@v12.6.1");
  EXPECT_EQ(u.PURL("oak", ""), "pkg:deno/oak");
}

}  // namespace
}  // namespace tarnwick::deno
