// The mirror command as a process: each way it refuses to run, with its
// text and exit status, the order of its checks, and the dry run.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "support/program.h"
#include "support/temp_dir.h"

namespace {


using Outcome = testsupport::ProgramOutcome;

// Fixture that runs the built program's mirror subcommand in a temp directory it owns, so files
// written by config() or by the program stay inside that test.
class MirrorCommand : public ::testing::Test {
 protected:
  // Runs the program in the temp dir, with the caller's PROXY_ variables
  // removed and the given assignments before it.
  Outcome run(const std::string& args, const std::string& env = "") {
    // Prefixes "mirror " so every call runs the subcommand; env is passed on to runProgram as
    // shell assignments.
    return testsupport::runProgram(TW_PROXY_BINARY, dir.path(), "mirror " + args, env);
  }
  // A configuration with its database and storage in the temp dir, and more.
  std::string config(std::string_view more = "") {
    // Both paths are absolute under the temp dir ({0}), so the working directory does not matter.
    // `more` is appended verbatim as extra top-level YAML, which is how the scanning test adds its
    // section.
    return dir.Write("proxy.yaml", fmt::format("database:\n  path: \"{0}/proxy.db\"\nstorage:\n  path: \"{0}/blobs\"\n{1}",
                                               dir.path().string(), more));
  }
  tarnwick::testing::TempDir dir;
};

TEST_F(MirrorCommand, EachRefusalWithItsTextAndStatus) {
  const std::string good = config();
  // One refusal: the expected exit status, a prefix of standard error, and whether the usage text
  // must appear with it.
  struct Case {
    std::string name, args, env;
    int status;
    std::string errStart;
    bool usage;
  };
  const std::string d = dir.path().string();
  // Flag parse errors exit with 2 and every other refusal with 1. The "sbom before config" case
  // passes a missing config file too, yet expects the SBOM error, so the SBOM is read first. The
  // two enumeration cases show that a dry run reports a bad PURL without the "enumerating
  // packages: " prefix.
  for (const Case& c : std::initializer_list<Case>{
           {"flag", "-nonsense pkg:npm/a@1", "", 2, "flag provided but not defined: -nonsense\n", true},
           {"platform", "-platform linux pkg:npm/a@1", "", 1,
            "error: invalid platform \"linux\", want os/architecture[/variant]\n", false},
           {"sbom before config", "-sbom missing.json -config nope.yaml", "", 1, "error reading SBOM missing.json: ", false},
           {"nothing to mirror", "-config " + good, "", 1, "error: provide PURLs or --sbom\n", true},
           {"config file", "-config nope.yaml pkg:npm/a@1", "", 1, "error loading config: ", false},
           {"validation", "-config " + good + " pkg:npm/a@1", "PROXY_DATABASE_DRIVER=mysql", 1,
            "invalid configuration: ", false},
           {"database", "-config " + good + " -database-path " + d + "/out/x.db pkg:npm/a@1", "", 1,
            "error opening database: ", false},
           {"storage", "-config " + good + " -storage-url bogus://x pkg:npm/a@1", "", 1, "error opening storage: ", false},
           {"enumeration", "-config " + good + " 'not a purl'", "", 1,
            "error: enumerating packages: parsing PURL \"not a purl\": ", false},
           {"dry run enumeration", "-config " + good + " -dry-run 'not a purl'", "", 1,
            "error: parsing PURL \"not a purl\": ", false},
       }) {
    Outcome r = run(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << c.name << ": " << r.err;
    // Checked both ways: the usage must appear for the unknown flag and for the missing input, and
    // must be absent for every other refusal.
    EXPECT_EQ(r.err.find("Usage: proxy mirror [flags] [purl...]") != std::string::npos, c.usage) << c.name;
  }
  // Same layout as config() but with artifact caching turned off, which the command refuses
  // outright; the whole message is compared, not a prefix.
  const std::string off = dir.Write("off.yaml", fmt::format("database:\n  path: \"{0}/proxy.db\"\nstorage:\n  path: "
                                                            "\"{0}/blobs\"\n  cache_artifacts: false\n",
                                                            d));
  Outcome r = run("-config " + off + " pkg:npm/a@1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: mirror is not available with storage.cache_artifacts: false: mirrored artifacts would never be "
            "served\n");
}

TEST_F(MirrorCommand, HelpShowsTheUsage) {
  Outcome r = run("-h");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("tarnwick proxy - Pre-populate cache\n\nUsage: proxy mirror [flags] [purl...]\n\n"
                                "Examples:\n  proxy mirror pkg:npm/lodash@4.17.21\n"))
      << r.err;
  EXPECT_NE(r.err.find("  proxy mirror --platform linux/amd64 pkg:docker/library/alpine@3.20\n\nFlags:\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("Number of parallel downloads"), std::string::npos);
}

TEST_F(MirrorCommand, DryRunListsAndCreatesOnlyTheDatabase) {
  const std::string cfg = config();
  // %40 is decoded to @ in the listing. The docker PURL has no version, so it prints with nothing
  // after @, and its arch qualifier is dropped.
  Outcome r = run("-config " + cfg + " -dry-run pkg:npm/%40s/a@1.0.0 'pkg:docker/library/alpine?arch=arm64'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Would mirror 2 package versions:\n  pkg:npm/@s/a@1.0.0\n  pkg:docker/library/alpine@\n");
  // A dry run still creates the database file, while storage must stay free of downloads.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "proxy.db"));
  bool blobs = false;
  // The blob directory may or may not exist; it counts as untouched as long as it holds no regular
  // file at any depth.
  if (std::filesystem::exists(dir.path() / "blobs")) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() / "blobs")) {
      blobs = blobs || e.is_regular_file();
    }
  }
  EXPECT_FALSE(blobs);
  // With an SBOM the positional package URLs are ignored.
  const std::string sbom = dir.Write(
      "bom.json",
      R"({"bomFormat":"CycloneDX","specVersion":"1.5","components":[{"type":"library","name":"x","version":"2","purl":"pkg:npm/x"}]})");
  // The SBOM component's version 2 is joined to its versionless purl, giving pkg:npm/x@2, and
  // pkg:npm/ignored@1 does not appear.
  r = run("-config " + cfg + " -dry-run -sbom " + sbom + " pkg:npm/ignored@1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Would mirror 1 package versions:\n  pkg:npm/x@2\n");
}

TEST_F(MirrorCommand, ScanningRefusesEveryItemWithBothTexts) {
  // Scanning is enabled with one scanner, and every item is refused rather than downloaded, so the
  // status is 1 and all three count as failed.
  const std::string cfg =
      config(
      "scanning:\n  enabled: true\n  signing_key: k\n  scanners:\n    - name: s\n      url: http://127.0.0.1:1/scan\n");
  Outcome r = run("-config " + cfg + " pkg:npm/a@1 pkg:docker/library/alpine@3 pkg:brew/wget@1");
  ASSERT_EQ(r.status, 1) << r.err;
  // The summary goes to standard output; the reason for each item goes to standard error under an
  // "Errors:" heading.
  EXPECT_TRUE(r.out.starts_with("Mirror complete: 0 downloaded, 0 skipped (cached), 3 failed, 0 B total\n")) << r.out;
  EXPECT_NE(r.err.find("\nErrors:\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  npm/a@1: packages cannot be mirrored by this command while scanning is enabled; use the "
                       "mirror API of the running server\n"),
            std::string::npos)
      << r.err;
  // The docker and brew items both get the container-image wording, while the npm item gets the
  // packages wording.
  for (std::string_view item : {"docker/library/alpine@3", "brew/wget@1"}) {
    EXPECT_NE(r.err.find(fmt::format("  {}: container images cannot be mirrored by this command while scanning is "
                                     "enabled; use the mirror API of the running server\n",
                                     item)),
              std::string::npos)
        << item << ": " << r.err;
  }
}

}  // namespace
