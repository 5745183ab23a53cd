// Artifact requests by upstream URL: the protocol handlers know where a file
// lives and often what digest the registry declares for it. A cached copy
// is served only while it agrees with that digest; otherwise the file is
// fetched once for every concurrent caller that expects the same bytes.
#include "core/artifacts/artifact_url.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "core/artifacts/cache_key.h"
#include "core/fetch/fetcher.h"
#include "core/integrity/digest.h"
#include "core/integrity/integrity_checks.h"
#include "core/metrics/metrics.h"
#include "core/policy/denylist.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "identity/artifacts/digest.h"
#include "identity/purl/ecosystem.h"
#include "store/database/db.h"
#include "store/storage/storage.h"
#include "store/outage.h"

namespace tarnwick::handler {

// Turns a registry's "algo:hex" digest into the two expectations the cache path uses. A sha256
// digest yields its bare hex, which is compared with the cached record's digest. sha384 and sha512
// yield an SRI integrity string. Any other algorithm fails, even one that ValidateDigest accepts.
base::Result<expectedDigests> digestChecks(std::string_view digest) {
  // For example, "sha256:ab12" gives sha256 "ab12" and an empty integrity.
  if (digest.size() >= 7 && digest.starts_with("sha256:")) return expectedDigests{std::string(digest.substr(7)), ""};
  if (auto valid = artifacts::ValidateDigest(digest); !valid) {
    return base::Failf("{} {}: {}", errUnsupportedDigest, base::Quote(digest), valid.error());
  }
  std::string_view algo = digest.substr(0, digest.find(':'));
  std::string_view hex = digest.substr(digest.find(':') + 1);
  integrity::Algorithm a;
  if (algo == "sha384") {
    a = integrity::SHA384;
  } else if (algo == "sha512") {
    a = integrity::SHA512;
  } else {
    return base::Failf("{} {}", errUnsupportedDigest, base::Quote(digest));
  }
  // The hex is decoded for the chosen algorithm, and if that fails, ParseHex's error is reported.
  auto parsed = integrity::ParseHex(a, hex);
  if (!parsed) return base::Failf("{} {}: {}", errUnsupportedDigest, base::Quote(digest), parsed.error());
  return expectedDigests{"", parsed->SRI()};
}

// Hashes the whole body with the algorithm named in the digest, then compares the formatted
// "algo:hex" string exactly with the digest. A name other than sha256 or sha384 that
// ValidateDigest accepts is hashed with SHA-512.
base::Status verifyDigest(std::string_view digest, std::string_view data) {
  if (auto valid = artifacts::ValidateDigest(digest); !valid) {
    return base::Failf("{} {}: {}", errUnsupportedDigest, base::Quote(digest), valid.error());
  }
  std::string_view algo = digest.substr(0, digest.find(':'));
  base::HashAlgorithm h = algo == "sha256"   ? base::HashAlgorithm::SHA256
                          : algo == "sha384" ? base::HashAlgorithm::SHA384
                                             : base::HashAlgorithm::SHA512;
  std::string got = fmt::format("{}:{}", algo, base::DigestHex(h, data));
  if (got != digest) return base::Failf("{}: expected {}, got {}", errDigestMismatch, digest, got);
  return base::Ok();
}

// The public entry points differ only in what they pass along: nothing extra, request headers, an
// integrity string, or a digest split by digestChecks.
base::Result<CacheResult> Proxy::GetOrFetchArtifactFromURL(const base::Context& ctx, std::string_view ecosystem,
                                                           std::string_view name, std::string_view version,
                                                           std::string_view filename, std::string_view upstreamURL) {
  return getOrFetchArtifactFromURL(ctx, ecosystem, name, version, filename, upstreamURL, {}, "", "");
}

base::Result<CacheResult> Proxy::GetOrFetchArtifactFromURLWithHeaders(
    const base::Context& ctx, std::string_view ecosystem, std::string_view name, std::string_view version,
    std::string_view filename, std::string_view upstreamURL, const net::Header& headers) {
  return getOrFetchArtifactFromURL(ctx, ecosystem, name, version, filename, upstreamURL, headers, "", "");
}

base::Result<CacheResult> Proxy::GetOrFetchArtifactFromURLWithIntegrity(
    const base::Context& ctx, std::string_view ecosystem, std::string_view name, std::string_view version,
    std::string_view filename, std::string_view upstreamURL, std::string_view integrity) {
  return getOrFetchArtifactFromURL(ctx, ecosystem, name, version, filename, upstreamURL, {}, "", integrity);
}

base::Result<CacheResult> Proxy::GetOrFetchArtifactFromURLWithDigest(
    const base::Context& ctx, std::string_view ecosystem, std::string_view name, std::string_view version,
    std::string_view filename, std::string_view upstreamURL, std::string_view digest) {
  // An empty digest means no expectation, not a malformed one.
  if (digest.empty()) return getOrFetchArtifactFromURL(ctx, ecosystem, name, version, filename, upstreamURL, {}, "", "");
  auto want = digestChecks(digest);
  if (!want) return base::Fail(want.error());
  return getOrFetchArtifactFromURL(ctx, ecosystem, name, version, filename, upstreamURL, {}, want->sha256,
                                   want->integrity);
}

base::Result<CacheResult> Proxy::getOrFetchArtifactFromURL(const base::Context& ctx, std::string_view ecosystem,
                                                           std::string_view name, std::string_view version,
                                                           std::string_view filename, std::string_view upstreamURL,
                                                           const net::Header& headers, std::string_view sha256,
                                                           std::string_view integrity) {
  // The PURL strings built here key the cache record and the version-PURL denial check below.
  auto ids = packagePURLStrings(ecosystem, name, version);
  if (!ids) return base::Fail(ids.error());
  urlRequest req{std::string(filename), ids->Package, ids->Version, std::string(upstreamURL), headers,
                 std::string(sha256), std::string(integrity)};
  return getOrFetchArtifactFromURLWithCachePURLs(ctx, ecosystem, name, version, req);
}

base::Result<CacheResult> Proxy::getOrFetchArtifactFromURLWithCachePURLs(const base::Context& ctx,
                                                                         std::string_view ecosystem,
                                                                         std::string_view name,
                                                                         std::string_view version,
                                                                         const urlRequest& req) {
  // Denial is checked twice, by ecosystem, name and version and by the version PURL string, before
  // any cache or network access.
  if (versionDenied(Denylist.get(), ecosystem, name, version)) {
    return base::Failf("{}: {}", ErrVersionDenied, purl::MakePURLString(ecosystem, name, version));
  }
  if (denied(req.versionPURL)) return base::Failf("{}: {}", ErrVersionDenied, req.versionPURL);
  // Streaming skips the cache lookup and coalescing, and hands the expectations to
  // streamFromUpstream.
  if (StreamArtifacts) {
    return streamFromUpstream(ctx, ecosystem, name, version, req.filename, req.versionPURL, req.upstreamURL,
                              req.sha256, req.integrity, [this, &req](const base::Context& c) {
                                return fetchUpstream(c, req.upstreamURL, &req.headers);
                              });
  }
  auto hit = getCachedArtifactWithUpstreamHash(ctx, req.packagePURL, req.versionPURL, req.filename, req.sha256);
  if (!hit) return base::Fail(hit.error());
  // A hit is returned only when it agrees with the expected sha256. A disagreeing hit arrives here
  // as empty and is counted as a miss.
  if (*hit) return std::move(**hit);
  metrics::RecordArtifactCacheMiss(ecosystem);
  return coalescedFetchFromURL(ctx, ecosystem, name, version, req);
}

base::Result<std::optional<CacheResult>> Proxy::getCachedArtifactWithUpstreamHash(const base::Context& ctx,
                                                                                  std::string_view packagePURL,
                                                                                  std::string_view versionPURL,
                                                                                  std::string_view filename,
                                                                                  std::string_view sha256) {
  auto hit = checkCache(ctx, packagePURL, versionPURL, filename);
  if (!hit || !*hit) return hit;
  // Hex digests compare case-insensitively. With no expected sha256, any hit is accepted.
  if (sha256.empty() || base::EqualFoldASCII(hexOfDigest((*hit)->Artifact.Digest), sha256)) return hit;
  // The registry now declares other bytes than the cache holds.
  if ((*hit)->Reader) (void)(*hit)->Reader->Close();
  return std::optional<CacheResult>();
}

base::Result<CacheResult> Proxy::coalescedFetchFromURL(const base::Context& ctx, std::string_view ecosystem,
                                                       std::string_view name, std::string_view version,
                                                       const urlRequest& req) {
  // The expectation is part of the key: a request that declares other bytes
  // never waits for, or receives, a fetch made under another one.
  std::string key = artifactCoalesceKey(req.versionPURL, req.filename, req.upstreamURL, req.sha256, req.integrity);
  // The first callback reads the cached record under the same expectations, and the second
  // performs the fetch. Both lambdas hold their own copies of req and the strings instead of the
  // caller's views.
  return coalesceFetch(
      ctx, key,
      [this, req] { return cachedArtifactRecord(req.packagePURL, req.versionPURL, req.filename, req.sha256); },
      [this, ecosystem = std::string(ecosystem), name = std::string(name), version = std::string(version),
       req](const base::Context& c) {
        // A record known to hold other bytes than expected is cleared before the download starts.
        discardStaleArtifact(req.packagePURL, req.versionPURL, req.filename, req.sha256);
        return fetchAndCacheFromURL(c, ecosystem, name, version, req);
      });
}

// Read failures are logged unless outage::Noted reports them, and in either case nothing is
// cleared. No record, or no expected sha256, also leaves the cache alone.
void Proxy::discardStaleArtifact(std::string_view packagePURL, std::string_view versionPURL,
                                 std::string_view filename, std::string_view sha256) {
  auto row = DB->GetCachedArtifact(packagePURL, versionPURL, filename);
  if (!row) {
    if (!outage::Noted(row.error(), outage::Cost::Degraded)) {
      log().Warn("failed to read cache record before refetch",
                 {{"purl", versionPURL}, {"filename", filename}, {"error", row.error()}});
    }
    return;
  }
  if (!*row || sha256.empty()) return;
  std::string_view cached = hexOfDigest((*row)->Artifact.Digest);
  if (base::EqualFoldASCII(cached, sha256)) return;
  log().Warn("cached artifact hash disagrees with upstream metadata, discarding",
             {{"purl", versionPURL}, {"filename", filename}, {"cached", cached}, {"upstream", sha256}});
  // The storage path read above is passed along with the PURL and filename. A failure to clear is
  // logged the same way and does not stop the refetch.
  if (auto cleared = DB->ClearArtifactCache(versionPURL, filename, (*row)->StoragePath);
      !cleared && !outage::Noted(cleared.error(), outage::Cost::Degraded)) {
    log().Warn("failed to clear artifact cache record",
               {{"purl", versionPURL}, {"filename", filename}, {"error", cleared.error()}});
  }
}

fetchAnswer Proxy::fetchAndCacheFromURL(const base::Context& ctx, std::string_view ecosystem, std::string_view name,
                                        std::string_view version, const urlRequest& req) {
  // When rate limits are configured, Held can refuse the fetch before any request is made, and its
  // error becomes the answer.
  if (RateLimits) {
    if (auto held = RateLimits->Held(req.upstreamURL); !held) return {{}, held.error()};
  }
  log().Info("fetching from upstream",
             {{"ecosystem", ecosystem}, {"name", name}, {"version", version}, {"url", req.upstreamURL}});
  base::MonoTime start = base::MonoNow();
  auto fetched = fetchUpstream(ctx, req.upstreamURL, &req.headers);
  // Fetch time is recorded whether or not the fetch succeeds.
  metrics::RecordUpstreamFetch(ecosystem, base::MonoNow() - start);
  if (!fetched) {
    metrics::RecordUpstreamError(ecosystem, "fetch_failed", req.versionPURL, req.filename, req.upstreamURL, "",
                                 fetched.error());
    // A missing artifact maps to errUpstreamNotFound so callers can tell it from other failures,
    // which are wrapped instead.
    if (base::Is(fetched.error(), fetch::ErrArtifactNotFound)) return {{}, errUpstreamNotFound};
    return {{}, base::Wrap(fetched.error(), "fetching from upstream")};
  }
  // The request's PURLs and expectations go to storeFetched together with the fetched body and its
  // metadata.
  storeRequest s;
  s.filename = req.filename;
  s.packagePURL = req.packagePURL;
  s.versionPURL = req.versionPURL;
  s.upstreamURL = req.upstreamURL;
  s.sha256 = req.sha256;
  s.integrity = req.integrity;
  s.Body = std::move(fetched->Body);
  s.Size = fetched->Size;
  s.ContentType = std::move(fetched->ContentType);
  s.ETag = std::move(fetched->ETag);
  return storeFetched(ctx, ecosystem, name, version, std::move(s));
}

// Caches bytes that are already in storage under this artifact's own key, coalesced the same way a
// download is. The coalesce key carries the sha256 but an empty integrity.
base::Result<CacheResult> Proxy::cacheStoredCopy(const base::Context& ctx, std::string_view ecosystem,
                                                 std::string_view name, std::string_view version,
                                                 std::string_view filename, std::string_view upstreamURL,
                                                 std::string_view sha256, const storedContent& content) {
  auto ids = packagePURLStrings(ecosystem, name, version);
  if (!ids) return base::Fail(ids.error());
  if (versionDenied(Denylist.get(), ecosystem, name, version) || denied(ids->Version)) {
    return base::Failf("{}: {}", ErrVersionDenied, ids->Version);
  }
  // Owned copies for the callbacks to capture, so they do not hold the caller's string_views.
  std::string pkgPURL = ids->Package, verPURL = ids->Version, file(filename), url(upstreamURL), hex(sha256);
  return coalesceFetch(
      ctx, artifactCoalesceKey(verPURL, file, url, hex, ""),
      [this, pkgPURL, verPURL, file, hex] { return cachedArtifactRecord(pkgPURL, verPURL, file, hex); },
      [this, ecosystem = std::string(ecosystem), name = std::string(name), version = std::string(version), pkgPURL,
       verPURL, file, url, hex, content](const base::Context& c) -> fetchAnswer {
        // Only the fetch callback opens the stored blob, and its reader becomes the body of the
        // store request.
        auto src = Storage->Open(c, content.StoragePath);
        if (!src) return {{}, base::Wrap(src.error(), "opening stored copy")};
        log().Info("caching a stored copy",
                   {{"ecosystem", ecosystem}, {"name", name}, {"version", version}, {"source", content.StoragePath}});
        // Copied to a key of this artifact and verified like a download; the
        // source blob stays as it is.
        storeRequest s;
        s.filename = file;
        s.packagePURL = pkgPURL;
        s.versionPURL = verPURL;
        s.upstreamURL = url;
        s.sha256 = hex;
        s.Body = std::move(*src);
        // Size and content type come from the stored content record, not from the opened reader.
        s.Size = content.Size;
        s.ContentType = content.ContentType;
        // Goes straight to storeArtifact rather than through storeFetched.
        return storeArtifact(c, ecosystem, name, version, std::move(s));
      });
}

}  // namespace tarnwick::handler
