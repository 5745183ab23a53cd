// Registration trees judged, pruned and re-pointed without an upstream.
#include "handlers/nuget/registration.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/retention.h"
#include "core/metadata/metadata.h"
#include "handlers/nuget/handler.h"
#include "identity/purl/purl.h"

namespace tarnwick::handler {
namespace {

namespace bj = boost::json;
using nuget::filterNuGetRegistration;
using nuget::linkRewriter;
using nuget::nugetVersionKey;

// A leaf is allowed unless its catalog entry's version is listed.
nuget::leafPredicate refusing(std::set<std::string> versions) {
  return [versions](const bj::object& leaf) {
    const bj::value* v = nuget::nugetCatalogEntry(leaf).if_contains("version");
    return v == nullptr || !versions.contains(std::string(v->as_string()));
  };
}

bj::object leaf(std::string_view version) {
  return {{"@id", "L" + std::string(version)}, {"catalogEntry", {{"version", version}}}};
}

TEST(NuGetVersionKey, DropsBuildMetadataAndCase) {
  struct {
    std::string_view in, want;
  } cases[] = {{"1.0.0+build.5", "1.0.0"}, {"1.0.0-Beta", "1.0.0-beta"}, {"2.0.0-RC.1+Sha.ABC", "2.0.0-rc.1"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(nugetVersionKey(c.in), c.want) << c.in;
}

TEST(NuGetRegistrationFilter, PagesLoseLeavesAndBoundsFollow) {
  // Page one keeps its middle leaf only; page two loses every leaf and goes.
  bj::object index{{"count", 2},
                   {"items", bj::array{bj::object{{"@id", "p1"}, {"count", 3}, {"lower", "1.0.0"}, {"upper", "1.2.0"},
                                                  {"items", bj::array{leaf("1.0.0"), leaf("1.1.0"), leaf("1.2.0")}}},
                                       bj::object{{"@id", "p2"}, {"count", 1}, {"lower", "2.0.0"}, {"upper", "2.0.0"},
                                                  {"items", bj::array{leaf("2.0.0")}}}}}};
  EXPECT_TRUE(filterNuGetRegistration(index, refusing({"1.0.0", "1.2.0", "2.0.0"})));
  EXPECT_EQ(bj::serialize(index),
            R"({"count":1,"items":[{"@id":"p1","count":1,"lower":"1.1.0","upper":"1.1.0",)"
            R"("items":[{"@id":"L1.1.0","catalogEntry":{"version":"1.1.0"}}]}]})");
}

TEST(NuGetRegistrationFilter, EmptiedDocumentsAndOddNodes) {
  // Every leaf withheld: the index stays, empty, with count 0.
  bj::object index{{"count", 1},
                   {"items", bj::array{bj::object{{"lower", "1.0.0"}, {"upper", "1.0.0"}, {"items", bj::array{leaf("1.0.0")}}}}}};
  EXPECT_FALSE(filterNuGetRegistration(index, refusing({"1.0.0"})));
  EXPECT_EQ(bj::serialize(index), R"({"count":0,"items":[]})");

  // A leaf document has no items: the verdict is the leaf's own.
  bj::object doc{{"published", "x"}, {"catalogEntry", "https://cat/1.0.0.json"}, {"version", "1.0.0"}};
  EXPECT_FALSE(filterNuGetRegistration(doc, refusing({"1.0.0"})));
  EXPECT_TRUE(filterNuGetRegistration(doc, refusing({})));

  // Items that are not objects are dropped; a kept leaf without a version
  // makes its bound null.
  bj::object page{{"lower", "a"}, {"upper", "b"}, {"items", bj::array{1, "x", bj::object{{"@id", "n"}}}}};
  EXPECT_TRUE(filterNuGetRegistration(page, refusing({})));
  EXPECT_EQ(bj::serialize(page), R"({"lower":null,"upper":null,"items":[{"@id":"n"}],"count":1})");
}

TEST(NuGetRegistrationFilter, BlockedVersionsAreCollectedByKey) {
  bj::object index{{"items", bj::array{bj::object{{"items", bj::array{leaf("1.0.0+build.5"), leaf("1.1.0-RC")}}}}}};
  std::set<std::string> blocked;
  nuget::collectNuGetBlockedVersions(index, refusing({"1.0.0+build.5", "1.1.0-RC"}), blocked);
  EXPECT_EQ(blocked, (std::set<std::string>{"1.0.0", "1.1.0-rc"}));
}

TEST(NuGetLinks, RegistrationAndPackageLinksPointAtTheProxy) {
  linkRewriter links("https://up.test/base", "http://proxy.test");
  struct {
    std::string_view in, want;
  } cases[] = {
      {"https://up.test/base/v3/registration5-gz-semver2/foo/index.json",
       "http://proxy.test/nuget/v3/registration5-gz-semver2/foo/index.json"},
      {"https://up.test/base/v3-flatcontainer/foo/1.0.0/foo.1.0.0.nupkg?x=1#frag",
       "http://proxy.test/nuget/v3-flatcontainer/foo/1.0.0/foo.1.0.0.nupkg?x=1#frag"},
      {"https://up.test/base/v3/registration5-semver1/foo/index.json#page/1.0.0/2.0.0",
       "http://proxy.test/nuget/v3/registration5-semver1/foo/index.json#page/1.0.0/2.0.0"},
      // Another host: the prefix still decides, the upstream's path is not cut.
      {"https://cdn.test/v3/registration5-gz-semver1/foo/1.0.0.json",
       "http://proxy.test/nuget/v3/registration5-gz-semver1/foo/1.0.0.json"},
      {"https://cdn.test/base/v3-flatcontainer/foo/index.json", "https://cdn.test/base/v3-flatcontainer/foo/index.json"},
      {"https://up.test/base/v3/catalog0/data/foo.json", "https://up.test/base/v3/catalog0/data/foo.json"},
      {"https://up.test/base/v3/registration5-gz-semver2/f%20o/index.json",
       "http://proxy.test/nuget/v3/registration5-gz-semver2/f%20o/index.json"},
      {"%zz", "%zz"},
      // The upstream's text as a prefix is not enough: the path must go on
      // from there, on the same host.
      {"https://up.test/basev3-flatcontainer/foo/index.json", "https://up.test/basev3-flatcontainer/foo/index.json"},
      {"https://up.test.evil/base/v3-flatcontainer/foo/index.json",
       "https://up.test.evil/base/v3-flatcontainer/foo/index.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(links.nugetProxyLink(c.in), c.want) << c.in;

  // Only the four link keys are rewritten; a text catalogEntry stays.
  bj::value doc = bj::parse(R"({"@id":"https://up.test/base/v3/registration5-semver1/a/1.0.0.json",
    "catalogEntry":"https://up.test/base/v3/registration5-semver1/a/cat.json",
    "registration":"https://up.test/base/v3/registration5-semver1/a/index.json",
    "items":[{"parent":"https://up.test/base/v3/registration5-semver1/a/index.json",
              "packageContent":"https://up.test/base/v3-flatcontainer/a/1.0.0/a.1.0.0.nupkg","other":"https://up.test/base/v3-flatcontainer/x"}]})");
  links.rewriteNuGetRegistrationLinks(doc);
  EXPECT_EQ(bj::serialize(doc),
            R"({"@id":"http://proxy.test/nuget/v3/registration5-semver1/a/1.0.0.json",)"
            R"("catalogEntry":"https://up.test/base/v3/registration5-semver1/a/cat.json",)"
            R"("registration":"http://proxy.test/nuget/v3/registration5-semver1/a/index.json",)"
            R"("items":[{"parent":"http://proxy.test/nuget/v3/registration5-semver1/a/index.json",)"
            R"("packageContent":"http://proxy.test/nuget/v3-flatcontainer/a/1.0.0/a.1.0.0.nupkg",)"
            R"("other":"https://up.test/base/v3-flatcontainer/x"}]})");
}

TEST(NuGetDecode, GzipJSONAndTheirFailures) {
  auto gz = gzipBytes(R"({"versions":["1.0.0"]})");
  ASSERT_TRUE(gz);
  auto doc = decodeNuGetMetadata(*gz, 1 << 20);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_TRUE(doc->contains("versions"));

  EXPECT_TRUE(base::Is(decodeNuGetMetadata("null", 1 << 20).error(), errNuGetEmptyMetadata));
  EXPECT_TRUE(decodeNuGetMetadata("{nope", 1 << 20).error().Message().starts_with("parsing NuGet metadata: "));
  EXPECT_TRUE(decodeNuGetMetadata("[1]", 1 << 20).error().Message().starts_with("parsing NuGet metadata: "));
  EXPECT_FALSE(decodeNuGetMetadata(std::string("\x1f\x8b garbage", 10), 1 << 20));
  // Decompressed past the limit: refused, whatever the compressed size.
  auto big = gzipBytes("{\"a\":\"" + std::string(4096, 'x') + "\"}");
  EXPECT_TRUE(base::Is(decodeNuGetMetadata(*big, 1024).error(), errMetadataTooLarge));
}

TEST(NuGetRegistrationID, ByBase) {
  EXPECT_EQ(nugetRegistrationID("/v3/registration5-gz-semver2/foo/index.json"), "foo");
  EXPECT_EQ(nugetRegistrationID("/v3/registration5-semver1/foo"), "foo");
  EXPECT_EQ(nugetRegistrationID("/v3/other/foo/index.json"), "");
}

TEST(NuGetRetention, KeyIsTheLowerCaseName) {
  auto p = purl::Parse("pkg:nuget/Newtonsoft.Json@13.0.3?repository_url=x");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(nugetRetentionKey(*p), std::optional<std::string>("pkg:nuget/newtonsoft.json"));
  auto spec = retention::DefaultRegistry().Lookup("nuget");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->CanonicalPackage(*p), std::optional<std::string>("pkg:nuget/newtonsoft.json"));
}

}  // namespace
}  // namespace tarnwick::handler
