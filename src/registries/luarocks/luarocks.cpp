/*
 * Implements the LuaRocks client over two kinds of JSON documents fetched through the private get
 * method. A module's document, at {base}/api/1/{name}, feeds FetchPackage, FetchVersions and
 * FetchMaintainers. Each of these fetches and decodes it again through decodeModule. A version's
 * rockspec, at the same path plus the escaped version, feeds FetchDependencies. Reads go through
 * core::Document, and a result is returned only when doc.Ok() passes after every field has been
 * read.
 */
#include "registries/luarocks/luarocks.h"

#include <algorithm>
#include <functional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "registries/core/document.h"

namespace tarnwick::luarocks {

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  if (version.empty()) return fmt::format("{}/modules/{}", baseURL_, name);
  return fmt::format("{}/modules/{}/{}", baseURL_, name, version);
}

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  // Documentation pages are the registry pages themselves.
  return Registry(name, version);
}

// Always empty.
std::string URLs::Download(std::string_view, std::string_view) const { return {}; }

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  // The name goes into the PURL unchanged.
  return core::FormatPURL(kEcosystem, name, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

// The module document, or with a version (even an empty one) that
// version's rockspec.
base::Status Registry::get(const base::Context& ctx, std::string_view name, std::optional<std::string_view> version,
                           boost::json::value& dst) const {
  // The name is escaped as a path. A version is escaped as a single segment, and either escaping
  // failure is returned.
  auto n = core::EscapeRequestPath(name);
  if (!n) return base::Fail(n.error());
  std::string url = fmt::format("{}/api/1/{}", baseURL_, *n);
  if (version) {
    auto v = core::EscapeRequestSegment(*version);
    if (!v) return base::Fail(v.error());
    url += "/" + *v;
  }
  // The module document has no version, so the empty text is passed to GetDocument.
  return core::GetDocument(*client_, ctx, url, kEcosystem, name, version.value_or(""), dst);
}

namespace {

struct rockModule {
  std::string name, description, homepage, license;
  std::vector<std::string> labels, versions, maintainers;
};

base::Result<rockModule> decodeModule(const boost::json::value& body) {
  core::Document doc(body);
  core::Fields root = doc.Root();
  // The version and maintainer lists start empty and are filled below.
  rockModule m{root.Text("name"), root.Text("description"), root.Text("homepage"), root.Text("license"),
           root.Texts("labels")};
  // Each key of "versions" is a version that maps to a list of rock objects. Their file URLs are
  // read and discarded, so that they still take part in the doc.Ok() check.
  for (auto& [version, rocks] : root.ObjectsMap("versions")) {
    for (const core::Fields& r : rocks) {
      for (std::string_view k : {"rockfile_url", "arch_url"}) r.Text(k);
    }
    m.versions.push_back(version);
  }
  for (const core::Fields& who : root.Objects("maintainers")) {
    // Maintainers without a name are skipped.
    if (std::string n = who.Text("name"); !n.empty()) m.maintainers.push_back(std::move(n));
  }
  // This check comes after every read, so one bad field fails the whole decode.
  if (!doc.Ok()) return base::Fail(doc.Err());
  return m;
}

}  // namespace

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, std::nullopt, body); !st) return base::Fail(st.error());
  auto m = decodeModule(body);
  if (!m) return base::Fail(m.error());
  // The licence text is passed through as written.
  return core::Package{.Name = m->name,
                       .Description = m->description,
                       .Homepage = m->homepage,
                       .Licenses = m->license,
                       .Keywords = m->labels};
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, std::nullopt, body); !st) return base::Fail(st.error());
  auto m = decodeModule(body);
  if (!m) return base::Fail(m.error());
  // As plain text, not as versions: the site's own listing order.
  std::sort(m->versions.begin(), m->versions.end(), std::greater<>());
  std::vector<core::Version> out;
  // Every version carries the module's licence, not a per-version one.
  for (std::string& v : m->versions) out.push_back({.Number = std::move(v), .Licenses = m->license});
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  boost::json::value body;
  // The version is always passed, even when empty, so this call always asks for a rockspec rather
  // than the module document.
  if (auto st = get(ctx, name, version, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields spec = doc.Root();
  std::vector<core::Dependency> out;
  // Each dependency line is split into a name and a constraint by core::parseDependency. Empty
  // names are skipped.
  for (const std::string& line : spec.Texts("dependencies")) {
    auto [dep, constraint] = core::parseDependency(line);
    // The interpreter, not a rock.
    if (dep.empty() || dep == "lua") continue;
    out.push_back({std::move(dep), std::move(constraint), std::string(core::Scope::Runtime), false});
  }
  // These fields, like the rock URLs in decodeModule, are read and discarded only so that they
  // take part in the doc.Ok() check.
  for (std::string_view k : {"package", "version"}) spec.Text(k);
  core::Fields desc = spec.Object("description");
  for (std::string_view k : {"summary", "detailed", "homepage", "license", "maintainer"}) desc.Text(k);
  spec.Object("source").Text("url");
  if (!doc.Ok()) return base::Fail(doc.Err());
  // Sorting happens only after the check passes, so a failed rockspec returns no list at all.
  core::SortByName(out);
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  boost::json::value body;
  // Each call makes its own request for the module document.
  if (auto st = get(ctx, name, std::nullopt, body); !st) return base::Fail(st.error());
  auto m = decodeModule(body);
  if (!m) return base::Fail(m.error());
  std::vector<core::Maintainer> out;
  // Maintainer names are stored in the login field; the other fields stay empty.
  for (std::string& login : m->maintainers) out.push_back({.Login = std::move(login)});
  return out;
}

// Registers the ecosystem with its default site URL.
core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::luarocks
