/*
 * Tests the Helm chart-repository client, which downloads one index.yaml and answers every
 * package, version, dependency and maintainer query from it. The Repo helper serves a chosen index
 * under /stable on a fake registry and builds a Registry for that base. FetchVersions rebuilds a
 * per-registry table of download URLs that URLs().Download reads from, so download lookups depend
 * on a prior successful fetch. Other tests call buildIndexURL, parseTimestamp and decodeIndex
 * directly to pin down URL forms, timestamp syntax and the decoder's limits on malformed, aliased
 * and deeply nested YAML.
 */
#include "registries/helm/helm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/time.h"
#include "registries/core/registry.h"
#include "support/fake_registry.h"

namespace tarnwick::helm {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Index shared by most tests: app lists a deprecated 1.2.0, a full 1.1.0, a removed 1.10.0 and a
// second 1.1.0 listing; old has only deprecated listings; nameless has an entry with no name
// field.
constexpr std::string_view kIndex = R"(apiVersion: v1
generated: "2024-03-01T10:00:00.123456789Z"
entries:
  app:
  - name: app
    version: 1.2.0
    deprecated: true
    description: An app
    home: https://app.example.org
    created: 2024-02-01T00:00:00Z
    digest: sha256:abc
    urls:
    - app-1.2.0.tgz
  - name: app
    version: 1.1.0
    description: The app
    home: https://app.example.org
    sources:
    - https://app.example.org/not-a-forge
    - git@github.com:example/app.git
    keywords: [app, demo]
    maintainers:
    - name: Ann
      email: ann@example.org
    - name: Bob
      url: https://bob.example.org
    icon: https://app.example.org/icon.png
    apiVersion: v2
    appVersion: "3.4"
    annotations:
      category: Demo
    kubeVersion: ">=1.25"
    type: application
    dependencies:
    - name: db
      version: ~12.1
      repository: https://charts.example.org
      condition: db.enabled
      tags: [storage]
      import-values:
      - child: default.data
        parent: myimports
      - simple
    - name: cache
      version: "1.x"
    created: "2024-01-15 08:30:00.5 +01:00"
    digest: 0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef
    urls:
    - app-1.1.0.tgz
    - https://mirror.example.net/charts/app-1.1.0.tgz
  - name: app
    version: 1.10.0
    removed: true
    digest: md5:abc
    urls: [/charts/app-1.10.0.tgz]
  - name: app
    version: 1.1.0
    description: a second listing of 1.1.0
    urls: [second-1.1.0.tgz]
  old:
  - name: old
    version: 0.1.0
    deprecated: true
    description: first
    home: https://old.example.org
  - name: old
    version: 0.2.0
    deprecated: true
    description: second
  nameless:
  - version: 2.0.0
)";

// Serves the given index at /stable/index.yaml on its own fake registry.
struct Repo {
  testsupport::FakeRegistry reg;
  // Relies on reg being declared first, so reg is constructed before its URL is read.
  std::string base = reg.URL() + "/stable";
  explicit Repo(std::string_view index = kIndex) { reg.Put("/stable/index.yaml", std::string(index), "application/x-yaml"); }
  Registry client() { return Registry(base, testsupport::NoWaitClient()); }
};

// Registry(...).URLs().Registry returns the index URL for any chart, so both calls must agree on
// every base form.
TEST(HelmIndexURL, BaseForms) {
  struct Case {
    std::string_view base, want;
  };
  // index.yaml is appended unless the path already ends in it; a query string stays after the
  // appended file, a trailing slash after index.yaml is left as given, and an unclosed IPv6
  // bracket is still handled as text.
  for (const Case& c : std::initializer_list<Case>{
           {"https://charts.example.org/stable", "https://charts.example.org/stable/index.yaml"},
           {"https://charts.example.org/stable/", "https://charts.example.org/stable/index.yaml"},
           {"https://charts.example.org/stable/index.yaml", "https://charts.example.org/stable/index.yaml"},
           {"https://charts.example.org", "https://charts.example.org/index.yaml"},
           {"https://charts.example.org/", "https://charts.example.org/index.yaml"},
           {"https://charts.example.org/a%20b?token=x", "https://charts.example.org/a%20b/index.yaml?token=x"},
           {"https://charts.example.org/index.yaml/", "https://charts.example.org/index.yaml/"},
           {"http://[::1", "http://[::1/index.yaml"},
           {"http://[::1/", "http://[::1/index.yaml"},
       }) {
    EXPECT_EQ(buildIndexURL(c.base), c.want) << c.base;
    EXPECT_EQ(Registry(c.base, nullptr).URLs().Registry("x", "1"), c.want) << c.base;
  }
}

// Helm has no default URL, so creating one through the shared factory needs an explicit base.
TEST(HelmClient, RegisteredWithoutDefault) {
  auto none = core::New("helm", "", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no registry URL configured for ecosystem: helm");
  EXPECT_EQ(core::DefaultURL("helm"), "");
  Repo repo;
  auto r = core::New("helm", repo.base + "/", testsupport::NoWaitClient());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Ecosystem(), "helm");
  EXPECT_TRUE((*r)->FetchPackage({}, "app"));
  // The factory-built client fetched the index exactly once, so the trailing slash on its base was
  // folded away.
  EXPECT_EQ(repo.reg.Hits("/stable/index.yaml"), 1);
}

TEST(HelmClient, PackageFromTheLatestEntry) {
  Repo repo;
  Registry r = repo.client();
  auto got = r.FetchPackage({}, "app");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  // Latest is the first listing that is neither deprecated nor removed, in index order.
  EXPECT_EQ(p.LatestVersion, "1.1.0") << "deprecated 1.2.0 and removed 1.10.0 are passed over";
  EXPECT_EQ(p.Name, "app");
  EXPECT_EQ(p.Description, "The app");
  EXPECT_EQ(p.Homepage, "https://app.example.org");
  // The first source is passed over and the second, an SSH-style git address, is rewritten to an
  // HTTPS repository URL without the .git suffix.
  EXPECT_EQ(p.Repository, "https://github.com/example/app");
  EXPECT_THAT(p.Keywords, ElementsAre("app", "demo"));
  EXPECT_EQ(p.Licenses, "");
  EXPECT_EQ(p.Namespace, "");
  // Chart fields with no Package counterpart land in Metadata as JSON, with dependencies and
  // import-values kept whole, mixing an object and a string.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(p.Metadata)),
            R"({"annotations":{"category":"Demo"},"apiVersion":"v2","appVersion":"3.4",)"
            R"("dependencies":[{"name":"db","version":"~12.1","repository":"https://charts.example.org",)"
            R"("condition":"db.enabled","tags":["storage"],"import-values":[{"child":"default.data","parent":"myimports"},"simple"]},)"
            R"({"name":"cache","version":"1.x"}],"icon":"https://app.example.org/icon.png","kubeVersion":">=1.25",)"
            R"("maintainers":[{"name":"Ann","email":"ann@example.org"},{"name":"Bob","url":"https://bob.example.org"}],)"
            R"("sources":["https://app.example.org/not-a-forge","git@github.com:example/app.git"],"type":"application"})");

  auto old = r.FetchPackage({}, "old");
  ASSERT_TRUE(old) << old.error().Message();
  // With every listing deprecated there is no latest version, yet descriptive fields still come
  // from the first listing.
  EXPECT_EQ((*old)->LatestVersion, "");
  EXPECT_EQ((*old)->Description, "first");
  EXPECT_EQ((*old)->Homepage, "https://old.example.org");
  EXPECT_EQ((*old)->Metadata.at("deprecated"), true);

  auto nameless = r.FetchPackage({}, "nameless");
  ASSERT_TRUE(nameless) << nameless.error().Message();
  // An entry with no name field takes the name of its key in entries.
  EXPECT_EQ((*nameless)->Name, "nameless");
  EXPECT_EQ((*nameless)->LatestVersion, "2.0.0");

  auto maint = r.FetchMaintainers({}, "app");
  ASSERT_TRUE(maint);
  EXPECT_THAT(*maint, ElementsAre(core::Maintainer{.Name = "Ann", .Email = "ann@example.org"},
                                  core::Maintainer{.Name = "Bob", .URL = "https://bob.example.org"}));
}

TEST(HelmClient, VersionsInIndexOrder) {
  Repo repo;
  Registry r = repo.client();
  // The download table is filled by FetchVersions, so before any fetch every lookup is empty.
  EXPECT_EQ(r.URLs().Download("app", "1.1.0"), "") << "nothing read yet";
  auto got = r.FetchVersions({}, "app");
  ASSERT_TRUE(got) << got.error().Message();
  // All four app listings are returned in index order, including the repeated 1.1.0.
  ASSERT_EQ(got->size(), 4u);
  struct Want {
    std::string_view number, status, integrity;
    std::string urls;
  };
  const std::string dir = repo.reg.URL() + "/stable/";
  const std::string origin = repo.reg.URL();
  // A prefixed sha256 digest becomes sha256-abc, a bare 64-hex digest gets sha256- in front, and
  // other prefixes such as md5 are kept as given; relative URLs resolve against the index
  // directory, rooted ones against the origin, and absolute ones stay.
  const Want want[] = {
      {"1.2.0", "deprecated", "sha256-abc", R"([")" + dir + R"(app-1.2.0.tgz"])"},
      {"1.1.0", "", "sha256-0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
       R"([")" + dir + R"(app-1.1.0.tgz","https://mirror.example.net/charts/app-1.1.0.tgz"])"},
      {"1.10.0", "yanked", "md5:abc", R"([")" + origin + R"(/charts/app-1.10.0.tgz"])"},
      {"1.1.0", "", "", R"([")" + dir + R"(second-1.1.0.tgz"])"},
  };
  for (size_t i = 0; i < 4; ++i) {
    const core::Version& v = (*got)[i];
    EXPECT_EQ(v.Number, want[i].number) << i;
    // A removed listing shows status yanked, a deprecated one deprecated.
    EXPECT_EQ(v.Status, want[i].status) << i;
    EXPECT_EQ(v.Integrity, want[i].integrity) << i;
    EXPECT_EQ(boost::json::serialize(v.Metadata.at("urls")), want[i].urls) << i;
    EXPECT_EQ(v.Metadata.at("download_url"), v.Metadata.at("urls").as_array().front()) << i;
  }
  EXPECT_EQ((*got)[0].PublishedAt, *base::ParseRFC3339("2024-02-01T00:00:00Z"));
  // The created time 08:30:00.5 at +01:00 normalises to 07:30:00.5 UTC.
  EXPECT_EQ((*got)[1].PublishedAt, *base::ParseRFC3339("2024-01-15T07:30:00.5Z"));
  // A listing without created has the zero time.
  EXPECT_EQ((*got)[2].PublishedAt, base::Time{});
  EXPECT_TRUE((*got)[1].Metadata.contains("dependencies"));
  EXPECT_FALSE((*got)[0].Metadata.contains("dependencies"));

  // The first listing of a version keeps the download URL and answers for
  // its dependencies.
  EXPECT_EQ(r.URLs().Download("app", "1.1.0"), dir + "app-1.1.0.tgz");
  // Removed listings still get download URLs in the table.
  EXPECT_EQ(r.URLs().Download("app", "1.10.0"), origin + "/charts/app-1.10.0.tgz");
  EXPECT_EQ(r.URLs().Download("app", "9.9.9"), "");
  auto deps = r.FetchDependencies({}, "app", "1.1.0");
  ASSERT_TRUE(deps) << deps.error().Message();
  EXPECT_THAT(*deps, ElementsAre(core::Dependency{"db", "~12.1", "runtime", false},
                                 core::Dependency{"cache", "1.x", "runtime", false}));

  // A failed read leaves the last table in place.
  repo.reg.Put("/stable/index.yaml", "apiVersion: v1\nentries: [", "application/x-yaml");
  EXPECT_FALSE(r.FetchVersions({}, "app"));
  EXPECT_EQ(r.URLs().Download("app", "1.1.0"), dir + "app-1.1.0.tgz");
  // A successful one replaces it whole.
  repo.reg.Put("/stable/index.yaml", "apiVersion: v1\nentries:\n  other:\n  - version: 1.0.0\n    urls: [o.tgz]\n");
  // The new index parses but has no app chart, so the fetch fails as not found while the table is
  // still replaced.
  ASSERT_FALSE(r.FetchVersions({}, "app"));
  EXPECT_EQ(r.URLs().Download("app", "1.1.0"), "");
  EXPECT_EQ(r.URLs().Download("other", "1.0.0"), dir + "o.tgz");
}

TEST(HelmClient, NotFound) {
  Repo repo;
  Registry r = repo.client();
  // Chart names match exactly, so App does not find app.
  for (auto err : {r.FetchPackage({}, "missing").error(), r.FetchVersions({}, "App").error()}) {
    EXPECT_TRUE(base::Is(err, core::ErrNotFound)) << err.Message();
  }
  EXPECT_EQ(r.FetchPackage({}, "missing").error().Message(), "helm: package missing not found");
  // Version match is exact, so 1.1 does not match 1.1.0.
  auto v = r.FetchDependencies({}, "app", "1.1");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "helm: package app version 1.1 not found");

  // A chart key with an empty listing counts as not found.
  Repo empty("apiVersion: v1\nentries:\n  hollow: []\n");
  auto hollow = empty.client().FetchPackage({}, "hollow");
  ASSERT_FALSE(hollow);
  EXPECT_TRUE(base::Is(hollow.error(), core::ErrNotFound));

  Repo gone;
  // A failed index download surfaces as an HTTP error, not as a missing chart.
  gone.reg.Fail("/stable/index.yaml", 404);
  auto missingIndex = gone.client().FetchPackage({}, "app");
  ASSERT_FALSE(missingIndex);
  EXPECT_FALSE(base::Is(missingIndex.error(), core::ErrNotFound)) << "a missing index is no missing chart";
  ASSERT_NE(missingIndex.error().Payload<client::HTTPError>(), nullptr);
}

TEST(HelmClient, MalformedIndexes) {
  struct Case {
    std::string_view what, index, want;  // want: the failure, or a prefix ending in ": "
  };
  // Each case serves a bad index and checks the exact message, or only its prefix when want ends
  // in a colon and space.
  const Case cases[] = {
      {"no apiVersion", "entries:\n  app: []\n", "parsing Helm index: missing apiVersion"},
      {"empty apiVersion", "apiVersion: ''\nentries: {}\n", "parsing Helm index: missing apiVersion"},
      {"empty document", "", "parsing Helm index: missing apiVersion"},
      {"no entries", "apiVersion: v1\n", "parsing Helm index: missing entries"},
      {"null entries", "apiVersion: v1\nentries: ~\n", "parsing Helm index: missing entries"},
      {"not YAML", "apiVersion: v1\nentries: {\n", "parsing Helm index: yaml: "},
      {"entries a list", "apiVersion: v1\nentries: []\n", "parsing Helm index: yaml: line 2: cannot read a sequence as a mapping"},
      {"document a list", "- a\n", "parsing Helm index: yaml: line 1: cannot read a sequence as a mapping"},
      {"version a map", "apiVersion: v1\nentries:\n  a:\n  - version: {x: 1}\n", "parsing Helm index: yaml: line 4: cannot read a mapping as text"},
      {"deprecated not a boolean", "apiVersion: v1\nentries:\n  a:\n  - deprecated: maybe\n", "parsing Helm index: yaml: line 4: cannot read \"maybe\" as a boolean"},
      {"created not a time", "apiVersion: v1\nentries:\n  a:\n  - created: yesterday\n", "parsing Helm index: yaml: line 4: cannot read \"yesterday\" as a timestamp"},
      {"generated not a time", "apiVersion: v1\ngenerated: 2024-13-01\nentries: {}\n", "parsing Helm index: yaml: line 2: cannot read \"2024-13-01\" as a timestamp"},
      {"unknown anchor", "apiVersion: *nope\nentries: {}\n", "parsing Helm index: yaml: line 1: unknown anchor \"nope\" referenced"},
      {"UTF-16", "\xFF\xFE" "a\0:\0", "parsing Helm index: yaml: only UTF-8 is read"},
  };
  for (const Case& c : cases) {
    Repo repo(c.index);
    auto got = repo.client().FetchVersions({}, "a");
    ASSERT_FALSE(got) << c.what;
    // Prefix matching covers parser messages whose tail is not fixed.
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(got.error().Message(), StartsWith(std::string(c.want))) << c.what;
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.what;
    }
  }
  // Unknown top-level keys are ignored whatever their content; the index parses and the chart is
  // simply not found.
  Repo empty("apiVersion: v1\nentries: {}\nunknown: [1, {2: 3}]\n");
  auto none = empty.client().FetchVersions({}, "a");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), core::ErrNotFound)) << none.error().Message();
}

TEST(HelmIndex, Timestamps) {
  struct Case {
    std::string_view text, want;  // want empty: refused
  };
  // Accepted forms include a lowercase t, a space before the time, a one-digit hour, an hour-only
  // offset and a date alone at midnight UTC; for example 21:59:43.10 at -05:00 becomes 02:59:43.1
  // on the next day.
  for (const Case& c : std::initializer_list<Case>{
           {"2001-12-14t21:59:43.10-05:00", "2001-12-15T02:59:43.1Z"},
           {"2001-12-14 21:59:43.10 -5", "2001-12-15T02:59:43.1Z"},
           {"2001-12-15T02:59:43.1Z", "2001-12-15T02:59:43.1Z"},
           {"2001-12-15 2:59:43.10", "2001-12-15T02:59:43.1Z"},
           {"2001-12-15 2:59:43 Z", "2001-12-15T02:59:43Z"},
           {"2002-12-14", "2002-12-14T00:00:00Z"},
           {"2024-02-29T23:59:59.123456789+14:00", "2024-02-29T09:59:59.123456789Z"},
           {"2002-1-14", ""},
           {"2002-12-14T", ""},
           {"2023-02-29", ""},
           {"2002-12-14T25:00:00Z", ""},
           {"2002-12-14T10:00:00Z junk", ""},
           {"2002-12-14T10:00", ""},
           {"20021214", ""},
           {"", ""},
       }) {
    auto got = parseTimestamp(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      // Formatting trims trailing zeros from the fraction, so .10 prints as .1.
      EXPECT_EQ(base::FormatRFC3339Nano(*got), c.want) << c.text;
    }
  }
}

TEST(HelmIndex, AliasesAndNesting) {
  // Aliases to single values decode as the values they name.
  auto small = decodeIndex("apiVersion: &v v1\nentries:\n  a:\n  - &e {version: 1.0.0, description: *v}\n  - *e\n");
  ASSERT_TRUE(small) << small.error().Message();
  ASSERT_EQ(small->Entries["a"].size(), 2u);
  // The alias *v stands for the scalar v1, and *e repeats the whole first entry.
  EXPECT_EQ(small->Entries["a"][1].Description, "v1");

  // Nested aliases: each level nine times the one before.
  std::string laughs = "apiVersion: v1\nl0: &l0 [lol]\n";
  // Each level lists nine aliases of the one before, so l9 expands to 9^9 = 387,420,489 copies of
  // l0, far above the 1,000,000-node limit.
  for (int i = 1; i <= 9; ++i) {
    laughs += fmt::format("l{}: &l{} [", i, i);
    for (int k = 0; k < 9; ++k) laughs += fmt::format("{}*l{}", k ? "," : "", i - 1);
    laughs += "]\n";
  }
  laughs += "entries:\n  a:\n  - version: 1.0.0\n    dependencies:\n    - name: x\n      import-values: *l9\n";
  auto bomb = decodeIndex(laughs);
  ASSERT_FALSE(bomb);
  EXPECT_THAT(bomb.error().Message(), HasSubstr("aliases expand to more than 1000000 nodes"));

  // Deep nesting fails instead of overflowing anything.
  std::string deep = "apiVersion: v1\nentries:\n  a:\n  - version: 1\n    dependencies:\n    - import-values: ";
  // 100,000 nested brackets go far past the 1,000-level limit and must fail with an error rather
  // than crash.
  deep += std::string(100'000, '[') + std::string(100'000, ']') + "\n";
  auto nested = decodeIndex(deep);
  ASSERT_FALSE(nested);
  EXPECT_THAT(nested.error().Message(), HasSubstr("nesting deeper than 1000 levels"));
  std::string fine = "apiVersion: v1\nentries:\n  a:\n  - version: 1\n    dependencies:\n    - import-values: ";
  // 900 levels stays under the limit and decodes.
  fine += std::string(900, '[') + std::string(900, ']') + "\n";
  EXPECT_TRUE(decodeIndex(fine));
}

TEST(HelmClient, PURL) {
  Registry r("https://charts.example.org", nullptr);
  // A chart name containing a slash keeps it as a namespace in the package URL.
  EXPECT_EQ(r.URLs().PURL("bitnami/nginx", "15.0.0"), "pkg:helm/bitnami/nginx@15.0.0");
  EXPECT_EQ(r.URLs().PURL("nginx", ""), "pkg:helm/nginx");
  // Helm has no documentation page, so the builder returns an empty string.
  EXPECT_EQ(r.URLs().Documentation("nginx", ""), "");
}

}  // namespace
}  // namespace tarnwick::helm
