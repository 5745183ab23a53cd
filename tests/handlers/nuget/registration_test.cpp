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
using nuget::Document;
using nuget::linkRewriter;
using nuget::nugetVersionKey;

// A leaf is allowed unless its catalog entry's version is listed.
nuget::leafPredicate refusing(std::set<std::string> versions) {
  return [versions](const Document& d, Document::Value leaf) {
    auto v = nuget::nugetMemberText(d, nuget::nugetCatalogEntry(d, leaf), "version");
    return !v || !versions.contains(*v);
  };
}

nuget::registrationDocument parsed(std::string_view text) {
  auto owned = std::make_shared<const std::string>(text);
  auto doc = decodeNuGetRegistration(*owned, 1 << 20);
  EXPECT_TRUE(doc) << text;
  if (!doc) return {};
  doc->text = owned;
  return std::move(*doc);
}

// No link in these documents is below the upstream's bases.
const linkRewriter kNoLinks("https://up.test", "http://proxy.test");

base::Result<nuget::writtenRegistration> filtered(std::string_view text, const std::set<std::string>& refused) {
  nuget::registration r;
  r.main = parsed(text);
  const nuget::leafPredicate allowed = refusing(refused);
  return nuget::writeNuGetRegistration(r, &allowed, kNoLinks);
}

TEST(NuGetVersionKey, DropsBuildMetadataAndCase) {
  struct {
    std::string_view in, want;
  } cases[] = {{"1.0.0+build.5", "1.0.0"}, {"1.0.0-Beta", "1.0.0-beta"}, {"2.0.0-RC.1+Sha.ABC", "2.0.0-rc.1"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(nugetVersionKey(c.in), c.want) << c.in;
}

#define LEAF(v) R"({"@id":"L)" v R"(","catalogEntry":{"version":")" v R"("}})"

TEST(NuGetRegistrationFilter, LeavesAreCutWithTheirCommasAndCountsAndBoundsFollow) {
  struct Case {
    std::string_view name, in;
    std::set<std::string> refused;
    std::string_view want;
  };
  const Case cases[] = {
      // Page one keeps its middle leaf only; page two loses every leaf and
      // goes. Everything else stays as written, member order included.
      {"pages",
       R"({"count":2,"items":[{"@id":"p1","count":3,"lower":"1.0.0","upper":"1.2.0","items":[)" LEAF("1.0.0") "," LEAF(
           "1.1.0") "," LEAF("1.2.0") R"(]},{"@id":"p2","count":1,"lower":"2.0.0","upper":"2.0.0","items":[)" LEAF("2.0.0") R"(]}]})",
       {"1.0.0", "1.2.0", "2.0.0"},
       R"({"count":1,"items":[{"@id":"p1","count":1,"lower":"1.1.0","upper":"1.1.0","items":[)" LEAF("1.1.0") R"(]}]})"},
      // White space around cut items leaves valid JSON; kept values keep
      // their text (1.0, escapes).
      {"spaced",
       "{ \"items\" : [ " LEAF("1.0.0") " ,\n " LEAF("1.1.0") " , " LEAF("1.2.0") " ], \"w\": 1.0, \"e\": \"\\u00e9\" }",
       {"1.0.0", "1.2.0"},
       "{ \"items\" : [ " LEAF("1.1.0") " ], \"w\": 1.0, \"e\": \"\\u00e9\" ,\"count\":1}"},
      {"all cut, spaced", R"({"count":2,"items":[ )" LEAF("1.0.0") " , " LEAF("1.1.0") R"( ]})", {"1.0.0", "1.1.0"},
       R"({"count":0,"items":[  ]})"},
      // Every leaf withheld: the index stays, empty, with count 0.
      {"emptied index", R"({"count":1,"items":[{"lower":"1.0.0","upper":"1.0.0","items":[)" LEAF("1.0.0") R"(]}]})",
       {"1.0.0"}, R"({"count":0,"items":[]})"},
      // Items that are not objects go; a kept leaf without a version makes
      // its bounds null; a missing count or upper is added.
      {"odd items", R"({"lower":"a","upper":"b","items":[1,"x",{"@id":"n"}]})", {},
       R"({"lower":null,"upper":null,"items":[{"@id":"n"}],"count":1})"},
      {"no upper", R"({"lower":"a","items":[)" LEAF("1.0.0") "," LEAF("2.0.0") "]}", {"1.0.0"},
       R"({"lower":"2.0.0","items":[)" LEAF("2.0.0") R"(],"count":1,"upper":"2.0.0"})"},
      // Bounds before the items, a page without "lower" keeps none.
      {"bounds first", R"({"upper":"9","lower":"0","count":9,"items":[)" LEAF("1.0.0") "," LEAF("2.0.0") "]}", {"2.0.0"},
       R"({"upper":"1.0.0","lower":"1.0.0","count":1,"items":[)" LEAF("1.0.0") "]}"},
      {"no bounds", R"({"items":[)" LEAF("1.0.0") "]}", {}, R"({"items":[)" LEAF("1.0.0") R"(],"count":1})"},
  };
  for (const Case& c : cases) {
    auto got = filtered(c.in, c.refused);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_FALSE(got->withheldLeaf) << c.name;
    EXPECT_EQ(got->text, std::string(c.want) + "\n") << c.name;
    EXPECT_TRUE(bj::parse(got->text).is_object()) << c.name;
  }
}

TEST(NuGetRegistrationFilter, LeafDocumentsAndRepeatedMembers) {
  // A leaf document has no items: the verdict is the leaf's own.
  const std::string_view leaf = R"({"published":"x","catalogEntry":"https://cat/1.0.0.json","version":"1.0.0"})";
  auto refused = filtered(leaf, {"1.0.0"});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->withheldLeaf);
  auto kept = filtered(leaf, {});
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->withheldLeaf);
  EXPECT_EQ(kept->text, std::string(leaf) + "\n");

  // Where a member the filter reads is given twice, a client could read
  // another value than the one judged: refused.
  for (std::string_view doc : {
           R"({"items":[],"items":[)" LEAF("1.0.0") "]}",
           R"({"items":[{"catalogEntry":{"version":"1.0.0"},"catalogEntry":{"version":"2.0.0"}}]})",
           R"({"items":[{"catalogEntry":{"version":"1.0.0","version":"2.0.0"}}]})",
           R"({"items":[{"catalogEntry":{"published":"2000-01-01T00:00:00Z","published":"x"}}]})",
       }) {
    auto got = filtered(doc, {});
    EXPECT_TRUE(!got && base::Is(got.error(), nuget::errNuGetRepeatedMember)) << doc;
  }
}

// An index whose pages were fetched apart: their items take the place of
// the index page's, filtered like inlined ones.
TEST(NuGetRegistrationFilter, FetchedPagesAreWrittenIntoTheIndex) {
  nuget::registration r;
  r.main = parsed(R"({"count":3,"items":[{"@id":"p1","count":2,"lower":"1.0.0","upper":"1.1.0"},)"
                  R"({"@id":"p2","items":null,"count":1,"lower":"2.0.0","upper":"2.0.0"},)"
                  R"({"@id":"p3","count":1,"lower":"3.0.0","upper":"3.0.0"}]})");
  const std::string_view pages[] = {
      R"({"@id":"p1","other":1,"items":[)" LEAF("1.0.0") "," LEAF("1.1.0") "]}",
      R"({"items":[)" LEAF("2.0.0") "]}",
      R"({"items":[)" LEAF("3.0.0") "]}",
  };
  const Document& d = r.main.doc;
  const Document::Value items = nuget::nugetMember(d, Document::Root, "items");
  size_t i = 0;
  for (Document::Value p = items + 1; p < d.Next(items); p = d.Next(p), ++i) {
    nuget::registrationDocument page = parsed(pages[i]);
    const Document::Value list = nuget::nugetMember(page.doc, Document::Root, "items");
    r.pages.push_back({p, std::move(page), list});
  }
  const nuget::leafPredicate allowed = refusing({"1.0.0", "3.0.0"});
  auto got = nuget::writeNuGetRegistration(r, &allowed, kNoLinks);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->text, R"({"count":2,"items":[{"@id":"p1","count":1,"lower":"1.1.0","upper":"1.1.0","items":[)" LEAF(
                           "1.1.0") R"(]},{"@id":"p2","items":[)" LEAF("2.0.0") R"(],"count":1,"lower":"2.0.0","upper":"2.0.0"}]})"
                           "\n");

  std::set<std::string> blocked;
  ASSERT_TRUE(nuget::collectNuGetBlockedVersions(r, allowed, blocked));
  EXPECT_EQ(blocked, (std::set<std::string>{"1.0.0", "3.0.0"}));
}

TEST(NuGetRegistrationFilter, BlockedVersionsAreCollectedByKey) {
  nuget::registration r;
  r.main = parsed(R"({"items":[{"items":[)" LEAF("1.0.0+build.5") "," LEAF("1.1.0-RC") "," LEAF("1.2.0") "]}]}");
  std::set<std::string> blocked;
  ASSERT_TRUE(nuget::collectNuGetBlockedVersions(r, refusing({"1.0.0+build.5", "1.1.0-RC"}), blocked));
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

  // Only the four link keys are rewritten, wherever they are, and a link
  // written with escapes is read as its text; a text catalogEntry stays,
  // and so does every byte around the links.
  nuget::registration r;
  r.main = parsed(R"({"@id":"https://up.test/base/v3/registration5-semver1/a/1.0.0.json",
    "catalogEntry":"https://up.test/base/v3/registration5-semver1/a/cat.json",
    "registration":"https:\/\/up.test\/base\/v3\/registration5-semver1\/a\/index.json",
    "items":[{"parent":"https://up.test/base/v3/registration5-semver1/a/index.json",
              "packageContent":"https://up.test/base/v3-flatcontainer/a/1.0.0/a.1.0.0.nupkg","other":"https://up.test/base/v3-flatcontainer/x"}]})");
  auto got = nuget::writeNuGetRegistration(r, nullptr, links);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->text, R"({"@id":"http://proxy.test/nuget/v3/registration5-semver1/a/1.0.0.json",
    "catalogEntry":"https://up.test/base/v3/registration5-semver1/a/cat.json",
    "registration":"http://proxy.test/nuget/v3/registration5-semver1/a/index.json",
    "items":[{"parent":"http://proxy.test/nuget/v3/registration5-semver1/a/index.json",
              "packageContent":"http://proxy.test/nuget/v3-flatcontainer/a/1.0.0/a.1.0.0.nupkg","other":"https://up.test/base/v3-flatcontainer/x"}]})"
                       "\n");
}

TEST(NuGetDecode, GzipJSONAndTheirFailures) {
  auto gz = gzipBytes(R"({"versions":["1.0.0"]})");
  ASSERT_TRUE(gz);
  auto doc = decodeNuGetMetadata(*gz, 1 << 20);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_TRUE(doc->contains("versions"));
  auto reg = decodeNuGetRegistration(*gz, 1 << 20);
  ASSERT_TRUE(reg) << reg.error().Message();
  ASSERT_TRUE(reg->text);
  EXPECT_EQ(*reg->text, R"({"versions":["1.0.0"]})");

  // Both readers refuse the same bodies.
  auto big = gzipBytes("{\"a\":\"" + std::string(4096, 'x') + "\"}");
  struct Case {
    std::string body;
    int64_t limit;
    std::string_view prefix;
    base::Error is;
  };
  const Case cases[] = {
      {"null", 1 << 20, "", errNuGetEmptyMetadata},
      {"{nope", 1 << 20, "parsing NuGet metadata: ", {}},
      {"[1]", 1 << 20, "parsing NuGet metadata: ", {}},
      {std::string("\x1f\x8b garbage", 10), 1 << 20, "", {}},
      // Decompressed past the limit: refused, whatever the compressed size.
      {*big, 1024, "", errMetadataTooLarge},
  };
  for (const Case& c : cases) {
    auto tree = decodeNuGetMetadata(c.body, c.limit);
    auto text = decodeNuGetRegistration(c.body, c.limit);
    ASSERT_FALSE(tree) << c.body;
    ASSERT_FALSE(text) << c.body;
    for (const base::Error& e : {tree.error(), text.error()}) {
      EXPECT_TRUE(e.Message().starts_with(c.prefix)) << c.body << ": " << e.Message();
      if (c.is) EXPECT_TRUE(base::Is(e, c.is)) << c.body << ": " << e.Message();
    }
  }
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
