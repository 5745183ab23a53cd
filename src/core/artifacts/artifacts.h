#pragma once
// The artifact cache as handlers and the mirror use it: what a lookup or a
// fetch returns, the errors it raises, and the working values of the miss
// road (coalesced fetches, verified stores, leases across instances, misses
// streamed while stored). The Proxy's artifact operations are declared in
// proxy.h and defined in this folder.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/sync.h"
#include "core/artifacts/verified_blobs.h"
#include "identity/artifacts/artifact.h"

namespace tarnwick::fetch {
class Resolver;
struct Artifact;
}  // namespace tarnwick::fetch

namespace tarnwick::handler {

// ---- errors raised by the artifact cache ----

inline const base::Error ErrVersionDenied = base::Error::New("package version blocked by denylist");
inline const base::Error errPushedArtifactUnreadable = base::Error::New("pushed artifact is stored but can't be read");
inline const base::Error errPushedArtifactGone = base::Error::New("pushed artifact is no longer stored");
inline const base::Error errSharedFetchIncomplete = base::Error::New("shared upstream fetch did not complete");
inline const base::Error errUnrecordedArtifact = base::Error::New("stored artifact has no record");
inline const base::Error ErrScanBlocked = base::Error::New("artifact blocked by security scan");
inline const base::Error errResolvedNoFilename = base::Error::New("resolved artifact has no filename");

// ---- upstream holds and per-package routes ----

// Whether an upstream host may be contacted now: no error, or the held-host
// error of the upstream client (a HeldError with host and hold end).
class UpstreamHolds {
 public:
  virtual ~UpstreamHolds() = default;
  virtual base::Status Held(std::string_view url) = 0;
};

// Offered by holds that are shared across instances: re-reads them. Asked
// for when another instance's fetch of the same artifact failed, since that
// failure may have been a hold this instance has not seen yet.
class UpstreamHoldsReloader {
 public:
  virtual ~UpstreamHoldsReloader() = default;
  virtual void Reload() = 0;
};

// A per-package upstream override.
struct ArtifactRoute {
  std::shared_ptr<fetch::Resolver> Resolver;
  std::string FilenamePrefix;  // put before every file name the resolver yields
};

// ---- results ----

// What every artifact lookup or fetch returns. With no error it holds a
// Reader, a RedirectURL, or (a HEAD hit only) neither.
struct CacheResult {
  base::ReadCloserPtr Reader;  // the receiver closes it
  std::string RedirectURL;     // when set, answer with a redirect
  artifacts::Artifact Artifact;
  bool Cached = false;  // found by this request's own cache lookup
  std::string storagePath;
  // When the blob was stored, sent as Last-Modified; zero when not known
  // (a miss streamed while it is stored).
  base::Time StoredAt;
  bool rangeable = false;  // HEAD hit: storage reads can seek
  // The blobs known to verify whole, for a range of this one; none: every
  // range of it reads the blob whole first.
  verifiedBlobs* verified = nullptr;
};

// The outcome of a fetch shared by concurrent callers.
struct fetchedArtifact {
  artifacts::Artifact artifact;
  std::string storagePath;
  base::Time storedAt;
};

// A blob stored without a database record: deleted when the last reader
// that may still use it lets go.
struct unrecordedObject {
  std::atomic<int32_t> refs{0};
  std::function<void()> del;
  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) del();
  }
};

// One coalesced artifact fetch. val, err and unrecorded are written by the
// leader before done is set and read by waiters only after.
struct inflightFetch {
  base::Event done;
  fetchedArtifact val;
  base::Error err;
  std::shared_ptr<unrecordedObject> unrecorded;
  int waiters = 0;  // guarded by Proxy::fetchMu
};



// What a fetch step answers: a record, or an error, or (errUnrecordedArtifact)
// a record whose blob is stored but referenced by no database row.
struct fetchAnswer {
  fetchedArtifact val;
  base::Error err;
};

// What storeArtifact stores: the fetched body and its identity.
struct storeRequest {
  std::string filename;
  std::string packagePURL;
  std::string versionPURL;
  std::string upstreamURL;
  std::string sha256;     // expected, hex; may be empty
  std::string integrity;  // declared; may be empty
  base::ReadCloserPtr Body;
  int64_t Size = -1;
  std::string ContentType;
  std::string ETag;
};

// Lease outcomes.
inline constexpr int leaseFetchNow = 0;
inline constexpr int leaseStoredElsewhere = 1;
inline constexpr int leaseHolderFailed = 2;

// Called once by the holder when its fetch is over: failed marks the lease
// so that waiting instances take it over at once.
using leaseRelease = std::function<void(bool failed)>;

struct leaseAnswer {
  leaseRelease release;
  int outcome = leaseFetchNow;
};

class missHandoff;  // a streamed miss meeting its client
class missFeed;     // the bounded bytes between a streamed miss and its client

// The fetch step of the stream-only road.
using upstreamFetchFunc = std::function<base::Result<fetch::Artifact>(const base::Context&)>;

// ---- keys ----

// The coalescing key of an artifact fetch: its five parts joined by NUL.
std::string artifactCoalesceKey(std::string_view versionPURL, std::string_view filename,
                                std::string_view upstreamURL, std::string_view sha256, std::string_view integrity);

// The object key of a freshly fetched blob: ecosystem/name/version/<fetch id>/filename.
std::string artifactObjectKey(std::string_view ecosystem, std::string_view name, std::string_view version,
                              std::string_view filename);

// The signed URL with scheme and host of base, when base is a usable URL.
std::string rewriteSignedURLHost(std::string_view signedURL, std::string_view base);

// The lease key of an object: hex SHA-256 of kind, NUL, key.
std::string fetchLeaseKey(std::string_view kind, std::string_view key);
// A fresh owner text of a fetch lease: the taker's instance and the stamp
// of its process before the randomness, so that a later process of the
// same instance recognises a lease its predecessor held.
std::string newLeaseOwner(std::string_view instance = {}, std::string_view stamp = {});
struct leaseOwnerParts {
  std::string_view instance, stamp;
};
// The instance and stamp of an owner text; both empty for an owner that
// names none.
leaseOwnerParts parseLeaseOwner(std::string_view owner);

}  // namespace tarnwick::handler
