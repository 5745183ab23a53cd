/*
 * Answers every Haxelib query from one package-info JSON document. get fetches that document from
 * the API path under the base URL and decodes it into an info record. Each public operation calls
 * get once and reshapes the record, so nothing is kept between calls. The URL builder only formats
 * strings from the base URL and makes no request.
 */
#include "registries/haxelib/haxelib.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::haxelib {

// One entry of the document's versions list. dependencies keeps the name and text pairs exactly as
// TextMap returns them.
struct versionInfo {
  std::string version, comments;
  std::vector<std::pair<std::string, std::string>> dependencies;
};

// The package document, decoded whole for every operation.
struct Registry::info {
  std::string name, description, website, license, owner;
  std::vector<std::string> tags, contributors;
  std::vector<versionInfo> versions;
  int64_t downloads = 0;
};

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  // Without a version this is the package page; with one, it is the version's page beneath it.
  if (version.empty()) return fmt::format("{}/p/{}", baseURL_, name);
  return fmt::format("{}/p/{}/{}", baseURL_, name, version);
}

// The version is ignored, so every version shares the package page.
std::string URLs::Documentation(std::string_view name, std::string_view) const {
  return fmt::format("{}/p/{}", baseURL_, name);
}

std::string URLs::Download(std::string_view name, std::string_view version) const {
  // No archive name can be formed without a version, so an empty version gives an empty string.
  if (version.empty()) return {};
  return fmt::format("{}/files/{}-{}.zip", baseURL_, name, version);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return core::FormatPURL(kEcosystem, name, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

base::Result<Registry::info> Registry::get(const base::Context& ctx, std::string_view name,
                                           std::string_view version) const {
  boost::json::value body;
  // Fills body from the package-info path for name. A failed request or decode ends the call here
  // with that error.
  if (auto st = core::GetDocument(*client_, ctx, "{}/api/3.0/package-info/{}", baseURL_, {name}, kEcosystem, name, version, body); !st) {
    return base::Fail(st.error());
  }
  core::Document doc(body);
  core::Fields root = doc.Root();
  // Fields are read straight into the record, without a check after each read.
  info out{.name = root.Text("name"),
           .description = root.Text("description"),
           .website = root.Text("website"),
           .license = root.Text("license"),
           .owner = root.Text("owner"),
           .tags = root.Texts("tags"),
           .contributors = root.Texts("contributors"),
           .downloads = root.Int("downloads")};
  // Versions keep the document's order, oldest first; FetchVersions walks them backwards.
  for (const core::Fields& v : root.Objects("versions")) {
    out.versions.push_back({v.Text("version"), v.Text("comments"), v.TextMap("dependencies")});
    v.Text("date");
  }
  // doc is checked once, after every field and version has been read. A failed read anywhere
  // therefore fails the whole record rather than giving a partial one.
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  auto d = get(ctx, name, {});
  if (!d) return base::Fail(d.error());
  core::Package p;
  p.Name = d->name;
  p.Description = d->description;
  p.Homepage = d->website;
  // A website is a repository only on a code-hosting site.
  p.Repository = urlparser::CanonicalURL(d->website);
  p.Licenses = d->license;
  p.Keywords = d->tags;
  p.Metadata["owner"] = d->owner;
  p.Metadata["downloads"] = d->downloads;
  // Contributors are stored as a JSON array of strings in document order.
  boost::json::array contributors;
  for (const std::string& c : d->contributors) contributors.emplace_back(c);
  p.Metadata["contributors"] = std::move(contributors);
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  auto d = get(ctx, name, {});
  if (!d) return base::Fail(d.error());
  std::vector<core::Version> out;
  // Walking backwards gives newest first. Each version takes the package-level licence because
  // versionInfo records none of its own.
  for (auto it = d->versions.rbegin(); it != d->versions.rend(); ++it) {
    core::Version v{.Number = it->version, .Licenses = d->license};
    v.Metadata["comments"] = it->comments;
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  auto d = get(ctx, name, version);
  if (!d) return base::Fail(d.error());
  // The first version whose text equals the request exactly is used, with no normalising. For
  // example, "1.0" does not match "1.0.0".
  auto v = std::find_if(d->versions.begin(), d->versions.end(), [&](const versionInfo& e) { return e.version == version; });
  if (v == d->versions.end()) {
    return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(name), std::string(version)));
  }
  std::vector<core::Dependency> out;
  // Every pair becomes a runtime dependency: the name comes first, then the text paired with it.
  for (auto& [lib, req] : v->dependencies) out.push_back({lib, req, std::string(core::Scope::Runtime), false});
  core::SortByName(out);
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  auto d = get(ctx, name, {});
  if (!d) return base::Fail(d.error());
  std::vector<core::Maintainer> out;
  // An empty owner is left out; otherwise the owner leads the list.
  if (!d->owner.empty()) out.push_back({.Login = d->owner, .Role = "owner"});
  for (const std::string& c : d->contributors) {
    // Skipping the owner's own name keeps it from appearing twice. Repeated contributor names are
    // kept as they come.
    if (c != d->owner) out.push_back({.Login = c, .Role = "contributor"});
  }
  return out;
}

// Registers this client under the ecosystem name, with the public library site as the default base
// URL.
core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::haxelib
