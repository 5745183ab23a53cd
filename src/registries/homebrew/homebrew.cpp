/*
 * Reads Homebrew formulae from the formulae site's JSON document of one formula, fetched by name
 * through get, which leaves the version out of the path, so every version sees the same document.
 * The package, its single stable version and its dependencies all come from that one document,
 * each checked for wrong-kind fields only after all reads. Maintainers are always empty and need
 * no request. The URLs builder points both the registry and documentation links at the formula
 * page and gives no download link.
 */
#include "registries/homebrew/homebrew.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::homebrew {

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view) const {
  return fmt::format("{}/formula/{}", baseURL_, name);
}

std::string URLs::Download(std::string_view, std::string_view) const { return {}; }

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  return Registry(name, version);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return core::FormatPURL("brew", name, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

// Only the name fills the path; the version goes to GetDocument's other arguments and does not
// change which document is fetched.
base::Status Registry::get(const base::Context& ctx, std::string_view name, std::string_view version,
                           boost::json::value& dst) const {
  // "@" is plain in a path, so versioned formulae ("openssl@3") keep their names.
  return core::GetDocument(*client_, ctx, "{}/api/formula/{}.json", baseURL_, {name}, kEcosystem, name, version, dst);
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields f = doc.Root();
  // Deprecation takes precedence over disabled; a formula that is neither gets an empty status.
  std::string_view status = f.Bool("deprecated") ? "deprecated" : f.Bool("disabled") ? "disabled" : "";
  core::Package p;
  p.Name = f.Text("name");
  p.Description = f.Text("desc");
  p.Homepage = f.Text("homepage");
  p.Licenses = f.Text("license");
  // The repository is whatever CanonicalURL makes of the homepage, since the document has no
  // separate repository field.
  p.Repository = urlparser::CanonicalURL(p.Homepage);
  p.Metadata["tap"] = f.Text("tap");
  p.Metadata["full_name"] = f.Text("full_name");
  p.Metadata["status"] = status;
  p.Metadata["deprecation_reason"] = f.Text("deprecation_reason");
  if (!doc.Ok()) return base::Fail(doc.Err());
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields f = doc.Root();
  core::Fields versions = f.Object("versions");
  std::vector<core::Version> out;
  // A formula without a stable version yields an empty list, not an error, unless the document
  // failed.
  if (std::string stable = versions.Text("stable"); !stable.empty()) {
    core::Version v;
    v.Number = std::move(stable);
    v.Licenses = f.Text("license");
    // The checksum is the stable download's, under urls.stable.
    if (std::string sum = f.Object("urls").Object("stable").Text("checksum"); !sum.empty()) v.Integrity = "sha256-" + sum;
    // Only deprecation marks the version; a disabled formula shows in the
    // package's status.
    if (f.Bool("deprecated")) v.Status = core::VersionStatus::Deprecated;
    v.Metadata["bottle"] = versions.Bool("bottle");
    out.push_back(std::move(v));
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  boost::json::value body;
  if (auto st = get(ctx, name, version, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields f = doc.Root();
  std::vector<core::Dependency> out;
  // Each list gives its names one scope; only entries from "optional_dependencies" are marked
  // optional.
  for (auto [key, scope] : {std::pair{"dependencies", core::Scope::Runtime},
                            std::pair{"build_dependencies", core::Scope::Build},
                            std::pair{"test_dependencies", core::Scope::Test},
                            std::pair{"optional_dependencies", core::Scope::Optional}}) {
    for (std::string& dep : f.Texts(key)) {
      out.push_back({std::move(dep), {}, std::string(scope), scope == core::Scope::Optional});
    }
  }
  // A stable sort keeps the list order among equal names, so a formula in both "dependencies" and
  // "build_dependencies" gives its runtime entry before its build entry.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

// Both arguments are unused.
base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context&, std::string_view) const {
  return std::vector<core::Maintainer>{};
}

core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::homebrew
