// The /v2 dispatcher, the blob route and the OCI error document. Pulls
// only: upload and catalog paths fall through to the plain "not found".
#include <re2/re2.h>

#include "base/text.h"
#include "config/retention.h"
#include "core/artifacts/serve.h"
#include "core/integrity/integrity_checks.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "handlers/oci/handler.h"
#include "identity/purl/ecosystem.h"
#include "identity/purl/purl.h"

namespace tarnwick::handler {
namespace {

// Runs during static initialization, so the "oci" retention spec is in the default registry before
// any request arrives. Its canonical-package function is ociRetentionKey. The bool exists only to
// force the call.
[[maybe_unused]] const bool registered = [] {
  retention::DefaultRegistry().MustRegister(
      retention::Spec{.Key = "oci", .ExtraDBEcosystems = {}, .CanonicalPackage = ociRetentionKey});
  return true;
}();

// Name capture is greedy, so the last "/blobs/" splits the path: "lib/alpine/blobs/sha256:ab12"
// gives name "lib/alpine" and digest "sha256:ab12". The digest must be lowercase hex of any
// length.
const RE2& blobPattern() {
  static const RE2 re("^(.+)/blobs/(sha256:[a-f0-9]+)$");
  return re;
}
// Captures everything before a trailing "/tags/list" as the repository name, which may itself
// contain slashes.
const RE2& tagsPattern() {
  static const RE2 re("^(.+)/tags/list$");
  return re;
}

// An empty value counts as absent, so a header with an empty value is never forwarded.
void setIfPresent(net::Header& dst, const net::Header& src, std::string_view name) {
  std::string_view v = src.Get(name);
  if (!v.empty()) dst.Set(name, v);
}

}  // namespace

// The reference is the last path segment and cannot contain a slash; the greedy name takes every
// slash before "/manifests/".
const RE2& manifestPathPattern() {
  static const RE2 re("^(.+)/manifests/([^/]+)$");
  return re;
}

// Any slash-free last segment matches here; handleReferrers then checks the digest against
// referrersDigest.
const RE2& referrersPathPattern() {
  static const RE2 re("^(.+)/referrers/([^/]+)$");
  return re;
}

// Code and message go through AppendJSONString, so quotes or control characters in a message
// cannot break the document. Content-Type is set before WriteHeader.
void ContainerHandler::containerError(net::ResponseWriter& w, int status, std::string_view code,
                                      std::string_view message) const {
  std::string doc = "{\"errors\":[{\"code\":";
  base::AppendJSONString(doc, code);
  doc += ",\"message\":";
  base::AppendJSONString(doc, message);
  doc += "}]}\n";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(doc);
}

// The handler captures the raw this pointer, so the ContainerHandler must outlive every use of the
// returned function.
net::Handler ContainerHandler::Routes() {
  return [this](net::ResponseWriter& w, net::Request& r) { serve(w, r); };
}

// Only one leading slash is stripped. A request path of "//" becomes "/" and still gets the 200
// base answer.
void ContainerHandler::serve(net::ResponseWriter& w, net::Request& r) {
  std::string_view path = r.Path;
  if (path.starts_with('/')) path.remove_prefix(1);
  // Set before any branch, so every answer carries this header, including 404s and errors.
  w.Header().Set("Docker-Distribution-Api-Version", "registry/2.0");
  if (path.empty() || path == "/") {
    w.WriteHeader(200);
    return;
  }
  const std::string digestParam = base::ParseQuery(r.RawQuery).values.Get("digest");
  // Blob paths are tested before manifests, tags and referrers. With no digest query the test
  // becomes ends_with("/blobs/"), so a path ending in "/blobs/" is sent here and then fails
  // blobPattern with a 400.
  if (path.ends_with("/blobs/" + digestParam) || path.find("/blobs/sha256:") != std::string_view::npos) {
    return handleBlobDownload(w, r, path);
  }
  // The patterns are anchored, so PartialMatch behaves as a full match.
  if (RE2::PartialMatch(path, manifestPathPattern())) return handleManifest(w, r, path);
  if (RE2::PartialMatch(path, tagsPattern())) return handleTagsList(w, r, path);
  if (RE2::PartialMatch(path, referrersPathPattern())) return handleReferrers(w, r, path);
  // Plain text, not the OCI error document.
  net::Error(w, "not found", 404);
}

void ContainerHandler::handleBlobDownload(net::ResponseWriter& w, net::Request& r, std::string_view path) {
  if (r.Method != "GET" && r.Method != "HEAD") return net::Error(w, "method not allowed", 405);
  std::string name, digest;
  // An empty name or digest is also refused, whatever the pattern allowed.
  if (!RE2::FullMatch(path, blobPattern(), &name, &digest) || name.empty() || digest.empty()) {
    return containerError(w, 400, "BLOB_UNKNOWN", "invalid blob path");
  }
  // Control bytes or traversal in the name could reach the upstream URL,
  // the logs and the cache identity: refused before anything is fetched.
  if (!clientInputProblem(name).empty()) return containerError(w, 400, "NAME_INVALID", "invalid repository name");
  auto route = registryForRequest(r, name);
  if (!route) return containerError(w, 404, "NAME_UNKNOWN", "unknown upstream registry");
  log().Debug("container blob request", {{"name", route->upstreamName}, {"digest", digest}});

  // The requested digest is echoed, and a stored artifact with no media type is served as
  // application/octet-stream.
  auto serveHit = [&](CacheResult res) {
    w.Header().Set("Docker-Content-Digest", digest);
    if (res.Artifact.MediaType.empty()) res.Artifact.MediaType = "application/octet-stream";
    ServeArtifactRequest(w, &r, std::move(res));
  };
  // The digest fills both identity arguments. It is keyed under cacheName, which for a named
  // upstream reached through ns carries the "upstream/<n>/" prefix.
  auto cached = proxy_->GetCachedArtifact(r.Context(), "oci", route->cacheName, digest, digest);
  if (!cached) {
    if (base::Is(cached.error(), ErrVersionDenied)) return containerError(w, 403, "DENIED", cached.error().Message());
    if (writeUpstreamHeld(w, cached.error())) return;
    log().Error("failed to check blob cache", {{"error", cached.error()}});
    return containerError(w, 500, "INTERNAL_ERROR", "failed to check blob cache");
  }
  // A hit is served for HEAD as well as GET, without contacting upstream.
  if (*cached) return serveHit(std::move(**cached));
  // A HEAD miss is only proxied: nothing is fetched into or stored in the cache.
  if (r.Method == "HEAD") return proxyBlobHead(w, r, route->registryURL, route->upstreamName, digest);

  // The upstream URL uses upstreamName, not cacheName, so upstream never sees the "upstream/<n>/"
  // prefix.
  const std::string url =
      route->registryURL + "/v2/" + escapeUpstreamPath(route->upstreamName) + "/blobs/" + digest;
  auto res = proxy_->GetOrFetchArtifactFromURLWithDigest(r.Context(), "oci", route->cacheName, digest, digest, url,
                                                         digest);
  // Error mapping: unknown upstream blob gives 404 BLOB_UNKNOWN, scan or version denial gives 403
  // DENIED, a digest mismatch gives 502 DIGEST_INVALID, and everything else is either the held
  // answer or 502.
  if (!res) {
    const base::Error& err = res.error();
    if (base::Is(err, errUpstreamNotFound)) return containerError(w, 404, "BLOB_UNKNOWN", "blob unknown to registry");
    if (base::Is(err, ErrScanBlocked) || base::Is(err, ErrVersionDenied)) {
      return containerError(w, 403, "DENIED", err.Message());
    }
    if (base::Is(err, errDigestMismatch)) {
      log().Error("upstream blob failed digest verification", {{"error", err}});
      return containerError(w, 502, "DIGEST_INVALID", "blob digest verification failed");
    }
    if (writeUpstreamHeld(w, err)) return;
    log().Error("failed to fetch blob", {{"error", err}});
    return containerError(w, 502, "INTERNAL_ERROR", "failed to fetch blob");
  }
  serveHit(std::move(*res));
}

void ContainerHandler::proxyBlobHead(net::ResponseWriter& w, net::Request& r, const std::string& registryURL,
                                     const std::string& upstreamName, const std::string& digest) {
  const std::string url = registryURL + "/v2/" + escapeUpstreamPath(upstreamName) + "/blobs/" + digest;
  // The URL is checked here so a malformed registry URL becomes an OCI 500 rather than a failed
  // client request.
  if (!base::ParseURL(url)) return containerError(w, 500, "INTERNAL_ERROR", "failed to create request");
  net::ClientRequest req = net::NewClientRequest(r.Context(), "HEAD", url);
  net::Client fallback;
  // Without a proxy client, a default-constructed client living only for this call is used.
  const net::Client& client = proxy_->HTTPClient ? *proxy_->HTTPClient : fallback;
  auto resp = client.Do(req);
  if (!resp) {
    if (writeUpstreamHeld(w, resp.error())) return;
    return containerError(w, 502, "INTERNAL_ERROR", "failed to fetch from upstream");
  }
  // Captured before relaying so the header filter can tell a 2xx answer apart.
  const int status = resp->StatusCode;
  // Only what describes the blob passes: a HEAD miss stores nothing, so no
  // upstream cookie or caching header should reach the client either.
  proxy_->relayResponse(w, r, *resp, url, [&](net::Header& dst, const net::Header& src) {
    for (std::string_view h : {"Content-Type", "Content-Length", "Docker-Content-Digest", "ETag", "Last-Modified"}) {
      setIfPresent(dst, src, h);
    }
    // On 2xx only: if upstream omitted the digest header, the requested digest fills it.
    if (status >= 200 && status < 300 && dst.Get("Docker-Content-Digest").empty()) {
      dst.Set("Docker-Content-Digest", digest);
    }
  });
  (void)resp->Body->Close();
}

void ContainerHandler::handleTagsList(net::ResponseWriter& w, net::Request& r, std::string_view path) {
  // HEAD is refused here, unlike blobs.
  if (r.Method != "GET") return net::Error(w, "method not allowed", 405);
  std::string name;
  if (!RE2::FullMatch(path, tagsPattern(), &name) || name.empty()) {
    return containerError(w, 400, "NAME_UNKNOWN", "invalid repository name");
  }
  if (!clientInputProblem(name).empty()) return containerError(w, 400, "NAME_INVALID", "invalid repository name");
  auto route = registryForRequest(r, name);
  if (!route) return containerError(w, 404, "NAME_UNKNOWN", "unknown upstream registry");
  serveTagsList(w, r, route->registryURL, route->upstreamName);
}

// Builds the retention key of an OCI package URL, or nullopt when the repository is not a plain
// image name.
std::optional<std::string> ociRetentionKey(const purl::PURL& p) {
  const std::string repo = p.Namespace.empty() ? p.Name : p.Namespace + "/" + p.Name;
  // A tag (":") or digest ("@") means the name is not a bare repository.
  if (repo.find_first_of(":@") != std::string::npos) return std::nullopt;
  size_t segments = 0;
  std::string_view rest = repo;
  // Counts segments and refuses any empty one: "a//b", "/a" and "a/" all give nullopt, while
  // "lib/alpine" counts 2.
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty()) return std::nullopt;
    ++segments;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // "upstream/<n>" names a route, not an image.
  if ((repo == "upstream" || repo.starts_with("upstream/")) && segments <= 2) return std::nullopt;
  static const retention::CanonicalFunc canonical = retention::DefaultCanonical("oci");
  // Rebuilt with an empty namespace and the joined repo as its name, so "a" + "b" and "" + "a/b"
  // canonicalize alike.
  return canonical(purl::New(p.Type, "", repo, ""));
}

}  // namespace tarnwick::handler
