/*
 * Tests the CPAN client against a fake JSON API serving fixture documents, with 404 bodies shaped
 * like the API's own. CPANFixture builds the fake first and then a client on its URL; putSearch
 * installs the release-search answer for one distribution. The tests cover how names are turned
 * into module, distribution and release request forms and escaped, and how search hits become
 * versions. They also cover how dependency phases are mapped, how the author document becomes a
 * maintainer, and what the URL builders return.
 */
#include "registries/cpan/cpan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/time.h"
#include "support/fake_registry.h"

namespace tarnwick::cpan {
namespace {

using testing::ElementsAre;

// The release search asks for one distribution, up to 100 hits, newest first. The placeholder
// takes the escaped distribution name.
constexpr std::string_view kSearch = "/v1/release/_search?q=distribution:{}&size=100&sort=date:desc";

struct CPANFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/cpan"), {.notFoundBody = R"({"code":404,"message":"Not found"})"}};
  // reg is declared first, so it is constructed first and its URL exists when cpan is built.
  // Reordering these members would break the fixture.
  Registry cpan{reg.URL(), testsupport::NoWaitClient()};

  void putSearch(std::string_view dist, std::string_view hits) {
    // The envelope's total is fixed and does not match the hits, which shows the client reads the
    // hits array rather than the total.
    reg.Put(fmt::format(fmt::runtime(kSearch), dist), fmt::format(R"({{"took": 3, "hits": {{"total": 9, "hits": [{}]}}}})", hits));
  }
};

// Request targets in the order the fake received them.
std::vector<std::string> targets(const testsupport::FakeRegistry& reg) {
  std::vector<std::string> out;
  for (const auto& r : reg.Requests()) out.push_back(r.target);
  return out;
}

TEST(CPANPackage, ReadsTheModuleDocument) {
  CPANFixture f;
  auto got = f.cpan.FetchPackage({}, "Moose");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "Moose.pm");
  EXPECT_EQ(p.Description, "A postmodern object system for Perl 5");
  EXPECT_EQ(p.Homepage, "http://moose.perl.org/");
  EXPECT_EQ(p.Repository, "https://github.com/moose/Moose");
  EXPECT_EQ(p.Licenses, "perl_5");
  EXPECT_EQ(p.Metadata.at("author"), "ETHER");
  EXPECT_EQ(p.Metadata.at("bugtracker"), "https://rt.cpan.org/Dist/Display.html?Name=Moose");

  struct Case {
    std::string_view repository, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"web": "https://github.com/o/web", "url": "git://github.com/o/url.git"})", "https://github.com/o/web"},
           {R"({"web": "https://example.org/not-a-forge", "url": "git://github.com/o/url.git"})", "https://github.com/o/url"},
           {R"({"url": "https://gitlab.com/o/r.git"})", "https://gitlab.com/o/r"},
           {"{}", ""},
       }) {
    // The dash name "Other-Mod" is requested as the module "Other::Mod". The licence list is
    // joined with commas, and a document without an author still gets an empty author entry.
    f.reg.Put("/v1/module/Other::Mod", fmt::format(R"({{"name": "Other", "license": ["mit", "artistic_2"],
                                                       "resources": {{"repository": {}}}}})", c.repository));
    auto other = f.cpan.FetchPackage({}, "Other-Mod");
    ASSERT_TRUE(other) << c.repository << ": " << other.error().Message();
    EXPECT_EQ((*other)->Repository, c.want) << c.repository;
    EXPECT_EQ((*other)->Licenses, "mit,artistic_2");
    EXPECT_EQ((*other)->Metadata.at("author"), "");
  }
}

TEST(CPANRequests, ModuleAndDistributionForms) {
  CPANFixture f;
  f.cpan.FetchPackage({}, "Moose-Util");
  f.cpan.FetchVersions({}, "Moose::Util");
  f.cpan.FetchDependencies({}, "Moose::Util", "2.2207");
  f.cpan.FetchMaintainers({}, "Moose-Util");
  // Outside text stays inside its path segment or its query value.
  f.cpan.FetchPackage({}, "A B?x#y");
  f.cpan.FetchVersions({}, "a&size=1 b#c");
  // Package and maintainer lookups use the module form with "::", versions use the distribution
  // form with "-", and dependencies use a release named distribution-version. Path text is
  // percent-escaped, while the query value also escapes & and = and turns a space into +.
  EXPECT_THAT(targets(f.reg), ElementsAre("/v1/module/Moose::Util",
                                          fmt::format(fmt::runtime(kSearch), "Moose-Util"),
                                          "/v1/release/Moose-Util-2.2207",
                                          "/v1/module/Moose::Util",
                                          "/v1/module/A%20B%3Fx%23y",
                                          fmt::format(fmt::runtime(kSearch), "a%26size%3D1+b%23c")));

  for (std::string_view name : {"..", "a/../b", "./x"}) {
    EXPECT_FALSE(f.cpan.FetchPackage({}, name)) << name;
    EXPECT_FALSE(f.cpan.FetchMaintainers({}, name)) << name;
    EXPECT_FALSE(f.cpan.FetchDependencies({}, name, "1.0")) << name;
  }
  // Every climbing name is refused before sending, so the count stays at the six requests above.
  EXPECT_EQ(f.reg.Requests().size(), 6u);
  // A version is one segment of the release's name.
  EXPECT_FALSE(f.cpan.FetchDependencies({}, "Moose", "../1"));
  // The version is escaped as one segment, so "../1" is sent as "..%2F1" and simply fails as
  // unknown.
  EXPECT_EQ(f.reg.Requests().back().target, "/v1/release/Moose-..%2F1");
}

TEST(CPANVersions, FromTheSearch) {
  CPANFixture f;
  // The hits cover several cases. Status "latest" and "cpan" read as no status, only lower-case
  // "backpan" means yanked, and a date without a zone stays zero. A checksum gains a "sha256-"
  // prefix while an empty one gives no integrity.
  f.putSearch("Moose", R"(
      {"_source": {"version": "2.2207", "date": "2024-01-21T17:12:46Z", "status": "latest", "license": ["perl_5"],
                   "checksum_sha256": "6cdab0cb8dc49e5ce1a4fee4a3c1a5a5d3c7a3b4ec7fa5aa6b4e8e8f2b0a9d3e1"}},
      {"_source": {"version": "2.2206", "date": "2023-07-23T11:00:00", "status": "cpan", "license": ["perl_5", "mit"]}},
      {"_source": {"version": "0.01", "date": "", "status": "backpan", "checksum_sha256": ""}},
      {"_source": {"version": "0.02", "status": "Backpan"}})");
  auto got = f.cpan.FetchVersions({}, "Moose");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 4u);
  const core::Version& latest = (*got)[0];
  EXPECT_EQ(latest.Number, "2.2207");
  EXPECT_EQ(latest.PublishedAt, *base::ParseRFC3339("2024-01-21T17:12:46Z"));
  EXPECT_EQ(latest.Status, "");
  EXPECT_EQ(latest.Licenses, "perl_5");
  EXPECT_EQ(latest.Integrity, "sha256-6cdab0cb8dc49e5ce1a4fee4a3c1a5a5d3c7a3b4ec7fa5aa6b4e8e8f2b0a9d3e1");
  EXPECT_TRUE((*got)[1].PublishedAt.IsZero()) << "a date without zone does not read";
  EXPECT_EQ((*got)[1].Status, "");
  EXPECT_EQ((*got)[1].Licenses, "perl_5,mit");
  EXPECT_EQ((*got)[2].Status, "yanked");
  EXPECT_EQ((*got)[2].Integrity, "");
  EXPECT_EQ((*got)[3].Status, "") << "only the exact word";

  // A search with no hits is reported as the package not being found.
  f.putSearch("Gone", "");
  auto none = f.cpan.FetchVersions({}, "Gone");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), core::ErrNotFound));
  EXPECT_EQ(none.error().Message(), "cpan: package Gone not found");
}

TEST(CPANDependencies, PhasesAndRelationships) {
  CPANFixture f;
  // Only the lower-case "perl" entry is dropped, while "Perl" is kept. configure maps to build and
  // develop to development, and suggests or recommends become optional. An unknown phase counts as
  // runtime, and a conflicts entry is kept. Order is preserved.
  f.reg.Put("/v1/release/Moose-2.2207", R"({"name": "Moose-2.2207", "dependency": [
      {"module": "perl", "version": "5.008003", "phase": "runtime", "relationship": "requires"},
      {"module": "Perl", "version": "0", "phase": "runtime", "relationship": "requires"},
      {"module": "Class::Load", "version": "0.09", "phase": "runtime", "relationship": "requires"},
      {"module": "ExtUtils::MakeMaker", "version": "0", "phase": "configure", "relationship": "requires"},
      {"module": "Module::Build", "version": "0.4", "phase": "build", "relationship": "requires"},
      {"module": "Test::More", "version": "0.88", "phase": "test", "relationship": "requires"},
      {"module": "Dist::Zilla", "version": "5", "phase": "develop", "relationship": "requires"},
      {"module": "Data::Dumper", "version": "", "phase": "runtime", "relationship": "suggests"},
      {"module": "Test::Deep", "version": "1", "phase": "test", "relationship": "recommends"},
      {"module": "Odd", "version": "1", "phase": "x_custom", "relationship": "conflicts"}]})");
  auto got = f.cpan.FetchDependencies({}, "Moose", "2.2207");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"Perl", "0", "runtime", false},
                                core::Dependency{"Class::Load", "0.09", "runtime", false},
                                core::Dependency{"ExtUtils::MakeMaker", "0", "build", false},
                                core::Dependency{"Module::Build", "0.4", "build", false},
                                core::Dependency{"Test::More", "0.88", "test", false},
                                core::Dependency{"Dist::Zilla", "5", "development", false},
                                core::Dependency{"Data::Dumper", "", "optional", true},
                                core::Dependency{"Test::Deep", "1", "optional", true},
                                core::Dependency{"Odd", "1", "runtime", false}));

  auto missing = f.cpan.FetchDependencies({}, "Moose", "9.9");
  ASSERT_FALSE(missing);
  // A release that is not found becomes NotFound, with the version in the message.
  EXPECT_EQ(missing.error().Message(), "cpan: package Moose version 9.9 not found");
}

TEST(CPANMaintainers, TheAuthor) {
  struct Case {
    // With no author document, the fake answers 404, yet the lookup still succeeds with only the
    // login taken from the module's author field. A wrongly typed pauseid is treated the same way.
    std::string_view author;  // the author document; empty: the lookup fails
    core::Maintainer want;
  };
  // Only the first email and the first website are used; empty lists leave those fields empty.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"pauseid": "ETHER", "name": "Karen Etheridge", "email": ["ether@cpan.org", "k@example.org"],
                "website": ["https://metacpan.org/author/ETHER"]})",
            {.UUID = "ETHER", .Login = "ETHER", .Name = "Karen Etheridge", .Email = "ether@cpan.org",
             .URL = "https://metacpan.org/author/ETHER"}},
           {R"({"pauseid": "ETHER", "name": "E", "email": [], "website": []})",
            {.UUID = "ETHER", .Login = "ETHER", .Name = "E"}},
           {"", {.Login = "ETHER"}},
           {R"({"pauseid": 7})", {.Login = "ETHER"}},
       }) {
    CPANFixture f;
    if (!c.author.empty()) f.reg.Put("/v1/author/ETHER", std::string(c.author));
    auto got = f.cpan.FetchMaintainers({}, "Moose");
    ASSERT_TRUE(got) << c.author << ": " << got.error().Message();
    EXPECT_THAT(*got, ElementsAre(c.want)) << c.author;
  }

  CPANFixture f;
  f.reg.Put("/v1/module/Anon", R"({"name": "Anon", "author": ""})");
  auto none = f.cpan.FetchMaintainers({}, "Anon");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  // An empty author gives no maintainers, and the author lookup is never sent, so only the module
  // request is made.
  EXPECT_EQ(f.reg.Requests().size(), 1u);
  auto gone = f.cpan.FetchMaintainers({}, "Gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), core::ErrNotFound));
}

TEST(CPANURLs, Builders) {
  // Even with an empty base URL, the page builders return links on the public metacpan site.
  Registry r("", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  EXPECT_EQ(u.Registry("Moose::Util", ""), "https://metacpan.org/dist/Moose-Util");
  // A release page or download needs the releasing author, which the name and version alone do not
  // give, so both are empty.
  EXPECT_EQ(u.Registry("Moose", "2.2207"), "") << "needs the releasing author";
  EXPECT_EQ(u.Download("Moose", "2.2207"), "");
  EXPECT_EQ(u.Download("Moose", ""), "");
  // Documentation uses the release form with a version and the module form without one. The PURL
  // uses the distribution form.
  EXPECT_EQ(u.Documentation("Moose-Util", "2.2207"), "https://metacpan.org/pod/release/Moose-Util-2.2207/Moose::Util");
  EXPECT_EQ(u.Documentation("Moose-Util", ""), "https://metacpan.org/pod/Moose::Util");
  EXPECT_EQ(u.PURL("Moose::Util", "2.2207"), "pkg:cpan/Moose-Util@2.2207");
  EXPECT_EQ(u.PURL("Moose::Util", ""), "pkg:cpan/Moose-Util");
}

}  // namespace
}  // namespace tarnwick::cpan
