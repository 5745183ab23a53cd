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

// How many times marker occurs in doc, as a size for a list before it is
// filled: growing a list of packages by doubling moves every package again
// and touches twice the memory, which dominates a large read. Counting is a
// memory scan, far cheaper. The count is capped by the document's size, so a
// hostile document cannot make a reader reserve much more than it holds; an
// overcount only reserves address space that is never touched.
size_t capacityHint(std::string_view doc, std::string_view marker);

// Asks the kernel to back [p, p + bytes) with 2 MiB pages where it can. A
// large read fills a few long lists whose memory is touched for the first
// time; on a virtual machine each 4 KiB page fault costs microseconds, so
// one fault per 2 MiB instead of 512 pays for a large part of a fresh
// process's read. Small ranges are left alone.
void adviseHugePages(void* p, size_t bytes);

// Reserves room for n elements of a list that may grow large, in 2 MiB
// pages where the kernel offers them.
template <class T>
void reserveLarge(std::vector<T>& v, size_t n) {
  v.reserve(n);
  adviseHugePages(v.data(), v.capacity() * sizeof(T));
}

// An open-addressing table of positions in a list the caller owns, for
// indexes built once per read: no node and no key text per entry. The
// caller hashes its keys and says, through `same`, whether the entry at a
// stored position has the key it asks about.
class positionIndex {
 public:
  explicit positionIndex(size_t entries);

  // The stored position whose entry matches, or -1 after storing pos.
  template <class Same>
  int64_t findOrInsert(uint64_t hash, uint32_t pos, Same&& same) {
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      slot& s = slots_[i];
      if (s.pos == 0) {
        s = slot{pos + 1, static_cast<uint32_t>(hash >> 32)};
        return -1;
      }
      if (s.tag == static_cast<uint32_t>(hash >> 32) && same(s.pos - 1)) return s.pos - 1;
    }
  }
  // The stored position whose entry matches, or -1.
  template <class Same>
  int64_t find(uint64_t hash, Same&& same) const {
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const slot& s = slots_[i];
      if (s.pos == 0) return -1;
      if (s.tag == static_cast<uint32_t>(hash >> 32) && same(s.pos - 1)) return s.pos - 1;
    }
  }

 private:
  struct slot {
    uint32_t pos;  // position + 1; 0 is an empty slot
    uint32_t tag;  // high bits of the hash, so most mismatches never reach `same`
  };
  std::vector<slot> slots_;
  size_t mask_;
};
uint64_t hashText(std::string_view s);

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

  void reservePackages(size_t n) {
    reserveLarge(pkgs, n);
    reserveLarge(parents, n);
  }
};

// Appends a list gathered in a reused scratch list to dst, which is sized
// once (plus `spare` slots for what may still be added) rather than grown
// by doubling element by element.
template <class T>
void takeList(std::vector<T>& scratch, std::vector<T>& dst, size_t spare = 0) {
  dst.reserve(dst.size() + scratch.size() + spare);
  for (T& x : scratch) dst.push_back(std::move(x));
  scratch.clear();
}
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
