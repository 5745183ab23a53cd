#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>

#include "base/text.h"
#include "mirror/sbom/internal.h"

namespace tarnwick::sbom {

base::Error wrapErr(std::string_view kind, const base::Error& err) {
  return base::Errorf("sbom: {}: {}", kind, err);
}

// Upper-cases a to z and turns '_' into '-' after trimming, so "operating_system" becomes
// "OPERATING-SYSTEM". A text with neither lowercase letters nor '_' is interned as it is. Up to 64
// bytes are built on the stack, longer texts in a std::string.
std::string_view normalizePackageType(Arena& a, std::string_view t) {
  t = base::TrimSpace(t);
  auto normal = [](char c) { return c != '_' && !(c >= 'a' && c <= 'z'); };
  if (std::all_of(t.begin(), t.end(), normal)) return a.Intern(t);
  char buf[64];
  std::string out;
  char* p = t.size() <= sizeof buf ? buf : (out.resize(t.size()), out.data());
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    p[i] = c == '_' ? '-' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return a.Intern(std::string_view(p, t.size()));
}

// Drops every '-' and keeps the case, so "SHA-256" becomes "SHA256"; a name without '-' is
// interned unchanged.
std::string_view normalizeChecksumAlgorithm(Arena& a, std::string_view alg) {
  if (alg.find('-') == std::string_view::npos) return a.Intern(alg);
  char buf[64];
  std::string out;
  char* p = alg.size() <= sizeof buf ? buf : (out.resize(alg.size()), out.data());
  size_t n = 0;
  for (char c : alg) {
    if (c != '-') p[n++] = c;
  }
  return a.Intern(std::string_view(p, n));
}

// Only the first ": " splits, so "Tool: a: b" gives the kind "Tool" and the name "a: b".
std::pair<std::string_view, std::string_view> splitColon(std::string_view s) {
  size_t i = s.find(": ");
  if (i == std::string_view::npos) return {{}, s};
  return {s.substr(0, i), s.substr(i + 2)};
}

std::string_view trimDocument(std::string_view doc) {
  doc = base::TrimSpace(doc);
  // Trims a second time so that whitespace after a UTF-8 byte order mark goes too.
  if (doc.starts_with("\xEF\xBB\xBF")) doc = base::TrimSpace(doc.substr(3));
  return doc;
}

namespace {

// The package URLs of a package as a set: sorted, without repeats.
void purlSet(const Package& p, std::vector<std::string_view>& out) {
  out.clear();
  for (const ExternalRef& r : p.ExternalRefs) {
    if (r.Type == "purl" && !r.Locator.empty()) out.push_back(r.Locator);
  }
  // Zero or one URL is already a set, so sorting is skipped.
  if (out.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
}

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ULL + (h >> 29); }

}  // namespace

// Compacts in place: w counts the packages kept. A new identity moves down to slot w and is
// indexed there; a repeat overwrites the kept package at its slot. So [A, B, A2], with A2 equal to
// A, becomes [A2, B]: the last one's fields at the first one's position.
void dedupPackages(growList<Package>& pkgs) {
  // The identity is (name, version, ID, set of package URLs). Parts are
  // hashed one by one, so no text can pass for two parts.
  base::PositionIndex index(pkgs.size());
  std::vector<std::string_view> purls, other;
  size_t w = 0;
  for (size_t i = 0; i < pkgs.size(); ++i) {
    const Package& p = pkgs[i];
    purlSet(p, purls);
    uint64_t h = mix(mix(base::HashText(p.Name), base::HashText(p.Version)), base::HashText(p.ID));
    for (std::string_view u : purls) h = mix(h, base::HashText(u));
    h = mix(h, purls.size());
    // A hash match is confirmed by comparing the full identity, so two different packages whose
    // hashes collide are never merged. A negative result means no equal package was indexed and
    // position w now is.
    int64_t at = index.FindOrInsert(h, static_cast<uint32_t>(w), [&](uint32_t j) {
      const Package& q = pkgs[j];
      if (q.Name != p.Name || q.Version != p.Version || q.ID != p.ID) return false;
      purlSet(q, other);
      return other == purls;
    });
    if (at < 0) {
      if (w != i) pkgs[w] = pkgs[i];
      ++w;
    } else {
      pkgs[static_cast<size_t>(at)] = pkgs[i];
    }
  }
  pkgs.resize(w);
}

std::shared_ptr<Arena> newArena(size_t docBytes, const docOwner& owner) {
  auto a = std::make_shared<Arena>();
  // The arena holds the owner, so the document lives as long as any view the model keeps into it.
  if (owner) a->Hold(owner);
  // The text a model keeps is a part of its document's; a guess past it
  // costs only address space.
  a->Reserve(docBytes);
  return a;
}

std::span<const ExternalRef> takeRefs(Arena& a, std::vector<ExternalRef>& scratch, std::span<const ExternalRef> have) {
  if (!have.empty()) scratch.insert(scratch.begin(), have.begin(), have.end());
  std::span<const ExternalRef> out;
  // An empty combined list yields an empty span with no slot; finishCycloneDXComponent then copies
  // the purl into a list of its own.
  if (!scratch.empty()) out = a.CopyList(std::span<const ExternalRef>(scratch), 1);
  scratch.clear();
  return out;
}

// A supplier is typed "Organization" and an author "Person"; the declared licence repeats the
// concluded one. A purl goes first among the references: into the slot in front of the list,
// widening the span by one.
void finishCycloneDXComponent(Arena& a, Package& p, std::string_view purl) {
  if (!p.Supplier.empty()) p.SupplierType = "Organization";
  if (!p.Originator.empty()) p.OriginatorType = "Person";
  p.LicenseDeclared = p.LicenseConcluded;
  if (purl.empty()) return;
  const ExternalRef purlRef{"PACKAGE_MANAGER", "purl", purl};
  if (p.ExternalRefs.empty()) {
    p.ExternalRefs = a.CopyList(std::span<const ExternalRef>(&purlRef, 1));
    return;
  }
  // takeRefs left a free slot in front of every non-empty list.
  auto* slot = const_cast<ExternalRef*>(p.ExternalRefs.data()) - 1;
  *slot = purlRef;
  p.ExternalRefs = {slot, p.ExternalRefs.size() + 1};
}

SBOM normalizeCycloneDX(cdxBuilder&& b) {
  SBOM s;
  s.Type = "cyclonedx";
  s.SpecVersion = b.specVersion;
  Document& d = s.Document;
  d.ID = b.serialNumber;
  d.Type = "cyclonedx";
  d.SpecVersion = b.specVersion;
  // Without a metadata element the Document keeps no timestamp, name or supplier; a supplier's
  // name wins over a manufacturer's.
  if (b.hasMetadata) {
    d.Created = b.timestamp;
    if (b.hasMetaComponent) {
      d.Name = b.metaComponent.Name;
      d.Component.Type = b.metaComponent.Type;
      d.Component.Name = b.metaComponent.Name;
      d.Component.Version = b.metaComponent.Version;
    }
    if (b.supplierPresent) {
      d.Supplier = b.supplierName;
    } else if (b.manufacturePresent) {
      d.Supplier = b.manufactureName;
    }
  }
  // A component is referred to by its bom-ref, or by its name when it has none.
  auto ref = [&](size_t i) { return b.pkgs[i].ID.empty() ? b.pkgs[i].Name : b.pkgs[i].ID; };
  size_t edges = 0;
  for (int32_t parent : b.parents) edges += parent >= 0;
  Arena& a = *b.arena;
  // No component sits inside another, so the dependencies are moved over untouched.
  if (edges == 0) {
    // A flat component list: the dependencies are the whole graph.
    s.Relationships = b.deps.moveTo(a);
  } else {
    growList<Relationship> rels;
    rels.reserve(edges + b.deps.size());
    // Each nested component becomes a DEPENDS_ON edge from its parent, coming before the listed
    // dependencies; a parent with neither ID nor name gives no edge.
    for (size_t i = 0; i < b.pkgs.size(); ++i) {
      if (b.parents[i] < 0) continue;
      std::string_view from = ref(static_cast<size_t>(b.parents[i]));
      if (from.empty()) continue;
      rels.push_back(Relationship{from, {}, ref(i), {}, "DEPENDS_ON"});
    }
    for (const Relationship& r : b.deps) rels.push_back(r);
    s.Relationships = rels.moveTo(a);
  }
  // Runs after the edges, because b.parents holds positions from before compaction.
  dedupPackages(b.pkgs);
  s.Packages = b.pkgs.moveTo(a);
  s.Memory = std::move(b.arena);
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
  d.SpecVersion = b.spdxVersion;
  d.DataLicense = b.dataLicense;
  d.Namespace = b.documentNamespace;
  Arena& a = *b.arena;
  // Each "Organization: X" creator becomes the Document's supplier, the last one winning; all
  // other creators are kept split into kind and name.
  if (b.hasCreationInfo) {
    d.Created = b.created;
    std::vector<Creator> creators;
    for (std::string_view c : b.creators) {
      auto [kind, name] = splitColon(c);
      if (kind == "Organization") {
        d.Supplier = name;
      } else {
        creators.push_back(Creator{kind, name});
      }
    }
    d.Creators = a.CopyList(std::span<const Creator>(creators));
  }
  for (Package& p : b.pkgs) {
    // "Organization: Acme" becomes the type "Organization" and the name "Acme"; a text without ":
    // " gets an empty type.
    if (!p.Supplier.empty()) std::tie(p.SupplierType, p.Supplier) = splitColon(p.Supplier);
    if (!p.Originator.empty()) std::tie(p.OriginatorType, p.Originator) = splitColon(p.Originator);
  }
  if (!b.rels.empty()) {
    // Position 0 is the document, position i + 1 package i; a later entry
    // with the same identifier replaces an earlier one. Identifiers and
    // names are copied out as views side by side, so a lookup reads two
    // small arrays rather than a package scattered in the package list.
    growList<std::string_view> ids, names;
    ids.reserve(b.pkgs.size() + 1);
    names.reserve(b.pkgs.size() + 1);
    ids.push_back(b.spdxID);
    names.push_back(b.name);
    for (const Package& p : b.pkgs) {
      ids.push_back(p.ID);
      names.push_back(p.Name);
    }
    base::PositionIndex index(ids.size());
    for (uint32_t j = 0; j < ids.size(); ++j) {
      std::string_view id = ids[j];
      int64_t at = index.FindOrInsert(base::HashText(id), j, [&](uint32_t k) { return ids[k] == id; });
      // A repeated identifier passes its name back to the first position that holds it, so a
      // lookup yields the name of the last entry carrying that identifier.
      if (at >= 0) names[static_cast<size_t>(at)] = names[j];
    }
    auto lookup = [&](std::string_view id) {
      int64_t at = index.Find(base::HashText(id), [&](uint32_t k) { return ids[k] == id; });
      // An identifier naming neither the document nor any package resolves to an empty name.
      return at < 0 ? std::string_view() : names[static_cast<size_t>(at)];
    };
    for (Relationship& r : b.rels) {
      r.Source = lookup(r.SourceID);
      r.Target = lookup(r.TargetID);
    }
  }
  s.Relationships = b.rels.moveTo(a);
  dedupPackages(b.pkgs);
  s.Packages = b.pkgs.moveTo(a);
  s.Memory = std::move(b.arena);
  return s;
}

}  // namespace tarnwick::sbom
