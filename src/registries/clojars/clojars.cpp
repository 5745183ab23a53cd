/*
 * Builds Clojars page, jar, documentation and package URLs from "group/artifact" names, and reads
 * the registry API's artifact and version documents into packages, versions and dependencies.
 * Every request goes through get, which escapes both coordinates and may append a version segment.
 * Its body is read through core::Document, whose Fields readers keep the first type mismatch, and
 * each method checks doc.Ok() only after all its reads. FetchPackage and FetchVersions first read
 * the artifact document, then make one more request per version for what readDetail extracts. A
 * failure in those later requests is dropped rather than failing the call.
 */
#include "registries/clojars/clojars.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "registries/core/document.h"

namespace tarnwick::clojars {

namespace {

// Jar links always point into this Maven repository, whatever base URL the registry was given.
constexpr std::string_view kMavenRepo = "https://repo.clojars.org";
// Documentation links point at this site whatever the base URL, so a private registry still links
// here.
constexpr std::string_view kDocsSite = "https://cljdoc.org";

// The name a document spells: the artifact alone when group and artifact
// agree ("ring"), else both.
std::string coordinateName(const std::string& group, const std::string& artifact) {
  if (group == artifact) return artifact;
  // Example: group "org.clojure" and artifact "core.async" give "org.clojure/core.async".
  return fmt::format("{}/{}", group, artifact);
}

}  // namespace

std::pair<std::string, std::string> ParseCoordinates(std::string_view name) {
  // Cutting at the first slash means a leading slash gives an empty group ("/x" is "" and "x") and
  // a trailing one gives an empty artifact.
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return {std::string(name), std::string(name)};
  return {std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  auto [group, artifact] = ParseCoordinates(name);
  // Unlike the other links, the page lives on the configured base URL: "ring" with version "1.9.0"
  // gives the base, then "/ring/versions/1.9.0".
  std::string out = group == artifact ? fmt::format("{}/{}", baseURL_, artifact)
                                      : fmt::format("{}/{}/{}", baseURL_, group, artifact);
  if (!version.empty()) out += fmt::format("/versions/{}", version);
  return out;
}

std::string URLs::Download(std::string_view name, std::string_view version) const {
  // Without a version there is no jar file to name.
  if (version.empty()) return {};
  auto [group, artifact] = ParseCoordinates(name);
  // Maven lays groups out as directories: "org.clojure", "clojure", "1.11.1" give
  // "org/clojure/clojure/1.11.1/clojure-1.11.1.jar"; a bare "ring" gives
  // "ring/ring/<v>/ring-<v>.jar".
  std::replace(group.begin(), group.end(), '.', '/');
  return fmt::format("{}/{}/{}/{}/{}-{}.jar", kMavenRepo, group, artifact, version, artifact, version);
}

std::string URLs::Documentation(std::string_view name, std::string_view) const {
  auto [group, artifact] = ParseCoordinates(name);
  // The version is ignored; the link always names the current documentation.
  if (group == artifact) return fmt::format("{}/d/{}/CURRENT", kDocsSite, artifact);
  return fmt::format("{}/d/{}/{}/CURRENT", kDocsSite, group, artifact);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  auto [group, artifact] = ParseCoordinates(name);
  // Unlike coordinateName, the package URL always spells both parts, so "ring" becomes
  // "ring/ring".
  return core::FormatPURL(kEcosystem, fmt::format("{}/{}", group, artifact), version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

// The artifact document, or with a version (even an empty one) that
// version's document.
base::Status Registry::get(const base::Context& ctx, std::string_view name, std::optional<std::string_view> version,
                           boost::json::value& dst) const {
  auto [group, artifact] = ParseCoordinates(name);
  // Group and artifact are escaped as path parts and the version as one segment; any escape
  // failure returns before a request is made.
  auto g = core::EscapeRequestPath(group);
  if (!g) return base::Fail(g.error());
  auto a = core::EscapeRequestPath(artifact);
  if (!a) return base::Fail(a.error());
  std::string url = fmt::format("{}/api/artifacts/{}/{}", baseURL_, *g, *a);
  if (version) {
    auto v = core::EscapeRequestSegment(*version);
    if (!v) return base::Fail(v.error());
    url += "/versions/" + *v;
  }
  // An absent version reaches GetDocument as empty text, alongside the ecosystem and the name as
  // the caller wrote it.
  return core::GetDocument(*client_, ctx, url, kEcosystem, name, version.value_or(""), dst);
}

namespace {

// What a version's document adds; nothing when it could not be read.
struct versionDetail {
  // Stays the zero time when "created" is missing, null or not positive.
  base::Time published;
  std::string licenses;
  std::string repository;
};

std::optional<versionDetail> readDetail(const boost::json::value& body) {
  core::Document doc(body);
  core::Fields d = doc.Root();
  versionDetail out;
  // "created" counts milliseconds: 1700000000123 becomes 1700000000 seconds, and the fraction is
  // dropped.
  if (int64_t ms = d.Int("created"); ms > 0) out.published = core::UnixSeconds(ms / 1000);
  out.licenses = core::JoinLicenses(d.Texts("licenses"));
  core::Fields scm = d.Object("scm");
  out.repository = scm.Text("url");
  // A clone address ending in ".git" loses those four characters, so it reads as the repository's
  // page.
  if (out.repository.ends_with(".git")) out.repository.resize(out.repository.size() - 4);
  // Read only for their types: a document that spells them otherwise is
  // not one we understand.
  for (std::string_view k : {"tag", "connection"}) scm.Text(k);
  for (std::string_view k : {"version", "description", "homepage"}) d.Text(k);
  for (const core::Fields& dep : d.Objects("dependencies")) {
    for (std::string_view k : {"group_name", "jar_name", "version", "scope"}) dep.Text(k);
  }
  // This comes after every read, so one mismatch anywhere, including in the reads kept only for
  // their types, drops the whole detail.
  if (!doc.Ok()) return std::nullopt;
  return out;
}

}  // namespace

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, std::nullopt, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields art = doc.Root();
  core::Package p;
  // Name and namespace come from the document's own group and jar, not from the name as requested.
  const std::string group = art.Text("group_name"), jar = art.Text("jar_name");
  p.Name = coordinateName(group, jar);
  p.Description = art.Text("description");
  p.Homepage = art.Text("homepage");
  p.Namespace = group;
  p.Metadata["group_name"] = group;
  p.Metadata["jar_name"] = jar;
  std::vector<core::Fields> recent = art.Objects("recent_versions");
  // The first entry of recent_versions is taken as the newest.
  std::string newest = recent.empty() ? std::string() : recent.front().Text("version");
  // A malformed artifact document fails the call, and this is checked before the second request is
  // spent.
  if (!doc.Ok()) return base::Fail(doc.Err());
  // With no versions listed, the package is returned after a single request.
  if (recent.empty()) return p;
  boost::json::value detail;
  if (get(ctx, name, newest, detail)) {
    if (auto d = readDetail(detail)) {
      p.Repository = d->repository;
      p.Licenses = d->licenses;
    }
  }
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, std::nullopt, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Version> out;
  for (const core::Fields& e : doc.Root().Objects("recent_versions")) {
    core::Version v;
    v.Number = e.Text("version");
    // Zero when the entry has no download count.
    v.Metadata["downloads"] = e.Int("downloads");
    out.push_back(std::move(v));
  }
  // The list is complete here, in the order of recent_versions; the loop below only enriches
  // entries in place.
  if (!doc.Ok()) return base::Fail(doc.Err());
  // Once the caller's context has ended each remaining request fails at
  // once and its version simply stays without date and licences.
  for (core::Version& v : out) {
    boost::json::value detail;
    // The failure itself is dropped; the version keeps its number and downloads.
    if (!get(ctx, name, v.Number, detail)) continue;
    if (auto d = readDetail(detail)) {
      v.PublishedAt = d->published;
      v.Licenses = d->licenses;
    }
  }
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  boost::json::value body;
  if (auto st = get(ctx, name, version, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Dependency> out;
  for (const core::Fields& d : doc.Root().Objects("dependencies")) {
    const std::string scope = base::ToLowerASCII(d.Text("scope"));
    std::string_view s = scope == "test" ? core::Scope::Test : scope == "provided" ? core::Scope::Build : core::Scope::Runtime;
    out.push_back({coordinateName(d.Text("group_name"), d.Text("jar_name")), d.Text("version"), std::string(s), false});
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context&, std::string_view) const {
  return std::vector<core::Maintainer>{};
}

core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::clojars
