// Bills of materials handed to the mirror can be large: a generated document
// of 100,000 components (package URLs, hashes, licences, references and a
// dependency graph), pretty-printed as CycloneDX JSON and XML, SPDX JSON and
// tag-value, read whole. Reports bytes per second and the peak resident
// memory the read added, as a multiple of the document's size (counter
// "peak_x"): readers decode into the model while they parse, so no document
// tree doubles the footprint.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "mirror/sbom/sbom.h"

namespace {

constexpr int kComponents = 100000;

std::string hexOf(int i, int len) {
  std::string s = fmt::format("{:064x}", static_cast<unsigned long long>(i) * 2654435761ULL);
  return s.substr(0, len);
}

const char* licenceOf(int i) {
  static const char* kLicences[] = {"MIT", "Apache-2.0", "BSD-3-Clause", "ISC", "MIT OR Apache-2.0"};
  return kLicences[i % 5];
}

std::string cycloneJSON() {
  std::string s = R"({
  "bomFormat": "CycloneDX",
  "specVersion": "1.5",
  "version": 1,
  "metadata": {
    "component": { "type": "application", "name": "bench-app", "version": "1.0.0" }
  },
  "components": [
)";
  for (int i = 0; i < kComponents; ++i) {
    std::string lic = licenceOf(i);
    std::string licJSON = lic.find(" OR ") != std::string::npos
                              ? fmt::format(R"({{ "expression": "{}" }})", lic)
                              : fmt::format(R"({{ "license": {{ "id": "{}" }} }})", lic);
    s += fmt::format(R"(    {{
      "type": "library",
      "bom-ref": "pkg:npm/bench-pkg-{0}@1.{1}.{2}",
      "name": "bench-pkg-{0}",
      "version": "1.{1}.{2}",
      "description": "Generated component number {0} for the reader benchmark",
      "purl": "pkg:npm/bench-pkg-{0}@1.{1}.{2}",
      "hashes": [
        {{ "alg": "SHA-512", "content": "{3}{3}" }},
        {{ "alg": "SHA-256", "content": "{3}" }}
      ],
      "licenses": [ {4} ],
      "externalReferences": [
        {{ "type": "distribution", "url": "https://registry.example/bench-pkg-{0}/-/bench-pkg-{0}-1.{1}.{2}.tgz" }},
        {{ "type": "vcs", "url": "git+https://code.example/bench/bench-pkg-{0}.git" }}
      ]
    }}{5}
)",
                     i, i % 97, i % 13, hexOf(i, 64), licJSON, i + 1 < kComponents ? "," : "");
  }
  s += "  ],\n  \"dependencies\": [\n";
  for (int i = 0; i < kComponents; ++i) {
    int j = (i * 7 + 1) % kComponents;
    s += fmt::format(R"(    {{ "ref": "pkg:npm/bench-pkg-{0}@1.{1}.{2}", "dependsOn": [ "pkg:npm/bench-pkg-{3}@1.{4}.{5}" ] }}{6}
)",
                     i, i % 97, i % 13, j, j % 97, j % 13, i + 1 < kComponents ? "," : "");
  }
  s += "  ]\n}\n";
  return s;
}

std::string cycloneXML() {
  std::string s = R"(<?xml version="1.0" encoding="UTF-8"?>
<bom xmlns="http://cyclonedx.org/schema/bom/1.5" version="1">
  <metadata>
    <component type="application"><name>bench-app</name><version>1.0.0</version></component>
  </metadata>
  <components>
)";
  for (int i = 0; i < kComponents; ++i) {
    std::string lic = licenceOf(i);
    std::string licXML = lic.find(" OR ") != std::string::npos ? fmt::format("<expression>{}</expression>", lic)
                                                               : fmt::format("<license><id>{}</id></license>", lic);
    s += fmt::format(R"(    <component type="library" bom-ref="pkg:npm/bench-pkg-{0}@1.{1}.{2}">
      <name>bench-pkg-{0}</name>
      <version>1.{1}.{2}</version>
      <description>Generated component number {0} for the reader benchmark</description>
      <hashes>
        <hash alg="SHA-512">{3}{3}</hash>
        <hash alg="SHA-256">{3}</hash>
      </hashes>
      <licenses>{4}</licenses>
      <purl>pkg:npm/bench-pkg-{0}@1.{1}.{2}</purl>
      <externalReferences>
        <reference type="distribution"><url>https://registry.example/bench-pkg-{0}/-/bench-pkg-{0}-1.{1}.{2}.tgz</url></reference>
        <reference type="vcs"><url>git+https://code.example/bench/bench-pkg-{0}.git</url></reference>
      </externalReferences>
    </component>
)",
                     i, i % 97, i % 13, hexOf(i, 64), licXML);
  }
  s += "  </components>\n  <dependencies>\n";
  for (int i = 0; i < kComponents; ++i) {
    int j = (i * 7 + 1) % kComponents;
    s += fmt::format(
        R"(    <dependency ref="pkg:npm/bench-pkg-{0}@1.{1}.{2}"><dependency ref="pkg:npm/bench-pkg-{3}@1.{4}.{5}"/></dependency>
)",
        i, i % 97, i % 13, j, j % 97, j % 13);
  }
  s += "  </dependencies>\n</bom>\n";
  return s;
}

std::string spdxJSON() {
  std::string s = R"({
  "spdxVersion": "SPDX-2.3",
  "dataLicense": "CC0-1.0",
  "SPDXID": "SPDXRef-DOCUMENT",
  "name": "bench-app",
  "documentNamespace": "https://sbom.example/bench-app-1.0.0",
  "creationInfo": { "created": "2026-01-01T00:00:00Z", "creators": [ "Tool: bench" ] },
  "packages": [
)";
  for (int i = 0; i < kComponents; ++i) {
    s += fmt::format(R"(    {{
      "SPDXID": "SPDXRef-Package-{0}",
      "name": "bench-pkg-{0}",
      "versionInfo": "1.{1}.{2}",
      "downloadLocation": "https://registry.example/bench-pkg-{0}/-/bench-pkg-{0}-1.{1}.{2}.tgz",
      "homepage": "https://code.example/bench/bench-pkg-{0}",
      "licenseConcluded": "{4}",
      "licenseDeclared": "{4}",
      "copyrightText": "NOASSERTION",
      "description": "Generated component number {0} for the reader benchmark",
      "checksums": [
        {{ "algorithm": "SHA512", "checksumValue": "{3}{3}" }},
        {{ "algorithm": "SHA256", "checksumValue": "{3}" }}
      ],
      "externalRefs": [
        {{ "referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl", "referenceLocator": "pkg:npm/bench-pkg-{0}@1.{1}.{2}" }}
      ]
    }}{5}
)",
                     i, i % 97, i % 13, hexOf(i, 64), licenceOf(i), i + 1 < kComponents ? "," : "");
  }
  s += "  ],\n  \"relationships\": [\n";
  for (int i = 0; i < kComponents; ++i) {
    int j = (i * 7 + 1) % kComponents;
    s += fmt::format(
        R"(    {{ "spdxElementId": "SPDXRef-Package-{0}", "relationshipType": "DEPENDS_ON", "relatedSpdxElement": "SPDXRef-Package-{1}" }}{2}
)",
        i, j, i + 1 < kComponents ? "," : "");
  }
  s += "  ]\n}\n";
  return s;
}

std::string spdxTagValue() {
  std::string s = R"(SPDXVersion: SPDX-2.3
DataLicense: CC0-1.0
SPDXID: SPDXRef-DOCUMENT
DocumentName: bench-app
DocumentNamespace: https://sbom.example/bench-app-1.0.0
Creator: Tool: bench
Created: 2026-01-01T00:00:00Z

)";
  for (int i = 0; i < kComponents; ++i) {
    s += fmt::format(R"(PackageName: bench-pkg-{0}
SPDXID: SPDXRef-Package-{0}
PackageVersion: 1.{1}.{2}
PackageDownloadLocation: https://registry.example/bench-pkg-{0}/-/bench-pkg-{0}-1.{1}.{2}.tgz
PackageHomePage: https://code.example/bench/bench-pkg-{0}
PackageLicenseConcluded: {4}
PackageLicenseDeclared: {4}
PackageCopyrightText: NOASSERTION
PackageDescription: <text>Generated component number {0}
for the reader benchmark</text>
PackageChecksum: SHA512: {3}{3}
PackageChecksum: SHA256: {3}
ExternalRef: PACKAGE-MANAGER purl pkg:npm/bench-pkg-{0}@1.{1}.{2}

)",
                     i, i % 97, i % 13, hexOf(i, 64), licenceOf(i));
  }
  for (int i = 0; i < kComponents; ++i) {
    s += fmt::format("Relationship: SPDXRef-Package-{} DEPENDS_ON SPDXRef-Package-{}\n", i, (i * 7 + 1) % kComponents);
  }
  return s;
}

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t klen = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, klen, key) == 0) return std::stol(line.substr(klen + 1));
  }
  return 0;
}

// Resets the peak resident size so VmHWM measures this read alone.
void resetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

void readDocument(benchmark::State& state, const std::string& doc) {
  double peak_x = 0;
  for (auto _ : state) {
    resetPeak();
    long before = statusKiB("VmRSS:");
    auto r = tarnwick::sbom::Parse(doc);
    long peak = statusKiB("VmHWM:");
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    if (r->Packages.size() < static_cast<size_t>(kComponents)) {
      state.SkipWithError("packages missing");
      return;
    }
    peak_x = std::max(peak_x, static_cast<double>(peak - before) * 1024.0 / static_cast<double>(doc.size()));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
  state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
  state.counters["peak_x"] = peak_x;
}

void BM_SBOM_CycloneDXJSON(benchmark::State& state) {
  static const std::string doc = cycloneJSON();
  readDocument(state, doc);
}
void BM_SBOM_CycloneDXXML(benchmark::State& state) {
  static const std::string doc = cycloneXML();
  readDocument(state, doc);
}
void BM_SBOM_SPDXJSON(benchmark::State& state) {
  static const std::string doc = spdxJSON();
  readDocument(state, doc);
}
void BM_SBOM_SPDXTagValue(benchmark::State& state) {
  static const std::string doc = spdxTagValue();
  readDocument(state, doc);
}
BENCHMARK(BM_SBOM_CycloneDXJSON)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SBOM_CycloneDXXML)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SBOM_SPDXJSON)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SBOM_SPDXTagValue)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
