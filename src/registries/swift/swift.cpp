/*
 * Implements the Swift package registry protocol. A package identity "scope.name" maps to a
 * lower-case "scope/name" endpoint under the base URL. list walks the release listing pages,
 * following single "next" links with checks for origin and loops, and collects each release's
 * endpoint, its problem flag and every Link relation. FetchPackage and FetchVersions start from
 * that listing and then fetch single release documents through release, which must answer for
 * exactly the release asked. Every request sends the v1 media type and rejects any other
 * Content-Version. Dependencies and maintainers are reported as unsupported.
 */
#include "registries/swift/swift.h"

#include <re2/re2.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "identity/purl/build.h"
#include "identity/vers/version.h"
#include "net/link.h"
#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::swift {

namespace {

// This media type is sent as Accept on every request made through getJSON.
constexpr std::string_view kAccept = "application/vnd.swift.registry.v1+json";

// Splits at the first dot, so a second dot fails the name pattern. The scope is 1 to 39 letters or
// digits with single hyphens between them, and the name is at most 100 with single "-" or "_"
// between them. For example, "Apple.swift-nio" gives "apple/swift-nio".
base::Result<std::string> identityPath(std::string_view identity) {
  static const RE2 scopePattern("^[a-zA-Z0-9]+(-[a-zA-Z0-9]+)*$");
  static const RE2 namePattern("^[a-zA-Z0-9]+([-_][a-zA-Z0-9]+)*$");
  const size_t dot = identity.find('.');
  if (dot != std::string_view::npos) {
    const std::string_view scope = identity.substr(0, dot), name = identity.substr(dot + 1);
    if (!scope.empty() && scope.size() < 40 && name.size() <= 100 &&
        RE2::FullMatch(re2::StringPiece(scope.data(), scope.size()), scopePattern) &&
        RE2::FullMatch(re2::StringPiece(name.data(), name.size()), namePattern)) {
      return base::ToLowerASCII(fmt::format("{}/{}", scope, name));
    }
  }
  return base::Fail(base::Errorf("invalid Swift registry identity {}: expected scope.name", base::Quote(identity)));
}

bool webScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The reference resolved against base, when it lands on a web URL without
// user information or fragment.
base::Result<std::string> resolveLink(std::string_view baseURL, std::string_view ref) {
  auto b = base::ParseURL(baseURL);
  if (!b) return base::Fail(b.error());
  auto r = base::ParseURL(ref);
  if (!r) return base::Fail(r.error());
  base::URL u = b->ResolveReference(*r);
  // A resolved link must be http or https with a host, and must have no user information and no
  // fragment; anything else fails.
  if (!webScheme(u.Scheme) || u.Host.empty() || u.User || !u.Fragment.empty()) {
    return base::Fail(base::Errorf("invalid Swift registry link {}", base::Quote(ref)));
  }
  return u.String();
}

// Two URLs are the same origin only when both parse and have equal scheme and host; if either
// fails to parse, they are not.
bool sameOrigin(std::string_view a, std::string_view b) {
  auto x = base::ParseURL(a);
  auto y = base::ParseURL(b);
  return x && y && x->Scheme == y->Scheme && x->Host == y->Host;
}

using linkMap = std::map<std::string, std::vector<std::string>, std::less<>>;

linkMap responseLinks(const net::Header& h) {
  linkMap out;
  // One header value may hold several links, and each link may have several relations; the target
  // is listed under every one of its relations.
  for (std::string_view value : h.Values("Link")) {
    for (const net::Link& l : net::ParseLinks(value)) {
      for (std::string& rel : net::LinkRelations(l.Params)) out[std::move(rel)].emplace_back(l.Target);
    }
  }
  return out;
}

// The page after pageURL, or empty at the end; it must stay on the origin
// the listing started on, and be the only one named.
base::Result<std::string> nextPage(std::string_view pageURL, const linkMap& links) {
  auto it = links.find("next");
  // A missing or empty "next" relation returns an empty string, which ends the pagination loop in
  // list.
  if (it == links.end() || it->second.empty()) return std::string();
  // Two "next" links are an error, because choosing one of them would be arbitrary.
  if (it->second.size() > 1) return base::Fail("multiple next-page links in Swift registry response");
  auto next = resolveLink(pageURL, it->second.front());
  if (!next) return base::Fail(next.error());
  // The check runs on the resolved URL, so a relative link cannot carry the listing to another
  // host either.
  if (!sameOrigin(*next, pageURL)) return base::Fail("swift registry pagination changed origin");
  return next;
}

// A registry answer's body and headers, a 404 said as not found.
base::Result<net::Header> getJSON(const client::Client& c, const base::Context& ctx, std::string_view url,
                                  std::string_view identity, std::string_view version, boost::json::value& dst) {
  net::Header extra;
  extra.Set("Accept", kAccept);
  client::HeadersResult r = c.GetJSONWithHeaders(ctx, url, extra, dst);
  if (r.Err) {
    const auto* h = base::As<client::HTTPError>(r.Err);
    // Only an HTTP 404 becomes the ecosystem's not-found error; every other failure is passed on
    // unchanged.
    if (h && h->IsNotFound()) {
      return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(identity), std::string(version)));
    }
    return base::Fail(r.Err);
  }
  // A missing Content-Version is accepted; any value other than "1" fails even when the body
  // parsed.
  if (std::string_view cv = r.Header.Get("Content-Version"); !cv.empty() && cv != "1") {
    return base::Fail(base::Errorf("unsupported Swift registry Content-Version {}", base::Quote(cv)));
  }
  return std::move(r.Header);
}

// hasSigning records whether the member was present, independently of the signing object that was
// read.
struct resource {
  std::string name, type, checksum;
  bool hasSigning = false;
  boost::json::object signing;
};

struct releaseInfo {
  std::string id, version, publishedAt;
  std::vector<resource> resources;
  boost::json::object metadata;
};

// This is true for an empty string, so callers check the length as well.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

core::Metadata toMetadata(const boost::json::object& o) {
  core::Metadata m;
  for (const auto& kv : o) m.emplace(std::string(kv.key()), kv.value());
  return m;
}

base::Result<core::Version> toVersion(const releaseInfo& r, const core::URLBuilder& urls, std::string_view identity) {
  core::Version v;
  v.Number = r.version;
  v.Metadata = toMetadata(r.metadata);
  std::string_view published = r.publishedAt;
  // A non-empty string "originalPublicationTime" in the metadata takes precedence over the
  // release's own "publishedAt".
  if (const auto* o = r.metadata.if_contains("originalPublicationTime"); o && o->is_string() && !o->as_string().empty()) {
    published = std::string_view(o->as_string());
  }
  if (!published.empty()) {
    auto t = base::ParseRFC3339(published);
    // A release time that is present but not RFC 3339 fails the whole version.
    if (!t) return base::Fail(base::Errorf("invalid Swift release publication time: {}", t.error()));
    v.PublishedAt = *t;
  }
  bool found = false;
  for (const resource& res : r.resources) {
    // Only a source archive of type zip counts; other resources are ignored, and a release without
    // one gets no integrity value and no artifacts.
    if (res.name != "source-archive" || res.type != "application/zip") continue;
    // A SHA-256 checksum must be exactly 64 hex digits, in either case.
    if (res.checksum.size() != 64 || !isHex(res.checksum)) return base::Fail("invalid Swift source archive SHA256 checksum");
    if (found) return base::Fail("duplicate Swift source archive resource");
    found = true;
    // The checksum is lower-cased, so "AB…" and "ab…" give the same integrity text.
    v.Integrity = "sha256-" + base::ToLowerASCII(res.checksum);
    core::Artifact a;
    // The archive URL is built from the identity and version, not taken from the resource entry.
    a.URL = urls.Download(identity, r.version);
    a.Filename = r.version + ".zip";
    a.Integrity = v.Integrity;
    a.MediaType = res.type;
    if (res.hasSigning) a.Metadata["signing"] = res.signing;
    v.Artifacts.push_back(std::move(a));
  }
  return v;
}

}  // namespace

struct Registry::listing {
  struct entry {
    std::string url;  // the release's endpoint
    bool hasProblem = false;
    boost::json::object problem;
  };
  // Releases are keyed by version in text order; when a later page lists the same version, it
  // replaces the earlier entry.
  std::map<std::string, entry, std::less<>> releases;
  // The Link relations of every page are merged here, so a "latest-version" link on any page
  // counts.
  linkMap links;

  // Newest first by semantic version; versions that compare equal in text order.
  std::vector<std::string> numbers() const {
    std::vector<std::string> out;
    out.reserve(releases.size());
    for (const auto& [v, e] : releases) out.push_back(v);
    // The sort puts the highest semver first, and ties fall back to text order. For example,
    // "1.2.0", "1.10.0" and "2.0.0-beta" sort as 2.0.0-beta, 1.10.0, 1.2.0.
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
      const int c = vers::CompareWithScheme(a, b, "semver");
      return c != 0 ? c > 0 : a < b;
    });
    return out;
  }

  // The release the registry names as latest, when it is listed and
  // available; else the newest available release that is no pre-release;
  // else the newest available one.
  std::string latest() const {
    if (auto it = links.find("latest-version"); it != links.end()) {
      for (const std::string& link : it->second) {
        auto u = base::ParseURL(link);
        if (!u) continue;
        std::string_view path = u->Path;
        while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
        const std::string_view last = path.substr(path.rfind('/') + 1);
        auto r = releases.find(last);
        // A linked version that is not in the listing, or that has a problem, is skipped in favour
        // of the next link.
        if (r != releases.end() && !r->second.hasProblem) return r->first;
      }
    }
    std::string fallback;
    // Walks from the newest release down, skipping those with a problem.
    for (const std::string& v : numbers()) {
      if (releases.find(v)->second.hasProblem) continue;
      auto info = vers::ParseVersion(v);
      // The first stable release wins; failing that, fallback holds the newest available release,
      // which may be a pre-release.
      if (info && (*info)->Prerelease.empty()) return v;
      if (fallback.empty()) fallback = v;
    }
    // Empty when there are no releases or every release has a problem.
    return fallback;
  }
};

// ---- URLs ----

base::Result<std::string> URLs::endpoint(std::string_view identity, std::string_view version) const {
  // The identity is validated before the base URL, so a bad identity is reported first.
  auto path = identityPath(identity);
  if (!path) return base::Fail(path.error());
  auto u = base::ParseURL(baseURL_);
  // The base must be an http or https URL with a host and with no query, fragment or user
  // information.
  if (!u || !webScheme(u->Scheme) || u->Host.empty() || !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty() ||
      u->User) {
    return base::Fail(base::Errorf("invalid Swift registry URL {}", base::Quote(baseURL_)));
  }
  if (!version.empty()) {
    // Only versions that are valid semver can be addressed, and each is path-escaped as one
    // segment.
    if (!vers::validVersionForScheme(version, "semver")) {
      return base::Fail(base::Errorf("invalid Swift release version {}", base::Quote(version)));
    }
    *path += "/" + base::PathEscape(version);
  }
  std::string_view base = baseURL_;
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/{}", base, *path);
}

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  // Any endpoint error gives an empty link instead of a failure.
  auto e = endpoint(name, version);
  return e ? *e : std::string();
}

std::string URLs::Download(std::string_view name, std::string_view version) const {
  if (version.empty()) return {};
  auto e = endpoint(name, version);
  // The archive is the release endpoint plus ".zip", and it is empty when the endpoint is invalid.
  return e ? *e + ".zip" : std::string();
}

std::string URLs::Documentation(std::string_view, std::string_view) const { return {}; }

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  // An invalid identity gives no package URL; a valid one is passed on as written, without
  // lower-casing.
  if (!identityPath(name)) return {};
  return purl::BuildPURLString("swift", name, version, {});
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : client_(c ? std::move(c) : std::make_shared<const client::Client>(client::DefaultClient())),
      urls_(std::string(baseURL)) {}

base::Result<Registry::listing> Registry::list(const base::Context& ctx, std::string_view identity) const {
  // Pagination starts at the identity's endpoint, so a bad identity or base URL fails before any
  // request.
  auto first = urls_.endpoint(identity, {});
  if (!first) return base::Fail(first.error());
  listing out;
  std::set<std::string, std::less<>> seen;
  for (std::string page = std::move(*first); !page.empty();) {
    // A page URL seen before fails the listing instead of looping forever.
    if (!seen.insert(page).second) return base::Fail(base::Errorf("swift registry pagination loop at {}", page));
    boost::json::value body;
    auto headers = getJSON(*client_, ctx, page, identity, {}, body);
    if (!headers) return base::Fail(headers.error());
    core::Document doc(body);
    // A document error is reported in preference to the general message about a missing releases
    // object.
    if (!doc.Root().Has("releases")) {
      if (!doc.Ok()) return base::Fail(doc.Err());
      return base::Fail("swift registry response has no releases object");
    }
    for (const auto& [version, rel] : doc.Root().ObjectMap("releases")) {
      if (version.empty()) return base::Fail("swift registry returned an empty release version");
      // The own endpoint is checked even when the page names a URL, so a
      // version we could not address fails the listing.
      auto own = urls_.endpoint(identity, version);
      if (!own) return base::Fail(own.error());
      listing::entry e;
      e.url = std::move(*own);
      // A URL given by the page is resolved against the page and must stay on its origin;
      // otherwise the listing fails.
      if (std::string listed = rel.Text("url"); !listed.empty()) {
        auto resolved = resolveLink(page, listed);
        if (!resolved) return base::Fail(resolved.error());
        if (!sameOrigin(*resolved, page)) {
          return base::Fail(base::Errorf("swift registry release {} is on another origin", version));
        }
        e.url = std::move(*resolved);
      }
      // Releases with a problem stay listed, so FetchVersions can report them as retracted.
      e.hasProblem = rel.Has("problem");
      e.problem = rel.AnyObject("problem");
      out.releases[version] = std::move(e);
    }
    if (!doc.Ok()) return base::Fail(doc.Err());
    const linkMap links = responseLinks(*headers);
    for (const auto& [rel, urls] : links) {
      auto& all = out.links[rel];
      all.insert(all.end(), urls.begin(), urls.end());
    }
    // An empty next page ends the loop after this page's links have been merged.
    auto next = nextPage(page, links);
    if (!next) return base::Fail(next.error());
    page = std::move(*next);
  }
  return out;
}

namespace {

// A release's document, which must answer for the release asked.
base::Result<releaseInfo> release(const client::Client& c, const base::Context& ctx, std::string_view identity,
                                  std::string_view version, std::string_view url) {
  boost::json::value body;
  auto headers = getJSON(c, ctx, url, identity, version, body);
  if (!headers) return base::Fail(headers.error());
  core::Document doc(body);
  core::Fields root = doc.Root();
  releaseInfo r;
  r.id = root.Text("id");
  r.version = root.Text("version");
  r.publishedAt = root.Text("publishedAt");
  r.metadata = root.AnyObject("metadata");
  for (const core::Fields& f : root.Objects("resources")) {
    resource res{f.Text("name"), f.Text("type"), f.Text("checksum"), f.Has("signing"), f.AnyObject("signing")};
    r.resources.push_back(std::move(res));
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  // The identity is compared without regard to ASCII case, while the version must match exactly.
  if (!base::EqualFoldASCII(r.id, identity) || r.version != version) {
    return base::Fail(base::Errorf("swift registry returned release {}@{} for {}@{}", base::Quote(r.id), base::Quote(r.version),
                                   base::Quote(identity), base::Quote(version)));
  }
  return r;
}

}  // namespace

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  auto l = list(ctx, name);
  if (!l) return base::Fail(l.error());
  core::Package p;
  // Name and namespace are lower-cased; the namespace is the scope before the first dot.
  p.Name = base::ToLowerASCII(name);
  p.Namespace = p.Name.substr(0, p.Name.find('.'));
  // A "canonical" link from the listing is preferred as the repository over the release's
  // repositoryURLs.
  if (auto it = l->links.find("canonical"); it != l->links.end()) {
    for (const std::string& u : it->second) {
      if (std::string repo = urlparser::CanonicalURL(u); !repo.empty()) {
        p.Repository = std::move(repo);
        break;
      }
    }
  }
  const std::string latest = l->latest();
  // When no release is available, the package has only its name, namespace and any canonical
  // repository, with no further request.
  if (latest.empty()) return p;
  // The latest release is fetched from its listed URL, which may differ from its own endpoint.
  auto info = release(*client_, ctx, name, latest, l->releases.find(latest)->second.url);
  if (!info) return base::Fail(info.error());
  p.LatestVersion = latest;
  // The release metadata replaces the package metadata wholesale.
  p.Metadata = toMetadata(info->metadata);
  if (const auto* d = info->metadata.if_contains("description"); d && d->is_string()) p.Description = d->as_string();
  if (p.Repository.empty()) {
    // The first repository URL that CanonicalURL accepts is used; non-string entries are skipped.
    if (const auto* urls = info->metadata.if_contains("repositoryURLs"); urls && urls->is_array()) {
      for (const auto& u : urls->as_array()) {
        if (!u.is_string()) continue;
        if (std::string repo = urlparser::CanonicalURL(u.as_string()); !repo.empty()) {
          p.Repository = std::move(repo);
          break;
        }
      }
    }
  }
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  auto l = list(ctx, name);
  if (!l) return base::Fail(l.error());
  std::vector<core::Version> out;
  // Versions come newest first and one request is made per available release, so any single
  // failure fails the whole list.
  for (const std::string& number : l->numbers()) {
    const listing::entry& e = l->releases.find(number)->second;
    // A release with a problem becomes a retracted version carrying the problem, without fetching
    // its document.
    if (e.hasProblem) {
      core::Version v;
      v.Number = number;
      v.Status = core::VersionStatus::Retracted;
      v.Metadata["problem"] = e.problem;
      out.push_back(std::move(v));
      continue;
    }
    auto info = release(*client_, ctx, name, number, e.url);
    if (!info) return base::Fail(info.error());
    auto v = toVersion(*info, urls_, name);
    if (!v) return base::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context&, std::string_view,
                                                                        std::string_view) const {
  // This always fails with an error that wraps core::ErrUnsupported, without making a request.
  return base::Fail(base::Errorf("swift registry protocol does not expose structured dependencies: {}", core::ErrUnsupported));
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context&, std::string_view) const {
  // Maintainers are likewise always unsupported in this protocol.
  return base::Fail(base::Errorf("swift registry protocol does not expose maintainers: {}", core::ErrUnsupported));
}

// There is no default base URL, so every endpoint fails until a base URL with a host is given.
core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, {}); }

}  // namespace tarnwick::swift
