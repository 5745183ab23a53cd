/*
 * Serves every operation from the pod document of the CocoaPods trunk API. get escapes the name,
 * fetches the document and hands it to decodePod, which turns it whole into versions, each with
 * its time and specification, and into owners. FetchPackage describes the pod through
 * describingSpec. FetchVersions, FetchDependencies and FetchMaintainers read the versions or
 * owners of the same decoded pod, so each operation costs one request. The URL builders need no
 * base URL: pages go to fixed public sites, and no download link is offered.
 */
#include "registries/cocoapods/cocoapods.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/time.h"
#include "registries/core/document.h"
#include "registries/core/extract.h"

namespace tarnwick::cocoapods {

namespace json = boost::json;

namespace {
// Pod pages are on this site whatever API base URL the registry uses.
constexpr std::string_view kWebSite = "https://cocoapods.org";
constexpr std::string_view kDocsSite = "https://cocoadocs.org";
}  // namespace

// The parts of a version that the operations read.
struct podSpec {
  std::string name, summary, description, homepage;
  // Kept as raw JSON so that core::ExtractLicense decides how to read whatever form the
  // specification uses.
  json::value license;
  // dependencies maps each dependency name to a requirement that formatRequirement turns into
  // text.
  json::object source, dependencies;
};

struct podVersion {
  std::string name;
  // The zero time when the version has no created_at.
  base::Time createdAt;
  podSpec spec;
};

// The pod document, decoded whole: a version time that is not RFC 3339
// makes it unreadable for every operation alike.
struct Registry::pod {
  std::string name;
  std::vector<podVersion> versions;
  std::vector<core::Maintainer> owners;
};

namespace {

base::Result<Registry::pod> decodePod(const json::value& body) {
  core::Document doc(body);
  core::Fields root = doc.Root();
  Registry::pod p;
  p.name = root.Text("name");
  for (const core::Fields& v : root.Objects("versions")) {
    podVersion pv;
    pv.name = v.Text("name");
    // Has treats a null member as absent, so a null time also leaves the zero time.
    if (v.Has("created_at")) {
      auto t = base::ParseRFC3339(v.Text("created_at"));
      if (!t) return base::Fail(t.error());
      pv.createdAt = *t;
    }
    core::Fields s = v.Object("spec");
    // Aggregate initialisation: the order of these reads must follow the order of podSpec's
    // fields.
    pv.spec = {s.Text("name"), s.Text("summary"), s.Text("description"), s.Text("homepage"), s.Raw("license"),
               s.AnyObject("source"), s.AnyObject("dependencies")};
    // These two are read only so that a wrong type in them marks the document unreadable.
    s.Text("version");
    s.AnyObject("platforms");
    p.versions.push_back(std::move(pv));
  }
  for (const core::Fields& o : root.Objects("owners")) p.owners.push_back({.Name = o.Text("name"), .Email = o.Text("email")});
  // Checked after all reads, so a mismatch in any version or owner fails the whole decode.
  if (!doc.Ok()) return base::Fail(doc.Err());
  return p;
}

// Walking back from the newest version, the first specification with a
// name; the newest one when none has.
const podSpec* describingSpec(const Registry::pod& p) {
  for (auto it = p.versions.rbegin(); it != p.versions.rend(); ++it) {
    // A specification with an empty name is passed over.
    if (!it->spec.name.empty()) return &it->spec;
  }
  // nullptr only for a pod with no versions; FetchPackage then returns just the name.
  return p.versions.empty() ? nullptr : &p.versions.back().spec;
}

}  // namespace

// Example: "~> 1.0" stays as is, and ["~> 1.0", ">= 1.0.2"] gives "~> 1.0, >= 1.0.2". [1, "x"]
// gives ", x", and a number or an object gives "".
std::string formatRequirement(const json::value& v) {
  if (const json::string* s = v.if_string()) return std::string(*s);
  const json::array* a = v.if_array();
  if (!a) return {};
  std::string out;
  for (size_t i = 0; i < a->size(); ++i) {
    if (i > 0) out += ", ";
    if (const json::string* s = (*a)[i].if_string()) out += *s;
  }
  return out;
}

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view) const {
  return fmt::format("{}/pods/{}", kWebSite, name);
}

std::string URLs::Download(std::string_view, std::string_view) const { return {}; }

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  // Both forms end in a slash; only the second names a version.
  if (version.empty()) return fmt::format("{}/docsets/{}/", kDocsSite, name);
  return fmt::format("{}/docsets/{}/{}/", kDocsSite, name, version);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return core::FormatPURL(kEcosystem, name, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)) {}

base::Result<Registry::pod> Registry::get(const base::Context& ctx, std::string_view name,
                                          std::string_view version) const {
  auto n = core::EscapeRequestSegment(name);
  if (!n) return base::Fail(n.error());
  json::value body;
  std::string url = fmt::format("{}/api/v1/pods/{}", baseURL_, *n);
  // The request URL does not depend on the version; the version only reaches GetDocument.
  if (auto st = core::GetDocument(*client_, ctx, url, kEcosystem, name, version, body); !st) return base::Fail(st.error());
  return decodePod(body);
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  auto p = get(ctx, name, {});
  if (!p) return base::Fail(p.error());
  core::Package out;
  out.Name = p->name;
  if (const podSpec* s = describingSpec(*p)) {
    // The summary is preferred and the description is used only when the summary is empty.
    out.Description = s->summary.empty() ? s->description : s->summary;
    out.Homepage = s->homepage;
    // The source object is wrapped back into a value for extractRepoURL.
    out.Repository = core::extractRepoURL(json::value(s->source));
    out.Licenses = core::ExtractLicense(s->license);
  }
  return out;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  auto p = get(ctx, name, {});
  if (!p) return base::Fail(p.error());
  std::vector<core::Version> out;
  // In document order, one entry per listed version, each with the licence of its own
  // specification.
  for (const podVersion& v : p->versions) {
    core::Version cv;
    cv.Number = v.name;
    cv.PublishedAt = v.createdAt;
    cv.Licenses = core::ExtractLicense(v.spec.license);
    out.push_back(std::move(cv));
  }
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  auto p = get(ctx, name, version);
  if (!p) return base::Fail(p.error());
  for (const podVersion& v : p->versions) {
    // The first version whose name equals the requested text exactly wins.
    if (v.name != version) continue;
    std::vector<core::Dependency> out;
    for (const auto& kv : v.spec.dependencies) {
      out.push_back({std::string(kv.key()), formatRequirement(kv.value()), std::string(core::Scope::Runtime), false});
    }
    return out;
  }
  // The pod exists but lists no such version, so the result is not-found rather than an empty
  // list.
  return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(name), std::string(version)));
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  auto p = get(ctx, name, {});
  if (!p) return base::Fail(p.error());
  return p->owners;
}

core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::cocoapods
