// The Composer handler: its routes, the root document, p2 metadata files,
// pushed versions and the two uncached pass-through endpoints.
#include "handlers/composer/handler.h"

#include <boost/json.hpp>

#include "base/json_value.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "config/retention.h"
#include "core/artifacts/serve.h"
#include "core/metadata/rewrite_cache.h"
#include "core/metadata/withheld_versions.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "identity/purl/ecosystem.h"
#include "net/router.h"
#include "net/status.h"

namespace tarnwick::handler {

using namespace composer;

namespace {

// Content type set on every response this file writes itself: the root document, rewritten
// metadata and the unrewritten fallback.
constexpr std::string_view kJSON = "application/json";

// Evaluated once during static initialisation, so the "composer" retention spec, with
// composerRetentionKey as its canonical function, is registered before any handler is built; the
// bool itself is never read.
[[maybe_unused]] const bool registered = [] {
  retention::DefaultRegistry().MustRegister(
      retention::Spec{.Key = "composer", .ExtraDBEcosystems = {}, .CanonicalPackage = composerRetentionKey});
  return true;
}();

// A setting of only spaces counts as unset, as it always has here.
std::string upstreamOrDefault(std::string_view configured, std::string_view defaultURL) {
  return configuredUpstreamURL(base::TrimSpace(configured).empty() ? std::string_view() : configured, defaultURL);
}

// Members the root of a project needs but a version object must not carry.
constexpr std::string_view kRootOnly[] = {"repositories", "config", "minimum-stability", "prefer-stable"};

}  // namespace

// A package without a vendor namespace gets no retention key; every other package is keyed by the
// default "composer" canonical function, built once on first call and shared by later calls.
std::optional<std::string> composerRetentionKey(const purl::PURL& p) {
  if (p.Namespace.empty()) return std::nullopt;
  static const retention::CanonicalFunc base = retention::DefaultCanonical("composer");
  return base(p);
}

ComposerHandler::ComposerHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL,
                                 std::string_view repoURL)
    : proxy_(std::move(proxy)),
      upstreamURL_(upstreamOrDefault(upstreamURL, kDefaultComposerSite)),
      repoURL_(upstreamOrDefault(repoURL, kDefaultComposerRepository)),
      proxyURL_(baseURL.ends_with('/') ? std::string(baseURL.substr(0, baseURL.size() - 1)) : std::string(baseURL)) {}

std::shared_ptr<ComposerHandler> NewComposerHandlerWithUpstreams(std::shared_ptr<Proxy> proxy,
                                                                 std::string_view baseURL,
                                                                 std::string_view upstreamURL,
                                                                 std::string_view repoURL) {
  return std::make_shared<ComposerHandler>(std::move(proxy), baseURL, upstreamURL, repoURL);
}

// Returns *this for chaining. sourceFor and every rewriter's routed callback read routes_, so the
// routes set here decide the upstream and cache key of later metadata requests.
ComposerHandler& ComposerHandler::WithPackageRoutes(packageRoutes routes) {
  routes_ = std::move(routes);
  return *this;
}

// Needs the handler to be owned by a std::shared_ptr, because shared_from_this is called. Each
// bound route holds self, so the handler lives as long as any returned closure.
net::Handler ComposerHandler::Routes() {
  auto router = std::make_shared<net::Router>();
  std::shared_ptr<ComposerHandler> self = shared_from_this();
  // Turns a member handler into a plain closure that calls it on the shared handler.
  auto bind = [self](void (ComposerHandler::*fn)(net::ResponseWriter&, net::Request&)) {
    return [self, fn](net::ResponseWriter& w, net::Request& req) { ((*self).*fn)(w, req); };
  };
  router->Get("/packages.json", bind(&ComposerHandler::handleServiceIndex));
  // The captured path is not read; handlePackageMetadata parses r.Path itself.
  router->Get("/p2/{path...}", bind(&ComposerHandler::handlePackageMetadata));
  router->Get("/files/{vendor}/{package}/{version}/{filename}", bind(&ComposerHandler::handleDownload));
  router->Get("/search.json", bind(&ComposerHandler::proxyUpstream));
  router->Get("/packages/list.json", bind(&ComposerHandler::proxyUpstream));
  // Query characters are rejected before routing. The returned closure also holds router, tying
  // the router's lifetime to the handler returned here.
  net::Handler inner = rejectQueryChars(router->AsHandler());
  return [router, inner](net::ResponseWriter& w, net::Request& r) { inner(w, r); };
}

// ---- the root document ----

void ComposerHandler::handleServiceIndex(net::ResponseWriter& w, net::Request&) {
  // Both metadata-url and providers-lazy-url point at this proxy's p2 files, while download
  // notifications go straight to the upstream site; "packages" stays an empty object.
  boost::json::object doc;
  const std::string p2 = proxyURL_ + "/composer/p2/%package%.json";
  doc["metadata-url"] = p2;
  doc["notify-batch"] = upstreamURL_ + "/downloads/";
  doc["packages"] = boost::json::object();
  doc["providers-lazy-url"] = p2;
  doc["search"] = proxyURL_ + "/composer/search.json?q=%query%&type=%type%";
  // An encoding failure still yields a valid body, "{}", and a trailing newline is always
  // appended.
  std::string body = base::json::EncodeValue(doc).value_or("{}");
  body.push_back('\n');
  w.Header().Set("Content-Type", std::string(kJSON));
  w.WriteHeader(net::StatusOK);
  (void)w.Write(body);
}

// ---- metadata files ----

std::pair<std::string, std::string> ComposerHandler::sourceFor(std::string_view name) const {
  // "~dev" is stripped only to look up the route; the cache key keeps the name, so release and dev
  // files are cached apart. E.g. "acme/lib~dev" under route id "r1" gives (route URL,
  // "routes/r1/acme/lib~dev"), and unrouted gives (repoURL_, "acme/lib~dev").
  std::string_view bare = name;
  if (bare.ends_with("~dev")) bare.remove_suffix(4);
  if (const packageRoute* r = routes_.find(bare)) return {r->url, "routes/" + r->id + "/" + std::string(name)};
  return {repoURL_, std::string(name)};
}

bool ComposerHandler::shouldFilterVersion(std::string_view packagePURL, std::string_view name,
                                          std::string_view version, std::string_view rawTime,
                                          withheldVersions* cooled) const {
  // A version is kept when cooldown is off, when its time is not a parsable RFC 3339 string, or
  // when the cooldown allows it; it is hidden only after all three checks fail.
  if (!proxy_->cooldownEnabled()) return false;
  auto published = composerPublishTime(rawTime);
  if (!published) return false;
  if (proxy_->cooldown()->IsAllowed("composer", packagePURL, *published)) return false;
  // With a document count the refusal is folded into its summary; a lone download check is logged
  // at info instead.
  if (cooled) {
    cooled->add("cooldown: filtering composer version", {{"package", std::string(name)}, {"version", std::string(version)}});
  } else {
    proxy_->log().Info("cooldown: filtering composer version",
                       {{"package", std::string(name)}, {"version", std::string(version)}});
  }
  return true;
}

rewriter ComposerHandler::rewriterFor(std::string_view name) const {
  rewriter rw;
  rw.proxyURL = proxyURL_;
  // Captures this, so a rewriter must not outlive its handler; the parameter name shadows the
  // package name on purpose of lookup only.
  rw.routed = [this](std::string_view name) { return routes_.find(name) != nullptr; };
  // Shared by the rewriter's copies; the count is logged when the last goes.
  auto cooled = std::make_shared<withheldVersions>(proxy_->log(), "composer", base::Attr{"package", std::string(name)});
  // Each copy of the filter holds cooled, keeping the shared count alive until the last copy is
  // destroyed.
  rw.filter = [this, cooled](std::string_view p, std::string_view n, std::string_view v, std::string_view t) {
    return shouldFilterVersion(p, n, v, t, cooled.get());
  };
  return rw;
}

void ComposerHandler::handlePackageMetadata(net::ResponseWriter& w, net::Request& r) {
  std::string_view path = r.Path;
  // E.g. "/p2/acme/lib.json" becomes "acme/lib", with the slash at 4, which passes. "acme" (no
  // slash), "/lib" (slash at 0) and "acme/" (slash last) are all refused with 400.
  if (path.starts_with("/p2/")) path.remove_prefix(4);
  if (path.ends_with(".json")) path.remove_suffix(5);
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size()) {
    return net::Error(w, "invalid package path", net::StatusBadRequest);
  }
  // Refused before anything is looked up: such a name must never reach an
  // upstream nor count against it.
  if (!clientInputProblem(path).empty()) return net::Error(w, "invalid package path", net::StatusBadRequest);
  const std::string name(path);
  proxy_->log().Debug("composer metadata request", {{"package", name}});

  auto [base, key] = sourceFor(name);
  // The upstream is a route's URL when the package is routed, otherwise repoURL_, and the escaped
  // name keeps any "~dev" suffix.
  const std::string upstreamURL = base + "/p2/" + escapeUpstreamPath(name) + ".json";
  const bool devFile = name.ends_with("~dev");
  const std::string bare = devFile ? name.substr(0, name.size() - 4) : name;

  // Only pushed versions whose dev-ness matches the requested file are returned, so branches
  // appear only in the "~dev" file.
  auto entries = composerLocalEntries(bare, devFile);
  if (!entries) {
    // writeUpstreamHeld answers the request itself when the error is a hold; otherwise the failure
    // becomes a 500.
    if (writeUpstreamHeld(w, entries.error())) return;
    proxy_->log().Error("failed to read pushed composer versions", {{"package", bare}, {"error", entries.error()}});
    return net::Error(w, "failed to read pushed versions", net::StatusInternalServerError);
  }
  // Hosted-only packages never reach upstream, and this check comes before the empty-entries test
  // so that such a package with no pushed versions gets 404 rather than an upstream lookup.
  if (proxy_->hostedOnly("composer", bare)) return serveHostedOnlyMetadata(w, r, bare, key, *entries);
  // Pushed versions force the merged, uncached path; the stored-variant and cached-rewrite steps
  // below serve upstream-only documents.
  if (!entries->empty()) return serveMetadataWithLocal(w, r, bare, upstreamURL, key, *entries);

  // A stored rewritten variant is served before any upstream lookup is made.
  if (auto stored = proxy_->storedRewriteVariant("composer", key, proxyURL_, key, nullptr); stored.hit) {
    return serveRewrittenMetadataAs(w, r, kJSON, stored.m);
  }
  metadataResult res = proxy_->lookupMetadata(r.Context(), "composer", key, upstreamURL, kJSON, "", nullptr);
  if (res.err) {
    // Upstream 404 maps to 404 here only because no pushed versions exist; with pushed versions
    // serveMetadataWithLocal builds a local document instead.
    if (base::Is(res.err, errUpstreamNotFound)) return net::Error(w, "not found", net::StatusNotFound);
    if (writeUpstreamHeld(w, res.err)) return;
    proxy_->log().Error("upstream request failed", {{"error", res.err}});
    return net::Error(w, "upstream request failed", net::StatusBadGateway);
  }
  std::string decoded;
  // decoded is the storage passed for the view and lives to the end of the method, past the last
  // use of body.
  auto body = proxy_->decodedMetadataView(res, decoded);
  if (!body) {
    proxy_->log().Error("upstream request failed", {{"error", body.error()}});
    return net::Error(w, "upstream request failed", net::StatusBadGateway);
  }
  const rewriter rw = rewriterFor(bare);
  // Keyed by proxyURL_, key and the upstream digest. The rewrite gets an empty name and no
  // entries, so nothing pushed is merged into the cached result.
  auto rewritten = proxy_->cachedRewrite(r.Context(), "composer", proxyURL_, key, *body, res.digest,
                                         [&](std::string_view source) -> base::Result<Proxy::rewriteOutput> {
                                           auto out = rw.rewrite(source, "", {});
                                           if (!out) return base::Fail(out.error());
                                           return Proxy::rewriteOutput{std::move(out->body), std::move(out->kept)};
                                         });
  if (!rewritten) {
    // A cancelled request gets no response at all.
    if (r.Context().Err()) return;
    // When filtering is mandatory an unfiltered document must not leave, so 502; otherwise the
    // original bytes go out unrewritten, with archive URLs still pointing upstream.
    if (proxy_->mustFilterMetadata("composer", bare)) {
      proxy_->log().Error("failed to filter composer metadata", {{"package", bare}, {"error", rewritten.error()}});
      return net::Error(w, "failed to filter package metadata", net::StatusBadGateway);
    }
    proxy_->log().Warn("failed to rewrite metadata, proxying original", {{"error", rewritten.error()}});
    markStale(w, res.stale);
    w.Header().Set("Content-Type", std::string(kJSON));
    w.WriteHeader(net::StatusOK);
    (void)w.Write(*body);
    return;
  }
  markStale(w, res.stale);
  serveRewrittenMetadataAs(w, r, kJSON, *rewritten);
}

// ---- pushed versions ----

std::string ComposerHandler::localDistURL(std::string_view name, std::string_view version,
                                          std::string_view filename) const {
  // Only the version is path-escaped; name and filename are inserted as given, matching the
  // /files/{vendor}/{package}/{version}/{filename} route.
  return proxyURL_ + "/composer/files/" + std::string(name) + "/" + base::PathEscape(version) + "/" +
         std::string(filename);
}

base::Result<std::vector<localEntry>> ComposerHandler::composerLocalEntries(std::string_view name,
                                                                            bool devFile) const {
  std::vector<localEntry> out;
  auto versions = proxy_->localVersions("composer", name);
  if (!versions) return base::Fail(versions.error());
  for (const localVersion& v : *versions) {
    // One undecodable or non-object manifest fails the whole list rather than being skipped.
    if (isDevVersion(v.Version) != devFile) continue;
    auto decoded = base::json::DecodeValue(v.Manifest);
    if (!decoded || !decoded->is_object()) {
      base::Error cause = decoded ? base::Error::New("not a JSON object") : decoded.error();
      return base::Fail(base::Errorf("decoding manifest of {} {}: {}", name, v.Version, cause));
    }
    boost::json::object& obj = decoded->as_object();
    // Root-only members are dropped, and name, version and time are overwritten from the stored
    // record whatever the manifest said.
    for (std::string_view k : kRootOnly) obj.erase(k);
    obj["name"] = name;
    obj["version"] = v.Version;
    obj["time"] = base::FormatRFC3339(v.PushedAt);
    boost::json::object dist;
    dist["type"] = "zip";
    // No SHA-1 is declared; the pushed archive's SHA-256 is carried as the dist reference instead.
    dist["shasum"] = "";
    dist["url"] = localDistURL(name, v.Version, v.Filename);
    dist["reference"] = v.SHA256;
    obj["dist"] = std::move(dist);
    auto encoded = base::json::EncodeValue(*decoded);
    if (!encoded) return base::Fail(encoded.error());
    out.push_back({v.Version, std::move(*encoded)});
  }
  return out;
}

void ComposerHandler::serveMetadataWithLocal(net::ResponseWriter& w, net::Request& r, std::string_view name,
                                             std::string_view upstreamURL, std::string_view key,
                                             const std::vector<localEntry>& entries) {
  metadataResult res = proxy_->lookupMetadata(r.Context(), "composer", key, upstreamURL, kJSON, "", nullptr);
  // Starts as a failure; every branch below either returns or overwrites it.
  base::Result<std::string> doc = base::Fail(base::Error::New("no document"));
  if (res.err) {
    if (base::Is(res.err, errUpstreamNotFound)) {
      // Upstream has never heard of the package, so the document lists the pushed versions alone.
      doc = localComposerDocument(name, entries);
    } else {
      if (writeUpstreamHeld(w, res.err)) return;
      proxy_->log().Error("upstream request failed", {{"error", res.err}});
      return net::Error(w, "upstream request failed", net::StatusBadGateway);
    }
  } else {
    std::string decoded;
    auto body = proxy_->decodedMetadataView(res, decoded);
    if (!body) {
      doc = base::Fail(body.error());
    } else {
      // Passing name and entries makes the rewrite merge the pushed versions into the upstream
      // list.
      auto out = rewriterFor(name).rewrite(*body, name, entries);
      doc = out ? base::Result<std::string>(std::move(out->body)) : base::Fail(out.error());
    }
  }
  if (!doc) {
    proxy_->log().Error("failed to add pushed versions to composer metadata",
                        {{"package", std::string(name)}, {"error", doc.error()}});
    return net::Error(w, "failed to rewrite package metadata", net::StatusBadGateway);
  }
  markStale(w, res.stale);
  // uncachedRewrite keeps the merged document out of the rewrite cache, since it depends on the
  // pushed versions as well as on upstream.
  serveRewrittenMetadataAs(w, r, kJSON, proxy_->uncachedRewrite("composer", proxyURL_, key, std::move(*doc)));
}

void ComposerHandler::serveHostedOnlyMetadata(net::ResponseWriter& w, net::Request& r, std::string_view name,
                                              std::string_view key, const std::vector<localEntry>& entries) {
  // A hosted-only package with nothing pushed is 404, and upstream is never asked.
  if (entries.empty()) return net::Error(w, "not found", net::StatusNotFound);
  auto doc = localComposerDocument(name, entries);
  if (!doc) {
    proxy_->log().Error("failed to build composer metadata from pushed versions",
                        {{"package", std::string(name)}, {"error", doc.error()}});
    return net::Error(w, "failed to build package metadata", net::StatusInternalServerError);
  }
  serveRewrittenMetadataAs(w, r, kJSON, proxy_->uncachedRewrite("composer", proxyURL_, key, std::move(*doc)));
}

// ---- pass-through ----

void ComposerHandler::proxyUpstream(net::ResponseWriter& w, net::Request& r) {
  std::string url = upstreamURL_ + base::EscapePath(r.Path);
  if (!r.RawQuery.empty()) url += "?" + r.RawQuery;
  proxy_->log().Debug("proxying to upstream", {{"url", url}});
  proxy_->relayUpstream(w, r, url, nullptr, "upstream request failed", true);
}

}  // namespace tarnwick::handler
