/*
 * Reads Elm packages, which have no package document, from two sources: "releases.json", mapping
 * each version to a publication time in milliseconds, and the elm.json manifest of one release.
 * FetchPackage picks the release with the greatest time and reads its manifest. FetchVersions
 * sorts the release list newest first, and FetchDependencies reads the manifest of the version it
 * is given. Names must parse as "author/package" through parsePackageName before any request is
 * made. Download links and maintainers point at GitHub.
 */
#include "registries/elm/elm.h"

#include <algorithm>
#include <cstdint>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::elm {

namespace {

constexpr std::string_view kGitHub = "https://github.com";

struct packageName {
  std::string author, package;
};

// Cut at the first "/" ("a/b/c" is author "a", package "b/c"); no author
// (no "/", or a leading one) is no Elm name.
std::optional<packageName> parsePackageName(std::string_view name) {
  size_t slash = name.find('/');
  // "elm/core" gives author "elm" and package "core"; "core" or "/core" give no name.
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return packageName{std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

// Used by every request path when the name does not parse.
base::Error invalidName() { return base::Error::New("elm package name must be in format 'author/name'"); }

}  // namespace

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  auto n = parsePackageName(name);
  if (!n) return {};
  // A missing version falls back to the site's "latest" page.
  return fmt::format("{}/packages/{}/{}/{}", baseURL_, n->author, n->package, version.empty() ? "latest" : version);
}

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  return Registry(name, version);
}

std::string URLs::Download(std::string_view name, std::string_view version) const {
  auto n = parsePackageName(name);
  if (!n || version.empty()) return {};
  // Downloads come from the GitHub archive of the author's repository at the version tag, not from
  // the package site.
  return fmt::format("{}/{}/{}/archive/{}.tar.gz", kGitHub, n->author, n->package, version);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  auto n = parsePackageName(name);
  if (!n) return {};
  // The PURL name is rebuilt from the parsed parts, so only names that parse get one.
  return core::FormatPURL(kEcosystem, fmt::format("{}/{}", n->author, n->package), version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

namespace {
// "<base>/packages/<author>/<package>"; the package may span segments.
base::Result<std::string> packageURL(std::string_view base, const packageName& n) {
  // The author is escaped as one segment, while the package is escaped as a path so that its own
  // slashes stay.
  auto author = core::EscapeRequestSegment(n.author);
  if (!author) return base::Fail(author.error());
  auto package = core::EscapeRequestPath(n.package);
  if (!package) return base::Fail(package.error());
  return fmt::format("{}/packages/{}/{}", base, *author, *package);
}
}  // namespace

base::Result<std::vector<Registry::versionTime>> Registry::releases(const base::Context& ctx,
                                                                    std::string_view name) const {
  auto n = parsePackageName(name);
  if (!n) return base::Fail(invalidName());
  auto url = packageURL(baseURL_, *n);
  if (!url) return base::Fail(url.error());
  boost::json::value body;
  if (auto st = core::GetDocument(*client_, ctx, *url + "/releases.json", kEcosystem, name, {}, body); !st) {
    return base::Fail(st.error());
  }
  const boost::json::object* o = body.if_object();
  // The release list must be a JSON object of version to time; anything else fails the call.
  if (!o) return base::Fail("json: cannot unmarshal the release list: not an object");
  std::vector<versionTime> out;
  for (const auto& kv : *o) {
    const boost::json::value& t = kv.value();
    // A time must be a signed 64-bit integer; an unsigned value up to INT64_MAX is accepted, while
    // a fraction, text or larger number fails the whole list.
    if (!t.is_int64() && !(t.is_uint64() && t.get_uint64() <= uint64_t(INT64_MAX))) {
      return base::Failf("json: cannot unmarshal the release time of {}: not a 64-bit integer", std::string(kv.key()));
    }
    // The version is the object key, and its time is kept in milliseconds.
    out.push_back({std::string(kv.key()), t.is_int64() ? t.get_int64() : int64_t(t.get_uint64())});
  }
  return out;
}

base::Result<std::string> Registry::manifestURL(std::string_view name, std::string_view version) const {
  auto n = parsePackageName(name);
  if (!n) return base::Fail(invalidName());
  auto url = packageURL(baseURL_, *n);
  if (!url) return base::Fail(url.error());
  auto v = core::EscapeRequestSegment(version);
  if (!v) return base::Fail(v.error());
  return fmt::format("{}/{}/elm.json", *url, *v);
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  auto rels = releases(ctx, name);
  if (!rels) return base::Fail(rels.error());
  // Releases without a positive time are never the newest; with none, the
  // manifest is asked for with an empty version and fails as it will.
  versionTime best;
  for (const versionTime& r : *rels) {
    // The comparison is strict, so on equal times the earlier entry in the list wins, and best
    // starts with time 0 and an empty version.
    if (r.time > best.time) best = r;
  }
  auto url = manifestURL(name, best.version);
  if (!url) return base::Fail(url.error());
  boost::json::value body;
  // The manifest is read with GetJSON directly instead of GetDocument.
  if (auto st = client_->GetJSON(ctx, *url, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields m = doc.Root();
  // The name has already parsed inside releases, so this dereference has a value.
  const packageName n = *parsePackageName(name);
  core::Package p;
  p.Name = std::string(name);
  p.Description = m.Text("summary");
  p.Licenses = m.Text("license");
  p.Namespace = n.author;
  // On the public site, whatever mirror the client reads.
  p.Homepage = fmt::format("{}/packages/{}/{}/latest", kDefaultURL, n.author, n.package);
  p.Repository = urlparser::Parse(fmt::format("{}/{}/{}", kGitHub, n.author, n.package));
  p.Metadata["elm_version"] = m.Text("elm-version");
  p.Metadata["type"] = m.Text("type");
  // The results are discarded; these reads make doc.Ok() report a dependency map of the wrong
  // type.
  m.TextMap("dependencies");
  m.TextMap("test-dependencies");
  if (!doc.Ok()) return base::Fail(doc.Err());
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  auto rels = releases(ctx, name);
  if (!rels) return base::Fail(rels.error());
  // Newest first; stable sorting keeps releases with equal times in release-list order.
  std::stable_sort(rels->begin(), rels->end(), [](const versionTime& a, const versionTime& b) { return a.time > b.time; });
  std::vector<core::Version> out;
  // Milliseconds become whole seconds by integer division, so 1600000000123 gives 1600000000.
  for (const versionTime& r : *rels) out.push_back({.Number = r.version, .PublishedAt = core::UnixSeconds(r.time / 1000)});
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  auto url = manifestURL(name, version);
  if (!url) return base::Fail(url.error());
  boost::json::value body;
  // Unlike the manifest read in FetchPackage, this one goes through GetDocument with the version
  // as context.
  if (auto st = core::GetDocument(*client_, ctx, *url, kEcosystem, name, version, body); !st) {
    return base::Fail(st.error());
  }
  core::Document doc(body);
  std::vector<core::Dependency> out;
  for (auto& [dep, req] : doc.Root().TextMap("dependencies")) {
    out.push_back({dep, req, std::string(core::Scope::Runtime), false});
  }
  // Test dependencies come from a separate map and get test scope; both sets are then sorted
  // together by name.
  for (auto& [dep, req] : doc.Root().TextMap("test-dependencies")) {
    out.push_back({dep, req, std::string(core::Scope::Test), false});
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  core::SortByName(out);
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context&,
                                                                       std::string_view name) const {
  auto n = parsePackageName(name);
  // A name that does not parse yields an empty list rather than an error.
  if (!n) return std::vector<core::Maintainer>{};
  // The author's login and GitHub account link, derived from the name alone.
  return std::vector<core::Maintainer>{{.Login = n->author, .URL = fmt::format("{}/{}", kGitHub, n->author)}};
}

core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::elm
