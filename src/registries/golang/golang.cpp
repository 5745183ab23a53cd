/*
 * Answers Go module queries for one configured proxy. The constructor compares the trimmed base
 * with the public proxy. Only on an exact match does it set a discovery API base. FetchPackage and
 * FetchVersions then try that API first and drop any failure of it in favour of the proxy's
 * version list. Every proxy request URL is built by proxyURL, which case-encodes, checks and
 * escapes the module path. The public endpoints are one process-wide value behind a mutex, read by
 * the constructor, Registration and every Registry link.
 */
#include "registries/golang/golang.h"

#include <mutex>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "base/json_value.h"
#include "base/url.h"
#include "core/requests/go_path.h"
#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::golang {

namespace {

// Guards the function-local Endpoints. Both accessors below take it, and PublicEndpoints returns a
// copy, so no caller holds a reference that a later SetPublicEndpoints could change.
std::mutex endpointsMu;
Endpoints& endpoints() {
  static Endpoints e;
  return e;
}

// Discovery pages are asked for this many versions at a time.
constexpr std::string_view kPageSize = "500";

// Everything before the last slash, so "github.com/a/b" gives "github.com/a". A path with no
// slash, or whose only slash is its first character, gives an empty namespace.
std::string namespaceOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(path.substr(0, slash));
}

// The repository a module path names on the big code-hosting sites (host,
// owner, repository); elsewhere the path itself, which CanonicalURL drops
// unless its host is a known one.
std::string derivedRepositoryURL(std::string_view path) {
  for (std::string_view host : {"github.com/", "gitlab.com/", "bitbucket.org/"}) {
    if (!path.starts_with(host)) continue;
    std::vector<std::string_view> parts;
    for (std::string_view rest = path;;) {
      size_t slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (parts.size() >= 3) return fmt::format("https://{}/{}/{}", parts[0], parts[1], parts[2]);
    break;
  }
  return "https://" + std::string(path);
}

// An empty time is the zero Time, not an error. An unparsable one fails with the field name
// attached.
base::Result<base::Time> jsonTime(std::string_view field, std::string_view text) {
  if (text.empty()) return base::Time{};
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(t.error(), fmt::format("decoding {}", field));
  return *t;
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

// ---- URLs ----

std::string URLs::Registry(std::string_view path, std::string_view version) const {
  std::string out = fmt::format("{}/{}", PublicEndpoints().Discovery, path);
  if (!version.empty()) out += "@" + std::string(version);
  return out;
}

std::string URLs::Documentation(std::string_view path, std::string_view version) const {
  return Registry(path, version) + "#section-documentation";
}

std::string URLs::Download(std::string_view path, std::string_view version) const {
  if (version.empty()) return {};
  return fmt::format("{}/{}/@v/{}.zip", baseURL_, handler::goCaseEncode(path), version);
}

std::string URLs::PURL(std::string_view path, std::string_view version) const {
  std::string out = "pkg:golang/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    out += handler::goCaseEncode(path.substr(0, slash)) + "/" + handler::goCaseEncode(path.substr(slash + 1));
  } else {
    out += handler::goCaseEncode(slash == 0 ? path.substr(1) : path);
  }
  if (!version.empty()) out += "@" + std::string(version);
  return out;
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : client_(std::move(c)), urls_("") {
  // One snapshot of the endpoints serves both uses. The comparison is exact, so a base differing
  // in any character gets no discovery URL. urls_ is rebuilt last because baseURL_ is only set in
  // this body.
  const Endpoints pub = PublicEndpoints();
  baseURL_ = core::TrimBaseURL(baseURL, pub.Proxy);
  if (baseURL_ == pub.Proxy) discoveryURL_ = pub.Discovery + "/v1beta";
  urls_ = golang::URLs(baseURL_);
}

// "<base>/<case-encoded path><suffix>"; the path is escaped beyond its case
// encoding, so a module path from outside cannot add a query or climb out.
base::Result<std::string> Registry::proxyURL(std::string_view path, std::string_view suffix) const {
  // The encoded path is validated before it is escaped, and a rejected path fails without any
  // request.
  const std::string encoded = handler::goCaseEncode(path);
  if (auto checked = core::EscapeRequestPath(encoded); !checked) return base::Fail(checked.error());
  return fmt::format("{}/{}{}", baseURL_, handler::escapeGoUpstreamPath(encoded), suffix);
}

namespace {
// A version for a proxy file name: escaped like the path, never encoded.
base::Result<std::string> versionSegment(std::string_view version) {
  if (auto checked = core::EscapeRequestPath(version); !checked) return base::Fail(checked.error());
  return handler::escapeGoUpstreamPath(version);
}
}  // namespace

// Any fetch failure is reported as not found. Lines are trimmed and blank ones skipped, so
// "v1.0.0\n\nv1.1.0\n" gives two versions. An empty body gives an empty list, not an error.
base::Result<std::vector<std::string>> Registry::list(const base::Context& ctx, std::string_view path) const {
  auto url = proxyURL(path, "/@v/list");
  if (!url) return base::Fail(url.error());
  auto body = client_->GetText(ctx, *url);
  if (!body) return base::Fail(core::NotFound(body.error(), kEcosystem, path));
  std::vector<std::string> out;
  for (std::string_view rest = base::TrimSpace(*body); !rest.empty();) {
    size_t nl = rest.find('\n');
    if (std::string_view line = base::TrimSpace(rest.substr(0, nl)); !line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// The repository, also used as homepage, comes from the first non-empty of these: the parsed
// repoUrl, the raw repoUrl, or a URL derived from the module path. Licence types of every licence
// entry are joined with ", ".
base::Result<core::Package> Registry::discoveryPackage(const base::Context& ctx, std::string_view path) const {
  auto p = core::EscapeRequestPath(path);
  if (!p) return base::Fail(p.error());
  boost::json::value body;
  if (auto st = client_->GetJSON(ctx, fmt::format("{}/module/{}?licenses=true", discoveryURL_, *p), body); !st) {
    return base::Fail(st.error());
  }
  core::Document doc(body);
  core::Fields m = doc.Root();
  const std::string repoURL = m.Text("repoUrl");
  std::string repo = urlparser::Parse(repoURL);
  if (repo.empty()) repo = repoURL;
  if (repo.empty()) repo = urlparser::CanonicalURL(derivedRepositoryURL(path));
  std::string licenses;
  for (const core::Fields& l : m.Objects("licenses")) {
    for (const std::string& t : l.Texts("types")) {
      if (!licenses.empty()) licenses += ", ";
      licenses += t;
    }
  }
  core::Package pkg;
  pkg.Name = std::string(path);
  pkg.Repository = repo;
  pkg.Homepage = repo;
  pkg.Namespace = namespaceOf(path);
  pkg.Licenses = std::move(licenses);
  pkg.LatestVersion = m.Text("version");
  // Read errors are checked once, after all fields are read, and any of them discards the built
  // package.
  if (!doc.Ok()) return base::Fail(doc.Err());
  return pkg;
}

// The first request carries no token, and each later one carries the previous page's
// nextPageToken; an empty token ends the loop. A bad commitTime fails the whole listing. Retracted
// wins over deprecated.
base::Result<std::vector<core::Version>> Registry::discoveryVersions(const base::Context& ctx,
                                                                     std::string_view path) const {
  auto p = core::EscapeRequestPath(path);
  if (!p) return base::Fail(p.error());
  std::vector<core::Version> out;
  std::set<std::string> seen;
  std::string token;
  for (bool first = true;; first = false) {
    std::string query = fmt::format("limit={}", kPageSize);
    if (!first) query += "&token=" + base::QueryEscape(token);
    boost::json::value body;
    if (auto st = client_->GetJSON(ctx, fmt::format("{}/versions/{}?{}", discoveryURL_, *p, query), body); !st) {
      return base::Fail(st.error());
    }
    core::Document doc(body);
    for (const core::Fields& item : doc.Root().Objects("items")) {
      core::Version v;
      v.Number = item.Text("version");
      auto t = jsonTime("commitTime", item.Text("commitTime"));
      if (!t) return base::Fail(t.error());
      v.PublishedAt = *t;
      if (item.Bool("retracted")) {
        v.Status = core::VersionStatus::Retracted;
      } else if (item.Bool("deprecated")) {
        v.Status = core::VersionStatus::Deprecated;
      }
      out.push_back(std::move(v));
    }
    // A read error on this page fails the call and discards every version already collected.
    token = doc.Root().Text("nextPageToken");
    if (!doc.Ok()) return base::Fail(doc.Err());
    if (token.empty()) return out;
    // A token met before would page for ever.
    if (!seen.insert(token).second) return base::Failf("discovery paging repeats token {}", base::Quote(token));
  }
}

// Any discovery error is discarded. The proxy path calls a module found only when its version list
// is non-empty, and sets no licences or latest version. This method never returns an empty
// optional.
base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view path) const {
  if (!discoveryURL_.empty()) {
    if (auto pkg = discoveryPackage(ctx, path)) return std::optional<core::Package>(std::move(*pkg));
  }
  auto versions = list(ctx, path);
  if (!versions) return base::Fail(versions.error());
  if (versions->empty()) return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(path)));
  core::Package pkg;
  pkg.Name = std::string(path);
  pkg.Repository = urlparser::CanonicalURL(derivedRepositoryURL(path));
  pkg.Homepage = pkg.Repository;
  pkg.Namespace = namespaceOf(path);
  return pkg;
}

// On the proxy path each listed version costs one sequential .info request. When that request and
// its decoding succeed, the number is replaced by the .info Version field and the time is set.
// Otherwise the listed line stays, undated.
base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view path) const {
  if (!discoveryURL_.empty()) {
    if (auto vs = discoveryVersions(ctx, path)) return vs;
  }
  auto lines = list(ctx, path);
  if (!lines) return base::Fail(lines.error());
  std::vector<core::Version> out;
  out.reserve(lines->size());
  for (std::string& line : *lines) {
    core::Version v;
    v.Number = line;
    // The version goes in as listed, escaped: a list line could hold anything.
    auto version = versionSegment(line);
    // A rejected version carries its error into url, so no request is made.
    auto url = version ? proxyURL(path, "/@v/" + *version + ".info") : base::Result<std::string>(base::Fail(version.error()));
    boost::json::value body;
    if (url && client_->GetJSON(ctx, *url, body)) {
      core::Document doc(body);
      std::string number = doc.Root().Text("Version");
      auto t = jsonTime("Time", doc.Root().Text("Time"));
      if (doc.Ok() && t) {
        v.Number = std::move(number);
        v.PublishedAt = *t;
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Both version and path are validated before the .mod request. A failed fetch is reported as not
// found for this module and version.
base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view path,
                                                                        std::string_view version) const {
  auto v = versionSegment(version);
  if (!v) return base::Fail(v.error());
  auto url = proxyURL(path, "/@v/" + *v + ".mod");
  if (!url) return base::Fail(url.error());
  auto body = client_->GetText(ctx, *url);
  if (!body) return base::Fail(core::NotFound(body.error(), kEcosystem, path, version));
  return parseModFile(*body);
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context&, std::string_view) const {
  return std::vector<core::Maintainer>{};
}

base::Result<std::string> Registry::LatestVersion(const base::Context& ctx, std::string_view path) const {
  auto url = proxyURL(path, "/@latest");
  if (!url) return base::Fail(url.error());
  auto body = client_->GetBody(ctx, *url);
  if (!body) return base::Fail(body.error());
  auto value = base::json::DecodeValue(*body);
  if (!value) return base::Fail(value.error());
  core::Document doc(*value);
  std::string latest = doc.Root().Text("Version");
  if (!doc.Ok()) return base::Fail(doc.Err());
  return latest;
}

core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, PublicEndpoints().Proxy); }

}  // namespace tarnwick::golang
