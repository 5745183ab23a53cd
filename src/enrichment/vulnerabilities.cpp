/*
 * Answers "which known vulnerabilities affect this package (version)". Trimmed ecosystem, name and
 * version are turned into a package URL, the configured source (an OSV client by default) is
 * queried, and each returned record is converted into a VulnInfo. The fixed version for a specific
 * version comes from walking the matching affected entry's range events. Without a version, the
 * record's own FixedVersion is used. Options are closures applied in order to a
 * vulnerabilityOptions before the client is built.
 */
#include "enrichment/vulnerabilities.h"

#include <fmt/format.h>

#include "base/text.h"
#include "enrichment/osv/osv.h"
#include "identity/purl/ecosystem.h"
#include "identity/purl/types.h"
#include "identity/vers/version.h"

namespace tarnwick::enrichment {

namespace {

bool isSupportedVulnerabilityEcosystem(std::string_view ecosystem) {
  // Accepted either when the ecosystem maps to a known package URL type or when its normalised
  // form is in the normalised supported list, which is built once.
  if (purl::IsKnownType(purl::EcosystemToPURLType(ecosystem))) return true;
  static const std::vector<std::string> supported = [] {
    std::vector<std::string> out;
    for (const std::string& e : purl::SupportedEcosystems()) out.push_back(purl::NormalizeEcosystem(e));
    return out;
  }();
  const std::string n = purl::NormalizeEcosystem(ecosystem);
  for (const std::string& s : supported) {
    if (s == n) return true;
  }
  return false;
}

// The range's fixed version for a queried version: unlike the containment
// test of a record, a later introduction replaces what earlier events said.
std::string fixedVersionForRange(const vulns::Range& r, std::string_view version) {
  // Other range types, such as git commits, yield no fixed version.
  if (r.Type != "SEMVER" && r.Type != "ECOSYSTEM") return {};
  bool affected = false;
  for (const vulns::Event& e : r.Events) {
    // "0" means affected from the start. For events introduced 1.0, fixed 1.5, introduced 2.0 and
    // fixed 2.3, version 2.1 passes 1.0, is cleared at 1.5, is affected again at 2.0 and returns
    // "2.3".
    if (!e.Introduced.empty()) affected = e.Introduced == "0" || vers::CompareVersions(version, e.Introduced) >= 0;
    if (affected && !e.Fixed.empty()) {
      if (vers::CompareVersions(version, e.Fixed) < 0) return e.Fixed;
      affected = false;
    }
    // Past the last affected version the queried version is no longer affected, but no fixed
    // version comes from this event.
    if (affected && !e.LastAffected.empty() && vers::CompareVersions(version, e.LastAffected) > 0) affected = false;
  }
  return {};
}

bool matchesAffectedEcosystem(std::string_view ecosystem, const std::string& type) {
  const std::string reverse = purl::PURLTypeToEcosystem(type);
  const std::string candidates[] = {type, reverse, purl::EcosystemToOSV(type), purl::EcosystemToOSV(reverse)};
  const std::string normalized = purl::NormalizeEcosystem(ecosystem);
  for (const std::string& c : candidates) {
    if (base::EqualFoldASCII(ecosystem, c) || normalized == purl::NormalizeEcosystem(c)) return true;
  }
  return false;
}

bool matchesAffectedPackageName(std::string_view name, const purl::PURL& p) {
  if (name == p.FullName()) return true;
  // apk and alpm records may name the package without its namespace.
  return (p.Type == "apk" || p.Type == "alpm") && name == p.Name;
}

bool matchesAffectedPackage(const vulns::Affected& a, const purl::PURL& p) {
  if (!a.Package.PURL.empty()) {
    // A parsable package URL on the record decides the match alone. If it fails to parse, the name
    // and ecosystem test applies instead.
    if (auto own = purl::Parse(a.Package.PURL)) return own->Type == p.Type && own->FullName() == p.FullName();
  }
  return matchesAffectedPackageName(a.Package.Name, p) && matchesAffectedEcosystem(a.Package.Ecosystem, p.Type);
}

std::string fixedVersionForQuery(const vulns::Vulnerability& v, const purl::PURL& p) {
  // Without a version, the answer is the record's fixed version for the package as a whole.
  if (p.Version.empty()) return v.FixedVersion(p.Type, p.FullName());
  for (const vulns::Affected& a : v.Affected) {
    if (!matchesAffectedPackage(a, p)) continue;
    for (const vulns::Range& r : a.Ranges) {
      // The first range that yields a fixed version wins.
      if (std::string fixed = fixedVersionForRange(r, p.Version); !fixed.empty()) return fixed;
    }
  }
  return {};
}

}  // namespace

namespace detail {

base::Result<purl::PURL> vulnerabilityPURL(std::string_view ecosystemIn, std::string_view nameIn,
                                           std::string_view versionIn) {
  const std::string_view ecosystem = base::TrimSpace(ecosystemIn);
  const std::string_view name = base::TrimSpace(nameIn);
  const std::string_view version = base::TrimSpace(versionIn);
  const std::string type = purl::EcosystemToPURLType(ecosystem);
  // The error quotes the untrimmed input.
  if (type.empty() || !isSupportedVulnerabilityEcosystem(ecosystem)) {
    return base::Failf("unsupported ecosystem: {}", base::Quote(ecosystemIn));
  }
  if (name.empty()) return base::Fail("package name is required");
  auto p = purl::MakePURL(ecosystem, name, version);
  if (!p) return base::Fail(base::Errorf("{}: {} package {}", ErrUnsupportedPackageIdentity, type, base::Quote(name)));
  if (p->Type == "swift") {
    std::string_view ns = p->Namespace;
    ns = ns.substr(0, ns.find('/'));
    // The first namespace segment must contain a dot: "github.com/owner" passes, "owner" fails.
    if (ns.find('.') == std::string_view::npos) {
      return base::Fail(base::Errorf("{}: Swift registry package {} requires source repository coordinates",
                                     ErrUnsupportedPackageIdentity, base::Quote(name)));
    }
  }
  return std::move(*p);
}

std::vector<VulnInfo> convertVulnerabilities(const std::vector<vulns::Vulnerability>& records, const purl::PURL& p,
                                             std::string_view sourceName) {
  std::vector<VulnInfo> out;
  out.reserve(records.size());
  for (const vulns::Vulnerability& v : records) {
    VulnInfo info;
    info.ID = v.ID;
    info.Summary = v.Summary;
    info.Details = v.Details;
    info.Aliases = v.Aliases;
    info.Severity = v.SeverityLevel();
    if (auto c = v.CVSS()) {
      info.CVSSScore = c->Score;
      info.CVSSVersion = c->Version;
      info.CVSSVector = c->Vector;
    }
    for (const vulns::Reference& r : v.References) {
      // References without a URL are dropped. Output keeps the order of records.
      if (!r.URL.empty()) info.References.push_back(r.URL);
    }
    info.FixedVersion = fixedVersionForQuery(v, p);
    info.Source = std::string(sourceName);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace detail

VulnerabilityOption WithVulnerabilitySource(std::shared_ptr<vulns::Source> source) {
  // Options run in list order, so a later option overrides an earlier one.
  return [s = std::move(source)](vulnerabilityOptions& o) { o.source = s; };
}

VulnerabilityOption WithVulnerabilityUserAgent(std::string userAgent) {
  return [ua = std::move(userAgent)](vulnerabilityOptions& o) { o.userAgent = ua; };
}

VulnerabilityClient NewVulnerabilityClient(std::initializer_list<VulnerabilityOption> opts) {
  vulnerabilityOptions o;
  for (const VulnerabilityOption& opt : opts) opt(o);
  VulnerabilityClient c;
  // The user agent applies only to the default OSV client, not to a supplied source.
  c.source_ = o.source ? o.source : osv::New({osv::WithUserAgent(o.userAgent)});
  return c;
}

base::Result<std::vector<VulnInfo>> VulnerabilityClient::Check(const base::Context& ctx, std::string_view ecosystem,
                                                               std::string_view name, std::string_view version) const {
  auto p = detail::vulnerabilityPURL(ecosystem, name, version);
  // Errors from forming the package URL and from the query are passed through unchanged.
  if (!p) return base::Fail(p.error());
  auto records = source_->Query(ctx, *p);
  if (!records) return base::Fail(records.error());
  return detail::convertVulnerabilities(*records, *p, source_->Name());
}

}  // namespace tarnwick::enrichment
