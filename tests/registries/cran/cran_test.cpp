/*
 * Tests the CRAN registry client against a FakeRegistry that serves fixture files and answers any
 * unknown path with an HTML 404 page. Each test builds a fresh CranFixture, may put extra
 * DESCRIPTION files or archive listings into the fake, then calls the Registry's Fetch methods and
 * checks what comes back. Some cases call the parsing helpers parseDescription and archiveVersions
 * directly. FetchVersions joins the current DESCRIPTION with the archive directory listing, and a
 * listing that is missing or failing still yields the current version. The fake records every
 * request, so a test can check the escaped path the client sent.
 */
#include "registries/cran/cran.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "support/fake_registry.h"

namespace tarnwick::cran {
namespace {

using testing::ElementsAre;

// CRAN is a static web site: a missing file is an HTML 404 page.
struct CranFixture {
  // The 404 body and its text/html type match what the static site returns, so the client has to
  // treat an HTML error page as "not found" instead of trying to parse it.
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/cran"),
                                {.notFoundBody = "<html><head><title>404 Not Found</title></head></html>",
                                 .notFoundType = "text/html"}};
  Registry cran{reg.URL(), testsupport::NoWaitClient()};

  // Puts a DESCRIPTION at the path the client reads for a package name. A later call for the same
  // name replaces the earlier file, and the case loops below rely on that to reuse one name.
  void description(std::string_view name, std::string_view text) {
    reg.Put(fmt::format("/web/packages/{}/DESCRIPTION", name), std::string(text), "text/plain");
  }
};

// Reduces versions to their numbers, so one ElementsAre check covers both their order and their
// contents.
std::vector<std::string> numbers(const std::vector<core::Version>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.Number);
  return out;
}

TEST(CranDescription, FieldsAndContinuations) {
  struct Case {
    std::string text;
    std::string_view title, depends;
  };
  // Each case pairs raw DESCRIPTION text with the Title and Depends expected from it, where empty
  // means absent. For example, "Title: A\n  continued\n\ttoo\n" trims each continuation line and
  // joins the parts with single spaces, giving "A continued too". A repeated field keeps its last
  // value, and "\r\n" endings leave no stray "\r".
  for (const Case& c : std::initializer_list<Case>{
           {"Title: A\n  continued\n\ttoo\n", "A continued too", ""},
           {"Title:\n    only continued\n", "only continued", ""},
           {"Title: A\r\nDepends: x\r\n", "A", "x"},
           // Only the exact field name counts.
           {"title: lower\nTITLE: upper\n", "", ""},
           {"Title: first\nTitle: second\n", "second", ""},
           // A continuation before any field feeds no field; an empty line
           // does not end the record; a line of white space adds a space.
           {"  orphan\nTitle: A\n\nDepends: x\n", "A", "x"},
           {"Title: A\n   \n  B\n", "A  B", ""},
           {"Title: A\nno colon here\n  B\n", "A B", ""},
           {"Title : spaced name\n", "spaced name", ""},
           // A line past 64 KiB ends the reading; what came before stays.
           {"Title: kept\nDepends: " + std::string(70000, 'x') + "\nTitle: lost\n", "kept", ""},
       }) {
    descriptionFields d = parseDescription(c.text);
    // substr(0, 40) labels a failing case by its start, which keeps the 70000-character case
    // readable.
    EXPECT_EQ(d.Title, c.title) << c.text.substr(0, 40);
    EXPECT_EQ(d.Depends, c.depends) << c.text.substr(0, 40);
  }
}

TEST(CranPackage, FromTheDescription) {
  CranFixture f;
  // The fixture DESCRIPTION maps Title to Description, the first URL entry to Homepage and a forge
  // URL to Repository.
  auto got = f.cran.FetchPackage({}, "ggplot2");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "ggplot2");
  EXPECT_EQ(p.Description, "Create Elegant Data Visualisations Using the Grammar of Graphics");
  EXPECT_EQ(p.Homepage, "https://ggplot2.tidyverse.org");
  EXPECT_EQ(p.Repository, "https://github.com/tidyverse/ggplot2");
  EXPECT_EQ(p.Licenses, "MIT + file LICENSE");
  EXPECT_EQ(p.Metadata.at("author"),
            "Hadley Wickham [aut] (<https://orcid.org/0000-0003-4757-117X>), Posit, PBC [cph, fnd]");
  EXPECT_EQ(p.Metadata.at("maintainer"), "Thomas Lin Pedersen <thomas.pedersen@posit.co>");
  EXPECT_EQ(p.Metadata.at("bug_reports"), "https://github.com/tidyverse/ggplot2/issues");
  // Metadata keys are lower case with underscores, for example bug_reports for the BugReports
  // field.
  EXPECT_EQ(p.Metadata.at("needs_compilation"), "no");

  // The file's own name, not the one asked for; no forge, no repository.
  f.description("alias", "Package: real\nURL: https://example.org/a, https://example.org/b\n");
  got = f.cran.FetchPackage({}, "alias");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Name, "real");
  EXPECT_EQ((*got)->Homepage, "https://example.org/a");
  EXPECT_EQ((*got)->Repository, "");
  // The "author" key exists with an empty value even when the DESCRIPTION has no Author field.
  // at() would throw if the key were absent.
  EXPECT_EQ((*got)->Metadata.at("author"), "");
}

TEST(CranVersions, CurrentThenArchive) {
  CranFixture f;
  // The listing has three archived tarballs, one file whose name only ends in the package name,
  // and one whose version "1" has no dot.
  f.reg.Put("/src/contrib/Archive/ggplot2/", R"(<html><body><pre>
<a href="ggplot2_3.4.0.tar.gz">ggplot2_3.4.0.tar.gz</a>  2022-11-04 10:20  3.0M
<a href="ggplot2_3.4.1.tar.gz">ggplot2_3.4.1.tar.gz</a>  2023-02-10 10:20  3.0M
<a href="ggplot2_3.5.0.tar.gz">ggplot2_3.5.0.tar.gz</a>  2024-02-23 10:20  3.0M
<a href="xggplot2_9.9.tar.gz">xggplot2_9.9.tar.gz</a>
<a href="ggplot2_1.tar.gz">ggplot2_1.tar.gz</a>
</pre></body></html>)", "text/html");
  auto got = f.cran.FetchVersions({}, "ggplot2");
  ASSERT_TRUE(got) << got.error().Message();
  // Traced: 3.5.0 comes first from the current DESCRIPTION. The archive adds 3.4.0 and 3.4.1 in
  // listing order and skips its own 3.5.0. "xggplot2_9.9" adds 9.9, and "ggplot2_1" adds nothing.
  EXPECT_THAT(numbers(*got), ElementsAre("3.5.0", "3.4.0", "3.4.1", "9.9"))
      << "each once, the current one not repeated; the pattern is not anchored";
  // Only the current version is dated, at midnight UTC from Published, and only it carries a
  // licence. Archived versions keep a zero time and an empty licence.
  EXPECT_EQ((*got)[0].PublishedAt, *base::ParseRFC3339("2024-02-23T00:00:00Z"));
  EXPECT_EQ((*got)[0].Licenses, "MIT + file LICENSE");
  EXPECT_EQ((*got)[1].PublishedAt, base::Time{});
  EXPECT_EQ((*got)[1].Licenses, "");

  // The name is quoted in the pattern: its "." matches only a dot.
  EXPECT_THAT(archiveVersions("data.table_1.14.8.tar.gz dataXtable_1.0.tar.gz", "data.table"), ElementsAre("1.14.8"));
  // Unquoted, "a+b" would match "ab" or "aab" but never the literal "a+b_1.0". "a_1.1" belongs to
  // another package and is left out.
  EXPECT_THAT(archiveVersions("a+b_1.0.tar.gz a_1.1.tar.gz", "a+b"), ElementsAre("1.0"));

  // Never archived: the listing is a 404, and only the current version is there.
  struct Case {
    std::string_view published;
    std::string_view want;  // empty: undated
  };
  // Only a bare YYYY-MM-DD date gives a time. A date with time and zone, an impossible date like
  // February 30 and an empty field all leave it zero.
  for (const Case& c : std::initializer_list<Case>{{"2024-03-01", "2024-03-01T00:00:00Z"},
                                                   {"2024-03-01 10:00:00 UTC", ""},
                                                   {"2024-02-30", ""},
                                                   {"", ""}}) {
    f.description("fresh", fmt::format("Package: fresh\nVersion: 0.1\nPublished: {}\n", c.published));
    got = f.cran.FetchVersions({}, "fresh");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_THAT(numbers(*got), ElementsAre("0.1"));
    EXPECT_EQ((*got)[0].PublishedAt, c.want.empty() ? base::Time{} : *base::ParseRFC3339(c.want)) << c.published;
  }
  // A 500 on the listing is swallowed like the 404, and the current version alone is returned.
  f.reg.Fail("/src/contrib/Archive/fresh/", 500, "down");
  got = f.cran.FetchVersions({}, "fresh");
  ASSERT_TRUE(got) << "a failing listing is no failure";
  EXPECT_EQ(got->size(), 1u);
}

TEST(CranDependencies, FieldsInOrderWithScopes) {
  CranFixture f;
  auto got = f.cran.FetchDependencies({}, "ggplot2", "3.4.0");
  ASSERT_TRUE(got) << got.error().Message();
  // Indices 0, 15 and 21 show the fields are read in a fixed order: runtime entries first,
  // optional ones after, build ones last.
  ASSERT_EQ(got->size(), 22u);
  // The "R" entry of Depends is dropped, so the first package named becomes the first dependency.
  EXPECT_EQ((*got)[0], (core::Dependency{"cli", "", "runtime"})) << "R left out";
  EXPECT_EQ((*got)[4], (core::Dependency{"gtable", ">= 0.1.1", "runtime"}));
  // The operator and version keep their inner space, as in "> 1.0.1".
  EXPECT_EQ((*got)[6], (core::Dependency{"lifecycle", "> 1.0.1", "runtime"}));
  EXPECT_EQ((*got)[10], (core::Dependency{"scales", ">= 1.2.0", "runtime"})) << "a requirement across lines";
  // Optional entries also have the fourth member set to true.
  EXPECT_EQ((*got)[15], (core::Dependency{"covr", "", "optional", true}));
  EXPECT_EQ((*got)[21], (core::Dependency{"cpp11", "", "build"}));

  struct Case {
    std::string_view field;
    std::vector<core::Dependency> want;
  };
  // In "x.y (>= 1.0-2),, 9z" the empty item between the commas is skipped. "9z" yields "z", so a
  // name cannot start with a digit.
  for (const Case& c : std::initializer_list<Case>{
           {"R (>= 3.5.0), a,\n    b", {{"a", "", "runtime"}, {"b", "", "runtime"}}},
           // Without the comma the two names run together: only the first is read.
           {"R (>= 3.5.0), a\n    b", {{"a", "", "runtime"}}},
           {"x.y (>= 1.0-2),, 9z", {{"x.y", ">= 1.0-2", "runtime"}, {"z", "", "runtime"}}},
           {"Rcpp", {{"Rcpp", "", "runtime"}}},
       }) {
    f.description("d", fmt::format("Package: d\nDepends: {}\n", c.field));
    got = f.cran.FetchDependencies({}, "d", "");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.field;
  }

  auto missing = f.cran.FetchDependencies({}, "nope", "1.0");
  ASSERT_FALSE(missing);
  // The message names both the package and the version asked for.
  EXPECT_EQ(missing.error().Message(), "cran: package nope version 1.0 not found");
}

TEST(CranMaintainers, NameAndAddress) {
  CranFixture f;
  struct Case {
    std::string_view field;
    std::vector<core::Maintainer> want;
  };
  // A "Name <address>" value is split into its two parts, and either part may stand alone. Any
  // text after the address, or an empty field, gives no maintainer at all.
  for (const Case& c : std::initializer_list<Case>{
           {"Thomas Lin Pedersen <thomas.pedersen@posit.co>", {{.Name = "Thomas Lin Pedersen", .Email = "thomas.pedersen@posit.co"}}},
           {"Jane Doe", {{.Name = "Jane Doe"}}},
           {"<jane@example.org>", {{.Email = "jane@example.org"}}},
           {"Jane <jane@example.org> (ORCID)", {}},
           {"", {}},
       }) {
    f.description("m", fmt::format("Package: m\nMaintainer: {}\n", c.field));
    auto got = f.cran.FetchMaintainers({}, "m");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.field;
  }
}

TEST(CranURLs, SitePaths) {
  // The base URL's trailing slash is not doubled in the built paths.
  Registry r("https://cran.example/", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  EXPECT_EQ(u.Registry("ggplot2", "3.5.0"), "https://cran.example/web/packages/ggplot2/index.html");
  EXPECT_EQ(u.Download("ggplot2", "3.4.0"), "https://cran.example/src/contrib/ggplot2_3.4.0.tar.gz");
  // Without a version there is no tarball name, so Download gives an empty string. PURL instead
  // drops the "@version" part.
  EXPECT_EQ(u.Download("ggplot2", ""), "");
  EXPECT_EQ(u.Documentation("ggplot2", "3.5.0"), "https://cran.example/web/packages/ggplot2/ggplot2.pdf");
  EXPECT_EQ(u.PURL("ggplot2", "3.5.0"), "pkg:cran/ggplot2@3.5.0");
  EXPECT_EQ(u.PURL("ggplot2", ""), "pkg:cran/ggplot2");

  CranFixture f;
  (void)f.cran.FetchVersions({}, "a b");
  // The space is percent-escaped in the DESCRIPTION path. The check reads the last recorded
  // request, so the DESCRIPTION fetch must be the final request this call makes.
  EXPECT_EQ(f.reg.Requests().back().target, "/web/packages/a%20b/DESCRIPTION");
}

}  // namespace
}  // namespace tarnwick::cran
