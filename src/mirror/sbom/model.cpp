#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <functional>

#include "base/text.h"
#include "mirror/sbom/internal.h"

namespace tarnwick::sbom {

base::Error wrapErr(std::string_view kind, const base::Error& err) {
  return base::Errorf("sbom: {}: {}", kind, err);
}

std::string normalizePackageType(std::string_view t) {
  std::string out(base::TrimSpace(t));
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return base::ToUpperASCII(out);
}

std::string normalizeChecksumAlgorithm(std::string_view alg) {
  std::string out;
  out.reserve(alg.size());
  for (char c : alg) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

std::pair<std::string_view, std::string_view> splitColon(std::string_view s) {
  size_t i = s.find(": ");
  if (i == std::string_view::npos) return {{}, s};
  return {s.substr(0, i), s.substr(i + 2)};
}

std::string_view trimDocument(std::string_view doc) {
  doc = base::TrimSpace(doc);
  if (doc.starts_with("\xEF\xBB\xBF")) doc = base::TrimSpace(doc.substr(3));
  return doc;
}

size_t capacityHint(std::string_view doc, std::string_view marker) {
  // No package takes fewer bytes than this in any form worth reading, so
  // the reservation stays within a few times the document.
  constexpr size_t kMinPackageBytes = 128;
  const size_t cap = doc.size() / kMinPackageBytes + 1;
  size_t n = 0;
  const char* p = doc.data();
  const char* end = p + doc.size();
  while (n < cap) {
    const void* at = memmem(p, static_cast<size_t>(end - p), marker.data(), marker.size());
    if (!at) break;
    ++n;
    p = static_cast<const char*>(at) + marker.size();
  }
  return n;
}

void adviseHugePages(void* p, size_t bytes) {
  constexpr uintptr_t kHuge = 2 << 20, kPage = 4 << 10;
  if (bytes < kHuge) return;
  // Only whole pages inside the range: the memory around it may belong to
  // someone else's allocation, and the advice only changes how pages are
  // backed, never what they hold.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (end - begin < kHuge) return;
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

positionIndex::positionIndex(size_t entries) {
  size_t n = 16;
  while (n < entries * 2) n <<= 1;
  slots_.reserve(n);
  adviseHugePages(slots_.data(), n * sizeof(slot));
  slots_.assign(n, slot{0, 0});
  mask_ = n - 1;
}

uint64_t hashText(std::string_view s) {
  // std::hash mixes well enough for open addressing; the multiply spreads
  // its bits over the tag half too.
  return static_cast<uint64_t>(std::hash<std::string_view>{}(s)) * 0x9E3779B97F4A7C15ULL;
}

namespace {

// The package URLs of a package as a set: sorted, without repeats.
void purlSet(const Package& p, std::vector<std::string_view>& out) {
  out.clear();
  for (const ExternalRef& r : p.ExternalRefs) {
    if (r.Type == "purl" && !r.Locator.empty()) out.push_back(r.Locator);
  }
  if (out.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
}

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ULL + (h >> 29); }

}  // namespace

void dedupPackages(std::vector<Package>& pkgs) {
  // The identity is (name, version, ID, set of package URLs). Parts are
  // hashed one by one, so no text can pass for two parts.
  positionIndex index(pkgs.size());
  std::vector<std::string_view> purls, other;
  size_t w = 0;
  for (size_t i = 0; i < pkgs.size(); ++i) {
    const Package& p = pkgs[i];
    purlSet(p, purls);
    uint64_t h = mix(mix(hashText(p.Name), hashText(p.Version)), hashText(p.ID));
    for (std::string_view u : purls) h = mix(h, hashText(u));
    h = mix(h, purls.size());
    int64_t at = index.findOrInsert(h, static_cast<uint32_t>(w), [&](uint32_t j) {
      const Package& q = pkgs[j];
      if (q.Name != p.Name || q.Version != p.Version || q.ID != p.ID) return false;
      purlSet(q, other);
      return other == purls;
    });
    if (at < 0) {
      if (w != i) pkgs[w] = std::move(pkgs[i]);
      ++w;
    } else {
      pkgs[static_cast<size_t>(at)] = std::move(pkgs[i]);
    }
  }
  pkgs.resize(w);
}

void finishCycloneDXComponent(Package& p, std::string&& purl) {
  p.Type = normalizePackageType(p.Type);
  if (!p.Supplier.empty()) p.SupplierType = "Organization";
  if (!p.Originator.empty()) p.OriginatorType = "Person";
  p.LicenseDeclared = p.LicenseConcluded;
  if (!purl.empty()) p.ExternalRefs.insert(p.ExternalRefs.begin(), ExternalRef{"PACKAGE_MANAGER", "purl", std::move(purl)});
}

SBOM normalizeCycloneDX(cdxBuilder&& b) {
  SBOM s;
  s.Type = "cyclonedx";
  s.SpecVersion = b.specVersion;
  Document& d = s.Document;
  d.ID = std::move(b.serialNumber);
  d.Type = "cyclonedx";
  d.SpecVersion = std::move(b.specVersion);
  if (b.hasMetadata) {
    d.Created = std::move(b.timestamp);
    if (b.hasMetaComponent) {
      d.Name = b.metaComponent.Name;
      d.Component.Type = std::move(b.metaComponent.Type);
      d.Component.Name = std::move(b.metaComponent.Name);
      d.Component.Version = std::move(b.metaComponent.Version);
    }
    if (b.supplierPresent) {
      d.Supplier = std::move(b.supplierName);
    } else if (b.manufacturePresent) {
      d.Supplier = std::move(b.manufactureName);
    }
  }
  auto ref = [&](size_t i) -> const std::string& { return b.pkgs[i].ID.empty() ? b.pkgs[i].Name : b.pkgs[i].ID; };
  size_t edges = 0;
  for (int32_t parent : b.parents) edges += parent >= 0;
  if (edges == 0) {
    // A flat component list: the dependencies are the whole graph, and
    // moving their list whole spares a copy of every edge.
    s.Relationships = std::move(b.deps);
  } else {
    reserveLarge(s.Relationships, edges + b.deps.size());
    for (size_t i = 0; i < b.pkgs.size(); ++i) {
      if (b.parents[i] < 0) continue;
      const std::string& from = ref(static_cast<size_t>(b.parents[i]));
      if (from.empty()) continue;
      s.Relationships.push_back(Relationship{from, {}, ref(i), {}, "DEPENDS_ON"});
    }
    for (Relationship& r : b.deps) s.Relationships.push_back(std::move(r));
  }
  dedupPackages(b.pkgs);
  s.Packages = std::move(b.pkgs);
  return s;
}

SBOM normalizeSPDX(spdxBuilder&& b) {
  SBOM s;
  s.Type = "spdx";
  s.SpecVersion = b.spdxVersion;
  Document& d = s.Document;
  d.Name = b.name;
  d.ID = b.spdxID;
  d.Type = "spdx";
  d.SpecVersion = std::move(b.spdxVersion);
  d.DataLicense = std::move(b.dataLicense);
  d.Namespace = std::move(b.documentNamespace);
  if (b.hasCreationInfo) {
    d.Created = std::move(b.created);
    for (const std::string& c : b.creators) {
      auto [kind, name] = splitColon(c);
      if (kind == "Organization") {
        d.Supplier = name;
      } else {
        d.Creators.push_back(Creator{std::string(kind), std::string(name)});
      }
    }
  }
  for (Package& p : b.pkgs) {
    p.Type = normalizePackageType(p.Type);
    if (!p.Supplier.empty()) {
      auto [kind, name] = splitColon(p.Supplier);
      p.SupplierType = kind;
      p.Supplier = std::string(name);
    }
    if (!p.Originator.empty()) {
      auto [kind, name] = splitColon(p.Originator);
      p.OriginatorType = kind;
      p.Originator = std::string(name);
    }
  }
  if (!b.rels.empty()) {
    // Position 0 is the document, position i + 1 package i; a later entry
    // with the same identifier replaces an earlier one. Identifiers and
    // names are copied out as views side by side, so a lookup reads two
    // small arrays rather than a package scattered in the package list.
    std::vector<std::string_view> ids, names;
    ids.reserve(b.pkgs.size() + 1);
    names.reserve(b.pkgs.size() + 1);
    ids.push_back(b.spdxID);
    names.push_back(b.name);
    for (const Package& p : b.pkgs) {
      ids.push_back(p.ID);
      names.push_back(p.Name);
    }
    positionIndex index(ids.size());
    for (uint32_t j = 0; j < ids.size(); ++j) {
      std::string_view id = ids[j];
      int64_t at = index.findOrInsert(hashText(id), j, [&](uint32_t k) { return ids[k] == id; });
      if (at >= 0) names[static_cast<size_t>(at)] = names[j];
    }
    auto lookup = [&](const std::string& id) {
      int64_t at = index.find(hashText(id), [&](uint32_t k) { return ids[k] == id; });
      return at < 0 ? std::string() : std::string(names[static_cast<size_t>(at)]);
    };
    for (Relationship& r : b.rels) {
      r.Source = lookup(r.SourceID);
      r.Target = lookup(r.TargetID);
    }
  }
  s.Relationships = std::move(b.rels);
  dedupPackages(b.pkgs);
  s.Packages = std::move(b.pkgs);
  return s;
}

}  // namespace tarnwick::sbom
