/*
 * Proxies Helm chart repositories. index.yaml is fetched, cached and rewritten so that chart links
 * point back through this server, and chart archives are served from the artifact cache or fetched
 * by digest. handleIndex and handleChart both call fetchIndex with the same cache key, and charts
 * are then resolved through chartLookup, an index walk kept per repository and reused while the
 * index digest stays the same. Cooldown policy both hides releases from the rewritten index and
 * stops their download. OCI references are redirected to registries added with addOCIRegistry, and
 * MirrorChart reuses the lookup to fetch one release by name and version.
 */
#include "handlers/helm/handler.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "config/retention.h"
#include "core/artifacts/serve.h"
#include "core/metadata/rewrite_cache.h"
#include "core/policy/package_routes.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "handlers/helm/index.h"
#include "handlers/oci/handler.h"
#include "identity/purl/ecosystem.h"
#include "net/router.h"
#include "store/outage.h"

namespace tarnwick::handler {
namespace {

// Registers a "helm" retention spec with no extra database ecosystems at load time; the bool
// exists only to run the lambda.
[[maybe_unused]] const bool registered = [] {
  retention::DefaultRegistry().MustRegister(retention::Spec{.Key = "helm", .ExtraDBEcosystems = {}});
  return true;
}();

// Prefers YAML but accepts any type.
constexpr std::string_view kIndexAccept = "application/x-yaml, text/yaml;q=0.9, */*;q=0.1";

std::string trimOneSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// True for "", "/" and "//".
bool onlySlashes(std::string_view path) { return path.find_first_not_of('/') == std::string_view::npos; }

}  // namespace

HelmHandler::HelmHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                         const std::map<std::string, std::string>& repositories)
    : proxy_(std::move(proxy)), proxyURL_(trimOneSlash(baseURL)) {
  // Each repository URL loses one trailing slash, so that appending "/index.yaml" adds a single
  // separator.
  for (const auto& [name, url] : repositories) repositories_[name] = trimOneSlash(url);
}

std::shared_ptr<HelmHandler> NewHelmHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                            const std::map<std::string, std::string>& repositories) {
  return std::make_shared<HelmHandler>(std::move(proxy), baseURL, repositories);
}

// Named registries get the prefix "/upstream/<escaped name>" and are added before the default,
// which gets no prefix; ociChartProxyURL takes the first host match. An empty default means
// kDockerHubRegistry, with all trailing slashes trimmed.
std::shared_ptr<HelmHandler> NewHelmHandlerWithOCIRegistries(
    std::shared_ptr<Proxy> proxy, std::string_view baseURL, const std::map<std::string, std::string>& repositories,
    std::string_view defaultRegistry, const std::map<std::string, std::string>& namedRegistries) {
  auto h = NewHelmHandler(std::move(proxy), baseURL, repositories);
  // The map is ordered by name already; a named upstream on the default
  // registry's host thus wins over the default.
  for (const auto& [name, url] : namedRegistries) h->addOCIRegistry(url, "/upstream/" + base::PathEscape(name));
  std::string_view def = defaultRegistry.empty() ? kDockerHubRegistry : defaultRegistry;
  while (def.ends_with('/')) def.remove_suffix(1);
  h->addOCIRegistry(def, "");
  return h;
}

net::Handler HelmHandler::Routes() {
  net::Router r;
  r.Get("/{repository}/index.yaml", [this](net::ResponseWriter& w, net::Request& req) { handleIndex(w, req); });
  r.Get("/{repository}/charts/{digest}/{filename}",
        [this](net::ResponseWriter& w, net::Request& req) { handleChart(w, req); });
  return r.AsHandler();
}

std::optional<HelmHandler::repositoryRef> HelmHandler::repositoryForRequest(const net::Request& r) const {
  const std::string name(r.PathValue("repository"));
  auto it = repositories_.find(name);
  if (it == repositories_.end()) return std::nullopt;
  return repositoryRef{name, it->second};
}

// NUL-separated so that repository and URL cannot run together. handleIndex uses this key both for
// the stored index and for its rewritten variant.
std::string HelmHandler::indexCacheKey(std::string_view repository, std::string_view repositoryURL) const {
  std::string in(repository);
  in.push_back('\0');
  in.append(repositoryURL);
  return base::SHA256Hex(in);
}

std::string HelmHandler::chartProxyURL(std::string_view repository, std::string_view digest,
                                       std::string_view filename) const {
  return proxyURL_ + "/helm/" + base::PathEscape(repository) + "/charts/" + std::string(digest) + "/" +
         base::PathEscape(filename);
}

// A zero creation time is never in cooldown, and nothing is when no policy is set or the policy is
// disabled.
bool HelmHandler::chartOnCooldown(std::string_view chart, base::Time created) {
  if (created == base::Time{}) return false;
  auto policy = proxy_->cooldown();
  if (!policy || !policy->Enabled()) return false;
  return !policy->IsAllowed("helm", purl::MakePURLString("helm", chart, ""), created);
}

// ---- the index ----

metadataResult HelmHandler::fetchIndex(const base::Context& ctx, std::string_view repository,
                                       std::string_view repositoryURL) {
  // Passes no response check and an empty encoding argument.
  return proxy_->lookupMetadata(ctx, "helm", indexCacheKey(repository, repositoryURL),
                                std::string(repositoryURL) + "/index.yaml", kIndexAccept, "", nullptr);
}

// The returned view may point into decoded, so callers keep decoded alive while they use it.
base::Result<std::string_view> HelmHandler::indexBody(const metadataResult& index, std::string& decoded) {
  return proxy_->decodedMetadataView(index, decoded);
}

// An upstream 404 maps to 404 and held errors go to writeUpstreamHeld; everything else is logged
// and answered with 502.
void HelmHandler::serveIndexError(net::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, errUpstreamNotFound)) return net::Error(w, "Helm repository not found", 404);
  if (writeUpstreamHeld(w, err)) return;
  proxy_->log().Error("failed to fetch Helm index", {{"error", err}});
  net::Error(w, "failed to fetch Helm repository index", 502);
}

// The hooks let rewriteHelmIndex drop releases in cooldown, point chart and OCI links at this
// proxy, and log the releases it omits as malformed.
base::Result<Proxy::rewriteOutput> HelmHandler::rewriteIndex(std::string_view repository,
                                                             std::string_view repositoryURL, std::string_view body) {
  helmRewriteHooks hooks;
  hooks.onCooldown = [this](std::string_view chart, base::Time created) { return chartOnCooldown(chart, created); };
  hooks.chartURL = [this, repository](std::string_view digest, std::string_view filename) {
    return chartProxyURL(repository, digest, filename);
  };
  hooks.ociURL = [this](std::string_view ref) { return ociChartProxyURL(ref); };
  hooks.malformed = [this, repository](std::string_view chart, const base::Error& err) {
    proxy_->log().Warn("omitting malformed Helm chart release",
                       {{"repository", repository}, {"chart", chart}, {"error", err}});
  };
  auto out = rewriteHelmIndex(body, repositoryURL, hooks);
  if (!out) return base::Fail(out.error());
  return Proxy::rewriteOutput{std::move(out->body), std::move(out->kept), std::nullopt};
}

void HelmHandler::handleIndex(net::ResponseWriter& w, net::Request& r) {
  auto repo = repositoryForRequest(r);
  if (!repo) return net::Error(w, "404 page not found", 404);
  const std::string key = indexCacheKey(repo->name, repo->url);
  // A stored rewrite for this proxy URL is served before the index is looked up at all.
  if (auto stored = proxy_->storedRewriteVariant("helm", key, proxyURL_, key, nullptr); stored.hit) {
    return serveRewrittenMetadataAs(w, r, stored.contentType, stored.m);
  }
  metadataResult doc = fetchIndex(r.Context(), repo->name, repo->url);
  if (doc.err) return serveIndexError(w, doc.err);
  auto rewritten = proxy_->cachedRewrite(r.Context(), "helm", proxyURL_, key, doc.bytes(), doc.digest,
                                         [&](std::string_view) -> base::Result<Proxy::rewriteOutput> {
                                           std::string decoded;
                                           auto body = indexBody(doc, decoded);
                                           if (!body) return base::Fail(body.error());
                                           return rewriteIndex(repo->name, repo->url, *body);
                                         });
  if (!rewritten) {
    // A cancelled request gets no reply.
    if (r.Context().Err()) return;
    proxy_->log().Warn("failed to rewrite Helm index", {{"repository", repo->name}, {"error", rewritten.error()}});
    return net::Error(w, "invalid Helm repository index", 502);
  }
  // markStale flags answers built from a stale index.
  markStale(w, doc.stale);
  serveRewrittenMetadataAs(w, r, doc.contentType, *rewritten);
}

// ---- the chart lookup ----

base::Result<std::shared_ptr<const helmChartLookup>> HelmHandler::chartLookup(std::string_view repository,
                                                                              std::string_view repositoryURL,
                                                                              std::string_view body,
                                                                              std::string_view digest) {
  // Lookups are keyed by repository and URL, and reused only while the index digest matches. An
  // index without a digest is walked every time and never stored.
  std::string key(repository);
  key.push_back('\0');
  key.append(repositoryURL);
  if (!digest.empty()) {
    std::lock_guard lk(lookupMu_);
    auto it = lookups_.find(key);
    if (it != lookups_.end() && it->second->indexDigest == digest) return it->second;
  }
  // Built outside the lock: two requests may build the same lookup, and
  // the later store wins.
  auto lookup = std::make_shared<helmChartLookup>();
  // Releases the parser rejects are skipped rather than failing the walk.
  const helmReleaseParser releases(repositoryURL);
  helmIndexVisitor visit;
  visit.chart = [&](helmIndexChart& c) -> base::Status {
    for (const helmIndexRelease& r : c.releases) {
      auto parsed = releases.parse(c.name, r);
      if (!parsed) continue;
      auto toDownload = [](const helmChartDownload& d) { return helmLookupDownload{d.url, d.filename, d.oci}; };
      // try_emplace keeps the first release seen for a chart and version, with its first download,
      // OCI or not. Releases without a version can only be found by digest.
      if (!r.version.empty()) {
        lookup->byRelease.try_emplace({c.name, r.version},
                                      helmReleaseDownload{parsed->digest, parsed->created,
                                                          toDownload(parsed->downloads.front())});
      }
      helmChartEntry entry{c.name, parsed->created, {}};
      for (const helmChartDownload& d : parsed->downloads) {
        // OCI downloads are left out here, so a digest lookup only yields plain archive URLs.
        if (!d.oci) entry.downloads.push_back(toDownload(d));
      }
      // Several entries may share a digest; they stay in index order.
      lookup->byDigest[parsed->digest].push_back(std::move(entry));
    }
    return base::Ok();
  };
  if (auto st = walkHelmIndex(body, visit); !st) return base::Fail(st.error());
  if (!digest.empty()) {
    lookup->indexDigest = std::string(digest);
    std::lock_guard lk(lookupMu_);
    lookups_[key] = lookup;
  }
  return std::shared_ptr<const helmChartLookup>(std::move(lookup));
}

// Walks the entries for the digest in index order and returns the first download whose filename
// matches, skipping entries in cooldown. No match, or matches only in cooldown, gives
// errHelmChartNotFound and so a 404.
base::Result<std::string> HelmHandler::findChartDownload(std::string_view repository, std::string_view repositoryURL,
                                                         std::string_view digest, std::string_view filename,
                                                         const metadataResult& index) {
  std::string decoded;
  auto body = indexBody(index, decoded);
  if (!body) return base::Fail(body.error());
  auto lookup = chartLookup(repository, repositoryURL, *body, index.digest);
  if (!lookup) return base::Fail(lookup.error());
  auto it = (*lookup)->byDigest.find(std::string(digest));
  if (it == (*lookup)->byDigest.end()) return base::Fail(errHelmChartNotFound);
  for (const helmChartEntry& e : it->second) {
    if (chartOnCooldown(e.name, e.created)) continue;
    for (const helmLookupDownload& d : e.downloads) {
      if (d.filename == filename) return d.url;
    }
  }
  return base::Fail(errHelmChartNotFound);
}

// ---- chart archives ----

void HelmHandler::handleChart(net::ResponseWriter& w, net::Request& r) {
  auto repo = repositoryForRequest(r);
  if (!repo) return net::Error(w, "404 page not found", 404);
  auto digest = normalizeHelmDigest(r.PathValue("digest"));
  const std::string filename(r.PathValue("filename"));
  // The filename must be a single non-empty segment without traversal, and the digest must
  // normalise.
  if (!digest || filename.empty() || filename.find('/') != std::string::npos || containsPathTraversal(filename)) {
    return net::Error(w, "invalid chart request", 400);
  }
  // A cached chart is served without looking at the index.
  auto cached = proxy_->GetCachedArtifact(r.Context(), "helm", repo->name, *digest, filename);
  if (!cached) {
    if (writeUpstreamHeld(w, cached.error())) return;
    proxy_->log().Error("failed to check Helm chart cache", {{"error", cached.error()}});
    return net::Error(w, "failed to check chart cache", 500);
  }
  if (*cached) return serveChart(w, r, repo->name, *digest, std::move(**cached), filename);

  metadataResult index = fetchIndex(r.Context(), repo->name, repo->url);
  if (index.err) return serveIndexError(w, index.err);
  auto url = findChartDownload(repo->name, repo->url, *digest, filename, index);
  if (!url) {
    if (base::Is(url.error(), errHelmChartNotFound)) return net::Error(w, "404 page not found", 404);
    proxy_->log().Warn("failed to read Helm index", {{"repository", repo->name}, {"error", url.error()}});
    return net::Error(w, "invalid Helm repository index", 502);
  }
  // The expected digest is passed as "sha256:<digest>".
  auto res = proxy_->GetOrFetchArtifactFromURLWithDigest(r.Context(), "helm", repo->name, *digest, filename, *url,
                                                         "sha256:" + *digest);
  if (!res) return proxy_->serveArtifactError(w, res.error(), "failed to fetch chart");
  serveChart(w, r, repo->name, *digest, std::move(*res), filename);
}

void HelmHandler::serveChart(net::ResponseWriter& w, net::Request& r, std::string_view repository,
                             std::string_view digest, CacheResult result, std::string_view filename) {
  // Compares the hex after any "algo:" prefix, ignoring case, so "sha256:ABC" matches "abc".
  std::string_view have = result.Artifact.Digest;
  if (size_t colon = have.find(':'); colon != std::string_view::npos) have.remove_prefix(colon + 1);
  // A mismatch closes the reader, clears the cached entry and answers 502. An error while clearing
  // is logged unless outage::Noted accepts it as degraded.
  if (base::ToLowerASCII(have) != base::ToLowerASCII(digest)) {
    if (result.Reader) (void)result.Reader->Close();
    if (auto st = proxy_->ClearCachedArtifact("helm", repository, digest, filename);
        !st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
      proxy_->log().Warn("failed to clear Helm chart with invalid digest", {{"error", st.error()}});
    }
    return net::Error(w, "chart digest verification failed", 502);
  }
  // Falls back to application/gzip when the artifact has no media type.
  if (result.Artifact.MediaType.empty()) w.Header().Set("Content-Type", "application/gzip");
  ServeArtifactRequest(w, &r, std::move(result));
}

// ---- OCI references and mirroring ----

void HelmHandler::addOCIRegistry(std::string_view registryURL, std::string prefix) {
  // Only http or https URLs with a host, a root path and no query, fragment or user info are kept;
  // anything else is dropped silently.
  auto u = base::ParseURL(registryURL);
  if (!u) return;
  if ((u->Scheme != "http" && u->Scheme != "https") || u->Host.empty() || !onlySlashes(u->Path) ||
      !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty() || u->User) {
    return;
  }
  ociRegistries_.push_back({u->Host, std::move(prefix)});
}

std::string HelmHandler::ociChartProxyURL(std::string_view reference) const {
  auto ref = base::ParseURL(reference);
  if (!ref) return std::string(reference);
  auto proxy = base::ParseURL(proxyURL_);
  // Container clients reach /v2 only at the root of a host.
  if (!proxy || proxy->Host.empty() || !onlySlashes(proxy->Path)) return std::string(reference);
  const std::string host = base::ToLowerASCII(ref->Host);
  auto reg = std::find_if(ociRegistries_.begin(), ociRegistries_.end(),
                          [&](const helmOCIRegistry& r) { return base::ToLowerASCII(r.host) == host; });
  if (reg == ociRegistries_.end()) return std::string(reference);
  // On the default registry such a path would be read as a named upstream.
  if (reg->prefix.empty() && ref->Path.starts_with("/upstream/")) return std::string(reference);
  return "oci://" + proxy->Host + reg->prefix + ref->EscapedPath();
}

// Lists the configured names in map order, or "none" when there are none.
base::Error HelmHandler::unknownRepositoryError(std::string_view repository) const {
  std::string names;
  for (const auto& [name, url] : repositories_) {  // ordered by name
    if (!names.empty()) names += ", ";
    names += name;
  }
  return base::Errorf("unknown Helm repository {}: upstream.helm configures {}", base::Quote(repository),
                      names.empty() ? std::string("none") : names);
}

// Resolves chart and version through the cached lookup and fetches the archive by its digest.
// Unknown repositories, missing releases, OCI-published releases and releases in cooldown are
// refused with explanatory errors; the OCI error names the purl to mirror instead.
base::Result<CacheResult> HelmHandler::MirrorChart(const base::Context& ctx, std::string_view repository,
                                                   std::string_view chart, std::string_view version) {
  auto it = repositories_.find(std::string(repository));
  if (it == repositories_.end()) return base::Fail(unknownRepositoryError(repository));
  const std::string& repositoryURL = it->second;
  metadataResult index = fetchIndex(ctx, repository, repositoryURL);
  if (index.err) return base::Fail(base::Errorf("fetching the {} index: {}", repository, index.err));
  std::string decoded;
  auto body = indexBody(index, decoded);
  if (!body) return base::Fail(body.error());
  auto lookup = chartLookup(repository, repositoryURL, *body, index.digest);
  if (!lookup) return base::Fail(lookup.error());
  auto rel = (*lookup)->byRelease.find({std::string(chart), std::string(version)});
  if (rel == (*lookup)->byRelease.end()) {
    return base::Fail(base::Errorf("{}: {} {} is not in the {} index", errUpstreamNotFound, chart, version, repository));
  }
  const helmReleaseDownload& d = rel->second;
  if (d.first.oci) {
    return base::Fail(base::Errorf(
        "{} {} is published as {}, which helm pulls through the container registry routes; mirror it as an image: {}",
        chart, version, d.first.url, ociChartPURL(d.first.url, version)));
  }
  if (chartOnCooldown(chart, d.created)) {
    return base::Fail(base::Errorf("{} {} is in cooldown, so the index doesn't list it", chart, version));
  }
  return proxy_->GetOrFetchArtifactFromURLWithDigest(ctx, "helm", repository, d.digest, d.first.filename, d.first.url,
                                                     "sha256:" + d.digest);
}

std::string ociChartPURL(std::string_view reference, std::string_view version) {
  std::string_view rest = reference;
  if (rest.starts_with("oci://")) rest.remove_prefix(6);
  std::string_view repo = rest;
  std::string ver(version);
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    repo = rest.substr(0, at);
    ver = std::string(rest.substr(at + 1));
  } else if (size_t colon = rest.rfind(':');
             colon != std::string_view::npos && (rest.rfind('/') == std::string_view::npos || colon > rest.rfind('/'))) {
    repo = rest.substr(0, colon);
    ver = std::string(rest.substr(colon + 1));
  }
  // Trailing slashes are trimmed only to find the name; repository_url keeps them.
  std::string_view trimmed = repo;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  return "pkg:oci/" + std::string(name) + "@" + ver + "?repository_url=" + std::string(repo);
}

}  // namespace tarnwick::handler
