// Metadata replies: documents passed through unchanged are served from a
// fresh stored copy, or looked up through the cache and written with the
// stored validators (304 when the client already holds them); with caching
// off they are relayed as upstream sends them.
#include "base/text.h"
#include "base/time.h"
#include "core/package_routes.h"
#include "core/proxy.h"
#include "core/request_paths.h"
#include "core/upstream_held.h"
#include "net/client.h"

namespace tarnwick::handler {
namespace {

constexpr std::string_view kStaleWarning = "110 - \"Response is Stale\"";

}  // namespace

void markStale(net::ResponseWriter& w, bool stale) {
  if (stale) w.Header().Set("Warning", kStaleWarning);
}

// Sets the validators on the reply and answers 304 when If-None-Match matches etag or
// If-Modified-Since is not before lastModified. Returns true when a 304 was written, so the caller
// sends no body.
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
      // Equal times count as unmodified: lastModified 10:00 with If-Modified-Since 10:00 gives
      // 304. A date that does not parse is ignored.
      if (auto since = base::ParseHTTPDate(ims); since && !(lastModified > *since)) {
        w.WriteHeader(304);
        return true;
      }
    }
  }
  return false;
}

void writeMetadataBody(net::ResponseWriter& w, const net::Request& r, std::string_view etag,
                       base::Time lastModified, bool stale, std::string_view body, std::string_view contentType,
                       std::string_view contentEncoding) {
  // A 304 still carries ETag and Last-Modified, set before the status, and gets nothing else.
  if (writeMetadataValidators(w, r, etag, lastModified)) return;
  w.Header().Set("Content-Type", contentType);
  w.Header().Set("Content-Length", std::to_string(body.size()));
  if (!contentEncoding.empty()) w.Header().Set("Content-Encoding", contentEncoding);
  markStale(w, stale);
  w.WriteHeader(200);
  // HEAD gets the same headers, including the body's Content-Length, but no body.
  if (r.Method != "HEAD") (void)w.Write(body);
}

void Proxy::ProxyCached(net::ResponseWriter& w, net::Request& r, std::string_view url, std::string_view ecosystem,
                        std::string_view key, std::string_view accept) {
  proxyCachedWithEncoding(w, r, url, ecosystem, key, "identity", accept);
}

void Proxy::proxyCachedWithEncoding(net::ResponseWriter& w, net::Request& r, std::string_view url,
                                    std::string_view ecosystem, std::string_view key,
                                    std::string_view acceptEncoding, std::string_view accept) {
  // With caching off nothing is stored or looked up; the request goes straight through to
  // upstream.
  if (!CacheMetadata) {
    proxyMetadataStream(w, r, url, acceptEncoding, accept);
    return;
  }
  // A stored copy that serveStoredMetadata accepts answers the request with no upstream fetch.
  if (serveStoredMetadata(w, r, ecosystem, key, false)) return;
  auto res = fetchOrCacheMetadata(r.Context(), ecosystem, key, url, acceptEncoding, nullptr, accept);
  if (!res) {
    writeMetadataFetchError(w, res.error());
    return;
  }
  // Validators and staleness come from the cached record for ecosystem and key, not from the fetch
  // result.
  writeMetadataCachedResponseWithEncoding(w, r, ecosystem, key, res->bytes(), res->contentType,
                                          res->contentEncoding);
}

void Proxy::writeMetadataFetchError(net::ResponseWriter& w, const base::Error& err) {
  // An upstream 404 becomes a 404, and a held upstream is answered by writeUpstreamHeld; any other
  // error is logged and answered 502.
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
  // Only absolute http or https URLs are sent; anything else is refused with 500 before a request
  // is built.
  if (!base::HasPrefix(url, "http://") && !base::HasPrefix(url, "https://")) {
    net::Error(w, "failed to create request", 500);
    return;
  }
  net::ClientRequest req = net::NewClientRequest(r.Context(), r.Method, url);
  // application/json when the caller named no Accept type.
  req.Header.Set("Accept", accept.empty() ? std::string_view("application/json") : accept);
  if (!acceptEncoding.empty()) req.Header.Set("Accept-Encoding", acceptEncoding);
  // Upstream may answer the client's own conditions with a 304 itself.
  for (std::string_view name : {"If-Modified-Since", "If-None-Match"}) {
    if (auto v = r.Header.Get(name); !v.empty()) req.Header.Set(name, v);
  }
  // Without HTTPClient, a default-constructed client makes the request.
  const net::Client& client = HTTPClient ? *HTTPClient : net::Client{};
  auto resp = client.Do(req);
  if (!resp) {
    if (writeUpstreamHeld(w, resp.error())) return;
    net::Error(w, "failed to fetch from upstream", 502);
    return;
  }
  // Closes the upstream body on every return below, including after a failed relay.
  struct closer {
    net::Response& r;
    ~closer() { (void)r.Body->Close(); }
  } closeBody{*resp};

  // Only what describes the document itself is passed on.
  for (std::string_view name : {"Content-Type", "Content-Length", "Content-Encoding", "Last-Modified", "ETag"}) {
    if (auto v = resp->Header.Get(name); !v.empty()) w.Header().Set(name, v);
  }
  const int status = resp->StatusCode;
  // 1xx, 204, 205 and 304 replies carry no body, nor does any reply to HEAD; a 304, for example,
  // writes headers only.
  const bool hasBody = r.Method != "HEAD" && status >= 200 && status != 204 && status != 205 && status != 304;
  // Statuses that must not carry Content-Length lose the copied one, and 205 is forced to zero.
  if (status < 200 || status == 204) w.Header().Del("Content-Length");
  if (status == 205) w.Header().Set("Content-Length", "0");
  w.WriteHeader(status);
  if (!hasBody) return;
  auto lease = base::CopyBuffers().Get();
  auto n = base::CopyBuffer(w, *resp->Body, lease.span());
  // A short copy against a known upstream length also counts as failure: 1000 expected and 600
  // copied logs bytes 600 and aborts.
  if (!n || (resp->ContentLength >= 0 && *n != resp->ContentLength)) {
    log().Warn("upstream response relay failed",
               {{"url", url}, {"status", status}, {"bytes", n ? *n : int64_t(-1)},
                {"error", n ? base::ErrUnexpectedEOF : n.error()}});
    // Status and headers are already sent, so the reply can only be cut off, not replaced by an
    // error.
    w.Abort();
  }
}

}  // namespace tarnwick::handler
