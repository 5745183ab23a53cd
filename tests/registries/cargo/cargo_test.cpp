/*
 * Tests the Cargo registry client against a fake HTTP registry that serves fixture files and
 * records each request. Each test builds its own fixture, so routes added with Put and the request
 * list never carry over between tests. The tests check how the crate document becomes a package
 * and how version entries keep document order and carry registry-specific fields in Metadata. They
 * also check how dependency kinds map to scopes, how owners become maintainers, and how the URL
 * builder forms links.
 */
#include "registries/cargo/cargo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/time.h"
#include "registries/core/lookup.h"
#include "support/fake_registry.h"

namespace tarnwick::cargo {
namespace {

using testing::ElementsAre;

// crates.io answers an unknown crate with 404 and its own error document.
constexpr std::string_view kNotFound = R"({"errors":[{"detail":"Not Found"}]})";

// The fake answers unknown paths with the 404 body above, and the client is built on the fake's
// URL so every request it sends is recorded.
struct CratesFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/cargo"), {.notFoundBody = std::string(kNotFound)}};
  Registry crates{reg.URL(), testsupport::NoWaitClient()};
};

TEST(CratePackage, ReadsTheCrateAndItsNewestLicence) {
  CratesFixture f;
  auto got = f.crates.FetchPackage({}, "serde");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "serde");
  EXPECT_EQ(p.Description, "A generic serialization/deserialization framework");
  EXPECT_EQ(p.Homepage, "https://serde.rs");
  EXPECT_EQ(p.Repository, "https://github.com/serde-rs/serde");
  EXPECT_EQ(p.Licenses, "MIT OR Apache-2.0");
  EXPECT_THAT(p.Keywords, ElementsAre("serde", "serialization", "no_std"));
  EXPECT_EQ(boost::json::serialize(p.Metadata.at("categories")), R"(["encoding","no-std"])");
  EXPECT_EQ(p.Metadata.at("downloads"), 301234567);
  // The package leaves LatestVersion empty; the latest version is chosen later from the version
  // list instead.
  EXPECT_EQ(p.LatestVersion, "") << "left to the publication times";

  // An empty versions array still parses, and with no version to read a licence from, Licenses
  // stays empty rather than failing.
  f.reg.Put("/api/v1/crates/empty", R"({"crate": {"id": "empty", "name": "empty"}, "versions": []})");
  auto empty = f.crates.FetchPackage({}, "empty");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ((*empty)->Licenses, "");
}

// Versions come back in the order the document lists them, not sorted; the fixture lists the
// newest first.
TEST(CrateVersions, InDocumentOrder) {
  CratesFixture f;
  auto got = f.crates.FetchVersions({}, "serde");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  const core::Version& newest = (*got)[0];
  EXPECT_EQ(newest.Number, "1.0.193");
  // A yanked version stays in the list and is marked only by Status.
  EXPECT_EQ(newest.Status, "yanked");
  EXPECT_EQ(newest.PublishedAt, *base::ParseRFC3339("2023-11-20T01:37:58.394427Z"));
  // The checksum is written as "sha256-" followed by the document's hex digest.
  EXPECT_EQ(newest.Integrity, "sha256-25dd9975e68d0cb5aa1120c288333fc98731bd1dd12f561e468ea4728c042b89");
  EXPECT_EQ(newest.Licenses, "MIT OR Apache-2.0");
  EXPECT_EQ(newest.Metadata.at("id"), 963450);
  EXPECT_EQ(newest.Metadata.at("crate_size"), 76865);
  EXPECT_EQ(newest.Metadata.at("rust_version"), "1.31");
  EXPECT_EQ(newest.Metadata.at("yank_message"), "breaks no_std builds");
  EXPECT_EQ(boost::json::serialize(newest.Metadata.at("features")),
            R"({"alloc":[],"default":["std"],"derive":["serde_derive"],"std":[]})");
  EXPECT_EQ(newest.Metadata.at("published_by").at("login"), "dtolnay");

  EXPECT_EQ((*got)[1].Status, "");
  // A version with no publisher still gets a published_by key, holding an empty object.
  EXPECT_TRUE((*got)[1].Metadata.at("published_by").as_object().empty());
  const core::Version& alpha = (*got)[2];
  EXPECT_EQ(alpha.Integrity, "") << "no checksum";
  // A missing creation time leaves the zero Time instead of failing the call.
  EXPECT_EQ(alpha.PublishedAt, base::Time{});
  EXPECT_EQ(alpha.Licenses, "MIT/Apache-2.0") << "as written";

  // The newest version is yanked, so the latest is the next one.
  auto latest = core::SelectLatestVersion(*got, "cargo", "");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Number, "1.0.192");
}

// Each body gives the first version a wrongly shaped features value: a string where a list
// belongs, a list holding a number, and a list where an object belongs. Every one must fail, with
// an error that names the path versions[0].features.
TEST(CrateVersions, AFeatureListOfTheWrongShapeFails) {
  CratesFixture f;
  for (std::string_view features : {R"({"std": "yes"})", R"({"std": [1]})", R"(["std"])"}) {
    // Doubled braces are literal JSON braces; only the single {} takes the features text.
    f.reg.Put("/api/v1/crates/x", fmt::format(R"({{"versions": [{{"num": "1.0.0", "features": {}}}]}})", features));
    auto got = f.crates.FetchVersions({}, "x");
    ASSERT_FALSE(got) << features;
    EXPECT_THAT(got.error().Message(), testing::HasSubstr("versions[0].features")) << features;
  }
}

// Kind normal becomes runtime, dev becomes development and build stays build; a missing kind or an
// unknown one such as "weird" falls back to runtime. The optional flag is copied, and a missing
// optional reads as false.
TEST(CrateDependencies, KindsAsScopes) {
  CratesFixture f;
  f.reg.Put("/api/v1/crates/serde/1.0.193/dependencies",
            R"j({"dependencies":[
  {"id":1,"version_id":963450,"crate_id":"serde_derive","req":"=1.0.193","optional":true,"default_features":true,"features":[],"target":null,"kind":"normal","downloads":1},
  {"id":2,"version_id":963450,"crate_id":"serde_derive","req":"^1","optional":false,"default_features":true,"features":[],"target":"cfg(any())","kind":"dev","downloads":1},
  {"id":3,"version_id":963450,"crate_id":"cc","req":"^1.0","optional":false,"features":[],"kind":"build"},
  {"id":4,"version_id":963450,"crate_id":"libc","req":"0.2","optional":false},
  {"id":5,"version_id":963450,"crate_id":"odd","req":"*","kind":"weird"}]})j");
  auto got = f.crates.FetchDependencies({}, "serde", "1.0.193");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"serde_derive", "=1.0.193", "runtime", true},
                                core::Dependency{"serde_derive", "^1", "development", false},
                                core::Dependency{"cc", "^1.0", "build", false},
                                core::Dependency{"libc", "0.2", "runtime", false},
                                core::Dependency{"odd", "*", "runtime", false}));

  // No route serves 9.9.9, so the fake's 404 becomes a not-found error naming ecosystem, package
  // and version.
  auto missing = f.crates.FetchDependencies({}, "serde", "9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "cargo: package serde version 9.9.9 not found");
  // Name and version are one path segment each.
  (void)f.crates.FetchDependencies({}, "a/b", "1.0+x?y");
  // The slash in the name and the question mark in the version are percent-encoded, while '+' is
  // sent as is.
  EXPECT_EQ(f.reg.Requests().back().target, "/api/v1/crates/a%2Fb/1.0+x%3Fy/dependencies");
}

// The numeric id 7 becomes the string UUID "7", and a null name leaves Name empty.
TEST(CrateMaintainers, UserOwners) {
  CratesFixture f;
  f.reg.Put("/api/v1/crates/serde/owner_user",
            R"({"users":[{"avatar":"https://avatars.example/u/7","id":7,"kind":"user","login":"dtolnay","name":"David Tolnay","url":"https://github.com/dtolnay"},
                         {"id":9,"kind":"user","login":"ghost","name":null,"url":"https://github.com/ghost"}]})");
  auto got = f.crates.FetchMaintainers({}, "serde");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Maintainer{.UUID = "7", .Login = "dtolnay", .Name = "David Tolnay",
                                                 .URL = "https://github.com/dtolnay"},
                                core::Maintainer{.UUID = "9", .Login = "ghost", .URL = "https://github.com/ghost"}));
}

// Registry pages use the given base URL, while Download and Documentation point at fixed hosts
// whatever the base. Download without a version is empty, since the file name needs one;
// Documentation without a version drops that path segment.
TEST(CrateURLs, Builders) {
  URLs u("https://crates.example");
  EXPECT_EQ(u.Registry("serde", ""), "https://crates.example/crates/serde");
  EXPECT_EQ(u.Registry("serde", "1.0.0"), "https://crates.example/crates/serde/1.0.0");
  EXPECT_EQ(u.Download("serde", ""), "");
  EXPECT_EQ(u.Download("serde", "1.0.0"), "https://static.crates.io/crates/serde/serde-1.0.0.crate");
  EXPECT_EQ(u.Documentation("serde", ""), "https://docs.rs/serde");
  EXPECT_EQ(u.Documentation("serde", "1.0.0"), "https://docs.rs/serde/1.0.0");
  EXPECT_EQ(u.PURL("serde", "1.0.0"), "pkg:cargo/serde@1.0.0");
}

}  // namespace
}  // namespace tarnwick::cargo
