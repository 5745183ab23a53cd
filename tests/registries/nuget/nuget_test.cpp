/*
 * Checks the NuGet Registry against a fake v3 feed. A package's registration index is read first,
 * at a lower-cased id. For versions, one catalog leaf per entry is also fetched to get its hash.
 * The fixture rewrites the feed's absolute URLs to point at the fake. The entries helper serves
 * small inline indexes, so tests can choose which catalog entries a package has. Failing or
 * malformed leaves must still give a result. Page references that are not inlined are not
 * followed, and ids that would leave the registration path are refused before any request.
 */
#include "registries/nuget/nuget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <boost/json.hpp>

#include "base/time.h"
#include "support/fake_registry.h"

namespace tarnwick::nuget {
namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

// The index path uses the lower-cased id.
constexpr std::string_view kIndexPath = "/registration5-semver1/newtonsoft.json/index.json";

// The feed's documents name each other by absolute URL, so the fixtures'
// host is swapped for the fake's.
struct FeedFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/nuget")};
  // Declared after reg, so reg is already constructed when reg.URL() is read.
  Registry nuget{reg.URL(), testsupport::NoWaitClient()};

  FeedFixture() {
    std::ifstream in(testsupport::FixturePath("registries/nuget") + std::string(kIndexPath));
    // Reads the whole fixture index into a string.
    std::string doc(std::istreambuf_iterator<char>(in), {});
    // 25 is the length of the literal being searched for; the loop repeats until no occurrence is
    // left, so every absolute link in the index points at the fake.
    for (size_t at; (at = doc.find("https://api.nuget.test/v3")) != std::string::npos;) doc.replace(at, 25, reg.URL());
    // Serves the rewritten index over the file the fake would otherwise return.
    reg.Put(std::string(kIndexPath), doc);
  }

  // An index of one page holding these catalog entries.
  void entries(std::string_view id, std::initializer_list<std::string_view> es) {
    // Entries are joined with commas, each wrapped as a catalogEntry. Two entries A and B give
    // {"catalogEntry": A},{"catalogEntry": B}, placed inline in one page whose count is es.size().
    std::string items;
    for (std::string_view e : es) items += fmt::format("{}{{\"catalogEntry\": {}}}", items.empty() ? "" : ",", e);
    reg.Put(fmt::format("/registration5-semver1/{}/index.json", id),
            fmt::format(R"({{"count": 1, "items": [{{"count": {}, "items": [{}]}}]}})", es.size(), items));
  }
};

TEST(NuGetPackage, TheLastListedEntryDescribesIt) {
  FeedFixture f;
  auto got = f.nuget.FetchPackage({}, "Newtonsoft.Json");
  ASSERT_TRUE(got) << got.error().Message();
  // Newtonsoft.Json is requested in lower case, so the first request matches kIndexPath.
  EXPECT_EQ(f.reg.Requests().at(0).target, kIndexPath) << "the id asked in lower case";
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "Newtonsoft.Json") << "the registry's spelling";
  EXPECT_EQ(p.Description, "Json.NET is a popular high-performance JSON framework for .NET");
  EXPECT_EQ(p.Homepage, "https://www.newtonsoft.com/json");
  EXPECT_EQ(p.Repository, "") << "not a code-hosting site";
  EXPECT_EQ(p.Licenses, "MIT");
  EXPECT_THAT(p.Keywords, ElementsAre("json"));
  EXPECT_EQ(p.Metadata.at("icon_url").as_string(), f.reg.URL() + "-flatcontainer/newtonsoft.json/13.0.3/icon");
  EXPECT_EQ(p.Metadata.at("license_url"), "https://licenses.nuget.org/MIT");
}

// Both rows pass the upper-case id P and serve the index at lower-case p.
TEST(NuGetPackage, ChoiceOfEntry) {
  FeedFixture f;
  struct Case {
    std::string_view what;
    std::initializer_list<std::string_view> entries;
    std::string_view description, licenses, repository;
  };
  // In the first row, 3.0 is unlisted, so 2.0 is chosen; its empty description falls back to the
  // summary, licenseUrl becomes Licenses and the github projectUrl becomes Repository. In the
  // second row no entry has listed, so the first entry is used.
  for (const Case& c : std::initializer_list<Case>{
           {"1.0 and 2.0 listed, 3.0 not: 2.0",
            {R"({"version": "1.0", "listed": true, "description": "one"})",
             R"({"version": "2.0", "listed": true, "description": "", "summary": "two",
                 "licenseUrl": "https://example.org/l", "projectUrl": "https://github.com/o/r"})",
             R"({"version": "3.0", "listed": false, "description": "three"})"},
            "two", "https://example.org/l", "https://github.com/o/r"},
           {"none listed: the first", {R"({"version": "1.0", "description": "one"})", R"({"version": "2.0", "description": "two"})"},
            "one", "", ""},
       }) {
    f.entries("p", c.entries);
    auto got = f.nuget.FetchPackage({}, "P");
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ((*got)->Description, c.description) << c.what;
    EXPECT_EQ((*got)->Licenses, c.licenses) << c.what;
    EXPECT_EQ((*got)->Repository, c.repository) << c.what;
  }
}

TEST(NuGetVersions, StatusesAndCatalogIntegrity) {
  FeedFixture f;
  auto got = f.nuget.FetchVersions({}, "newtonsoft.json");
  ASSERT_TRUE(got) << got.error().Message();
  struct Want {
    std::string_view number, status, integrity, licenses;
    bool dated;
  };
  const Want want[] = {
      {"3.5.8", "", "sha512-Hb4IXr0yq3u4qX1ZmaH8xLJOtdUjGIhJq1bQbWRS1tKYTHGyEyHvBxVP6kLcjP/6WJQlZUvBGeUhmHNxGLsY8Q==",
       "http://www.opensource.org/licenses/mit-license.php", true},
      // An empty algorithm is SHA-512.
      {"9.0.1", "deprecated",
       "sha512-U82mHQSKaIk+lpSVCbWYKNavmNH1i5xrExDEquU1i6I5pV6UMOqRnJRSlKO3cMPfcpp0RgDY+8jUXHdQ4IfXvw==",
       "https://raw.github.com/JamesNK/Newtonsoft.Json/master/LICENSE.md", true},
      // Unlisted wins over deprecated; its catalog leaf is missing.
      {"9.0.2-beta1", "yanked", "", "", true},
      // A catalog leaf without a hash.
      {"13.0.3", "", "", "MIT", true},
  };
  ASSERT_EQ(got->size(), std::size(want));
  for (size_t i = 0; i < got->size(); ++i) {
    const core::Version& v = (*got)[i];
    EXPECT_EQ(v.Number, want[i].number);
    EXPECT_EQ(v.Status, want[i].status) << v.Number;
    EXPECT_EQ(v.Integrity, want[i].integrity) << v.Number;
    EXPECT_EQ(v.Licenses, want[i].licenses) << v.Number;
  }
  // The entry's publish time is parsed into PublishedAt.
  EXPECT_EQ((*got)[0].PublishedAt, *base::ParseRFC3339("2011-01-08T22:12:57.713Z"));
  // Listed and deprecation stay in metadata, with deprecation null when the entry has none and its
  // raw object when it has one.
  EXPECT_EQ((*got)[0].Metadata.at("listed"), true);
  EXPECT_TRUE((*got)[0].Metadata.at("deprecation").is_null());
  EXPECT_EQ(boost::json::serialize((*got)[1].Metadata.at("deprecation")),
            R"({"message":"Upgrade to 13.x","reasons":["Legacy"]})");
  // One index request, then one catalog request per version, in order.
  auto reqs = f.reg.Requests();
  // One index request plus four catalog requests, one for each entry in want.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_THAT(reqs[4].target, testing::EndsWith("newtonsoft.json.13.0.3.json"));
}

TEST(NuGetVersions, CatalogDetails) {
  FeedFixture f;
  struct Case {
    std::string_view what, leaf, integrity;
  };
  // Rows give a leaf body and the expected integrity: a SHA256 algorithm is lower-cased into the
  // prefix, and a non-text hash or a non-JSON body gives no integrity and no error.
  for (const Case& c : std::initializer_list<Case>{
           {"the algorithm in lower case", R"({"packageHash": "qq==", "packageHashAlgorithm": "SHA256"})", "sha256-qq=="},
           {"a leaf of the wrong shape", R"({"packageHash": 5})", ""},
           {"not JSON", "<html>", ""},
       }) {
    f.reg.Put("/leaf.json", std::string(c.leaf));
    // The entry's @id points at /leaf.json on the fake, so the catalog request follows that
    // address. The published value is not a timestamp.
    f.entries("p", {fmt::format(R"({{"@id": "{}/leaf.json", "version": "1.0", "listed": true, "published": "yesterday"}})",
                                f.reg.URL())});
    auto got = f.nuget.FetchVersions({}, "p");
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->at(0).Integrity, c.integrity) << c.what;
    EXPECT_EQ(got->at(0).PublishedAt, base::Time{}) << "an unreadable time is no time";
  }
  // A server error on the leaf still lets the listing succeed.
  f.reg.Fail("/leaf.json", 500);
  auto failed = f.nuget.FetchVersions({}, "p");
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_EQ(failed->at(0).Integrity, "") << "a failing catalog request leaves it empty";

  // An entry without listed is treated as unlisted.
  f.entries("p", {R"({"version": "1.0"})"});
  auto unlisted = f.nuget.FetchVersions({}, "p");
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->at(0).Status, "yanked") << "an entry without \"listed\"";
}

// The index holds only page references, whose @id links still name the fixture host and not the
// fake. None of them is fetched, so every call sees no entries.
TEST(NuGetIndex, PageReferencesOnly) {
  FeedFixture f;
  f.reg.Put("/registration5-semver1/big/index.json",
            R"({"count": 2, "items": [
                 {"@id": "https://api.nuget.test/v3/registration5-semver1/big/page/1.0.0/2.0.0.json", "@type": "catalog:CatalogPage", "count": 64, "lower": "1.0.0", "upper": "2.0.0"},
                 {"@id": "https://api.nuget.test/v3/registration5-semver1/big/page/2.0.1/3.0.0.json", "@type": "catalog:CatalogPage", "count": 12, "lower": "2.0.1", "upper": "3.0.0"}]})");
  auto pkg = f.nuget.FetchPackage({}, "Big");
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error().Message(), "nuget: package Big not found");
  auto deps = f.nuget.FetchDependencies({}, "Big", "1.0.0");
  ASSERT_FALSE(deps);
  EXPECT_EQ(deps.error().Message(), "nuget: package Big version 1.0.0 not found");
  auto versions = f.nuget.FetchVersions({}, "Big");
  ASSERT_TRUE(versions) << versions.error().Message();
  EXPECT_TRUE(versions->empty());
  auto maintainers = f.nuget.FetchMaintainers({}, "Big");
  ASSERT_TRUE(maintainers) << maintainers.error().Message();
  EXPECT_TRUE(maintainers->empty());
  // Four calls make four index requests and nothing more.
  EXPECT_EQ(f.reg.Requests().size(), 4u) << "no page is followed";
}

TEST(NuGetDependencies, MergedAcrossFrameworks) {
  FeedFixture f;
  auto got = f.nuget.FetchDependencies({}, "Newtonsoft.Json", "9.0.1");
  ASSERT_TRUE(got) << got.error().Message();
  // Dependencies from the framework groups are compared unordered, so the order in which groups
  // are merged is not fixed.
  EXPECT_THAT(*got, UnorderedElementsAre(core::Dependency{"Microsoft.CSharp", "[4.0.1, )", "runtime", false},
                                         core::Dependency{"System.Runtime.Serialization.Primitives", "[4.1.1, )", "runtime", false},
                                         core::Dependency{"System.Xml.XmlDocument", "[4.0.1, )", "runtime", false}));
  // A version without dependency groups gives an empty list, not an error.
  auto none = f.nuget.FetchDependencies({}, "Newtonsoft.Json", "13.0.3");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  // Version matching is case-sensitive: the upper-case BETA1 does not find the lower-case entry.
  auto caseMatters = f.nuget.FetchDependencies({}, "Newtonsoft.Json", "9.0.2-BETA1");
  ASSERT_FALSE(caseMatters);
  EXPECT_TRUE(base::Is(caseMatters.error(), core::ErrNotFound));
}

TEST(NuGetMaintainers, TheLastAuthorsSplit) {
  FeedFixture f;
  auto got = f.nuget.FetchMaintainers({}, "Newtonsoft.Json");
  ASSERT_TRUE(got) << got.error().Message();
  // The authors text is split, and an empty piece is kept as a maintainer with an empty name
  // instead of being dropped.
  EXPECT_THAT(*got, ElementsAre(core::Maintainer{.Name = "James Newton-King"}, core::Maintainer{.Name = ""},
                                core::Maintainer{.Name = "Json.NET team"}));
}

TEST(NuGetRequests, IdsStayInsideTheRegistration) {
  FeedFixture f;
  (void)f.nuget.FetchPackage({}, "Odd Id?x=1#y");
  // The id is lower-cased; space, ? and # are percent-encoded, while = is kept, so the whole id
  // stays one path segment.
  EXPECT_EQ(f.reg.Requests().back().target, "/registration5-semver1/odd%20id%3Fx=1%23y/index.json");
  const size_t sent = f.reg.Requests().size();
  // Each of these ids contains a .. segment and is refused with a relative path segment error.
  for (std::string_view id : {"../catalog0", "a/../../b", ".."}) {
    auto got = f.nuget.FetchPackage({}, id);
    ASSERT_FALSE(got) << id;
    EXPECT_THAT(got.error().Message(), testing::HasSubstr("relative path segment")) << id;
  }
  // The count equals the earlier one, so none of these refused ids reached the fake.
  EXPECT_EQ(f.reg.Requests().size(), sent);
}

TEST(NuGetURLs, Builders) {
  // The builders use no client and no fake, only a feed base.
  URLs u("https://feed.example/v3");
  // Registry pages keep the id's case and point at the public gallery.
  EXPECT_EQ(u.Registry("Newtonsoft.Json", ""), "https://www.nuget.org/packages/Newtonsoft.Json");
  EXPECT_EQ(u.Registry("Newtonsoft.Json", "13.0.3"), "https://www.nuget.org/packages/Newtonsoft.Json/13.0.3");
  EXPECT_EQ(u.Download("Newtonsoft.Json", ""), "");
  // The download address lower-cases the id and the version and ignores the given feed base; an
  // empty version gives no address.
  EXPECT_EQ(u.Download("Newtonsoft.Json", "13.0.3-Beta"),
            "https://api.nuget.org/v3-flatcontainer/newtonsoft.json/13.0.3-beta/newtonsoft.json.13.0.3-beta.nupkg");
  // No documentation address is built.
  EXPECT_EQ(u.Documentation("Newtonsoft.Json", "13.0.3"), "");
  EXPECT_EQ(u.PURL("Newtonsoft.Json", "13.0.3"), "pkg:nuget/Newtonsoft.Json@13.0.3");
  EXPECT_EQ(u.PURL("Newtonsoft.Json", ""), "pkg:nuget/Newtonsoft.Json");
}

}  // namespace
}  // namespace tarnwick::nuget
