// The Go module proxy protocol's names: escaping, versions, checksum
// database paths and records, vulnerability database files.
#include "handlers/golang/module.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace tarnwick::handler::golang {
namespace {

// decodeGoModule never fails: each "!x" becomes upper-case X, and anything it cannot read, such as
// a trailing "!", is copied through unchanged.
TEST(GoModuleNames, LenientDecodingKeepsWhatItCannotRead) {
  struct {
    std::string_view in, want;
  } cases[] = {{"a/!b", "a/B"},       {"github.com/!azure/sdk", "github.com/Azure/sdk"},
               {"a/b!", "a/b!"},      {"!!a", "\x01" "a"},  // "!!" takes the second "!" as the letter
               {"plain/path", "plain/path"}};
  for (const auto& c : cases) EXPECT_EQ(decodeGoModule(c.in), c.want) << c.in;
}

// The strict pair gives a value that tests false rather than guess. An unescaped capital, a "!" at
// the end or before a non-letter, a doubled "!" and non-ASCII bytes all fail, and each capital
// escapes as "!" plus its lower case.
TEST(GoModuleNames, StrictEscapingRoundTrips) {
  EXPECT_EQ(escapeString("github.com/Azure/SDK"), "github.com/!azure/!s!d!k");
  EXPECT_EQ(unescapeString("github.com/!azure/!s!d!k"), "github.com/Azure/SDK");
  for (std::string_view bad : {"a/B", "a/!", "a/!1", "a/!!b", "caf\xc3\xa9"}) {
    EXPECT_FALSE(unescapeString(bad)) << bad;
  }
  // Escaping refuses a "!" already in the input, since "a/b!" could not be unescaped again, and it
  // refuses non-ASCII bytes.
  EXPECT_FALSE(escapeString("a/b!"));
  EXPECT_FALSE(escapeString("caf\xc3\xa9"));
}

// moduleRequestFault returns a message that is empty only for an acceptable escaped path. Escaped
// capitals and dot-less hosts pass, while raw capitals, dot segments and stray slashes fail.
TEST(GoModuleNames, RequestFaultsAreFoundBeforeAnyFetch) {
  const std::string longElem(kMaxPathElement + 1, 'a');
  // The "example.com/" prefix adds 12 characters, so this path is 12 over kMaxModulePath.
  const std::string longPath = "example.com/" + std::string(kMaxModulePath, 'a');
  struct {
    std::string in;
    bool refused;
  } cases[] = {
      {"example.com/!my/mod", false},
      {"a/b", false},  // private proxies serve paths without a dot
      {"", true},
      {"a/../b", true},
      {"./a", true},
      {"a//b", true},
      {"a/b/", true},
      {"/a/b", true},
      {"a/B", true},
      {"a/!B", true},
      {"a/b!", true},
      {std::string("a/b\x01"), true},
      {"a\\b", true},
      {"a/" + longElem, true},
      {longPath, true},
  };
  for (const auto& c : cases) EXPECT_EQ(!moduleRequestFault(c.in).empty(), c.refused) << c.in;
}

// validModulePath is stricter than the request check. The first element needs a dot and may hold
// no capital or leading "-". A final /vN needs N of 2 or more with no leading zero, and names like
// "con" fail even with an extension.
TEST(GoModuleNames, ModulePathRules) {
  struct {
    std::string_view path;
    bool ok;
  } cases[] = {{"golang.org/x/mod", true},  {"github.com/Azure/sdk", true}, {"example.com/m/v2", true},
               {"example.com/m/v1", false}, {"example.com/m/v0", false},    {"example.com/m/v01", false},
               {"example/m", false},        {"-example.com/m", false},      {"Example.com/m", false},
               {"example.com/.m", false},   {"example.com/m.", false},      {"example.com//m", false},
               {"example.com/m+x", false},  {"example.com/con", false},     {"example.com/aux.go", false}};
  for (const auto& c : cases) EXPECT_EQ(validModulePath(c.path), c.ok) << c.path;
}

// goVersionImmutable is true only when the escaped text names a canonical semantic version.
// "+incompatible" is the one build suffix that passes, and shorthand like "v1.2" does not.
TEST(GoModuleVersions, CanonicalFormsDecideWhatNeverChanges) {
  struct {
    std::string_view escaped;
    bool immutable;
  } cases[] = {
      {"v1.2.3", true},
      {"v1.2.3-rc.1", true},
      {"v0.0.0-20240102030405-abcdefabcdef", true},
      {"v2.0.0+incompatible", true},
      {"v1.2", false},
      {"v1.2.3+meta", false},
      {"master", false},
      {"v1.0.0-!r!c", true},  // names v1.0.0-RC, a canonical version
      {"V1.0.0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(goVersionImmutable(c.escaped), c.immutable) << c.escaped;

  // canonicalSemver pads a missing minor and patch and drops build metadata, or returns empty when
  // it cannot.
  EXPECT_EQ(canonicalSemver("v1"), "v1.0.0");
  EXPECT_EQ(canonicalSemver("v1.2.3+build"), "v1.2.3");
  EXPECT_EQ(canonicalSemver("v1.2-pre"), "");
  EXPECT_EQ(canonicalSemver("v01.2.3"), "");
  EXPECT_FALSE(unescapeVersion("V1.0.0"));
  EXPECT_FALSE(unescapeVersion("a/b"));
  EXPECT_FALSE(unescapeVersion(".."));
}

// Releases outrank pre-releases, which outrank pseudo-versions, whatever their numbers. Numbers
// compare numerically, so 1.10 beats 1.9. Entries that are not semantic versions are skipped, and
// equal versions like "v1.2" and "v1.2.0" go to the first listed, in its own spelling.
TEST(GoModuleVersions, NewestPrefersReleasesThenTheFirstListed) {
  struct {
    std::vector<std::string> list;
    std::string want;
  } cases[] = {
      {{"v1.0.0", "v1.1.0-rc.1", "v0.9.0"}, "v1.0.0"},
      {{"v1.1.0-rc.1", "v0.0.0-20240101000000-abcdefabcdef"}, "v1.1.0-rc.1"},
      {{"v1.2", "v1.2.0"}, "v1.2"},
      {{"v1.2.0", "v1.2"}, "v1.2.0"},
      {{"v1.10.0", "v1.9.0"}, "v1.10.0"},
      {{"master", "latest"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(newestGoVersion(c.list), c.want) << c.list.size();
}

// A module path with a capital gets "~" and the first 16 hex digits of the path's SHA-256, so
// "a/b" and "a/B" never share a file. The escaped version "-!r!c" holds no capital and adds
// nothing.
TEST(GoModuleZip, CaseOnlyDifferencesGetTheirOwnName) {
  EXPECT_EQ(goZipFilename("a/b", "v1.0.0"), "b@v1.0.0.zip");
  EXPECT_EQ(goZipFilename("a/B", "v1.0.0"), "B@v1.0.0~" + base::SHA256Hex("a/B").substr(0, 16) + ".zip");
  EXPECT_EQ(goZipFilename("single", "v1.0.0-!r!c"), "single@v1.0.0-!r!c.zip");
}

// Time may be missing, which leaves it zero, but when present it must parse as a time. Version
// must be a string, and extra fields such as Origin are accepted.
TEST(GoModuleInfo, VersionInformationDocuments) {
  auto info = parseGoInfo(R"({"Version":"v1.0.0","Time":"2024-01-02T03:04:05Z","Origin":{}})");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Version, "v1.0.0");
  EXPECT_FALSE(info->Time.IsZero());
  auto noTime = parseGoInfo(R"({"Version":"v1.0.0"})");
  ASSERT_TRUE(noTime);
  EXPECT_TRUE(noTime->Time.IsZero());
  for (std::string_view bad : {"not json", "[]", R"({"Version":1})", R"({"Version":"v1","Time":"yesterday"})"}) {
    EXPECT_FALSE(parseGoInfo(bad)) << bad;
  }
}

// Index N is written in three-digit groups, each but the last prefixed with "x", so "x001/234" is
// 1234. Width is 256 unless ".p/W" gives 1 to 255, and level "data" reads as -1. Any other
// spelling of the same tile, like "0" for "000", is refused.
TEST(GoSumDB, TilePathsParseOnlyInTheirCanonicalSpelling) {
  struct {
    std::string_view path;
    bool ok;
    int level;
    int64_t index, width;
  } cases[] = {
      {"tile/8/0/000", true, 0, 0, 256},
      {"tile/8/0/000.p/5", true, 0, 0, 5},
      {"tile/8/1/x001/234", true, 1, 1234, 256},
      {"tile/8/data/x002/003.p/17", true, -1, 2003, 17},
      {"tile/8/0/0", false},
      {"tile/8/0/x000/001", false},
      {"tile/8/0/001/002", false},
      {"tile/8/0/000.p/256", false},
      {"tile/8/0/000.p/0", false},
      {"tile/0/0/000", false},
      {"tile/31/0/000", false},
      {"tile/08/0/000", false},
      {"tile/8/-1/000", false},
      {"tile/8/x/000", false},
      {"tile/8/0", false},
      {"tiles/8/0/000", false},
  };
  for (const auto& c : cases) {
    auto t = parseSumTilePath(c.path);
    ASSERT_EQ(t.has_value(), c.ok) << c.path;
    if (!t) continue;
    EXPECT_EQ(t->level, c.level) << c.path;
    EXPECT_EQ(t->index, c.index) << c.path;
    EXPECT_EQ(t->width, c.width) << c.path;
  }
}

// A lookup needs an escaped module path with a dotted first element, then "@", then a canonical
// version.
TEST(GoSumDB, LookupsAndRecords) {
  struct {
    std::string_view text;
    bool ok;
  } cases[] = {{"golang.org/x/mod@v0.17.0", true},
               {"github.com/!azure/sdk@v1.0.0", true},
               {"github.com/!azure/sdk@v1.0.0-!r!c", true},
               {"golang.org/x/mod", false},
               {"golang.org/x/mod@latest", false},
               {"golang.org/x/mod@v1.2.3.4", false},
               {"nodot/mod@v1.0.0", false},
               {"github.com/Azure/sdk@v1.0.0", false}};
  for (const auto& c : cases) EXPECT_EQ(validSumLookup(c.text), c.ok) << c.text;

  // A record body is a number line, the record lines and a blank line. sumRecordRest returns
  // whatever follows, here the signed tree note.
  const std::string tree = "go.sum database tree\n3\nhash\n\n— sig\n";
  // The rest is a view into the body, which must outlive it.
  const std::string body = "2\nmod v1.0.0 h1:x=\nmod v1.0.0/go.mod h1:y=\n\n" + tree;
  auto rest = sumRecordRest(body);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, tree);
  // Refused: empty input, a number that is not numeric or is negative, no closing blank line, and
  // a control byte in a record.
  for (std::string_view bad : {"", "x\nrec\n\n", "2\nrec without end\n", "-1\nrec\n\n", "2\nre\x01" "c\n\n"}) {
    EXPECT_FALSE(sumRecordRest(bad)) << bad;
  }
}

// IDs may be 1 to 128 characters with no dot, and only three index file names are allowed.
TEST(GoVulnDB, FilePaths) {
  const std::string id128(128, 'A'), id129(129, 'A');
  struct {
    std::string path;
    bool ok;
  } cases[] = {{"ID/GO-2024-0001.json", true},  {"index/modules.json.gz", true}, {"index/db.json", true},
               {"index/vulns.json", true},      {"ID/" + id128 + ".json", true}, {"ID/a.b.json", false},
               {"index/other.json", false},     {"ID/x.txt", false},             {"ID/" + id129 + ".json", false},
               {"ID/.json", false},             {"ID/../x.json", false}};
  for (const auto& c : cases) EXPECT_EQ(validGoVulnDBPath(c.path), c.ok) << c.path;
}

}  // namespace
}  // namespace tarnwick::handler::golang
