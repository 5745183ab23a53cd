#pragma once
// Bills of materials read into one model, whatever their form: CycloneDX as
// JSON or XML, SPDX as JSON (also inside an attestation envelope) or as
// tag-value. Documents come from outside and may be large or hostile, so
// every reader decodes into the model while it parses, refuses entities and
// deep nesting, and fails with a clear error rather than a partial result.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::sbom {

// The document family: "cyclonedx" or "spdx".
using Type = std::string;

struct Creator {
  std::string Type;
  std::string Name;
};

struct ExtractedLicense {
  std::string ID;
  std::string Name;
  std::string Text;
};

struct Component {
  std::string Type;
  std::string Name;
  std::string Version;
  std::string LicenseExpression;
  std::vector<std::string> LicenseNames;
  std::vector<ExtractedLicense> ExtractedLicenses;
};

struct Document {
  std::string Name;
  std::string ID;
  sbom::Type Type;
  std::string SpecVersion;
  std::string DataLicense;
  std::string Namespace;
  std::string Created;
  std::string Supplier;
  std::vector<Creator> Creators;
  sbom::Component Component;
};

struct Checksum {
  std::string Algorithm;
  std::string Value;
};

struct ExternalRef {
  std::string Category;
  std::string Type;
  std::string Locator;
};

struct Property {
  std::string Name;
  std::string Value;
};

struct Package {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Type;
  std::string Description;
  std::string Supplier;
  std::string SupplierType;
  std::string Originator;
  std::string OriginatorType;
  std::string Homepage;
  std::string DownloadLocation;
  std::string Filename;
  std::string LicenseConcluded;
  std::string LicenseDeclared;
  std::string Copyright;
  std::vector<Checksum> Checksums;
  std::vector<ExternalRef> ExternalRefs;
  std::vector<Property> Properties;
};

struct Relationship {
  std::string SourceID;
  std::string Source;
  std::string TargetID;
  std::string Target;
  std::string Type;
};

struct SBOM {
  sbom::Type Type;
  std::string SpecVersion;
  sbom::Document Document;
  // In document order; a package that repeats an earlier one (same name,
  // version, ID and set of package URLs) replaces it in its place.
  std::vector<Package> Packages;
  std::vector<Relationship> Relationships;
};

inline const base::Error ErrUnrecognizedFormat = base::Error::New("sbom: unrecognized format");

// Parse detects the document's form and reads it.
base::Result<SBOM> Parse(std::string_view doc);

}  // namespace tarnwick::sbom
