// Fetching and revalidating manifests: one exchange per (method, manifest,
// Accept family) in this process and, under the fetch lease, across
// instances. A stale tag costs one HEAD when its digest is unchanged or
// already cached; a body is fetched only for a new digest, and by that
// digest. Every body is verified against each digest it was asked for or
// told; what upstream refuses is relayed as it came, never cached.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/crypto.h"
#include "base/io.h"
#include "core/artifacts/artifact_url.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "handlers/oci/handler.h"

namespace tarnwick::handler {
namespace {

// Treats 429 and every 5xx as an upstream failure that may fall back to a stale copy. Any other
// status is relayed to the client.
bool errorStatus(int status) { return status == 429 || status >= 500; }

// Reads a capture in place; the relay that uses it ends before the capture
// can go.
class capturedBody final : public base::ReadCloser {
 public:
  // Keeps a pointer, so the capture must outlive the reader. Once the bytes run out it reports the
  // capture's read error if there is one, and end of file otherwise, so a body cut off at the
  // limit ends as an error.
  explicit capturedBody(const capturedResponse& c) : c_(&c) {}
  base::IOResult Read(std::span<char> p) override {
    if (off_ < c_->body.size()) {
      size_t n = std::min(p.size(), c_->body.size() - off_);
      std::copy_n(c_->body.data() + off_, n, p.data());
      off_ += n;
      return {n, {}};
    }
    return {0, c_->readErr ? c_->readErr : base::ErrEOF};
  }
  base::Status Close() override { return base::Ok(); }

 private:
  const capturedResponse* c_;
  size_t off_ = 0;
};

// Copies only headers that upstream actually sent, leaving the rest to the relay.
void copyContainerManifestHeaders(net::Header& dst, const net::Header& src) {
  for (std::string_view h :
       {"Content-Type", "Content-Length", "Docker-Content-Digest", "ETag", "Last-Modified", "WWW-Authenticate"}) {
    std::string_view v = src.Get(h);
    if (!v.empty()) dst.Set(h, v);
  }
}

// NUL separators keep fields from running together. Example: name a with reference bc and name ab
// with reference c give different keys. Using cacheAccept lets clients with the same normalized
// Accept share one exchange.
std::string coalescingKey(const manifestRequest& mr) {
  std::string k = std::string(kOCIManifestLabel);
  for (const std::string* p : {&mr.method, &mr.registryURL, &mr.name, &mr.reference, &mr.cacheAccept}) {
    k.push_back('\0');
    k += *p;
  }
  return k;
}

manifestOutcome withManifest(std::shared_ptr<const cachedContainerManifest> m) {
  manifestOutcome o;
  o.manifest = std::move(m);
  return o;
}
manifestOutcome withError(base::Error e) {
  manifestOutcome o;
  o.err = std::move(e);
  return o;
}
// The relay is held by a shared pointer, so each waiter copying the outcome shares one capture.
manifestOutcome withRelay(capturedResponse c) {
  manifestOutcome o;
  o.relay = std::make_shared<const capturedResponse>(std::move(c));
  return o;
}

base::Error statusError(int status) { return base::Error::New(fmt::format("upstream status {}", status)); }

}  // namespace

// A HEAD capture reads no body. A GET body is read up to the metadata size limit. On failure the
// body stays empty and the error is kept for the relay. The trailer is copied after the body has
// been read, since trailers follow it.
capturedResponse ContainerHandler::captureResponse(net::Response& resp, bool head) const {
  capturedResponse c;
  c.status = resp.StatusCode;
  c.header = resp.Header;
  if (!head) {
    const int64_t limit = proxy_->metadataSizeLimit();
    auto body = readLimited(*resp.Body, {}, limit);
    if (body) {
      c.body = std::move(*body);
    } else {
      c.readErr = body.error();
    }
  }
  c.trailer = *resp.Trailer;
  return c;
}

void ContainerHandler::writeCaptured(net::ResponseWriter& w, net::Request& r, const capturedResponse& c) {
  net::Response resp;
  resp.StatusCode = c.status;
  resp.Header = c.header;
  *resp.Trailer = c.trailer;
  // Every waiter relays the one shared capture without copying its body.
  resp.Body = std::make_unique<capturedBody>(c);
  proxy_->relayResponse(w, r, resp, "", copyContainerManifestHeaders);
}

// The URL is parsed first, so a bad registry URL or name fails before any request is sent. The raw
// client Accept is sent upstream, and If-None-Match is added only when a cached ETag exists.
base::Result<net::Response> ContainerHandler::requestManifest(const base::Context& ctx, std::string_view method,
                                                              std::string_view reference, std::string_view etag,
                                                              const manifestRequest& mr) {
  const std::string url =
      mr.registryURL + "/v2/" + escapeUpstreamPath(mr.name) + "/manifests/" + escapeUpstreamSegment(reference);
  if (auto u = base::ParseURL(url); !u) return base::Fail(u.error(), "creating manifest request");
  net::ClientRequest req = net::NewClientRequest(ctx, method, url);
  req.Header.Set("Accept", mr.accept);
  if (!etag.empty()) req.Header.Set("If-None-Match", etag);
  net::Client fallback;
  // Falls back to a default client when the proxy has none.
  const net::Client& client = proxy_->HTTPClient ? *proxy_->HTTPClient : fallback;
  return client.Do(req);
}

// The first caller for a key becomes leader and runs the fetch; later callers only wait on the
// same call. Every caller, leader included, then waits on done with its own context. A waiter
// whose context ends gets that context's error while the exchange goes on.
manifestOutcome ContainerHandler::coalescedManifest(const base::Context& ctx, const manifestRequest& mr) {
  const std::string key = coalescingKey(mr);
  std::shared_ptr<manifestFlightCall> call;
  bool leader = false;
  {
    std::lock_guard lk(flightMu_);
    auto it = manifestFlight_.find(key);
    if (it != manifestFlight_.end()) {
      call = it->second;
      // The leader is not counted as a waiter.
      ++call->waiters;
    } else {
      call = std::make_shared<manifestFlightCall>();
      manifestFlight_.emplace(key, call);
      leader = true;
    }
  }
  if (leader) {
    // Removed before done is set, on every way out: a caller arriving after
    // the removal starts an exchange of its own.
    struct finisher {
      ContainerHandler& h;
      const std::string& key;
      manifestFlightCall& call;
      ~finisher() {
        {
          std::lock_guard lk(h.flightMu_);
          h.manifestFlight_.erase(key);
        }
        call.done.Set();
      }
    } fin{*this, key, *call};
    // The waiters share this exchange: a leader's client that goes away
    // must not end it, and what it fetched is stored for the others.
    call->out = fetchManifest(ctx.Detached(), mr);
    // If fetchManifest throws, finished stays false while the finisher still sets done, so waiters
    // get errSharedFetchIncomplete instead of an empty outcome.
    call->finished = true;
  }
  // For the leader, done is already set here, so this returns at once.
  const bool done = call->done.Wait(ctx);
  if (!leader) {
    std::lock_guard lk(flightMu_);
    --call->waiters;
  }
  if (!done) return withError(ctx.Err());
  if (!call->finished) return withError(errSharedFetchIncomplete);
  return call->out;
}

// Counts only callers waiting on another caller's exchange, across all keys in flight.
int ContainerHandler::manifestWaiters() {
  std::lock_guard lk(flightMu_);
  int n = 0;
  for (const auto& [key, call] : manifestFlight_) n += call->waiters;
  return n;
}

// The cache is read again because another exchange may have stored the entry after the caller's
// own check.
manifestOutcome ContainerHandler::fetchManifest(const base::Context& ctx, const manifestRequest& mr) {
  const bool digestRef = isDigestReference(mr.reference);
  loadedManifest cached = loadContainerManifestForAccept(ctx, mr);
  auto usable = [&](const loadedManifest& l) {
    return l.manifest && (digestRef || containerManifestFresh(*l.manifest));
  };
  if (usable(cached)) return withManifest(cached.manifest);

  leaseRelease release = [](bool) {};
  // The lease is taken only when a stored entry could end the wait. With a TTL of zero or less a
  // tag is never usable, so waiting on another instance would gain nothing.
  if (digestRef || proxy_->MetadataTTL > base::Duration::zero()) {
    // The check runs while waiting; it reloads cached so a result stored by another instance is
    // picked up.
    auto lease = proxy_->awaitFetchLease(ctx, "metadata", coalescingKey(mr), [&] {
      cached = loadContainerManifestForAccept(ctx, mr);
      return usable(cached);
    });
    if (!lease) return withError(lease.error());
    if (lease->outcome == leaseStoredElsewhere && usable(cached)) return withManifest(cached.manifest);
    if (lease->outcome == leaseHolderFailed) {
      // The holder may have met a rate-limit hold this instance has not read.
      if (auto* reloader = dynamic_cast<UpstreamHoldsReloader*>(proxy_->RateLimits.get())) reloader->Reload();
      // With a copy in hand, the caller serves it stale rather than sending another upstream
      // request after the holder failed.
      if (cached.manifest) return withError(errFetchFailedElsewhere);
    }
    release = std::move(lease->release);
  }

  // Starts as a failure, so if a fetch throws before out is set, the lease is still released as
  // failed.
  manifestOutcome out = withError(errSharedFetchIncomplete);
  struct releaser {
    leaseRelease& release;
    manifestOutcome& out;
    // Passes true when the outcome carries an error.
    ~releaser() { release(bool(out.err)); }
  } guard{release, out};
  // HEAD never fetches a body, a digest is fetched directly, and a tag is revalidated.
  if (mr.method == "HEAD") {
    out = headManifest(ctx, cached, mr);
  } else if (digestRef) {
    out = getManifest(ctx, mr.reference, cached, mr);
  } else {
    out = revalidateTag(ctx, cached, mr);
  }
  return out;
}

// Answers HEAD from upstream's headers alone. For a tag it first tries a cached entry with the
// same digest, which also supplies the body length. The entry built here is not stored.
manifestOutcome ContainerHandler::headManifest(const base::Context& ctx, const loadedManifest& cached,
                                               const manifestRequest& mr) {
  auto resp = requestManifest(ctx, "HEAD", mr.reference, "", mr);
  if (!resp) return withError(resp.error());
  (void)resp->Body->Close();
  const std::string digest(resp->Header.Get("Docker-Content-Digest"));
  if (resp->StatusCode == 200 && isDigestReference(digest)) {
    if (!isDigestReference(mr.reference)) {
      if (auto reused = tagFromCachedDigest(ctx, cached, *resp, digest, mr)) return std::move(*reused);
    }
    auto m = std::make_shared<cachedContainerManifest>();
    m->contentType = std::string(resp->Header.Get("Content-Type"));
    m->contentDigest = digest;
    m->etag = std::string(resp->Header.Get("ETag"));
    m->size = -1;
    if (auto cl = resp->Header.Get("Content-Length"); !cl.empty()) {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      // The whole header must parse as a non-negative number; 12x or -1 leaves the size unknown.
      if (ec == std::errc() && end == cl.data() + cl.size() && v >= 0) m->size = v;
    }
    m->lastModified = parseHTTPTime(resp->Header.Get("Last-Modified"));
    return withManifest(std::move(m));
  }
  // With a cached copy, or for a referrers tag, a failure status becomes an error so the caller
  // can serve the copy or answer unknown. Otherwise the status is relayed.
  if (errorStatus(resp->StatusCode) && (cached.manifest || isReferrersTag(mr.reference))) {
    return withError(statusError(resp->StatusCode));
  }
  return withRelay(captureResponse(*resp, true));
}

// Without a cached copy the tag is fetched with GET. With one, a HEAD learns the current digest. A
// known digest costs no body. A new digest is fetched by digest, and if that yields nothing, the
// tag is fetched with its cached ETag.
manifestOutcome ContainerHandler::revalidateTag(const base::Context& ctx, const loadedManifest& cached,
                                                const manifestRequest& mr) {
  if (!cached.manifest) return getManifest(ctx, mr.reference, {}, mr);
  auto resp = requestManifest(ctx, "HEAD", mr.reference, "", mr);
  if (!resp) return withError(resp.error());
  (void)resp->Body->Close();
  const std::string digest(resp->Header.Get("Docker-Content-Digest"));
  if (resp->StatusCode == 200 && isDigestReference(digest)) {
    if (auto reused = tagFromCachedDigest(ctx, cached, *resp, digest, mr)) return std::move(*reused);
    manifestOutcome byDigest = getManifest(ctx, digest, {}, mr);
    if (byDigest.manifest) return byDigest;
  } else if (errorStatus(resp->StatusCode)) {
    return withError(statusError(resp->StatusCode));
  }
  return getManifest(ctx, mr.reference, cached, mr);
}

// Returns nothing when neither the tag's own copy nor a suitable entry stored under the digest
// matches, and the caller then fetches.
std::optional<manifestOutcome> ContainerHandler::tagFromCachedDigest(const base::Context& ctx,
                                                                     const loadedManifest& cached,
                                                                     const net::Response& head,
                                                                     const std::string& digest,
                                                                     const manifestRequest& mr) {
  // Same digest as the cached tag: only the fetch time changes, and it is written back under the
  // tag's keys.
  if (cached.manifest && cached.manifest->contentDigest == digest) {
    cached.manifest->fetchedAt = now();
    refreshManifest(ctx, cached, mr);
    return withManifest(cached.manifest);
  }
  // Digest keys ignore Accept, so an empty cacheAccept finds the one digest entry.
  auto byDigest = loadContainerManifest(ctx, containerManifestSharedCacheKey(mr.registryURL, mr.name, digest, ""));
  if (!byDigest || !*byDigest) return std::nullopt;
  const auto& m = **byDigest;
  if (m.contentDigest != digest) return std::nullopt;
  // The entry must still suit this client's Accept, or it would hand back a type the client did
  // not ask for.
  if (!m.contentType.empty() && !containerManifestAccepts(mr.accept, m.contentType)) return std::nullopt;
  auto copy = std::make_shared<cachedContainerManifest>(m);
  copy->fetchedAt = now();
  // The HEAD's ETag and Last-Modified replace the digest entry's values, since they belong to the
  // tag's answer.
  if (auto etag = head.Header.Get("ETag"); !etag.empty()) copy->etag = std::string(etag);
  if (auto lm = parseHTTPTime(head.Header.Get("Last-Modified")); !lm.IsZero()) copy->lastModified = lm;
  storeContainerManifestForAccept(ctx, mr, mr.reference, *copy);
  return withManifest(std::move(copy));
}

void ContainerHandler::refreshManifest(const base::Context& ctx, const loadedManifest& cached,
                                       const manifestRequest& mr) {
  // An entry that came from a legacy key beside an unsuitable shared one
  // refreshes its legacy keys only: the shared entry serves other clients.
  if (cached.sharedPresent) return storeContainerManifestLegacyEntries(ctx, mr, mr.reference, *cached.manifest);
  storeContainerManifestForAccept(ctx, mr, mr.reference, *cached.manifest);
}

// Sends a conditional GET whenever a cached ETag exists. A 304 counts only when there is a cached
// copy to refresh.
manifestOutcome ContainerHandler::getManifest(const base::Context& ctx, const std::string& ref,
                                              const loadedManifest& cached, const manifestRequest& mr) {
  const std::string etag = cached.manifest ? cached.manifest->etag : std::string();
  auto resp = requestManifest(ctx, "GET", ref, etag, mr);
  if (!resp) return withError(resp.error());
  struct closer {
    net::Response& resp;
    ~closer() { (void)resp.Body->Close(); }
  } closeBody{*resp};
  const int status = resp->StatusCode;
  if (status == 304 && cached.manifest) {
    cached.manifest->fetchedAt = now();
    refreshManifest(ctx, cached, mr);
    return withManifest(cached.manifest);
  }
  if (status == 200) {
    auto body = proxy_->ReadMetadataSized(*resp->Body, -1);
    if (!body) return withError(base::Wrap(body.error(), "reading manifest"));
    const std::string declared(resp->Header.Get("Docker-Content-Digest"));
    // A body is checked against each value that has a colon: the requested reference, the
    // reference fetched and the declared digest. A tag and an empty header are skipped. Any
    // mismatch gives digestInvalid, and nothing is stored.
    for (const std::string* expected : {&mr.reference, &ref, &declared}) {
      if (expected->find(':') == std::string::npos) continue;
      if (auto ok = verifyDigest(*expected, *body); !ok) {
        log().Error("upstream manifest failed digest verification",
                    {{"name", mr.name}, {"reference", mr.reference}, {"expected", *expected}, {"error", ok.error()}});
        manifestOutcome o;
        o.digestInvalid = true;
        return o;
      }
    }
    auto m = std::make_shared<cachedContainerManifest>();
    m->contentType = std::string(resp->Header.Get("Content-Type"));
    // Without a declared digest, the digest is computed from the body.
    m->contentDigest = declared.empty() ? "sha256:" + base::SHA256Hex(*body) : declared;
    m->etag = std::string(resp->Header.Get("ETag"));
    m->size = static_cast<int64_t>(body->size());
    m->lastModified = parseHTTPTime(resp->Header.Get("Last-Modified"));
    m->fetchedAt = now();
    m->body = std::move(*body);
    storeContainerManifestForAccept(ctx, mr, mr.reference, *m);
    // The body is also stored under its digest when that digest differs from the reference.
    // Example: a GET of tag latest declaring sha256:ab.. is stored under the keys for latest and
    // under sha256:ab..
    if (m->contentDigest != mr.reference && isDigestReference(m->contentDigest)) {
      storeContainerManifestForAccept(ctx, mr, m->contentDigest, *m);
    }
    return withManifest(std::move(m));
  }
  if (errorStatus(status) && (cached.manifest || isReferrersTag(mr.reference))) return withError(statusError(status));
  // The body is captured up to the size limit, so every waiter relays the same bytes after this
  // response is closed.
  return withRelay(captureResponse(*resp, false));
}

}  // namespace tarnwick::handler
