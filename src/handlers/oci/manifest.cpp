// Manifests: the route, the denylist test, cache keys per Accept family,
// freshness (tags for the metadata TTL, digests for ever) and the answer
// with its validators. A tag is cached once for every client that accepts an
// index, and once per other Accept; a digest once for all.
#include <re2/re2.h>

#include "base/crypto.h"
#include "base/time.h"
#include "core/artifacts/artifact_url.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "handlers/oci/handler.h"
#include "identity/purl/ecosystem.h"
#include "store/outage.h"

namespace tarnwick::handler {
namespace {

// Built once on first use. It accepts a lower-case algorithm and lower-case hex joined by one
// colon, such as sha256:ab12.
const RE2& digestReference() {
  static const RE2 re("^[a-z0-9]+:[a-f0-9]+$");
  return re;
}

// Matches the referrers fallback tag form, sha256- followed by 64 hex digits, which names a digest
// as a tag.
const RE2& referrersTag() {
  static const RE2 re("^sha256-[a-f0-9]{64}$");
  return re;
}

std::string sha256Digest(std::string_view body) { return "sha256:" + base::SHA256Hex(body); }

}  // namespace

bool isDigestReference(std::string_view ref) { return RE2::FullMatch(ref, digestReference()); }
bool isReferrersTag(std::string_view ref) { return RE2::FullMatch(ref, referrersTag()); }

// An unparsable or absent date gives the zero Time, so callers test IsZero instead of handling an
// error.
base::Time parseHTTPTime(std::string_view text) {
  auto t = base::ParseHTTPDate(text);
  return t ? *t : base::Time{};
}

// One key per exact Accept value. It is used for the older per-Accept entries.
std::string containerManifestCacheKey(std::string_view registryURL, std::string_view name,
                                      std::string_view reference, std::string_view accept) {
  return containerKey({registryURL, name, reference, accept});
}

// Example: reference sha256:ab.. gets one key whatever the Accept. A tag such as latest gets a key
// ending in index when cacheAccept accepts an index, and otherwise a key ending in cacheAccept.
std::string containerManifestSharedCacheKey(std::string_view registryURL, std::string_view name,
                                            std::string_view reference, std::string_view cacheAccept) {
  if (isDigestReference(reference)) return containerKey({registryURL, name, reference});
  if (containerManifestAcceptsIndex(cacheAccept)) return containerKey({registryURL, name, reference, "index"});
  return containerKey({registryURL, name, reference, cacheAccept});
}

// Gives up to two per-Accept keys, for cacheAccept and the raw accept, dropping any key equal to
// the shared key and any repeat. When accept equals cacheAccept, only one key remains.
std::vector<std::string> containerManifestLegacyCacheKeys(std::string_view registryURL, std::string_view name,
                                                          std::string_view reference, std::string_view accept,
                                                          std::string_view cacheAccept, std::string_view sharedKey) {
  std::vector<std::string> keys;
  for (std::string_view a : {cacheAccept, accept}) {
    std::string k = containerManifestCacheKey(registryURL, name, reference, a);
    if (k == sharedKey || std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
    keys.push_back(std::move(k));
  }
  return keys;
}

// Only GET and HEAD are served. Path, input, route and denylist checks all run before any cache
// read or upstream call.
void ContainerHandler::handleManifest(net::ResponseWriter& w, net::Request& r, std::string_view path) {
  if (r.Method != "GET" && r.Method != "HEAD") return net::Error(w, "method not allowed", 405);
  std::string name, reference;
  if (!RE2::FullMatch(path, manifestPathPattern(), &name, &reference) || name.empty() || reference.empty()) {
    return containerError(w, 400, "MANIFEST_UNKNOWN", "invalid manifest path");
  }
  if (!clientInputProblem(name).empty() || !clientInputProblem(reference).empty()) {
    return containerError(w, 400, "MANIFEST_INVALID", "invalid manifest path");
  }
  auto route = registryForRequest(r, name);
  if (!route) return containerError(w, 404, "NAME_UNKNOWN", "unknown upstream registry");
  log().Debug("container manifest request", {{"name", route->upstreamName}, {"reference", reference}});
  if (manifestDenied(w, route->cacheName, reference)) return;
  serveManifest(w, r, *route, reference);
}

// Returns true only after it has written the 403, so the caller must stop. An empty reference, or
// one that yields no PURL, is never denied.
bool ContainerHandler::manifestDenied(net::ResponseWriter& w, std::string_view cacheName, std::string_view ref) {
  if (ref.empty()) return false;
  const std::string versionPURL = purl::MakePURLString("oci", cacheName, ref);
  if (versionPURL.empty() || !proxy_->denied(versionPURL)) return false;
  containerError(w, 403, "DENIED", ErrVersionDenied.Message() + ": " + versionPURL);
  return true;
}

// A TTL of zero or less, or an entry with no fetch time, is never fresh. Example: with a TTL of
// 5m, an entry fetched 3m ago is fresh and one fetched 6m ago is not.
bool ContainerHandler::containerManifestFresh(const cachedContainerManifest& m) const {
  if (proxy_->MetadataTTL <= base::Duration::zero() || m.fetchedAt.IsZero()) return false;
  return now() - m.fetchedAt < proxy_->MetadataTTL;
}

void ContainerHandler::serveManifest(net::ResponseWriter& w, net::Request& r, const containerRoute& route,
                                     const std::string& reference) {
  manifestRequest mr;
  mr.registryURL = route.registryURL;
  mr.name = route.upstreamName;
  mr.reference = reference;
  mr.accept = containerManifestAccept(r);
  // cacheAccept is the normalized Accept used for keys and coalescing; the raw accept is still
  // sent upstream and checked against content types.
  mr.cacheAccept = normalizeContainerManifestAccept(mr.accept);
  mr.method = r.Method;
  loadedManifest cached = loadContainerManifestForAccept(r.Context(), mr);
  // A digest names fixed content, so a cached digest entry is served at any age. A tag is served
  // from cache only while fresh.
  if (cached.manifest && (isDigestReference(reference) || containerManifestFresh(*cached.manifest))) {
    return writeManifest(w, r, route.cacheName, *cached.manifest, false);
  }
  // Outcomes are tried in order: a manifest, then a relayed upstream answer, then a digest
  // failure, and only then the stale copy or the error.
  manifestOutcome out = coalescedManifest(r.Context(), mr);
  if (out.manifest) return writeManifest(w, r, route.cacheName, *out.manifest, false);
  if (out.relay) return writeCaptured(w, r, *out.relay);
  if (out.digestInvalid) return containerError(w, 502, "DIGEST_INVALID", "manifest digest verification failed");
  serveStaleManifestOrError(w, r, route.cacheName, reference, cached.manifest, out.err);
}

// A stale copy beats any error. A referrers tag with no copy is answered as unknown, so the client
// can go on without referrers. Next comes a held upstream answer, and 502 comes last.
void ContainerHandler::serveStaleManifestOrError(net::ResponseWriter& w, net::Request& r, std::string_view cacheName,
                                                 std::string_view reference,
                                                 const std::shared_ptr<cachedContainerManifest>& cached,
                                                 const base::Error& err) {
  if (cached) {
    log().Warn("upstream manifest fetch failed, serving stale cache", {{"error", err}});
    return writeManifest(w, r, cacheName, *cached, true);
  }
  if (isReferrersTag(reference)) {
    log().Warn("upstream manifest fetch failed, answering referrers tag as unknown",
               {{"reference", std::string(reference)}, {"error", err}});
    return containerError(w, 404, "MANIFEST_UNKNOWN", "manifest unknown");
  }
  if (writeUpstreamHeld(w, err)) return;
  log().Error("failed to fetch manifest", {{"error", err}});
  containerError(w, 502, "INTERNAL_ERROR", "failed to fetch from upstream");
}

void ContainerHandler::writeManifest(net::ResponseWriter& w, net::Request& r, std::string_view cacheName,
                                     const cachedContainerManifest& m, bool stale) {
  // Denying a digest denies every tag that points at it, cached or not.
  if (manifestDenied(w, cacheName, m.contentDigest)) return;
  net::Header& h = w.Header();
  if (!m.contentType.empty()) h.Set("Content-Type", m.contentType);
  // A size of -1, as set from a HEAD answer without a usable Content-Length, means the length is
  // unknown, so no Content-Length is sent.
  if (m.size >= 0) h.Set("Content-Length", std::to_string(m.size));
  if (!m.contentDigest.empty()) h.Set("Docker-Content-Digest", m.contentDigest);
  if (!m.etag.empty()) h.Set("ETag", m.etag);
  if (!m.lastModified.IsZero()) h.Set("Last-Modified", base::FormatHTTPDate(m.lastModified));
  markStale(w, stale);
  // An ETag match wins. Otherwise a Last-Modified no later than If-Modified-Since gives 304.
  // Example: equal times give 304, and a Last-Modified one second later gives 200.
  if (ifNoneMatchHits(r.Header.Get("If-None-Match"), m.etag)) return w.WriteHeader(304);
  if (!m.lastModified.IsZero()) {
    base::Time since = parseHTTPTime(r.Header.Get("If-Modified-Since"));
    if (!since.IsZero() && !(m.lastModified > since)) return w.WriteHeader(304);
  }
  w.WriteHeader(200);
  // HEAD gets the same headers and status but no body.
  if (r.Method != "HEAD") (void)w.Write(m.body);
}

// Returns the manifest and whether a shared entry existed but did not suit this Accept. The shared
// key is read first. A failed read there is treated as absent, but a failed legacy read ends the
// lookup as a miss.
ContainerHandler::loadedManifest ContainerHandler::loadContainerManifestForAccept(const base::Context& ctx,
                                                                                  const manifestRequest& mr) {
  const std::string shared = containerManifestSharedCacheKey(mr.registryURL, mr.name, mr.reference, mr.cacheAccept);
  std::shared_ptr<cachedContainerManifest> sharedEntry;
  if (auto got = loadContainerManifest(ctx, shared); !got) {
    if (!outage::Noted(got.error(), outage::Cost::Degraded)) {
      log().Warn("failed to read cached container manifest", {{"error", got.error()}});
    }
  } else {
    sharedEntry = std::move(*got);
  }
  // An entry with no content type is taken as suiting any Accept.
  auto suits = [&](const cachedContainerManifest& m) {
    return m.contentType.empty() || containerManifestAccepts(mr.accept, m.contentType);
  };
  if (sharedEntry && suits(*sharedEntry)) return {sharedEntry, false};
  for (const std::string& key :
       containerManifestLegacyCacheKeys(mr.registryURL, mr.name, mr.reference, mr.accept, mr.cacheAccept, shared)) {
    auto got = loadContainerManifest(ctx, key);
    if (!got) {
      if (!outage::Noted(got.error(), outage::Cost::Degraded)) {
        log().Warn("failed to read legacy cached container manifest", {{"error", got.error()}});
      }
      return {};
    }
    if (!*got || !suits(**got)) continue;
    // A legacy hit is copied to the shared key only when no shared entry exists, so an entry kept
    // for other clients is never overwritten.
    if (!sharedEntry) {
      cachedContainerManifest copy = **got;
      if (auto st = storeContainerManifest(ctx, shared, copy);
          !st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
        log().Warn("failed to migrate cached container manifest", {{"error", st.error()}});
      }
    }
    // The flag is true here only when the shared entry was found but did not suit; refreshManifest
    // then leaves that entry alone.
    return {std::move(*got), sharedEntry != nullptr};
  }
  return {};
}

void ContainerHandler::storeContainerManifestForAccept(const base::Context& ctx, const manifestRequest& mr,
                                                       std::string_view reference, cachedContainerManifest& m) {
  // Writes the shared key first, then each per-Accept key. Each store sets m.size from what the
  // store reports.
  const std::string shared = containerManifestSharedCacheKey(mr.registryURL, mr.name, reference, mr.cacheAccept);
  if (auto st = storeContainerManifest(ctx, shared, m); !st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
    log().Warn("failed to cache container manifest", {{"error", st.error()}});
  }
  storeContainerManifestLegacyEntries(ctx, mr, reference, m);
}

void ContainerHandler::storeContainerManifestLegacyEntries(const base::Context& ctx, const manifestRequest& mr,
                                                           std::string_view reference, cachedContainerManifest& m) {
  const std::string shared = containerManifestSharedCacheKey(mr.registryURL, mr.name, reference, mr.cacheAccept);
  for (const std::string& key :
       containerManifestLegacyCacheKeys(mr.registryURL, mr.name, reference, mr.accept, mr.cacheAccept, shared)) {
    if (auto st = storeContainerManifest(ctx, key, m); !st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
      log().Warn("failed to cache legacy container manifest", {{"error", st.error()}});
    }
  }
}

// A missing entry is a null pointer, not an error. The size falls back to the body length, and the
// digest is computed from the body when the row has none.
base::Result<std::shared_ptr<cachedContainerManifest>> ContainerHandler::loadContainerManifest(
    const base::Context& ctx, std::string_view key) {
  auto loaded = loadContainerMetadata(ctx, kOCIManifestLabel, key);
  if (!loaded) return base::Fail(loaded.error());
  if (!*loaded) return std::shared_ptr<cachedContainerManifest>();
  auto& [row, body] = **loaded;
  auto m = std::make_shared<cachedContainerManifest>();
  m->size = row.Size.value_or(static_cast<int64_t>(body.size()));
  m->contentType = row.ContentType.value_or("");
  m->etag = row.ETag.value_or("");
  m->lastModified = row.LastModified.value_or(base::Time{});
  m->fetchedAt = row.FetchedAt.value_or(base::Time{});
  m->contentDigest = row.ContentDigest && !row.ContentDigest->empty() ? *row.ContentDigest : sha256Digest(body);
  // Row and blob are written separately, so a race between two stores of
  // one tag can pair one manifest's digest with another's body; answering
  // that would hand out a digest the bytes do not have, and a later
  // revalidation that matches the digest would keep the wrong body. Such an
  // entry is a miss.
  if (!body.empty() && !verifyDigest(m->contentDigest, body)) return std::shared_ptr<cachedContainerManifest>();
  m->body = std::move(body);
  return m;
}

base::Status ContainerHandler::storeContainerManifest(const base::Context& ctx, std::string_view key,
                                                      cachedContainerManifest& m) {
  // The ETag travels separately from the document; the stored size is written back into m.
  containerMetadataDocument doc{m.body, "", m.contentType, m.contentDigest, m.lastModified, m.fetchedAt};
  auto size = storeContainerMetadata(ctx, kOCIManifestLabel, key, m.etag, doc);
  if (!size) return base::Fail(size.error(), "storing manifest");
  m.size = *size;
  return base::Ok();
}

}  // namespace tarnwick::handler
