/*
 * Checks ParsePOM, the lenient XML reader that turns a POM document into a POM value. It covers
 * which sections and fields get filled, which inputs are rejected and with what message, the
 * inclusive size limit, and the markup that is tolerated. Element texts are kept untrimmed while
 * property values are trimmed, and repeated list sections append while single sections are
 * overwritten. Errors begin with the parse prefix, except the size error. Broken nesting is
 * repaired by closing elements at the next enclosing end tag rather than failing.
 */
#include "registries/pom/pom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tarnwick::pom {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

std::string project(std::string_view inner) { return "<project>" + std::string(inner) + "</project>"; }

// Parses and, on failure, records the message together with the document. It returns an empty POM
// so later expectations report rather than crash.
POM mustParse(std::string_view doc) {
  auto p = ParsePOM(doc);
  EXPECT_TRUE(p) << (p ? "" : p.error().Message()) << "\n" << doc;
  return p ? *p : POM{};
}

// One document holds every section the parser reads, and each section is then checked through a
// single field.
TEST(ParsePOM, ReadsEverySection) {
  const POM p = mustParse(R"(<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0">
  <modelVersion>4.0.0</modelVersion>
  <parent><groupId>org.p</groupId><artifactId>parent</artifactId><version>3</version><relativePath/></parent>
  <artifactId>lib</artifactId>
  <packaging>bundle</packaging>
  <name>Lib</name><description> A lib </description><url>https://lib.example</url>
  <licenses><license><name>Apache-2.0</name><url>https://a.example</url></license></licenses>
  <scm><url>https://git.example/lib</url><connection>scm:git:x</connection></scm>
  <distributionManagement><relocation><groupId>org.new</groupId><message>moved</message></relocation></distributionManagement>
  <properties><v> 1.0 </v></properties>
  <dependencies>
    <dependency>
      <groupId>g</groupId><artifactId>a</artifactId><version>${v}</version><type>test-jar</type>
      <classifier>tests</classifier><scope>test</scope><optional>true</optional>
      <exclusions><exclusion><groupId>x</groupId><artifactId>y</artifactId></exclusion></exclusions>
    </dependency>
  </dependencies>
  <dependencyManagement><dependencies><dependency><groupId>m</groupId><artifactId>bom</artifactId>
    <version>2</version><type>pom</type><scope>import</scope></dependency></dependencies></dependencyManagement>
  <build>
    <plugins><plugin><groupId>pg</groupId><artifactId>pa</artifactId><version>1</version>
      <dependencies><dependency><artifactId>pd</artifactId></dependency></dependencies></plugin></plugins>
    <pluginManagement><plugins><plugin><artifactId>managed</artifactId></plugin></plugins></pluginManagement>
    <extensions><extension><groupId>eg</groupId><artifactId>ea</artifactId><version>9</version></extension></extensions>
  </build>
  <profiles><profile><id>ci</id>
    <activation><activeByDefault>true</activeByDefault><jdk>17</jdk><os><family>unix</family></os>
      <property><name>p</name><value>q</value></property></activation>
    <properties><w>2</w></properties>
    <dependencies><dependency><artifactId>pdep</artifactId></dependency></dependencies>
    <dependencyManagement><dependencies><dependency><artifactId>pm</artifactId></dependency></dependencies></dependencyManagement>
    <build><plugins><plugin><artifactId>pp</artifactId></plugin></plugins></build>
  </profile></profiles>
  <developers><developer><id>dev</id></developer></developers>
  <modules><module>x</module></modules>
</project>)");
  // The root's default namespace is recorded together with its local name.
  EXPECT_EQ(p.XMLName, (XMLName{"http://maven.apache.org/POM/4.0.0", "project"}));
  ASSERT_TRUE(p.Parent);
  EXPECT_EQ(p.Parent->GAV(), (GAV{"org.p", "parent", "3"}));
  // A missing relativePath instead defaults to ../pom.xml, as RepeatedSections shows.
  EXPECT_EQ(p.Parent->LocalPath(), "") << "an empty relativePath is not a missing one";
  // Group and version that the project omits come from the parent: org.p and 3 here.
  EXPECT_EQ(p.EffectiveGAV(), (GAV{"org.p", "lib", "3"}));
  EXPECT_EQ(p.Packaging, "bundle");
  EXPECT_EQ(p.Description, " A lib ") << "texts are not trimmed";
  ASSERT_EQ(p.Licenses.size(), 1u);
  EXPECT_EQ(p.Licenses[0].Name, "Apache-2.0");
  EXPECT_EQ(p.SCM.Connection, "scm:git:x");
  ASSERT_TRUE(p.DistributionManagement.Relocation);
  // Target replaces only the coordinates the relocation names, here the group, and keeps the rest
  // of the given GAV.
  EXPECT_EQ(p.DistributionManagement.Relocation->Target({"g", "a", "1"}), (GAV{"org.new", "a", "1"}));
  EXPECT_EQ(p.Properties.at("v"), "1.0") << "property values are trimmed";
  ASSERT_EQ(p.Dependencies.size(), 1u);
  const Dep& d = p.Dependencies[0];
  EXPECT_EQ(managementKey(d), "g:a:test-jar:tests");
  EXPECT_EQ(d.Version, "${v}");
  EXPECT_EQ(d.Scope, "test");
  // Optional stays raw text; the merger decides whether it reads as true.
  EXPECT_EQ(d.Optional, "true");
  EXPECT_THAT(d.Exclusions, ElementsAre(Exclusion{"x", "y"}));
  ASSERT_EQ(p.DependencyManagement.Dependencies.size(), 1u);
  EXPECT_EQ(p.DependencyManagement.Dependencies[0].Scope, "import");
  ASSERT_EQ(p.Build.Plugins.size(), 1u);
  EXPECT_EQ(p.Build.Plugins[0].Dependencies[0].ArtifactID, "pd");
  EXPECT_EQ(p.Build.PluginManagement.Plugins[0].ArtifactID, "managed");
  EXPECT_EQ(p.Build.Extensions[0].Version, "9");
  ASSERT_EQ(p.Profiles.size(), 1u);
  const Profile& pr = p.Profiles[0];
  EXPECT_EQ(pr.ID, "ci");
  // activeByDefault is kept raw as well; trimming and case are dealt with when activation is
  // decided.
  EXPECT_EQ(pr.Activation.ActiveByDefault, "true");
  EXPECT_EQ(pr.Activation.OS.Family, "unix");
  EXPECT_EQ(pr.Activation.Property.Value, "q");
  EXPECT_EQ(pr.Properties.at("w"), "2");
  EXPECT_EQ(pr.Dependencies[0].ArtifactID, "pdep");
  EXPECT_EQ(pr.DependencyManagement.Dependencies[0].ArtifactID, "pm");
  EXPECT_EQ(pr.Build.Plugins[0].ArtifactID, "pp");
  // With no type or classifier, the key uses jar and ends in an empty classifier.
  EXPECT_EQ(managementKey(Dep{.GroupID = "g", .ArtifactID = "a"}), "g:a:jar:");
}

// Each message must contain its fragment and start with the parse prefix. An empty document, or
// one holding only a comment, ends before any root, and a root cut short gives unexpected EOF. A
// stray < or one inside a quoted attribute is refused, and so are control characters, mismatched
// namespace prefixes and a declared version 1.1.
TEST(ParsePOM, Failures) {
  struct Case {
    std::string doc, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"<settings/>", "pom: parse pom: expected element type <project> but have <settings>"},
           {"x<project/>", "pom: parse pom: expected element type <project> but have character data"},
           {"", "pom: parse pom: EOF"},
           {"<!-- only a comment -->", "pom: parse pom: EOF"},
           {"<project><groupId>g</groupId>", "unexpected EOF"},
           {"<project><groupId>g", "unexpected EOF"},
           {"<project><a b='1", "unexpected EOF"},
           {"<project>< groupId/></project>", "expected element name after <"},
           {"<project><groupId>a < b</groupId></project>", "expected element name after <"},
           {"<project><x a=\"<\"/></project>", "unescaped < inside quoted string"},
           {"<project>\x01</project>", "illegal character code U+0001"},
           {"<project><name>&#0;</name></project>", "illegal character code U+0000"},
           {"<project><p:a></q:a></project>", "closed by </a> in space q"},
           {"<?xml version=\"1.1\"?><project/>", "unsupported version"},
       }) {
    auto p = ParsePOM(c.doc);
    ASSERT_FALSE(p) << c.doc;
    EXPECT_THAT(p.error().Message(), HasSubstr(c.want)) << c.doc;
    EXPECT_TRUE(p.error().Message().starts_with("pom: parse pom: ")) << c.doc;
  }
}

// MaxPOMBytes is 10485760. A document of exactly that size parses, and one byte more is refused
// with its own message, which lacks the parse prefix.
TEST(ParsePOM, SizeLimitIsInclusive) {
  const std::string head = "<project><description>", tail = "</description></project>";
  std::string doc = head + std::string(MaxPOMBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(doc.size(), 10485760u);
  auto p = ParsePOM(doc);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Description.size(), MaxPOMBytes - head.size() - tail.size());
  // The extra byte goes inside the description, so the document stays well formed and only its
  // length changes.
  doc.insert(head.size(), "x");
  auto over = ParsePOM(doc);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "pom: input exceeds MaxPOMBytes");
}

// What the tokenizer forgives, each case read to the one field it shows in.
TEST(ParsePOM, LenientReading) {
  struct Case {
    std::string name, doc;
    // A pointer to a string member lets each row name the one POM field it checks.
    std::string POM::*field;
    std::string want;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // Text is the concatenation of an element's own character data, skipping comments and child
  // elements. Only the predefined entities and numeric references are decoded; others stay
  // literal, and DTD entities are never expanded. CRLF and a lone CR both become LF, and a
  // declared encoding is not applied. A repeated field keeps the last value, and a misspelt end
  // tag ends the document instead of failing.
  for (const Case& c : std::initializer_list<Case>{
           {"byte-order mark", bom + project("<groupId>g</groupId>"), &POM::GroupID, "g"},
           {"prefixed root", "<m:project xmlns:m='urn:x'><m:groupId>g</m:groupId></m:project>", &POM::GroupID, "g"},
           {"declaration, comments, doctype and space first",
            "<?xml version='1.0'?>\n<!-- c --><!DOCTYPE project [<!ENTITY e 'x'>]>\n " + project("<version>1</version>"),
            &POM::Version, "1"},
           {"comment and child element inside a text", project("<groupId>a<!--z--><b>b</b>c</groupId>"),
            &POM::GroupID, "ac"},
           {"unknown entity kept", project("<description>a&nbsp;b &copy</description>"), &POM::Description,
            "a&nbsp;b &copy"},
           {"known entities and references", project("<name>&lt;&amp;&#65;&#x42;&quot;</name>"), &POM::Name,
            "<&AB\""},
           {"CDATA as text", project("<name><![CDATA[<x>&amp;]]></name>"), &POM::Name, "<x>&amp;"},
           {"CRLF read as LF", project("<name>a\r\nb\rc</name>"), &POM::Name, "a\nb\nc"},
           {"unquoted and value-less attributes", "<project a=b c><name x=1 y>n</name></project>", &POM::Name, "n"},
           {"ISO-8859-1 declared, ASCII text", "<?xml version='1.0' encoding='ISO-8859-1'?>" + project("<name>n</name>"),
            &POM::Name, "n"},
           {"declared encoding not applied to UTF-8 text",
            "<?xml version='1.0' encoding='ISO-8859-1'?>" + project("<name>\xC3\xA9</name>"), &POM::Name, "\xC3\xA9"},
           {"a text field read twice keeps the last", project("<name>a</name><name>b</name>"), &POM::Name, "b"},
           {"mismatched end tag ends the document", project("<groupId>g</groupId><name>n</nmae><url>u</url>"),
            &POM::GroupID, "g"},
           {"content after the root is never read", project("<name>n</name>") + "<junk", &POM::Name, "n"},
           {"dashes inside a comment", project("<!-- -- --><name>n</name>"), &POM::Name, "n"},
           {"entity expansions never happen",
            "<!DOCTYPE p [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;'>]>" + project("<name>&b;</name>"), &POM::Name, "&b;"},
       }) {
    const POM p = mustParse(c.doc);
    EXPECT_EQ(p.*c.field, c.want) << c.name;
  }
  // The misspelt end tag closed the project: nothing after it was read.
  EXPECT_EQ(mustParse(project("<name>n</nmae><url>u</url>")).URL, "");
}

// The declared ISO-8859-1 encoding is not honoured, so a byte that is not valid UTF-8 fails the
// whole parse wherever it sits: in a text, inside an element the parser otherwise ignores, in an
// attribute value, or in CDATA.
TEST(ParsePOM, InvalidUTF8FailsEvenWhereSkipped) {
  for (std::string_view where : {"<name>\xE9</name>", "<developers><developer><name>\xE9</name></developer></developers>",
                                 "<x a='\xE9'/>", "<name><![CDATA[\xE9]]></name>"}) {
    auto p = ParsePOM("<?xml version='1.0' encoding='ISO-8859-1'?>" + project(where));
    ASSERT_FALSE(p) << where;
    EXPECT_THAT(p.error().Message(), HasSubstr("invalid UTF-8")) << where;
  }
}

// The unclosed version element is closed by the dependency end tag, so it keeps 1.0, and the next
// dependency and the name after the list are read normally.
TEST(ParsePOM, AMissingEndTagIsRepairedByTheEnclosingOne) {
  const POM p = mustParse(project(R"(
    <dependencies>
      <dependency><groupId>g</groupId><artifactId>a</artifactId><version>1.0</dependency>
      <dependency><groupId>g</groupId><artifactId>b</artifactId><version>2.0</version></dependency>
    </dependencies>
    <name>after</name>)"));
  ASSERT_EQ(p.Dependencies.size(), 2u);
  EXPECT_EQ(p.Dependencies[0].Version, "1.0");
  EXPECT_EQ(p.Dependencies[1].ArtifactID, "b");
  EXPECT_EQ(p.Dependencies[1].Version, "2.0");
  EXPECT_EQ(p.Name, "after");
}

// Repeated dependencies, licenses and profiles append. A second parent replaces the first whole,
// losing the relativePath, which then defaults. A second properties element replaces the first,
// with the last duplicate key winning. Scm fields are overwritten one at a time, and repeated os
// elements in one activation merge field by field.
TEST(ParsePOM, RepeatedSections) {
  const POM p = mustParse(project(R"(
    <dependencies><dependency><artifactId>a</artifactId></dependency></dependencies>
    <licenses><license><name>L1</name></license></licenses>
    <parent><groupId>p1</groupId><artifactId>x</artifactId><relativePath>../x</relativePath></parent>
    <properties><a>1</a><b>1</b></properties>
    <scm><url>u1</url><connection>c1</connection></scm>
    <dependencies><dependency><artifactId>b</artifactId></dependency></dependencies>
    <licenses><license><name>L2</name></license></licenses>
    <parent><groupId>p2</groupId></parent>
    <properties><b>2</b><b>3</b></properties>
    <scm><url>u2</url></scm>
    <profiles><profile><id>x</id><activation><os><name>n</name></os></activation></profile></profiles>
    <profiles><profile><id>y</id><activation><os><name>n</name></os><os><arch>a</arch></os></activation></profile></profiles>)"));
  // List sections keep document order, with the second section's entries after the first's.
  ASSERT_EQ(p.Dependencies.size(), 2u);
  EXPECT_EQ(p.Dependencies[1].ArtifactID, "b");
  ASSERT_EQ(p.Licenses.size(), 2u);
  ASSERT_TRUE(p.Parent);
  EXPECT_EQ(p.Parent->GroupID, "p2");
  EXPECT_EQ(p.Parent->ArtifactID, "") << "a second parent replaces the first whole";
  EXPECT_EQ(p.Parent->LocalPath(), "../pom.xml");
  EXPECT_EQ(p.Properties, (Properties{{"b", "3"}})) << "the first properties element is dropped";
  EXPECT_EQ(p.SCM.URL, "u2");
  EXPECT_EQ(p.SCM.Connection, "c1") << "scm fields are overwritten one by one";
  ASSERT_EQ(p.Profiles.size(), 2u);
  EXPECT_EQ(p.Profiles[1].Activation.OS.Name, "n");
  EXPECT_EQ(p.Profiles[1].Activation.OS.Arch, "a");
}

// Builds 200000 opening tags with no end tags; the parse must finish and still read the name that
// follows them.
TEST(ParsePOM, DeepNestingNeedsNoStack) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  const POM p = mustParse(project("<developers>" + deep + "</developers><name>n</name>"));
  // The "developers" end tag closes every unclosed "a" and reading goes on.
  EXPECT_EQ(p.Name, "n");
}

}  // namespace
}  // namespace tarnwick::pom
