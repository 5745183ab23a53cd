/*
 * Tests the Hex registry client against fixture files served over HTTP, and checks how package,
 * release, owner and URL data map into core types. Each test builds a HexFixture, adds or fails
 * routes with Put and Fail, then calls the Fetch methods. Versions are listed from the package
 * document, and each one is enriched by its own release document. A release request that fails
 * therefore degrades only that one version. Requests() records every target the client sent, which
 * lets tests check percent-escaping and that refused input sends nothing.
 */
#include "registries/hex/hex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/time.h"
#include "support/fake_registry.h"

namespace tarnwick::hex {
namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

struct HexFixture {
  // Paths with neither a fixture file nor a Put answer with this JSON 404 body.
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/hex"), {.notFoundBody = R"({"status":404,"message":"Page not found"})"}};
  // The client is pointed at the fake's URL, so every request it makes shows up in reg.Requests()
  // and every route set on reg is what it reads.
  Registry hex{reg.URL(), testsupport::NoWaitClient()};

  // Sets the release document for one version of jason. FetchVersions and FetchDependencies both
  // read these paths, so later Puts override earlier ones.
  void release(std::string_view version, std::string_view body) {
    reg.Put(fmt::format("/api/packages/jason/releases/{}", version), std::string(body));
  }
};

TEST(HexPackage, LinksMatchedWithoutCase) {
  HexFixture f;
  auto got = f.hex.FetchPackage({}, "jason");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "jason");
  EXPECT_EQ(p.Description, "A blazing fast JSON parser and generator in pure Elixir.");
  EXPECT_EQ(p.Repository, "https://github.com/michalmuskala/jason") << "from the \"GitHub\" label";
  // Repository comes from the link whose label is GitHub, matched without case. Homepage takes
  // another link, here the sponsor one, which is also the single funding link.
  EXPECT_EQ(p.Homepage, "https://github.com/sponsors/michalmuskala") << "any link but the github one";
  EXPECT_EQ(p.Licenses, "Apache-2.0,MIT");
  EXPECT_THAT(p.FundingLinks, ElementsAre("https://github.com/sponsors/michalmuskala"));
  EXPECT_THAT(p.Maintainers, ElementsAre(core::Maintainer{.UUID = "michalmuskala", .Login = "michalmuskala",
                                                          .Email = "michal@muskala.eu"}));
  // Raw fields of the package document go into Metadata unchanged. The links object is serialized
  // back to show that its keys and order are kept as received.
  EXPECT_EQ(p.Metadata.at("downloads"), 187654321);
  EXPECT_EQ(boost::json::serialize(p.Metadata.at("links")),
            R"({"GitHub":"https://github.com/michalmuskala/jason","Sponsor":"https://github.com/sponsors/michalmuskala"})")
      << "as received";
  // Nothing in the package document fills LatestVersion, so it stays empty.
  EXPECT_EQ(p.LatestVersion, "");

  // Each case replaces package x's links and checks where they go. A forge URL under a
  // repository-like label (any case) becomes Repository, cut to owner and name, with .git dropped.
  // A link under another label becomes Homepage. With no telling label, a forge link fills both. A
  // non-forge link is only Homepage, and an empty object gives neither.
  struct Case {
    std::string_view links, repository, homepage;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"github": "https://github.com/a/b"})", "https://github.com/a/b", ""},
           {R"({"Website": "https://example.org", "Source Code": "https://gitlab.com/a/b.git"})",
            "https://gitlab.com/a/b", "https://example.org"},
           // No telling label: any link on a known forge will do.
           {R"({"Changelog": "https://github.com/a/b/blob/main/CHANGELOG.md"})", "https://github.com/a/b",
            "https://github.com/a/b/blob/main/CHANGELOG.md"},
           {R"({"Docs": "https://example.org/docs"})", "", "https://example.org/docs"},
           {"{}", "", ""},
       }) {
    // The doubled braces are fmt escapes, and c.links is spliced raw into meta.links.
    f.reg.Put("/api/packages/x", fmt::format(R"({{"name": "x", "meta": {{"links": {}}}}})", c.links));
    auto x = f.hex.FetchPackage({}, "x");
    ASSERT_TRUE(x) << x.error().Message();
    EXPECT_EQ((*x)->Repository, c.repository) << c.links;
    EXPECT_EQ((*x)->Homepage, c.homepage) << c.links;
  }
}

TEST(HexVersions, ReleaseDocumentsAddChecksumAndRetirement) {
  HexFixture f;
  // The fixture package document lists 1.4.1, 1.4.0 and 1.0.0 in that order. This order is kept in
  // the result.
  f.release("1.4.1", R"({"version": "1.4.1", "checksum": "c9a8df2a", "downloads": 12,
                         "retirement": {"reason": "security", "message": "CVE"}})");
  f.release("1.4.0", R"({"version": "1.4.0", "checksum": "", "downloads": 7, "retirement": null})");
  f.reg.Fail("/api/packages/jason/releases/1.0.0", 500, "boom");
  auto got = f.hex.FetchVersions({}, "jason");
  ASSERT_TRUE(got) << got.error().Message();
  // A 500 on one release document does not fail the call. All three versions still come back.
  ASSERT_EQ(got->size(), 3u);

  const core::Version& retired = (*got)[0];
  EXPECT_EQ(retired.Number, "1.4.1");
  // The release document has no date, so this time is read from the package document's entry for
  // 1.4.1.
  EXPECT_EQ(retired.PublishedAt, *base::ParseRFC3339("2023-07-24T08:56:03.191436Z"));
  // Integrity is the release checksum prefixed with sha256-. The empty checksum of 1.4.0 leaves
  // Integrity empty instead of a bare prefix.
  EXPECT_EQ(retired.Integrity, "sha256-c9a8df2a");
  EXPECT_EQ(retired.Status, "retracted");
  // Release document fields land in version Metadata as received, including the retirement object.
  EXPECT_EQ(retired.Metadata.at("downloads"), 12);
  EXPECT_EQ(retired.Metadata.at("retirement").at("reason"), "security");

  const core::Version& normal = (*got)[1];
  EXPECT_EQ(normal.Integrity, "");
  EXPECT_EQ(normal.Status, "") << "a null retirement is none";
  EXPECT_TRUE(normal.Metadata.at("retirement").is_null());

  // The failed release request leaves only the package document's facts.
  const core::Version& failed = (*got)[2];
  EXPECT_EQ(failed.Number, "1.0.0");
  // The package document's date for 1.0.0 doesn't parse, so it stays the zero time. With no
  // release document, Metadata is empty.
  EXPECT_EQ(failed.PublishedAt, base::Time{}) << "unreadable date";
  EXPECT_TRUE(failed.Metadata.empty());

  // An empty retirement object still retires; a release document of another
  // shape counts as a failed request.
  f.release("1.4.1", R"({"version": "1.4.1", "retirement": {}})");
  f.release("1.4.0", R"({"version": "1.4.0", "retirement": "yes"})");
  got = f.hex.FetchVersions({}, "jason");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)[0].Status, "retracted");
  // A string retirement makes the release document unreadable, so this version ends up like the
  // 500 case: no status and empty Metadata.
  EXPECT_EQ((*got)[1].Status, "");
  EXPECT_TRUE((*got)[1].Metadata.empty());
}

TEST(HexDependencies, OptionalRequirementsInTheirOwnScope) {
  HexFixture f;
  f.release("1.4.1", R"({"version": "1.4.1", "requirements": {
      "decimal": {"app": "decimal", "optional": true, "requirement": "~> 1.0 or ~> 2.0"},
      "telemetry": {"app": "telemetry", "optional": false, "requirement": "~> 1.0"}}})");
  // Requirements are read only from the release document of the version asked for. Their order is
  // not promised, hence the unordered match.
  auto got = f.hex.FetchDependencies({}, "jason", "1.4.1");
  ASSERT_TRUE(got) << got.error().Message();
  // optional true gives scope optional with the flag set. Any other requirement is runtime and not
  // optional.
  EXPECT_THAT(*got, UnorderedElementsAre(core::Dependency{"decimal", "~> 1.0 or ~> 2.0", "optional", true},
                                         core::Dependency{"telemetry", "~> 1.0", "runtime", false}));

  // 9.9.9 has no release document, so the fake's 404 becomes a not-found error naming both package
  // and version.
  auto missing = f.hex.FetchDependencies({}, "jason", "9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "hex: package jason version 9.9.9 not found");

  // Names and versions from outside stay inside their path segments.
  (void)f.hex.FetchDependencies({}, "a b", "1.0?x");
  // A space and a question mark are percent-encoded inside their own segments instead of starting
  // a query.
  EXPECT_EQ(f.reg.Requests().back().target, "/api/packages/a%20b/releases/1.0%3Fx");
  const size_t sent = f.reg.Requests().size();
  // A version of .. is refused before any request goes out, so the request count is unchanged.
  EXPECT_FALSE(f.hex.FetchDependencies({}, "jason", ".."));
  EXPECT_EQ(f.reg.Requests().size(), sent);
}

TEST(HexMaintainers, Owners) {
  HexFixture f;
  // Owners come from the package document. UUID and Login both hold the same owner name, and Email
  // is copied when given.
  auto got = f.hex.FetchMaintainers({}, "jason");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Maintainer{.UUID = "michalmuskala", .Login = "michalmuskala",
                                                 .Email = "michal@muskala.eu"}));
  // An empty owners array gives an empty list, not an error.
  f.reg.Put("/api/packages/lonely", R"({"name": "lonely", "owners": []})");
  got = f.hex.FetchMaintainers({}, "lonely");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST(HexURLs, PublicSitesForDocsAndTarballs) {
  // The trailing slash on the base does not double in the registry page URL. The download and docs
  // builders ignore the base and use fixed public hosts.
  Registry r("https://hex.example/", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  EXPECT_EQ(u.Registry("jason", "1.4.1"), "https://hex.example/packages/jason/1.4.1");
  EXPECT_EQ(u.Registry("jason", ""), "https://hex.example/packages/jason");
  EXPECT_EQ(u.Download("jason", "1.4.1"), "https://repo.hex.pm/tarballs/jason-1.4.1.tar");
  // A tarball name needs a version, so without one no download URL is built. The other builders
  // just drop the version segment.
  EXPECT_EQ(u.Download("jason", ""), "");
  EXPECT_EQ(u.Documentation("jason", "1.4.1"), "https://hexdocs.pm/jason/1.4.1");
  EXPECT_EQ(u.Documentation("jason", ""), "https://hexdocs.pm/jason");
  EXPECT_EQ(u.PURL("jason", "1.4.1"), "pkg:hex/jason@1.4.1");
  EXPECT_EQ(u.PURL("jason", ""), "pkg:hex/jason");
}

}  // namespace
}  // namespace tarnwick::hex
