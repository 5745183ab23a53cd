#pragma once
// Bills of materials read into one model, whatever their form: CycloneDX as
// JSON or XML, SPDX as JSON (also inside an attestation envelope) or as
// tag-value. Documents come from outside and may be large or hostile, so
// every reader decodes into the model while it parses, refuses entities and
// deep nesting, and fails with a clear error rather than a partial result.
//
// Lifetime: every text and list of an SBOM lives in memory the SBOM owns
// (its Memory, shared by its copies); a view taken from an SBOM stays valid
// while any copy of that SBOM lives. Parse(std::string_view) copies what it
// keeps, so the caller's document may be freed as soon as Parse returns.
// Parse(std::string&&) takes the document over instead and keeps views into
// it wherever the text needs no unescaping: no copy of the text, and half
// the memory to touch, for a caller that read the document only to parse it.
// A document from a file is best read with base::ReadFile: memory a read
// fills in 4 KiB pages can cost more to touch for the first time than the
// parse itself.
// No call ever leaves the model pointing into memory the caller still owns.
#include <concepts>
#include <memory>
#include <span>
#include <string>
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
base::Result<SBOM> parseOwned(std::string&& doc);
// Only a std::string handed over (a temporary or std::move) takes this
// path; a string the caller keeps goes to the copying Parse.
template <class S>
  requires std::same_as<S, std::string>
base::Result<SBOM> Parse(S&& doc) {
  return parseOwned(std::move(doc));
}

}  // namespace tarnwick::sbom
