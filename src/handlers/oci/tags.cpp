// Tag lists and referrers lists: one cached document per distinct query,
// answered while fresh, revalidated with its ETag once stale, served stale
// when upstream fails. The next-page Link names the upstream registry, so
// it is rewritten on every answer to keep the client paging through here.
#include <re2/re2.h>

#include <boost/json/parse.hpp>

#include "base/crypto.h"
#include "base/text.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "handlers/oci/handler.h"
#include "store/outage.h"

namespace tarnwick::handler {
namespace {

// Used both as the Accept value and as the fallback Content-Type for referrers.
constexpr std::string_view kIndexMediaType = "application/vnd.oci.image.index.v1+json";

void copyFirst(net::Header& dst, const net::Header& src, std::string_view name) {
  std::string_view v = src.Get(name);
  if (!v.empty()) dst.Set(name, v);
}

// Used for relayed, uncached answers. WWW-Authenticate lets a 401 challenge reach the client; Link
// is copied as upstream sent it.
void copyContainerTagsHeaders(net::Header& dst, const net::Header& src) {
  for (std::string_view h : {"Content-Type", "Content-Length", "ETag", "Link", "WWW-Authenticate"}) {
    copyFirst(dst, src, h);
  }
}

// Referrers also forward Retry-After, alongside the tag-list set.
void copyContainerReferrersHeaders(net::Header& dst, const net::Header& src) {
  copyContainerTagsHeaders(dst, src);
  copyFirst(dst, src, "Retry-After");
}

// Folds every Link value into one: "<a>; rel=next" and "<b>" become "<a>; rel=next, <b>", so the
// cached document keeps all of them.
std::string joinedLinks(const net::Header& h) {
  std::string out;
  for (std::string_view v : h.Values("Link")) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

}  // namespace

// The tag-list and referrers exchanges differ only in these texts.
struct containerListKind {
  // The store label. It is also compared at the stale fallback to tell referrers from tags.
  std::string_view label;
  // Content-Type used when upstream sends none, and passed when loading a cached document.
  std::string_view defaultType;
  std::string_view accept;
  // Context wrapped around a failed body read.
  std::string_view readContext;
  std::string_view readFailed, staleWarning, fetchFailed, cacheFailed, refreshFailed;
  // When true, a 200 body that does not parse as JSON is treated like an upstream failure.
  bool mustBeJSON;
  // Header filter applied when an upstream answer is relayed rather than cached.
  relayHeaderCopier copy;
};

namespace {

const containerListKind& tagsKind() {
  // Tag lists accept any body and relay only the tag header set.
  static const containerListKind k{kOCITagsLabel,
                          "application/json",
                          "application/json",
                          "reading tag list",
                          "failed to read cached container tag list",
                          "upstream tag list fetch failed, serving stale cache",
                          "failed to fetch container tag list",
                          "failed to cache container tag list",
                          "failed to refresh cached container tag list",
                          false,
                          copyContainerTagsHeaders};
  return k;
}

const containerListKind& referrersKind() {
  // Referrers demand JSON, ask for an image index, and also relay Retry-After.
  static const containerListKind k{kOCIReferrersLabel,
                          kIndexMediaType,
                          kIndexMediaType,
                          "reading referrers",
                          "failed to read cached container referrers",
                          "upstream referrers fetch failed, serving stale cache",
                          "failed to fetch container referrers",
                          "failed to cache container referrers",
                          "failed to refresh cached container referrers",
                          true,
                          copyContainerReferrersHeaders};
  return k;
}

const RE2& referrersDigest() {
  // Only lowercase sha256 with 64 hex digits or sha512 with 128 is accepted; other algorithms or
  // lengths fail.
  static const RE2 re("^(sha256:[a-f0-9]{64}|sha512:[a-f0-9]{128})$");
  return re;
}

}  // namespace

// Parts are joined with NUL before hashing, so {"ab","c"} ("ab\0c") and {"a","bc"} ("a\0bc") get
// different keys.
std::string containerKey(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) joined.push_back('\0');
    first = false;
    joined += p;
  }
  return base::SHA256Hex(joined);
}

std::string containerTagsCacheKey(std::string_view registryURL, std::string_view name, const base::Values& query) {
  // The caller strips ns first, so clients that differ only in ns share one cached document.
  return containerKey({"raw-link", registryURL, name, query.Encode()});
}

// A TTL of zero or less turns freshness off, so every request revalidates. With a 60s TTL, a
// document fetched 30s ago is fresh.
bool ContainerHandler::containerTagsFresh(const cachedContainerTags& doc) const {
  if (proxy_->MetadataTTL <= base::Duration::zero() || doc.fetchedAt.IsZero()) return false;
  return now() - doc.fetchedAt < proxy_->MetadataTTL;
}

std::string ContainerHandler::rewriteContainerTagsLink(std::string_view link, std::string_view registryURL,
                                                       std::string_view requestPath, std::string_view ns) const {
  return rewriteTagsLink(link, registryURL, proxyURL_, requestPath, ns);
}

// The cache keeps upstream's Link. It is rewritten on each answer with this request's path and ns,
// so one cached document serves clients using different ns values.
void ContainerHandler::writeContainerTags(net::ResponseWriter& w, net::Request& r, std::string_view registryURL,
                                          const cachedContainerTags& doc, bool stale) {
  w.Header().Set("Content-Type", doc.contentType);
  w.Header().Set("Content-Length", std::to_string(doc.size));
  if (!doc.etag.empty()) w.Header().Set("ETag", doc.etag);
  const std::string ns = base::ParseQuery(r.RawQuery).values.Get("ns");
  const std::string link = rewriteContainerTagsLink(doc.link, registryURL, r.Path, ns);
  if (!link.empty()) w.Header().Set("Link", link);
  // Must come before WriteHeader, since it sets headers.
  markStale(w, stale);
  w.WriteHeader(200);
  (void)w.Write(doc.body);
}

// With a cached document the failure only becomes a warning; without one it becomes the held
// answer or a 502.
void ContainerHandler::serveStaleTagsOrError(net::ResponseWriter& w, net::Request& r, std::string_view registryURL,
                                             const std::optional<cachedContainerTags>& doc, const base::Error& err,
                                             const containerListKind& k) {
  if (doc) {
    log().Warn(k.staleWarning, {{"error", err}});
    return writeContainerTags(w, r, registryURL, *doc, true);
  }
  if (writeUpstreamHeld(w, err)) return;
  log().Error(k.fetchFailed, {{"error", err}});
  containerError(w, 502, "INTERNAL_ERROR", "failed to fetch from upstream");
}

void ContainerHandler::serveTagsList(net::ResponseWriter& w, net::Request& r, const std::string& registryURL,
                                     const std::string& upstreamName) {
  // ns is dropped from both the cache key and the upstream query, so the two always agree.
  base::Values query = base::ParseQuery(r.RawQuery).values;
  query.Del("ns");
  const std::string key = containerTagsCacheKey(registryURL, upstreamName, query);
  std::string url = registryURL + "/v2/" + escapeUpstreamPath(upstreamName) + "/tags/list";
  if (const std::string q = query.Encode(); !q.empty()) url += "?" + q;
  serveListDocument(w, r, registryURL, key, url, tagsKind());
}

void ContainerHandler::handleReferrers(net::ResponseWriter& w, net::Request& r, std::string_view path) {
  if (r.Method != "GET") return net::Error(w, "method not allowed", 405);
  std::string name, digest;
  // A bad path, an empty name and an unsupported digest all get the same 400 DIGEST_INVALID.
  if (!RE2::FullMatch(path, referrersPathPattern(), &name, &digest) || name.empty() || !RE2::FullMatch(digest, referrersDigest())) {
    return containerError(w, 400, "DIGEST_INVALID", "invalid referrers digest");
  }
  if (!clientInputProblem(name).empty()) return containerError(w, 400, "NAME_INVALID", "invalid repository name");
  auto route = registryForRequest(r, name);
  if (!route) return containerError(w, 404, "NAME_UNKNOWN", "unknown upstream registry");
  log().Debug("container referrers request", {{"name", route->upstreamName}, {"digest", digest}});
  serveReferrers(w, r, route->registryURL, route->upstreamName, digest);
}

void ContainerHandler::serveReferrers(net::ResponseWriter& w, net::Request& r, const std::string& registryURL,
                                      const std::string& upstreamName, const std::string& digest) {
  // The artifactType filter is never passed upstream: every variant shares
  // the one unfiltered list, which a client filters itself.
  base::Values query = base::ParseQuery(r.RawQuery).values;
  query.Del("artifactType");
  query.Del("ns");
  const std::string q = query.Encode();
  // Keyed by digest plus the query left after removing artifactType and ns.
  const std::string key = containerManifestCacheKey(registryURL, upstreamName, digest, q);
  std::string url = registryURL + "/v2/" + escapeUpstreamPath(upstreamName) + "/referrers/" + digest;
  if (!q.empty()) url += "?" + q;
  serveListDocument(w, r, registryURL, key, url, referrersKind());
}

// Shared flow: serve a fresh cached copy, otherwise revalidate with its ETag. A 200 replaces the
// cache, a 304 renews it, and a 429, a 5xx or a transport failure falls back to the stale copy.
void ContainerHandler::serveListDocument(net::ResponseWriter& w, net::Request& r, const std::string& registryURL,
                                         const std::string& key, const std::string& url, const containerListKind& k) {
  std::optional<cachedContainerTags> doc;
  // A failed load is logged unless the outage tracker already noted it, then handled as a cache
  // miss.
  if (auto loaded = loadContainerTags(r.Context(), k.label, key, k.defaultType); !loaded) {
    if (!outage::Noted(loaded.error(), outage::Cost::Degraded)) log().Warn(k.readFailed, {{"error", loaded.error()}});
  } else {
    doc = std::move(*loaded);
  }
  if (doc && containerTagsFresh(*doc)) return writeContainerTags(w, r, registryURL, *doc, false);

  if (!base::ParseURL(url)) return containerError(w, 500, "INTERNAL_ERROR", "failed to create request");
  net::ClientRequest req = net::NewClientRequest(r.Context(), "GET", url);
  req.Header.Set("Accept", k.accept);
  // A conditional request is sent only when a cached copy exists and has an ETag.
  if (doc && !doc->etag.empty()) req.Header.Set("If-None-Match", doc->etag);
  net::Client fallback;
  const net::Client& client = proxy_->HTTPClient ? *proxy_->HTTPClient : fallback;
  auto resp = client.Do(req);
  if (!resp) return serveStaleTagsOrError(w, r, registryURL, doc, resp.error(), k);
  // From here on, each return closes the response body when closeBody goes out of scope.
  struct closer {
    net::Response& resp;
    ~closer() { (void)resp.Body->Close(); }
  } closeBody{*resp};

  const int status = resp->StatusCode;
  // A 304 renews fetchedAt and serves the cached body as fresh. A 304 with no cached copy falls
  // through and is relayed.
  if (status == 304 && doc) {
    doc->fetchedAt = now();
    if (auto st = storeContainerTags(r.Context(), k.label, key, *doc);
        !st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
      log().Warn(k.refreshFailed, {{"error", st.error()}});
    }
    return writeContainerTags(w, r, registryURL, *doc, false);
  }
  if (status == 200) {
    auto body = proxy_->ReadMetadataSized(*resp->Body, -1);
    if (!body) {
      return serveStaleTagsOrError(w, r, registryURL, doc, base::Wrap(body.error(), k.readContext), k);
    }
    // The parse result is discarded; only success matters.
    if (k.mustBeJSON) {
      boost::system::error_code ec;
      (void)boost::json::parse(*body, ec);
      if (ec) {
        return serveStaleTagsOrError(w, r, registryURL, doc,
                                     base::Error::New("upstream referrers response is not JSON"), k);
      }
    }
    cachedContainerTags fresh;
    fresh.size = static_cast<int64_t>(body->size());
    fresh.body = std::move(*body);
    fresh.contentType = std::string(resp->Header.Get("Content-Type"));
    // Missing upstream Content-Type falls back to the kind's default.
    if (fresh.contentType.empty()) fresh.contentType = std::string(k.defaultType);
    fresh.etag = std::string(resp->Header.Get("ETag"));
    fresh.link = joinedLinks(resp->Header);
    fresh.fetchedAt = now();
    // A failed store is only logged; the fresh body is still served.
    if (auto st = storeContainerTags(r.Context(), k.label, key, fresh);
        !st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
      log().Warn(k.cacheFailed, {{"error", st.error()}});
    }
    return writeContainerTags(w, r, registryURL, fresh, false);
  }
  // Anything other than 429 or 5xx, such as 401 or 404, is relayed even when a stale copy exists.
  // Without a cached copy every status is relayed.
  if (!doc || !(status == 429 || status >= 500)) {
    proxy_->relayResponse(w, r, *resp, url, k.copy);
    return;
  }
  // Both branches serve the stale copy; referrers also log a warning with the status, while tags
  // do so silently.
  if (k.label == kOCIReferrersLabel) {
    return serveStaleTagsOrError(w, r, registryURL, doc, base::Error::New(fmt::format("upstream returned status {}", status)), k);
  }
  writeContainerTags(w, r, registryURL, *doc, true);
}

}  // namespace tarnwick::handler
