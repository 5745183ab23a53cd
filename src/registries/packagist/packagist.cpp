/*
 * Answers Composer queries from Packagist's per-package document. get fetches
 * packages/<name>.json, and each Fetch method walks its "package" object, mostly the "versions"
 * map, through core::Document. Each Fetch method checks doc.Ok() only after reading, so a read
 * error fails the call. distFilename derives the archive names for the artifacts that
 * FetchVersions builds. URLs links to package pages on the base URL and offers no download or
 * documentation link.
 */
#include "registries/packagist/packagist.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/time.h"
#include "base/url.h"
#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::packagist {

namespace {

}  // namespace

std::string distFilename(std::string_view url, std::string_view type) {
  std::string path(url);
  // When the URL does not parse, the whole string is treated as the path.
  if (auto u = base::ParseURL(url)) path = u->Path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string last;
  // Trailing slashes have been dropped except for a lone "/", which stands for itself; an empty
  // path gives ".".
  if (path.empty()) {
    last = ".";
  } else if (path == "/") {
    last = "/";
  } else {
    size_t slash = path.rfind('/');
    last = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // ".../zipball/abc123" of type "zip" gives "abc123.zip", while "pkg-1.0.tar" keeps its name. A
  // type other than exactly "zip" never adds an extension.
  if (last.find('.') == std::string::npos && type == "zip") last += ".zip";
  return last;
}

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  if (version.empty()) return fmt::format("{}/packages/{}", baseURL_, name);
  // A version is addressed as a fragment of the package page, for example
  // .../packages/vendor/pkg#1.2.3.
  return fmt::format("{}/packages/{}#{}", baseURL_, name, version);
}

// Archive URLs come per version from FetchVersions, so no download link is built here.
std::string URLs::Download(std::string_view, std::string_view) const { return {}; }
std::string URLs::Documentation(std::string_view, std::string_view) const { return {}; }

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return core::FormatPURL("composer", name, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

base::Status Registry::get(const base::Context& ctx, std::string_view name, std::string_view version,
                           boost::json::value& dst) const {
  // "vendor/package" keeps its "/"; the rest is escaped, so a name from a
  // package URL adds no query and climbs to no other document.
  auto n = core::EscapeRequestPath(name);
  // A name that the escape rejects fails before any request is made.
  if (!n) return base::Fail(n.error());
  base::Status st = client_->GetJSON(ctx, fmt::format("{}/packages/{}.json", baseURL_, *n), dst);
  // Any fetch failure goes through core::NotFound, together with the ecosystem, name and version.
  if (!st) return base::Fail(core::NotFound(st.error(), kEcosystem, name, version));
  return st;
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields pkg = doc.Root().Object("package");
  core::Package p;
  // Each field takes the first non-empty value found in the map's iteration order, and versions
  // that lack it are passed over.
  for (const auto& [key, v] : pkg.ObjectMap("versions")) {
    if (p.Homepage.empty()) p.Homepage = v.Text("homepage");
    if (p.Repository.empty()) {
      // Source URLs are normalized by urlparser::Parse. The package's own "repository" is used
      // only when no version has a source URL.
      if (std::string src = v.Object("source").Text("url"); !src.empty()) p.Repository = urlparser::Parse(src);
    }
    if (p.Licenses.empty()) p.Licenses = core::JoinLicenses(v.Texts("license"));
  }
  if (p.Repository.empty()) {
    if (std::string repo = pkg.Text("repository"); !repo.empty()) p.Repository = urlparser::Parse(repo);
  }
  p.Name = pkg.Text("name");
  p.Description = pkg.Text("description");
  // The vendor part before the first "/" becomes the namespace, and a name without "/" leaves the
  // namespace empty.
  if (size_t slash = name.find('/'); slash != std::string_view::npos) p.Namespace = std::string(name.substr(0, slash));
  p.Metadata["type"] = pkg.Text("type");
  // The value is kept as raw JSON, whatever its type.
  p.Metadata["abandoned"] = pkg.Raw("abandoned");
  if (!doc.Ok()) return base::Fail(doc.Err());
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields pkg = doc.Root().Object("package");
  // An abandoned package marks every version, whatever it names as the
  // replacement (a package name, true, even false).
  const bool abandoned = pkg.Has("abandoned");
  std::vector<core::Version> out;
  for (const auto& [key, e] : pkg.ObjectMap("versions")) {
    core::Version v;
    v.Number = e.Text("version");
    v.PublishedAt = core::PublishedTime(e.Text("time"));
    v.Licenses = core::JoinLicenses(e.Texts("license"));
    core::Fields dist = e.Object("dist");
    // A shasum "ab12" becomes the integrity "sha1-ab12". Without a shasum, neither the version nor
    // its artifact has an integrity.
    if (std::string sum = dist.Text("shasum"); !sum.empty()) v.Integrity = "sha1-" + sum;
    if (abandoned) v.Status = core::VersionStatus::Deprecated;
    const std::string url = dist.Text("url"), type = dist.Text("type");
    // An artifact is listed only when the dist has a URL, but the URL and type go into the
    // metadata either way.
    if (!url.empty()) {
      v.Artifacts.push_back({.URL = url, .Filename = distFilename(url, type), .Integrity = v.Integrity});
    }
    v.Metadata["dist_url"] = url;
    v.Metadata["dist_type"] = type;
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
  // Tags are often "v1.2.3" while callers ask for "1.2.3".
  std::optional<core::Fields> found, prefixed;
  for (const auto& [key, e] : doc.Root().Object("package").ObjectMap("versions")) {
    // An exact key wins over a "v"-prefixed one whatever the map order. For "1.2.3", the key
    // "v1.2.3" (size 6 = 5 + 1, a leading v, ending with the version) is kept only as the
    // fallback.
    if (!found && key == version) found = e;
    if (!prefixed && key.size() == version.size() + 1 && key.front() == 'v' && key.ends_with(version)) prefixed = e;
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  if (!found) found = prefixed;
  if (!found) return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(name), std::string(version)));

  std::vector<core::Dependency> out;
  // The platform ("php") and its extensions ("ext-json") are no packages
  // to fetch at run time; development requirements are all kept.
  for (const auto& [dep, req] : found->TextMap("require")) {
    if (dep == "php" || dep.starts_with("ext-")) continue;
    out.push_back({dep, req, std::string(core::Scope::Runtime), false});
  }
  for (const auto& [dep, req] : found->TextMap("require-dev")) {
    out.push_back({dep, req, std::string(core::Scope::Development), false});
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Maintainer> out;
  for (const core::Fields& m : doc.Root().Object("package").Objects("maintainers")) {
    std::string n = m.Text("name");
    // The name serves as both the login and the display name, and avatar_url fills the URL.
    out.push_back({.Login = n, .Name = n, .URL = m.Text("avatar_url")});
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::packagist
