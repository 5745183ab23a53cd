/*
 * Checks the helpers that pull licence, repository and funding facts out of loosely typed registry
 * JSON, mostly through tables of inputs and expected results. Each licence row is checked twice:
 * once for the raw joined text and once for the normalised expression. A change to either stage
 * therefore shows up in a single row. The classifier, repository and funding tests cover the list
 * forms, the fallback across several candidate values, and how links are trimmed and deduplicated.
 */
#include "registries/core/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace tarnwick::core {
namespace {

// Uses the throwing overload of boost::json::parse, so every case's text must be valid JSON or the
// whole test aborts.
boost::json::value j(std::string_view text) { return boost::json::parse(text); }

TEST(ExtractLicense, LooselyTypedValues) {
  struct Case {
    // An empty normalised value beside a non-empty raw one means normalisation gave up. One
    // unrecognised name is enough to blank the whole result, as the "Nonsense Licence" rows show.
    std::string_view json, raw, normalised;
  };
  // Worked row: in ["MIT", "", {"type": "ISC"}, 5], the empty string and the number are dropped
  // and the object's type is read, so the parts join with " AND " into "MIT AND ISC".
  for (const Case& c : std::initializer_list<Case>{
           {R"("MIT")", "MIT", "MIT"},
           {R"(["MIT", "Apache-2.0"])", "MIT AND Apache-2.0", "MIT AND Apache-2.0"},
           {R"(["MIT", "", {"type": "ISC"}, 5])", "MIT AND ISC", "MIT AND ISC"},
           {R"({"type": "", "name": "MIT"})", "MIT", "MIT"},
           {R"({"spdx_id": "BSD-3-Clause", "license": "x"})", "BSD-3-Clause", "BSD-3-Clause"},
           {R"({"type": 7, "url": "https://x"})", "", ""},
           {R"("Apache License 2.0")", "Apache License 2.0", "Apache-2.0"},
           // expressions keep every licence they name
           {R"j("(MIT OR Apache-2.0)")j", "(MIT OR Apache-2.0)", "MIT OR Apache-2.0"},
           {R"("GPL-2.0 WITH Classpath-exception-2.0")", "GPL-2.0 WITH Classpath-exception-2.0",
            "GPL-2.0-only WITH Classpath-exception-2.0"},
           {R"(["MIT", "Nonsense Licence"])", "MIT AND Nonsense Licence", ""},
           {R"("not a licence at all")", "not a licence at all", ""},
           // a name with a parenthesis but no operator is still a name
           {R"j("The MIT License (MIT)")j", "The MIT License (MIT)", "MIT"},
           {R"j("(MIT) AND (Nonsense Licence)")j", "(MIT) AND (Nonsense Licence)", ""},
           {"42", "", ""},
           {"true", "", ""},
           {"null", "", ""},
           {"[]", "", ""},
       }) {
    boost::json::value v = j(c.json);
    EXPECT_EQ(extractLicenseRaw(v), c.raw) << c.json;
    EXPECT_EQ(ExtractLicense(v), c.normalised) << c.json;
  }
  // A list of texts keeps its empty members.
  std::vector<std::string> texts{"MIT", ""};
  // Unlike a JSON array, which drops "", the vector overload keeps empty members, so the separator
  // is left dangling at the end.
  EXPECT_EQ(extractLicenseRaw(texts), "MIT AND ");
  EXPECT_EQ(extractLicenseRaw(std::vector<std::string>{}), "");
}

TEST(ExtractLicense, FromTheFirstLicenceClassifier) {
  std::vector<std::string> cls{"Programming Language :: Python :: 3", "License :: OSI Approved :: MIT License",
                               "License :: OSI Approved :: Apache Software License"};
  // Only the first classifier that names a licence counts. The Python one is skipped and the
  // Apache one is ignored once MIT is found.
  EXPECT_EQ(ExtractLicenseFromClassifiers(cls), "MIT");
  EXPECT_EQ(ExtractLicenseFromClassifiers(std::vector<std::string>{"Topic :: Utilities"}), "");
  // A licence classifier whose name is not recognised yields an empty result rather than its raw
  // text.
  EXPECT_EQ(ExtractLicenseFromClassifiers(std::vector<std::string>{"License :: Freely Distributable :: Gibberish"}), "");
}

TEST(ExtractRepoURL, FirstUsableForm) {
  struct Case {
    std::string_view json, want;
  };
  // Object keys are tried in turn, and a key is skipped when it is empty or not a usable URL. An
  // SSH git form such as git@host:g/p.git is rewritten to https with .git removed. In the array
  // row, the plain example.org link is passed over for the later forge URL.
  for (const Case& c : std::initializer_list<Case>{
           {R"("git+https://github.com/o/r.git")", "https://github.com/o/r"},
           {R"({"url": "", "git": "git@gitlab.com:g/p.git", "http": "https://github.com/x/y"})",
            "https://gitlab.com/g/p"},
           {R"({"url": "nonsense", "http": "https://github.com/x/y"})", "https://github.com/x/y"},
           {R"(["", "https://example.org", {"url": "https://codeberg.org/a/b"}])", "https://codeberg.org/a/b"},
           {R"({"type": "git"})", ""},
           {"3", ""},
       }) {
    EXPECT_EQ(extractRepoURL(j(c.json)), c.want) << c.json;
  }
  boost::json::value none = j(R"({"url": "nope"})"), top = j(R"("https://github.com/top/level")");
  // Null entries are skipped, and the first candidate that yields a URL wins, even when it comes
  // last.
  EXPECT_EQ(ExtractRepoURLWithFallback({&none, nullptr, &top}), "https://github.com/top/level");
  EXPECT_EQ(ExtractRepoURLWithFallback({&none}), "");
  EXPECT_EQ(extractRepoURL(std::vector<std::string>{"", "github.com/a/b"}), "https://github.com/a/b");
}

TEST(Funding, LabelsAndLinks) {
  // Matching ignores case and accepts word forms such as "donation".
  for (std::string_view yes : {"Funding", "Sponsor", "GitHub Sponsors", "Donate", "donation", "FUND"}) {
    EXPECT_TRUE(IsFundingLabel(yes)) << yes;
  }
  for (std::string_view no : {"Home", "Source", "Documentation", ""}) EXPECT_FALSE(IsFundingLabel(no)) << no;

  std::map<std::string, std::string, std::less<>> labels{{"Funding", "https://fund.example/me"},
                                                         {"Sponsor", "  https://fund.example/me "},
                                                         {"Home", "https://home.example"},
                                                         {"Donate", "https://a.example/donate"}};
  // The map iterates in key order (Donate, Funding, Home, Sponsor). Home is not a funding label,
  // and Sponsor's padded copy of the Funding link trims to a duplicate and is dropped.
  EXPECT_THAT(FundingLinksFromLabels(labels), testing::ElementsAre("https://a.example/donate", "https://fund.example/me"));

  std::vector<std::string> links;
  AppendFundingLink(links, " https://b.example ");
  AppendFundingLink(links, "https://b.example");
  AppendFundingLink(links, "   ");
  AppendFundingLink(links, "https://a.example");
  // AppendFundingLink trims each link, drops blanks and repeats, and otherwise keeps insertion
  // order.
  EXPECT_THAT(links, testing::ElementsAre("https://b.example", "https://a.example"));
}

}  // namespace
}  // namespace tarnwick::core
