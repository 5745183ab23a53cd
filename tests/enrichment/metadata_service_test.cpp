/*
 * Tests the metadata service client against an in-process fake: BulkLookup splits package URLs
 * into batches posted one after another and merges the records the service knows into one map. It
 * fails as a whole when any batch fails or an answer cannot be decoded. The fixture's client()
 * points each new client at the fake's base URL, and the fake keeps every request in fake.up, so
 * tests read back targets, bodies and headers afterwards. Setting fake.hook lets a test answer
 * instead of the fake; returning false hands the request back to the fake's normal answer.
 * DecodeBulkLookupResponse is also tested on its own, on a JSON array of whole, partial and
 * ill-typed records.
 */
#include "enrichment/metadata_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enrichment/fakes.h"

namespace tarnwick::enrichment {
namespace {

using testing::answerJSON;
using ::testing::StartsWith;

class MetadataServiceTest : public ::testing::Test {
 protected:
  // The defaults send an empty From and key and batch size 0, which the first test shows ending up
  // as batches of 100.
  MetadataServiceClient client(std::string from = {}, std::string key = {}, int batch = 0) {
    auto c = NewMetadataServiceClient("enrichment", std::move(from), std::move(key), batch,
                                      {.BaseURL = fake.BaseURL() + "/"});
    EXPECT_TRUE(c);
    return *c;
  }
  testing::MetadataServiceFake fake;
  base::Context ctx;
};

TEST_F(MetadataServiceTest, SendsBatchesOfAHundredOneAfterAnother) {
  std::vector<std::string> purls;
  // With the default batch size, 250 URLs go out as 100, 100 and 50; p7 falls in the first batch
  // and p240 in the third, so the two results show records from different batches merged.
  for (int i = 0; i < 250; ++i) purls.push_back(fmt::format("pkg:npm/p{}", i));
  fake.Put("pkg:npm/p7", R"({"purl":"pkg:npm/p7","name":"p7","ecosystem":"npm"})");
  fake.Put("pkg:npm/p240", R"({"purl":"pkg:npm/p240","name":"p240","ecosystem":"npm"})");
  auto got = client().BulkLookup(ctx, purls);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("pkg:npm/p240").Name, "p240");

  std::vector<size_t> sizes;
  for (const auto& r : fake.up.Requests()) {
    EXPECT_EQ(r.target, "/api/v1/packages/bulk_lookup");
    auto body = boost::json::parse(r.body).as_object();
    EXPECT_EQ(body.size(), 1u) << "only \"purls\" is sent";
    sizes.push_back(body.at("purls").as_array().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));

  // Any failing batch fails the lookup, whatever earlier batches gave.
  int calls = 0;
  // Returning false for calls 1 and 2 lets the fake answer those batches normally; only the third
  // batch, the one holding p240, gets the 500, and the lookup returns the error with no map even
  // though p7 was already found.
  fake.hook = [&](net::ResponseWriter& w, net::Request& r) {
    if (++calls < 3) return false;
    answerJSON(w, r, 500, R"({"error":"Internal Server Error"})");
    return true;
  };
  auto failed = client().BulkLookup(ctx, purls);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), R"(bulk lookup failed with status 500: {"error":"Internal Server Error"})");
}

TEST_F(MetadataServiceTest, BatchSizeAndHeaders) {
  std::vector<std::string> purls = {"pkg:npm/a", "pkg:npm/b", "pkg:npm/c"};
  // Batch size 2 splits the three URLs into a batch of two and a batch of one, hence two requests.
  ASSERT_TRUE(client("ops@example.com", "s3cret", 2).BulkLookup(ctx, purls));
  auto sent = fake.up.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header.Get("User-Agent"), "enrichment");
  EXPECT_EQ(sent[0].header.Get("From"), "ops@example.com");
  EXPECT_EQ(sent[0].header.Get("Authorization"), "Bearer s3cret");

  // Unset, the headers are not sent at all; a batch size out of range is 100.
  ASSERT_TRUE(client({}, {}, 500).BulkLookup(ctx, purls));
  // One request for all three URLs brings the total to three, and sent[2] is that request.
  sent = fake.up.Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[2].header.Has("From"));
  EXPECT_FALSE(sent[2].header.Has("Authorization"));

  // Nothing to ask: no request.
  auto none = client().BulkLookup(ctx, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fake.up.Requests().size(), 3u);

  // With every argument empty, creation fails and gives no client.
  EXPECT_FALSE(NewMetadataServiceClient("", "", "", 0));
}

// The body would decode to a record, yet under a text/html content type the lookup succeeds with
// an empty map, so the content type is checked before any decoding.
TEST_F(MetadataServiceTest, AnswersOfAnotherTypeHoldNoRecords) {
  fake.hook = [](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(R"([{"purl":"pkg:npm/a","name":"a"}])");
    return true;
  };
  auto got = client().BulkLookup(ctx, std::vector<std::string>{"pkg:npm/a"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST_F(MetadataServiceTest, HostileAnswersEndInErrors) {
  struct Case {
    std::string_view what, body, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"malformed", R"([{"purl":)", "decoding response: "},
           {"an object instead of the list", R"({"purl":"pkg:npm/a"})", "decoding response: "},
       }) {
    // The hook captures c by reference and is replaced on each pass, so each client call sees that
    // case's body.
    fake.hook = [&](net::ResponseWriter& w, net::Request& r) {
      answerJSON(w, r, 200, std::string(c.body));
      return true;
    };
    auto got = client().BulkLookup(ctx, std::vector<std::string>{"pkg:npm/a"});
    ASSERT_FALSE(got) << c.what;
    EXPECT_THAT(got.error().Message(), StartsWith(std::string(c.want))) << c.what;
  }
}

// Of the seven array entries, the four with a purl string become records keyed by it; the entry
// without a purl and the bare 17 and null are dropped. Members of the wrong type leave their field
// empty or zero instead of failing the decode.
TEST(DecodeBulkLookupResponse, ConvertsTheServiceRecords) {
  auto got = DecodeBulkLookupResponse(R"([
    {"purl": "pkg:npm/left-pad", "ecosystem": "npm", "name": "left-pad", "latest_release_number": "1.3.0",
     "normalized_licenses": ["WTFPL"], "licenses": "wtfpl", "description": "pads", "homepage": "https://h",
     "repository_url": "https://github.com/left-pad/left-pad", "downloads": 12345678901, "downloads_period": "last-month",
     "dependent_packages_count": 42, "dependent_repos_count": 7, "funding_links": ["https://f", null, ""],
     "advisories": [{"title": "t", "severity": "HIGH", "cvss_score": 7.5, "url": "https://adv",
                     "identifiers": [null, "", "GHSA-x"]}],
     "maintainers": [{"login": "l", "name": "n", "email": "e", "html_url": "https://u", "role": "owner", "uuid": "x"}],
     "repo_metadata": {"fork": true, "source_name": "stevemao/left-pad",
                       "host": {"name": "GitHub", "kind": "github", "url": "https://github.com"},
                       "metadata": {"files": {"changelog": "CHANGELOG.md"}}}},
    {"purl": "pkg:pypi/empty", "ecosystem": "pypi", "normalized_licenses": [], "licenses": null,
     "advisories": [], "repo_metadata": {"fork": true}},
    {"purl": "pkg:cargo/notfork", "ecosystem": "no-such-registry", "normalized_licenses": null, "licenses": "MIT",
     "repo_metadata": {"fork": false, "source_name": "a/b", "metadata": {"files": "CHANGELOG"}}},
    {"purl": "pkg:gem/odd", "name": 7, "downloads": "many", "funding_links": "x", "advisories": {"a": 1},
     "maintainers": [1, "x"], "repo_metadata": {"fork": "true", "source_name": "a/b", "host": "github"}},
    {"name": "no purl"}, 17, null
  ])");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 4u);

  const PackageInfo& full = got->at("pkg:npm/left-pad");
  EXPECT_EQ(full.Ecosystem, "npm");
  EXPECT_EQ(full.Name, "left-pad");
  EXPECT_EQ(full.LatestVersion, "1.3.0");
  // The first normalized licence wins over the free licences text, which here is in lower case.
  EXPECT_EQ(full.License, "WTFPL");
  EXPECT_EQ(full.Description, "pads");
  EXPECT_EQ(full.Homepage, "https://h");
  EXPECT_EQ(full.Repository, "https://github.com/left-pad/left-pad");
  EXPECT_EQ(full.ChangelogFilename, "CHANGELOG.md");
  EXPECT_EQ(full.Source, "metadata_service");
  // 12345678901 is more than a 32-bit integer holds, so Downloads keeps the full count.
  EXPECT_EQ(full.Downloads, 12345678901);
  EXPECT_EQ(full.DownloadsPeriod, "last-month");
  EXPECT_EQ(full.DependentPackagesCount, 42);
  EXPECT_EQ(full.DependentReposCount, 7);
  // The null and empty funding links are dropped, as are the null and empty advisory identifiers
  // below.
  EXPECT_EQ(full.FundingLinks, std::vector<std::string>{"https://f"});
  EXPECT_EQ(full.Advisories, (std::vector<Advisory>{{"t", "HIGH", 7.5f, "https://adv", {"GHSA-x"}}}));
  EXPECT_EQ(full.Maintainers, (std::vector<Maintainer>{{"l", "n", "e", "https://u", "owner"}}));
  // A fork with a source name gives a parent marked declared_fork, carrying the host's name, kind
  // and URL.
  EXPECT_EQ(full.RepositoryParent,
            (RepositoryParent{"stevemao/left-pad", "declared_fork", "GitHub", "github", "https://github.com"}));

  const PackageInfo& empty = got->at("pkg:pypi/empty");
  EXPECT_EQ(empty.License, "");
  EXPECT_TRUE(empty.Advisories.empty());
  EXPECT_FALSE(empty.RepositoryParent) << "a fork without a source name has no parent";

  // The record is kept though its ecosystem is unknown; files given as a string instead of an
  // object yield no changelog name, and fork false yields no parent despite a source name.
  const PackageInfo& notFork = got->at("pkg:cargo/notfork");
  EXPECT_EQ(notFork.License, "MIT") << "a null normalized list falls back to the licence text";
  EXPECT_EQ(notFork.ChangelogFilename, "");
  EXPECT_FALSE(notFork.RepositoryParent);

  // Every member here has the wrong JSON type, fork given as the string "true" included, and each
  // leaves its field empty.
  const PackageInfo& odd = got->at("pkg:gem/odd");
  EXPECT_EQ(odd.Name, "");
  EXPECT_EQ(odd.Downloads, 0);
  EXPECT_TRUE(odd.FundingLinks.empty());
  EXPECT_TRUE(odd.Advisories.empty());
  EXPECT_TRUE(odd.Maintainers.empty());
  EXPECT_FALSE(odd.RepositoryParent);
}

// The request names pkg:npm/Left-Pad but the result is keyed by the purl the service returns, and
// pkg:npm/unknown, absent from the fake, has no entry. RegistryURL comes from core::DefaultURL for
// the record's ecosystem and is empty for an unknown one.
TEST_F(MetadataServiceTest, RecordsAreKeyedByTheServicePURLWithTheirRegistry) {
  fake.Put("pkg:npm/Left-Pad", R"({"purl":"pkg:npm/left-pad","name":"left-pad","ecosystem":"npm"})");
  fake.Put("pkg:x/y", R"({"purl":"pkg:x/y","name":"y","ecosystem":"no-such-registry"})");
  auto got = client().BulkLookup(ctx, std::vector<std::string>{"pkg:npm/Left-Pad", "pkg:npm/unknown", "pkg:x/y"});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  ASSERT_TRUE(got->contains("pkg:npm/left-pad"));
  EXPECT_EQ(got->at("pkg:npm/left-pad").RegistryURL, core::DefaultURL("npm"));
  // Keeps the previous check from passing merely because DefaultURL gave an empty string.
  EXPECT_FALSE(got->at("pkg:npm/left-pad").RegistryURL.empty());
  EXPECT_EQ(got->at("pkg:x/y").RegistryURL, "");
}

}  // namespace
}  // namespace tarnwick::enrichment
