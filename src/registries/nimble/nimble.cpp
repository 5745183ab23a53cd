/*
 * Answers every Nimble query from one JSON package document. get fetches and decodes it into a
 * package struct, and FetchPackage, FetchVersions and FetchDependencies each map that struct into
 * core types, so each call makes its own request. FetchMaintainers makes none. The URL builder
 * points at the directory's package pages and gives no download link.
 */
#include "registries/nimble/nimble.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::nimble {

// One entry of the document's "versions" array: its number and its raw requires lines, which are
// split into name and constraint only when dependencies are asked for.
struct versionDetail {
  std::string version;
  std::vector<std::string> requires_;
};

// The package document, decoded whole for every operation.
struct Registry::package {
  std::string name, alias, url, method, description, license, web, doc;
  std::vector<std::string> tags;
  std::vector<versionDetail> versions;
};

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  if (version.empty()) return fmt::format("{}/pkg/{}", baseURL_, name);
  return fmt::format("{}/pkg/{}/{}", baseURL_, name, version);
}

// The version is ignored, so there is one page per package.
std::string URLs::Documentation(std::string_view name, std::string_view) const {
  return fmt::format("{}/pkg/{}", baseURL_, name);
}

std::string URLs::Download(std::string_view, std::string_view) const { return {}; }

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return core::FormatPURL(kEcosystem, name, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

// The request path holds only the name, so every version reads the same document; the version goes
// to GetDocument only alongside the name and ecosystem.
base::Result<Registry::package> Registry::get(const base::Context& ctx, std::string_view name,
                                              std::string_view version) const {
  boost::json::value body;
  if (auto st = core::GetDocument(*client_, ctx, "{}/api/packages/{}", baseURL_, {name}, kEcosystem, name, version, body); !st) {
    return base::Fail(st.error());
  }
  core::Document doc(body);
  core::Fields root = doc.Root();
  package p{.name = root.Text("name"),
            .alias = root.Text("alias"),
            .url = root.Text("url"),
            .method = root.Text("method"),
            .description = root.Text("description"),
            .license = root.Text("license"),
            .web = root.Text("web"),
            .doc = root.Text("doc"),
            .tags = root.Texts("tags")};
  for (const core::Fields& v : root.Objects("versions")) p.versions.push_back({v.Text("version"), v.Texts("requires")});
  // The document's status is checked once, after all fields and versions are read, so any failure
  // it recorded while reading fails the whole call rather than a single field.
  if (!doc.Ok()) return base::Fail(doc.Err());
  return p;
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  auto d = get(ctx, name, {});
  if (!d) return base::Fail(d.error());
  // Homepage prefers "web" and falls back to "url", which also gives the repository.
  core::Package p{.Name = d->name,
                  .Description = d->description,
                  .Homepage = d->web.empty() ? d->url : d->web,
                  .Repository = urlparser::Parse(d->url),
                  .Licenses = d->license,
                  .Keywords = d->tags};
  // These keys are set even when the document leaves them empty.
  p.Metadata["method"] = d->method;
  p.Metadata["doc"] = d->doc;
  p.Metadata["alias"] = d->alias;
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  auto d = get(ctx, name, {});
  if (!d) return base::Fail(d.error());
  std::vector<core::Version> out;
  // The document lists versions oldest first, so walking it backwards gives newest first: ["0.1",
  // "0.2"] becomes 0.2, then 0.1.
  for (auto it = d->versions.rbegin(); it != d->versions.rend(); ++it) {
    out.push_back({.Number = it->version, .Licenses = d->license});
  }
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  auto d = get(ctx, name, version);
  if (!d) return base::Fail(d.error());
  // Exact string match; when numbers repeat, the first entry wins, and a number not listed is a
  // not-found error.
  auto v = std::find_if(d->versions.begin(), d->versions.end(), [&](const versionDetail& e) { return e.version == version; });
  if (v == d->versions.end()) {
    return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(name), std::string(version)));
  }
  std::vector<core::Dependency> out;
  for (const std::string& line : v->requires_) {
    // Each requires line is split into name and constraint; a line that yields an empty name is
    // dropped.
    auto [dep, constraint] = core::parseDependency(line);
    // The compiler, not a package.
    if (dep.empty() || dep == "nim") continue;
    // Every requirement becomes a runtime, non-optional dependency.
    out.push_back({std::move(dep), std::move(constraint), std::string(core::Scope::Runtime), false});
  }
  core::SortByName(out);
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context&, std::string_view) const {
  return std::vector<core::Maintainer>{};
}

core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::nimble
