#include <algorithm>
#include <unordered_map>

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

namespace {

void appendPart(std::string& key, std::string_view part) {
  uint32_t n = static_cast<uint32_t>(part.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(part);
}

// The identity a package is de-duplicated under; each part is length-prefixed
// so no text can pass for two parts.
std::string packageKey(const Package& p) {
  std::string key;
  appendPart(key, p.Name);
  appendPart(key, p.Version);
  appendPart(key, p.ID);
  std::vector<std::string_view> purls;
  for (const ExternalRef& r : p.ExternalRefs) {
    if (r.Type == "purl" && !r.Locator.empty()) purls.push_back(r.Locator);
  }
  if (purls.size() > 1) {
    std::sort(purls.begin(), purls.end());
    purls.erase(std::unique(purls.begin(), purls.end()), purls.end());
  }
  for (std::string_view u : purls) appendPart(key, u);
  return key;
}

}  // namespace

void dedupPackages(std::vector<Package>& pkgs) {
  std::unordered_map<std::string, size_t> index;
  index.reserve(pkgs.size());
  size_t w = 0;
  for (size_t i = 0; i < pkgs.size(); ++i) {
    auto [it, fresh] = index.try_emplace(packageKey(pkgs[i]), w);
    if (fresh) {
      if (w != i) pkgs[w] = std::move(pkgs[i]);
      ++w;
    } else {
      pkgs[it->second] = std::move(pkgs[i]);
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
  s.Relationships.reserve(edges + b.deps.size());
  for (size_t i = 0; i < b.pkgs.size(); ++i) {
    if (b.parents[i] < 0) continue;
    const std::string& from = ref(static_cast<size_t>(b.parents[i]));
    if (from.empty()) continue;
    s.Relationships.push_back(Relationship{from, {}, ref(i), {}, "DEPENDS_ON"});
  }
  for (Relationship& r : b.deps) s.Relationships.push_back(std::move(r));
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
    std::unordered_map<std::string_view, std::string_view> names;
    names.reserve(b.pkgs.size() + 1);
    names[b.spdxID] = b.name;
    for (const Package& p : b.pkgs) names[p.ID] = p.Name;
    auto lookup = [&](const std::string& id) {
      auto it = names.find(id);
      return it == names.end() ? std::string() : std::string(it->second);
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
