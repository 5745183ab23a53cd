// maven-metadata.xml edited in place: the versions a cooldown withholds cut
// out with their lines, latest and release mended, every other byte kept.
#include "handlers/maven/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::handler::maven {
namespace {

// Builds a listing with the given line break. Latest and release are left out when empty, and
// lastUpdated is fixed.
std::string doc(std::string_view latest, std::string_view release, const std::vector<std::string>& versions,
                std::string_view nl = "\n") {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + std::string(nl) + "<metadata>" + std::string(nl);
  s += "  <groupId>org.example</groupId>" + std::string(nl) + "  <versioning>" + std::string(nl);
  if (!latest.empty()) s += "    <latest>" + std::string(latest) + "</latest>" + std::string(nl);
  if (!release.empty()) s += "    <release>" + std::string(release) + "</release>" + std::string(nl);
  s += "    <versions>" + std::string(nl);
  for (const auto& v : versions) s += "      <version>" + v + "</version>" + std::string(nl);
  s += "    </versions>" + std::string(nl) + "    <lastUpdated>20231114220000</lastUpdated>" + std::string(nl);
  s += "  </versioning>" + std::string(nl) + "</metadata>" + std::string(nl);
  return s;
}

TEST(MavenMetadata, ParsesTheElementsOfInterestWithTheirOffsets) {
  const std::string d = doc("2.0", "2.0", {"1.0", "2.0"});
  // Each parsed element keeps its value and the byte offsets, tags included, of the whole element
  // in the source text.
  auto m = parseMetadata(d);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->versions.size(), 2u);
  EXPECT_EQ(d.substr(m->versions[1].start, m->versions[1].end - m->versions[1].start), "<version>2.0</version>");
  ASSERT_TRUE(m->latest && m->release);
  EXPECT_EQ(d.substr(m->latest->start, m->latest->end - m->latest->start), "<latest>2.0</latest>");
  EXPECT_EQ(m->lastUpdated, "20231114220000");

  // Prefixes are ignored, white space around values trimmed, an empty
  // element has a value of its own, any declared character set is read.
  const std::string odd =
      "<?xml version=\"1.0\" encoding=\"windows-1252\"?><m:metadata xmlns:m=\"urn:x\"><m:versioning><m:versions>"
      "<m:version> 1.0\n</m:version><m:version/></m:versions></m:versioning></m:metadata>";
  auto o = parseMetadata(odd);
  ASSERT_TRUE(o) << o.error().Message();
  ASSERT_EQ(o->versions.size(), 2u);
  EXPECT_EQ(o->versions[0].value, "1.0");
  // An empty element's offsets cover its self-closing tag.
  EXPECT_EQ(odd.substr(o->versions[1].start, o->versions[1].end - o->versions[1].start), "<m:version/>");
  // A <version> elsewhere (a plugin's, say) is no listed version.
  auto plugins = parseMetadata("<metadata><plugins><plugin><version>9</version></plugin></plugins></metadata>");
  ASSERT_TRUE(plugins);
  EXPECT_TRUE(plugins->versions.empty());
}

TEST(MavenMetadata, RefusesWhatIsNotWellFormedOrDeclaresEntities) {
  for (std::string_view bad : {
           std::string_view("<metadata><versioning>"),
           std::string_view("<metadata></versioning>"),
           std::string_view("not xml at all"),
           std::string_view("<!DOCTYPE m [<!ENTITY a \"aaaa\">]><metadata>&a;</metadata>"),
       }) {
    // Unclosed or mismatched tags, text that is not XML, and a document declaring an entity are
    // each refused.
    EXPECT_FALSE(parseMetadata(bad)) << bad;
  }
}

TEST(MavenMetadata, WithoutCutsHiddenVersionsAndMendsLatestAndRelease) {
  // "Only a snapshot left" moves latest to 2.0-SNAPSHOT but removes release, since no non-snapshot
  // version remains. "Nothing left" drops both and keeps an empty versions element. "One line"
  // removes just the element and, having no release, gains none.
  struct {
    std::string name, in;
    std::set<std::string> hidden;
    std::string want;
  } cases[] = {
      {"newest hidden", doc("2.0", "2.0", {"1.0", "1.1", "2.0"}), {"2.0"}, doc("1.1", "1.1", {"1.0", "1.1"})},
      {"crlf lines", doc("2.0", "2.0", {"1.0", "2.0"}, "\r\n"), {"2.0"}, doc("1.0", "1.0", {"1.0"}, "\r\n")},
      {"nothing hidden", doc("2.0", "2.0", {"1.0", "2.0"}), {}, doc("2.0", "2.0", {"1.0", "2.0"})},
      {"latest kept when not hidden", doc("1.0", "1.0", {"1.0", "2.0"}), {"2.0"}, doc("1.0", "1.0", {"1.0"})},
      {"only a snapshot left", doc("1.0", "1.0", {"2.0-SNAPSHOT", "1.0"}), {"1.0"},
       doc("2.0-SNAPSHOT", "", {"2.0-SNAPSHOT"})},
      {"nothing left", doc("1.0", "1.0", {"1.0"}), {"1.0"}, doc("", "", {})},
      {"one line", "<metadata><versioning><latest>2</latest><versions><version>1</version><version>2</version>"
                   "</versions></versioning></metadata>",
       {"2"},
       "<metadata><versioning><latest>1</latest><versions><version>1</version></versions></versioning></metadata>"},
  };
  for (const auto& c : cases) {
    auto m = parseMetadata(c.in);
    ASSERT_TRUE(m) << c.name;
    // without takes the parsed offsets and the original text. It returns the text with each hidden
    // version's element cut out and latest and release rewritten.
    EXPECT_EQ(without(*m, c.in, c.hidden), c.want) << c.name;
  }
}

TEST(MavenMetadata, LineStartTakesTheLineBreakOnlyWhenTheElementStandsAlone) {
  // lineStart(text, pos) gives where a cut of the element at pos begins. In "a\n  <v>" the element
  // stands alone on its line, so the cut starts at 1 and takes the break and indentation; "\r\n"
  // is taken whole the same way.
  EXPECT_EQ(lineStart("a\n  <v>", 4), 1u);
  EXPECT_EQ(lineStart("a\r\n\t<v>", 4), 1u);
  // With other content before it on the line, the cut starts at the element itself. With no line
  // break before it, the indentation stays.
  EXPECT_EQ(lineStart("<x> <v>", 4), 4u);
  EXPECT_EQ(lineStart("  <v>", 2), 2u);
}

}  // namespace
}  // namespace tarnwick::handler::maven
