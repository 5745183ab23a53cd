// The CycloneDX XML the reader is tested with, held to the standard's XSDs
// of every version, and read back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "mirror/sbom/integration/cyclonedx_schemas.h"
#include "mirror/sbom/sbom.h"

namespace tarnwick::sbom {
namespace {

// One document in the shape each version of the standard allows: licence
// expressions and external references from 1.1, metadata, suppliers,
// authors and dependencies from 1.2, properties from 1.3; 1.0 requires
// "modified".
std::string fixture(const std::string& v) {
  // Plain string comparison orders these versions correctly because every one is "1." followed by
  // a single digit. For example, "1.7" >= "1.2" holds.
  const bool v11 = v >= "1.1", v12 = v >= "1.2", v13 = v >= "1.3";
  // bom-ref attributes appear only from 1.2 on. Before that, the reader must name relationships by
  // package name.
  auto ref = [&](const char* r) { return v12 ? std::string(" bom-ref=\"") + r + "\"" : std::string(); };
  // The namespace carries the version, so both the schema that validates the document and the
  // SpecVersion that the reader reports follow v.
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<bom xmlns=\"http://cyclonedx.org/schema/bom/" + v +
                  "\" version=\"1\">\n";
  if (v12) {
    x += "  <metadata>\n    <timestamp>2024-05-01T12:00:00Z</timestamp>\n"
         "    <component type=\"application\" bom-ref=\"app@1.0.0\"><name>app</name><version>1.0.0</version></component>\n"
         "    <supplier><name>Acme &amp; Co</name></supplier>\n  </metadata>\n";
  }
  x += "  <components>\n    <component type=\"library\"" + ref("@scope/lib@1.2.0") + ">\n";
  if (v12) x += "      <supplier><name>Scope Org</name></supplier>\n      <author>Ann</author>\n";
  x += "      <name>@scope/lib</name>\n      <version>1.2.0</version>\n      <description>A library</description>\n"
       "      <hashes><hash alg=\"SHA-256\">9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08</hash></hashes>\n";
  // 1.0 allows only a licence id, so the expression form starts at 1.1.
  x += v11 ? "      <licenses><expression>MIT OR Apache-2.0</expression></licenses>\n"
           : "      <licenses><license><id>MIT</id></license></licenses>\n";
  x += "      <purl>pkg:npm/%40scope/lib@1.2.0</purl>\n";
  // The modified element is written for 1.0 only, where it is required.
  if (!v11) x += "      <modified>false</modified>\n";
  if (v11) {
    x += "      <externalReferences><reference type=\"vcs\"><url>git+https://example.com/lib.git</url></reference>"
         "</externalReferences>\n";
  }
  if (v13) {
    x += "      <properties><property name=\"cdx:npm:package:path\">node_modules/@scope/lib</property></properties>\n";
  }
  // plain is nested inside @scope/lib's components, and the reader turns that nesting into an edge
  // from lib to plain.
  x += "      <components>\n        <component type=\"library\"" + ref("plain@1.0.0") +
       "><name>plain</name><version>1.0.0</version>"
       "<licenses><license><id>ISC</id></license></licenses><purl>pkg:npm/plain@1.0.0</purl>" +
       (v11 ? "" : "<modified>false</modified>") + "</component>\n      </components>\n    </component>\n  </components>\n";
  // From 1.2 the document also states app depends on lib and lib depends on plain.
  if (v12) {
    x += "  <dependencies>\n    <dependency ref=\"app@1.0.0\"><dependency ref=\"@scope/lib@1.2.0\"/></dependency>\n"
         "    <dependency ref=\"@scope/lib@1.2.0\"><dependency ref=\"plain@1.0.0\"/></dependency>\n  </dependencies>\n";
  }
  return x + "</bom>\n";
}

// Flattens a parsed document into one line. The line holds the spec version, the document name and
// supplier, then each package's fields and counts, then every relationship written as
// source>target. One string comparison then checks all of it.
std::string describe(const SBOM& s) {
  std::string out = fmt::format("{} [{}|{}]", s.SpecVersion, s.Document.Name, s.Document.Supplier);
  for (const Package& p : s.Packages) {
    out += fmt::format(" {}@{} {} {} {}/{} refs={} hashes={} props={};", p.Name, p.Version, p.Type, p.LicenseDeclared,
                       p.Supplier, p.Originator, p.ExternalRefs.size(), p.Checksums.size(), p.Properties.size());
  }
  for (const Relationship& r : s.Relationships) out += fmt::format(" {}>{}", r.SourceID, r.TargetID);
  return out;
}

TEST(CycloneDXSchema, FixturesOfEveryVersionValidateAndRead) {
  xsd::Schemas schemas = xsd::CycloneDXSchemas();
  // A missing tool skips the test instead of failing it. A failed schema install has already been
  // recorded as a failure by CycloneDXSchemas.
  if (!schemas.missing.empty()) GTEST_SKIP() << schemas.missing;
  ASSERT_FALSE(schemas.dir.empty());
  struct Case {
    std::string version, want;
  };
  // For 1.0, refs=1 is the purl alone; from 1.1 the vcs reference makes it 2. From 1.2, the
  // nesting edge uses bom-refs, and the dependencies add app>lib along with a second lib>plain.
  for (const Case& c : std::initializer_list<Case>{
           {"1.0", "1.0 [|] @scope/lib@1.2.0 LIBRARY MIT / refs=1 hashes=1 props=0; "
                   "plain@1.0.0 LIBRARY ISC / refs=1 hashes=0 props=0; @scope/lib>plain"},
           {"1.1", "1.1 [|] @scope/lib@1.2.0 LIBRARY MIT OR Apache-2.0 / refs=2 hashes=1 props=0; "
                   "plain@1.0.0 LIBRARY ISC / refs=1 hashes=0 props=0; @scope/lib>plain"},
           {"1.2", "1.2 [app|Acme & Co] @scope/lib@1.2.0 LIBRARY MIT OR Apache-2.0 Scope Org/Ann refs=2 hashes=1 "
                   "props=0; plain@1.0.0 LIBRARY ISC / refs=1 hashes=0 props=0; @scope/lib@1.2.0>plain@1.0.0 "
                   "app@1.0.0>@scope/lib@1.2.0 @scope/lib@1.2.0>plain@1.0.0"},
       }) {
    std::string doc = fixture(c.version);
    EXPECT_EQ(xsd::ValidateCycloneDX(schemas, c.version, doc), "") << doc;
    auto r = Parse(doc);
    ASSERT_TRUE(r) << c.version << ": " << r.error().Message();
    EXPECT_EQ(describe(*r), c.want) << c.version;
  }
  // From 1.3 on the shape stays that of 1.2, with properties.
  for (std::string v : {"1.3", "1.4", "1.5", "1.6", "1.7"}) {
    std::string doc = fixture(v);
    EXPECT_EQ(xsd::ValidateCycloneDX(schemas, v, doc), "") << doc;
    auto r = Parse(doc);
    ASSERT_TRUE(r) << v << ": " << r.error().Message();
    EXPECT_EQ(describe(*r), v + " [app|Acme & Co] @scope/lib@1.2.0 LIBRARY MIT OR Apache-2.0 Scope Org/Ann refs=2 "
                                "hashes=1 props=1; plain@1.0.0 LIBRARY ISC / refs=1 hashes=0 props=0; "
                                "@scope/lib@1.2.0>plain@1.0.0 app@1.0.0>@scope/lib@1.2.0 @scope/lib@1.2.0>plain@1.0.0")
        << v;
  }
}

// A validator that accepts anything would make the check above worthless.
TEST(CycloneDXSchema, MisplacedElementsFailValidation) {
  xsd::Schemas schemas = xsd::CycloneDXSchemas();
  if (!schemas.missing.empty()) GTEST_SKIP() << schemas.missing;
  ASSERT_FALSE(schemas.dir.empty());
  std::string doc = fixture("1.5");
  // Replacing zero characters inserts the purl ahead of lib's version. The schema's element order
  // forbids this, so xmllint must return a report.
  doc.replace(doc.find("<version>1.2.0</version>"), 0, "<purl>pkg:npm/early@1</purl>");
  EXPECT_NE(xsd::ValidateCycloneDX(schemas, "1.5", doc), "");
}

}  // namespace
}  // namespace tarnwick::sbom
