// The npm handler: its dispatcher, packuments and version documents.
#include "handlers/npm/handler.h"

#include <mutex>

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "config/denylist.h"
#include "config/retention.h"
#include "core/artifacts/serve.h"
#include "core/metadata/rewrite_cache.h"
#include "core/metadata/withheld_versions.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "identity/purl/ecosystem.h"
#include "net/status.h"

namespace tarnwick::handler {
namespace {

constexpr std::string_view kJSON = "application/json";

// Retention needs to know every ecosystem before the configuration is
// validated, which happens before any handler is built.
[[maybe_unused]] const bool registered = [] {
  retention::DefaultRegistry().MustRegister(
      retention::Spec{.Key = "npm", .ExtraDBEcosystems = {}, .CanonicalPackage = retention::DefaultCanonical("npm")});
  return true;
}();

// Packuments from this size on are rewritten in pieces straight into their
// gzip copy: a large one then costs its source and a compressed copy, not
// its whole size twice. Smaller ones keep their plain copy for clients
// that take no gzip.
constexpr size_t kRewriteInPiecesFrom = 8 << 20;

// Adapts the proxy's recording cooldown to the transform's view of it.
// Asked only while the proxy has a cooldown policy.
class transformCooldown final : public npm::CooldownPolicy {
 public:
  explicit transformCooldown(Proxy* p) : p_(p) {}
  bool Enabled() const override { return p_->cooldownEnabled(); }
  cooldown::Decision Evaluate(std::string_view ecosystem, std::string_view packageKey, base::Time published,
                              base::Time now) const override {
    return p_->cooldown()->Evaluate(ecosystem, packageKey, published, now);
  }

 private:
  Proxy* p_;
};

std::string trimOneSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

bool contextEnded(const net::Request& r) { return bool(r.Context().Err()); }

// From this size on, a document that has no recorded digest is hashed
// once for all the requests that share it.
constexpr size_t kShareSourceDigestFrom = 1 << 20;

// The digest naming a fetched document's rewrite, for a document that was
// not stored and so has none recorded. Every request of a herd holds the
// same shared bytes from one coalesced fetch; each of them hashing the
// whole document to find the one rewrite was half the CPU of a warm herd of
// a 20 MB packument. The first hashes it while the others wait, and they
// take its result while those bytes are alive (the bytes never change).
std::string sharedSourceDigest(const metadataBytes& shared, std::string_view source) {
  static std::mutex mu;
  static std::weak_ptr<const std::string> last;
  static std::string lastDigest;
  std::lock_guard lk(mu);
  if (auto held = last.lock(); held && held == shared) return lastDigest;
  lastDigest = "sha256:" + base::SHA256Hex(source);
  last = shared;
  return lastDigest;
}

}  // namespace

std::shared_ptr<NPMHandler> NewNPMHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                          std::string_view upstreamURL) {
  std::string up = base::TrimSpace(upstreamURL).empty() ? std::string(kDefaultNPMRegistry)
                                                         : std::string(upstreamURL);
  return std::make_shared<NPMHandler>(std::move(proxy), trimOneSlash(up), trimOneSlash(baseURL));
}

NPMHandler::NPMHandler(std::shared_ptr<Proxy> proxy, std::string upstreamURL, std::string proxyURL)
    : proxy_(std::move(proxy)),
      upstreamURL_(std::move(upstreamURL)),
      proxyURL_(std::move(proxyURL)),
      cooldown_(std::make_shared<transformCooldown>(proxy_.get())) {}

NPMHandler& NPMHandler::WithPackageRoutes(packageRoutes routes) {
  routes_ = std::move(routes);
  return *this;
}

// ---- paths and names ----

bool isPackumentPath(std::string_view path) {
  if (path.starts_with("/-/")) return false;
  if (path.starts_with('/')) path.remove_prefix(1);
  return path.find("/-/") == std::string_view::npos;
}

namespace {
// A package's file ("<name>/-/<file>"), as opposed to the registry's own
// "/-/" endpoints and the package documents.
bool isTarballPath(std::string_view path) { return !path.starts_with("/-/") && !isPackumentPath(path); }
}  // namespace

std::string extractPackageName(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (size_t at = path.find("/-/"); at != std::string_view::npos) path = path.substr(0, at);
  // The path arrives decoded once already: "%2500" names the package
  // "%00", never one holding a NUL.
  return std::string(path);
}

std::pair<std::string, std::string> npmMetadataPath(std::string_view name) {
  if (name.empty()) return {};
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return {std::string(name), base::PathEscape(name)};
  std::string_view first = name.substr(0, slash), rest = name.substr(slash + 1);
  if (name.starts_with('@')) {
    size_t next = rest.find('/');
    std::string_view own = rest.substr(0, next);
    std::string pkg = std::string(first) + "/" + std::string(own);
    std::string path = base::PathEscape(first) + "%2F" + base::PathEscape(own);
    if (next != std::string_view::npos) path += "/" + base::PathEscape(rest.substr(next + 1));
    return {pkg, path};
  }
  return {std::string(first), base::PathEscape(first) + "/" + base::PathEscape(rest)};
}

std::string npmMetadataCacheKey(std::string_view cacheName, std::string_view name, std::string_view pkg) {
  if (name != pkg && name.size() > pkg.size() && name.starts_with(pkg) && name[pkg.size()] == '/') {
    return std::string(cacheName) + std::string(name.substr(pkg.size()));
  }
  return std::string(cacheName);
}

base::Status requireFullPackument(std::string_view body) {
  if (npm::Abbreviated(body)) return base::Fail(errAbbreviatedPackument);
  return base::Ok();
}

// ---- configuration read per request ----

std::pair<std::string, std::string> NPMHandler::sourceFor(std::string_view pkg) const {
  if (const packageRoute* r = routes_.find(pkg)) return {r->url, r->cacheKey(pkg)};
  return {upstreamURL_, std::string(pkg)};
}

std::string NPMHandler::packumentAccept() const {
  if (proxy_->NPMFullMetadata || proxy_->cooldownEnabled()) return std::string(kJSON);
  return "application/vnd.npm.install-v1+json;q=1.0, application/json;q=0.8";
}

std::function<base::Status(std::string_view)> NPMHandler::packumentValidator() const {
  if (packumentAccept() == kJSON) return requireFullPackument;
  return nullptr;
}

npm::RewriteOptions NPMHandler::npmRewriteOptions(std::string_view pkg, std::vector<npm::LocalVersion> local) const {
  npm::RewriteOptions o;
  o.ProxyURL = proxyURL_;
  if (proxy_->Cooldown) o.Cooldown = cooldown_.get();
  if (proxy_->Denylist) {
    for (const std::string& v : proxy_->Denylist->Versions(purl::MakePURLString("npm", pkg, ""))) {
      o.DeniedVersions.insert(v);
    }
  }
  o.Now = base::Now();
  o.Local = std::move(local);
  base::Logger log = proxy_->log();
  std::string name(pkg);
  o.OnTarballsRewritten = [log, name](int n) {
    log.Debug("rewrote tarball URLs", {{"package", name}, {"count", int64_t{n}}});
  };
  // Shared by the copies of the options; the count is logged when the last
  // one, and so the rewrite, is done.
  auto withheld = std::make_shared<withheldVersions>(log, "npm", base::Attr{"package", name});
  o.OnCooldownFiltered = [withheld, name](std::string_view version, std::string_view published) {
    withheld->add("cooldown: filtering npm version",
                  {{"package", name}, {"version", std::string(version)}, {"published", std::string(published)}});
  };
  return o;
}

namespace {
base::Error npmRewriteError(const base::Error& err) {
  if (base::Is(err, npm::ErrVersionBlocked)) return ErrVersionDenied;
  if (base::Is(err, npm::ErrVersionMissing)) return errVersionNotFound;
  return err;
}
}  // namespace

base::Result<npm::Rewritten> NPMHandler::rewriteMetadataWithLocal(
    std::string_view pkg, std::string_view body, std::vector<npm::LocalVersion> local,
    std::function<base::Status(std::string&)> sink) const {
  npm::RewriteOptions opts = npmRewriteOptions(pkg, std::move(local));
  opts.Sink = std::move(sink);
  auto out = npm::Rewrite(pkg, body, opts);
  if (!out) return base::Fail(npmRewriteError(out.error()));
  return out;
}

base::Result<std::string> NPMHandler::rewriteNPMVersionFromPackument(std::string_view pkg,
                                                                     std::string_view versionOrTag,
                                                                     std::string_view body) const {
  auto out = npm::Version(pkg, versionOrTag, body, npmRewriteOptions(pkg, {}));
  if (!out) return base::Fail(npmRewriteError(out.error()));
  return out;
}

bool NPMHandler::npmVersionMetadataUsesFilteredPackument(std::string_view pkg) const {
  if (proxy_->cooldownEnabled()) return true;
  return proxy_->Denylist && !proxy_->Denylist->Versions(purl::MakePURLString("npm", pkg, "")).empty();
}

// ---- dispatch ----

net::Handler NPMHandler::Routes() {
  std::shared_ptr<NPMHandler> self = shared_from_this();
  return [self](net::ResponseWriter& w, net::Request& r) {
    const std::string& path = r.Path;
    if (path.starts_with("/-/npm/v1/security/")) return self->handleSecurity(w, r);
    if (r.Method == "HEAD" && isPackumentPath(path)) return self->handlePackageMetadata(w, r);
    // A tarball answers HEAD as it answers GET, from the record alone when cached.
    if (r.Method == "HEAD" && isTarballPath(path)) return self->handleDownload(w, r);
    if (r.Method != "GET") return net::Error(w, "method not allowed", net::StatusMethodNotAllowed);
    if (path.starts_with("/-/npm/v1/attestations/")) return self->handleAttestations(w, r);
    if (path == "/-/v1/search" || path == "/-/ping") {
      std::string url = self->upstreamURL_ + path;
      if (!r.RawQuery.empty()) url += "?" + r.RawQuery;
      return self->proxy_->ProxyUpstream(w, r, url, {"Accept", "Accept-Encoding"});
    }
    if (path == "/-/npm/v1/keys") {
      return self->proxy_->ProxyUpstream(w, r, self->upstreamURL_ + "/-/npm/v1/keys", {"Accept", "Accept-Encoding"});
    }
    if (path.starts_with("/-/package/") && path.ends_with("/dist-tags")) return self->handleDistTags(w, r);
    std::string_view rest = path;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.find("/-/") != std::string_view::npos) return self->handleDownload(w, r);
    self->handlePackageMetadata(w, r);
  };
}

// ---- packuments and version documents ----

void NPMHandler::handlePackageMetadata(net::ResponseWriter& w, net::Request& r) {
  const std::string name = extractPackageName(r.Path);
  if (name.empty() || containsPathTraversal(name) || !clientInputProblem(name).empty()) {
    return JSONError(w, net::StatusBadRequest, "invalid package name");
  }
  auto [pkg, upstreamPath] = npmMetadataPath(name);
  if (pkg.empty()) return JSONError(w, net::StatusBadRequest, "invalid package name");
  proxy_->log().Debug("npm metadata request", {{"package", pkg}, {"path", name}});

  auto [sourceURL, cacheName] = sourceFor(pkg);
  const std::string upstreamURL = sourceURL + "/" + upstreamPath;
  const std::string key = npmMetadataCacheKey(cacheName, name, pkg);
  const std::string accept = packumentAccept();
  const bool versionDoc = name != pkg && name.starts_with(pkg + "/");
  const std::string versionOrTag = versionDoc ? name.substr(pkg.size() + 1) : std::string();

  if (serveLocalMetadata(w, r, pkg, versionOrTag, versionDoc, upstreamURL, accept, key)) return;

  if (auto stored = proxy_->storedRewriteVariant("npm", key, proxyURL_, key, nullptr); stored.hit) {
    return serveRewrittenMetadataAs(w, r, kJSON, stored.m);
  }
  if (versionDoc && npmVersionMetadataUsesFilteredPackument(pkg)) {
    return handleFilteredNPMVersionMetadata(w, r, pkg, versionOrTag, accept, sourceURL, cacheName, key);
  }

  metadataResult res = proxy_->lookupMetadata(r.Context(), "npm", key, upstreamURL, accept, "",
                                              versionDoc ? Proxy::metadataCheckFunc() : packumentValidator());
  if (res.err) {
    if (base::Is(res.err, errUpstreamNotFound)) {
      return JSONError(w, net::StatusNotFound, versionDoc ? "version not found" : "package not found");
    }
    if (writeUpstreamHeld(w, res.err)) return;
    proxy_->log().Error("failed to fetch npm metadata", {{"error", res.err}});
    return JSONError(w, net::StatusBadGateway, "failed to fetch from upstream");
  }
  if (!versionDoc) rememberPackument(key, res);
  membudget::Hold decodedHold;  // released after decoded is freed
  std::string decoded;
  auto body = proxy_->decodedMetadataView(res, decoded, &decodedHold);
  if (!body) {
    proxy_->log().Error("failed to fetch npm metadata", {{"error", body.error()}});
    return JSONError(w, net::StatusBadGateway, "failed to fetch from upstream");
  }

  std::string sourceDigest = res.digest;
  if (sourceDigest.empty() && proxy_->rewrites && res.body && body->size() >= kShareSourceDigestFrom) {
    sourceDigest = sharedSourceDigest(res.body, *body);
  }
  auto rewritten = proxy_->cachedRewrite(
      r.Context(), "npm", proxyURL_, key, *body, sourceDigest,
      [&](std::string_view source) -> base::Result<Proxy::rewriteOutput> {
        if (source.size() >= kRewriteInPiecesFrom) {
          rewriteStream stream;
          auto out = rewriteMetadataWithLocal(pkg, source, {}, [&](std::string& piece) { return stream.Take(piece); });
          if (!out) return base::Fail(out.error());
          auto made = stream.Finish();
          if (!made) return base::Fail(made.error());
          return Proxy::rewriteOutput{{}, std::move(out->Kept), std::move(*made)};
        }
        auto out = rewriteMetadataWithLocal(pkg, source, {});
        if (!out) return base::Fail(out.error());
        return Proxy::rewriteOutput{std::move(out->Document), std::move(out->Kept)};
      });
  if (!rewritten) {
    const base::Error& err = rewritten.error();
    if (contextEnded(r)) return;
    if (base::Is(err, ErrVersionDenied)) return JSONError(w, net::StatusForbidden, err.Message());
    if (base::Is(err, errVersionNotFound)) return JSONError(w, net::StatusNotFound, "version not found");
    if (proxy_->mustFilterMetadata("npm", pkg)) {
      proxy_->log().Error("failed to filter npm metadata", {{"package", pkg}, {"error", err}});
      return JSONError(w, net::StatusBadGateway, "failed to filter package metadata");
    }
    proxy_->log().Warn("failed to rewrite metadata, proxying original", {{"error", err}});
    w.Header().Set("Content-Type", std::string(kJSON));
    markStale(w, res.stale);
    w.WriteHeader(net::StatusOK);
    (void)w.Write(*body);
    return;
  }
  // A copy served because the registry failed says so, as every other
  // ecosystem's cached documents do.
  markStale(w, res.stale);
  serveRewrittenMetadataAs(w, r, kJSON, *rewritten);
}

void NPMHandler::handleFilteredNPMVersionMetadata(net::ResponseWriter& w, net::Request& r, std::string_view pkg,
                                                  std::string_view versionOrTag, std::string_view accept,
                                                  std::string_view sourceURL, std::string_view cacheName,
                                                  std::string_view key) {
  const std::string url = std::string(sourceURL) + "/" + npmMetadataPath(pkg).second;
  auto doc = proxy_->fetchOrCacheMetadata(r.Context(), "npm", cacheName, url, "", packumentValidator(), accept);
  base::Result<std::string> body = doc ? proxy_->decodedMetadataBody(*doc) : base::Fail(doc.error());
  if (!body) {
    if (base::Is(body.error(), errUpstreamNotFound)) return JSONError(w, net::StatusNotFound, "package not found");
    if (writeUpstreamHeld(w, body.error())) return;
    proxy_->log().Error("failed to fetch npm metadata", {{"error", body.error()}});
    return JSONError(w, net::StatusBadGateway, "failed to fetch from upstream");
  }
  auto rewritten = proxy_->cachedRewrite(
      r.Context(), "npm", proxyURL_, key, *body, "",
      [&](std::string_view source) -> base::Result<Proxy::rewriteOutput> {
        auto out = rewriteNPMVersionFromPackument(pkg, versionOrTag, source);
        if (!out) return base::Fail(out.error());
        return Proxy::rewriteOutput{std::move(*out), {}};
      });
  if (!rewritten) {
    const base::Error& err = rewritten.error();
    if (contextEnded(r)) return;
    if (base::Is(err, ErrVersionDenied)) return JSONError(w, net::StatusForbidden, err.Message());
    if (base::Is(err, errVersionNotFound)) return JSONError(w, net::StatusNotFound, "version not found");
    if (proxy_->mustFilterMetadata("npm", pkg)) {
      proxy_->log().Error("failed to filter npm metadata", {{"package", std::string(pkg)}, {"error", err}});
    } else {
      proxy_->log().Warn("failed to rewrite npm version metadata", {{"error", err}});
    }
    return JSONError(w, net::StatusBadGateway, "failed to filter package metadata");
  }
  metadataBytes plain = rewritten->content();
  w.Header().Set("Content-Type", std::string(kJSON));
  markStale(w, doc->stale);
  w.WriteHeader(net::StatusOK);
  if (plain) (void)w.Write(*plain);
}

}  // namespace tarnwick::handler
