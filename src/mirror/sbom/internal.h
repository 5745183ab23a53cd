#pragma once
// The readers behind Parse, and the pieces they share.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mirror/sbom/sbom.h"

namespace tarnwick::sbom {

// "sbom: <kind>: <cause>", the cause reachable by base::Is.
base::Error wrapErr(std::string_view kind, const base::Error& err);

std::string normalizePackageType(std::string_view t);
std::string normalizeChecksumAlgorithm(std::string_view alg);
// Splits "Kind: name" at the first ": "; without one the kind is empty.
std::pair<std::string_view, std::string_view> splitColon(std::string_view s);
std::string_view trimDocument(std::string_view doc);

// Drops every package that repeats an earlier one (same name, version, ID
// and set of package URLs), moving its fields into the earlier one's place.
void dedupPackages(std::vector<Package>& pkgs);

// What the CycloneDX readers collect, before normalisation.
struct cdxBuilder {
  std::string specVersion;
  std::string serialNumber;
  bool hasMetadata = false;
  std::string timestamp;
  bool hasMetaComponent = false;
  Package metaComponent;  // only Type, Name and Version are used
  bool supplierPresent = false;
  std::string supplierName;
  bool manufacturePresent = false;
  std::string manufactureName;
  // Components in depth-first document order and each one's parent (-1 at
  // the top): kept flat, so no step recurses however deep the nesting.
  std::vector<Package> pkgs;
  std::vector<int32_t> parents;
  std::vector<Relationship> deps;
};
// Completes a component once all of its members are read: Type, Supplier,
// Originator, the licence (held in LicenseConcluded) and the purl.
void finishCycloneDXComponent(Package& p, std::string&& purl);
SBOM normalizeCycloneDX(cdxBuilder&& b);

// What the SPDX readers collect, before normalisation. Packages hold the
// SPDX texts as written: Supplier and Originator unsplit, Type the purpose.
struct spdxBuilder {
  std::string spdxVersion, spdxID, name, dataLicense, documentNamespace;
  bool hasCreationInfo = false;
  std::string created;
  std::vector<std::string> creators;
  std::vector<Package> pkgs;
  std::vector<Relationship> rels;  // IDs and Type only
};
SBOM normalizeSPDX(spdxBuilder&& b);

struct detection {
  std::string_view format;  // "cyclonedx", "spdx" or empty
  bool envelope = false;
  bool xml = false;
  bool tagValue = false;
};
detection detect(std::string_view doc);
bool detectCycloneDXXML(std::string_view doc);
bool detectSPDXTagValue(std::string_view doc);

base::Result<SBOM> parseCycloneDX(std::string_view doc);
base::Result<SBOM> parseCycloneDXXML(std::string_view doc);
base::Result<SBOM> parseSPDX(std::string_view doc, bool envelope);
base::Result<SBOM> parseSPDXTagValue(std::string_view doc);

inline constexpr std::string_view kCycloneDXNamespacePrefix = "http://cyclonedx.org/schema/bom/";

}  // namespace tarnwick::sbom
