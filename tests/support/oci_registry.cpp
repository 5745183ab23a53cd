#include "support/oci_registry.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/url.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace testsupport {

namespace net = tarnwick::net;
namespace base = tarnwick::base;

namespace {

// The one token /token hands out, and the one Authorization value serve accepts when requireToken
// is set.
constexpr std::string_view kToken = "pull-token-1";

// detail is spliced in as raw JSON text, so the default yields "detail":null and SetErrorDetail's
// object appears as given; code and message go inside quotes unescaped, so callers pass text that
// needs no JSON escaping.
void ociError(net::ResponseWriter& w, int status, std::string_view code, std::string_view message,
              std::string_view detail = "null") {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(fmt::format("{{\"errors\":[{{\"code\":\"{}\",\"message\":\"{}\",\"detail\":{}}}]}}\n", code,
                            message, detail));
}

bool accepts(std::string_view accept, std::string_view type) {
  if (accept.empty()) return type == "application/vnd.docker.distribution.manifest.v2+json";
  return accept.find(type) != std::string_view::npos || accept.find("*/*") != std::string_view::npos;
}

}  // namespace

// Content address for blobs and manifests alike; identical bytes always give the same key.
std::string ociDigest(std::string_view bytes) { return "sha256:" + base::SHA256Hex(bytes); }

OCIRegistry::OCIRegistry(Options opts) : opts_(opts) {
  api_.Route("GET", "/*", [this](net::ResponseWriter& w, net::Request& r) { serve(w, r); });
  // The blob host serves content by digest only, as a CDN behind a
  // registry does; it needs no token.
  blobs_.Route("GET", "/*", [this](net::ResponseWriter& w, net::Request& r) {
    // The last path segment is the digest, so any prefix is ignored: "/blobs/sha256:ab" gives
    // "sha256:ab".
    std::string digest = r.Path.substr(r.Path.rfind('/') + 1);
    std::string bytes;
    {
      // The bytes are copied out under the lock so the write below runs unlocked; a PutRawBlob
      // during the answer does not change it.
      std::lock_guard lk(mu_);
      auto it = blobBytes_.find(digest);
      if (it == blobBytes_.end()) return ociError(w, 404, "BLOB_UNKNOWN", "blob unknown to registry");
      bytes = it->second;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    // Length of the full blob, also sent to HEAD, which gets no body.
    w.Header().Set("Content-Length", std::to_string(bytes.size()));
    w.WriteHeader(200);
    if (r.Method != "HEAD") (void)w.Write(bytes);
  });
}

OCIRegistry::~OCIRegistry() = default;

// repo is ignored: blobs live in one store keyed by digest, so a blob put for one repo is served
// under any repo name.
std::string OCIRegistry::PutBlob(const std::string& repo, const std::string& bytes) {
  (void)repo;
  std::string d = ociDigest(bytes);
  std::lock_guard lk(mu_);
  blobBytes_[d] = bytes;
  return d;
}

std::string OCIRegistry::PutManifest(const std::string& repo, const std::string& tag, const std::string& mediaType,
                                     const std::string& body) {
  std::string d = ociDigest(body);
  std::lock_guard lk(mu_);
  // A tagged manifest is stored twice in the repo's map, under its digest and under the tag, each
  // copy holding the digest, so serveManifest resolves either reference with one lookup.
  // Re-tagging replaces the tag entry; the old digest entry stays reachable.
  repo_[repo][d] = {mediaType, body, d};
  if (!tag.empty()) repo_[repo][tag] = {mediaType, body, d};
  return d;
}

std::string OCIRegistry::PutImage(const std::string& repo, const std::string& tag, const std::string& layer) {
  // Fixed config bytes, so every image shares one config blob digest.
  const std::string config = "{\"architecture\":\"amd64\",\"os\":\"linux\",\"rootfs\":{\"type\":\"layers\"}}";
  const std::string cd = PutBlob(repo, config), ld = PutBlob(repo, layer);
  // The sizes are byte counts of exactly the stored blobs, so size and digest checks against
  // fetched bytes agree.
  const std::string body = fmt::format(
      "{{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\","
      "\"config\":{{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"{}\",\"size\":{}}},"
      "\"layers\":[{{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar\",\"digest\":\"{}\",\"size\":{}}}]}}",
      cd, config.size(), ld, layer.size());
  return PutManifest(repo, tag, "application/vnd.oci.image.manifest.v1+json", body);
}

// Unlike PutBlob the key is taken as given, so tests can serve bytes whose SHA-256 differs from
// the digest they are fetched by.
void OCIRegistry::PutRawBlob(const std::string& digest, const std::string& bytes) {
  std::lock_guard lk(mu_);
  blobBytes_[digest] = bytes;
}

void OCIRegistry::SetTags(const std::string& repo, std::vector<std::string> tags) {
  std::lock_guard lk(mu_);
  // Tag lists are kept apart from manifests: tags given to PutManifest do not appear here, and a
  // repo never given tags answers 404 on tags/list.
  tags_[repo] = std::move(tags);
}

void OCIRegistry::SetReferrers(const std::string& digest, std::string body) {
  std::lock_guard lk(mu_);
  // body is the whole index answered for that subject digest; digests without one get an empty
  // index.
  referrers_[digest] = std::move(body);
}

void OCIRegistry::CorruptManifest(const std::string& digest, std::string body) {
  std::lock_guard lk(mu_);
  corrupt_[digest] = std::move(body);
}

void OCIRegistry::FailWith(int status, std::string retryAfter) {
  std::lock_guard lk(mu_);
  // Read by serve on each later request, and read again by held manifest requests after their
  // wait.
  failStatus_ = status;
  retryAfter_ = std::move(retryAfter);
}

std::vector<std::string> OCIRegistry::Seen() const {
  std::lock_guard lk(mu_);
  // A copy, so callers can inspect it while requests keep appending.
  return seen_;
}

int OCIRegistry::Count(std::string_view method, std::string_view pathPart) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& s : seen_) {
    // Method matches as the prefix "METHOD " and pathPart as a substring anywhere. Count("GET",
    // "/manifests/") counts manifest GETs by tag and digest, including ones answered 401 or
    // failed, since recording comes before both checks.
    if (s.starts_with(std::string(method) + " ") && s.find(pathPart) != std::string::npos) ++n;
  }
  return n;
}

void OCIRegistry::ClearSeen() {
  std::lock_guard lk(mu_);
  seen_.clear();
}

// Order matters: /token is answered first and is neither recorded nor failed; then the request is
// recorded, then the token is checked, then injected failures apply, so a missing token's 401 wins
// over FailWith.
void OCIRegistry::serve(net::ResponseWriter& w, net::Request& r) {
  w.Header().Set("Docker-Distribution-Api-Version", "registry/2.0");
  if (r.Path == "/token") {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(fmt::format("{{\"token\":\"{}\",\"expires_in\":300}}", kToken));
    return;
  }
  int fail = 0;
  std::string retryAfter;
  {
    // Failure settings are copied in the same critical section that records the request, so each
    // request sees one consistent status and Retry-After pair.
    std::lock_guard lk(mu_);
    seen_.push_back(r.Method + " " + r.RequestURI);
    fail = failStatus_;
    retryAfter = retryAfter_;
  }
  // The challenge's realm points at this host's /token, so a client that follows it gets kToken
  // and can retry.
  if (opts_.requireToken && r.Header.Get("Authorization") != "Bearer " + std::string(kToken)) {
    w.Header().Set("WWW-Authenticate",
                   fmt::format("Bearer realm=\"{}/token\",service=\"fake-registry\",scope=\"repository:x:pull\"",
                               api_.URL()));
    return ociError(w, 401, "UNAUTHORIZED", "authentication required");
  }
  if (fail != 0) {
    if (!retryAfter.empty()) w.Header().Set("Retry-After", retryAfter);
    w.Header().Set("Set-Cookie", "session=1");
    // FailWith(401) answers a challenge without scope even to a request carrying the right token.
    if (fail == 401) {
      w.Header().Set("WWW-Authenticate", fmt::format("Bearer realm=\"{}/token\",service=\"fake-registry\"", api_.URL()));
      return ociError(w, 401, "UNAUTHORIZED", "authentication required");
    }
    // Any status but 429 gets the UNAVAILABLE code: FailWith(503, "2") answers 503 with
    // Retry-After: 2.
    return ociError(w, fail, fail == 429 ? "TOOMANYREQUESTS" : "UNAVAILABLE", "registry unavailable");
  }
  std::string_view path = r.Path;
  if (path == "/v2/" || path == "/v2") {
    w.WriteHeader(200);
    return;
  }
  if (!path.starts_with("/v2/")) return net::NotFound(w, r);
  // Drops the four characters of "/v2/", leaving "<repo>/<kind>/<ref>".
  path.remove_prefix(4);
  for (std::string_view sep : {"/manifests/", "/blobs/", "/referrers/"}) {
    // rfind takes the last separator, so repository names with slashes stay whole:
    // "library/app/manifests/latest" gives repo "library/app", ref "latest".
    size_t at = path.rfind(sep);
    if (at == std::string_view::npos) continue;
    const std::string repo(path.substr(0, at)), ref(path.substr(at + sep.size()));
    if (sep == "/manifests/") return serveManifest(w, r, repo, ref);
    if (sep == "/blobs/") {
      bool known;
      std::function<void(const std::string&)> onBlob;
      {
        std::lock_guard lk(mu_);
        known = blobBytes_.contains(ref);
        onBlob = onBlob_;
      }
      // Called outside the lock so the callback may call back into the registry without deadlock;
      // it runs for unknown blobs too, before their 404.
      if (onBlob) onBlob(ref);
      if (!known) return ociError(w, 404, "BLOB_UNKNOWN", "blob unknown to registry");
      w.Header().Set("Docker-Content-Digest", ref);
      // Redirects to the blob host, whose handler reads only the last segment and checks no token.
      w.Header().Set("Location", blobs_.URL() + "/blobs/" + ref);
      w.WriteHeader(307);
      return;
    }
    // Only "/referrers/" reaches here; an unknown subject gets an empty OCI index instead of a
    // 404.
    std::string body;
    {
      std::lock_guard lk(mu_);
      auto it = referrers_.find(ref);
      body = it == referrers_.end()
                 ? "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"manifests\":[]}"
                 : it->second;
    }
    w.Header().Set("Content-Type", "application/vnd.oci.image.index.v1+json");
    w.WriteHeader(200);
    (void)w.Write(body);
    return;
  }
  // 10 is the length of "/tags/list": "a/b/tags/list" gives repo "a/b".
  if (path.ends_with("/tags/list")) return serveTags(w, r, std::string(path.substr(0, path.size() - 10)));
  ociError(w, 404, "NAME_UNKNOWN", "repository name not known to registry");
}

void OCIRegistry::serveManifest(net::ResponseWriter& w, net::Request& r, const std::string& repo,
                                const std::string& ref) {
  const bool head = r.Method == "HEAD";
  // A non-null hold makes the handler count itself and wait on the event with the request's
  // context; the wait's result is ignored, so the request goes on to be answered either way.
  if (base::Event* hold = head ? holdHeads_.load() : holdGets_.load()) {
    (head ? heldHeads_ : heldGets_)++;
    (void)hold->Wait(r.Context());
    // A registry that fell over while the request was held answers as it now is.
    int fail = 0;
    {
      std::lock_guard lk(mu_);
      fail = failStatus_;
    }
    // Only a non-401 failure set during the hold is answered here; the 401 failure and the token
    // check are not applied again.
    if (fail != 0 && fail != 401) {
      return ociError(w, fail, fail == 429 ? "TOOMANYREQUESTS" : "UNAVAILABLE", "registry unavailable");
    }
  }
  manifest m;
  std::string body;
  {
    std::lock_guard lk(mu_);
    auto rp = repo_.find(repo);
    if (rp == repo_.end()) {
      // errorDetail_ goes into the lookup misses only, not into the Accept mismatch below.
      return ociError(w, 404, "NAME_UNKNOWN", "repository name not known to registry", errorDetail_);
    }
    auto it = rp->second.find(ref);
    if (it == rp->second.end()) return ociError(w, 404, "MANIFEST_UNKNOWN", "manifest unknown", errorDetail_);
    m = it->second;
    // Only pulls by digest get the corrupt bytes, as from a broken mirror
    // of the content store; the tag still answers the true manifest.
    auto c = corrupt_.find(m.digest);
    // Stored body unless a corrupt entry exists and ref is the digest itself. The digest header
    // and ETag below still carry m.digest, so only hashing the body shows the mismatch.
    body = c == corrupt_.end() || ref != m.digest ? m.body : c->second;
  }
  // Checked after lookup, so a wrong Accept on an existing manifest gets MANIFEST_UNKNOWN just as
  // a missing one does.
  if (!accepts(r.Header.Get("Accept"), m.mediaType)) {
    return ociError(w, 404, "MANIFEST_UNKNOWN", "manifest unknown");
  }
  // The quoted digest, so tag and digest pulls of one manifest share an ETag.
  const std::string etag = "\"" + m.digest + "\"";
  w.Header().Set("Content-Type", m.mediaType);
  // SetHeadDigest(false) drops the header from HEAD answers only; GETs always carry it.
  if (r.Method != "HEAD" || headDigest_) w.Header().Set("Docker-Content-Digest", m.digest);
  w.Header().Set("ETag", etag);
  // A matching If-None-Match gets 304 with these headers and no length or body.
  if (r.Header.Get("If-None-Match") == etag) return w.WriteHeader(304);
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(body);
}

// Pages the list in its stored order: last skips every leading tag that sorts at or before it,
// then n tags are taken; without n the page runs to the end.
void OCIRegistry::serveTags(net::ResponseWriter& w, net::Request& r, const std::string& repo) {
  std::vector<std::string> tags;
  {
    std::lock_guard lk(mu_);
    auto it = tags_.find(repo);
    if (it == tags_.end()) return ociError(w, 404, "NAME_UNKNOWN", "repository name not known to registry");
    tags = it->second;
  }
  auto q = base::ParseQuery(r.RawQuery).values;
  const std::string last = q.Get("last");
  size_t n = tags.size();
  if (auto ns = q.Get("n"); !ns.empty()) n = std::stoul(ns);
  size_t start = 0;
  if (!last.empty()) {
    while (start < tags.size() && tags[start] <= last) ++start;
  }
  std::string body = "{\"name\":\"" + repo + "\",\"tags\":[";
  size_t end = std::min(tags.size(), start + n);
  for (size_t i = start; i < end; ++i) {
    if (i > start) body += ",";
    body += "\"" + tags[i] + "\"";
  }
  body += "]}";
  // Link appears only while tags remain, carrying this page's last tag and the same n: five tags
  // with n=2 answer tags 0 and 1 and a Link with last set to tag 1.
  if (end < tags.size()) {
    w.Header().Set("Link", fmt::format("</v2/{}/tags/list?last={}&n={}>; rel=\"next\"", repo,
                                       base::QueryEscape(tags[end - 1]), n));
  }
  // The first 16 hex digits of the body's hash, so the ETag changes with the page contents and the
  // repo name.
  const std::string etag = "\"" + base::SHA256Hex(body).substr(0, 16) + "\"";
  w.Header().Set("ETag", etag);
  if (r.Header.Get("If-None-Match") == etag) return w.WriteHeader(304);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace testsupport
