#pragma once
// Which known vulnerabilities concern a package, or one version of it: the
// ecosystem and name become a package URL, a vulnerability database (the
// OSV API unless another source is given) is asked, and every record is
// summed up with its severity, CVSS score, fixing version and references.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "enrichment/vulns/vulnerability.h"

namespace tarnwick::enrichment {

// A package named in a way the vulnerability database cannot be asked
// about; the JSON API answers it with 400.
inline const base::Error ErrUnsupportedPackageIdentity =
    base::Error::New("package identity is not supported for vulnerability lookups");

struct VulnInfo {
  std::string ID;
  std::string Summary;
  std::string Details;
  std::string Severity;   // "critical", "high", "medium", "low", "none" or "unknown"
  double CVSSScore = 0;   // of the first CVSS entry that parses; 0 without one
  std::string CVSSVersion;  // "2.0", "3.0", "3.1", "4.0", or empty
  std::string CVSSVector;
  std::string FixedVersion;  // the version that fixes it for the query
  std::vector<std::string> References;
  std::vector<std::string> Aliases;
  std::string Source;  // the name of the database that answered
};

struct vulnerabilityOptions {
  std::shared_ptr<vulns::Source> source;
  std::string userAgent = "enrichment";
};
using VulnerabilityOption = std::function<void(vulnerabilityOptions&)>;
VulnerabilityOption WithVulnerabilitySource(std::shared_ptr<vulns::Source> source);
VulnerabilityOption WithVulnerabilityUserAgent(std::string userAgent);

class VulnerabilityClient {
 public:
  // version may be empty: then every known record of the package.
  base::Result<std::vector<VulnInfo>> Check(const base::Context& ctx, std::string_view ecosystem,
                                            std::string_view name, std::string_view version) const;

 private:
  friend VulnerabilityClient NewVulnerabilityClient(std::initializer_list<VulnerabilityOption>);
  std::shared_ptr<vulns::Source> source_;
};

VulnerabilityClient NewVulnerabilityClient(std::initializer_list<VulnerabilityOption> opts = {});

namespace detail {
// The package URL a lookup asks about, or why none can be formed.
base::Result<purl::PURL> vulnerabilityPURL(std::string_view ecosystem, std::string_view name,
                                           std::string_view version);
// The summaries of records answered for p by a source of this name.
std::vector<VulnInfo> convertVulnerabilities(const std::vector<vulns::Vulnerability>& records, const purl::PURL& p,
                                             std::string_view sourceName);
}  // namespace detail

}  // namespace tarnwick::enrichment
