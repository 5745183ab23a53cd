/*
 * Implements the Maven client for names of the form "group:artifact" (or "group/artifact").
 * maven-metadata.xml supplies the version list and the latest version. FetchPackage and
 * FetchDependencies build an effective POM through a caching pom::Resolver, which resolverMu_ lets
 * only one call use at a time. FetchVersions adds publish times from the search service, which is
 * queried only when the base URL is the public Central one. The public endpoints are process-wide
 * and guarded by a mutex, and each Registry copies them once at construction.
 */
#include "registries/maven/maven.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "base/url.h"
#include "registries/core/document.h"
#include "registries/maven/strict_xml.h"
#include "registries/pom/fetcher.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::maven {

namespace {

constexpr std::string_view kSearchSite = "https://search.maven.org";
constexpr std::string_view kDocsSite = "https://javadoc.io";
// Caps how many search results, and so how many versions, can receive a publish time.
constexpr int kSearchRows = 200;

// Guards every read and write of the endpoints() static through PublicEndpoints and
// SetPublicEndpoints.
std::mutex endpointsMu;
Endpoints& endpoints() {
  static Endpoints e;
  return e;
}

base::Error invalidCoordinate(std::string_view name) {
  return base::Error::New(fmt::format("invalid Maven coordinate: {} (expected groupId:artifactId)", name));
}

// Empty pieces are kept: "a::b" gives {"a", "", "b"}. A text without the separator gives one
// piece.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The POMs of one client, downloaded and read leniently.
class clientFetcher final : public pom::Fetcher {
 public:
  clientFetcher(std::shared_ptr<const client::Client> c, std::string baseURL)
      : client_(std::move(c)), baseURL_(std::move(baseURL)) {}
  // Fetch downloads one POM from this fetcher's base URL and parses it leniently. Failures come
  // back unwrapped, which is why FetchDependencies inspects them for an HTTPError.
  base::Result<pom::POMPtr> Fetch(const base::Context& ctx, const pom::GAV& g) override {
    auto url = pom::POMURL(baseURL_, g.GroupID, g.ArtifactID, g.Version);
    if (!url) return base::Fail(url.error());
    auto body = client_->GetBody(ctx, *url);
    if (!body) return base::Fail(body.error());
    auto p = pom::ParsePOM(*body);
    if (!p) return base::Fail(p.error());
    return std::make_shared<const pom::POM>(std::move(*p));
  }

 private:
  std::shared_ptr<const client::Client> client_;
  std::string baseURL_;
};

// Picks the release, then the latest, then the last listed version, which is the newest because
// the document lists the oldest first. The result is empty when the document names none.
std::string latestVersion(const Registry::metadata& m) {
  if (!m.Release.empty()) return m.Release;
  if (!m.Latest.empty()) return m.Latest;
  if (!m.Versions.empty()) return m.Versions.back();
  return {};
}

std::string_view mapMavenScope(std::string_view scope) {
  // The match ignores case. "test" maps to Test and "provided" to Build. Anything else, including
  // an empty scope, maps to Runtime.
  const std::string lower = base::ToLowerASCII(scope);
  if (lower == "test") return core::Scope::Test;
  if (lower == "provided") return core::Scope::Build;
  return core::Scope::Runtime;
}

bool pathIs(XMLPath p, std::initializer_list<std::string_view> want) {
  // The whole path must match. {"versioning", "latest"} does not match a deeper element that
  // happens to start with those names.
  return std::equal(p.begin(), p.end(), want.begin(), want.end());
}

// A coordinate with both parts, or the failure every operation gives.
base::Result<std::tuple<std::string, std::string, std::string>> coordinates(std::string_view name) {
  auto c = ParseCoordinates(name);
  // "g:" and "g" fail, while "g:a:1.0" passes with its version part ignored by every caller.
  if (std::get<0>(c).empty() || std::get<1>(c).empty()) return base::Fail(invalidCoordinate(name));
  return c;
}

}  // namespace

Endpoints PublicEndpoints() {
  std::lock_guard lock(endpointsMu);
  return endpoints();
}

void SetPublicEndpoints(Endpoints e) {
  std::lock_guard lock(endpointsMu);
  endpoints() = std::move(e);
}

std::tuple<std::string, std::string, std::string> ParseCoordinates(std::string_view name) {
  // ':' is tried first, and '/' is used only when ':' gives fewer than two pieces. So "g:a/b"
  // gives artifact "a/b", while "g/a/1.0" gives ("g", "a", "1.0"). Pieces after the third are
  // dropped.
  for (char sep : {':', '/'}) {
    std::vector<std::string_view> parts = splitAll(name, sep);
    if (parts.size() >= 2) {
      return {std::string(parts[0]), std::string(parts[1]), parts.size() > 2 ? std::string(parts[2]) : std::string()};
    }
  }
  // A name with neither separator gives three empty strings.
  return {};
}

std::shared_ptr<pom::Fetcher> NewRepositoryFetcher(std::shared_ptr<const client::Client> c, std::string baseURL) {
  // The fetcher does no caching of its own; the Registry constructor wraps it in a CachingFetcher.
  return std::make_shared<clientFetcher>(std::move(c), std::move(baseURL));
}

// ---- URLs ----
// Built as written: nothing here is requested by the program.

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  // Any version inside the name is ignored in favour of the version argument.
  auto [g, a, v] = ParseCoordinates(name);
  if (version.empty()) return fmt::format("{}/artifact/{}/{}", kSearchSite, g, a);
  return fmt::format("{}/artifact/{}/{}/{}/jar", kSearchSite, g, a, version);
}

std::string URLs::Download(std::string_view name, std::string_view version) const {
  if (version.empty()) return {};
  auto [g, a, v] = ParseCoordinates(name);
  // "org.example", "lib" and "1.0" give {base}/org/example/lib/1.0/lib-1.0.jar.
  std::replace(g.begin(), g.end(), '.', '/');
  return fmt::format("{}/{}/{}/{}/{}-{}.jar", baseURL_, g, a, version, a, version);
}

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  auto [g, a, v] = ParseCoordinates(name);
  if (version.empty()) return fmt::format("{}/doc/{}/{}", kDocsSite, g, a);
  return fmt::format("{}/doc/{}/{}/{}", kDocsSite, g, a, version);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  auto [g, a, v] = ParseCoordinates(name);
  if (version.empty()) return fmt::format("pkg:maven/{}/{}", g, a);
  return fmt::format("pkg:maven/{}/{}@{}", g, a, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : client_(std::move(c)), urls_("") {
  // The endpoints are copied once, so a later SetPublicEndpoints affects only registries built
  // after it.
  const Endpoints pub = PublicEndpoints();
  baseURL_ = core::TrimBaseURL(baseURL, pub.Central);
  // Only an exact match with Central after trimming enables search. Any other base URL leaves
  // searchURL_ empty, so its versions get no dates.
  if (baseURL_ == pub.Central) searchURL_ = pub.Search;
  urls_ = maven::URLs(baseURL_);
  // The cache lives as long as this Registry, so POMs fetched in one resolution are reused by
  // later calls.
  auto fetcher = std::make_shared<pom::CachingFetcher>(NewRepositoryFetcher(client_, baseURL_));
  resolver_ = std::make_unique<pom::Resolver>(std::move(fetcher));
}

base::Result<Registry::metadata> Registry::fetchMetadata(const base::Context& ctx, std::string_view name,
                                                         std::string_view group, std::string_view artifact) const {
  auto a = core::EscapeRequestSegment(artifact);
  if (!a) return base::Fail(a.error());
  // The group becomes path segments through groupIDToPath, while the artifact is escaped as one
  // segment.
  const std::string url = fmt::format("{}/{}/{}/maven-metadata.xml", baseURL_, pom::groupIDToPath(group), *a);
  auto body = client_->GetBody(ctx, url);
  if (!body) return base::Fail(core::NotFound(body.error(), kEcosystem, name));
  metadata m;
  // Paths are relative to the root element. Each versions/version element is appended in document
  // order.
  XMLVisitor v{.end = [&](XMLPath p, std::string_view text) {
    if (pathIs(p, {"groupId"})) {
      m.GroupID = text;
    } else if (pathIs(p, {"artifactId"})) {
      m.ArtifactID = text;
    } else if (pathIs(p, {"versioning", "latest"})) {
      m.Latest = text;
    } else if (pathIs(p, {"versioning", "release"})) {
      m.Release = text;
    } else if (pathIs(p, {"versioning", "versions", "version"})) {
      m.Versions.emplace_back(text);
    }
  }};
  // A document that fails the strict reader fails the whole call.
  if (auto st = readStrictXML(*body, v); !st) return base::Fail(st.error());
  return m;
}

std::map<std::string, base::Time, std::less<>> Registry::searchDates(const base::Context& ctx, std::string_view group,
                                                                     std::string_view artifact) const {
  std::map<std::string, base::Time, std::less<>> out;
  if (searchURL_.empty()) return out;
  const std::string url = fmt::format("{}/solrsearch/select?q=g:{}+AND+a:{}&core=gav&rows={}&wt=json", searchURL_,
                                      base::QueryEscape(group), base::QueryEscape(artifact), kSearchRows);
  boost::json::value body;
  // Times are a courtesy: any failure leaves the versions without them.
  if (!client_->GetJSON(ctx, url, body)) return out;
  core::Document doc(body);
  for (const core::Fields& d : doc.Root().Object("response").Objects("docs")) {
    std::string v = d.Text("v");
    const int64_t ms = d.Int("timestamp");
    // Entries without a version or a positive millisecond timestamp are skipped. A repeated
    // version keeps the last timestamp read.
    if (v.empty() || ms <= 0) continue;
    out.insert_or_assign(std::move(v), base::Time(std::chrono::milliseconds(ms)));
  }
  // If the document has any field error, all dates are dropped rather than keeping a partial set.
  if (!doc.Ok()) return {};
  return out;
}

base::Result<pom::ModelPtr> Registry::effectivePOM(const base::Context& ctx, const pom::GAV& gav) const {
  // The lock lets only one resolution at a time use the shared resolver and its cache.
  std::lock_guard lock(resolverMu_);
  return resolver_->Resolve(ctx, gav, {});
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  auto c = coordinates(name);
  if (!c) return base::Fail(c.error());
  const auto& [g, a, ignored] = *c;
  auto m = fetchMetadata(ctx, name, g, a);
  if (!m) return base::Fail(m.error());
  core::Package p;
  // The name is normalised, so "g/a/1.0" is reported as "g:a".
  p.Name = fmt::format("{}:{}", g, a);
  p.Namespace = g;
  p.LatestVersion = latestVersion(*m);
  p.Metadata["group_id"] = g;
  p.Metadata["artifact_id"] = a;
  if (p.LatestVersion.empty()) return p;
  // Without an effective POM the package goes without its facts.
  auto model = effectivePOM(ctx, {g, a, p.LatestVersion});
  if (!model) return p;
  const pom::EffectivePOM& e = **model;
  p.Description = e.Description;
  p.Homepage = e.URL;
  const std::string repos[] = {e.SCM.URL, e.SCM.Connection};
  // The SCM URL is offered before the connection string.
  p.Repository = urlparser::FirstRepoURL(repos);
  std::vector<std::string> names;
  for (const pom::License& l : e.Licenses) names.push_back(l.Name);
  p.Licenses = core::JoinLicenses(names);
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  auto c = coordinates(name);
  if (!c) return base::Fail(c.error());
  const auto& [g, a, ignored] = *c;
  auto m = fetchMetadata(ctx, name, g, a);
  if (!m) return base::Fail(m.error());
  // Fetched once per call. The result may be empty, and versions then have no publish time.
  const auto dates = searchDates(ctx, g, a);
  std::vector<core::Version> out;
  out.reserve(m->Versions.size());
  // The document lists the oldest first; the newest comes first here.
  for (auto it = m->Versions.rbegin(); it != m->Versions.rend(); ++it) {
    core::Version v;
    v.Number = *it;
    if (auto d = dates.find(*it); d != dates.end()) v.PublishedAt = d->second;
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  auto c = coordinates(name);
  if (!c) return base::Fail(c.error());
  const auto& [g, a, ignored] = *c;
  // The version is used as given, without checking it against the metadata.
  auto model = effectivePOM(ctx, {g, a, std::string(version)});
  if (!model) {
    const client::HTTPError* h = base::As<client::HTTPError>(model.error());
    // Only an HTTP not-found becomes a not-found error that names the version. Parse and
    // resolution failures pass through unchanged.
    if (h && h->IsNotFound()) {
      return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(name), std::string(version)));
    }
    return base::Fail(model.error());
  }
  std::vector<core::Dependency> out;
  out.reserve((*model)->Dependencies.size());
  for (const pom::ResolvedDep& d : (*model)->Dependencies) {
    // Optional dependencies get the Optional scope whatever scope they declare. The constraint is
    // the resolved version.
    out.push_back({fmt::format("{}:{}", d.GroupID, d.ArtifactID), d.Version,
                   std::string(d.Optional ? core::Scope::Optional : mapMavenScope(d.Scope)), d.Optional});
  }
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  auto c = coordinates(name);
  if (!c) return base::Fail(c.error());
  const auto& [g, a, ignored] = *c;
  auto m = fetchMetadata(ctx, name, g, a);
  if (!m) return base::Fail(m.error());
  const std::string latest = latestVersion(*m);
  // Without a known version, the result is an empty list and no POM is requested.
  if (latest.empty()) return std::vector<core::Maintainer>{};
  // Read directly and strictly: the developers are not part of the model.
  auto url = pom::POMURL(baseURL_, g, a, latest);
  if (!url) return base::Fail(url.error());
  auto body = client_->GetBody(ctx, *url);
  if (!body) return base::Fail(body.error());
  std::vector<core::Maintainer> out;
  XMLVisitor v{
      .start =
          [&](XMLPath p) {
            // Each developer element opens a new maintainer, and the child fields that follow fill
            // the most recent one.
            if (pathIs(p, {"developers", "developer"})) out.emplace_back();
          },
      .end =
          [&](XMLPath p, std::string_view text) {
            // Only direct children of a developer are read. The out.empty() test guards the back()
            // call below.
            if (p.size() != 3 || p[0] != "developers" || p[1] != "developer" || out.empty()) return;
            core::Maintainer& m = out.back();
            if (p[2] == "id") {
              // The developer id fills both the UUID and the login.
              m.UUID = m.Login = text;
            } else if (p[2] == "name") {
              m.Name = text;
            } else if (p[2] == "email") {
              m.Email = text;
            } else if (p[2] == "url") {
              m.URL = text;
            }
          },
  };
  // Malformed XML fails the call and discards any maintainers already gathered.
  if (auto st = readStrictXML(*body, v); !st) return base::Fail(st.error());
  return out;
}

// Central is read at call time, so the registration reflects the public endpoints set when it is
// made.
core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, PublicEndpoints().Central); }

}  // namespace tarnwick::maven
