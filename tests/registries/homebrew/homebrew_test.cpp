/*
 * Tests the Homebrew client, which reads one formula JSON per name from the formulae site.
 * Package, version and dependency data are all derived from that one document. BrewFixture serves
 * fixture files, answers unknown paths with an HTML 404, and can write a formula document on the
 * fly. A formula yields at most one version, its stable one. Maintainers are never looked up.
 */
#include "registries/homebrew/homebrew.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/fake_registry.h"

namespace tarnwick::homebrew {
namespace {

using testing::ElementsAre;

// The formulae site is static files: an unknown formula is a plain 404 page.
struct BrewFixture {
  // A missing formula answers with an HTML page, not JSON.
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/homebrew"),
                                {.notFoundBody = "<html><body>404</body></html>", .notFoundType = "text/html"}};
  Registry brew{reg.URL(), testsupport::NoWaitClient()};

  void formula(std::string_view name, std::string_view members) {
    // members is raw JSON inserted after the name member, so callers pass a comma-separated list
    // of members without braces.
    reg.Put(fmt::format("/api/formula/{}.json", name), fmt::format(R"({{"name": "{}", {}}})", name, members));
  }
};

TEST(BrewPackage, FormulaAndStatus) {
  BrewFixture f;
  auto got = f.brew.FetchPackage({}, "openssl@3");
  ASSERT_TRUE(got) << got.error().Message();
  // The @ in formula names goes into the path without percent-encoding.
  EXPECT_EQ(f.reg.Requests().back().target, "/api/formula/openssl@3.json") << "\"@\" stays as it is";
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "openssl@3");
  EXPECT_EQ(p.Description, "Cryptography and SSL/TLS Toolkit");
  EXPECT_EQ(p.Homepage, "https://openssl.org/");
  // This fixture's homepage is not on a forge, so Repository stays empty. In the loop below, a
  // forge homepage fills both fields.
  EXPECT_EQ(p.Repository, "") << "a project site is no repository";
  EXPECT_EQ(p.Licenses, "Apache-2.0");
  EXPECT_EQ(p.LatestVersion, "");
  // Metadata is serialized whole. When the formula is neither deprecated nor disabled, status and
  // deprecation_reason are empty strings.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(p.Metadata)),
            R"({"deprecation_reason":"","full_name":"openssl@3","status":"","tap":"homebrew/core"})");

  struct Case {
    std::string_view members, packageStatus, versionStatus;
  };
  // deprecated wins over disabled for the package status. The version Status reflects only
  // deprecated, so a formula that is merely disabled keeps an empty version status.
  for (const Case& c : std::initializer_list<Case>{
           {R"("deprecated": true, "disabled": true)", "deprecated", "deprecated"},
           {R"("deprecated": false, "disabled": true)", "disabled", ""},
           {R"("deprecated": true)", "deprecated", "deprecated"},
           {R"("deprecated": false, "disabled": false)", "", ""},
       }) {
    // Every case also gives a stable version with checksum ab12, which FetchVersions turns into
    // Integrity sha256-ab12.
    f.formula("x", fmt::format(R"({}, "versions": {{"stable": "1.2.3"}}, "urls": {{"stable": {{"checksum": "ab12"}}}},
                                   "homepage": "https://github.com/x/x")",
                               c.members));
    auto pkg = f.brew.FetchPackage({}, "x");
    ASSERT_TRUE(pkg) << pkg.error().Message();
    EXPECT_EQ((*pkg)->Metadata.at("status").as_string(), c.packageStatus) << c.members;
    EXPECT_EQ((*pkg)->Repository, "https://github.com/x/x");
    auto versions = f.brew.FetchVersions({}, "x");
    ASSERT_TRUE(versions) << versions.error().Message();
    ASSERT_EQ(versions->size(), 1u);
    EXPECT_EQ((*versions)[0].Status, c.versionStatus) << c.members;
    EXPECT_EQ((*versions)[0].Integrity, "sha256-ab12");
  }
}

TEST(BrewVersions, TheStableVersionAlone) {
  BrewFixture f;
  auto got = f.brew.FetchVersions({}, "openssl@3");
  ASSERT_TRUE(got) << got.error().Message();
  // Only the stable version is listed, and PublishedAt is left as the zero time.
  ASSERT_EQ(got->size(), 1u);
  const core::Version& v = (*got)[0];
  EXPECT_EQ(v.Number, "3.2.1");
  EXPECT_EQ(v.Licenses, "Apache-2.0");
  EXPECT_EQ(v.Integrity, "sha256-83c7329fe52c850677d75e5d0b0ca245309b97e8ecbcfdc1dfdc4ab9fac35b39");
  // The bottle field of the formula goes into version Metadata.
  EXPECT_EQ(v.Metadata.at("bottle"), true);
  EXPECT_EQ(v.PublishedAt, base::Time{});

  // A null stable version (head only) yields no versions at all, not an error.
  f.formula("headonly", R"("versions": {"stable": null, "head": "HEAD"})");
  got = f.brew.FetchVersions({}, "headonly");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
  // A null checksum leaves Integrity empty rather than a bare sha256- prefix.
  f.formula("nosum", R"("versions": {"stable": "1.0"}, "urls": {"stable": {"checksum": null}})");
  got = f.brew.FetchVersions({}, "nosum");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)[0].Integrity, "");
}

TEST(BrewDependencies, AllListsSortedByName) {
  BrewFixture f;
  // The four lists map to scopes runtime, build, test and optional, and only optional entries set
  // the flag. The merged result is sorted by name across all scopes, with no requirement strings.
  f.formula("curl", R"("dependencies": ["openssl@3", "brotli"], "build_dependencies": ["pkgconf"],
                       "test_dependencies": ["python@3.12"], "optional_dependencies": ["libssh2"])");
  auto got = f.brew.FetchDependencies({}, "curl", "any version");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"brotli", "", "runtime"}, core::Dependency{"libssh2", "", "optional", true},
                                core::Dependency{"openssl@3", "", "runtime"}, core::Dependency{"pkgconf", "", "build"},
                                core::Dependency{"python@3.12", "", "test"}));
  // The version argument is not checked against the formula, but it does appear in the not-found
  // message.
  auto missing = f.brew.FetchDependencies({}, "nope", "1.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "brew: package nope version 1.0 not found");
}

TEST(BrewMaintainers, NoneWithoutARequest) {
  BrewFixture f;
  // The answer is an empty list, and the empty request log proves no request was sent.
  auto got = f.brew.FetchMaintainers({}, "openssl@3");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(f.reg.Requests().empty());
}

TEST(BrewURLs, FormulaPages) {
  Registry r("https://formulae.example/", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  // Registry and documentation both point at the formula page and ignore the version. There is no
  // download URL. The PURL keeps the @ in the name and appends @version.
  EXPECT_EQ(u.Registry("openssl@3", "3.2.1"), "https://formulae.example/formula/openssl@3");
  EXPECT_EQ(u.Documentation("openssl@3", ""), "https://formulae.example/formula/openssl@3");
  EXPECT_EQ(u.Download("openssl@3", "3.2.1"), "");
  EXPECT_EQ(u.PURL("openssl@3", "3.2.1"), "pkg:brew/openssl@3@3.2.1");
  EXPECT_EQ(u.PURL("openssl@3", ""), "pkg:brew/openssl@3");
}

}  // namespace
}  // namespace tarnwick::homebrew
