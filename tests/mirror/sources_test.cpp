// Package-URL and SBOM sources: the items they yield for each kind of
// package URL, version listing (all, latest through the lister, latest
// chosen here), and the package URLs a bill of materials gives.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "identity/purl/purl.h"
#include "mirror/sources.h"

namespace {

using namespace tarnwick;
using mirror::PackageVersion;
using Q = std::map<std::string, std::string>;

// Lists fixed versions per name and counts the lookups.
struct fixedLister : mirror::VersionLister {
  // Keyed by name alone; a name missing from the map makes ListVersions fail with "no such
  // package", which the error test relies on.
  std::map<std::string, std::vector<std::string>> versions;
  // Mutable because ListVersions is const; the tests read it to see how often the whole version
  // list was asked for.
  mutable int calls = 0;
  base::Result<std::vector<std::string>> ListVersions(const base::Context&, std::string_view ecosystem,
                                                      std::string_view name) const override {
    ++calls;
    auto it = versions.find(std::string(name));
    // The ecosystem argument is ignored, so a conda package listed under its channel must be keyed
    // as "conda-forge/numpy".
    if (it == versions.end()) return base::Fail("no such package");
    return it->second;
  }
};
// Both a VersionLister and a LatestFinder, so one object can answer either question; the latest
// test checks that only LatestVersion is used (calls stays 0).
struct fixedLatest final : fixedLister, mirror::LatestFinder {
  std::string latest;
  base::Result<std::string> LatestVersion(const base::Context&, std::string_view, std::string_view) const override {
    // The same answer for every package; the tests change it between runs of one source.
    return latest;
  }
};

// Collects every item handed to the callback, in order. With err given, the status is passed back
// for the caller to check; without it, any failure fails the test at once. Items yielded before a
// failure stay in the result, which the error test counts.
std::vector<PackageVersion> enumerate(mirror::Source& s, base::Error* err = nullptr) {
  std::vector<PackageVersion> out;
  // Returning Ok lets the enumeration go on to the next item.
  auto st = s.Enumerate(base::Context(), [&](PackageVersion p) -> base::Status {
    out.push_back(std::move(p));
    return base::Ok();
  });
  if (err) *err = base::ErrorOf(st);
  else EXPECT_TRUE(st) << st.error().Message();
  return out;
}

TEST(MirrorTarget, EcosystemNameAndKeptQualifiers) {
  struct Case {
    std::string purl, eco, name;
    std::optional<Q> q;
  };
  // From these cases: apk takes its namespace as the ecosystem and keeps it in the name;
  // githubactions becomes "github-actions"; conda's channel moves into the name as a prefix; pypi
  // keeps only file_name and drops it when empty; conda keeps subdir but drops an empty build;
  // docker's arch is not kept here.
  for (const Case& c : std::initializer_list<Case>{
           {"pkg:npm/%40scope/pkg@1.0.0", "npm", "@scope/pkg", std::nullopt},
           {"pkg:apk/alpine/curl@8", "alpine", "alpine/curl", std::nullopt},
           {"pkg:gem/rails@7", "gem", "rails", std::nullopt},
           {"pkg:composer/vendor/pkg@1", "composer", "vendor/pkg", std::nullopt},
           {"pkg:githubactions/actions/checkout@v4", "github-actions", "actions/checkout", std::nullopt},
           {"pkg:pypi/requests@2?file_name=r.whl&other=x", "pypi", "requests", Q{{"file_name", "r.whl"}}},
           {"pkg:pypi/requests@2?file_name=", "pypi", "requests", std::nullopt},
           {"pkg:conda/numpy@1?channel=conda-forge&subdir=linux-64&build=", "conda", "conda-forge/numpy",
            Q{{"subdir", "linux-64"}}},
           {"pkg:docker/library/alpine@3?arch=amd64", "docker", "library/alpine", std::nullopt},
       }) {
    // ASSERT ends the whole test on a parse failure, not just this case.
    auto p = purl::Parse(c.purl);
    ASSERT_TRUE(p) << c.purl;
    auto t = mirror::mirrorTarget(*p);
    EXPECT_EQ(t.ecosystem, c.eco) << c.purl;
    EXPECT_EQ(t.name, c.name) << c.purl;
    EXPECT_EQ(t.qualifiers, c.q) << c.purl;
  }
  // Julia's route always reads "uuid", also when the URL has none.
  purl::PURL julia{.Type = "julia", .Name = "Example", .Version = "0.5"};
  EXPECT_EQ(mirror::mirrorTarget(julia).qualifiers, (Q{{"uuid", ""}}));
  // "build" is dropped and the uuid passes through unchanged.
  julia.Qualifiers = {{"build", "x"}, {"uuid", "7876af07-990d-54b4-ab0e-23690620f79a"}};
  EXPECT_EQ(mirror::mirrorTarget(julia).qualifiers, (Q{{"uuid", "7876af07-990d-54b4-ab0e-23690620f79a"}}));
}

TEST(PURLSource, OneItemOrListedVersionsPerURL) {
  auto lister = std::make_shared<fixedLister>();
  lister->versions = {{"lodash", {"1.0.0", "2.0.0"}}, {"conda-forge/numpy", {"1.26", "2.0"}}};
  mirror::PURLSource s;
  s.Versions = lister;
  s.Platforms = {"linux/amd64"};
  // A URL with a version gives one item. Docker and conda URLs without a version each give one
  // versionless item. The npm URL without a version and the conda URL with a channel go through
  // the lister, one item per listed version.
  s.PURLs = {"pkg:npm/lodash@4.17.21", "pkg:docker/library/alpine?arch=arm64", "pkg:conda/numpy",
             "pkg:npm/lodash", "pkg:conda/numpy?channel=conda-forge", "pkg:brew/wget@1.24"};
  auto items = enumerate(s);
  // Order follows PURLs, and within a listed URL the lister's order; Platforms appear only on the
  // docker and brew items.
  std::vector<PackageVersion> want{
      {"npm", "lodash", "4.17.21", std::nullopt, {}},
      {"docker", "library/alpine", "", Q{{"arch", "arm64"}}, {"linux/amd64"}},
      {"conda", "numpy", "", std::nullopt, {}},
      {"npm", "lodash", "1.0.0", std::nullopt, {}},
      {"npm", "lodash", "2.0.0", std::nullopt, {}},
      {"conda", "conda-forge/numpy", "1.26", std::nullopt, {}},
      {"conda", "conda-forge/numpy", "2.0", std::nullopt, {}},
      {"brew", "wget", "1.24", std::nullopt, {"linux/amd64"}},
  };
  EXPECT_EQ(items, want);
  // Two lookups, lodash and conda-forge/numpy; no other URL reaches the lister.
  EXPECT_EQ(lister->calls, 2);
}

TEST(PURLSource, LatestFromTheListerOrChosenHere) {
  {
    auto lister = std::make_shared<fixedLatest>();
    lister->latest = "";
    mirror::PURLSource s;
    s.Versions = lister;
    s.Latest = true;
    // "b@1" carries a version, so it is yielded as is; only "a" depends on the latest answer.
    s.PURLs = {"pkg:npm/a", "pkg:npm/b@1"};
    // An empty latest answer yields nothing and the enumeration goes on.
    auto items = enumerate(s);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Name, "b");
    lister->latest = "3.1.0";
    // The same source runs again after the answer changed; "a" now comes first with 3.1.0.
    items = enumerate(s);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].Version, "3.1.0");
    EXPECT_EQ(lister->calls, 0) << "a lister with LatestVersion is not asked for the whole list";
  }
  {
    auto lister = std::make_shared<fixedLister>();
    // "none" lists no versions and yields nothing; since enumerate is called without err, this
    // must also not be an error.
    lister->versions = {{"a", {"1.10.0", "1.9.0", "1.2.0"}}, {"none", {}}};
    mirror::PURLSource s;
    s.Versions = lister;
    s.Latest = true;
    s.PURLs = {"pkg:npm/a", "pkg:npm/none"};
    auto items = enumerate(s);
    ASSERT_EQ(items.size(), 1u);
    // As text "1.9.0" would sort after "1.10.0" because '9' > '1'; comparing the middle part as a
    // number, 10 > 9 picks 1.10.0.
    EXPECT_EQ(items[0].Version, "1.10.0") << "chosen by the ecosystem's version order, not as text";
  }
}

TEST(PURLSource, ErrorsNameTheURLAndKeepWhatCameBefore) {
  auto lister = std::make_shared<fixedLister>();
  // An empty map, so every lookup through the lister fails.
  lister->versions = {};
  struct Case {
    std::vector<std::string> purls;
    std::string err;
    size_t before;
  };
  // Each case starts with a good versioned URL; before = 1 checks that its item was yielded before
  // the bad URL stopped the run. The second message shows the decoded name "@s/missing" for
  // "%40s".
  for (const Case& c : std::initializer_list<Case>{
           {{"pkg:npm/a@1", "not a purl"}, "parsing PURL \"not a purl\": ", 1},
           {{"pkg:npm/a@1", "pkg:npm/%40s/missing"}, "fetching versions for npm/@s/missing: no such package", 1},
       }) {
    mirror::PURLSource s;
    s.Versions = lister;
    s.PURLs = c.purls;
    base::Error err;
    auto items = enumerate(s, &err);
    ASSERT_TRUE(err) << c.err;
    // Checked as a prefix because the parser's own reason follows it.
    EXPECT_TRUE(err.Message().starts_with(c.err)) << err.Message();
    EXPECT_EQ(items.size(), c.before);
  }
}

std::string cyclonedx(std::string_view components) {
  // Doubled braces are fmt escapes for literal braces; the single {} takes the component list.
  return fmt::format(R"({{"bomFormat":"CycloneDX","specVersion":"1.5","version":1,"components":[{}]}})", components);
}

TEST(SBOMSource, LocatorsGetThePackagesVersion) {
  mirror::SBOMSource s;
  // A purl without a version takes the component's; a purl version wins over the component's
  // (2.0.0, not 1.2.3); the version goes before the qualifiers; a component with no version keeps
  // the purl's.
  s.Data = cyclonedx(R"(
    {"type":"library","name":"left-pad","version":"1.2.3","purl":"pkg:npm/left-pad"},
    {"type":"library","name":"other","version":"1.2.3","purl":"pkg:npm/other@2.0.0"},
    {"type":"library","name":"q","version":"1.0","purl":"pkg:pypi/q?file_name=q-1.0.tar.gz"},
    {"type":"library","name":"noversion","purl":"pkg:npm/noversion@4.0.0"})");
  // extractPURLs can be called directly; it returns the rewritten strings in document order.
  auto purls = s.extractPURLs();
  ASSERT_TRUE(purls) << purls.error().Message();
  EXPECT_EQ(*purls, (std::vector<std::string>{"pkg:npm/left-pad@1.2.3", "pkg:npm/other@2.0.0",
                                              "pkg:pypi/q@1.0?file_name=q-1.0.tar.gz", "pkg:npm/noversion@4.0.0"}));
  auto items = enumerate(s);
  ASSERT_EQ(items.size(), 4u);
  // Index 2 is the pypi component; its qualifier survives into the item.
  EXPECT_EQ(items[2].Qualifiers, (Q{{"file_name", "q-1.0.tar.gz"}}));
}

TEST(SBOMSource, RefusesDocumentsWithoutPackageURLs) {
  struct Case {
    std::string name, data, err;
  };
  // Cases: a component with no purl counts as none; an empty component list; text that is not an
  // SBOM; a purl without the "pkg:" scheme. The document name follows "parsing SBOM" only when
  // Name is set.
  for (const Case& c : std::initializer_list<Case>{
           {"", cyclonedx(R"({"type":"library","name":"x","version":"1"})"), "parsing SBOM: SBOM contains no package URLs"},
           {"bom.json", cyclonedx(""), "parsing SBOM bom.json: SBOM contains no package URLs"},
           {"", "hello", "parsing SBOM: sbom: unrecognized format"},
           {"", cyclonedx(R"({"type":"library","name":"x","version":"1","purl":"npm/left-pad"})"),
            "parsing SBOM: parsing PURL \"npm/left-pad\": "},
       }) {
    mirror::SBOMSource s;
    s.Name = c.name;
    s.Data = c.data;
    base::Error err;
    auto items = enumerate(s, &err);
    ASSERT_TRUE(err) << c.data;
    EXPECT_TRUE(err.Message().starts_with(c.err)) << err.Message();
    // In every case the failure comes with no items yielded.
    EXPECT_TRUE(items.empty());
  }
}

}  // namespace
