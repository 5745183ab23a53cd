/*
 * Tests the registries client on npm records served by an in-process fake registry. packument()
 * builds a record with versions 1.0.0 and 1.2.0, with or without a latest tag, and at() makes a
 * package URL whose repository_url qualifier sends the lookup to the fake; the fixture's client
 * allows loopback so it can reach it. The tests count requests per path to show when a listing is
 * fetched, check how failures and cancellation come back, and show the concurrency cap of
 * BulkLookup. The pure helpers CategorizeLicense and IsOutdated are checked on tables of cases.
 */
#include "enrichment/registries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/time.h"
#include "enrichment/fakes.h"
#include "support/fake_registry.h"

namespace tarnwick::enrichment {
namespace {

// A full packument as the npm registry serves it.
std::string packument(std::string_view name, bool latestTag = true) {
  // Doubled braces are literal JSON braces; {0} is the package name and {1} either the dist-tags
  // member naming 1.2.0 as latest or nothing.
  return fmt::format(R"({{"_id":"{0}","name":"{0}","description":"the {0} package",
    {1}
    "versions":{{
      "1.0.0":{{"name":"{0}","version":"1.0.0","license":"GPL-3.0-only",
               "dist":{{"tarball":"https://registry.example/{0}/-/{0}-1.0.0.tgz","integrity":"sha512-AAAA"}}}},
      "1.2.0":{{"name":"{0}","version":"1.2.0","license":"MIT","homepage":"https://{0}.example",
               "dist":{{"tarball":"https://registry.example/{0}/-/{0}-1.2.0.tgz","integrity":"sha512-BBBB"}}}}}},
    "time":{{"1.0.0":"2024-01-01T00:00:00.000Z","1.2.0":"2024-06-01T00:00:00.000Z"}},
    "maintainers":[{{"name":"alice","email":"alice@example.com"}}]}})",
                     name, latestTag ? R"("dist-tags":{"latest":"1.2.0"},)" : "");
}

// The package URL of an npm package at the fake, as a user writes one
// naming a registry of their own.
std::string at(const testsupport::FakeRegistry& reg, std::string_view name, std::string_view version = {}) {
  return purl::New("npm", "", name, version, {{"repository_url", reg.URL()}}).ToString();
}

class RegistriesTest : public ::testing::Test {
 protected:
  // AllowLoopback is what lets this client reach the fake; TheStrictGuardKeepsLookupsOffLoopback
  // shows a client made without it refusing.
  RegistriesClient client = NewRegistriesClient("enrichment", {.AllowLoopback = true});
  testsupport::FakeRegistry reg;
  base::Context ctx;
};

TEST_F(RegistriesTest, PackageFactsFromTheRecord) {
  reg.Put("/demo", packument("demo"));
  auto got = client.GetPackage(ctx, at(reg, "demo"));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  const PackageInfo& p = **got;
  EXPECT_EQ(p.Ecosystem, "npm");
  EXPECT_EQ(p.Name, "demo");
  EXPECT_EQ(p.LatestVersion, "1.2.0");
  EXPECT_EQ(p.License, "MIT");
  EXPECT_EQ(p.Description, "the demo package");
  EXPECT_EQ(p.RegistryURL, reg.URL()) << "the registry asked is the one reported";
  EXPECT_EQ(p.Source, "registries");
  // Naming its latest version, the record costs no listing.
  EXPECT_EQ(reg.Hits("/demo"), 1);
  EXPECT_EQ(reg.Requests().back().header.Get("User-Agent"), "enrichment");
}

TEST_F(RegistriesTest, WithoutALatestMarkTheListingNamesIt) {
  reg.Put("/demo", packument("demo", false));
  auto got = client.GetPackage(ctx, at(reg, "demo"));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->LatestVersion, "1.2.0");
  // The second hit is the listing that supplies the latest version the record left out.
  EXPECT_EQ(reg.Hits("/demo"), 2);
}

TEST_F(RegistriesTest, AFailingListingLeavesTheLatestEmptyUnlessTheCallerLeft) {
  // Declared before the upstream, so they outlive its handler: the handler
  // is still inside cancelOnListing() when the cancelled client returns.
  std::atomic<int> calls{0};
  std::function<void()> cancelOnListing;
  testsupport::Upstream up;
  // Odd-numbered calls get the record without a latest tag and even-numbered ones, the listings,
  // get a 403; each lookup makes one of each, calls 1 and 2 for the first and 3 and 4 for the
  // second.
  up.Route("GET", "/demo", [&](net::ResponseWriter& w, net::Request& r) {
    if (++calls % 2 == 1) return testing::answerJSON(w, r, 200, packument("demo", false));
    // Empty for the first lookup, so that listing just fails with 403 and the lookup still
    // succeeds with an empty latest version.
    if (cancelOnListing) cancelOnListing();
    testing::answerJSON(w, r, 403, R"({"error":"forbidden"})");
  });
  const std::string p = purl::New("npm", "", "demo", "", {{"repository_url", up.URL()}}).ToString();

  auto got = client.GetPackage(ctx, p);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->LatestVersion, "");
  EXPECT_EQ((*got)->Name, "demo");

  auto [cctx, cancel] = base::WithCancel(ctx);
  // Now the listing request cancels the caller's context before answering, and the lookup reports
  // the cancellation instead of an empty latest version.
  cancelOnListing = cancel;
  auto gone = client.GetPackage(cctx, p);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), base::ErrCanceled)) << gone.error().Message();
}

TEST_F(RegistriesTest, FailuresComeBackAsTheRegistryLayerGivesThem) {
  // The fake has no /nope path, so the lookup ends in the registry layer's not-found error.
  auto missing = client.GetPackage(ctx, at(reg, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), core::ErrNotFound)) << missing.error().Message();

  auto unknownType = client.GetPackage(ctx, "pkg:nosuchtype/x");
  EXPECT_FALSE(unknownType);
  auto noVersion = client.GetVersion(ctx, at(reg, "demo"));
  ASSERT_FALSE(noVersion);
  EXPECT_THAT(noVersion.error().Message(), ::testing::StartsWith("PURL has no version: "));
}

TEST_F(RegistriesTest, TheStrictGuardKeepsLookupsOffLoopback) {
  reg.Put("/demo", packument("demo"));
  // A client made without options refuses the loopback address before sending anything, so the
  // fake sees no request.
  auto got = NewRegistriesClient("enrichment").GetPackage(ctx, at(reg, "demo"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("safehttp: refusing to connect"));
  EXPECT_EQ(reg.Hits("/demo"), 0);
}

TEST_F(RegistriesTest, VersionFacts) {
  reg.Put("/demo", packument("demo"));
  auto got = client.GetVersion(ctx, at(reg, "demo", "1.0.0"));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Number, "1.0.0");
  EXPECT_EQ((*got)->License, "GPL-3.0-only");
  EXPECT_EQ((*got)->Integrity, "sha512-AAAA");
  // The time entry for 1.0.0 becomes PublishedAt; formatted back, its zero fractional seconds are
  // left out.
  EXPECT_EQ(base::FormatRFC3339Nano((*got)->PublishedAt), "2024-01-01T00:00:00Z");
  EXPECT_FALSE((*got)->Yanked);

  auto missing = client.GetVersion(ctx, at(reg, "demo", "9.9.9"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), core::ErrNotFound)) << missing.error().Message();
}

TEST_F(RegistriesTest, BulkLookupHoldsFifteenAtATimeAndOmitsFailures) {
  std::vector<std::string> purls;
  for (int i = 0; i < 40; ++i) {
    // p13 is the one name never put at the fake, so its lookup fails and it is missing from the
    // results.
    std::string name = fmt::format("p{}", i);
    // Every fourth package names no latest version and is listed again.
    if (i != 13) reg.Put("/" + name, packument(name, i % 4 != 0));
    purls.push_back(at(reg, name));
  }
  purls.push_back("pkg:nosuchtype/x");

  // Holding requests before the lookup starts keeps any from finishing early, so the number in
  // flight can climb to the client's limit; the checks below show it reaches 15 and no more.
  reg.Hold();
  std::map<std::string, PackageInfo> got;
  std::thread lookup([&] { got = client.BulkLookup(ctx, purls); });
  EXPECT_TRUE(reg.WaitHeld(15));
  reg.Release();
  lookup.join();

  EXPECT_EQ(reg.MaxInFlight(), 15);
  // 41 inputs less p13 and the unknown type leave 39 results, keyed by the input package URL.
  EXPECT_EQ(got.size(), 39u);
  EXPECT_FALSE(got.contains(at(reg, "p13")));
  EXPECT_FALSE(got.contains("pkg:nosuchtype/x"));
  for (const auto& [key, info] : got) EXPECT_EQ(info.LatestVersion, "1.2.0") << key;
  // One request per package that names its latest, three per one that does not.
  EXPECT_EQ(reg.Hits("/p1"), 1);
  EXPECT_EQ(reg.Hits("/p4"), 3);

  // No input gives an empty map; BulkLookup returns no error at all and leaves failures out of the
  // map.
  EXPECT_TRUE(client.BulkLookup(ctx, {}).empty());
}

TEST(CategorizeLicense, ByTheExpressionsLicences) {
  struct Case {
    std::string_view license;
    LicenseCategory want;
  };
  // Blank or unparseable text and a LicenseRef give unknown; an AND of permissive licences is
  // permissive, and an OR with any copyleft choice counts as copyleft.
  for (const Case& c : std::initializer_list<Case>{
           {"", LicenseUnknown},
           {" \t ", LicenseUnknown},
           {"((", LicenseUnknown},
           {"MIT", LicensePermissive},
           {" Apache-2.0 AND BSD-3-Clause ", LicensePermissive},
           {"GPL-3.0-only", LicenseCopyleft},
           {"MIT OR GPL-2.0-only", LicenseCopyleft},
           {"LicenseRef-proprietary", LicenseUnknown},
       }) {
    EXPECT_EQ(CategorizeLicense(c.license), c.want) << c.license;
  }
}

TEST(IsOutdated, ComparesTrimmedVersions) {
  struct Case {
    std::string_view current, latest;
    bool want;
  };
  // Both sides are trimmed and compared by number per component, so 1.9.0 is older than 1.10.0; an
  // empty side on either end never counts as outdated.
  for (const Case& c : std::initializer_list<Case>{
           {"1.0.0", "1.2.0", true},
           {"1.2.0", "1.2.0", false},
           {"2.0.0", "1.2.0", false},
           {" 1.9.0 ", "1.10.0", true},
           {"", "1.0.0", false},
           {"1.0.0", " ", false},
       }) {
    EXPECT_EQ(IsOutdated(c.current, c.latest), c.want) << c.current << " vs " << c.latest;
  }
}

}  // namespace
}  // namespace tarnwick::enrichment
