#include "mirror/sbom/sbom.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <string>

namespace tarnwick::sbom {
namespace {

// The model's texts are views; cat joins them for one comparison.
template <class... T>
std::string cat(const T&... parts) {
  // Each part goes through std::string_view, so std::string, literals and the model's view fields
  // all append the same way; a part with no string_view conversion fails to compile.
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// Folds success into the fixed text "ok", so tables can mix documents that must parse with
// documents whose error message is expected.
std::string errorOf(std::string_view doc) {
  auto r = Parse(doc);
  return r ? std::string("ok") : r.error().Message();
}

// Keeps reader order, so tests check order as well as content; e.g. a CycloneDX purl renders as
// PACKAGE_MANAGER|purl|pkg:npm/a@1; ahead of the other references.
std::string purls(const Package& p) {
  std::string out;
  for (const ExternalRef& r : p.ExternalRefs) out += cat(r.Category, "|", r.Type, "|", r.Locator, ";");
  return out;
}

std::string rels(const SBOM& s) {
  std::string out;
  for (const Relationship& r : s.Relationships) {
    out += cat(r.SourceID, "(", r.Source, ")-", r.Type, "->", r.TargetID, "(", r.Target, ");");
  }
  return out;
}

// Which reader a document reaches, or the error it ends in.
TEST(Parse, DetectsTheFormFromTheDocument) {
  // An XML declaration and a comment come before the root, so detection has to skip both to see
  // the bom element; the expected version 1.5 matches the namespace's last segment.
  const std::string cdxXML =
      R"(<?xml version="1.0"?><!-- c --><bom xmlns="http://cyclonedx.org/schema/bom/1.5"><components>)"
      R"(<component type="library"><name>a</name></component></components></bom>)";
  struct Case {
    std::string name, doc, want;  // want: "cyclonedx 1.5", "spdx SPDX-2.3", or an error text
  };
  for (const Case& c : std::initializer_list<Case>{
           {"cdx json", R"({"bomFormat":"CycloneDX","specVersion":"1.5"})", "cyclonedx 1.5"},
           {"cdx after other keys", R"({"x":{"y":[1,{"z":null}]},"specVersion":"1.4","bomFormat":"CycloneDX"})",
            "cyclonedx 1.4"},
           {"bomFormat before spdxVersion", R"({"bomFormat":"CycloneDX","spdxVersion":"SPDX-2.3"})", "cyclonedx "},
           {"spdx after nested keys", R"({"a":[[{}],{"b":"}"}],"spdxVersion":"SPDX-2.3"})", "spdx SPDX-2.3"},
           {"SPDXID first", R"({"SPDXID":"SPDXRef-DOCUMENT","spdxVersion":"SPDX-2.2"})", "spdx SPDX-2.2"},
           {"bom and blank lines", "\xEF\xBB\xBF\n\n  {\"spdxVersion\":\"SPDX-2.3\"}\n", "spdx SPDX-2.3"},
           {"blank lines then bom", "\n \t\xEF\xBB\xBF{\"spdxVersion\":\"SPDX-2.3\"}", "spdx SPDX-2.3"},
           {"other bomFormat falls back, no packages", R"({"bomFormat":"SPDX","spdxVersion":"SPDX-2.3"})",
            "sbom: unrecognized format"},
           {"other bomFormat falls back to spdx with packages",
            R"({"bomFormat":"x","spdxVersion":"SPDX-2.3","packages":[{"name":"p"}]})", "spdx SPDX-2.3"},
           {"non-text bomFormat", R"({"bomFormat":1,"components":[{"name":"a"}]})", "sbom: unrecognized format"},
           {"no deciding key, components", R"({"components":[{"name":"a"}]})", "cyclonedx "},
           {"no deciding key, empty components", R"({"components":[]})", "sbom: unrecognized format"},
           {"broken before a deciding key", R"({"x":[1,}, "spdxVersion":"SPDX-2.3"})", "sbom: unrecognized format"},
           {"broken after spdxVersion", R"({"spdxVersion":"SPDX-2.3", "x":[1,})",
            "sbom: spdx json: json: invalid character '}' looking for beginning of value at offset 34"},
           {"broken after bomFormat", R"({"bomFormat":"CycloneDX","version":"1"})",
            "sbom: cyclonedx json: json: cannot decode string into field \"version\" of type integer"},
           {"predicateType spdx", R"({"predicateType":"https://spdx.dev/Document","predicate":{"spdxVersion":"SPDX-2.3"}})",
            "spdx SPDX-2.3"},
           {"predicateType other goes on", R"({"predicateType":"slsa","x":1,"spdxVersion":"SPDX-2.3"})",
            "spdx SPDX-2.3"},
           {"predicateType not text goes on", R"({"predicateType":{"a":1},"bomFormat":"CycloneDX"})", "cyclonedx "},
           {"empty", "  \n", "sbom: unrecognized format"},
           {"json array", "[1]", "sbom: unrecognized format"},
           {"xml", cdxXML, "cyclonedx 1.5"},
           {"xml without namespace", "<bom><components/></bom>", "cyclonedx "},
           {"xml foreign namespace", R"(<bom xmlns="urn:other"/>)", "sbom: unrecognized format"},
           {"xml bare prefix", R"(<bom xmlns="http://cyclonedx.org/schema/bom/"/>)", "sbom: unrecognized format"},
           {"xml other root", R"(<sbom xmlns="http://cyclonedx.org/schema/bom/1.5"/>)", "sbom: unrecognized format"},
           {"tag-value", "# c\n\nSPDXVersion: SPDX-2.3\nPackageName: a\n", "spdx SPDX-2.3"},
           {"tag-value PackageName first", "PackageName: a\nSPDXVersion: SPDX-2.3\n", "sbom: unrecognized format"},
           {"tag-value not SPDX-", "SPDXVersion: 2.3\n", "sbom: unrecognized format"},
           {"plain text", "hello world\n", "sbom: unrecognized format"},
       }) {
    auto r = Parse(c.doc);
    std::string got = r ? cat(r->Type, " ", r->SpecVersion) : r.error().Message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Parse, EnvelopesUnwrapTwiceAtMost) {
  const std::string inner = R"({"spdxVersion":"SPDX-2.3","packages":[{"name":"p","versionInfo":"1"}]})";
  const std::string one = R"({"sbom":)" + inner + "}";
  const std::string two = R"({"predicateType":"x","sbom":)" + one + "}";
  const std::string three = R"({"sbom":)" + two + "}";
  for (const std::string& doc : {one, two}) {
    auto r = Parse(doc);
    ASSERT_TRUE(r) << doc << ": " << r.error().Message();
    ASSERT_EQ(r->Packages.size(), 1u);
    EXPECT_EQ(r->Packages[0].Name, "p");
  }
  EXPECT_EQ(errorOf(three), "sbom: unrecognized format");
  EXPECT_EQ(errorOf(R"({"sbom":{"spdxVersion":1}})"),
            "sbom: spdx json: json: cannot decode number into field \"spdxVersion\" of type string");
  EXPECT_EQ(errorOf(R"({"sbom":"x","predicateType":5})"),
            "sbom: spdx json: json: cannot decode number into field \"predicateType\" of type string");
}

TEST(CycloneDXJSON, ReadsComponentsIntoPackages) {
  // The document mixes in things the reader must pass over: tools of mixed types, and a metadata
  // component whose nested "hidden" child never becomes a package. A BOM-REF key in other case
  // still sets b's ID, and d carries both name and Name.
  auto r = Parse(R"({
    "bomFormat": "CycloneDX", "specVersion": "1.5", "version": 1, "serialNumber": "urn:uuid:1",
    "metadata": {"timestamp": "2024-01-01T00:00:00Z", "tools": [1, "x"],
      "component": {"type": "application", "name": "app", "version": "2.0", "components": [{"name": "hidden"}]},
      "supplier": {"name": ""}, "manufacture": {"name": "M"}},
    "components": [
      {"bom-ref": "a", "type": " machine_learning_model ", "name": "a", "version": "1", "author": "Ann",
       "supplier": {"name": "Org"}, "purl": "pkg:npm/a@1",
       "hashes": [{"alg": "SHA-256", "content": "ab"}, {"alg": "sha3-512", "content": "cd"}],
       "licenses": [{"license": {"id": "MIT"}}, {"expression": "Apache-2.0 OR MIT"}, {"license": {}}],
       "externalReferences": [{"type": "vcs", "url": "git+https://x"}],
       "properties": [{"name": "k", "value": "v"}],
       "components": [{"name": "b", "version": "2", "BOM-REF": "b", "licenses": [{"license": {"name": "Foo"}}],
                       "components": [{"name": "c"}]},
                      {"supplier": {"name": ""}, "components": [{"name": "orphan"}]}]},
      {"name": "d", "Name": "d2", "components": null}
    ],
    "dependencies": [{"dependsOn": ["b", null], "ref": "a"}, {"ref": "b"}]
  })");
  ASSERT_TRUE(r) << r.error().Message();
  const SBOM& s = *r;
  EXPECT_EQ(s.Document.ID, "urn:uuid:1");
  EXPECT_EQ(s.Document.Created, "2024-01-01T00:00:00Z");
  // The document name comes from the metadata component, and serialNumber and timestamp fill ID
  // and Created.
  EXPECT_EQ(s.Document.Name, "app");
  EXPECT_EQ(s.Document.Component.Type, "application");
  EXPECT_EQ(s.Document.Component.Version, "2.0");
  // Without a supplier, the manufacture name is used instead, as the XML test shows with M.
  EXPECT_EQ(s.Document.Supplier, "") << "a present supplier wins even with an empty name";
  // Nested components are flattened depth-first in document order: a, b, c, the unnamed component,
  // orphan, d.
  ASSERT_EQ(s.Packages.size(), 6u);
  const Package& a = s.Packages[0];
  EXPECT_EQ(a.ID, "a");
  // The type is trimmed, upper-cased and has its underscores turned into hyphens: "
  // machine_learning_model " becomes MACHINE-LEARNING-MODEL.
  EXPECT_EQ(a.Type, "MACHINE-LEARNING-MODEL");
  // A supplier gets the Organization type, and an author becomes the originator with the Person
  // type.
  EXPECT_EQ(cat(a.Supplier, "/", a.SupplierType), "Org/Organization");
  EXPECT_EQ(cat(a.Originator, "/", a.OriginatorType), "Ann/Person");
  // Of the MIT id, the expression and the empty license entry, it is the expression that ends up
  // in both license fields.
  EXPECT_EQ(a.LicenseConcluded, "Apache-2.0 OR MIT");
  EXPECT_EQ(a.LicenseDeclared, "Apache-2.0 OR MIT");
  ASSERT_EQ(a.Checksums.size(), 2u);
  // Hyphens are dropped from algorithm names while case is kept: SHA-256 becomes SHA256 and
  // sha3-512 becomes sha3512.
  EXPECT_EQ(a.Checksums[0].Algorithm, "SHA256");
  EXPECT_EQ(a.Checksums[1].Algorithm, "sha3512");
  // The purl becomes a PACKAGE_MANAGER reference placed first; each externalReference uses its
  // type as both category and type.
  EXPECT_EQ(purls(a), "PACKAGE_MANAGER|purl|pkg:npm/a@1;vcs|vcs|git+https://x;");
  ASSERT_EQ(a.Properties.size(), 1u);
  EXPECT_EQ(s.Packages[1].ID, "b");
  EXPECT_EQ(s.Packages[1].LicenseConcluded, "Foo");
  EXPECT_EQ(s.Packages[2].Name, "c");
  // The unnamed component has an empty name, and because its supplier name is empty it gets no
  // supplier type either.
  EXPECT_EQ(cat(s.Packages[3].Name, s.Packages[3].SupplierType), "");
  EXPECT_EQ(s.Packages[4].Name, "orphan");
  EXPECT_EQ(s.Packages[5].Name, "d2") << "a later member that matches ignoring case overwrites";
  // Nesting adds parent-to-child DEPENDS_ON edges ahead of the dependencies list. The unnamed
  // child gives a->(empty), yet its own child orphan gives no edge. From the list, a null
  // dependsOn entry gives an empty target, and a ref with no dependsOn gives nothing.
  EXPECT_EQ(rels(s),
            "a()-DEPENDS_ON->b();b()-DEPENDS_ON->c();a()-DEPENDS_ON->();"
            "a()-DEPENDS_ON->b();a()-DEPENDS_ON->();");
}

TEST(CycloneDXJSON, DeduplicatesByNameVersionIDAndPurls) {
  // The third entry matches the first on name, version, ID and purl, so the two merge. The fourth
  // differs only in purl and the fifth only in bom-ref, so both stay, which leaves four packages.
  auto r = Parse(R"({"bomFormat":"CycloneDX","components":[
    {"name":"x","version":"1","purl":"pkg:npm/x@1","description":"first"},
    {"name":"y"},
    {"name":"x","version":"1","purl":"pkg:npm/x@1","description":"second",
     "externalReferences":[{"type":"purl","url":"pkg:npm/x@1"}]},
    {"name":"x","version":"1","purl":"pkg:npm/x@2"},
    {"name":"x","version":"1","bom-ref":"r","purl":"pkg:npm/x@1"}]})");
  ASSERT_TRUE(r) << r.error().Message();
  // The merge happens even though only the third entry repeats the purl as a purl-typed external
  // reference.
  ASSERT_EQ(r->Packages.size(), 4u);
  EXPECT_EQ(r->Packages[0].Description, "second") << "the later copy's fields, the first copy's place";
  EXPECT_EQ(r->Packages[1].Name, "y");
  EXPECT_EQ(purls(r->Packages[2]), "PACKAGE_MANAGER|purl|pkg:npm/x@2;");
  EXPECT_EQ(r->Packages[3].ID, "r");
}

TEST(CycloneDXJSON, DecodingFailuresAreWrapped) {
  struct Case {
    std::string doc, want;
  };
  // Decode errors name the field or list element and the type expected. A syntax error anywhere is
  // reported ahead of an earlier type mismatch: in the fifth document, offset 55 is the "}" after
  // "x": even though "name":1 comes first. Offset 26 is the x after the closing brace and a space.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"bomFormat":"CycloneDX","components":{}})",
            "sbom: cyclonedx json: json: cannot decode object into field \"components\" of type array"},
           {R"({"bomFormat":"CycloneDX","components":[{"name":1}]})",
            "sbom: cyclonedx json: json: cannot decode number into field \"name\" of type string"},
           {R"({"bomFormat":"CycloneDX","dependencies":[{"dependsOn":[1]}]})",
            "sbom: cyclonedx json: json: cannot decode number into an element of \"dependsOn\" of type string"},
           {R"({"bomFormat":"CycloneDX","version":1.5})",
            "sbom: cyclonedx json: json: cannot decode number 1.5 into field \"version\" of type integer"},
           {R"({"bomFormat":"CycloneDX","components":[{"name":1}],"x":})",
            "sbom: cyclonedx json: json: invalid character '}' looking for beginning of value at offset 55"},
           {R"({"bomFormat":"CycloneDX"} x)",
            "sbom: cyclonedx json: json: invalid character 'x' after top-level value at offset 26"},
           {R"({"bomFormat":"CycloneDX","name":"\ud800)", "sbom: cyclonedx json: json: unexpected end of input"},
       }) {
    EXPECT_EQ(errorOf(c.doc), c.want) << c.doc;
  }
}

TEST(CycloneDXXML, ReadsTheSameContentAsJSON) {
  // The XML counterpart of the JSON test. serialNumber, version, type, bom-ref and alg are read
  // from attributes. The expression nested inside <license> is dropped, and the sibling
  // <expression> becomes the concluded license. Entity and character references are decoded, the
  // comment inside name is skipped, and the CDATA text is kept literally.
  auto r = Parse(R"(<?xml version="1.0" encoding="UTF-8"?>
<bom xmlns="http://cyclonedx.org/schema/bom/1.6" serialNumber="urn:uuid:2" version="1">
  <metadata><timestamp>2024-02-02</timestamp><tools><tool><name>t</name></tool></tools>
    <component type="application"><name>app</name><version>3</version></component>
    <manufacture><name>M</name></manufacture></metadata>
  <components>
    <component type="library" bom-ref="a">
      <name>a</name><version>1</version><author>Ann</author><purl>pkg:npm/a@1</purl>
      <supplier><name>Org</name></supplier>
      <hashes><hash alg="SHA-1">ff</hash></hashes>
      <licenses><license><id>MIT</id><expression>dropped</expression></license><expression>MIT OR X</expression></licenses>
      <externalReferences><reference type="website"><url>https://a</url></reference></externalReferences>
      <properties><property name="k">v &amp; w&#33;</property></properties>
      <components><component bom-ref="b"><name>b<!-- c --><![CDATA[<2>]]></name></component></components>
    </component>
    <component><name>c</name><licenses><license><name>Foo</name></license></licenses></component>
  </components>
  <dependencies><dependency ref="a"><dependency ref="b"><dependency ref="z"/></dependency><dependency ref="c"/></dependency></dependencies>
</bom>
<!-- trailing comment -->
)");
  ASSERT_TRUE(r) << r.error().Message();
  const SBOM& s = *r;
  // The spec version is taken from the namespace's last segment.
  EXPECT_EQ(s.SpecVersion, "1.6");
  EXPECT_EQ(s.Document.ID, "urn:uuid:2");
  EXPECT_EQ(s.Document.Supplier, "M");
  EXPECT_EQ(s.Document.Name, "app");
  EXPECT_EQ(s.Document.Component.Version, "3");
  ASSERT_EQ(s.Packages.size(), 3u);
  const Package& a = s.Packages[0];
  EXPECT_EQ(a.Type, "LIBRARY");
  EXPECT_EQ(a.LicenseConcluded, "MIT OR X");
  EXPECT_EQ(cat(a.Checksums[0].Algorithm, "=", a.Checksums[0].Value), "SHA1=ff");
  EXPECT_EQ(purls(a), "PACKAGE_MANAGER|purl|pkg:npm/a@1;website|website|https://a;");
  EXPECT_EQ(a.Properties[0].Value, "v & w!");
  EXPECT_EQ(cat(a.Supplier, a.Originator), "OrgAnn");
  EXPECT_EQ(s.Packages[1].Name, "b<2>");
  EXPECT_EQ(s.Packages[2].LicenseDeclared, "Foo");
  // The first a->b edge comes from b nested in a's components. The dependency list then adds a->b
  // and a->c, while z, one level deeper under b, adds nothing.
  EXPECT_EQ(rels(s), "a()-DEPENDS_ON->b();a()-DEPENDS_ON->b();a()-DEPENDS_ON->c();");
}

TEST(CycloneDXXML, FailuresAreWrapped) {
  const std::string ns = R"(<bom xmlns="http://cyclonedx.org/schema/bom/1.5")";
  struct Case {
    std::string doc, want;
  };
  // Only whitespace, comments and processing instructions may follow the root. Columns count from
  // 1: after the 61-character text the input ends at column 62, and column 53 is the "&" of the
  // undefined entity.
  for (const Case& c : std::initializer_list<Case>{
           {ns + "/><extra/>", "sbom: cyclonedx xml: unexpected content after bom element"},
           {ns + "/>text", "sbom: cyclonedx xml: unexpected content after bom element"},
           {ns + "/>\n<?pi x?>\n", "ok"},
           {ns + " version=\"x\"/>", "sbom: cyclonedx xml: xml: invalid integer \"x\" in attribute version"},
           {ns + "><components>", "sbom: cyclonedx xml: xml: no element found at line 1, column 62"},
           {ns + "><x>&undefined;</x></bom>", "sbom: cyclonedx xml: xml: undefined entity at line 1, column 53"},
       }) {
    EXPECT_EQ(errorOf(c.doc), c.want) << c.doc;
  }
}

TEST(SPDXJSON, ReadsPackagesCreatorsAndRelationships) {
  auto r = Parse(R"({"spdxVersion":"SPDX-2.3","SPDXID":"SPDXRef-DOCUMENT","name":"doc","dataLicense":"CC0-1.0",
    "documentNamespace":"https://ns","creationInfo":{"created":"2024","creators":["Tool: npm","Organization: Acme",
    "plain","Organization: Later"]},
    "relationships":[{"spdxElementId":"SPDXRef-DOCUMENT","relationshipType":"DESCRIBES","relatedSpdxElement":"SPDXRef-a"},
                     {"spdxElementId":"SPDXRef-a","relationshipType":"DEPENDS_ON","relatedSpdxElement":"SPDXRef-gone"}],
    "packages":[{"SPDXID":"SPDXRef-a","name":"a","versionInfo":"1","supplier":"Organization: Org","originator":"Someone",
      "primaryPackagePurpose":"LIBRARY","licenseConcluded":"MIT","licenseDeclared":"NOASSERTION","downloadLocation":"d",
      "checksums":[{"algorithm":"SHA1","checksumValue":"ff"}],
      "externalRefs":[{"referenceCategory":"PACKAGE-MANAGER","referenceType":"purl","referenceLocator":"pkg:npm/a@1"}]}],
    "hasExtractedLicensingInfos":[{"licenseId":"L","extractedText":"t"}]})");
  ASSERT_TRUE(r) << r.error().Message();
  const SBOM& s = *r;
  // Organization creators set the document supplier, and the last one wins, so Acme gives way to
  // Later. They are left out of Creators, while an entry without a "Type: " prefix stays with an
  // empty type.
  EXPECT_EQ(s.Document.Supplier, "Later");
  ASSERT_EQ(s.Document.Creators.size(), 2u);
  EXPECT_EQ(cat(s.Document.Creators[0].Type, "|", s.Document.Creators[0].Name), "Tool|npm");
  EXPECT_EQ(cat(s.Document.Creators[1].Type, "|", s.Document.Creators[1].Name), "|plain");
  ASSERT_EQ(s.Packages.size(), 1u);
  const Package& a = s.Packages[0];
  EXPECT_EQ(cat(a.SupplierType, "|", a.Supplier), "Organization|Org");
  // An originator without a "Type: " prefix keeps its whole text as the name and an empty type.
  EXPECT_EQ(cat(a.OriginatorType, "|", a.Originator), "|Someone");
  // Purpose and license texts are copied as given, NOASSERTION included.
  EXPECT_EQ(cat(a.Type, a.LicenseConcluded, a.LicenseDeclared, a.DownloadLocation), "LIBRARYMITNOASSERTIONd");
  EXPECT_EQ(purls(a), "PACKAGE-MANAGER|purl|pkg:npm/a@1;");
  EXPECT_EQ(rels(s),
            "SPDXRef-DOCUMENT(doc)-DESCRIBES->SPDXRef-a(a);SPDXRef-a(a)-DEPENDS_ON->SPDXRef-gone();");
}

// Identifiers and lists that repeat: the index behind relationship names
// keeps the last package of an identifier, a JSON list given twice keeps
// the second, and XML wrapper elements given twice add up.
TEST(Parse, RepeatedIdentifiersAndLists) {
  auto spdx = Parse(R"({"spdxVersion":"SPDX-2.3","SPDXID":"SPDXRef-DOCUMENT","name":"doc",
    "packages":[{"SPDXID":"SPDXRef-a","name":"first"},{"SPDXID":"SPDXRef-a","name":"second"},
                {"SPDXID":"SPDXRef-DOCUMENT","name":"shadow"}],
    "relationships":[{"spdxElementId":"SPDXRef-DOCUMENT","relationshipType":"DESCRIBES","relatedSpdxElement":"SPDXRef-a"}]})");
  ASSERT_TRUE(spdx) << spdx.error().Message();
  // A package that reuses the document's own ID replaces the document name in relationships, and
  // "second" replaces "first".
  EXPECT_EQ(rels(*spdx), "SPDXRef-DOCUMENT(shadow)-DESCRIBES->SPDXRef-a(second);");

  auto json = Parse(R"({"bomFormat":"CycloneDX","components":[{"name":"a","purl":"pkg:npm/a@1",
    "hashes":[{"alg":"MD5","content":"1"}],"hashes":[{"alg":"SHA-1","content":"2"}],
    "externalReferences":[{"type":"vcs","url":"v"}],"externalReferences":[{"type":"website","url":"w"}]}]})");
  ASSERT_TRUE(json) << json.error().Message();
  ASSERT_EQ(json->Packages.size(), 1u);
  EXPECT_EQ(json->Packages[0].Checksums.size(), 1u);
  EXPECT_EQ(json->Packages[0].Checksums[0].Algorithm, "SHA1");
  // The purl still leads even though the second externalReferences list replaced the first.
  EXPECT_EQ(purls(json->Packages[0]), "PACKAGE_MANAGER|purl|pkg:npm/a@1;website|website|w;");

  auto xml = Parse(R"(<bom><components><component><name>a</name>
    <externalReferences><reference type="vcs"><url>v</url></reference></externalReferences>
    <hashes><hash alg="MD5">1</hash></hashes><hashes><hash alg="SHA-1">2</hash></hashes>
    <externalReferences><reference type="website"><url>w</url></reference></externalReferences>
    <purl>pkg:npm/a@1</purl></component></components></bom>)");
  ASSERT_TRUE(xml) << xml.error().Message();
  ASSERT_EQ(xml->Packages.size(), 1u);
  ASSERT_EQ(xml->Packages[0].Checksums.size(), 2u);
  EXPECT_EQ(xml->Packages[0].Checksums[1].Value, "2");
  // In XML the repeated hashes and externalReferences wrappers both append, and the purl written
  // last still leads.
  EXPECT_EQ(purls(xml->Packages[0]), "PACKAGE_MANAGER|purl|pkg:npm/a@1;vcs|vcs|v;website|website|w;");
}

TEST(SPDXTagValue, ReadsTagsAndTextBlocks) {
  auto r = Parse(
      "SPDXVersion: SPDX-2.3\r\nDataLicense: CC0-1.0\nSPDXID: SPDXRef-DOCUMENT\nDocumentName: doc\n"
      "Creator: Organization: Acme\nCreator: Tool: x\nCreated: 2024\n"
      "  # comment\n"
      "PackageName: a\nSPDXID: SPDXRef-a\nPackageVersion: 1\n"
      "PackageSupplier: Organization: Org\n"
      "PackageChecksum: SHA256 : ab\n"
      "ExternalRef: PACKAGE-MANAGER purl pkg:npm/a@1\n"
      "PackageCopyrightText: <text>one</text>\n"
      "PackageDescription: <text>first\n  indented\n\nlast</text>  \n"
      "FileName: f\nSPDXID: SPDXRef-file\nPackageVersion: ignored\n"
      "PackageName: b\nPackageLicenseDeclared: MIT\n"
      "Relationship: SPDXRef-DOCUMENT  DESCRIBES\tSPDXRef-a\n"
      "Relationship: SPDXRef-a CONTAINS SPDXRef-file");
  ASSERT_TRUE(r) << r.error().Message();
  const SBOM& s = *r;
  EXPECT_EQ(s.Document.ID, "SPDXRef-DOCUMENT");
  EXPECT_EQ(s.Document.Supplier, "Acme");
  EXPECT_EQ(s.Document.DataLicense, "CC0-1.0");
  ASSERT_EQ(s.Packages.size(), 2u);
  const Package& a = s.Packages[0];
  EXPECT_EQ(cat(a.ID, "|", a.Version), "SPDXRef-a|1");
  EXPECT_EQ(cat(a.Checksums[0].Algorithm, "=", a.Checksums[0].Value), "SHA256=ab");
  EXPECT_EQ(a.Copyright, "one");
  // Inside <text>, indentation and blank lines survive as written.
  EXPECT_EQ(a.Description, "first\n  indented\n\nlast");
  EXPECT_EQ(purls(a), "PACKAGE-MANAGER|purl|pkg:npm/a@1;");
  EXPECT_EQ(s.Packages[1].LicenseDeclared, "MIT");
  EXPECT_EQ(rels(s), "SPDXRef-DOCUMENT(doc)-DESCRIBES->SPDXRef-a(a);SPDXRef-a(a)-CONTAINS->SPDXRef-file();");
}

TEST(SPDXTagValue, FailuresAreWrapped) {
  const std::string head = "SPDXVersion: SPDX-2.3\n";
  struct Case {
    std::string body, want;
  };
  // Lines are trimmed before being quoted in errors. A Relationship and an ExternalRef each need
  // exactly three fields, and PackageChecksum needs a value after its colon. With no package open,
  // PackageChecksum and ExternalRef are ignored even when malformed, hence "ok".
  for (const Case& c : std::initializer_list<Case>{
           {"  no colon here\n", "sbom: spdx tag-value: expected tag: value, got \"no colon here\""},
           {" : value\n", "sbom: spdx tag-value: expected tag: value, got \": value\""},
           {"Comment: <text>a</text> b\n", "sbom: spdx tag-value: unexpected content after </text>"},
           {"Comment: <text>a\nb</text>x\n", "sbom: spdx tag-value: unexpected content after </text>"},
           {"Comment: <text>a\nb\n", "sbom: spdx tag-value: unterminated <text> value"},
           {"Relationship: a b\n", "sbom: spdx tag-value: invalid Relationship \"a b\""},
           {"PackageName: p\nExternalRef: a b c d\n", "sbom: spdx tag-value: invalid ExternalRef \"a b c d\""},
           {"PackageName: p\nPackageChecksum: SHA1:\n", "sbom: spdx tag-value: invalid PackageChecksum \"SHA1:\""},
           {"PackageChecksum: nothing current\nExternalRef: x\n", "ok"},
       }) {
    EXPECT_EQ(errorOf(head + c.body), c.want) << c.body;
  }
}

// ---- what the model holds on to ----

// Everything a reader keeps, in one line, to compare models read in
// different ways.
std::string describe(const SBOM& s) {
  // Fields are joined by single spaces even when empty, so an empty field shows up as a double
  // space in the expected strings below.
  std::string out = cat(s.Type, " ", s.SpecVersion, " ", s.Document.Name, " ", s.Document.ID, " ", s.Document.Created);
  for (const Creator& c : s.Document.Creators) out += cat(" creator=", c.Type, ":", c.Name);
  for (const Package& p : s.Packages) {
    out += cat(" [", p.ID, " ", p.Name, "@", p.Version, " ", p.Type, " ", p.LicenseDeclared, " ", p.Description, " ",
               p.Supplier, "/", p.SupplierType, " ", purls(p));
    for (const Checksum& c : p.Checksums) out += cat(c.Algorithm, "=", c.Value, ";");
    for (const Property& pr : p.Properties) out += cat(pr.Name, "=", pr.Value, ";");
    out += "]";
  }
  return out + " " + rels(s);
}

// A model read from a borrowed document must not point into it; one read
// from a handed-over document keeps it alive itself; a copy of a model
// stays valid after the original goes.
TEST(Parse, TheModelNeverDependsOnTheCallersDocument) {
  struct Case {
    std::string name, doc, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"cyclonedx json",
            R"({"bomFormat":"CycloneDX","specVersion":"1.5","serialNumber":"urn:1","components":[
              {"bom-ref":"a","type":"library","name":"a\u00e9","version":"1","description":"line\nnext",
               "purl":"pkg:npm/a@1","hashes":[{"alg":"SHA-256","content":"ab"}],
               "licenses":[{"license":{"id":"MIT"}}],"properties":[{"name":"k","value":"v"}],
               "externalReferences":[{"type":"vcs","url":"git+https://x"}]}],
              "dependencies":[{"ref":"a","dependsOn":["b"]}]})",
            "cyclonedx 1.5  urn:1  [a a\xC3\xA9@1 LIBRARY MIT line\nnext / "
            "PACKAGE_MANAGER|purl|pkg:npm/a@1;vcs|vcs|git+https://x;SHA256=ab;k=v;] a()-DEPENDS_ON->b();"},
           {"cyclonedx xml",
            R"(<bom xmlns="http://cyclonedx.org/schema/bom/1.4"><components><component type="library" bom-ref="a">)"
            R"(<name>a&amp;b</name><version>1</version><hashes><hash alg="SHA-1">ff</hash></hashes>)"
            R"(<purl>pkg:npm/a@1</purl></component></components></bom>)",
            "cyclonedx 1.4    [a a&b@1 LIBRARY   / PACKAGE_MANAGER|purl|pkg:npm/a@1;SHA1=ff;] "},
           {"spdx json",
            R"({"spdxVersion":"SPDX-2.3","SPDXID":"SPDXRef-DOCUMENT","name":"d\"q","creationInfo":{"created":"2024",
              "creators":["Tool: t"]},"packages":[{"SPDXID":"SPDXRef-a","name":"a","versionInfo":"1",
              "supplier":"Organization: O","licenseDeclared":"MIT","primaryPackagePurpose":"library",
              "checksums":[{"algorithm":"SHA1","checksumValue":"ff"}],
              "externalRefs":[{"referenceCategory":"PACKAGE-MANAGER","referenceType":"purl","referenceLocator":"pkg:npm/a@1"}]}],
              "relationships":[{"spdxElementId":"SPDXRef-DOCUMENT","relationshipType":"DESCRIBES","relatedSpdxElement":"SPDXRef-a"}]})",
            "spdx SPDX-2.3 d\"q SPDXRef-DOCUMENT 2024 creator=Tool:t [SPDXRef-a a@1 LIBRARY MIT  O/Organization "
            "PACKAGE-MANAGER|purl|pkg:npm/a@1;SHA1=ff;] SPDXRef-DOCUMENT(d\"q)-DESCRIBES->SPDXRef-a(a);"},
           {"spdx tag-value",
            "SPDXVersion: SPDX-2.3\nSPDXID: SPDXRef-DOCUMENT\nDocumentName: d\nPackageName: a\nSPDXID: SPDXRef-a\n"
            "PackageVersion: 1\nPackageDescription: <text>two\nlines</text>\nPackageChecksum: SHA1: ff\n"
            "ExternalRef: PACKAGE-MANAGER purl pkg:npm/a@1\nRelationship: SPDXRef-DOCUMENT DESCRIBES SPDXRef-a\n",
            "spdx SPDX-2.3 d SPDXRef-DOCUMENT  [SPDXRef-a a@1   two\nlines / PACKAGE-MANAGER|purl|pkg:npm/a@1;SHA1=ff;] "
            "SPDXRef-DOCUMENT(d)-DESCRIBES->SPDXRef-a(a);"},
       }) {
    std::string borrowed = c.doc;
    auto fromBorrowed = Parse(borrowed);
    ASSERT_TRUE(fromBorrowed) << c.name << ": " << fromBorrowed.error().Message();
    // The buffer is overwritten, emptied and released before describe runs, so any view still
    // pointing into the caller's text would change the comparison.
    borrowed.assign(borrowed.size(), 'x');
    borrowed.clear();
    borrowed.shrink_to_fit();
    EXPECT_EQ(describe(*fromBorrowed), c.want) << c.name << " (borrowed)";

    std::optional<SBOM> copy;
    {
      // The temporary is handed over and owned goes out of scope at the block's end, so copy has
      // to hold everything it needs by itself.
      auto owned = Parse(std::string(c.doc));
      ASSERT_TRUE(owned) << c.name << ": " << owned.error().Message();
      EXPECT_EQ(describe(*owned), c.want) << c.name << " (handed over)";
      copy = *owned;
    }
    EXPECT_EQ(describe(*copy), c.want) << c.name << " (copy)";
  }
}

// The purl leads a component's references wherever it is written: before
// or after them, with no list, a null list, or lists given twice.
TEST(CycloneDX, PurlLeadsTheReferences) {
  const std::string ref = R"({"type":"vcs","url":"v"})";
  struct Case {
    std::string name, doc, want;
  };
  auto json = [](const std::string& members) { return R"({"bomFormat":"CycloneDX","components":[{"name":"a",)" + members + "}]}"; };
  auto xml = [](const std::string& body) { return "<bom><components><component><name>a</name>" + body + "</component></components></bom>"; };
  const std::string xref = R"(<externalReferences><reference type="vcs"><url>v</url></reference></externalReferences>)";
  // Wherever the purl appears, it comes first. A null externalReferences given after a list
  // empties it, leaving only the purl, while in XML repeated wrappers append.
  for (const Case& c : std::initializer_list<Case>{
           {"json purl first", json(R"("purl":"p","externalReferences":[)" + ref + "]"), "PACKAGE_MANAGER|purl|p;vcs|vcs|v;"},
           {"json purl last", json(R"("externalReferences":[)" + ref + "," + ref + R"(],"purl":"p")"),
            "PACKAGE_MANAGER|purl|p;vcs|vcs|v;vcs|vcs|v;"},
           {"json no references", json(R"("purl":"p")"), "PACKAGE_MANAGER|purl|p;"},
           {"json empty references", json(R"("purl":"p","externalReferences":[])"), "PACKAGE_MANAGER|purl|p;"},
           {"json null references", json(R"("externalReferences":[)" + ref + R"(],"purl":"p","externalReferences":null)"),
            "PACKAGE_MANAGER|purl|p;"},
           {"json no purl", json(R"("externalReferences":[)" + ref + "]"), "vcs|vcs|v;"},
           {"xml purl last", xml(xref + "<purl>p</purl>"), "PACKAGE_MANAGER|purl|p;vcs|vcs|v;"},
           {"xml lists add up", xml(xref + "<purl>p</purl>" + xref), "PACKAGE_MANAGER|purl|p;vcs|vcs|v;vcs|vcs|v;"},
           {"xml no purl", xml(xref), "vcs|vcs|v;"},
       }) {
    auto r = Parse(c.doc);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    ASSERT_EQ(r->Packages.size(), 1u) << c.name;
    EXPECT_EQ(purls(r->Packages[0]), c.want) << c.name;
  }
}

// Enough packages that the lists grow several times and the text outgrows
// the first block of memory, read both ways; every field must survive.
TEST(Parse, ManyPackagesKeepEveryField) {
  // Each package carries its own number in name, version, description, purl, hash and first
  // reference, so a field taken from the wrong package or a damaged text shows up at a specific
  // index.
  constexpr int kCount = 5000;
  std::string doc = R"({"bomFormat":"CycloneDX","components":[)";
  for (int i = 0; i < kCount; ++i) {
    if (i) doc += ",";
    std::string n = std::to_string(i);
    doc += R"({"name":"p)" + n + R"(","version":"1.)" + n + R"(","description":"caf\u00e9 )" + n +
           R"(","purl":"pkg:npm/p)" + n + R"(@1","hashes":[{"alg":"SHA-1","content":"h)" + n +
           R"("}],"externalReferences":[{"type":"a","url":"u)" + n + R"("},{"type":"b","url":"w"}]})";
  }
  doc += "]}";
  // Each package is described on its own through a one-package model built from a pointer and a
  // count. The four empty document fields plus " [" account for the five leading spaces, and the
  // empty ID for the space before p.
  auto check = [&](const char* how, const base::Result<SBOM>& r) {
    ASSERT_TRUE(r) << how << ": " << r.error().Message();
    ASSERT_EQ(r->Packages.size(), static_cast<size_t>(kCount)) << how;
    for (int i = 0; i < kCount; ++i) {
      const Package& p = r->Packages[static_cast<size_t>(i)];
      std::string n = std::to_string(i);
      ASSERT_EQ(describe(SBOM{.Packages = {&p, 1}}),
                cat("     [ p", n, "@1.", n, "   caf\xC3\xA9 ", n, " / PACKAGE_MANAGER|purl|pkg:npm/p", n, "@1;a|a|u", n,
                    ";b|b|w;SHA1=h", n, ";] "))
          << how << " package " << i;
    }
  };
  // Both calls get the same text, once borrowed and once handed over as a temporary.
  check("borrowed", Parse(doc));
  check("handed over", Parse(std::string(doc)));
}

// ---- hostile input ----

TEST(Hostile, XMLEntitiesAreNeverExpanded) {
  // Each of lol1 to lol9 refers ten times to the level below, so a full expansion of lol9 would be
  // 10^9 copies of "lol".
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE bom [\n<!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "\">\n";
  }
  laughs += "]>\n<bom xmlns=\"http://cyclonedx.org/schema/bom/1.5\" serialNumber=\"&lol9;\"><x>&lol9;</x></bom>";
  // A DOCTYPE declaring an external entity that names a local file, used as a component name.
  const std::string passwd =
      "<!DOCTYPE bom [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><bom><components><component><name>&e;</name>"
      "</component></components></bom>";
  // The DTD is external, and entity u is declared nowhere else.
  const std::string outsideDTD = "<!DOCTYPE bom SYSTEM \"http://127.0.0.1:1/x.dtd\"><bom a=\"&u;\">&u;</bom>";
  // All three documents start with a DOCTYPE, and each one fails at detection.
  for (const std::string& doc : {laughs, passwd, outsideDTD}) {
    EXPECT_EQ(errorOf(doc), "sbom: unrecognized format") << doc;
  }
  // Past detection, the reader refuses the same documents by itself.
  EXPECT_EQ(errorOf("<bom><name>&e;</name></bom>"), "sbom: cyclonedx xml: xml: undefined entity at line 1, column 12");
}

// Nests n components, each one in the components list of the one before it, named n0 to n(n-1),
// with an empty list innermost.
std::string nestedJSON(int n) {
  std::string doc = R"({"bomFormat":"CycloneDX","components":)";
  for (int i = 0; i < n; ++i) doc += R"([{"name":"n)" + std::to_string(i) + R"(","components":)";
  doc += "[]";
  for (int i = 0; i < n; ++i) doc += "}]";
  return doc + "}";
}

// The XML form of nestedJSON: n components, each wrapped in the previous one's components element.
std::string nestedXML(int n) {
  std::string doc = "<bom><components>";
  for (int i = 0; i < n; ++i) doc += "<component><name>n" + std::to_string(i) + "</name><components>";
  for (int i = 0; i < n; ++i) doc += "</components></component>";
  return doc + "</components></bom>";
}

TEST(Hostile, DeepNestingIsRefused) {
  // A bare array never reaches a reader, so even 10001 levels only produce unrecognized.
  EXPECT_EQ(errorOf(std::string(10001, '[') + std::string(10001, ']')), "sbom: unrecognized format");
  std::string deepJSON = R"({"bomFormat":"CycloneDX","x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  // The 29-character prefix ends at offset 28, so the 10000th "[" sits at offset 28+10000 = 10028.
  // Counting the outer object, that bracket is level 10001, one past the limit.
  EXPECT_EQ(errorOf(deepJSON), "sbom: cyclonedx json: json: nesting deeper than 10000 levels at offset 10028");
  std::string deepXML = "<bom>";
  for (int i = 0; i < 10000; ++i) deepXML += "<a>";
  // The root plus 10000 <a> makes 10001 open elements, and this is reported ahead of the missing
  // end tags.
  EXPECT_EQ(errorOf(deepXML), "sbom: cyclonedx xml: xml: nesting deeper than 10000 levels");
}

// Mirror workers run on small stacks: a deep but legal document must not
// recurse through them.
TEST(Hostile, DeepComponentsParseOnASmallStack) {
  struct Job {
    std::string json, xml;
    // The worker thread writes these counts, and the main thread reads them only after the join. A
    // failed Parse leaves them at zero, so the expectations fail.
    size_t jsonPkgs = 0, xmlPkgs = 0, jsonRels = 0;
  } job{nestedJSON(4000), nestedXML(4000)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A 512 KiB stack; recursing once for each of 4000 nesting levels would be expected to run out
  // of it.
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  if (auto r = Parse(j->json)) j->jsonPkgs = r->Packages.size(), j->jsonRels = r->Relationships.size();
                  if (auto r = Parse(j->xml)) j->xmlPkgs = r->Packages.size();
                  return nullptr;
                },
                &job),
            0);
  // Joining first makes the thread's writes to job visible before the checks.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.jsonPkgs, 4000u);
  // A chain of 4000 nested components yields one parent-to-child edge per link: 3999.
  EXPECT_EQ(job.jsonRels, 3999u);
  EXPECT_EQ(job.xmlPkgs, 4000u);
}

TEST(Hostile, UnterminatedTextInAHugeDocumentFails) {
  std::string doc = "SPDXVersion: SPDX-2.3\nPackageName: a\nPackageDescription: <text>start\n";
  const std::string line(99, 'x');
  // 100u << 20 is 104857600 bytes. Reserving it up front spares the loop repeated reallocation.
  doc.reserve(100u << 20);
  while (doc.size() < (100u << 20)) (doc += line) += '\n';
  EXPECT_EQ(errorOf(doc), "sbom: spdx tag-value: unterminated <text> value");
}

}  // namespace
}  // namespace tarnwick::sbom
