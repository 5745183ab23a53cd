/*
 * Turns package URLs into the items a mirror run yields. mirrorTarget maps a URL to an ecosystem,
 * a name and the qualifiers kept. PURLSource::Enumerate yields URLs that need no version lookup
 * directly and asks the version lister about the rest: for every version, or with Latest only the
 * newest. SBOMSource parses a bill of materials, gathers its package URLs and hands them to a
 * PURLSource set up with the same lister, Latest and Platforms.
 */
#include "mirror/sources.h"

#include <fmt/format.h>

#include "base/text.h"
#include "identity/purl/ecosystem.h"
#include "mirror/sbom/sbom.h"
#include "mirror/versions.h"
#include "registries/core/lookup.h"

namespace tarnwick::mirror {
namespace {

// The qualifiers a file route chooses a file by; only non-empty ones are kept.
const std::vector<std::string_view>* fileQualifiers(std::string_view ecosystem) {
  // Static lists, so the returned pointer stays valid for the program's life; nullptr means the
  // ecosystem has no file qualifiers.
  static const std::vector<std::string_view> pypi{"file_name"};
  static const std::vector<std::string_view> conda{"subdir", "build", "type"};
  if (ecosystem == "pypi") return &pypi;
  if (ecosystem == "conda") return &conda;
  return nullptr;
}

// When a key repeats in the URL, its last value wins.
std::map<std::string, std::string> qualifierMap(const purl::PURL& p) {
  std::map<std::string, std::string> out;
  for (const purl::Qualifier& q : p.Qualifiers) out.insert_or_assign(q.Key, q.Value);
  return out;
}

bool carriesPlatforms(std::string_view ecosystem) {
  return isImageEcosystem(ecosystem) || ecosystem == "brew";
}

}  // namespace

mirrorTargetResult mirrorTarget(const purl::PURL& p) {
  mirrorTargetResult out;
  // gem and composer keep their type as ecosystem: the proxy serves them
  // under those names, not under the package-URL module's long words.
  if (p.Type == "gem" || p.Type == "composer") {
    out.ecosystem = p.Type;
  } else {
    out.ecosystem = purl::PURLTypeToEcosystem(p.Type);
  }
  std::map<std::string, std::string> all = qualifierMap(p);
  // The namespace comes first, then the conda channel. For example,
  // pkg:conda/numpy?channel=conda-forge gives "conda-forge/numpy".
  if (!p.Namespace.empty()) {
    out.name = p.Namespace + "/" + p.Name;
  } else if (out.ecosystem == "conda" && !all["channel"].empty()) {
    out.name = all["channel"] + "/" + p.Name;
  } else {
    out.name = p.Name;
  }
  // Only the listed qualifiers with non-empty values are kept, and qualifiers stays unset when
  // none are left. For example, pypi with file_name=x.whl gives {file_name: x.whl}.
  if (const auto* keys = fileQualifiers(out.ecosystem)) {
    std::map<std::string, std::string> kept;
    for (std::string_view k : *keys) {
      auto it = all.find(std::string(k));
      if (it != all.end() && !it->second.empty()) kept.insert(*it);
    }
    if (!kept.empty()) out.qualifiers = std::move(kept);
  } else if (out.ecosystem == "julia") {
    // julia gets a uuid qualifier even when the URL has none, with an empty value in that case.
    out.qualifiers = std::map<std::string, std::string>{{"uuid", all["uuid"]}};
  }
  return out;
}

base::Result<std::vector<std::string>> PURLSource::listVersions(const base::Context& ctx, const VersionLister& lister,
                                                                std::string_view ecosystem,
                                                                std::string_view name) const {
  // When the lister can report the newest version itself, that version is used, and an empty
  // answer means no versions. Otherwise every listed version is ranked by SelectLatestVersion
  // under the ecosystem's package-URL type.
  if (!Latest) return lister.ListVersions(ctx, ecosystem, name);
  if (const auto* latest = dynamic_cast<const LatestFinder*>(&lister)) {
    auto v = latest->LatestVersion(ctx, ecosystem, name);
    if (!v) return base::Fail(v.error());
    if (v->empty()) return std::vector<std::string>{};
    return std::vector<std::string>{std::move(*v)};
  }
  auto all = lister.ListVersions(ctx, ecosystem, name);
  if (!all) return base::Fail(all.error());
  std::vector<core::Version> versions;
  versions.reserve(all->size());
  for (std::string& n : *all) versions.push_back(core::Version{.Number = std::move(n)});
  auto best = core::SelectLatestVersion(versions, purl::EcosystemToPURLType(ecosystem), "");
  if (!best) return std::vector<std::string>{};
  return std::vector<std::string>{best->Number};
}

base::Status PURLSource::Enumerate(const base::Context& ctx, const Yield& yield) {
  // Without a configured lister, a fresh RegistryVersions is made for each Enumerate call.
  std::shared_ptr<VersionLister> lister = Versions;
  if (!lister) lister = std::make_shared<RegistryVersions>();
  for (const std::string& text : PURLs) {
    auto p = purl::Parse(text);
    // The first URL that fails to parse ends the run; items yielded before it stay yielded.
    if (!p) return base::Failf("parsing PURL {}: {}", base::Quote(text), p.error());
    mirrorTargetResult target = mirrorTarget(*p);
    const bool image = isImageEcosystem(target.ecosystem);
    // No lookup is made for a URL with a version, for an image, or for a conda package without a
    // channel (no slash in the name). For example, pkg:conda/numpy is yielded with an empty
    // version.
    if (!p->Version.empty() || image ||
        (target.ecosystem == "conda" && target.name.find('/') == std::string::npos)) {
      PackageVersion item{target.ecosystem, target.name, p->Version, target.qualifiers, {}};
      // Images carry every qualifier of the URL, not only the file qualifiers.
      if (image) item.Qualifiers = qualifierMap(*p);
      if (carriesPlatforms(target.ecosystem)) item.Platforms = Platforms;
      if (auto st = yield(std::move(item)); !st) return st;
      continue;
    }
    auto versions = listVersions(ctx, *lister, target.ecosystem, target.name);
    if (!versions) {
      return base::Failf("fetching versions for {}/{}: {}", target.ecosystem, target.name, versions.error());
    }
    for (std::string& v : *versions) {
      PackageVersion item{target.ecosystem, target.name, std::move(v), target.qualifiers, {}};
      // Images never reach this loop, so only brew items from listed versions get platforms.
      if (target.ecosystem == "brew") item.Platforms = Platforms;
      if (auto st = yield(std::move(item)); !st) return st;
    }
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> SBOMSource::extractPURLs() const {
  // Parsing through a view makes the SBOM copy what it keeps, leaving Data untouched for later
  // calls.
  auto doc = sbom::Parse(std::string_view(Data));
  if (!doc) return base::Fail(doc.error());
  std::vector<std::string> out;
  for (const sbom::Package& pkg : doc->Packages) {
    for (const sbom::ExternalRef& ref : pkg.ExternalRefs) {
      if (ref.Type != "purl" || ref.Locator.empty()) continue;
      if (pkg.Version.empty()) {
        out.emplace_back(ref.Locator);
        continue;
      }
      auto p = purl::Parse(ref.Locator);
      if (!p) return base::Failf("parsing PURL {}: {}", base::Quote(ref.Locator), p.error());
      if (!p->Version.empty()) {
        out.emplace_back(ref.Locator);
        continue;
      }
      out.push_back(p->WithVersion(pkg.Version).ToString());
    }
  }
  // A bill of materials with no package URLs is an error rather than a run with nothing to do.
  if (out.empty()) return base::Fail("SBOM contains no package URLs");
  return out;
}

base::Status SBOMSource::Enumerate(const base::Context& ctx, const Yield& yield) {
  auto purls = extractPURLs();
  if (!purls) {
    if (!Name.empty()) return base::Failf("parsing SBOM {}: {}", Name, purls.error());
    return base::Failf("parsing SBOM: {}", purls.error());
  }
  PURLSource inner;
  inner.PURLs = std::move(*purls);
  inner.Versions = Versions;
  inner.Latest = Latest;
  inner.Platforms = Platforms;
  return inner.Enumerate(ctx, yield);
}

}  // namespace tarnwick::mirror
