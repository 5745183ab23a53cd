// The p2 document rewrite byte for byte, archive names and their reverse
// mapping, and the walk that finds one version's archive.
#include <gtest/gtest.h>

#include <set>

#include "handlers/composer/handler.h"

namespace tarnwick::handler::composer {
namespace {

// Archive objects as the repository lists them and as the proxy rewrites them.
std::string dist(std::string_view ref) {
  // Unit tests of the Composer rewriter and the free functions beside it. `rewriter::rewrite`
  // takes a p2 document, the package name and pushed entries; versions its filter accepts are
  // hidden, pushed entries replace their upstream twin and are appended, and the output lists the
  // kept versions. Minified documents are re-diffed against whatever was actually written before.
  // Other tests map archive URLs to advertised file names and back, expand a minified list to find
  // one version's archive, and decide which releases may be mirrored. `dist` and `proxied` build
  // one archive object before and after the rewrite, so expected strings come from the same
  // pieces.
  return R"({"type":"zip","url":"https://x.test/a/b/zipball/)" + std::string(ref) + R"(","reference":")" +
         std::string(ref) + R"(","shasum":""})";
}
std::string proxied(std::string_view version, std::string_view ref) {
  // The proxied file name is the ref plus ".zip", the name a zipball URL ending in that ref is
  // given.
  return R"({"type":"zip","url":"http://proxy.test/composer/files/a/b/)" + std::string(version) + "/" +
         std::string(ref) + R"(.zip","reference":")" + std::string(ref) + R"(","shasum":""})";
}

// Versions in the set make the filter return true, which hides them; the other three arguments are
// ignored.
rewriter hiding(std::set<std::string> versions) {
  rewriter rw;
  rw.proxyURL = "http://proxy.test";
  rw.filter = [versions](std::string_view, std::string_view, std::string_view v, std::string_view) {
    return versions.contains(std::string(v));
  };
  return rw;
}

TEST(ComposerRewrite, ReMinifiesRelativeToWhatWasWritten) {
  const std::string v3 = R"({"name":"a/b","version":"3.0.0","time":"T3","dist":)" + dist("r3") +
                         R"(,"require":{"php":">=8"}})";
  // In minified form 2.0.0 omits name and require, so it inherits them from 3.0.0; 1.0.0's
  // "__unset" removes the require.
  const std::string v2 = R"({"version":"2.0.0","time":"T2","dist":)" + dist("r2") + "}";
  const std::string v1 = R"({"version":"1.0.0","time":"T1","dist":)" + dist("r1") + R"(,"require":"__unset"})";
  const std::string minified = R"({"minified": "composer/2.0", "packages": {"a/b": [)" + v3 + "," + v2 + "," + v1 +
                               R"(]}, "security-advisories": []})";
  const std::string pushedEntry =
      R"({"dist":{"type":"zip","url":"http://proxy.test/composer/files/a/b/v2.0.0/b-v2.0.0.zip"},"name":"a/b","version":"v2.0.0"})";
  struct Case {
    std::string what, doc;
    std::set<std::string> hidden;
    std::vector<localEntry> entries;
    std::string want;
    std::vector<std::string> kept;
  };
  const std::string head = R"({"minified": "composer/2.0", "packages": {"a/b": [)";
  const std::string tail = R"(]}, "security-advisories": []})";
  const std::string full3 = R"({"name":"a/b","version":"3.0.0","time":"T3","dist":)" + proxied("3.0.0", "r3") +
                            R"(,"require":{"php":">=8"}})";
  for (const Case& c : std::vector<Case>{
           {"nothing hidden: only dist URLs change",
            minified,
            {},
            {},
            head + full3 + R"(,{"version":"2.0.0","time":"T2","dist":)" + proxied("2.0.0", "r2") +
                R"(},{"version":"1.0.0","time":"T1","dist":)" + proxied("1.0.0", "r1") + R"(,"require":"__unset"})" +
                tail,
            {"3.0.0", "2.0.0", "1.0.0"}},
           {"middle hidden: the next one is diffed against the head",
            minified,
            {"2.0.0"},
            {},
            head + full3 + R"(,{"version":"1.0.0","time":"T1","dist":)" + proxied("1.0.0", "r1") +
                R"(,"require":"__unset"})" + tail,
            {"3.0.0", "1.0.0"}},
           {"head hidden: the first kept one is written in full",
            minified,
            {"3.0.0"},
            {},
            head + R"({"name":"a/b","version":"2.0.0","time":"T2","dist":)" + proxied("2.0.0", "r2") +
                R"(,"require":{"php":">=8"}},{"version":"1.0.0","time":"T1","dist":)" + proxied("1.0.0", "r1") +
                R"(,"require":"__unset"})" + tail,
            {"2.0.0", "1.0.0"}},
           {"everything hidden",
            minified,
            {"3.0.0", "2.0.0", "1.0.0"},
            {},
            head + tail,
            {}},
           {"a pushed version replaces its upstream twin and comes last, diffed",
            minified,
            {},
            {{"v2.0.0", pushedEntry}},
            head + full3 + R"(,{"version":"1.0.0","time":"T1","dist":)" + proxied("1.0.0", "r1") +
                R"(,"require":"__unset"},{"dist":{"type":"zip","url":"http://proxy.test/composer/files/a/b/v2.0.0/b-v2.0.0.zip"},"version":"v2.0.0","time":"__unset"})" +
                tail,
            {"3.0.0", "1.0.0", "v2.0.0"}},
           {"dev marker kept before the first written version",
            R"({"minified":"composer/2.0","packages":{"a/b":["~dev",{"name":"a/b","version":"dev-main","dist":)" +
                dist("r9") + R"(},{"version":"dev-next"}]}})",
            {"dev-main"},
            {},
            R"({"minified":"composer/2.0","packages":{"a/b":["~dev",{"name":"a/b","version":"dev-next","dist":)" +
                proxied("dev-next", "r9") + "}]}}",
            {"dev-next"}},
           {"dev marker followed only by hidden versions is lost",
            R"({"minified":"composer/2.0","packages":{"a/b":["~dev",{"name":"a/b","version":"dev-main"}]}})",
            {"dev-main"},
            {},
            R"({"minified":"composer/2.0","packages":{"a/b":[]}})",
            {}},
           {"not minified: __unset is an ordinary value, every version in full, stray elements dropped",
            R"({"packages":{"a/b":[{"version":"1.0","extra":"__unset","dist":)" + dist("r1") +
                R"(},"~dev",7,{"version":"1.1","dist":{"url":5}}]}})",
            {},
            {},
            R"({"packages":{"a/b":[{"version":"1.0","extra":"__unset","dist":)" + proxied("1.0", "r1") +
                R"(},{"version":"1.1","dist":{"url":5}}]}})",
            {"1.0", "1.1"}},
       }) {
    auto out = hiding(c.hidden).rewrite(c.doc, "a/b", c.entries);
    ASSERT_TRUE(out) << c.what << ": " << out.error().Message();
    EXPECT_EQ(out->body, c.want) << c.what;
    std::vector<std::string> kept;
    // Each kept version is recorded as package name, NUL and version.
    for (const std::string& v : c.kept) kept.push_back(std::string("a/b") + '\0' + v);
    EXPECT_EQ(out->kept, kept) << c.what;
  }
}

TEST(ComposerRewrite, RoutedVersionsLoseTheDefaultNotificationAndPushedOnesStandAlone) {
  rewriter rw = hiding({});
  // Marks every version routed: one without a notification-url gets an explicit empty one, and an
  // existing one is kept.
  rw.routed = [](std::string_view) { return true; };
  auto out = rw.rewrite(R"({"packages":{"a/b":[{"version":"1.0"},{"version":"1.1","notification-url":"https://n"}]}})",
                        "", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->body,
            R"({"packages":{"a/b":[{"version":"1.0","notification-url":""},{"version":"1.1","notification-url":"https://n"}]}})");

  // The upstream document does not list the package: the pushed versions alone.
  out = hiding({}).rewrite(R"({"packages":{"c/d":[]}})", "a/b", {{"1.0", R"({"version":"1.0"})"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->body, R"({"packages":{"a/b":[{"version":"1.0"}]}})");

  // Empty, cut short, wrongly bracketed and trailing-garbage documents all return an error, not a
  // body.
  for (std::string_view bad : {"", "{", R"({"packages":{"a/b":[{"version":"1.0"]}})", "[1] x"}) {
    EXPECT_FALSE(hiding({}).rewrite(bad, "", {})) << bad;
  }
}

TEST(ComposerNames, AdvertisedFileNamesMapBackToTheListedArchive) {
  const std::string c1(40, 'a'), c2(40, 'b');
  // A zipball's name is its last path segment plus ".zip"; a query stays in the name; a URL with
  // no "/" gets "package.zip".
  EXPECT_EQ(distFilename("https://api.github.com/repos/a/b/zipball/" + c1, "zip"), c1 + ".zip");
  EXPECT_EQ(distFilename("https://x/b-1.0.tar", "tar"), "b-1.0.tar");
  EXPECT_EQ(distFilename("https://x/archive.zip?sha=" + c1, "zip"), "archive.zip?sha=" + c1);
  EXPECT_EQ(distFilename("nodir", "zip"), "package.zip");

  struct Case {
    std::string listed, requested;
    bool allow;
    std::optional<std::string> want;
  };
  const std::string zipball = "https://x/zipball/" + c1;
  const std::string query = "https://x/archive.zip?sha=" + c1;
  // Fields: the listed URL, the file name requested, whether another commit may be substituted,
  // and the upstream URL expected or none.
  for (const Case& c : std::vector<Case>{
           {zipball, c1 + ".zip", false, zipball},
           {zipball, c1, false, zipball},  // the appended ".zip" may be missing from the request
           {zipball, c2 + ".zip", false, std::nullopt},
           {zipball, c2 + ".zip", true, "https://x/zipball/" + c2},
           {zipball, "other.zip", true, std::nullopt},
           {zipball, c2 + ".tar", true, std::nullopt},
           {query, "archive.zip?sha=" + c1, false, query},
           {query, "archive.zip?sha=" + c2, false, std::nullopt},
           {query, "archive.zip?sha=" + c2, true, "https://x/archive.zip?sha=" + c2},
           {query, "archive.zip?sha=short", true, std::nullopt},
           {"https://x/b-1.0.zip", "b-1.0.zip", true, "https://x/b-1.0.zip"},
           {"https://x/b-1.0.zip", "b-2.0.zip", true, std::nullopt},
       }) {
    EXPECT_EQ(upstreamDistURL(c.listed, "zip", c.requested, c.allow), c.want) << c.listed << " " << c.requested;
  }
  // Uppercase hex is not a commit id, while a 64-character id is accepted.
  EXPECT_FALSE(isCommitID(std::string(40, 'A')));
  EXPECT_TRUE(isCommitID(std::string(64, '0')));
  EXPECT_TRUE(isDevVersion("dev-main"));
  EXPECT_TRUE(isDevVersion("2.x-dev"));
  // "dev-" prefix or "-dev" suffix, case-sensitive, so "-Dev" is a release.
  EXPECT_FALSE(isDevVersion("1.0.0-Dev"));
}

TEST(ComposerListing, ExpandsMinifiedListsToFindOneVersion) {
  const std::string doc =
      R"({"minified":"composer/2.0","packages":{"a/b":[{"version":"2.0","time":"T","dist":{"url":"https://x/2","type":"zip","shasum":"ab"}},)"
      R"({"version":"1.0","dist":{"url":"https://x/1","type":"zip"}},{"version":"0.9","dist":"__unset"}]}})";
  struct Case {
    std::string version, url, shasum, time;
  };
  for (const Case& c : std::vector<Case>{{"2.0", "https://x/2", "ab", "\"T\""},
                                         {"1.0", "https://x/1", "", "\"T\""},  // time carried from 2.0
                                         {"0.9", "", "", ""},
                                         {"3.0", "", "", ""}}) {
    auto rel = composerDistURL(doc, "a/b", c.version);
    ASSERT_TRUE(rel) << c.version;
    EXPECT_EQ(rel->url, c.url) << c.version;
    EXPECT_EQ(rel->shasum, c.shasum) << c.version;
    if (!c.url.empty()) EXPECT_EQ(rel->time, c.time) << c.version;
  }
}

TEST(ComposerMirror, ReleasesAreMirroredUnderTheAdvertisedNameBranchesAndQueriesAreNot) {
  const std::string sha(40, 'c'), commit(40, 'a');
  struct Case {
    std::string version, url, shasum;
    std::string filename, integrity, error;
  };
  for (const Case& c : std::vector<Case>{
           {"1.0.0", "https://x/zipball/" + commit, sha, commit + ".zip", "sha1-" + sha, ""},
           {"1.0.0", "https://x/b-1.0.0.zip", "", "b-1.0.0.zip", "", ""},
           {"1.0.0", "https://x/b-1.0.0.zip", "not-a-digest", "b-1.0.0.zip", "", ""},
           {"dev-main", "https://x/zipball/" + commit, "", "", "",
            "dev-main is a branch; Composer branches are fetched when requested, not mirrored"},
           {"2.x-dev", "https://x/zipball/" + commit, "", "", "",
            "2.x-dev is a branch; Composer branches are fetched when requested, not mirrored"},
           {"1.0.0", "", sha, "", "", "1.0.0 has no dist archive"},
           {"1.0.0", "https://x/archive.zip?sha=" + commit, "", "", "",
            "the archive URL of 1.0.0 has a query, which isn't mirrored"},
           {"1.0.0", "https://x/b.zip#frag", "", "", "", "the archive URL of 1.0.0 has a query, which isn't mirrored"},
       }) {
    auto got = ComposerReleaseArchive(c.version, c.url, "zip", c.shasum);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.version << " " << c.url;
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.url << ": " << got.error().Message();
    EXPECT_EQ(got->filename, c.filename) << c.url;
    EXPECT_EQ(got->integrity, c.integrity) << c.url;
  }
}

}  // namespace
}  // namespace tarnwick::handler::composer
