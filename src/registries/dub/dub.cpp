/*
 * Reads DUB packages from the single package document at "<base>/api/packages/<name>", which lists
 * every version with its date, licence and dependencies. Each Fetch method fetches that document
 * through get and walks it with core::Document. The helper versions type-checks the entries, so
 * doc.Ok() can report bad data. URLs builds registry, documentation and zip links from the same
 * base the client reads.
 */
#include "registries/dub/dub.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/time.h"
#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::dub {

namespace {

// The version entries, each with its types checked.
std::vector<core::Fields> versions(const core::Fields& root) {
  // Reading each field once records any type mismatch in the document, so callers learn of it
  // through doc.Ok() even for fields they do not use.
  std::vector<core::Fields> out = root.Objects("versions");
  for (const core::Fields& v : out) {
    for (std::string_view k : {"version", "date", "license"}) v.Text(k);
    v.AnyObject("dependencies");
  }
  return out;
}

// A requirement is written as a text, or as an object whose "version"
// holds it (an object without one is a path or repository dependency).
std::string requirement(const boost::json::value& v) {
  // A plain string is the requirement itself. An object yields its "version" string, and anything
  // else yields empty text, so path or repository dependencies carry no requirement.
  if (const boost::json::string* s = v.if_string()) return std::string(*s);
  if (const boost::json::object* o = v.if_object()) {
    if (auto it = o->find("version"); it != o->end() && it->value().is_string()) {
      return std::string(it->value().get_string());
    }
  }
  return {};
}

}  // namespace

base::Time versionDate(std::string_view text) {
  // Empty text is the zero time, without trying to parse it.
  if (text.empty()) return {};
  if (auto t = base::ParseRFC3339(text)) return *t;
  // Older entries were written without a zone; they are UTC.
  if (auto t = base::ParseRFC3339(std::string(text) + "Z")) return *t;
  return {};
}

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  // Without a version this is the package page; with one, it is that version's page.
  if (version.empty()) return fmt::format("{}/packages/{}", baseURL_, name);
  return fmt::format("{}/packages/{}/{}", baseURL_, name, version);
}

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  return Registry(name, version);
}

std::string URLs::Download(std::string_view name, std::string_view version) const {
  // A download needs a version, because the zip name is the version.
  if (version.empty()) return {};
  return fmt::format("{}/packages/{}/{}.zip", baseURL_, name, version);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return core::FormatPURL(kEcosystem, name, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

base::Status Registry::get(const base::Context& ctx, std::string_view name, std::string_view version,
                           boost::json::value& dst) const {
  // Every call reads the same package document; the version goes to GetDocument only as context,
  // while the URL holds just the name.
  return core::GetDocument(*client_, ctx, "{}/api/packages/{}", baseURL_, {name}, kEcosystem, name, version, dst);
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields root = doc.Root();
  core::Package p;
  p.Name = root.Text("name");
  p.Description = root.Text("description");
  p.Homepage = root.Text("homepage");
  p.Keywords = root.Texts("categories");
  std::vector<core::Fields> vs = versions(root);
  // The licence is taken from the first version entry, in document order.
  if (!vs.empty()) p.Licenses = vs.front().Text("license");
  p.Repository = urlparser::Parse(root.Text("repository"));
  // When "repository" does not parse, the homepage in canonical form stands in.
  if (p.Repository.empty()) p.Repository = urlparser::CanonicalURL(p.Homepage);
  p.Metadata["owner"] = root.Text("owner");
  p.Metadata["documentation_url"] = root.Text("documentationURL");
  if (!doc.Ok()) return base::Fail(doc.Err());
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Version> out;
  for (const core::Fields& e : versions(doc.Root())) {
    out.push_back({.Number = e.Text("version"), .PublishedAt = versionDate(e.Text("date")), .Licenses = e.Text("license")});
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  boost::json::value body;
  if (auto st = get(ctx, name, version, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Fields> vs = versions(doc.Root());
  // Types are checked before the search, so a malformed document fails even when a later entry
  // would match.
  if (!doc.Ok()) return base::Fail(doc.Err());
  for (const core::Fields& e : vs) {
    // Versions are matched by exact text equality.
    if (e.Text("version") != version) continue;
    std::vector<core::Dependency> out;
    // Each key of the dependencies object is a dependency name and every one gets runtime scope; a
    // missing object yields none.
    for (const auto& kv : e.AnyObject("dependencies")) {
      out.push_back({std::string(kv.key()), requirement(kv.value()), std::string(core::Scope::Runtime), false});
    }
    core::SortByName(out);
    return out;
  }
  // When no entry has the requested version, the call fails with a not-found error naming the
  // package and version.
  return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(name), std::string(version)));
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::string owner = doc.Root().Text("owner");
  if (!doc.Ok()) return base::Fail(doc.Err());
  // With no owner the list is empty rather than holding a blank login.
  if (owner.empty()) return std::vector<core::Maintainer>{};
  return std::vector<core::Maintainer>{{.Login = std::move(owner)}};
}

core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::dub
