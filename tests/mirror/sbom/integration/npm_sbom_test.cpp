// Documents written by a real tool: npm's own SBOM command over a lock file
// the test writes, read back through Parse. No network: the lock file alone
// is read (--package-lock-only --offline).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "mirror/sbom/integration/cyclonedx_schemas.h"
#include "mirror/sbom/sbom.h"

namespace tarnwick::sbom {
namespace {

namespace fs = std::filesystem;

// Like the schema helper, but read in 64 KiB chunks, since whole SBOM documents come back here.
std::string run(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  return out;
}

// Wraps s in single quotes and turns each embedded quote into '\''. For example, a'b becomes
// 'a'\''b'.
std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class NpmSBOM : public ::testing::Test {
 protected:
  // The lock file holds two versions of plain: 1.0.0 nested under @scope/lib and 2.0.0 at the top
  // level. The reader must keep both.
  void SetUp() override {
    std::string base = getenv("TW_TEST_TMP") ? getenv("TW_TEST_TMP") : fs::temp_directory_path().string();
    std::string tmpl = base + "/npm-sbom-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // A fixed name: npm names the root component after its folder.
    dir_ /= "app";
    fs::create_directories(dir_);
    std::ofstream(dir_ / "package.json") << R"({"name":"app","version":"1.0.0","license":"MIT",
      "dependencies":{"@scope/lib":"1.2.0","plain":"2.0.0"}})";
    std::ofstream(dir_ / "package-lock.json") << R"J({"name":"app","version":"1.0.0","lockfileVersion":3,
"requires":true,"packages":{
"":{"name":"app","version":"1.0.0","license":"MIT","dependencies":{"@scope/lib":"1.2.0","plain":"2.0.0"}},
"node_modules/@scope/lib":{"version":"1.2.0","resolved":"https://registry.npmjs.org/@scope/lib/-/lib-1.2.0.tgz",
  "integrity":"sha512-AAAA","license":"(MIT OR Apache-2.0)","dependencies":{"plain":"^1.0.0"}},
"node_modules/@scope/lib/node_modules/plain":{"version":"1.0.0",
  "resolved":"https://registry.npmjs.org/plain/-/plain-1.0.0.tgz","integrity":"sha512-BBBB","license":"ISC"},
"node_modules/plain":{"version":"2.0.0","resolved":"https://registry.npmjs.org/plain/-/plain-2.0.0.tgz",
  "integrity":"sha512-CCCC","license":"BSD-3-Clause"}}})J";
  }
  // Removes the whole folder made by mkdtemp, not just the app folder inside it.
  void TearDown() override { fs::remove_all(dir_.parent_path()); }

  // Fails loudly when npm or its sbom command is missing: a machine without
  // them cannot vouch for this reader.
  std::string npmSBOM(const std::string& format) {
    int status = -1;
    std::string out = run("cd " + shellQuote(dir_.string()) +
                              " && npm sbom --package-lock-only --offline --sbom-format " + format + " 2>&1",
                          status);
    // EXPECT instead of ASSERT lets both formats run. The test then stops through HasFailure.
    EXPECT_EQ(status, 0) << "npm sbom (npm 10 or later on PATH) failed:\n" << out;
    return out;
  }

  fs::path dir_;
};

// Returns the first purl reference, or an empty string when there is none.
std::string purlOf(const Package& p) {
  for (const ExternalRef& r : p.ExternalRefs) {
    if (r.Type == "purl") return std::string(r.Locator);
  }
  return "";
}

// A set makes the comparison independent of package order.
std::set<std::string> summary(const SBOM& s) {
  std::set<std::string> out;
  for (const Package& p : s.Packages) {
    if (p.Name == "app") continue;  // SPDX lists the root as a package, CycloneDX as the subject
    out.insert(fmt::format("{}@{} {} {}", p.Name, p.Version, purlOf(p), p.LicenseDeclared));
  }
  return out;
}

// lib's licence keeps the parentheses it has in the lock file.
const std::set<std::string> kWant = {
    "@scope/lib@1.2.0 pkg:npm/%40scope/lib@1.2.0 (MIT OR Apache-2.0)",
    "plain@1.0.0 pkg:npm/plain@1.0.0 ISC",
    "plain@2.0.0 pkg:npm/plain@2.0.0 BSD-3-Clause",
};

// Escapes &, < and ", which is all that the names, licences and purls need inside element text and
// double-quoted attributes.
std::string xmlEscape(std::string_view s) {
  std::string o;
  for (char c : s) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else if (c == '"') o += "&quot;";
    else o += c;
  }
  return o;
}

// The same packages written in the other forms, as other tools would.
std::string asXML(const SBOM& s) {
  // Writes only components, with no dependencies. The comparison therefore covers packages alone.
  std::string x = R"(<?xml version="1.0"?><bom xmlns="http://cyclonedx.org/schema/bom/1.5" version="1"><components>)";
  for (const Package& p : s.Packages) {
    x += fmt::format(
        "<component type=\"library\" bom-ref=\"{}\"><name>{}</name><version>{}</version><licenses><expression>{}"
        "</expression></licenses><purl>{}</purl></component>",
        xmlEscape(p.ID), xmlEscape(p.Name), p.Version, xmlEscape(p.LicenseDeclared), xmlEscape(purlOf(p)));
  }
  return x + "</components></bom>";
}

std::string asTagValue(const SBOM& s) {
  std::string t = "SPDXVersion: SPDX-2.3\nDataLicense: CC0-1.0\nSPDXID: SPDXRef-DOCUMENT\n";
  for (const Package& p : s.Packages) {
    t += fmt::format(
        "\nPackageName: {}\nSPDXID: {}\nPackageVersion: {}\nPackageLicenseDeclared: {}\n"
        "ExternalRef: PACKAGE-MANAGER purl {}\n",
        p.Name, p.ID, p.Version, p.LicenseDeclared, purlOf(p));
  }
  return t;
}

TEST_F(NpmSBOM, CycloneDXAndSPDXFromTheLockFile) {
  std::string cdxDoc = npmSBOM("cyclonedx");
  std::string spdxDoc = npmSBOM("spdx");
  // Without both documents there is nothing to parse.
  ASSERT_FALSE(HasFailure());

  auto cdx = Parse(cdxDoc);
  ASSERT_TRUE(cdx) << cdx.error().Message();
  EXPECT_EQ(cdx->Type, "cyclonedx");
  EXPECT_EQ(cdx->SpecVersion, "1.5");
  EXPECT_EQ(cdx->Document.Component.Name, "app");
  EXPECT_EQ(summary(*cdx), kWant);
  std::set<std::string> edges;
  for (const Relationship& r : cdx->Relationships) edges.insert(fmt::format("{}>{}", r.SourceID, r.TargetID));
  // CycloneDX edges use bom-refs of the form name@version.
  EXPECT_TRUE(edges.count("app@1.0.0>@scope/lib@1.2.0") && edges.count("@scope/lib@1.2.0>plain@1.0.0"))
      << cdxDoc;

  auto spdx = Parse(spdxDoc);
  ASSERT_TRUE(spdx) << spdx.error().Message();
  EXPECT_EQ(spdx->Type, "spdx");
  EXPECT_EQ(spdx->SpecVersion, "SPDX-2.3");
  EXPECT_EQ(summary(*spdx), kWant);
  bool named = false;
  for (const Relationship& r : spdx->Relationships) {
    if (r.Type == "DEPENDENCY_OF" && r.Source == "plain" && r.Target == "@scope/lib") named = true;
  }
  EXPECT_TRUE(named) << spdxDoc;

  // The XML twin is what a CycloneDX 1.5 writer may emit (the schema tests
  // report a machine without the tools).
  xsd::Schemas schemas = xsd::CycloneDXSchemas();
  // The XML twin is validated only where the tools are present.
  if (schemas.missing.empty() && !schemas.dir.empty()) {
    EXPECT_EQ(xsd::ValidateCycloneDX(schemas, "1.5", asXML(*cdx)), "");
  }

  const std::string envelope = R"({"_type":"https://in-toto.io/Statement/v1","predicateType":"https://spdx.dev/Document","predicate":)" +
                               spdxDoc + "}";
  for (const std::string& doc : {asXML(*cdx), asTagValue(*spdx), envelope, R"({"sbom":)" + spdxDoc + "}"}) {
    auto r = Parse(doc);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << doc;
    EXPECT_EQ(summary(*r), kWant) << doc;
  }
}

}  // namespace
}  // namespace tarnwick::sbom
