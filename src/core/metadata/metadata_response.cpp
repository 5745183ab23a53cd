// Metadata replies: documents passed through unchanged are served from a
// fresh stored copy, or looked up through the cache and written with the
// stored validators (304 when the client already holds them); with caching
// off they are relayed as upstream sends them.
#include "base/text.h"
#include "base/time.h"
#include "core/policy/package_routes.h"
#include "core/metadata/rewrite_cache.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "net/client.h"

namespace tarnwick::handler {
namespace {

constexpr std::string_view kStaleWarning = "110 - \"Response is Stale\"";

// Only what describes the document itself is passed on: a relayed metadata
// document carries no upstream cookies, caching rules or server details.
void copyMetadataRelayHeaders(net::Header& dst, const net::Header& src) {
  for (std::string_view name : {"Content-Type", "Content-Length", "Content-Encoding", "Last-Modified", "ETag"}) {
    if (auto v = src.Get(name); !v.empty()) dst.Set(name, v);
  }
}

}  // namespace

void markStale(net::ResponseWriter& w, bool stale) {
  if (stale) w.Header().Set("Warning", kStaleWarning);
}

bool writeMetadataValidators(net::ResponseWriter& w, const net::Request& r, std::string_view etag,
                             base::Time lastModified) {
  if (!etag.empty()) w.Header().Set("ETag", etag);
  if (!lastModified.IsZero()) w.Header().Set("Last-Modified", base::FormatHTTPDate(lastModified));
  if (ifNoneMatchHits(r.Header.Get("If-None-Match"), etag)) {
    w.WriteHeader(304);
    return true;
  }
  // Asked even after an If-None-Match that missed: a client holding an older
  // tag may still hold a copy that is recent enough by date.
  if (!lastModified.IsZero()) {
    if (auto ims = r.Header.Get("If-Modified-Since"); !ims.empty()) {
      if (auto since = base::ParseHTTPDate(ims); since && !(lastModified > *since)) {
        w.WriteHeader(304);
        return true;
      }
    }
  }
  return false;
}

bool isGzipCoding(std::string_view contentEncoding) {
  return base::EqualFoldASCII(contentEncoding, "gzip") || base::EqualFoldASCII(contentEncoding, "x-gzip");
}

bool mustGunzipFor(const net::Request& r, std::string_view contentEncoding) {
  return isGzipCoding(contentEncoding) && !acceptsGzip(r);
}

void writeGunzipped(net::ResponseWriter& w, const net::Request& r, std::string_view body) {
  // The decoded length is known only once decoded: the reply goes out
  // chunked, and a copy that does not decode resets it rather than ending
  // it short.
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  w.WriteHeader(200);
  if (r.Method == "HEAD") return;
  auto st = gunzipEach(body, [&](std::string_view chunk) -> base::Status {
    auto wr = w.Write(chunk);
    if (wr.err) return base::Fail(wr.err);
    return base::Ok();
  });
  if (!st) w.Abort();
}

void writeMetadataBody(net::ResponseWriter& w, const net::Request& r, std::string_view etag,
                       base::Time lastModified, bool stale, std::string_view body, std::string_view contentType,
                       std::string_view contentEncoding) {
  if (isGzipCoding(contentEncoding)) ensureVary(w.Header(), "Accept-Encoding");
  if (writeMetadataValidators(w, r, etag, lastModified)) return;
  w.Header().Set("Content-Type", contentType);
  if (mustGunzipFor(r, contentEncoding)) {
    markStale(w, stale);
    return writeGunzipped(w, r, body);
  }
  w.Header().Set("Content-Length", std::to_string(body.size()));
  if (!contentEncoding.empty()) w.Header().Set("Content-Encoding", contentEncoding);
  markStale(w, stale);
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(body);
}

void Proxy::ProxyCached(net::ResponseWriter& w, net::Request& r, std::string_view url, std::string_view ecosystem,
                        std::string_view key, std::string_view accept) {
  proxyCachedWithEncoding(w, r, url, ecosystem, key, "identity", accept);
}

void Proxy::proxyCachedWithEncoding(net::ResponseWriter& w, net::Request& r, std::string_view url,
                                    std::string_view ecosystem, std::string_view key,
                                    std::string_view acceptEncoding, std::string_view accept) {
  if (!CacheMetadata) {
    proxyMetadataStream(w, r, url, acceptEncoding, accept);
    return;
  }
  if (serveStoredMetadata(w, r, ecosystem, key, false)) return;
  auto res = fetchOrCacheMetadata(r.Context(), ecosystem, key, url, acceptEncoding, nullptr, accept);
  if (!res) {
    writeMetadataFetchError(w, res.error());
    return;
  }
  writeMetadataCachedResponseWithEncoding(w, r, ecosystem, key, res->bytes(), res->contentType,
                                          res->contentEncoding);
}

void Proxy::writeMetadataFetchError(net::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, errUpstreamNotFound)) {
    net::Error(w, "not found", 404);
    return;
  }
  if (writeUpstreamHeld(w, err)) return;
  log().Error("metadata fetch failed", {{"error", err}});
  net::Error(w, "failed to fetch from upstream", 502);
}

void Proxy::writeMetadataCachedResponseWithEncoding(net::ResponseWriter& w, const net::Request& r,
                                                    std::string_view ecosystem, std::string_view key,
                                                    std::string_view body, std::string_view contentType,
                                                    std::string_view contentEncoding) {
  auto [v, stale] = lookupCachedMeta(ecosystem, key);
  writeMetadataBody(w, r, v.etag, v.lastModified, stale, body, contentType, contentEncoding);
}

void Proxy::proxyMetadataStream(net::ResponseWriter& w, net::Request& r, std::string_view url,
                                std::string_view acceptEncoding, std::string_view accept) {
  // A client that takes no gzip is not handed what it cannot read.
  if (mustGunzipFor(r, acceptEncoding)) acceptEncoding = "identity";
  auto setHeaders = [&](net::Header& h) {
    h.Set("Accept", accept.empty() ? std::string_view("application/json") : accept);
    if (!acceptEncoding.empty()) h.Set("Accept-Encoding", acceptEncoding);
    // Upstream may answer the client's own conditions with a 304 itself.
    for (std::string_view name : {"If-Modified-Since", "If-None-Match"}) {
      if (auto v = r.Header.Get(name); !v.empty()) h.Set(name, v);
    }
  };
  relayUpstream(w, r, url, setHeaders, "failed to fetch from upstream", false, copyMetadataRelayHeaders);
}

}  // namespace tarnwick::handler
