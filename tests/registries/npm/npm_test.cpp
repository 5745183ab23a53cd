/*
 * Checks the npm Registry against a fake server that serves the npm fixture packuments and records
 * each request. The tests cover several areas. FetchPackage picks one version's fields through the
 * dist-tags latest tag, whichever order the tags and versions members arrive in. FetchVersions and
 * FetchVersion decode versions, their times, hashes and npm-specific metadata. FetchDependencies
 * groups entries by kind. Malformed or oversized documents must fail with exact messages. The
 * client is shared between the fixture and the registry, so a test can lower its size cap or hand
 * it to the package-URL lookup and reach the same fake.
 */
#include "registries/npm/npm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/time.h"
#include "registries/core/lookup.h"
#include "support/fake_registry.h"

namespace tarnwick::npm {
namespace {

using testing::ElementsAre;

// The client is held apart from the registry so that FetchVersionFromPURL can be given the same
// client and so that changing MaxStreamSize later affects the registry's own requests.
struct NpmFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/npm")};
  std::shared_ptr<client::Client> c = testsupport::NoWaitClient();
  Registry npm{reg.URL(), c};
};

// Serialises a metadata value to compact JSON so it can be compared as text. boost::json objects
// keep insertion order, so the expected strings also check member order.
std::string json(const boost::json::value& v) { return boost::json::serialize(v); }

TEST(FetchPackage, ReadsTheLatestVersionAndTheHeader) {
  NpmFixture f;
  auto got = f.npm.FetchPackage({}, "left-pad");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "left-pad");
  EXPECT_EQ(p.Description, "String left pad");
  EXPECT_EQ(p.Homepage, "https://pad.example/") << "the first of a list";
  EXPECT_EQ(p.Repository, "https://github.com/stevemao/left-pad") << "the version's repository first";
  EXPECT_EQ(p.Licenses, "WTFPL");
  EXPECT_THAT(p.Keywords, ElementsAre("leftpad", "pad"));
  EXPECT_EQ(p.Namespace, "");
  EXPECT_EQ(p.LatestVersion, "1.3.0");
  EXPECT_EQ(json(p.Metadata.at("dist-tags")), R"({"latest":"1.3.0","next":"2.0.0-rc.1"})");
  EXPECT_TRUE(p.Metadata.at("funding").is_array());
  EXPECT_THAT(p.FundingLinks,
              ElementsAre("https://github.com/sponsors/stevemao", "https://opencollective.example/pad"));
  ASSERT_EQ(p.Maintainers.size(), 2u);
  // The maintainer's UUID and Login both carry the registry user name.
  EXPECT_EQ(p.Maintainers[0], (core::Maintainer{.UUID = "stevemao", .Login = "stevemao", .Email = "steve@example.org"}));
}

TEST(FetchPackage, ScopedNameWithTagsAfterVersions) {
  NpmFixture f;
  auto got = f.npm.FetchPackage({}, "@tarn/streams");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  ASSERT_EQ(f.reg.Requests().size(), 1u);
  // The scope's slash is sent percent-encoded as %2F while the @ stays literal, in a single
  // request.
  EXPECT_EQ(f.reg.Requests()[0].target, "/@tarn%2Fstreams");
  // Namespace is the scope without its leading @.
  EXPECT_EQ(p.Namespace, "tarn");
  EXPECT_EQ(p.LatestVersion, "1.0.0");
  // Tags came last, so the versions were kept raw and the latest read after.
  EXPECT_EQ(p.Description, "Streams for tarn");
  EXPECT_EQ(p.Licenses, "MIT AND Apache-2.0");
  EXPECT_THAT(p.Keywords, ElementsAre("stream"));
  EXPECT_EQ(p.Repository, "https://gitlab.com/tarn/streams") << "an empty \"url\" falls back to \"git\"";
  EXPECT_EQ(p.Homepage, "https://tarn.example/streams");
  EXPECT_THAT(p.FundingLinks, ElementsAre("https://tarn.example/fund"));
}

// Rows give the document and the expected Description, Licenses and LatestVersion. Without a
// latest tag, the last stored version supplies description and license, but LatestVersion stays
// empty. A latest tag naming a version that is not stored leaves the top-level description and no
// license, while LatestVersion still echoes the tag.
TEST(FetchPackage, WithoutALatestTag) {
  NpmFixture f;
  struct Case {
    std::string_view what, doc, description, license, latest;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"no tag: the last version stored stands in",
            R"({"_id":"x","description":"top","dist-tags":{"next":"2.0.0"},"versions":{
               "1.0.0":{"description":"one","license":"MIT"},"2.0.0":{"description":"two","license":"ISC"}}})",
            "two", "ISC", ""},
           {"tags after versions, no latest",
            R"({"_id":"x","description":"top","versions":{
               "1.0.0":{"description":"one","license":"MIT"},"2.0.0":{"description":"two","license":"ISC"}},
               "dist-tags":{}})",
            "two", "ISC", ""},
           {"a latest tag naming no stored version decodes nothing",
            R"({"_id":"x","description":"top","versions":{"1.0.0":{"description":"one","license":"MIT"}},
               "dist-tags":{"latest":"3.0.0"}})",
            "top", "", "3.0.0"},
           {"no versions at all", R"({"_id":"x","description":"top","versions":null})", "top", "", ""},
       }) {
    f.reg.Put("/x", std::string(c.doc));
    auto got = f.npm.FetchPackage({}, "x");
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ((*got)->Description, c.description) << c.what;
    EXPECT_EQ((*got)->Licenses, c.license) << c.what;
    EXPECT_EQ((*got)->LatestVersion, c.latest) << c.what;
  }
}

// The four versions come back in document order, with the prerelease last, and each row of want
// lines up by index.
TEST(FetchVersions, EveryVersionInDocumentOrder) {
  NpmFixture f;
  auto got = f.npm.FetchVersions({}, "left-pad");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 4u);
  const auto& vs = *got;
  EXPECT_EQ(vs[0].Number, "1.0.0");
  EXPECT_EQ(vs[1].Number, "1.1.0");
  EXPECT_EQ(vs[2].Number, "1.3.0");
  EXPECT_EQ(vs[3].Number, "2.0.0-rc.1");

  struct Case {
    std::string_view integrity, status, deprecated, licenses, published;
  };
  // The first version is not deprecated; the second has deprecated true, stored in metadata as the
  // text "true"; the third has a message string. All of these deprecated values give the status
  // deprecated. The fourth has no time, hash or license, so every field is empty.
  const Case want[] = {
      {"sha1-aabbccddeeff00112233445566778899aabbccdd", "", "", "WTFPL", "2014-03-21T01:46:14.013Z"},
      {"sha512-bWlkZGxl", "deprecated", "true", "MIT", "2016-03-23T17:36:29Z"},
      {"sha512-c2hhNTEy", "deprecated", "use String.prototype.padStart()", "WTFPL", "2018-04-08T23:45:07.123456789Z"},
      {"", "", "", "", ""},
  };
  for (size_t i = 0; i < vs.size(); ++i) {
    SCOPED_TRACE(vs[i].Number);
    EXPECT_EQ(vs[i].Integrity, want[i].integrity);
    EXPECT_EQ(vs[i].Status, want[i].status);
    EXPECT_EQ(vs[i].Metadata.at("deprecated").as_string(), want[i].deprecated);
    EXPECT_EQ(vs[i].Licenses, want[i].licenses);
    // A zero time is mapped to an empty string so that rows without a publish time can be compared
    // too; nanosecond precision survives formatting.
    EXPECT_EQ(vs[i].PublishedAt.IsZero() ? "" : base::FormatRFC3339Nano(vs[i].PublishedAt), want[i].published);
    // No version in this listing gets artifacts.
    EXPECT_TRUE(vs[i].Artifacts.empty());
  }

  // The third version exposes the tarball, engines, publishing user and npm attestation, signature
  // and content-policy data, each kept as the raw JSON value.
  const core::Metadata& m = vs[2].Metadata;
  EXPECT_EQ(m.at("tarball").as_string(), "https://registry.example/left-pad/-/left-pad-1.3.0.tgz");
  EXPECT_EQ(json(m.at("engines")), R"({"node":">=0.10"})");
  EXPECT_EQ(json(m.at("_npmUser")), R"({"name":"stevemao","email":"steve@example.org"})");
  EXPECT_EQ(json(m.at("npm:contentPolicy")), R"({"class":"trusted"})");
  EXPECT_EQ(json(m.at("npm:attestations")),
            R"({"url":"https://registry.example/-/npm/v1/attestations/left-pad@1.3.0","provenance":{"predicateType":"https://slsa.dev/provenance/v1"}})");
  EXPECT_EQ(json(m.at("npm:signatures")), R"([{"sig":"MEUCIQ","keyid":"SHA256:key"}])");
  EXPECT_EQ(m.at("dist").at("integrity").as_string(), "sha512-c2hhNTEy");
  // Versions lacking attestations or a content policy still get those keys, holding null, so at()
  // finds them.
  EXPECT_TRUE(vs[0].Metadata.at("npm:attestations").is_null());
  EXPECT_TRUE(vs[0].Metadata.at("npm:contentPolicy").is_null());
}

// Times are applied to all three versions even though the time member follows versions in the
// fixture. The abbreviated variant lacks times, so the test fails if the client accepts that
// variant.
TEST(FetchVersions, TimesAfterVersionsStillApply) {
  NpmFixture f;
  // Installers get an abbreviated packument without times; the client must
  // ask for, and get, the full one.
  f.reg.PutVariant("/@tarn/streams", "application/vnd.npm.install-v1+json",
                   R"({"name":"@tarn/streams","versions":{"1.0.0":{}}})");
  auto got = f.npm.FetchVersions({}, "@tarn/streams");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  for (const core::Version& v : *got) EXPECT_FALSE(v.PublishedAt.IsZero()) << v.Number;
  // A half second formats as .5, with trailing zeros trimmed.
  EXPECT_EQ(base::FormatRFC3339Nano((*got)[1].PublishedAt), "2021-06-01T12:00:00.5Z");
}

TEST(FetchVersion, DecodesOnlyTheWantedVersion) {
  NpmFixture f;
  auto got = f.npm.FetchVersion({}, "left-pad", "1.1.0");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Number, "1.1.0");
  EXPECT_EQ(got->Status, "deprecated");
  EXPECT_EQ(base::FormatRFC3339(got->PublishedAt), "2016-03-23T17:36:29Z");

  // An unknown version fails with ErrNotFound and a message naming the package and the version.
  auto missing = f.npm.FetchVersion({}, "left-pad", "9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), core::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "npm: package left-pad version 9.9.9 not found");

  // A lookup by package URL asks for the one version, in one request.
  const size_t before = f.reg.Requests().size();
  // %40 is the encoded @ of the scope, and the repository_url qualifier points the lookup at the
  // fake instead of a public registry.
  auto byPURL = core::FetchVersionFromPURL({}, "pkg:npm/%40tarn/streams@1.0.0?repository_url=" + f.reg.URL(), f.c);
  ASSERT_TRUE(byPURL) << byPURL.error().Message();
  EXPECT_EQ(byPURL->Integrity, "sha512-MTAw");
  EXPECT_EQ(base::FormatRFC3339Nano(byPURL->PublishedAt), "2021-06-01T12:00:00.5Z");
  // Exactly one more request shows the lookup fetched a single document and made no separate
  // listing call.
  EXPECT_EQ(f.reg.Requests().size(), before + 1);

  // Only the wanted version is decoded: a broken neighbour does not matter
  // to a lookup of one version, as it does to a listing.
  f.reg.Put("/mixed", R"({"versions":{"1.0.0":{"deprecated":3},"2.0.0":{"license":"MIT"}}})");
  auto one = core::FetchVersionFromPURL({}, "pkg:npm/mixed@2.0.0?repository_url=" + f.reg.URL(), f.c);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->Licenses, "MIT");
  // The same document fails as a listing because every version is decoded there.
  EXPECT_FALSE(f.npm.FetchVersions({}, "mixed"));
}

TEST(FetchDependencies, GroupsInOrder) {
  NpmFixture f;
  auto got = f.npm.FetchDependencies({}, "left-pad", "1.3.0");
  ASSERT_TRUE(got) << got.error().Message();
  // Runtime dependencies come first, then development, then optional; only the optional group has
  // the optional flag set.
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"b", "~2.1.0", "runtime", false},
                                core::Dependency{"c", "1.x", "runtime", false},
                                core::Dependency{"tap", "*", "development", false},
                                core::Dependency{"fsevents", "^2", "optional", true}));
  // Dependencies of an unknown version fail with the same not-found wording as FetchVersion.
  auto missing = f.npm.FetchDependencies({}, "left-pad", "0.0.1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "npm: package left-pad version 0.0.1 not found");

  auto maint = f.npm.FetchMaintainers({}, "@tarn/streams");
  ASSERT_TRUE(maint);
  EXPECT_THAT(*maint, ElementsAre(core::Maintainer{.UUID = "tarn", .Login = "tarn", .Email = "ops@tarn.example"}));
}

// Every malformed packument is fetched through FetchVersions. Shape errors carry an npm packument
// prefix, while type errors name the JSON member and the expected type.
TEST(Packument, MalformedDocumentsFail) {
  NpmFixture f;
  struct Case {
    std::string_view what, doc, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"not an object", "[1,2]", R"(npm packument: expected "{", got [)"},
           {"a text", R"("x")", R"(npm packument: expected "{", got x)"},
           {"versions a list", R"({"versions":[]})", "npm packument: versions is not an object"},
           {"time not text", R"({"versions":{},"time":{"1.0.0":5}})",
            R"(json: cannot decode number into a value of "time" of type string)"},
           {"maintainer not an object", R"({"maintainers":["bob"],"versions":{}})",
            R"(json: cannot decode string into an element of "maintainers" of type object)"},
           {"deprecated a number", R"({"versions":{"1.0.0":{"deprecated":3}}})",
            R"(json: cannot decode 3 into field "deprecated" of type bool or string)"},
           {"trailing document", R"({"versions":{}} {"x":1})", "unexpected data after JSON document"},
           {"cut short", R"({"_id":"x","versions":{"1.0.0":{)", "unexpected EOF"},
       }) {
    f.reg.Put("/bad", std::string(c.doc));
    auto got = f.npm.FetchVersions({}, "bad");
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.want) << c.what;
  }

  // Members nobody asked for are skipped, however they nest.
  f.reg.Put("/ok", R"({"readme":"}{][","users":{"a":[{"b":"}"}]},"versions":{"1.0.0":{"x":{"y":[]}}},"_id":"ok"})");
  auto ok = f.npm.FetchVersions({}, "ok");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 1u);

  // An empty versions object, a null and an absent member all give an empty list, not an error.
  for (std::string_view empty : {R"({"versions":{}})", R"({"versions":null})", R"({})"}) {
    f.reg.Put("/empty", std::string(empty));
    auto none = f.npm.FetchVersions({}, "empty");
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }

  // The client is shared with the registry, so a 64-byte cap applies to its next fetch; the
  // left-pad document is longer and fails with ErrResponseTooLarge.
  f.c->MaxStreamSize = 64;
  auto big = f.npm.FetchVersions({}, "left-pad");
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), core::ErrResponseTooLarge)) << big.error().Message();
}

TEST(URLs, Builders) {
  // A null client is enough here because the builders only format strings.
  Registry r("https://npm.internal.example/", nullptr);
  const core::URLBuilder& u = r.URLs();
  // Registry pages always point at the public npm site, whatever the configured base.
  EXPECT_EQ(u.Registry("@tarn/streams", ""), "https://www.npmjs.com/package/@tarn/streams");
  EXPECT_EQ(u.Registry("left-pad", "1.3.0"), "https://www.npmjs.com/package/left-pad/v/1.3.0");
  EXPECT_EQ(u.Documentation("left-pad", "1.3.0"), u.Registry("left-pad", "1.3.0"));
  // Downloads use the configured base; the tarball file name drops the scope (streams-1.0.0.tgz),
  // and with no version there is no address.
  EXPECT_EQ(u.Download("@tarn/streams", "1.0.0"), "https://npm.internal.example/@tarn/streams/-/streams-1.0.0.tgz");
  EXPECT_EQ(u.Download("left-pad", ""), "");
  // The PURL encodes the scope's @ as %40; an empty version drops the @version part.
  EXPECT_EQ(u.PURL("@tarn/streams", "1.0.0"), "pkg:npm/%40tarn/streams@1.0.0");
  EXPECT_EQ(u.PURL("left-pad", ""), "pkg:npm/left-pad");
}

}  // namespace
}  // namespace tarnwick::npm
