/*
 * Tests the Julia client, which reads raw registry files for each package. Package.toml gives the
 * package, Versions.toml its versions and Deps.toml its dependencies, each under a path of the
 * name's upper-cased first letter and then the name. The line readers parsePackageToml,
 * parseVersionsToml and parseDepsToml, and the range matcher rangeCovers, are tested both directly
 * and through Registry. A version's dependencies come from every Deps.toml section whose range
 * covers it. Missing files answer with a plain-text 404.
 */
#include "registries/julia/julia.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registries/julia/package_files.h"
#include "support/fake_registry.h"

namespace tarnwick::julia {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// Raw files of a git forge: a missing file is a plain-text 404.
struct JuliaFixture {
  // A missing file answers with this plain-text 404 body and type.
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/julia"),
                                {.notFoundBody = "404: Not Found", .notFoundType = "text/plain; charset=utf-8"}};
  Registry julia{reg.URL(), testsupport::NoWaitClient()};
};

// Keeps dependency names in the order returned, so EXPECT_EQ on the vector also checks their
// order.
std::vector<std::string> names(const std::vector<core::Dependency>& deps) {
  std::vector<std::string> out;
  for (const auto& d : deps) out.push_back(d.Name);
  return out;
}

TEST(JuliaPackage, PackageFile) {
  JuliaFixture f;
  auto got = f.julia.FetchPackage({}, "Example");
  ASSERT_TRUE(got) << got.error().Message();
  // The request path is the first letter upper-cased, then the name, then the file name.
  EXPECT_EQ(f.reg.Requests().back().target, "/E/Example/Package.toml");
  EXPECT_EQ((*got)->Name, "Example");
  EXPECT_EQ((*got)->Repository, "https://github.com/JuliaLang/Example.jl");
  EXPECT_EQ((*got)->Metadata.at("uuid"), "7876af07-990d-54b4-ab0e-23690620f79a");
  // subdir is absent from the fixture and reads as an empty string.
  EXPECT_EQ((*got)->Metadata.at("subdir"), "");
  EXPECT_EQ((*got)->Description, "");
}

TEST(JuliaPackage, LineReaderShapes) {
  struct Case {
    std::string text;
    std::string_view name, subdir;
  };
  // Lines may end in CR LF. Whitespace around = is trimmed, and # lines and lines without = are
  // skipped. A later name replaces an earlier one, section headers are ignored, and quotes are
  // stripped from the ends of a value.
  for (const Case& c : std::initializer_list<Case>{
           {"name = \"A\"\r\nsubdir = \"lib/A\"\r\n", "A", "lib/A"},
           {"  name=B  \n# name = \"C\"\n\nname\n", "B", ""},
           // Nothing of TOML beyond the line shape: an inline comment stays
           // in the value, with the closing quote inside it.
           {"name = \"D\" # the package", "D\" # the package", ""},
           {"name = \"first\"\nname = \"second\"", "second", ""},
           {"[section]\nname = \"E\"", "E", ""},
           {"name = \"\"\"F\"\"\"", "F", ""},
           // A line past 64 KiB ends the reading; what came before stays.
           {"name = \"G\"\n" + std::string(70000, 'x') + "\nname = \"H\"", "G", ""},
       }) {
    packageFile p = parsePackageToml(c.text);
    EXPECT_EQ(p.name, c.name) << c.text.substr(0, 40);
    EXPECT_EQ(p.subdir, c.subdir) << c.text.substr(0, 40);
  }
}

TEST(JuliaVersions, TextOrderDescending) {
  JuliaFixture f;
  // Sections keep their text order rather than being sorted, so 1.10.0 stays after 1.9.0. An
  // unquoted header like [0.1.0] is read as well.
  f.reg.Put("/E/Example/Versions.toml", R"(["1.9.0"]
git-tree-sha1 = "aaa"

["1.10.0"]
git-tree-sha1 = "bbb"

["0.5.0"]
git-tree-sha1 = "ccc"

[0.1.0]
yanked = true
)");
  auto got = f.julia.FetchVersions({}, "Example");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const core::Version& v : *got) {
    seen.emplace_back(v.Number, v.Integrity);
    // Integrity is sha1- plus the git-tree-sha1 value, and Metadata keeps the bare hash. A section
    // without a hash gets an empty Integrity and an empty-string Metadata entry.
    EXPECT_EQ(v.Metadata.at("git-tree-sha1").as_string(), v.Integrity.empty() ? "" : v.Integrity.substr(5)) << v.Number;
    EXPECT_EQ(v.Status, "") << "yanked is not read";
  }
  EXPECT_THAT(seen, ElementsAre(Pair("1.9.0", "sha1-aaa"), Pair("1.10.0", "sha1-bbb"), Pair("0.5.0", "sha1-ccc"),
                                Pair("0.1.0", "")));

  // A key before any header is dropped. A repeated header gives one entry, where the later hash
  // wins. An empty header [] adds nothing.
  EXPECT_THAT(parseVersionsToml("git-tree-sha1 = \"orphan\"\n[\"1.0.0\"]\n[\"1.0.0\"]\ngit-tree-sha1 = \"later\"\n[]\n"),
              ElementsAre(Pair("1.0.0", "later")));

  // Without Versions.toml the whole package counts as not found. The path is built from the name's
  // first letter, N.
  auto missing = f.julia.FetchVersions({}, "Nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "julia: package Nope not found");
  EXPECT_EQ(f.reg.Requests().back().target, "/N/Nope/Versions.toml");
}

// Sections of a dependencies file are version ranges, so a version takes
// the dependencies of every range that covers it, not of a section named
// exactly like it.
TEST(JuliaDependencies, VersionRangesCoverTheirVersions) {
  JuliaFixture f;
  struct Case {
    std::string_view version;
    std::vector<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0.4.0", {"Compat", "JSON"}},
           {"0.5.0", {"Compat", "JSON"}},
           {"0.5.1", {"Compat", "JSON"}},
           {"0.5.2", {"Compat"}},
           {"0.5.3", {"Compat", "Markdown"}},
           {"0.9.12", {"Compat", "Markdown"}},
           {"1.0.0", {}},
           {"0.3.9", {"Compat"}},
       }) {
    auto got = f.julia.FetchDependencies({}, "Example", c.version);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(names(*got), c.want) << c.version;
    // Deps.toml holds only name = value pairs, so every dependency has an empty requirement,
    // runtime scope and no optional flag.
    for (const auto& d : *got) EXPECT_EQ(d, (core::Dependency{d.Name, "", "runtime", false}));
  }

  // A single range 0.5-0.7 compares bounds by as many parts as they give. So 0.5, 0.7.3, and
  // covered versions with -DEV or +build suffixes all fall inside.
  f.reg.Put("/E/Example/Deps.toml", "[\"0.5-0.7\"]\nJSON = \"682c06a0\"\n");
  for (std::string_view covered : {"0.5", "0.5.0", "0.5.1", "0.6", "0.7", "0.7.3", "0.6.0-DEV", "0.6.1+build"}) {
    auto got = f.julia.FetchDependencies({}, "Example", covered);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(names(*got), std::vector<std::string>{"JSON"}) << covered;
  }
  for (std::string_view outside : {"0.4.9", "0.8", "0.8.0", "1", "x"}) {
    auto got = f.julia.FetchDependencies({}, "Example", outside);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_THAT(*got, IsEmpty()) << outside;
  }

  // A package without dependencies has no file: no failure.
  auto none = f.julia.FetchDependencies({}, "Nope", "1.0.0");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_THAT(*none, IsEmpty());
  // Unlike a missing file, a server error on Deps.toml fails the call.
  f.reg.Fail("/E/Example/Deps.toml", 500, "broken");
  EXPECT_FALSE(f.julia.FetchDependencies({}, "Example", "0.5.0"));
}

TEST(JuliaDependencies, RangeForms) {
  struct Case {
    std::string_view range, version;
    bool want;
  };
  // A single bound covers the versions that start with its parts (1.2 covers 1.2.7 but not
  // 1.20.0). In a-b, b covers everything that starts with b, so 1-2 reaches 2.9.9. A * end is
  // open. An empty range, a non-numeric part, more than three parts or a part too large for 64
  // bits covers nothing listed here.
  for (const Case& c : std::initializer_list<Case>{
           {"1", "1.0.0", true},          {"1", "1.99.3", true},       {"1", "10.0.0", false},
           {"1", "0.9.9", false},         {"1.2", "1.2.7", true},      {"1.2", "1.20.0", false},
           {"1.2.3", "1.2.3", true},      {"1.2.3", "1.2.4", false},   {"*", "7.1.2", true},
           {"0.5-*", "9.0.0", true},      {"0.5-*", "0.4.9", false},   {"1.2.3-1.3", "1.2.2", false},
           {"1.2.3-1.3", "1.3.9", true},  {"1-2", "2.9.9", true},      {"1-2", "3.0.0", false},
           {"0-1-2", "0-1-2", true},      {"0-1-2", "1.0.0", false},   {"1.2.3.4", "1.2.3", false},
           {"", "1.0.0", false},          {"1.x", "1.0.0", false},     {"18446744073709551616", "1.0.0", false},
       }) {
    EXPECT_EQ(rangeCovers(c.range, c.version), c.want) << c.range << " " << c.version;
  }
  // Orphan before any header is dropped. ["1"] and [1] name the same range.
  EXPECT_THAT(parseDepsToml("Orphan = \"1\"\n[\"1\"]\nA = \"a\"\n[1]\nB = \"b\"\n"),
              ElementsAre(Pair("1", ElementsAre(Pair("A", "a"), Pair("B", "b")))))
      << "a range named twice gathers both sections";
}

TEST(JuliaURLs, HubPagesAndCleanedNames) {
  Registry r("https://registry.example/", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  // Registry and documentation pages use a fixed hub host, not the base given, and the docs page
  // drops the version. There is no download URL.
  EXPECT_EQ(u.Registry("Example", "0.5.3"), "https://juliahub.com/ui/Packages/General/Example/0.5.3");
  EXPECT_EQ(u.Registry("Example", ""), "https://juliahub.com/ui/Packages/General/Example");
  EXPECT_EQ(u.Documentation("Example", "0.5.3"), "https://juliahub.com/docs/General/Example");
  EXPECT_EQ(u.Download("Example", "0.5.3"), "");
  // The PURL name drops spaces and punctuation other than _, - and ., and keeps non-ASCII letters
  // and digits. Bytes that are not a usable character are dropped too.
  EXPECT_EQ(u.PURL("Foo Bar!", "1.0.0"), "pkg:julia/FooBar@1.0.0");
  EXPECT_EQ(u.PURL("Ünï_co-de.jl\xff\xef\xbf\xbd٣", ""), "pkg:julia/Ünï_co-de.jl٣");

  // The first letter is upper-cased, then a slash, then the name. An empty name gives an empty
  // path. A lone non-UTF-8 first byte is taken as a character code and written as UTF-8, while the
  // name after the slash stays raw bytes.
  EXPECT_EQ(getPackagePath("example"), "E/example");
  EXPECT_EQ(getPackagePath(""), "");
  EXPECT_EQ(getPackagePath("\xe9t\xe9"), "\xc3\x89/\xe9t\xe9") << "the first byte's code as a character";

  JuliaFixture f;
  (void)f.julia.FetchPackage({}, "a b?");
  // The name is percent-encoded in its own segment, while the leading letter comes from the raw
  // name.
  EXPECT_EQ(f.reg.Requests().back().target, "/A/a%20b%3F/Package.toml");
  const size_t sent = f.reg.Requests().size();
  // ., .. and names holding /.. are refused before any request, so the request count stays the
  // same.
  for (std::string_view hostile : {"..", ".", "a/../../b"}) EXPECT_FALSE(f.julia.FetchPackage({}, hostile)) << hostile;
  EXPECT_EQ(f.reg.Requests().size(), sent);
}

}  // namespace
}  // namespace tarnwick::julia
