/*
 * Tests the conda client, which reads one package document at /package/<channel>/<name>. A name
 * may be "channel/name"; a bare name uses the client's channel, conda-forge here, and WithChannel
 * returns a copy with another default. The document's version list decides which versions exist.
 * Its files array supplies artifacts, checksums, times, licence and dependencies to the versions
 * they name. The tests also cover the upload-time parser, file-name extraction, the URL builders,
 * and the refusal of dot-segment names before any request.
 */
#include "registries/conda/conda.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/time.h"
#include "support/fake_registry.h"

namespace tarnwick::conda {
namespace {

using testing::ElementsAre;

// The API answers an unknown package with 404 and a JSON error.
struct CondaFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/conda"),
                                {.notFoundBody = R"({"error": "Not Found"})"}};
  Registry conda{reg.URL(), testsupport::NoWaitClient()};
};

TEST(CondaPackage, ChannelFromTheNameOrTheClient) {
  CondaFixture f;
  auto got = f.conda.FetchPackage({}, "numpy");
  ASSERT_TRUE(got) << got.error().Message();
  // Hits counts requests to one path; the bare name went to the conda-forge channel.
  EXPECT_EQ(f.reg.Hits("/package/conda-forge/numpy"), 1);
  const core::Package& p = **got;
  EXPECT_EQ(p.Name, "numpy");
  EXPECT_EQ(p.Namespace, "conda-forge");
  EXPECT_EQ(p.Description, "The fundamental package for scientific computing with Python.");
  EXPECT_EQ(p.Homepage, "http://numpy.org/");
  EXPECT_EQ(p.Repository, "https://github.com/numpy/numpy");
  EXPECT_EQ(p.Licenses, "BSD-3-Clause");
  EXPECT_EQ(p.LatestVersion, "2.0.0");
  // Metadata serializes to exactly these four keys.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(p.Metadata)),
            R"({"channel":"conda-forge","doc_url":"https://numpy.org/doc/stable/",)"
            R"("license_url":"https://github.com/numpy/numpy/blob/main/LICENSE.txt","owner":"conda-forge"})");

  // Another channel, an empty summary and no dev_url: the description and
  // the source URL's repository stand in.
  got = f.conda.FetchPackage({}, "bioconda/samtools");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Namespace, "bioconda");
  EXPECT_EQ((*got)->Description, "Tools for dealing with SAM, BAM and CRAM files");
  EXPECT_EQ((*got)->Repository, "https://github.com/samtools/samtools");
  // The owner key is kept even when its value is empty.
  EXPECT_EQ((*got)->Metadata.at("owner"), "") << "present even when empty";

  // A client made for another channel reads it for bare names; the
  // original is unchanged.
  Registry bio = f.conda.WithChannel("bioconda");
  got = bio.FetchPackage({}, "samtools");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Namespace, "bioconda");
  EXPECT_EQ(f.conda.URLs().PURL("samtools", ""), "pkg:conda/conda-forge/samtools");
  EXPECT_EQ(bio.URLs().PURL("samtools", "1.19"), "pkg:conda/bioconda/samtools@1.19");

  auto missing = f.conda.FetchPackage({}, "bioconda/nope");
  ASSERT_FALSE(missing);
  // The not-found message keeps the channel and name as given.
  EXPECT_EQ(missing.error().Message(), "conda: package bioconda/nope not found");
}

TEST(CondaVersions, FollowTheVersionListWithTheirFiles) {
  CondaFixture f;
  auto got = f.conda.FetchVersions({}, "numpy");
  ASSERT_TRUE(got) << got.error().Message();
  // Only listed versions appear; a file for an unlisted version is ignored.
  ASSERT_EQ(got->size(), 3u) << "0.9.0 has a file but is not listed";

  const core::Version& bare = (*got)[0];
  EXPECT_EQ(bare.Number, "1.25.2");
  EXPECT_TRUE(bare.Artifacts.empty());
  // A listed version with no file has no artifacts, no metadata and no licence.
  EXPECT_TRUE(bare.Metadata.empty());
  EXPECT_EQ(bare.Licenses, "");

  const core::Version& v = (*got)[1];
  EXPECT_EQ(v.Number, "1.26.4");
  EXPECT_EQ(v.Integrity, "sha256-3f4365e11b28e244c95ba8579942b0802761ba7bb31c026f50d1a9ea9c728149");
  EXPECT_EQ(v.PublishedAt, *base::ParseRFC3339("2024-02-06T01:23:45.678Z"));
  EXPECT_EQ(v.Licenses, "BSD-3-Clause");
  // The version's downloads come from its first file only.
  EXPECT_EQ(v.Metadata.at("downloads"), 123456) << "the first file's";
  ASSERT_EQ(v.Artifacts.size(), 2u);
  const core::Artifact& linux = v.Artifacts[0];
  EXPECT_EQ(linux.URL,
            "https://api.anaconda.org/download/conda-forge/numpy/1.26.4/linux-64/numpy-1.26.4-py311h64a7726_0.conda");
  EXPECT_EQ(linux.Filename, "numpy-1.26.4-py311h64a7726_0.conda");
  EXPECT_EQ(linux.Size, 8065890);
  // Each artifact's Metadata holds exactly these five keys.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(linux.Metadata)),
            R"({"arch":"x86_64","build":"py311h64a7726_0","build_number":0,"platform":"linux","subdir":"linux-64"})");
  // Integrity prefers sha256 and falls back to md5, written as "<algorithm>-<hex>".
  EXPECT_EQ(v.Artifacts[1].Integrity, "md5-4de72d0a2d19d2d7b81bfa1a2cd4b0c5") << "no sha256: the md5";
  // The artifact URL is the file's download_url as given, on any host.
  EXPECT_EQ(v.Artifacts[1].URL, "https://conda.example/numpy-1.26.4-py311h7125741_0.conda");

  const core::Version& undated = (*got)[2];
  EXPECT_EQ(undated.Number, "2.0.0");
  // The upload time here is in RFC 3339 form, which the parser rejects, so PublishedAt stays zero.
  EXPECT_EQ(undated.PublishedAt, base::Time{}) << "an RFC 3339 upload time is not the API's form";
  EXPECT_EQ(undated.Integrity, "");
  // A file without a download URL yields no artifact.
  EXPECT_TRUE(undated.Artifacts.empty()) << "no download URL";

  // An empty version list lists nothing, files or not; a number listed
  // twice is there twice.
  got = f.conda.FetchVersions({}, "bioconda/samtools");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
  f.reg.Put("/package/conda-forge/twice", R"({"versions": ["1", "1"]})");
  got = f.conda.FetchVersions({}, "twice");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 2u);
}

// Only "YYYY-MM-DD HH:MM:SS", with an optional fraction and a "+HH:MM" or "-HH:MM" offset, parses,
// and the result is in UTC: 12:30:45 at -05:30 becomes 18:00:45Z. A "T" separator, "Z", an offset
// without a colon, a bare date or empty text all give the zero time.
TEST(CondaVersions, UploadTimeAndFileNameForms) {
  struct Case {
    std::string_view text;
    std::string_view want;  // RFC 3339, or empty for the zero time
  };
  for (const Case& c : std::initializer_list<Case>{
           {"2024-03-01 12:30:45.123456+00:00", "2024-03-01T12:30:45.123456Z"},
           {"2024-03-01 12:30:45-05:30", "2024-03-01T18:00:45Z"},
           {"2024-03-01T12:30:45+00:00", ""},
           {"2024-03-01 12:30:45Z", ""},
           {"2024-03-01 12:30:45+0000", ""},
           {"2024-03-01", ""},
           {"", ""},
       }) {
    base::Time want = c.want.empty() ? base::Time{} : *base::ParseRFC3339(c.want);
    EXPECT_EQ(parseUploadTime(c.text), want) << c.text;
  }

  CondaFixture f;
  // The filename is the last path element of basename: a trailing slash is dropped ("noarch/"
  // gives "noarch"), empty text gives ".", and slashes only give "/".
  for (auto [basename, want] : {std::pair{"linux-64/pkg-1.0-0.conda", "pkg-1.0-0.conda"}, std::pair{"pkg.conda", "pkg.conda"},
                                std::pair{"noarch/", "noarch"}, std::pair{"", "."}, std::pair{"//", "/"}}) {
    f.reg.Put("/package/conda-forge/x", fmt::format(R"({{"versions": ["1.0"], "files": [{{"version": "1.0",
        "basename": "{}", "download_url": "https://x.example/f"}}]}})", basename));
    auto got = f.conda.FetchVersions({}, "x");
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ((*got)[0].Artifacts.size(), 1u);
    EXPECT_EQ((*got)[0].Artifacts[0].Filename, want) << basename;
  }
}

// Dependencies come from the version's first file. Each depends string splits into a name and the
// trimmed rest as its requirement, and every scope is runtime.
TEST(CondaDependencies, FromTheVersionsFirstFile) {
  CondaFixture f;
  auto got = f.conda.FetchDependencies({}, "numpy", "1.26.4");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"libblas", ">=3.9.0,<4.0a0", "runtime"},
                                core::Dependency{"libgcc-ng", ">=12", "runtime"},
                                core::Dependency{"python", ">=3.11,<3.12.0a0 *_cpython", "runtime"},
                                core::Dependency{"python_abi", "3.11.* *_cp311", "runtime"}))
      << "the second python entry is dropped";

  // "  python  >=3.9  " yields python with ">=3.9"; the later bare "python" is dropped as a
  // repeat, the blank entries are skipped, and "zlib" gets an empty requirement.
  f.reg.Put("/package/conda-forge/x", R"({"files": [{"version": "1.0", "attrs": {"depends":
      ["  python  >=3.9  ", "python", "", "   ", "zlib"]}}]})");
  got = f.conda.FetchDependencies({}, "x", "1.0");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"python", ">=3.9", "runtime"}, core::Dependency{"zlib", "", "runtime"}));

  // A version without files is no failure.
  got = f.conda.FetchDependencies({}, "numpy", "1.25.2");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
  auto missing = f.conda.FetchDependencies({}, "nope", "1.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "conda: package nope version 1.0 not found");
}

// The owner's login becomes both Login and Name of a single maintainer.
TEST(CondaMaintainers, TheOwnerByLogin) {
  CondaFixture f;
  auto got = f.conda.FetchMaintainers({}, "numpy");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Maintainer{.Login = "conda-forge", .Name = "conda-forge"}));
  got = f.conda.FetchMaintainers({}, "bioconda/samtools");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty()) << "a name without a login is no maintainer";
}

// Registry and Documentation links use the public site whatever the API base. Documentation drops
// the version, Download is always empty, and a bare name is given the conda-forge channel.
TEST(CondaURLs, PublicSitePages) {
  Registry r("https://api.conda.example/", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  EXPECT_EQ(u.Registry("numpy", "1.26.4"), "https://anaconda.org/conda-forge/numpy/1.26.4");
  EXPECT_EQ(u.Registry("bioconda/samtools", ""), "https://anaconda.org/bioconda/samtools");
  EXPECT_EQ(u.Documentation("numpy", "1.26.4"), "https://anaconda.org/conda-forge/numpy");
  EXPECT_EQ(u.Download("numpy", "1.26.4"), "");
  EXPECT_EQ(u.PURL("bioconda/samtools", "1.19"), "pkg:conda/bioconda/samtools@1.19");

  // Channel and name each stay inside the request path.
  CondaFixture f;
  (void)f.conda.FetchPackage({}, "my channel/a b?c");
  // Spaces and the question mark are encoded within each segment, while the slash between channel
  // and name stays.
  EXPECT_EQ(f.reg.Requests().back().target, "/package/my%20channel/a%20b%3Fc");
  const size_t sent = f.reg.Requests().size();
  // Names with ".." segments are refused before any request, so the count stays at sent.
  for (std::string_view hostile : {"../numpy", "conda-forge/..", "conda-forge/x/../../y"}) {
    EXPECT_FALSE(f.conda.FetchPackage({}, hostile)) << hostile;
  }
  EXPECT_EQ(f.reg.Requests().size(), sent);
}

}  // namespace
}  // namespace tarnwick::conda
