/*
 * Treats GitHub repositories as action packages named "owner/repo" or "owner/repo/path", reading
 * repository facts and tags from the GitHub REST API. The action's path is carried into links, the
 * PURL and metadata, but requests use only owner and repo, built by repoEndpoint. All requests go
 * through get, which sends the GitHub JSON media type. Web links use the web root that WebURLFor
 * derives from the API base. Dependencies and maintainers fail as unsupported.
 */
#include "registries/githubactions/githubactions.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "core/requests/request_paths.h"
#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::githubactions {

namespace {

// Tag pages are requested at this size, and a shorter page marks the last one.
constexpr int kPerPage = 100;

// "owner/repo" or "owner/repo/path/inside", slashes around it ignored.
struct actionName {
  std::string owner, repo, path;
};

// "/actions/checkout/" gives owner "actions" and repo "checkout"; "a/b/c/d" gives path "c/d".
// "a//b" has an empty repo and is rejected.
std::optional<actionName> parseActionName(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  while (name.ends_with('/')) name.remove_suffix(1);
  size_t first = name.find('/');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  std::string_view rest = name.substr(first + 1);
  size_t second = rest.find('/');
  actionName a{std::string(name.substr(0, first)), std::string(rest.substr(0, second)), {}};
  if (second != std::string_view::npos) a.path = std::string(rest.substr(second + 1));
  if (a.repo.empty()) return std::nullopt;
  return a;
}

base::Error invalidName(std::string_view name) {
  return base::Error::New(fmt::format(
      "githubactions name must be in format 'owner/repo' or 'owner/repo/path', got {}", base::Quote(name)));
}

// "<web>/<owner>/<repo>", then the tree of ref and the action's path.
std::string treeURL(std::string_view web, const actionName& a, std::string_view ref) {
  std::string out = fmt::format("{}/{}/{}", web, a.owner, a.repo);
  // With neither ref nor path, the link is the repository root.
  if (ref.empty() && a.path.empty()) return out;
  // A path without a ref is shown at HEAD; "actions/cache/save" with no version gives
  // "<web>/actions/cache/tree/HEAD/save".
  out += fmt::format("/tree/{}", handler::escapeUpstreamPath(ref.empty() ? "HEAD" : ref));
  if (!a.path.empty()) out += "/" + a.path;
  return out;
}

}  // namespace

std::string WebURLFor(std::string_view apiBase) {
  // The default API maps to the public web root; for other bases a trailing "/api/v3" is cut, so
  // "<host>/api/v3" gives "<host>".
  if (apiBase == kDefaultURL) return std::string(kWebURL);
  if (apiBase.ends_with("/api/v3")) apiBase.remove_suffix(std::string_view("/api/v3").size());
  return std::string(apiBase);
}

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  auto a = parseActionName(name);
  return a ? treeURL(webURL_, *a, version) : std::string();
}

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  return Registry(name, version);
}

std::string URLs::Download(std::string_view name, std::string_view version) const {
  auto a = parseActionName(name);
  if (!a || version.empty()) return {};
  // The archive is the tarball of owner and repo at the escaped version; the path plays no part in
  // it.
  return fmt::format("{}/{}/{}/archive/{}.tar.gz", webURL_, a->owner, a->repo, handler::escapeUpstreamPath(version));
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  auto a = parseActionName(name);
  if (!a) return {};
  std::string out = fmt::format("pkg:{}/{}/{}", kEcosystem, a->owner, a->repo);
  if (!a->path.empty()) out += "/" + a->path;
  // The path stays in the PURL name and the version is path-escaped after "@".
  if (!version.empty()) out += "@" + base::PathEscape(version);
  return out;
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(WebURLFor(baseURL_)) {}

base::Status Registry::get(const base::Context& ctx, std::string_view name, std::string_view url,
                           boost::json::value& dst) const {
  net::Header accept;
  // Asks the API for its JSON media type.
  accept.Set("Accept", "application/vnd.github+json");
  client::HeadersResult r = client_->GetJSONWithHeaders(ctx, url, accept, dst);
  // Any request error goes through core::NotFound with the package name.
  if (r.Err) return base::Fail(core::NotFound(r.Err, kEcosystem, name));
  return base::Ok();
}

namespace {
// "<base>/repos/<owner>/<repo>"; the action's path takes no part in requests.
base::Result<std::string> repoEndpoint(std::string_view base, std::string_view name, actionName& a) {
  auto parsed = parseActionName(name);
  if (!parsed) return base::Fail(invalidName(name));
  a = std::move(*parsed);
  auto owner = core::EscapeRequestSegment(a.owner);
  if (!owner) return base::Fail(owner.error());
  auto repo = core::EscapeRequestSegment(a.repo);
  if (!repo) return base::Fail(repo.error());
  return fmt::format("{}/repos/{}/{}", base, *owner, *repo);
}
}  // namespace

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  actionName a;
  auto url = repoEndpoint(baseURL_, name, a);
  if (!url) return base::Fail(url.error());
  boost::json::value body;
  if (auto st = get(ctx, name, *url, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields repo = doc.Root();
  core::Package p;
  p.Name = std::string(name);
  p.Description = repo.Text("description");
  const std::string html = repo.Text("html_url");
  p.Repository = urlparser::Parse(html);
  // When html_url does not parse as a repository, the raw link is kept.
  if (p.Repository.empty()) p.Repository = html;
  p.Homepage = repo.Text("homepage");
  // Without a homepage, the repository's web page stands in.
  if (p.Homepage.empty()) p.Homepage = html;
  // The API's word for a licence it could not identify.
  if (std::string id = repo.Object("license").Text("spdx_id"); id != "NOASSERTION") p.Licenses = id;
  // Topics become keywords, and the owner becomes the namespace.
  p.Keywords = repo.Texts("topics");
  p.Namespace = a.owner;
  p.Metadata["full_name"] = repo.Text("full_name");
  p.Metadata["default_branch"] = repo.Text("default_branch");
  p.Metadata["archived"] = repo.Bool("archived");
  p.Metadata["path"] = a.path;
  if (!doc.Ok()) return base::Fail(doc.Err());
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  actionName a;
  auto repoURL = repoEndpoint(baseURL_, name, a);
  if (!repoURL) return base::Fail(repoURL.error());
  std::vector<core::Version> out;
  // Pages are fetched from 1 on until one holds fewer than kPerPage tags; exactly 100 tags costs
  // one extra request that returns an empty page.
  for (int page = 1;; ++page) {
    boost::json::value body;
    std::string url = fmt::format("{}/tags?per_page={}&page={}", *repoURL, kPerPage, page);
    if (auto st = get(ctx, name, url, body); !st) return base::Fail(st.error());
    core::Document doc(body);
    std::vector<core::Fields> tags = doc.RootObjects();
    for (const core::Fields& t : tags) {
      core::Version v;
      v.Number = t.Text("name");
      // Each tag keeps the sha of its commit as metadata.
      v.Metadata["commit"] = t.Object("commit").Text("sha");
      out.push_back(std::move(v));
    }
    // Tags from this page are added before the type check, but a bad page still fails the whole
    // call.
    if (!doc.Ok()) return base::Fail(doc.Err());
    if (tags.size() < static_cast<size_t>(kPerPage)) return out;
  }
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context&, std::string_view,
                                                                        std::string_view) const {
  // Unlike clients that return empty lists, this fails with an error that carries
  // core::ErrUnsupported.
  return base::Fail(base::Errorf("githubactions does not expose structured dependencies: {}", core::ErrUnsupported));
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context&, std::string_view) const {
  return base::Fail(base::Errorf("githubactions does not expose maintainers: {}", core::ErrUnsupported));
}

// Registers the client with the default API base.
core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::githubactions
