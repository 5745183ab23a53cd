/*
 * Serves the Julia package server protocol: the registry lists are relayed through the metadata
 * cache, while registry, package and artifact tarballs go through the artifact cache, keyed by
 * tree hash. Package tarballs are stored under a package name looked up from a UUID-to-name map
 * read from a General registry snapshot, or under the UUID when no name is known. The map is an
 * immutable shared object whose pointer is swapped under mu_. loadMu_ serialises loading it,
 * lazily on the first package request and in the background when a client fetches a newer General
 * snapshot. Routes and reloads capture shared_from_this, so the handler must be owned by a
 * shared_ptr, as NewJuliaHandlerWithUpstream makes it, before Routes is called.
 */
#include "handlers/julia/handler.h"

#include "base/task.h"
#include "config/retention.h"
#include "core/artifacts/serve.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "net/client.h"
#include "net/router.h"
#include "store/database/db.h"
#include "store/outage.h"

namespace tarnwick::handler {
namespace {

constexpr std::string_view kEcosystem = "julia";
// Reserved artifact names for registry and artifact tarballs; cachedPackage skips both so neither
// is ever served as a package.
constexpr std::string_view kRegistryName = "_registry";
constexpr std::string_view kArtifactName = "_artifact";
// Upper bound on one background name-map refresh, counted from the context it is given.
constexpr base::Duration kReloadLimit = base::Minute * 5;

// Julia packages are named by UUID in requests, so rules can only name the
// whole ecosystem: there is no package key to map a package URL to.
[[maybe_unused]] const bool registered = [] {
  retention::DefaultRegistry().MustRegister(retention::Spec{.Key = "julia", .ExtraDBEcosystems = {}});
  return true;
}();

// The cache file name of a tarball: a hash h becomes "h.tar.gz", shared by registries, packages
// and artifacts alike.
std::string tarballName(std::string_view hash) { return std::string(hash) + ".tar.gz"; }

}  // namespace

// names_ starts as an empty map, never null, so resolveName can always dereference it; empty reads
// as "not loaded".
JuliaHandler::JuliaHandler(std::shared_ptr<Proxy> proxy, std::string_view upstreamURL)
    : proxy_(std::move(proxy)),
      upstreamURL_(configuredUpstreamURL(upstreamURL, kDefaultJuliaUpstream)),
      names_(std::make_shared<const juliaNameMap>()) {}

std::shared_ptr<JuliaHandler> NewJuliaHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view upstreamURL) {
  return std::make_shared<JuliaHandler>(std::move(proxy), upstreamURL);
}

// Builds the upstream URL and file name of one package version for the mirror, validating both
// parts before either is put into the URL.
base::Result<juliaDownload> JuliaPackageDownload(std::string_view upstreamURL, std::string_view uuid,
                                                 std::string_view treeHash) {
  if (!validJuliaUUID(uuid)) return base::Fail(base::Errorf("invalid julia package uuid \"{}\"", uuid));
  if (!validJuliaTreeHash(treeHash)) return base::Fail(base::Errorf("invalid julia tree hash \"{}\"", treeHash));
  const std::string base = configuredUpstreamURL(upstreamURL, kDefaultJuliaUpstream);
  return juliaDownload{base + "/package/" + std::string(uuid) + "/" + std::string(treeHash), tarballName(treeHash)};
}

net::Handler JuliaHandler::Routes() {
  net::Router r;
  // The routes keep the handler alive: a background reload may still run
  // on it after the request that started it.
  auto bind = [self = shared_from_this()](void (JuliaHandler::*fn)(net::ResponseWriter&, net::Request&)) {
    // Calls the bound member function on the kept handler.
    return [self, fn](net::ResponseWriter& w, net::Request& req) { ((*self).*fn)(w, req); };
  };
  r.Get("/registries", bind(&JuliaHandler::handleRegistries));
  r.Get("/registries.eager", bind(&JuliaHandler::handleRegistries));
  r.Get("/registries.conservative", bind(&JuliaHandler::handleRegistries));
  r.Get("/registry/{uuid}/{hash}", bind(&JuliaHandler::handleRegistry));
  r.Get("/package/{uuid}/{hash}", bind(&JuliaHandler::handlePackage));
  r.Get("/artifact/{hash}", bind(&JuliaHandler::handleArtifact));
  r.Get("/meta", bind(&JuliaHandler::proxyUpstream));
  return r.AsHandler();
}

// ---- routes ----

void JuliaHandler::handleRegistries(net::ResponseWriter& w, net::Request& r) {
  // The route's own path, never the client's query: "registries" is also
  // the key the name-map loader reads the list under.
  const std::string_view path = r.Path;
  // substr(1) drops the leading "/", so "/registries" is cached under "registries", the same key
  // fetchGeneralRegistryHash reads, while "/registries.eager" gets its own entry.
  proxy_->proxyCachedWithEncoding(w, r, upstreamURL_ + std::string(path), kEcosystem, path.substr(1), "identity",
                                  "*/*");
}

void JuliaHandler::handleRegistry(net::ResponseWriter& w, net::Request& r) {
  const std::string uuid(r.PathValue("uuid")), hash(r.PathValue("hash"));
  // Both parts are checked before they are joined into the upstream URL.
  if (!validJuliaUUID(uuid) || !validJuliaTreeHash(hash)) return net::Error(w, "invalid registry reference", 400);
  proxy_->log().Debug("julia registry request", {{"uuid", uuid}, {"hash", hash}});
  // Registry snapshots share one reserved name, so they are found by hash alone.
  auto res = proxy_->GetOrFetchArtifactFromURL(r.Context(), kEcosystem, kRegistryName, hash, tarballName(hash),
                                               upstreamURL_ + "/registry/" + uuid + "/" + hash);
  if (!res) return proxy_->serveArtifactError(w, res.error(), "failed to fetch registry");
  // A newer General snapshot means newer names; the client is not kept
  // waiting for them.
  auto reload = [self = shared_from_this(), uuid, hash](const base::Context& ctx) {
    self->refreshNamesFromRegistry(ctx, uuid, hash);
  };
  // An injected task starter wins; otherwise a detached thread is tried, and failing to start one
  // only loses the refresh, not the response.
  if (startTask_) {
    startTask_(std::move(reload));
  } else if (!base::TryRunDetached([reload = std::move(reload)] { reload(base::Context()); })) {
    proxy_->log().Warn("failed to refresh julia name map", {{"error", base::ErrNoThread}});
  }
  ServeArtifactRequest(w, &r, std::move(*res));
}

void JuliaHandler::handlePackage(net::ResponseWriter& w, net::Request& r) {
  const std::string uuid(r.PathValue("uuid")), hash(r.PathValue("hash"));
  if (!validJuliaUUID(uuid) || !validJuliaTreeHash(hash)) return net::Error(w, "invalid package reference", 400);
  // A name map that cannot be loaded does not fail the request: resolveName then returns the UUID
  // itself.
  if (auto st = ensureNames(r.Context()); !st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
    proxy_->log().Warn("julia name map unavailable, using uuid", {{"error", st.error()}});
  }
  const std::string name = resolveName(uuid);
  proxy_->log().Info("julia package request", {{"name", name}, {"uuid", uuid}, {"hash", hash}});
  // Without a name, a copy cached earlier under the real name is looked up by hash before fetching
  // again under the UUID.
  if (name == uuid) {
    if (auto cached = cachedPackage(r.Context(), hash)) return ServeArtifactRequest(w, &r, std::move(*cached));
  }
  serveTarball(w, r, name, hash, "failed to fetch package");
}

void JuliaHandler::handleArtifact(net::ResponseWriter& w, net::Request& r) {
  const std::string hash(r.PathValue("hash"));
  if (!validJuliaTreeHash(hash)) return net::Error(w, "invalid artifact hash", 400);
  proxy_->log().Debug("julia artifact request", {{"hash", hash}});
  serveTarball(w, r, kArtifactName, hash, "failed to fetch artifact");
}

void JuliaHandler::proxyUpstream(net::ResponseWriter& w, net::Request& r) {
  proxy_->ProxyUpstream(w, r, upstreamURL_ + "/meta", {});
}

void JuliaHandler::serveTarball(net::ResponseWriter& w, net::Request& r, std::string_view name, std::string_view hash,
                                std::string_view failure) {
  // The route's path is checked hex and fixed words, so it goes upstream as it is.
  auto res = proxy_->GetOrFetchArtifactFromURL(r.Context(), kEcosystem, name, hash, tarballName(hash),
                                               upstreamURL_ + r.Path);
  if (!res) return proxy_->serveArtifactError(w, res.error(), failure);
  ServeArtifactRequest(w, &r, std::move(*res));
}

// Returns nothing when there is no database, when the lookup fails or when no cached copy under
// any package name matches.
std::optional<CacheResult> JuliaHandler::cachedPackage(const base::Context& ctx, std::string_view hash) {
  if (proxy_->DB == nullptr) return std::nullopt;
  const std::string file = tarballName(hash);
  auto names = proxy_->DB->CachedArtifactNames(kEcosystem, file);
  if (!names) {
    if (!outage::Noted(names.error(), outage::Cost::Degraded)) {
      proxy_->log().Warn("looking up cached julia package", {{"hash", std::string(hash)}, {"error", names.error()}});
    }
    return std::nullopt;
  }
  for (const std::string& name : *names) {
    // These names hold registry snapshots and artifacts with the same file-name scheme, not
    // packages.
    if (name == kRegistryName || name == kArtifactName) continue;
    auto hit = proxy_->GetCachedArtifact(ctx, kEcosystem, name, hash, file);
    // Both the lookup and the hit inside it must be present.
    if (hit && *hit) return std::move(**hit);
  }
  return std::nullopt;
}

// ---- the name map ----

std::string JuliaHandler::resolveName(std::string_view uuid) const {
  // A miss returns the UUID unchanged, the same value handlePackage compares against to detect "no
  // name".
  std::shared_lock lock(mu_);
  auto it = names_->find(std::string(uuid));
  return it == names_->end() ? std::string(uuid) : it->second;
}

bool JuliaHandler::namesLoaded() const {
  std::shared_lock lock(mu_);
  // Emptiness is the only "loaded" flag, which is why loadRegistryTarball never installs an empty
  // map.
  return !names_->empty();
}

std::string JuliaHandler::currentNamesHash() const {
  std::shared_lock lock(mu_);
  return namesHash_;
}

base::Status JuliaHandler::ensureNames(const base::Context& ctx) {
  // Fast path without taking loadMu_ once the map is filled.
  if (namesLoaded()) return base::Ok();
  // Concurrent first requests wait here for the one load, then find the
  // map filled.
  std::lock_guard load(loadMu_);
  // Checked again under the lock: another request may have loaded the map while this one waited.
  if (namesLoaded()) return base::Ok();
  return loadNamesFromUpstream(ctx);
}

base::Status JuliaHandler::loadNamesFromUpstream(const base::Context& ctx) {
  auto hash = fetchGeneralRegistryHash(ctx);
  if (!hash) return base::Fail(hash.error());
  return loadRegistryTarball(ctx, juliaGeneralRegistryUUID, *hash);
}

base::Result<std::string> JuliaHandler::fetchGeneralRegistryHash(const base::Context& ctx) {
  // Reads the cached "registries" list that handleRegistries also fills, so both share one entry.
  auto list = proxy_->FetchOrCacheMetadata(ctx, kEcosystem, "registries", upstreamURL_ + "/registries", "*/*");
  if (!list) return base::Fail(list.error(), "reading /registries");
  std::string decoded;
  auto body = proxy_->decodedMetadataView(*list, decoded);
  if (!body) return base::Fail(body.error(), "reading /registries");
  return generalRegistryHash(*body);
}

void JuliaHandler::refreshNamesFromRegistry(const base::Context& parent, std::string_view uuid, std::string_view hash) {
  // Only the General registry feeds the map, and a snapshot already loaded needs nothing.
  if (uuid != juliaGeneralRegistryUUID || hash == currentNamesHash()) return;
  // A load already running makes this refresh return at once instead of queueing behind it.
  std::unique_lock load(loadMu_, std::try_to_lock);
  if (!load.owns_lock()) return;
  // The timeout context is cancelled on every return through cancelOnExit.
  auto [ctx, cancel] = base::WithTimeout(parent, kReloadLimit);
  struct canceller {
    base::CancelFunc& f;
    ~canceller() { f(); }
  } cancelOnExit{cancel};
  auto current = fetchGeneralRegistryHash(ctx);
  if (!current) {
    if (!outage::Noted(current.error(), outage::Cost::Degraded)) {
      proxy_->log().Warn("failed to refresh julia name map", {{"error", current.error()}});
    }
    return;
  }
  // The client fetched a snapshot that is not (or no longer) the current one.
  if (*current != hash || currentNamesHash() == hash) return;
  // Loads the snapshot the client asked for, now confirmed to be the current one.
  if (auto st = loadRegistryTarball(ctx, uuid, hash); !st) {
    proxy_->log().Warn("failed to refresh julia name map", {{"error", st.error()}});
  }
}

base::Status JuliaHandler::loadRegistryTarball(const base::Context& ctx, std::string_view uuid, std::string_view hash) {
  // Straight from upstream: the snapshot is read once as a stream and
  // never kept, whatever the artifact cache holds.
  auto req = net::NewClientRequest(ctx, "GET", upstreamURL_ + "/registry/" + std::string(uuid) + "/" +
                                                   std::string(hash));
  static const net::Client fallback;
  // The shared proxy client when one is configured, otherwise a default client kept for the
  // process.
  auto resp = (proxy_->HTTPClient ? *proxy_->HTTPClient : fallback).Do(req);
  if (!resp) return base::Fail(resp.error());
  // Holds a reference to resp->Body, so whatever the body pointer is at scope exit gets closed.
  struct closer {
    base::ReadCloserPtr& body;
    ~closer() {
      if (body) (void)body->Close();
    }
  } closeBody{resp->Body};
  // Any status but 200 fails; the body is still closed by closeBody.
  if (resp->StatusCode != 200) return base::Fail(base::Errorf("upstream registry returned {}", resp->StatusCode));
  auto names = extractRegistryNames(*resp->Body);
  if (!names) return base::Fail(names.error());
  const size_t count = names->size();
  // An empty map would read as "not loaded": the next package request
  // then tries again rather than living without names.
  if (count > 0) {
    // The new map is built outside the lock; only the pointer and hash swap happen under it, so
    // readers block briefly.
    auto fresh = std::make_shared<const juliaNameMap>(std::move(*names));
    std::unique_lock lock(mu_);
    names_ = std::move(fresh);
    namesHash_ = std::string(hash);
  }
  // Logged even for an empty result, which leaves the old map and hash in place.
  proxy_->log().Info("loaded julia registry name map",
                     {{"packages", static_cast<int64_t>(count)}, {"hash", std::string(hash)}});
  return base::Ok();
}

}  // namespace tarnwick::handler
