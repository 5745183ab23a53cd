/*
 * Tests the vulnerability lookup. detail::vulnerabilityPURL builds a package URL from an
 * ecosystem, name and version, or refuses with a typed error. detail::convertVulnerabilities turns
 * OSV records into results, deriving FixedVersion from the ranges of the entries that match the
 * queried package URL, and severity from CVSS. The record, affected and fixedFor helpers build
 * minimal records and extract just the fixed version. A final test runs the client against an
 * OSVFake server and checks the request it sends.
 */
#include "enrichment/vulnerabilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enrichment/fakes.h"
#include "enrichment/osv/osv.h"

namespace tarnwick::enrichment {
namespace {

using ::testing::HasSubstr;

// Surrounding white space is trimmed from every field, but an unsupported ecosystem is quoted raw,
// escapes included. Only the spellings listed here are accepted: "githubactions" is refused even
// though it is the package URL type. Only the Swift registry name raises
// ErrUnsupportedPackageIdentity, which identityError records.
TEST(VulnerabilityPURL, SupportedEcosystemsAndIdentities) {
  struct Case {
    std::string_view ecosystem, name, version;
    std::string_view want;       // the package URL, or
    std::string_view wantError;  // the error text
    bool identityError = false;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"npm", "lodash", "4.17.20", "pkg:npm/lodash@4.17.20"},
           {"Go", "github.com/foo/bar", "", "pkg:golang/github.com/foo/bar"},
           {"github-actions", "actions/checkout", "v4", "pkg:githubactions/actions/checkout@v4"},
           {"alpine", "curl", "", "pkg:apk/alpine/curl"},
           {"rubygems", "rails", "7.1.0", "pkg:gem/rails@7.1.0"},
           {" npm ", " lodash ", " 1.0.0 ", "pkg:npm/lodash@1.0.0"},
           {"helm", "nginx", "", "", R"(unsupported ecosystem: "helm")"},
           {"githubactions", "actions/checkout", "", "", R"(unsupported ecosystem: "githubactions")"},
           {"gradle", "x", "", "", R"(unsupported ecosystem: "gradle")"},
           {" helm\t", "nginx", "", "", "unsupported ecosystem: \" helm\\t\""},
           {"", "x", "", "", R"(unsupported ecosystem: "")"},
           {"npm", "  ", "", "", "package name is required"},
           {"swift", "apple.swift-argument-parser", "1.0.0", "", "", true},
           {"swift", "github.com/apple/swift-argument-parser", "1.0.0",
            "pkg:swift/github.com/apple/swift-argument-parser@1.0.0"},
       }) {
    auto got = detail::vulnerabilityPURL(c.ecosystem, c.name, c.version);
    const std::string what = fmt::format("{}/{}@{}", c.ecosystem, c.name, c.version);
    // A row with want set expects success. Otherwise it expects failure, and it checks the message
    // only when wantError is given.
    if (!c.want.empty()) {
      ASSERT_TRUE(got) << what << ": " << got.error().Message();
      EXPECT_EQ(got->ToString(), c.want) << what;
      continue;
    }
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(base::Is(got.error(), ErrUnsupportedPackageIdentity), c.identityError) << what;
    if (!c.wantError.empty()) {
      EXPECT_EQ(got.error().Message(), c.wantError) << what;
    }
  }
}

// A Swift registry name gets a message that asks for repository coordinates. A name that cannot be
// split at all gets the generic identity message.
TEST(VulnerabilityPURL, IdentityErrorsNameTheIdentity) {
  auto swift = detail::vulnerabilityPURL("swift", "apple.swift-argument-parser", "");
  ASSERT_FALSE(swift);
  EXPECT_EQ(swift.error().Message(),
            "package identity is not supported for vulnerability lookups: Swift registry package "
            "\"apple.swift-argument-parser\" requires source repository coordinates");
  // A name the ecosystem cannot split at all.
  auto git = detail::vulnerabilityPURL("swift", "no-host", "");
  ASSERT_FALSE(git);
  EXPECT_TRUE(base::Is(git.error(), ErrUnsupportedPackageIdentity)) << git.error().Message();
  EXPECT_EQ(git.error().Message(),
            "package identity is not supported for vulnerability lookups: swift package \"no-host\"");
}

// This is a record with only an ID and its affected entries, enough for the conversion to run.
vulns::Vulnerability record(std::vector<vulns::Affected> affected) {
  vulns::Vulnerability v;
  v.ID = "OSV-1";
  v.Affected = std::move(affected);
  return v;
}

vulns::Affected affected(std::string eco, std::string name, std::vector<vulns::Event> events,
                         std::string type = "SEMVER", std::string purl = {}) {
  // The entry holds the package as ecosystem, name and purl, plus one range of the given type with
  // an empty second field and the events. Its last three members are left empty.
  return {{std::move(eco), std::move(name), std::move(purl)}, {{std::move(type), "", std::move(events)}}, {}, {}, {}};
}

std::string fixedFor(const vulns::Vulnerability& v, std::string_view purl) {
  auto p = purl::Parse(purl);
  // One record converts to one result, and only its FixedVersion is returned.
  return detail::convertVulnerabilities({v}, *p, "osv").at(0).FixedVersion;
}

// An Event's positional fields are introduced, fixed, and last-affected third. In "second window",
// 2.1 falls between introduced 2.0 and fixed 2.5, so 2.5 is returned. A second introduction with
// no fix between moves the window start to 3.0, which leaves 2.0 unaffected. A last-affected of
// 1.4 closes the window, so 1.6 gets no fix.
TEST(FixedVersion, RangeRuleForTheQueriedVersion) {
  using E = vulns::Event;
  struct Case {
    std::string_view what;
    std::vector<vulns::Event> events;
    std::string_view version, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"inside", {E{"0"}, E{"", "2.0.0"}}, "1.5.0", "2.0.0"},
           {"past the fix", {E{"0"}, E{"", "2.0.0"}}, "2.1.0", ""},
           {"a later introduction replaces the earlier one", {E{"1.0"}, E{"3.0"}, E{"", "3.5"}}, "2.0", ""},
           {"second window", {E{"1.0"}, E{"", "1.5"}, E{"2.0"}, E{"", "2.5"}}, "2.1", "2.5"},
           {"before introduction", {E{"1.0"}, E{"", "1.5"}}, "0.9", ""},
           {"past last affected", {E{"0"}, E{"", "", "1.4"}, E{"", "2.0"}}, "1.6", ""},
       }) {
    auto v = record({affected("npm", "demo", c.events)});
    EXPECT_EQ(fixedFor(v, fmt::format("pkg:npm/demo@{}", c.version)), c.want) << c.what;
  }
  // Ranges of other kinds (commits) never answer for a version...
  auto git = record({affected("npm", "demo", {E{"0"}, E{"", "abc123"}}, "GIT")});
  // A GIT range never answers for a version, so the result is empty.
  EXPECT_EQ(fixedFor(git, "pkg:npm/demo@1.0.0"), "");
  // ...but without a version the first fixed event of any range is the answer.
  EXPECT_EQ(fixedFor(git, "pkg:npm/demo"), "abc123");
}

// The ecosystem comparison ignores case, but the name comparison does not. Apk accepts a namespace
// or none, and a Maven group:artifact meets namespace/name. An entry's own purl outranks its
// ecosystem and name. A match shows as the window's fix 9.9.9, and a miss as an empty string.
TEST(FixedVersion, PackageMatchCandidates) {
  using E = vulns::Event;
  const std::vector<vulns::Event> window = {E{"0"}, E{"", "9.9.9"}};
  struct Case {
    std::string_view what;
    vulns::Affected entry;
    std::string_view purl;
    bool matches;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"OSV name of the type", affected("Go", "github.com/a/b", window), "pkg:golang/github.com/a/b@1.0.0", true},
           {"ecosystem letter case", affected("NPM", "demo", window), "pkg:npm/demo@1.0.0", true},
           {"reverse-mapped name", affected("alpine", "curl", window), "pkg:apk/curl@1.0.0", true},
           {"bare name for apk", affected("Alpine", "curl", window), "pkg:apk/alpine/curl@1.0.0", true},
           {"rubygems alias", affected("RubyGems", "rails", window), "pkg:gem/rails@1.0.0", true},
           {"maven group:artifact", affected("Maven", "org.x:lib", window), "pkg:maven/org.x/lib@1.0.0", true},
           {"name case counts", affected("npm", "Demo", window), "pkg:npm/demo@1.0.0", false},
           {"other ecosystem", affected("PyPI", "demo", window), "pkg:npm/demo@1.0.0", false},
           {"own purl of another type wins over ecosystem and name",
            affected("npm", "demo", window, "SEMVER", "pkg:pypi/demo"), "pkg:npm/demo@1.0.0", false},
           {"own purl of the same package", affected("Whatever", "x", window, "SEMVER", "pkg:npm/demo"),
            "pkg:npm/demo@1.0.0", true},
       }) {
    EXPECT_EQ(fixedFor(record({c.entry}), c.purl), c.matches ? "9.9.9" : "") << c.what;
  }
}

TEST(ConvertVulnerabilities, SumsUpEachRecord) {
  vulns::Vulnerability v;
  v.ID = "GHSA-1";
  v.Summary = "s";
  v.Details = "d";
  v.Aliases = {"CVE-1"};
  // The reference with an empty URL is dropped, and the others keep their order.
  v.References = {{"WEB", "https://a"}, {"WEB", ""}, {"ADVISORY", "https://b"}};
  v.Severity = {{"CVSS_V3", "CVSS:3.0/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H"}};
  vulns::Vulnerability bare;
  bare.ID = "GHSA-2";
  auto p = purl::Parse("pkg:npm/demo@1.0.0");
  auto got = detail::convertVulnerabilities({v, bare}, *p, "osv");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Severity, "critical");
  // The CVSS_V3 vector scores 9.8, which gives the "critical" label. The version comes from the
  // vector's prefix.
  EXPECT_DOUBLE_EQ(got[0].CVSSScore, 9.8);
  EXPECT_EQ(got[0].CVSSVersion, "3.0");
  EXPECT_EQ(got[0].CVSSVector, "CVSS:3.0/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H");
  EXPECT_EQ(got[0].References, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_EQ(got[0].Aliases, std::vector<std::string>{"CVE-1"});
  EXPECT_EQ(got[0].Source, "osv");
  // The record with no severity entries still yields a result, labelled "unknown" with zeroed CVSS
  // fields.
  EXPECT_EQ(got[1].Severity, "unknown");
  EXPECT_EQ(got[1].CVSSScore, 0);
  EXPECT_EQ(got[1].CVSSVersion, "");
  EXPECT_EQ(got[1].CVSSVector, "");
}

TEST(VulnerabilityClient, ChecksThroughTheOSVAPI) {
  testing::OSVFake fake;
  fake.Add(R"({"id":"GHSA-ga","modified":"2024-01-01T00:00:00Z",
    "affected":[{"package":{"ecosystem":"GitHub Actions","name":"tj-actions/changed-files"},
                 "ranges":[{"type":"ECOSYSTEM","events":[{"introduced":"0"},{"fixed":"46.0.1"}]}]}]})");
  auto client = NewVulnerabilityClient(
      {WithVulnerabilitySource(osv::New({osv::WithUserAgent("enrichment"), osv::WithBaseURL(fake.BaseURL())}))});
  auto got = client.Check(base::Context(), "github-actions", "tj-actions/changed-files", "45.0.0");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].FixedVersion, "46.0.1");
  // The ecosystem "github-actions" is sent to OSV as "GitHub Actions", in a body that has the
  // version first and then the package.
  EXPECT_EQ(fake.up.Requests().back().body,
            R"({"version":"45.0.0","package":{"ecosystem":"GitHub Actions","name":"tj-actions/changed-files"}})");

  // The source's failure comes back as it is.
  auto down = NewVulnerabilityClient({WithVulnerabilitySource(osv::New({osv::WithBaseURL(fake.up.URL() + "/nowhere")}))});
  auto failed = down.Check(base::Context(), "npm", "demo", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "query failed with status 404: 404 page not found\n");
}

}  // namespace
}  // namespace tarnwick::enrichment
