#pragma once
// The readers behind Parse, and the pieces they share.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/position_index.h"
#include "base/result.h"
#include "mirror/sbom/arena.h"
#include "mirror/sbom/sbom.h"

namespace tarnwick::sbom {

// "sbom: <kind>: <cause>", the cause reachable by base::Is.
base::Error wrapErr(std::string_view kind, const base::Error& err);

// Both return t itself when it is already in normal form, else a copy in a.
std::string_view normalizePackageType(Arena& a, std::string_view t);
std::string_view normalizeChecksumAlgorithm(Arena& a, std::string_view alg);
// Splits "Kind: name" at the first ": "; without one the kind is empty.
std::pair<std::string_view, std::string_view> splitColon(std::string_view s);
std::string_view trimDocument(std::string_view doc);

// Drops every package that repeats an earlier one (same name, version, ID
// and set of package URLs), moving its fields into the earlier one's place.
void dedupPackages(growList<Package>& pkgs);


// The document a read may keep views into: set when the caller handed it
// over, null when the model must copy what it keeps.
using docOwner = std::shared_ptr<const std::string>;

// The arena a read fills; the model takes it over. Sized for the text of a
// document of docBytes: a larger guess costs only address space.
std::shared_ptr<Arena> newArena(size_t docBytes, const docOwner& owner);

// What the CycloneDX readers collect, before normalisation. Texts are views
// into the arena.
struct cdxBuilder {
  std::shared_ptr<Arena> arena;
  std::string_view specVersion;
  std::string_view serialNumber;
  bool hasMetadata = false;
  std::string_view timestamp;
  bool hasMetaComponent = false;
  Package metaComponent;  // only Type, Name and Version are used
  bool supplierPresent = false;
  std::string_view supplierName;
  bool manufacturePresent = false;
  std::string_view manufactureName;
  // Components in depth-first document order and each one's parent (-1 at
  // the top): kept flat, so no step recurses however deep the nesting.
  growList<Package> pkgs;
  growList<int32_t> parents;
  growList<Relationship> deps;

  void reserveFor(size_t docBytes) {
    pkgs.reserveFor(docBytes);
    parents.reserveFor(docBytes);
    deps.reserveFor(docBytes);
  }
};

// Lists a component gathers (hashes, references, properties) are collected
// in a scratch list reused by every component, then copied into the arena
// at their final size. Appending to a list already there (XML may repeat a
// wrapper element) copies both.
template <class T>
std::span<const T> takeList(Arena& a, std::vector<T>& scratch, std::span<const T> have = {}) {
  if (!have.empty()) scratch.insert(scratch.begin(), have.begin(), have.end());
  std::span<const T> out = a.CopyList(std::span<const T>(scratch));
  scratch.clear();
  return out;
}
// References are copied with one free slot in front, where the component's
// purl goes when the component ends; most components have one.
std::span<const ExternalRef> takeRefs(Arena& a, std::vector<ExternalRef>& scratch, std::span<const ExternalRef> have);
// Completes a component once all of its members are read: Supplier,
// Originator, the licence (held in LicenseConcluded) and the purl.
void finishCycloneDXComponent(Arena& a, Package& p, std::string_view purl);
SBOM normalizeCycloneDX(cdxBuilder&& b);

// What the SPDX readers collect, before normalisation. Packages hold the
// SPDX texts as written: Supplier and Originator unsplit; Type is already
// the normalised purpose.
struct spdxBuilder {
  std::shared_ptr<Arena> arena;
  std::string_view spdxVersion, spdxID, name, dataLicense, documentNamespace;
  bool hasCreationInfo = false;
  std::string_view created;
  std::vector<std::string_view> creators;
  growList<Package> pkgs;
  growList<Relationship> rels;  // IDs and Type only

  void reserveFor(size_t docBytes) {
    pkgs.reserveFor(docBytes);
    rels.reserveFor(docBytes);
  }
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

base::Result<SBOM> parseCycloneDX(std::string_view doc, const docOwner& owner);
base::Result<SBOM> parseCycloneDXXML(std::string_view doc, const docOwner& owner);
base::Result<SBOM> parseSPDX(std::string_view doc, bool envelope, const docOwner& owner);
base::Result<SBOM> parseSPDXTagValue(std::string_view doc, const docOwner& owner);

inline constexpr std::string_view kCycloneDXNamespacePrefix = "http://cyclonedx.org/schema/bom/";

}  // namespace tarnwick::sbom
