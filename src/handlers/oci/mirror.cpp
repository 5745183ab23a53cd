// Image mirroring: every manifest goes through the handler's own /v2
// dispatch with a writer that records instead of sending, every blob
// through the core's artifact fetch under the blob route's identity, so the
// cache ends up holding exactly what a client pull would have left. Tags
// are resolved against upstream directly, so a moved tag is noticed before
// its entry is replaced, and the tag's entry is written last, after
// everything it leads to is cached.
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "handlers/oci/handler.h"
#include "net/client.h"

namespace tarnwick::handler {
namespace {

// Used both when mirrorTag falls back to its cached entry because upstream is unavailable and when
// the /v2 dispatch answers with a Warning header; the placeholder takes the tag or the digest.
constexpr std::string_view kStaleManifest = "manifest {} served from stale cache, upstream unreachable";

// A response writer that records instead of sending.
class mirrorResponse final : public net::ResponseWriter {
 public:
  // mirrorManifest reads Docker-Content-Digest and Warning from this recorded header after serve
  // returns.
  net::Header& Header() override { return header_; }
  // Setting wrote_ here makes WroteHeader report true, as a writer that had sent the status line
  // would.
  void WriteHeader(int code) override {
    status_ = code;
    wrote_ = true;
  }
  // Each write is taken whole and reported as fully written with no error, so the dispatch never
  // sees a short or failed write.
  base::IOResult Write(std::string_view data) override {
    wrote_ = true;
    body_.append(data);
    return {data.size(), {}};
  }
  // Nothing is sent anywhere, so flushing and aborting have nothing to do.
  base::Status Flush() override { return base::Ok(); }
  void Abort() override {}
  bool WroteHeader() const override { return wrote_; }

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // The body for an error text: trimmed, and cut to 200 bytes with "...".
  std::string errorText() const {
    std::string_view t = base::TrimSpace(body_);
    // For example, a 250-byte trimmed body becomes its first 200 bytes followed by "...".
    if (t.size() > 200) return std::string(t.substr(0, 200)) + "...";
    return std::string(t);
  }

 private:
  net::Header header_;
  // A handler that writes a body without calling WriteHeader is read as status 200.
  int status_ = 200;
  bool wrote_ = false;
  std::string body_;
};

}  // namespace

// The state of one MirrorImage call.
class imageMirror {
 public:
  // The handler, context and platform list are held by reference and must outlive this object;
  // MirrorImage keeps all three alive for the whole call.
  imageMirror(ContainerHandler& h, const base::Context& ctx, normalizedImageRef ref, containerRoute route,
              const std::vector<Platform>& platforms)
      : h_(h), ctx_(ctx), ref_(std::move(ref)), route_(std::move(route)), platforms_(platforms) {}

  base::Result<std::string> mirrorTag(const std::string& tag);
  base::Result<std::string> mirrorManifest(const std::string& digest, int depth);

  // Accumulated by every mirrorTag, mirrorManifest and mirrorBlob call on this object; MirrorImage
  // moves it out, including when a reference fails.
  ImageResult result;

 private:
  manifestRequest tagRequest(const std::string& reference) const;
  std::shared_ptr<cachedContainerManifest> loadTag(const manifestRequest& mr);
  base::Result<cachedContainerManifest> resolveTag(const std::string& tag, const std::string& accept,
                                                   const cachedContainerManifest* cached);
  base::Result<net::Response> requestTag(std::string_view method, std::string_view reference,
                                         std::string_view accept);
  base::Status mirrorIndex(const std::string& digest, const ociManifest& index, int depth);
  bool wantsPlatform(const std::optional<ociPlatform>& p) const;
  base::Status mirrorBlobs(const ociManifest& m);
  base::Status mirrorBlob(const std::string& digest);
  void warn(std::string text) { result.Warnings.push_back(std::move(text)); }

  ContainerHandler& h_;
  const base::Context& ctx_;
  normalizedImageRef ref_;
  containerRoute route_;
  const std::vector<Platform>& platforms_;
  // Digests of manifests and blobs already walked in this call, shared by both kinds, so a layer
  // listed by several platform manifests is fetched once.
  std::set<std::string> handled_;
  // Counts index entries that carry a platform and matched the filter; mirrorManifest resets it at
  // depth 0 and checks it after the top index.
  int platformSelections_ = 0;
};

manifestRequest imageMirror::tagRequest(const std::string& reference) const {
  manifestRequest mr;
  mr.registryURL = route_.registryURL;
  mr.name = route_.upstreamName;
  mr.reference = reference;
  // The accept is the one derived from an empty request, so the entry is keyed as for a client
  // that sent no Accept header; cacheAccept is its normalized form.
  mr.accept = containerManifestAccept(net::Request{});
  mr.cacheAccept = normalizeContainerManifestAccept(mr.accept);
  mr.method = "GET";
  return mr;
}

// A null result means no entry is cached for this request.
std::shared_ptr<cachedContainerManifest> imageMirror::loadTag(const manifestRequest& mr) {
  return h_.loadContainerManifestForAccept(ctx_, mr).manifest;
}

// Order: read the cached tag entry, resolve the tag upstream, store the manifest by digest if new,
// mirror everything under it, and only then write the tag entry.
base::Result<std::string> imageMirror::mirrorTag(const std::string& tag) {
  manifestRequest mr = tagRequest(tag);
  const std::shared_ptr<cachedContainerManifest> cached = loadTag(mr);
  auto resolved = resolveTag(tag, mr.accept, cached.get());
  if (!resolved) {
    // The cached digest is used only when an entry exists and the error wraps
    // errImageUpstreamUnavailable; a 404, a cancelled context or a digest mismatch fails the tag
    // instead.
    if (cached && base::Is(resolved.error(), errImageUpstreamUnavailable)) {
      warn(fmt::format(kStaleManifest, tag));
      return mirrorManifest(cached->contentDigest, 0);
    }
    return base::Failf("manifest {}: {}", tag, resolved.error());
  }
  const std::string d = resolved->contentDigest;
  // An unchanged digest is neither stored again nor counted as fetched.
  if (!cached || cached->contentDigest != d) {
    ++result.Fetched;
    h_.storeContainerManifestForAccept(ctx_, mr, d, *resolved);
  }
  // A failure here returns before the tag entry is written, so the tag never leads to a partly
  // mirrored image.
  if (auto got = mirrorManifest(d, 0); !got) return got;
  // A client pull may have moved the tag to a newer digest meanwhile; its
  // entry wins over what this mirror resolved earlier.
  if (auto now = loadTag(mr); now && now->contentDigest != d &&
                              (!cached || now->contentDigest != cached->contentDigest)) {
    // The entry is kept only when it differs from both the resolved and the originally cached
    // digest. With cached A and resolved B, a current A still gets B written; a current C is kept
    // with this warning.
    warn(fmt::format("tag {} moved to {} while it was mirrored; kept that entry", tag, now->contentDigest));
    return d;
  }
  // Written even when the digest is unchanged, so the tag entry gets the fetchedAt set by
  // resolveTag.
  h_.storeContainerManifestForAccept(ctx_, mr, tag, *resolved);
  return d;
}

base::Result<cachedContainerManifest> imageMirror::resolveTag(const std::string& tag, const std::string& accept,
                                                              const cachedContainerManifest* cached) {
  // With a cached entry a HEAD is tried first; a matching Docker-Content-Digest reuses the cached
  // body with only fetchedAt refreshed, and anything else falls through to the full GET.
  if (cached) {
    auto head = requestTag("HEAD", tag, accept);
    // A failed HEAD ends resolution; the GET is not tried as a fallback.
    if (!head) return base::Fail(head.error());
    (void)head->Body->Close();
    if (head->Header.Get("Docker-Content-Digest") == cached->contentDigest) {
      cachedContainerManifest copy = *cached;
      copy.fetchedAt = h_.now();
      return copy;
    }
  }
  auto resp = requestTag("GET", tag, accept);
  if (!resp) return base::Fail(resp.error());
  // Closes the body on every return below, including read failure and digest mismatch.
  struct closer {
    net::Response& resp;
    ~closer() { (void)resp.Body->Close(); }
  } closeBody{*resp};
  auto body = h_.proxy_->ReadMetadataSized(*resp->Body, -1);
  if (!body) {
    // A cancelled context is reported as itself rather than as upstream unavailable, so mirrorTag
    // does not fall back to a stale entry for it.
    if (ctx_.IsDone()) return base::Fail(ctx_.Err());
    return base::Failf("{}: reading manifest: {}", errImageUpstreamUnavailable, body.error());
  }
  // The digest is always computed from the bytes; a declared digest is checked only when it is a
  // sha256 one, and an absent or other-algorithm header is accepted as is.
  const std::string digest = "sha256:" + base::SHA256Hex(*body);
  const std::string declared(resp->Header.Get("Docker-Content-Digest"));
  if (declared.starts_with("sha256:") && declared != digest) {
    return base::Failf("digest verification failed: upstream says {}, body is {}", declared, digest);
  }
  cachedContainerManifest m;
  m.contentType = std::string(resp->Header.Get("Content-Type"));
  m.contentDigest = digest;
  m.etag = std::string(resp->Header.Get("ETag"));
  m.size = static_cast<int64_t>(body->size());
  m.lastModified = parseHTTPTime(resp->Header.Get("Last-Modified"));
  m.fetchedAt = h_.now();
  m.body = std::move(*body);
  return m;
}

base::Result<net::Response> imageMirror::requestTag(std::string_view method, std::string_view reference,
                                                    std::string_view accept) {
  manifestRequest mr = tagRequest(std::string(reference));
  mr.accept = std::string(accept);
  // Failures of the request itself, outside cancellation, wrap errImageUpstreamUnavailable, which
  // allows the stale-cache fallback in mirrorTag.
  auto resp = h_.requestManifest(ctx_, method, reference, "", mr);
  if (!resp) {
    if (ctx_.IsDone()) return base::Fail(ctx_.Err());
    return base::Failf("{}: {}", errImageUpstreamUnavailable, resp.error());
  }
  const int status = resp->StatusCode;
  // Only a 200 response is returned, with its body still open for the caller to read and close.
  if (status == 200) return resp;
  (void)resp->Body->Close();
  // For example 503 gives "upstream unavailable: status 503" and can fall back to cache; 404 gives
  // "upstream status 404" and cannot.
  if (status == 429 || status >= 500) return base::Failf("{}: status {}", errImageUpstreamUnavailable, status);
  return base::Failf("upstream status {}", status);
}

base::Result<std::string> imageMirror::mirrorManifest(const std::string& digest, int depth) {
  manifestRequest mr = tagRequest(digest);
  // The cache lookup taken before serve lets the Fetched count tell whether the dispatch added or
  // changed the entry for this digest.
  mr.accept = mr.cacheAccept;
  const std::shared_ptr<cachedContainerManifest> cached = loadTag(mr);

  net::Request r;
  r.Method = "GET";
  r.Path = "/" + ref_.name + "/manifests/" + digest;
  r.RawPath = r.Path;
  // The same ns query MirrorImage probed with, so the dispatch picks the same upstream route.
  if (!ref_.registry.empty()) r.RawQuery = "ns=" + base::QueryEscape(ref_.registry);
  r.RequestURI = r.RawQuery.empty() ? r.Path : r.Path + "?" + r.RawQuery;
  // Carries cancellation of the mirror into the dispatch.
  r.SetContext(ctx_);
  mirrorResponse w;
  h_.serve(w, r);
  if (w.status() != 200) return base::Failf("manifest {}: status {}: {}", digest, w.status(), w.errorText());
  if (!w.Header().Get("Warning").empty()) warn(fmt::format(kStaleManifest, digest));

  const std::string declared(w.Header().Get("Docker-Content-Digest"));
  // A declared digest is trusted only when it is a well-formed sha256 one; otherwise the recorded
  // body is hashed.
  const std::string d = isImageDigest(declared) ? declared : "sha256:" + base::SHA256Hex(w.body());
  if (!cached || cached->contentDigest != d) ++result.Fetched;
  // Counting happens before this check, but the walk does not: a manifest reached again returns
  // its digest without decoding or descending again.
  if (!handled_.insert(d).second) return d;

  auto m = decodeOCIManifest(w.body());
  if (!m) return base::Failf("manifest {}: {}", digest, m.error());
  if (m->SchemaVersion == 1) return base::Failf("manifest {}: schema 1 manifests are not supported", digest);
  // An absent manifests member means an image manifest, whose blobs are mirrored; a present one,
  // even empty, means an index.
  if (!m->Manifests) {
    if (auto st = mirrorBlobs(*m); !st) return base::Fail(st.error());
    return d;
  }
  // Nested indexes at depth 1 add to the same count as their top index, so the check below covers
  // the whole tree.
  if (depth == 0) platformSelections_ = 0;
  if (auto st = mirrorIndex(digest, *m, depth); !st) return base::Fail(st.error());
  // Entries without a platform are mirrored but not counted, so with a filter such as linux/s390x
  // an index holding only amd64, arm64 or platformless entries fails here.
  if (depth == 0 && !platforms_.empty() && platformSelections_ == 0) {
    return base::Failf("index {}: no manifest for the requested platforms", digest);
  }
  return d;
}

base::Status imageMirror::mirrorIndex(const std::string& digest, const ociManifest& index, int depth) {
  constexpr int kMaxDepth = 2;
  // The top index is depth 0 and may list an index at depth 1; an index reached at depth 2 fails.
  if (depth >= kMaxDepth) return base::Failf("index {}: nested deeper than {} levels", digest, kMaxDepth);
  std::vector<const ociDescriptor*> selected, attestations;
  std::set<std::string> selectedDigests;
  for (const ociDescriptor& e : *index.Manifests) {
    // Every entry's digest is checked before any is mirrored, including entries the filter would
    // skip.
    if (!isImageDigest(e.Digest)) return base::Failf("index {}: invalid digest {}", digest, base::Quote(e.Digest));
    auto type = e.Annotations.find("vnd.docker.reference.type");
    // Attestations are held back until all platform entries are seen, because they are kept or
    // dropped by the digest of the manifest they describe.
    if (type != e.Annotations.end() && type->second == "attestation-manifest") {
      attestations.push_back(&e);
      continue;
    }
    if (!wantsPlatform(e.Platform)) continue;
    selected.push_back(&e);
    selectedDigests.insert(e.Digest);
    if (e.Platform) ++platformSelections_;
  }
  for (const ociDescriptor* a : attestations) {
    auto subject = a->Annotations.find("vnd.docker.reference.digest");
    // With no filter every attestation is kept; with one, only those whose subject digest was
    // selected, and an attestation without a subject annotation is dropped.
    if (platforms_.empty() || (subject != a->Annotations.end() && selectedDigests.contains(subject->second))) {
      selected.push_back(a);
    }
  }
  // Platform entries come first in index order, then attestations; the first failure stops the
  // rest.
  for (const ociDescriptor* e : selected) {
    if (auto got = mirrorManifest(e->Digest, depth + 1); !got) return base::Fail(got.error());
  }
  return base::Ok();
}

bool imageMirror::wantsPlatform(const std::optional<ociPlatform>& p) const {
  // With no filter, or an entry that names no platform, the entry is wanted.
  if (platforms_.empty() || !p) return true;
  // An arm64 entry without a variant is a v8 one.
  // Both arms are views, so the view names the platform's own string or the
  // literal, never a temporary copy made for the conditional.
  const std::string_view variant =
      p->Variant.empty() && p->Architecture == "arm64" ? std::string_view("v8") : std::string_view(p->Variant);
  // A requested platform matches when each non-empty field is equal. For example, linux/arm64/v8
  // matches an arm64 entry with no variant, and linux/arm64 matches any arm64 variant.
  return std::any_of(platforms_.begin(), platforms_.end(), [&](const Platform& want) {
    return (want.OS.empty() || want.OS == p->OS) &&
           (want.Architecture.empty() || want.Architecture == p->Architecture) &&
           (want.Variant.empty() || want.Variant == variant);
  });
}

base::Status imageMirror::mirrorBlobs(const ociManifest& m) {
  std::vector<const ociDescriptor*> blobs;
  // The config is mirrored before the layers, and layers in manifest order.
  if (m.Config) blobs.push_back(&*m.Config);
  for (const ociDescriptor& l : m.Layers) blobs.push_back(&l);
  for (const ociDescriptor* b : blobs) {
    // Blobs carrying URLs or a non-distributable or foreign media type are skipped with a warning
    // and not marked handled.
    if (!b->URLs.empty() || b->MediaType.find("nondistributable") != std::string::npos ||
        b->MediaType.find("foreign") != std::string::npos) {
      warn(fmt::format("skipped non-distributable layer {}", b->Digest));
      continue;
    }
    if (!isImageDigest(b->Digest)) return base::Failf("invalid blob digest {}", base::Quote(b->Digest));
    // A blob already walked through another manifest in this call is skipped.
    if (!handled_.insert(b->Digest).second) continue;
    if (auto st = mirrorBlob(b->Digest); !st) return st;
  }
  return base::Ok();
}

base::Status imageMirror::mirrorBlob(const std::string& digest) {
  Proxy& p = *h_.proxy_;
  // Looked up by digest under the route's cache name; a blob already cached is neither fetched nor
  // counted.
  auto has = p.HasCachedArtifact(ctx_, "oci", route_.cacheName, digest, digest);
  if (!has) return base::Failf("blob {}: {}", digest, has.error());
  if (*has) return base::Ok();
  const std::string url =
      route_.registryURL + "/v2/" + escapeUpstreamPath(route_.upstreamName) + "/blobs/" + digest;
  // The fetch is checked against the digest; the returned reader is closed unread because only the
  // cache entry is wanted.
  auto res = p.GetOrFetchArtifactFromURLWithDigest(ctx_, "oci", route_.cacheName, digest, digest, url, digest);
  if (!res) return base::Failf("blob {}: {}", digest, res.error());
  if (res->Reader) (void)res->Reader->Close();
  ++result.Fetched;
  result.Bytes += res->Artifact.Size;
  return base::Ok();
}

std::pair<ImageResult, base::Error> ContainerHandler::MirrorImage(const base::Context& ctx, const ImageRef& ref,
                                                                  const std::vector<Platform>& platforms) {
  // Normalization runs before routing, so Docker Hub names and the library/ prefix are settled
  // when the route is chosen.
  auto norm = normalizeImageRef(ref.Registry, ref.Name, ref.References, registryURL_);
  if (!norm) return {ImageResult{}, norm.error()};
  net::Request probe;
  // The probe carries the same ns query that mirrorManifest later sends, so the route found here
  // is the one the dispatch uses.
  if (!norm->registry.empty()) probe.RawQuery = "ns=" + base::QueryEscape(norm->registry);
  auto route = registryForRequest(probe, norm->name);
  if (!route) {
    if (!norm->registry.empty()) {
      return {ImageResult{},
              base::Errorf("registry {} is not configured as an OCI upstream", base::Quote(norm->registry))};
    }
    return {ImageResult{}, base::Errorf("no OCI upstream for {}", base::Quote(norm->name))};
  }
  // Copied before norm is moved into the imageMirror, since the loop and the error texts still
  // need them.
  const std::vector<std::string> refs = norm->references;
  const std::string name = norm->name;
  imageMirror m(*this, ctx, std::move(*norm), std::move(*route), platforms);
  std::vector<std::string> yielded;
  for (const std::string& reference : refs) {
    // References run in order and the first failure ends the call, returning the counts and
    // warnings gathered so far.
    auto got = isImageDigest(reference) ? m.mirrorManifest(reference, 0) : m.mirrorTag(reference);
    if (!got) return {std::move(m.result), base::Errorf("{}:{}: {}", name, reference, got.error())};
    yielded.push_back(std::move(*got));
  }
  // Asked for when an image is named by digest and also carries a tag.
  if (refs.size() == 2 && isImageDigest(refs[0]) && yielded[0] != yielded[1]) {
    m.result.Warnings.push_back(fmt::format("tag {} now points to {}, not {}; both were mirrored", refs[1],
                                            yielded[1], refs[0]));
  }
  return {std::move(m.result), base::Error{}};
}

}  // namespace tarnwick::handler
