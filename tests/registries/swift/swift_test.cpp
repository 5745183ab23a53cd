/*
 * Tests the Swift package registry client: identity checks and URL building, base-URL validation,
 * release lists spread over pages and joined through Link headers, the choice of the latest
 * version, release documents with checksums and times, listing errors and the Content-Version
 * check. Two fakes back the tests. Paged uses a SwiftRegistry helper that spreads five releases
 * over three list pages, and Written uses a FakeRegistry whose answers each test writes by hand.
 * Bad identities, bad base URLs and unsupported operations must fail before any request, which the
 * tests confirm through the fake's request log. FetchVersions reads the list pages and then each
 * release document, and FetchPackage's description comes from the latest release's document.
 */
#include "registries/swift/swift.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/time.h"
#include "registries/core/registry.h"
#include "support/fake_registry.h"
#include "support/swift_registry.h"

namespace tarnwick::swift {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Reduces versions to their numbers so their order can be checked with ElementsAre.
std::vector<std::string> numbers(const std::vector<core::Version>& vs) {
  std::vector<std::string> out;
  for (const core::Version& v : vs) out.push_back(v.Number);
  return out;
}

// An identity must be scope.name. The scope has 1 to 39 characters of letters, digits and single
// inner hyphens. The name has up to 100 characters and may also hold single underscores. Both
// parts are lowercased in registry paths; for example, 40 scope characters or a leading hyphen
// gives an empty URL.
TEST(SwiftClient, Identities) {
  // A null HTTP client is enough here because only the URL builders are called.
  Registry r("https://reg.example/api/", nullptr);
  struct Case {
    std::string identity;
    std::string want;  // the package endpoint, or empty when invalid
  };
  const Case cases[] = {
      {"Tools.LinkedList", "https://reg.example/api/tools/linkedlist"},
      {"tools.linkedlist", "https://reg.example/api/tools/linkedlist"},
      {"my-org.swift_pkg-2", "https://reg.example/api/my-org/swift_pkg-2"},
      {"tools", ""},
      {"to_ols.x", ""},
      {"a.b.c", ""},
      {".x", ""},
      {"a.", ""},
      {"-a.x", ""},
      {"a--b.x", ""},
      {"a.x__y", ""},
      {std::string(39, 's') + ".x", "https://reg.example/api/" + std::string(39, 's') + "/x"},
      {std::string(40, 's') + ".x", ""},
      {"s." + std::string(100, 'n'), "https://reg.example/api/s/" + std::string(100, 'n')},
      {"s." + std::string(101, 'n'), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r.URLs().Registry(c.identity, ""), c.want) << c.identity;
    // PURL returns empty exactly when the identity is refused, matching the Registry URL.
    EXPECT_EQ(r.URLs().PURL(c.identity, "1.0.0").empty(), c.want.empty()) << c.identity;
  }
  EXPECT_EQ(r.URLs().Registry("Tools.LinkedList", "1.0.0"), "https://reg.example/api/tools/linkedlist/1.0.0");
  // Download accepts a semantic version with build metadata and appends .zip. It gives nothing for
  // an empty version or a four-part version, and Documentation gives no URL at all.
  EXPECT_EQ(r.URLs().Download("Tools.LinkedList", "1.0.0+build.1"), "https://reg.example/api/tools/linkedlist/1.0.0+build.1.zip");
  EXPECT_EQ(r.URLs().Download("Tools.LinkedList", ""), "");
  EXPECT_EQ(r.URLs().Download("Tools.LinkedList", "1.0.0.1"), "");
  EXPECT_EQ(r.URLs().Documentation("Tools.LinkedList", "1.0.0"), "");
  // The purl keeps the identity's original case, while registry paths are lowercased.
  EXPECT_EQ(r.URLs().PURL("mona.LinkedList", "1.0.0"), "pkg:swift/mona/LinkedList@1.0.0");

  // Refused before any request.
  testsupport::FakeRegistry reg;
  Registry live(reg.URL(), testsupport::NoWaitClient());
  // '.' and '..' fail the same scope.name check, so they never become path segments. Each bad
  // identity fails in both FetchPackage and FetchVersions with the same quoted message.
  for (std::string_view bad : {"tools", "to_ols.x", "a.b.c", ".", ".."}) {
    auto got = live.FetchPackage({}, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), fmt::format("invalid Swift registry identity {}: expected scope.name", base::Quote(bad)));
    EXPECT_FALSE(live.FetchVersions({}, bad)) << bad;
  }
  // An empty request log proves that every refusal happened before any network use.
  EXPECT_TRUE(reg.Requests().empty());
}

// Refused base URLs are those with a query (even a bare '?'), a fragment, user info, a scheme
// other than http or https, no scheme, or no host. The error appears on every fetch, and the
// builders return empty strings.
TEST(SwiftClient, BaseURLChecks) {
  testsupport::FakeRegistry reg;
  const std::string base = reg.URL();
  for (const std::string& bad : std::vector<std::string>{base + "?x=1", base + "?", base + "#frag", "http://user:pw@" + base.substr(7), "ftp://host/api",
                                 std::string("/relative"), std::string("http:///nohost")}) {
    Registry r(bad, testsupport::NoWaitClient());
    const std::string want = "invalid Swift registry URL " + base::Quote(bad);
    auto pkg = r.FetchPackage({}, "mona.linkedlist");
    ASSERT_FALSE(pkg) << bad;
    EXPECT_EQ(pkg.error().Message(), want);
    auto vs = r.FetchVersions({}, "mona.linkedlist");
    ASSERT_FALSE(vs) << bad;
    EXPECT_EQ(vs.error().Message(), want);
    EXPECT_EQ(r.URLs().Registry("mona.linkedlist", ""), "") << bad;
    EXPECT_EQ(r.URLs().Download("mona.linkedlist", "1.0.0"), "") << bad;
  }
  EXPECT_TRUE(reg.Requests().empty());
  // Trailing slashes on the base collapse, so built paths never gain empty segments.
  EXPECT_EQ(Registry("https://reg.example/api///", nullptr).URLs().Registry("a.b", "1.0.0"), "https://reg.example/api/a/b/1.0.0");
}

// swift is registered as an ecosystem but has no default URL, so core::New fails unless a URL is
// given.
TEST(SwiftClient, RegisteredWithoutDefault) {
  auto none = core::New("swift", "", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no registry URL configured for ecosystem: swift");
  EXPECT_EQ(core::DefaultURL("swift"), "");
  auto r = core::New("swift", "https://reg.example", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Ecosystem(), "swift");
}

// A registry with paged release lists, as the real ones answer.
struct Paged {
  testsupport::SwiftRegistry reg{2};
  Paged() {
    testsupport::SwiftPackage p{"mona", "LinkedList", {}, {"https://github.com/mona/LinkedList.git"}};
    // Five releases are added oldest first. Only releases[3], which is 2.0.0, is given a
    // signature.
    for (std::string v : {"1.0.0", "1.1.0", "1.2.0-rc.1", "2.0.0", "10.0.0"}) p.releases.push_back({v, "zip of " + v, "", {}, ""});
    p.releases[3].signature = "c2lnbmF0dXJl";
    reg.Add(p);
  }
  // Each call builds a new client against the same fake, so no state is shared between fetches.
  Registry client() { return Registry(reg.URL(), testsupport::NoWaitClient()); }
};

TEST(SwiftClient, VersionsAcrossPages) {
  Paged f;
  Registry r = f.client();
  auto got = r.FetchVersions({}, "Mona.LinkedList");
  ASSERT_TRUE(got) << got.error().Message();
  // Versions come back newest first across all pages, ordered by version value rather than by
  // text: 10.0.0 leads 2.0.0, and the pre-release 1.2.0-rc.1 sits below 2.0.0 and above 1.1.0.
  EXPECT_THAT(numbers(*got), ElementsAre("10.0.0", "2.0.0", "1.2.0-rc.1", "1.1.0", "1.0.0"));
  // Page 3 is requested once; following next links does not revisit a page.
  EXPECT_EQ(f.reg.Hits("/mona/linkedlist?page=3"), 1);
  const core::Version& v2 = (*got)[1];
  EXPECT_EQ(v2.PublishedAt, *base::ParseRFC3339("2024-01-01T00:00:00Z"));
  EXPECT_THAT(v2.Integrity, StartsWith("sha256-"));
  // Integrity is "sha256-", 7 characters, followed by the 64 hex digits of the archive's SHA-256
  // digest.
  EXPECT_EQ(v2.Integrity.size(), 7u + 64u);
  ASSERT_EQ(v2.Artifacts.size(), 1u);
  const core::Artifact& a = v2.Artifacts[0];
  EXPECT_EQ(a.URL, f.reg.URL() + "/mona/linkedlist/2.0.0.zip");
  EXPECT_EQ(a.Filename, "2.0.0.zip");
  EXPECT_EQ(a.Integrity, v2.Integrity);
  EXPECT_EQ(a.MediaType, "application/zip");
  // The fake reports no archive size, so Size stays 0.
  EXPECT_EQ(a.Size, 0);
  // The signature moves into the artifact's signing metadata together with its format. The
  // unsigned 10.0.0 gets no signing key.
  EXPECT_EQ(boost::json::serialize(a.Metadata.at("signing")),
            R"({"signatureBase64Encoded":"c2lnbmF0dXJl","signatureFormat":"cms-1.0.0"})");
  EXPECT_FALSE((*got)[0].Artifacts[0].Metadata.contains("signing"));

  auto pkg = r.FetchPackage({}, "Mona.LinkedList");
  ASSERT_TRUE(pkg) << pkg.error().Message();
  // Name and Namespace come from the identity in lowercase. Repository is the listed URL with .git
  // removed.
  EXPECT_EQ((*pkg)->Name, "mona.linkedlist");
  EXPECT_EQ((*pkg)->Namespace, "mona");
  EXPECT_EQ((*pkg)->LatestVersion, "10.0.0");
  EXPECT_EQ((*pkg)->Repository, "https://github.com/mona/LinkedList");
  EXPECT_TRUE((*pkg)->Metadata.contains("repositoryURLs"));

  auto missing = r.FetchVersions({}, "mona.nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), core::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "swift: package mona.nothing not found");
}

// Dependencies and maintainers are refused with ErrUnsupported, and the empty request log shows no
// request was sent.
TEST(SwiftClient, UnsupportedOperations) {
  testsupport::FakeRegistry reg;
  Registry r(reg.URL(), testsupport::NoWaitClient());
  auto deps = r.FetchDependencies({}, "mona.linkedlist", "1.0.0");
  ASSERT_FALSE(deps);
  EXPECT_TRUE(base::Is(deps.error(), core::ErrUnsupported));
  EXPECT_EQ(deps.error().Message(), "swift registry protocol does not expose structured dependencies: unsupported operation");
  auto maint = r.FetchMaintainers({}, "mona.linkedlist");
  ASSERT_FALSE(maint);
  EXPECT_TRUE(base::Is(maint.error(), core::ErrUnsupported));
  EXPECT_EQ(maint.error().Message(), "swift registry protocol does not expose maintainers: unsupported operation");
  EXPECT_TRUE(reg.Requests().empty());
}

// A registry answering with written documents: the list at "/mona/ll"
// (further pages where the test puts them) and release documents at
// "/mona/ll/<version>".
struct Written {
  testsupport::FakeRegistry reg;
  Registry client() { return Registry(reg.URL(), testsupport::NoWaitClient()); }
  // A JSON answer with these headers.
  void answer(const std::string& path, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Content-Type is added after the caller's headers. Fail is called with status 200, so the
    // answer succeeds while still carrying those headers.
    headers.emplace_back("Content-Type", "application/json");
    reg.Fail(path, 200, std::move(body), std::move(headers));
  }
  void releaseDoc(std::string_view version, std::string_view extra = R"("publishedAt": "2024-05-01T12:00:00Z")") {
    // The extra text goes into the object after id and version; the doubled braces are literal
    // braces for fmt.
    reg.Put(fmt::format("/mona/ll/{}", version), fmt::format(R"({{"id": "mona.ll", "version": "{}", {}}})", version, extra));
  }
};

// Each case puts Link headers on list page one and page two. Next links resolve against the list
// URL. A loop back to a seen page, a change of origin, two next links in one header, a fragment or
// user info stops the walk. A link carrying a duplicated rel parameter is skipped, and a comma
// inside a quoted parameter does not split links.
TEST(SwiftClient, Pagination) {
  struct Case {
    std::string_view what;
    std::vector<std::pair<std::string, std::string>> page1, page2;  // headers
    std::string_view want;  // failure prefix, empty for success
  };
  std::string origin;
  {
    Written probe;
    origin = probe.reg.URL();
  }
  const Case cases[] = {
      {"next then end", {{"Link", "<page2>; rel=next"}}, {}, ""},
      {"loop back", {{"Link", "<page2>; rel=next"}}, {{"Link", "<ll>; rel=\"next\""}}, "swift registry pagination loop at "},
      {"self loop", {{"Link", "<ll>; rel=next"}}, {}, "swift registry pagination loop at "},
      {"other host", {{"Link", "<http://other.example/mona/page2>; rel=next"}}, {}, "swift registry pagination changed origin"},
      {"two next links", {{"Link", "<page2>; rel=next, <page3>; rel=next"}}, {}, "multiple next-page links in Swift registry response"},
      {"next links in two headers", {{"Link", "<page2>; rel=next"}, {"X", "y"}}, {}, ""},
      {"two relations in one link", {{"Link", "<page2>; rel=\"next latest-version\""}}, {}, ""},
      {"unparsable parameters ignored", {{"Link", "<page3>; rel=next; rel=next, <page2>; rel=next"}}, {}, ""},
      {"quoted comma", {{"Link", "<page2>; title=\"a, <page3>; rel=next\"; rel=next"}}, {}, ""},
      {"fragment", {{"Link", "<page2#x>; rel=next"}}, {}, "invalid Swift registry link \"page2#x\""},
      {"user info", {{"Link", "<http://u@127.0.0.1/x>; rel=next"}}, {}, "invalid Swift registry link"},
  };
  for (const Case& c : cases) {
    Written w;
    // Page one lists 1.0.0 with no url. Page two lists 1.0.0 again with a 410 problem and points
    // 2.0.0 at its document, so later pages can overwrite earlier entries.
    w.answer("/mona/ll", R"({"releases": {"1.0.0": {}}})", c.page1);
    w.answer("/mona/page2", R"({"releases": {"2.0.0": {"url": "/mona/ll/2.0.0"}, "1.0.0": {"problem": {"status": 410}}}})",
             c.page2);
    w.releaseDoc("1.0.0");
    w.releaseDoc("2.0.0");
    auto got = w.client().FetchVersions({}, "mona.ll");
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_THAT(numbers(*got), ElementsAre("2.0.0", "1.0.0")) << c.what;
      EXPECT_EQ(got->back().Status, "retracted") << c.what << ": a later page replaces the entry";
      EXPECT_EQ(w.reg.Hits("/mona/page2"), 1) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_THAT(got.error().Message(), StartsWith(std::string(c.want))) << c.what;
    }
  }
  // An absolute next link back to the first page is also caught as a loop, and the error names the
  // full URL.
  Written loop;
  loop.answer("/mona/ll", R"({"releases": {}})", {{"Link", "<page2>; rel=next"}});
  loop.answer("/mona/page2", R"({"releases": {}})", {{"Link", "<" + loop.reg.URL() + "/mona/ll>; rel=next"}});
  auto got = loop.client().FetchVersions({}, "mona.ll");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "swift registry pagination loop at " + loop.reg.URL() + "/mona/ll");
}

// Latest is chosen in this order: first a latest-version link to a listed release that is not
// withdrawn, then the highest release that is not a pre-release, then the highest pre-release. A
// release with a problem is never chosen. Versions may carry a leading v and may have fewer than
// three parts, so v2 outranks 1.0.
TEST(SwiftClient, LatestVersion) {
  struct Case {
    std::string_view what;
    std::string releases;  // the list's "releases" object
    std::string link;      // the list's Link header
    std::string_view want;
  };
  const Case cases[] = {
      {"named by link", R"({"3.0.0-beta": {}, "2.1.0": {}, "2.0.0": {}})", "</mona/ll/2.0.0>; rel=\"latest-version\"", "2.0.0"},
      {"link to a withdrawn release", R"({"3.0.0-beta": {}, "2.1.0": {}, "2.0.0": {"problem": {}}})",
       "</mona/ll/2.0.0>; rel=\"latest-version\"", "2.1.0"},
      {"link to an unknown release", R"({"2.1.0": {}, "2.0.0": {}})", "</mona/ll/9.9.9>; rel=latest-version", "2.1.0"},
      {"newest release", R"({"3.0.0-beta": {}, "2.1.0": {}, "2.0.0": {}})", "", "2.1.0"},
      {"newest pre-release when nothing else", R"({"1.0.0-rc.1": {}, "1.0.0-alpha": {}})", "", "1.0.0-rc.1"},
      {"withdrawn never latest", R"({"2.0.0": {"problem": {"status": 410}}, "1.0.0": {}})", "", "1.0.0"},
      {"optional v and short versions", R"({"v2": {}, "1.0": {}})", "", "v2"},
      {"all withdrawn", R"({"1.0.0": {"problem": {}}})", "", ""},
      {"none", R"({})", "", ""},
  };
  for (const Case& c : cases) {
    Written w;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.link.empty()) headers.emplace_back("Link", c.link);
    w.answer("/mona/ll", R"({"releases": )" + c.releases + "}", headers);
    // Every version any case lists gets the same release document, so only the choice of latest
    // differs between cases.
    for (std::string_view v : {"3.0.0-beta", "2.1.0", "2.0.0", "1.0.0", "1.0.0-rc.1", "1.0.0-alpha", "v2", "1.0"}) {
      // repositoryURLs mixes a number, a URL that is not on a code-hosting site and an scp-style
      // git address; only the git address produces Repository.
      w.releaseDoc(v, R"("metadata": {"description": "the list", "repositoryURLs": [3, "https://example.org/x", "git@github.com:mona/ll.git"]})");
    }
    auto got = w.client().FetchPackage({}, "mona.ll");
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ((*got)->LatestVersion, c.want) << c.what;
    EXPECT_EQ((*got)->Name, "mona.ll") << c.what;
    // With no latest version no release document supplies data, so description, metadata and
    // repository stay empty.
    if (c.want.empty()) {
      EXPECT_EQ((*got)->Description, "") << c.what;
      EXPECT_TRUE((*got)->Metadata.empty()) << c.what;
      EXPECT_EQ((*got)->Repository, "") << c.what;
    } else {
      EXPECT_EQ((*got)->Description, "the list") << c.what;
      EXPECT_EQ((*got)->Repository, "https://github.com/mona/ll") << c.what;
    }
  }
  // With no releases, canonical Link entries supply the repository; the entry that is not on a
  // code-hosting site is skipped, and .git is removed.
  Written canonical;
  canonical.answer("/mona/ll", R"({"releases": {}})",
                   {{"Link", "<https://example.org/x>; rel=canonical, <https://gitlab.com/mona/ll.git>; rel=canonical"}});
  auto got = canonical.client().FetchPackage({}, "mona.ll");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Repository, "https://gitlab.com/mona/ll");
  // The same empty list gives an empty version list, not an error.
  auto none = canonical.client().FetchVersions({}, "mona.ll");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A release document must name the requested package, in any letter case, and exactly the
// requested version. A single source-archive zip resource may give a 64-digit hex SHA-256
// checksum; a short or non-hex checksum or a second archive fails.
TEST(SwiftClient, ReleaseDocuments) {
  const std::string hex = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  // The opening of a zip source-archive resource; each case closes it with its own checksum.
  const std::string zip = R"({"name": "source-archive", "type": "application/zip", "checksum": ")";
  struct Case {
    std::string_view what;
    std::string id, version, rest;
    std::string_view want;  // failure, or empty
  };
  // Only resources named source-archive with type application/zip are checked, so a tar archive
  // with a junk checksum and another zip pass. A resources field that is not a list fails.
  const Case cases[] = {
      {"id in another case", "Mona.LL", "1.0.0", "", ""},
      {"another version", "mona.ll", "1.0.1", "", "swift registry returned release \"mona.ll\"@\"1.0.1\" for \"mona.ll\"@\"1.0.0\""},
      {"another package", "mona.other", "1.0.0", "", "swift registry returned release \"mona.other\"@\"1.0.0\" for \"mona.ll\"@\"1.0.0\""},
      {"short checksum", "mona.ll", "1.0.0", R"(, "resources": [)" + zip + hex.substr(1) + R"("}])", "invalid Swift source archive SHA256 checksum"},
      {"not hex", "mona.ll", "1.0.0", R"(, "resources": [)" + zip + "Z" + hex.substr(1) + R"("}])", "invalid Swift source archive SHA256 checksum"},
      {"two archives", "mona.ll", "1.0.0", R"(, "resources": [)" + zip + hex + R"("}, )" + zip + hex + R"("}])",
       "duplicate Swift source archive resource"},
      {"other resources ignored", "mona.ll", "1.0.0",
       R"(, "resources": [{"name": "source-archive", "type": "application/x-tar", "checksum": "x"}, {"name": "other", "type": "application/zip"}])", ""},
      {"bad time", "mona.ll", "1.0.0", R"(, "publishedAt": "2024-05-01 12:00")", "invalid Swift release publication time: "},
      {"resources not a list", "mona.ll", "1.0.0", R"(, "resources": {})", "resources"},
  };
  for (const Case& c : cases) {
    Written w;
    // The release url is relative, and resolves against /mona/ll to /mona/ll/1.0.0.
    w.answer("/mona/ll", R"({"releases": {"1.0.0": {"url": "ll/1.0.0"}}})");
    w.reg.Put("/mona/ll/1.0.0", fmt::format(R"({{"id": "{}", "version": "{}"{}}})", c.id, c.version, c.rest));
    auto got = w.client().FetchVersions({}, "mona.ll");
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_THAT(got.error().Message(), HasSubstr(std::string(c.want))) << c.what;
    }
  }

  Written w;
  // v1.0.0 and 1.0.0 are separate releases, so each document's version must equal its own key
  // exactly; the first document below fails for that reason.
  w.answer("/mona/ll", R"({"releases": {"v1.0.0": {}, "1.0.0": {}}})");
  w.releaseDoc("1.0.0", R"("resources": [)" + zip + hex +
                            R"("}], "publishedAt": "2024-05-01T12:00:00Z", "metadata": {"originalPublicationTime": "2020-02-03T04:05:06.123456789+02:00", "licenseURL": "https://x"})");
  w.reg.Put("/mona/ll/v1.0.0", R"({"id": "mona.ll", "version": "1.0.0"})");
  auto got = w.client().FetchVersions({}, "mona.ll");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(swift registry returned release "mona.ll"@"1.0.0" for "mona.ll"@"v1.0.0")");
  w.reg.Put("/mona/ll/v1.0.0", R"({"id": "mona.ll", "version": "v1.0.0"})");
  got = w.client().FetchVersions({}, "mona.ll");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Version& v = got->front().Number == "1.0.0" ? got->front() : got->back();
  EXPECT_EQ(v.Integrity, "sha256-" + base::ToLowerASCII(hex));
  // The +02:00 offset is converted to UTC, and the nanoseconds are kept.
  EXPECT_EQ(v.PublishedAt, *base::ParseRFC3339("2020-02-03T02:05:06.123456789Z")) << "the original time wins";
  EXPECT_EQ(v.Metadata.at("licenseURL"), "https://x");

  // A 404 on one release document fails the whole listing with a NotFoundError that names that
  // version.
  w.reg.Fail("/mona/ll/1.0.0", 404);
  auto gone = w.client().FetchVersions({}, "mona.ll");
  ASSERT_FALSE(gone);
  const auto* nf = base::As<client::NotFoundError>(gone.error());
  ASSERT_NE(nf, nullptr) << gone.error().Message();
  EXPECT_EQ(nf->Version, "1.0.0");
}

// Errors in the list itself are checked by full message: a version that is not semver or is empty,
// a releases object that is absent or null, a release on another origin, and a release link with a
// fragment.
TEST(SwiftClient, ListingFailures) {
  struct Case {
    std::string_view what, list;
    std::string_view want;
  };
  const Case cases[] = {
      {"version not semver", R"({"releases": {"1.0.0": {}, "1.0.0.1": {"url": "ll/1.0.0.1"}}})", "invalid Swift release version \"1.0.0.1\""},
      {"empty version", R"({"releases": {"": {}}})", "swift registry returned an empty release version"},
      {"no releases", R"({"other": 1})", "swift registry response has no releases object"},
      {"null releases", R"({"releases": null})", "swift registry response has no releases object"},
      {"release on another host", R"({"releases": {"1.0.0": {"url": "https://cdn.example/mona/ll/1.0.0"}}})",
       "swift registry release 1.0.0 is on another origin"},
      {"release link with a fragment", R"({"releases": {"1.0.0": {"url": "ll/1.0.0#x"}}})", "invalid Swift registry link \"ll/1.0.0#x\""},
  };
  for (const Case& c : cases) {
    Written w;
    w.answer("/mona/ll", std::string(c.list));
    auto got = w.client().FetchVersions({}, "mona.ll");
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.want) << c.what;
  }
}

TEST(SwiftClient, ContentVersion) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  };
  // A Content-Version of 1, an empty one or none at all is accepted; 2 is refused with a quoted
  // message.
  for (const Case& c : {Case{{{"Content-Version", "1"}}, true}, Case{{}, true}, Case{{{"Content-Version", ""}}, true},
                        Case{{{"Content-Version", "2"}}, false}}) {
    Written w;
    w.answer("/mona/ll", R"({"releases": {}})", c.headers);
    auto got = w.client().FetchPackage({}, "mona.ll");
    EXPECT_EQ(static_cast<bool>(got), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), "unsupported Swift registry Content-Version \"2\"");
    }
  }
  Written w;
  w.answer("/mona/ll", R"({"releases": {}})");
  ASSERT_TRUE(w.client().FetchPackage({}, "mona.ll"));
  const auto seen = w.reg.Requests();
  ASSERT_FALSE(seen.empty());
  // Requests ask for the registry's v1 JSON media type.
  EXPECT_EQ(seen.back().header.Get("Accept"), "application/vnd.swift.registry.v1+json");
}

}  // namespace
}  // namespace tarnwick::swift
