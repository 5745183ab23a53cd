// Reading the registry list and the names of a registry snapshot, from
// snapshots built byte by byte.
#include "handlers/julia/registry.h"

#include <gtest/gtest.h>

#include "archives/builders.h"

namespace tarnwick::handler {
namespace {

using archives::testing::Gzip;
using archives::testing::Tar;

constexpr std::string_view kExampleUUID = "7876af07-990d-54b4-ab0e-23690620f79a";
constexpr std::string_view kHash = "0123456789abcdef0123456789abcdef01234567";

// Snapshot bytes held in memory are wrapped in a string reader and passed to extractRegistryNames.
base::Result<juliaNameMap> namesOf(const std::string& gz) {
  auto r = base::NewStringReader(gz);
  return extractRegistryNames(*r);
}

// A UUID must be lowercase hex in 8-4-4-4-12 groups with dashes. A tree hash must be lowercase
// hex, and both 40 and 64 characters are accepted. Lengths 39 and 65, an uppercase or non-hex
// character, or a missing dash make the reference fail.
TEST(JuliaReferences, UUIDsAndTreeHashesAreLowerCaseHexOnly) {
  const std::string h64(64, 'f');
  struct Case {
    std::string uuid, hash;
    bool ok;
  } cases[] = {
      {std::string(kExampleUUID), std::string(kHash), true},
      {std::string(kExampleUUID), h64, true},
      {"7876AF07-990D-54B4-AB0E-23690620F79A", std::string(kHash), false},
      {"7876af07990d54b4ab0e23690620f79a", std::string(kHash), false},
      {"7876af07-990d-54b4-ab0e-23690620f79g", std::string(kHash), false},
      {std::string(kExampleUUID) + "0", std::string(kHash), false},
      {std::string(kExampleUUID), std::string(kHash).substr(1), false},
      {std::string(kExampleUUID), h64 + "f", false},
      {std::string(kExampleUUID), "0123456789ABCDEF0123456789abcdef01234567", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validJuliaUUID(c.uuid) && validJuliaTreeHash(c.hash), c.ok) << c.uuid << " " << c.hash;
    // parseRegistryLine accepts and refuses exactly the pairs the two validators do.
    auto line = parseRegistryLine("/registry/" + c.uuid + "/" + c.hash);
    EXPECT_EQ(line.has_value(), c.ok) << c.uuid << " " << c.hash;
  }
  // Surrounding spaces and tabs are trimmed, and the "/registry/" prefix may be left out.
  auto bare = parseRegistryLine("  " + std::string(kExampleUUID) + "/" + std::string(kHash) + " \t");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->uuid, kExampleUUID);
  EXPECT_EQ(bare->hash, kHash);
  // A UUID with no hash is not a line.
  EXPECT_FALSE(parseRegistryLine(std::string(kExampleUUID)));
}

TEST(JuliaRegistryList, GeneralHashIsTheFirstGeneralLine) {
  const std::string general = "/registry/" + std::string(juliaGeneralRegistryUUID) + "/";
  const std::string other = "/registry/" + std::string(kExampleUUID) + "/" + std::string(kHash);
  const std::string h1(40, '1'), h2(40, '2');
  // CRLF line ends are accepted, and an unparsable line and a blank line are skipped. Another
  // registry's line is passed over, and of General's two lines the first (h1) wins.
  auto got = generalRegistryHash(other + "\r\nnot a line\n\n" + general + h1 + "\r\n" + general + h2 + "\n");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, h1);

  auto missing = generalRegistryHash(other + "\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "general registry not listed in /registries");

  // A line of 64 KiB with its line feed is read; one byte more fails the read.
  const std::string fits = other + std::string(kJuliaMaxRegistryLine - other.size() - 1, ' ') + "\n";
  ASSERT_EQ(fits.size(), kJuliaMaxRegistryLine);
  EXPECT_TRUE(generalRegistryHash(fits + general + h1 + "\n"));
  auto overlong = generalRegistryHash(" " + fits + general + h1 + "\n");
  ASSERT_FALSE(overlong);
  // The failure is the errRegistryLineTooLong error, matched with base::Is rather than by message.
  EXPECT_TRUE(base::Is(overlong.error(), errRegistryLineTooLong));
}

TEST(JuliaRegistryToml, NamesByUUIDWithEverythingElseIgnored) {
  auto names = parseRegistryToml(R"(name = "General"
uuid = "23338594-aafe-5451-b93e-139f81909106"
repo = "https://github.com/JuliaRegistries/General.git"
description = """
Official general Julia package registry."""

[packages]
7876af07-990d-54b4-ab0e-23690620f79a = { name = "Example", path = "E/Example" }
00000000-0000-0000-0000-000000000001 = { name = "", path = "X/X" }
00000000-0000-0000-0000-000000000002 = { path = "Y/Y" }
"00000000-0000-0000-0000-000000000003" = { name = "Quoted", path = "Q/Quoted" }
)");
  // An entry with an empty name or no name is dropped, and a quoted UUID key counts like a bare
  // one. Everything outside [packages] is ignored.
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (juliaNameMap{{"7876af07-990d-54b4-ab0e-23690620f79a", "Example"},
                                  {"00000000-0000-0000-0000-000000000003", "Quoted"}}));

  // A file with no [packages] table gives an empty map rather than an error.
  auto none = parseRegistryToml("name = \"General\"\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto bad = parseRegistryToml("[packages]\nx = { name = \"unterminated }\n");
  ASSERT_FALSE(bad);
  // Parser errors carry the "parsing Registry.toml: " prefix.
  EXPECT_TRUE(bad.error().Message().starts_with("parsing Registry.toml: ")) << bad.error().Message();
}

// Registry.toml in the registry tool's own shape is read by hand; anything
// else goes through the TOML parser. Either way the names are those the
// parser finds, and a file the parser refuses is refused.
TEST(JuliaRegistryToml, HandReadShapeAgreesWithTheParser) {
  // The head includes a multi-line description, so the hand reader must get past a triple-quoted
  // string before [packages].
  const std::string head =
      "name = \"General\"\nuuid = \"23338594-aafe-5451-b93e-139f81909106\"\n"
      "description = \"\"\"\nOfficial general Julia package registry.\n\"\"\"\n\n";
  const std::string ex = std::string(kExampleUUID);
  const std::string line = ex + " = { name = \"Example\", path = \"E/Example\" }\n";
  const juliaNameMap example{{ex, "Example"}};
  struct Case {
    std::string label, text;
    bool handRead;
    std::optional<juliaNameMap> want;  // none: refused
  } cases[] = {
      {"the tool's shape", head + "[packages]\n" + line, true, example},
      {"CRLF line ends", "name = \"General\"\r\n[packages]\r\n" + ex + " = { path = \"E\", name = \"Example\" }\r\n",
       true, example},
      {"blank lines, comments, no spaces", "[packages]\n\n# all of them\n" + ex + "={name=\"Example\"}# first\n\t\n",
       true, example},
      {"quoted keys, nameless entries", "[packages]\n\"" + ex + "\" = { \"name\" = \"Example\" }\nb = {}\nc = { name = \"\" }\n",
       true, example},
      {"no final line feed", "[packages]\n" + line.substr(0, line.size() - 1), true, example},
      {"header inside the description", "d = \"\"\"\n[packages]\n\"\"\"\n[packages]\n" + line, false, example},
      {"an escape in a name", "[packages]\n" + ex + " = { name = \"Ex\\u0061mple\" }\n", false, example},
      {"a literal string", "[packages]\n" + ex + " = { name = 'Example' }\n", false, example},
      {"a name outside ASCII", "[packages]\n" + ex + " = { name = \"Caf\xc3\xa9\" }\n", false,
       juliaNameMap{{ex, "Caf\xc3\xa9"}}},
      {"a later table", "[packages]\n" + line + "[other]\nx = 1\n", false, example},
      {"a dotted entry", "[packages]\n" + ex + ".name = \"Example\"\n", false, example},
      {"a multi-line entry", "[packages]\n" + ex + " = { name = \"Example\",\n path = \"E\" }\n", false, std::nullopt},
      {"a package given twice", "[packages]\n" + line + line, false, std::nullopt},
      {"a field given twice", "[packages]\n" + ex + " = { name = \"A\", name = \"B\" }\n", false, std::nullopt},
      {"packages before the header", "packages.x = { name = \"X\" }\n[packages]\n" + line, false, std::nullopt},
      {"a stray carriage return", "[packages]\n" + ex + " = { name = \"Example\" }\r", false, std::nullopt},
      {"a trailing comma", "[packages]\n" + ex + " = { name = \"Example\", }\n", false, std::nullopt},
      {"a control byte in a comment", "[packages]\n" + line + "# \x01\n", false, std::nullopt},
  };
  // handRead says whether scanRegistryToml takes the text. When both readers succeed their maps
  // must match, and the final result must equal want, or be refused when want is empty.
  for (const Case& c : cases) {
    auto scanned = scanRegistryToml(c.text);
    EXPECT_EQ(scanned.has_value(), c.handRead) << c.label;
    auto parsed = parseRegistryTomlDocument(c.text);
    // Agreement is checked only where both readers succeed; a text either refuses is covered by
    // the checks on names below.
    if (scanned && parsed) EXPECT_EQ(*scanned, *parsed) << c.label;
    auto names = parseRegistryToml(c.text);
    if (!c.want) {
      EXPECT_FALSE(names) << c.label;
      continue;
    }
    ASSERT_TRUE(names) << c.label << ": " << names.error().Message();
    EXPECT_EQ(*names, *c.want) << c.label;
  }
}

TEST(JuliaSnapshot, OnlyTheTopLevelRegistryTomlCounts) {
  const std::string toml = "[packages]\n" + std::string(kExampleUUID) + " = { name = \"Example\", path = \"E/Example\" }\n";
  struct Case {
    std::string label, snapshot, err;
  } cases[] = {
      {"after other files", Gzip(Tar({{"E/Example/Package.toml", "name = \"Example\"\n"}, {"Registry.toml", toml}})),
       ""},
      {"with a leading ./", Gzip(Tar({{"./", "", '5'}, {"./Registry.toml", toml}})), ""},
      {"in a directory only", Gzip(Tar({{"General/Registry.toml", toml}})), "no Registry.toml in tarball"},
      {"empty archive", Gzip(Tar({})), "no Registry.toml in tarball"},
      {"not gzip", Tar({{"Registry.toml", toml}}), "opening gzip stream: "},
      {"bad TOML", Gzip(Tar({{"Registry.toml", "[packages\n"}})), "parsing Registry.toml: "},
  };
  for (const Case& c : cases) {
    // An empty err means success is expected; otherwise the error must start with err.
    auto names = namesOf(c.snapshot);
    if (c.err.empty()) {
      ASSERT_TRUE(names) << c.label << ": " << names.error().Message();
      EXPECT_EQ(names->at(std::string(kExampleUUID)), "Example") << c.label;
    } else {
      ASSERT_FALSE(names) << c.label;
      EXPECT_TRUE(names.error().Message().starts_with(c.err)) << c.label << ": " << names.error().Message();
    }
  }
}

TEST(JuliaSnapshot, RegistryTomlOfExactly64MiBIsReadAndOneByteMoreRefused) {
  const std::string entry = "[packages]\n" + std::string(kExampleUUID) + " = { name = \"Example\" }\n";
  // The "#" starts a comment that runs to the final line feed. The padding thus adds bytes without
  // adding entries, and the file is sized to exactly kJuliaMaxRegistryFile.
  std::string toml = entry + "#";
  toml.append(size_t(kJuliaMaxRegistryFile) - toml.size() - 1, 'x');
  toml.push_back('\n');
  ASSERT_EQ(int64_t(toml.size()), kJuliaMaxRegistryFile);
  auto fits = namesOf(Gzip(Tar({{"Registry.toml", toml}})));
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->size(), 1u);

  // One "x" inserted before the last line feed makes the file one byte over the limit. The message
  // gives the limit in bytes, 67108864, which is 64 MiB.
  toml.insert(toml.size() - 1, "x");
  auto over = namesOf(Gzip(Tar({{"Registry.toml", toml}})));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "registry file Registry.toml exceeds 67108864 bytes");
}

}  // namespace
}  // namespace tarnwick::handler
