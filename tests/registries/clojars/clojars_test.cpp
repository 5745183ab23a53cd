/*
 * Tests the Clojars registry client, where a name is "group/artifact" or a bare artifact that
 * doubles as its own group. FetchPackage reads the artifact document and then, only when it lists
 * recent versions, the newest version's document for repository and licences. FetchVersions reads
 * one document per listed version and keeps each version even when its document fails. The fake
 * registry records every request, so the tests check which paths are asked for and how many. They
 * also check that unsafe names are refused before any request and that a context cancelled
 * mid-walk still yields the version list.
 */
#include "registries/clojars/clojars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "support/fake_registry.h"

namespace tarnwick::clojars {
namespace {

using testing::ElementsAre;

// Path of the artifact document for org.clojure/data.json, the name most cases are served under.
constexpr std::string_view kArtifact = "/api/artifacts/org.clojure/data.json";

// Unknown paths get a plain-text "Not Found" 404 rather than a JSON body.
struct ClojarsFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/clojars"),
                                {.notFoundBody = "Not Found", .notFoundType = "text/plain"}};
  Registry clojars{reg.URL(), testsupport::NoWaitClient()};

  // Serves body as the document of one version of the artifact, at kArtifact/versions/<version>.
  void putVersion(std::string_view version, std::string_view body) {
    reg.Put(fmt::format("{}/versions/{}", kArtifact, version), std::string(body));
  }
};

// Only the first slash splits: "a/b/c" gives group "a" and artifact "b/c". A name with no slash
// uses itself for both parts, and a leading slash leaves the group empty.
TEST(ClojarsCoordinates, CutAtTheFirstSlash) {
  struct Case {
    std::string_view name, group, artifact;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"org.clojure/data.json", "org.clojure", "data.json"},
           {"ring", "ring", "ring"},
           {"a/b/c", "a", "b/c"},
           {"/x", "", "x"},
       }) {
    EXPECT_EQ(ParseCoordinates(c.name), std::make_pair(std::string(c.group), std::string(c.artifact))) << c.name;
  }
}

TEST(ClojarsPackage, RequestsAndNames) {
  struct Case {
    std::string_view name;
    std::string_view target;  // empty: refused without a request
    std::string_view group, jar, wantName;  // no group: the registry has no such artifact
  };
  // In "g%2F.." the percent sign is itself encoded to %25, so a pre-encoded slash cannot turn into
  // a separator, and the slash-free name repeats as group and artifact. Names with "." or ".."
  // segments are refused with no request at all.
  for (const Case& c : std::initializer_list<Case>{
           {"org.clojure/data.json", kArtifact, "org.clojure", "data.json", "org.clojure/data.json"},
           {"ring", "/api/artifacts/ring/ring", "ring", "ring", "ring"},
           {"a/b/c", "/api/artifacts/a/b/c", "a", "b/c", "a/b/c"},
           // Names from outside stay inside the artifact's own path.
           {"g/a b?c=1#d", "/api/artifacts/g/a%20b%3Fc=1%23d", "", "", ""},
           {"g%2F..", "/api/artifacts/g%252F../g%252F..", "", "", ""},
           {"../admin", "", "", "", ""},
           {"g/a/../../x", "", "", "", ""},
           {"./a", "", "", "", ""},
       }) {
    // A fresh fixture per case keeps each case's request list separate.
    ClojarsFixture f;
    // Only cases with a group get a route; the rest reach the fake's 404.
    if (!c.group.empty()) {
      f.reg.Put(std::string(c.target),
                fmt::format(R"({{"group_name": "{}", "jar_name": "{}", "recent_versions": []}})", c.group, c.jar));
    }
    auto got = f.clojars.FetchPackage({}, c.name);
    if (c.target.empty()) {
      EXPECT_FALSE(got) << c.name;
      EXPECT_TRUE(f.reg.Requests().empty()) << c.name;
      continue;
    }
    // The artifact document lists no recent versions, so no version document is fetched and
    // exactly one request is sent.
    ASSERT_EQ(f.reg.Requests().size(), 1u) << c.name << ": no versions, no version document";
    EXPECT_EQ(f.reg.Requests()[0].target, c.target);
    if (c.group.empty()) {
      ASSERT_FALSE(got) << c.name;
      // The 404 becomes an error that base::Is matches against core::ErrNotFound.
      EXPECT_TRUE(base::Is(got.error(), core::ErrNotFound)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ((*got)->Name, c.wantName);
    EXPECT_EQ((*got)->Namespace, c.group);
    // Metadata keeps the raw group_name and jar_name strings from the document.
    EXPECT_EQ(std::string((*got)->Metadata.at("group_name").as_string()), c.group);
    EXPECT_EQ(std::string((*got)->Metadata.at("jar_name").as_string()), c.jar);
  }
}

// The repository is the scm URL with one trailing ".git" removed: "x.git.git" becomes "x.git" and
// ".git" alone becomes empty, while URLs without it pass unchanged. Licences are joined with a
// comma and no space. A missing version document, or one whose licenses is a string, leaves both
// fields empty without failing the package.
TEST(ClojarsPackage, RepositoryAndLicencesFromTheNewestVersion) {
  struct Case {
    std::string_view detail;  // the version document; empty: it fails
    std::string_view repository, licenses;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"scm": {"url": "https://github.com/clojure/data.json.git", "tag": "v2.5.0"},
                "licenses": ["EPL-1.0", "MIT"], "created": 1700000000999})",
            "https://github.com/clojure/data.json", "EPL-1.0,MIT"},
           {R"({"scm": {"url": "https://git.example/x.git.git"}, "licenses": []})", "https://git.example/x.git", ""},
           {R"({"scm": {"url": ".git"}})", "", ""},
           {R"({"scm": {"url": "scm:git:git@github.com:clojure/data.json"}})", "scm:git:git@github.com:clojure/data.json", ""},
           {"", "", ""},
           {R"({"licenses": "EPL-1.0"})", "", ""},  // unreadable: dropped like a failure
       }) {
    ClojarsFixture f;
    // An empty detail means no route, so the version request hits the 404.
    if (!c.detail.empty()) f.putVersion("2.5.0", c.detail);
    auto got = f.clojars.FetchPackage({}, "org.clojure/data.json");
    ASSERT_TRUE(got) << c.detail << ": " << got.error().Message();
    const core::Package& p = **got;
    EXPECT_EQ(p.Repository, c.repository) << c.detail;
    EXPECT_EQ(p.Licenses, c.licenses) << c.detail;
    EXPECT_EQ(p.Description, "JSON parser/generator to/from Clojure data structures");
    EXPECT_EQ(p.Homepage, "https://github.com/clojure/data.json");
    // Two requests are sent: the artifact document, then the 2.5.0 version document.
    ASSERT_EQ(f.reg.Requests().size(), 2u);
    EXPECT_EQ(f.reg.Requests()[1].target, std::string(kArtifact) + "/versions/2.5.0");
  }
}

// Three versions are listed but only 2.5.0 and 2.4.0 get a document; 2.3.1's request fails.
TEST(ClojarsVersions, EachVersionDocumentAddsTimeAndLicences) {
  ClojarsFixture f;
  f.putVersion("2.5.0", R"({"created": 1700000000999, "licenses": ["EPL-1.0"]})");
  f.putVersion("2.4.0", R"({"created": 0, "licenses": ["EPL-1.0", "MIT"]})");
  // 2.3.1 has no document: it keeps its number and downloads.
  auto got = f.clojars.FetchVersions({}, "org.clojure/data.json");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Number, "2.5.0");
  // created is in milliseconds: 1700000000999 compares equal to 1700000000 seconds, so the 999 ms
  // are dropped.
  EXPECT_EQ((*got)[0].PublishedAt, base::Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ((*got)[0].Licenses, "EPL-1.0");
  EXPECT_EQ((*got)[0].Metadata.at("downloads"), 1204567);
  EXPECT_EQ((*got)[1].Number, "2.4.0");
  // created 0 is read as no time and leaves the zero Time.
  EXPECT_TRUE((*got)[1].PublishedAt.IsZero()) << "a zero time is no time";
  EXPECT_EQ((*got)[1].Licenses, "EPL-1.0,MIT");
  EXPECT_EQ((*got)[2].Number, "2.3.1");
  EXPECT_TRUE((*got)[2].PublishedAt.IsZero());
  EXPECT_EQ((*got)[2].Licenses, "");
  EXPECT_EQ((*got)[2].Metadata.at("downloads"), 9876);
  // One artifact request plus one per listed version: 1 + 3 = 4, counting the failed one for
  // 2.3.1.
  EXPECT_EQ(f.reg.Requests().size(), 4u);

  // An artifact with no recent versions gives an empty list, not an error.
  f.reg.Put("/api/artifacts/empty/empty", R"({"group_name": "empty", "jar_name": "empty", "recent_versions": []})");
  auto empty = f.clojars.FetchVersions({}, "empty");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

// Ends the caller's context as soon as the first response (the artifact
// document) has arrived.
class cancelAfterFirst final : public net::RoundTripper {
 public:
  cancelAfterFirst(std::shared_ptr<net::RoundTripper> next, base::CancelFunc cancel)
      : next_(std::move(next)), cancel_(std::move(cancel)) {}
  // Calls cancel_ after every response, not just the first, and still returns the response it just
  // received.
  base::Result<net::Response> RoundTrip(net::ClientRequest& req) override {
    auto resp = next_->RoundTrip(req);
    cancel_();
    return resp;
  }

 private:
  std::shared_ptr<net::RoundTripper> next_;
  base::CancelFunc cancel_;
};

// The context ends once the artifact document arrives, so each version-document request fails. All
// three versions must still come back, keeping their downloads but without times or licences.
TEST(ClojarsVersions, AContextEndingDuringTheWalkKeepsTheList) {
  ClojarsFixture f;
  f.putVersion("2.5.0", R"({"created": 1700000000999, "licenses": ["EPL-1.0"]})");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto c = testsupport::NoWaitClient();
  // Only the transport is replaced; the rest of the no-wait client is kept.
  c->HTTPClient.Transport = std::make_shared<cancelAfterFirst>(net::DefaultTransport(), cancel);
  Registry clojars(f.reg.URL(), c);
  auto got = clojars.FetchVersions(ctx, "org.clojure/data.json");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  for (const core::Version& v : *got) {
    EXPECT_TRUE(v.PublishedAt.IsZero()) << v.Number;
    EXPECT_EQ(v.Licenses, "") << v.Number;
    EXPECT_TRUE(v.Metadata.contains("downloads")) << v.Number;
  }
}

// Scopes match regardless of case: Provided becomes build, TEST becomes test, and compile, an
// empty scope or an unknown one like system become runtime. A dependency whose group equals its
// artifact is named by the artifact alone, otherwise by group/artifact.
TEST(ClojarsDependencies, NamesAndScopes) {
  ClojarsFixture f;
  f.putVersion("2.5.0", R"({"dependencies": [
      {"group_name": "org.clojure", "jar_name": "clojure", "version": "1.9.0", "scope": "Provided"},
      {"group_name": "midje", "jar_name": "midje", "version": "1.10.9", "scope": "TEST"},
      {"group_name": "ring", "jar_name": "ring-core", "version": "1.12.0", "scope": "compile"},
      {"group_name": "cheshire", "jar_name": "cheshire", "version": "5.12.0", "scope": ""},
      {"group_name": "x", "jar_name": "y", "version": "1", "scope": "system"}]})");
  auto got = f.clojars.FetchDependencies({}, "org.clojure/data.json", "2.5.0");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"org.clojure/clojure", "1.9.0", "build", false},
                                core::Dependency{"midje", "1.10.9", "test", false},
                                core::Dependency{"ring/ring-core", "1.12.0", "runtime", false},
                                core::Dependency{"cheshire", "5.12.0", "runtime", false},
                                core::Dependency{"x/y", "1", "runtime", false}));

  auto missing = f.clojars.FetchDependencies({}, "org.clojure/data.json", "9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "clojars: package org.clojure/data.json version 9.9.9 not found");
  const size_t sent = f.reg.Requests().size();
  // A version of ".." is refused before any request, so the count stays at sent.
  EXPECT_FALSE(f.clojars.FetchDependencies({}, "org.clojure/data.json", ".."));
  EXPECT_EQ(f.reg.Requests().size(), sent);

  // FetchMaintainers returns an empty list without contacting the registry.
  auto none = f.clojars.FetchMaintainers({}, "org.clojure/data.json");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(f.reg.Requests().size(), sent);
}

// The base URL's trailing slash is not doubled in Registry pages. Download turns the group's dots
// into path segments, so org.clojure becomes org/clojure. Documentation ignores the version and
// ends in CURRENT. A bare name repeats as group in the purl (pkg:clojars/ring/ring) but appears
// once in Registry and Documentation links.
TEST(ClojarsURLs, Builders) {
  Registry r("https://clojars.example/", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  struct Case {
    std::string_view name, version, registry, download, docs, purl;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ring", "", "https://clojars.example/ring", "", "https://cljdoc.org/d/ring/CURRENT", "pkg:clojars/ring/ring"},
           {"ring", "1.12.0", "https://clojars.example/ring/versions/1.12.0",
            "https://repo.clojars.org/ring/ring/1.12.0/ring-1.12.0.jar", "https://cljdoc.org/d/ring/CURRENT",
            "pkg:clojars/ring/ring@1.12.0"},
           {"org.clojure/data.json", "2.5.0", "https://clojars.example/org.clojure/data.json/versions/2.5.0",
            "https://repo.clojars.org/org/clojure/data.json/2.5.0/data.json-2.5.0.jar",
            "https://cljdoc.org/d/org.clojure/data.json/CURRENT", "pkg:clojars/org.clojure/data.json@2.5.0"},
       }) {
    EXPECT_EQ(u.Registry(c.name, c.version), c.registry) << c.name << "@" << c.version;
    EXPECT_EQ(u.Download(c.name, c.version), c.download) << c.name << "@" << c.version;
    EXPECT_EQ(u.Documentation(c.name, c.version), c.docs) << c.name << "@" << c.version;
    EXPECT_EQ(u.PURL(c.name, c.version), c.purl) << c.name << "@" << c.version;
  }
}

}  // namespace
}  // namespace tarnwick::clojars
