/*
 * Tests the CocoaPods registry client, which reads one pod document per call and builds package,
 * versions, dependencies and maintainers from it. The document's versions array holds entries with
 * a name, a creation time and a spec. The package description comes from one of those specs,
 * summary before description, and the cases below pin down which spec is chosen. Since every
 * operation parses the whole document, one malformed creation time fails them all. Names are sent
 * as a single percent-encoded path segment.
 */
#include "registries/cocoapods/cocoapods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/time.h"
#include "support/fake_registry.h"

namespace tarnwick::cocoapods {
namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

// Unknown pods get this JSON body with the 404.
struct PodsFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/cocoapods"),
                                {.notFoundBody = R"({"error":"No pod found with the specified name."})"}};
  Registry pods{reg.URL(), testsupport::NoWaitClient()};
};

TEST(PodPackage, DescribedByTheNewestNamedSpec) {
  PodsFixture f;
  auto got = f.pods.FetchPackage({}, "AFNetworking");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "AFNetworking");
  EXPECT_EQ(p.Description, "A delightful networking framework for Apple platforms.") << "the summary first";
  EXPECT_EQ(p.Homepage, "https://github.com/AFNetworking/AFNetworking");
  EXPECT_EQ(p.Repository, "https://github.com/AFNetworking/AFNetworking");
  EXPECT_EQ(p.Licenses, "MIT");
  // The package carries no maintainers; owners come only from FetchMaintainers.
  EXPECT_TRUE(p.Maintainers.empty());
  EXPECT_EQ(f.reg.Requests().at(0).target, "/api/v1/pods/AFNetworking");

  struct Case {
    std::string_view versions;  // the document's "versions"
    std::string_view description;
  };
  // A newest spec named "" is passed over for the older named one, giving "old". When no spec has
  // a name, the last one's description is used, giving "last". An empty summary falls back to the
  // description, giving "long", and no versions give an empty description.
  for (const Case& c : std::initializer_list<Case>{
           {R"([{"name": "1.0", "spec": {"name": "P", "summary": "old"}},
                {"name": "2.0", "spec": {"name": "", "summary": "unnamed newest"}}])", "old"},
           {R"([{"name": "1.0", "spec": {"summary": "first"}}, {"name": "2.0", "spec": {"description": "last"}}])",
            "last"},
           {R"([{"name": "1.0", "spec": {"name": "P", "summary": "", "description": "long"}}])", "long"},
           {"[]", ""},
       }) {
    // The same route is replaced in each case, so the fixture can be reused.
    f.reg.Put("/api/v1/pods/P", fmt::format(R"({{"name": "P", "versions": {}}})", c.versions));
    auto pod = f.pods.FetchPackage({}, "P");
    ASSERT_TRUE(pod) << c.versions << ": " << pod.error().Message();
    EXPECT_EQ((*pod)->Name, "P");
    EXPECT_EQ((*pod)->Description, c.description) << c.versions;
  }
}

TEST(PodVersions, InDocumentOrder) {
  PodsFixture f;
  auto got = f.pods.FetchVersions({}, "AFNetworking");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Number, "4.0.0");
  // Creation times with and without fractional seconds both parse.
  EXPECT_EQ((*got)[0].PublishedAt, *base::ParseRFC3339("2020-04-19T21:09:52.512Z"));
  EXPECT_EQ((*got)[0].Licenses, "MIT") << "from the licence object's type";
  // The second entry is 4.0.1, confirming the list keeps document order rather than sorting.
  EXPECT_EQ((*got)[1].Number, "4.0.1");
  EXPECT_EQ((*got)[1].PublishedAt, *base::ParseRFC3339("2020-04-21T12:43:02Z"));

  // A pod with no versions gives an empty list, not an error.
  f.reg.Put("/api/v1/pods/Empty", R"({"name": "Empty", "versions": []})");
  auto empty = f.pods.FetchVersions({}, "Empty");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

// A space-separated time, an empty string and a bare number all fail. FetchDependencies must fail
// with a parse error, not not-found, so a broken document is never reported as a missing version.
TEST(PodDocument, ATimeNotInRFC3339FailsEveryOperation) {
  for (std::string_view created : {R"("2020-04-19 21:09:52")", R"("")", "1587330592"}) {
    PodsFixture f;
    f.reg.Put("/api/v1/pods/P", fmt::format(R"({{"name": "P", "versions": [{{"name": "1.0", "created_at": {}}}]}})", created));
    EXPECT_FALSE(f.pods.FetchPackage({}, "P")) << created;
    EXPECT_FALSE(f.pods.FetchVersions({}, "P")) << created;
    auto deps = f.pods.FetchDependencies({}, "P", "1.0");
    ASSERT_FALSE(deps) << created;
    EXPECT_FALSE(base::Is(deps.error(), core::ErrNotFound)) << created;
  }
}

// Each version's own spec supplies its dependencies, in no asserted order. A dependency without a
// requirement gets an empty string, and a list of requirements is joined with ", ".
TEST(PodDependencies, OfTheNamedVersion) {
  PodsFixture f;
  auto got = f.pods.FetchDependencies({}, "AFNetworking", "4.0.0");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, UnorderedElementsAre(core::Dependency{"AFNetworking/Serialization", "", "runtime", false},
                                         core::Dependency{"AFNetworking/Security", "~> 4.0, >= 4.0.0", "runtime", false}));
  auto other = f.pods.FetchDependencies({}, "AFNetworking", "4.0.1");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_THAT(*other, UnorderedElementsAre(core::Dependency{"AFNetworking/NSURLSession", "= 4.0.1", "runtime", false},
                                           core::Dependency{"AFNetworking/Reachability", "", "runtime", false}));

  // "4.0" does not match "4.0.0": versions are compared exactly.
  auto missing = f.pods.FetchDependencies({}, "AFNetworking", "4.0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), core::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "cocoapods: package AFNetworking version 4.0 not found");
  // An unknown pod is reported the same way, naming the version that was asked for.
  auto gone = f.pods.FetchDependencies({}, "Gone", "1.0");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "cocoapods: package Gone version 1.0 not found");
}

// A string passes through unchanged, and list entries are joined with ", ", where a non-string
// entry adds empty text, so ["~> 1.0", 3] ends in a bare separator. Any other JSON type gives an
// empty requirement.
TEST(PodDependencies, FormatRequirement) {
  struct Case {
    std::string_view json, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"("~> 1.0")", "~> 1.0"},
           {R"(["~> 1.0", ">= 1.0.2"])", "~> 1.0, >= 1.0.2"},
           {R"(["~> 1.0", 3])", "~> 1.0, "},
           {"[]", ""},
           {"null", ""},
           {"2", ""},
           {"true", ""},
           {R"({"version": "1.0"})", ""},
       }) {
    EXPECT_EQ(formatRequirement(boost::json::parse(c.json)), c.want) << c.json;
  }
}

TEST(PodMaintainers, TheOwners) {
  PodsFixture f;
  auto got = f.pods.FetchMaintainers({}, "AFNetworking");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Maintainer{.Name = "Mattt Thompson", .Email = "m@mattt.me"},
                                core::Maintainer{.Name = "Kevin Harwood", .Email = "kevin@example.com"}));
}

// No route serves these names, so all three calls fail, but each name still goes out as one
// encoded segment.
TEST(PodRequests, TheNameIsOneSegment) {
  PodsFixture f;
  for (std::string_view name : {"A/B", "a b", "x?y#z"}) EXPECT_FALSE(f.pods.FetchPackage({}, name)) << name;
  std::vector<std::string> targets;
  for (const auto& r : f.reg.Requests()) targets.push_back(r.target);
  EXPECT_THAT(targets, ElementsAre("/api/v1/pods/A%2FB", "/api/v1/pods/a%20b", "/api/v1/pods/x%3Fy%23z"));
}

// With an empty base URL every builder still uses fixed public hosts. Registry pages drop the
// version, Download is always empty, and Documentation keeps a trailing slash with or without a
// version.
TEST(PodURLs, Builders) {
  Registry r("", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  EXPECT_EQ(u.Registry("AFNetworking", "4.0.1"), "https://cocoapods.org/pods/AFNetworking");
  EXPECT_EQ(u.Download("AFNetworking", "4.0.1"), "");
  EXPECT_EQ(u.Documentation("AFNetworking", "4.0.1"), "https://cocoadocs.org/docsets/AFNetworking/4.0.1/");
  EXPECT_EQ(u.Documentation("AFNetworking", ""), "https://cocoadocs.org/docsets/AFNetworking/");
  EXPECT_EQ(u.PURL("AFNetworking", "4.0.1"), "pkg:cocoapods/AFNetworking@4.0.1");
  EXPECT_EQ(u.PURL("AFNetworking", ""), "pkg:cocoapods/AFNetworking");
}

}  // namespace
}  // namespace tarnwick::cocoapods
