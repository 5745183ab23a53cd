#pragma once
// Bills of materials read into one model, whatever their form: CycloneDX as
// JSON or XML, SPDX as JSON (also inside an attestation envelope) or as
// tag-value. Documents come from outside and may be large or hostile, so
// every reader decodes into the model while it parses, refuses entities and
// deep nesting, and fails with a clear error rather than a partial result.
//
// Lifetime: every text and list of an SBOM lives in memory the SBOM owns
// (its Memory, shared by its copies), never in the document it was read
// from. The document may be freed as soon as Parse returns; a view taken
// from an SBOM stays valid while any copy of that SBOM lives. Keeping the
// model independent of the document costs one copy of the text it keeps,
// a small part of a read, and spares every caller a rule it could break
// silently.
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"

namespace tarnwick::sbom {

class Arena;

// The document family: "cyclonedx" or "spdx".
using Type = std::string_view;

struct Creator {
  std::string_view Type;
  std::string_view Name;
};

struct ExtractedLicense {
  std::string_view ID;
  std::string_view Name;
  std::string_view Text;
};

struct Component {
  std::string_view Type;
  std::string_view Name;
  std::string_view Version;
  std::string_view LicenseExpression;
  std::span<const std::string_view> LicenseNames;
  std::span<const ExtractedLicense> ExtractedLicenses;
};

struct Document {
  std::string_view Name;
  std::string_view ID;
  sbom::Type Type;
  std::string_view SpecVersion;
  std::string_view DataLicense;
  std::string_view Namespace;
  std::string_view Created;
  std::string_view Supplier;
  std::span<const Creator> Creators;
  sbom::Component Component;
};

struct Checksum {
  std::string_view Algorithm;
  std::string_view Value;
};

struct ExternalRef {
  std::string_view Category;
  std::string_view Type;
  std::string_view Locator;
};

struct Property {
  std::string_view Name;
  std::string_view Value;
};

struct Package {
  std::string_view ID;
  std::string_view Name;
  std::string_view Version;
  std::string_view Type;
  std::string_view Description;
  std::string_view Supplier;
  std::string_view SupplierType;
  std::string_view Originator;
  std::string_view OriginatorType;
  std::string_view Homepage;
  std::string_view DownloadLocation;
  std::string_view Filename;
  std::string_view LicenseConcluded;
  std::string_view LicenseDeclared;
  std::string_view Copyright;
  std::span<const Checksum> Checksums;
  std::span<const ExternalRef> ExternalRefs;
  std::span<const Property> Properties;
};

struct Relationship {
  std::string_view SourceID;
  std::string_view Source;
  std::string_view TargetID;
  std::string_view Target;
  std::string_view Type;
};

struct SBOM {
  sbom::Type Type;
  std::string_view SpecVersion;
  sbom::Document Document;
  // In document order; a package that repeats an earlier one (same name,
  // version, ID and set of package URLs) replaces it in its place.
  std::span<const Package> Packages;
  std::span<const Relationship> Relationships;
  // Holds everything above.
  std::shared_ptr<const Arena> Memory;
};

inline const base::Error ErrUnrecognizedFormat = base::Error::New("sbom: unrecognized format");

// Parse detects the document's form and reads it.
base::Result<SBOM> Parse(std::string_view doc);

}  // namespace tarnwick::sbom
