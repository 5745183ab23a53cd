/*
 * Tests the PyPI registry client against a FakeRegistry that serves fixture files from
 * registries/pypi, plus documents put on single paths. The fixture's info helper stores a project
 * document holding a given info block and fetches it, so table-driven cases can check licence,
 * repository, homepage, keyword and name handling one block at a time. Other tests cover versions
 * built from each release's files, upload-time parsing, requirement-string parsing, per-version
 * dependency documents, URL builders and request escaping.
 */
#include "registries/pypi/pypi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/time.h"
#include "support/fake_registry.h"

namespace tarnwick::pypi {
namespace {

using testing::ElementsAre;

struct PyPIFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/pypi")};
  Registry pypi{reg.URL(), testsupport::NoWaitClient()};

  // A project document with this "info" block and no releases.
  core::Package info(std::string_view infoJSON) {
    reg.Put("/pypi/p/json", fmt::format(R"({{"info": {}, "releases": {{}}}})", infoJSON));
    auto got = pypi.FetchPackage({}, "p");
    EXPECT_TRUE(got) << infoJSON << ": " << got.error().Message();
    // Checks both the result and the pointer inside it. A failed fetch returns a default Package,
    // so the caller's field checks still run.
    return got && *got ? **got : core::Package{};
  }
};

// Converts an RFC 3339 literal into a Time for expected values.
base::Time utc(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// Description comes from the summary. The classifiers are kept in Metadata as the original JSON
// array. The first request goes to /pypi/<name>/json.
TEST(PyPIPackage, ReadsTheInfoBlock) {
  PyPIFixture f;
  auto got = f.pypi.FetchPackage({}, "requests");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "requests");
  EXPECT_EQ(p.Description, "Python HTTP for Humans.") << "the summary, not the README";
  EXPECT_EQ(p.Homepage, "https://requests.readthedocs.io");
  EXPECT_EQ(p.Repository, "https://github.com/psf/requests");
  EXPECT_EQ(p.Licenses, "Apache-2.0");
  EXPECT_TRUE(p.Keywords.empty());
  EXPECT_EQ(p.LatestVersion, "2.31.0");
  EXPECT_THAT(p.FundingLinks, ElementsAre("https://github.com/sponsors/psf"));
  EXPECT_EQ(boost::json::serialize(p.Metadata.at("classifiers")),
            R"(["Development Status :: 5 - Production/Stable","License :: OSI Approved :: Apache Software License","Programming Language :: Python :: 3"])");
  EXPECT_EQ(p.Metadata.at("documentation"), "https://requests.readthedocs.io");
  EXPECT_EQ(p.Metadata.at("normalized_name"), "requests");
  EXPECT_TRUE(p.Maintainers.empty());
  EXPECT_EQ(f.reg.Requests().at(0).target, "/pypi/requests/json");
}

// Precedence is as follows. license_expression is taken verbatim. Otherwise the free-text license
// field is normalised to an identifier. Unrecognised text yields an empty licence and the
// classifiers are not consulted. Only an empty license falls through to the first "License ::"
// classifier.
TEST(PyPIPackage, LicencePrecedence) {
  PyPIFixture f;
  struct Case {
    std::string_view what, info, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"an expression is taken as written",
            R"({"license_expression": "MIT OR Apache-2.0", "license": "Permission is hereby granted, free of charge...",
                "classifiers": ["License :: OSI Approved :: BSD License"]})",
            "MIT OR Apache-2.0"},
           {"an expression is not normalised", R"({"license_expression": "mit", "license": "BSD"})", "mit"},
           {"the free-text field is normalised", R"({"license": "Apache License, Version 2.0"})", "Apache-2.0"},
           {"a name with a parenthesis is still a name", R"j({"license": "The MIT License (MIT)"})j", "MIT"},
           {"an unknown text is no licence, and hides the classifiers",
            R"({"license": "see LICENSE file", "classifiers": ["License :: OSI Approved :: MIT License"]})", ""},
           {"classifiers last: the first licence classifier",
            R"({"license": "", "classifiers": ["Programming Language :: Python", "License :: OSI Approved :: MIT License",
                "License :: OSI Approved :: BSD License"]})",
            "MIT"},
           {"nothing at all", R"({"license": null, "license_expression": null})", ""},
       }) {
    EXPECT_EQ(f.info(c.info).Licenses, c.want) << c.what;
  }
}

TEST(PyPIPackage, RepositoryAndHomepage) {
  PyPIFixture f;
  struct Case {
    std::string_view what, info, repository, homepage;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a source label in lower case beats a homepage on a code-hosting site",
            R"({"home_page": "https://github.com/home/page", "project_urls": {"source": "https://gitlab.com/g/p.git"}})",
            "https://gitlab.com/g/p", "https://github.com/home/page"},
           {"labels in order: Repository before Source, whatever the document order",
            R"({"project_urls": {"Source": "https://github.com/a/source", "REPOSITORY": "https://github.com/a/repo"}})",
            "https://github.com/a/repo", ""},
           {"an empty labelled link is passed over",
            R"({"project_urls": {"Code": "", "Tracker": "https://github.com/t/issues/issues"}})",
            "https://github.com/t/issues", ""},
           {"a sponsors page is never the repository",
            R"({"project_urls": {"Funding": "https://github.com/sponsors/someone"}, "home_page": "https://codeberg.org/o/r"})",
            "https://codeberg.org/o/r", "https://codeberg.org/o/r"},
           {"a homepage elsewhere is no repository; Homepage then Home fill the homepage",
            R"({"home_page": "", "project_urls": {"Home": "https://home.example", "Homepage": "https://homepage.example"}})",
            "", "https://homepage.example"},
           {"Home when there is no Homepage", R"({"project_urls": {"Home": "https://home.example"}})", "",
            "https://home.example"},
       }) {
    core::Package p = f.info(c.info);
    EXPECT_EQ(p.Repository, c.repository) << c.what;
    EXPECT_EQ(p.Homepage, c.homepage) << c.what;
  }
}

TEST(PyPIPackage, KeywordsAndNames) {
  PyPIFixture f;
  // Keywords are split on commas or whitespace, and empty pieces are dropped.
  EXPECT_THAT(f.info(R"({"keywords": "a, b,, c "})").Keywords, ElementsAre("a", "b", "c"));
  EXPECT_THAT(f.info(R"({"keywords": " a  b\tc"})").Keywords, ElementsAre("a", "b", "c"));
  EXPECT_TRUE(f.info(R"({"keywords": null})").Keywords.empty());

  // Name is lower-cased only. normalized_name replaces each "." and "_" with "-" one for one, so
  // "__" becomes "--". The PURL uses the normalized form.
  core::Package p = f.info(R"({"name": "Zope.Interface__Extra"})");
  EXPECT_EQ(p.Name, "zope.interface__extra");
  EXPECT_EQ(p.Metadata.at("normalized_name"), "zope-interface--extra") << "runs are not merged";
  EXPECT_EQ(f.pypi.URLs().PURL("Zope.Interface__Extra", "5.0"), "pkg:pypi/zope-interface--extra@5.0");
  EXPECT_EQ(f.pypi.URLs().PURL("Django", ""), "pkg:pypi/django");
}

// The redirect is followed, and the package name comes from the canonical document.
TEST(PyPIPackage, ACanonicalNameRedirect) {
  PyPIFixture f;
  // The index answers a name spelled otherwise with a redirect to its own.
  f.reg.Redirect("/pypi/Requests/json", 301, "/pypi/requests/json");
  auto got = f.pypi.FetchPackage({}, "Requests");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Name, "requests");
}

// A member of the wrong JSON type, including a top-level array or an array info, fails the fetch
// with a "json: cannot unmarshal" message instead of being skipped.
TEST(PyPIPackage, AMemberOfTheWrongTypeFails) {
  PyPIFixture f;
  for (std::string_view doc : {R"({"info": {"name": 5}})", R"({"info": {"project_urls": ["x"]}})",
                               R"({"info": {"classifiers": "License :: MIT"}})", R"({"info": []})", "[]"}) {
    f.reg.Put("/pypi/p/json", std::string(doc));
    auto got = f.pypi.FetchPackage({}, "p");
    ASSERT_FALSE(got) << doc;
    EXPECT_THAT(got.error().Message(), testing::HasSubstr("json: cannot unmarshal")) << doc;
  }
}

// There is one Version per release. A release with no files has the zero time and no metadata or
// artifacts. Status, time, integrity and Metadata come from the first file only, while every file
// becomes an Artifact.
TEST(PyPIVersions, OneVersionPerReleaseFromItsFirstFile) {
  PyPIFixture f;
  auto got = f.pypi.FetchVersions({}, "requests");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  const core::Version& empty = (*got)[0];
  EXPECT_EQ(empty.Number, "0.0.1");
  EXPECT_EQ(empty.PublishedAt, base::Time{});
  EXPECT_TRUE(empty.Metadata.empty());
  EXPECT_TRUE(empty.Artifacts.empty());

  const core::Version& yanked = (*got)[1];
  EXPECT_EQ(yanked.Number, "2.30.0");
  EXPECT_EQ(yanked.Status, "yanked") << "the first file is yanked, the second is not";
  EXPECT_EQ(yanked.PublishedAt, utc("2023-05-03T15:37:36Z")) << "upload_time is UTC without a zone";
  EXPECT_EQ(yanked.Integrity, "sha256-239d7d4458afcb28a692cdd298d87542235f4ca8d36d03a15bfc128a6559a2f4");
  EXPECT_EQ(yanked.Licenses, "");
  EXPECT_EQ(yanked.Metadata.at("yanked_reason"), "broke urllib3 1.x users");
  EXPECT_EQ(yanked.Metadata.at("packagetype"), "bdist_wheel");
  EXPECT_EQ(yanked.Metadata.at("size"), 62520);
  // download_url in Metadata matches the URL of the first artifact.
  EXPECT_EQ(yanked.Metadata.at("download_url").as_string(), yanked.Artifacts[0].URL);
  ASSERT_EQ(yanked.Artifacts.size(), 2u);
  const core::Artifact& sdist = yanked.Artifacts[1];
  EXPECT_EQ(sdist.Filename, "requests-2.30.0.tar.gz");
  EXPECT_EQ(sdist.Integrity, "") << "no sha256 digest";
  EXPECT_EQ(sdist.Size, 111330);
  EXPECT_EQ(sdist.Metadata.at("yanked"), false);
  EXPECT_EQ(sdist.Metadata.at("python_version"), "source");
  EXPECT_EQ((*got)[2].Status, "");
}

// Times without a zone are read as UTC, and fractional seconds are kept, so ".313790" equals
// ".31379". A "Z" suffix or any other form gives the zero time without failing the fetch.
TEST(PyPIVersions, UploadTimes) {
  PyPIFixture f;
  struct Case {
    std::string_view text;
    base::Time want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"2023-05-22T15:12:42", utc("2023-05-22T15:12:42Z")},
           {"2023-05-22T15:12:42.313790", utc("2023-05-22T15:12:42.31379Z")},
           {"2023-05-22T15:12:42Z", {}},  // a zone is not the index's form
           {"22 May 2023", {}},
           {"", {}},
       }) {
    f.reg.Put("/pypi/p/json", fmt::format(R"({{"releases": {{"1.0": [{{"upload_time": "{}"}}]}}}})", c.text));
    auto got = f.pypi.FetchVersions({}, "p");
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->at(0).PublishedAt, c.want) << c.text;
  }
}

// A missing version becomes "*", and parentheses around the version are removed. Extras in
// brackets are dropped. Text after ";" becomes the kind, with the final flag set. Without a marker
// the kind is "runtime" and the flag is false.
TEST(PyPIDependencies, Specifications) {
  struct Case {
    std::string_view spec;
    core::Dependency want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"requests", {"requests", "*", "runtime", false}},
           {"A", {"A", "*", "runtime", false}},
           {"charset-normalizer<4,>=2", {"charset-normalizer", "<4,>=2", "runtime", false}},
           {"requests[security,socks] (>=2.8.1,<3) ; python_version < \"3.8\"",
            {"requests", ">=2.8.1,<3", "python_version < \"3.8\"", true}},
           {"PySocks!=1.5.7,>=1.5.6; extra == \"socks\"", {"PySocks", "!=1.5.7,>=1.5.6", "extra == \"socks\"", true}},
           {"zope.interface (>=5)", {"zope.interface", ">=5", "runtime", false}},
           {"name-.x_ >=1", {"name-.x", "_ >=1", "runtime", false}},  // the name ends at its last letter or digit
           {"pkg [extra", {"pkg", "[extra", "runtime", false}},       // an unclosed extras list is no list
           {"pip @ https://example.org/pip.whl", {"pip", "@ https://example.org/pip.whl", "runtime", false}},
           {"[broken]>=1", {"", "*", "runtime", false}},  // no name: the part is the name, cut at "["
           {"  ; os_name == 'nt'", {"", "*", "os_name == 'nt'", true}},
       }) {
    EXPECT_EQ(parseRequirement(c.spec), c.want) << c.spec;
  }
}

// Requirements come from the version document, and null requires_dist gives an empty list. A
// missing version gives a "version ... not found" error.
TEST(PyPIDependencies, FromTheVersionDocument) {
  PyPIFixture f;
  auto got = f.pypi.FetchDependencies({}, "requests", "2.31.0");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 6u);
  EXPECT_EQ((*got)[0], (core::Dependency{"charset-normalizer", "<4,>=2", "runtime", false}));
  EXPECT_EQ((*got)[5], (core::Dependency{"chardet", "<6,>=3.0.2", "extra == \"use-chardet-on-py3\"", true}));

  f.reg.Put("/pypi/p/1.0/json", R"({"info": {"requires_dist": null}})");
  auto none = f.pypi.FetchDependencies({}, "p", "1.0");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  auto missing = f.pypi.FetchDependencies({}, "requests", "9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "pypi: package requests version 9.9.9 not found");

  // Name and version are one path segment each.
  (void)f.pypi.FetchDependencies({}, "a/b", "1.0?x");
  // "/" is sent as %2F and "?" as %3F.
  EXPECT_EQ(f.reg.Requests().back().target, "/pypi/a%2Fb/1.0%3Fx/json");
}

// Registry links end in a slash. Download links are always empty. Documentation links point at
// readthedocs, with "/en/<version>/" added when a version is given.
TEST(PyPIURLs, Builders) {
  URLs u("https://pypi.example");
  EXPECT_EQ(u.Registry("requests", ""), "https://pypi.example/project/requests/");
  EXPECT_EQ(u.Registry("requests", "2.31.0"), "https://pypi.example/project/requests/2.31.0/");
  EXPECT_EQ(u.Download("requests", "2.31.0"), "");
  EXPECT_EQ(u.Documentation("requests", ""), "https://requests.readthedocs.io/");
  EXPECT_EQ(u.Documentation("requests", "2.31.0"), "https://requests.readthedocs.io/en/2.31.0/");
}

// Maintainers come back empty without any request being sent.
TEST(PyPIMaintainers, NoneAndNoRequest) {
  PyPIFixture f;
  auto got = f.pypi.FetchMaintainers({}, "requests");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(f.reg.Requests().empty());
}

}  // namespace
}  // namespace tarnwick::pypi
