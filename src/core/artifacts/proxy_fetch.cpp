// The miss road: concurrent misses for one artifact share one fetch, whose
// bytes are verified while they stream into storage under a fresh key, then
// scanned and recorded. Waiters reopen the stored blob rather than sharing
// the leader's stream, so a slow waiter never holds back the leader.
#include <fmt/format.h>

#include "base/text.h"
#include "core/artifacts/cache_key.h"
#include "core/artifacts/stream_miss.h"
#include "core/fetch/fetcher.h"
#include "core/fetch/resolver.h"
#include "core/integrity/integrity_checks.h"
#include "core/metrics/metrics.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/scanner/group.h"
#include "identity/purl/ecosystem.h"
#include "store/database/db.h"
#include "store/storage/storage.h"
#include "store/outage.h"

namespace tarnwick::handler {
namespace {

// Runs a function when the scope ends, however it ends.
template <typename F>
class deferred {
 public:
  explicit deferred(F f) : f_(std::move(f)) {}
  // With copying deleted, no move constructor is declared either, so each deferred is built in
  // place and runs its function exactly once, from its destructor; objects declared later in a
  // scope run theirs first.
  deferred(const deferred&) = delete;
  ~deferred() { f_(); }

 private:
  F f_;
};

// A blob reader whose Close also lets go of one reference to an unrecorded
// blob, once however often it is closed.
class releaseOnClose : public base::ReadCloser {
 public:
  releaseOnClose(base::ReadCloserPtr r, std::function<void()> release)
      : r_(std::move(r)), release_(std::move(release)) {}
  // A reader dropped without Close still gives its reference back here.
  ~releaseOnClose() override { releaseOnce(); }
  base::IOResult Read(std::span<char> buf) override { return r_->Read(buf); }
  // The reference is let go even when the inner Close fails, and the inner Close's status is what
  // the caller sees.
  base::Status Close() override {
    base::Status st = r_->Close();
    releaseOnce();
    return st;
  }

 protected:
  base::ReadCloserPtr r_;

 private:
  // A reader dropped without Close must still let go, or the blob would
  // never be deleted.
  void releaseOnce() {
    // std::exchange empties release_ before the call, so a second Close, or the destructor after
    // Close, finds nothing to run.
    if (release_) std::exchange(release_, nullptr)();
  }
  std::function<void()> release_;
};

// The same for a blob reader that can seek, so byte ranges keep working.
class seekableReleaseOnClose final : public releaseOnClose, public base::Seeker {
 public:
  // seeker points into the same reader that r_ owns, so it stays valid exactly as long as r_ is
  // held.
  seekableReleaseOnClose(base::ReadCloserPtr r, base::Seeker* seeker, std::function<void()> release)
      : releaseOnClose(std::move(r), std::move(release)), seeker_(seeker) {}
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override { return seeker_->Seek(offset, whence); }

 private:
  base::Seeker* seeker_;
};

}  // namespace

// The first caller for a key becomes the leader and runs the fetch; every later caller for the
// same key, until retirement erases it, joins the same entry as a waiter and is answered from the
// leader's outcome.
base::Result<CacheResult> Proxy::coalesceFetch(const base::Context& ctx, const std::string& key,
                                               const recheckFunc& recheck, const fetchFunc& fetch) {
  std::shared_ptr<inflightFetch> entry;
  bool leader = false;
  {
    std::lock_guard lk(fetchMu);
    auto it = inFlight.find(key);
    if (it != inFlight.end()) {
      entry = it->second;
      // The waiter count changes only under fetchMu, the same lock retirement holds while it reads
      // the count and sets done, so a waiter is either counted there or never counted.
      entry->waiters++;
    } else {
      entry = std::make_shared<inflightFetch>();
      inFlight.emplace(key, entry);
      leader = true;
    }
  }

  if (leader) {
    auto res = streamsCacheMiss(ctx) ? runSharedFetchStreaming(ctx, key, entry, recheck, fetch)
                                     : runSharedFetch(ctx, key, entry, recheck, fetch);
    // A leader's fetch error goes straight to its own client; waiters read the same error from the
    // entry.
    if (!res) return base::Fail(res.error());
    // Only a streamed miss hands its result over elsewhere; without one the
    // leader always has something to answer.
    if (!*res) return base::Fail(errSharedFetchIncomplete);
    return std::move(**res);
  }

  // A waiter whose context ends first must leave the entry, either uncounting itself or giving
  // back the reference retirement already took for it.
  if (!entry->done.Wait(ctx)) {
    leaveFetch(*entry);
    return base::Fail(ctx.Err());
  }
  // err starts as errSharedFetchIncomplete and is cleared only on success, so a leader that gave
  // up leaves that error for its waiters.
  if (entry->err) return base::Fail(entry->err);
  const artifacts::Artifact& a = entry->val.artifact;
  // An unrecorded blob has no database row, so it is opened by path, and its reader gives back one
  // of the references retirement added per waiter.
  if (entry->unrecorded) return serveUnrecorded(ctx, entry->unrecorded, entry->val.storagePath, a);
  // Each waiter opens the stored blob afresh instead of sharing the leader's stream.
  auto opened = openStoredArtifact(ctx, entry->val.storagePath, a.PURL, a.Digest, a.Size, a.Filename, a.MediaType);
  if (opened) opened->StoredAt = entry->val.storedAt;
  return opened;
}

// When done is not yet set, retirement has not counted this waiter, so dropping it from the count
// is enough; once done is set, the reference taken for it must be released instead.
void Proxy::leaveFetch(inflightFetch& entry) {
  std::unique_lock lk(fetchMu);
  if (!entry.done.IsSet()) {
    entry.waiters--;
    return;
  }
  lk.unlock();
  // Retirement already counted this waiter as a reader of the blob.
  if (entry.unrecorded) entry.unrecorded->release();
}

// The optional result is empty only when a streamed client was handed the bytes already; otherwise
// it holds the leader's own answer.
base::Result<std::optional<CacheResult>> Proxy::runSharedFetch(const base::Context& ctx, const std::string& key,
                                                               const std::shared_ptr<inflightFetch>& entry,
                                                               const recheckFunc& recheck, const fetchFunc& fetch) {
  entry->err = errSharedFetchIncomplete;
  // Retirement runs last on every way out, after the lease and the detach
  // slot are given back, so a request arriving after it sees the record.
  deferred retire([&] {
    std::shared_ptr<unrecordedObject> obj;
    {
      std::lock_guard lk(fetchMu);
      auto it = inFlight.find(key);
      // The key is erased only while it still maps to this entry, so a newer entry under the same
      // key is left alone.
      if (it != inFlight.end() && it->second == entry) inFlight.erase(it);
      obj = entry->unrecorded;
      // One reference per waiter still counted is added before done is set; each waiter later
      // releases exactly one, by serving or by leaving. With three waiters, refs goes from 1 to 4
      // here and back to 3 at the release below.
      if (obj) obj->refs.fetch_add(entry->waiters, std::memory_order_acq_rel);
      entry->done.Set();
    }
    // This release drops the entry's own reference, the one set at creation.
    if (obj) obj->release();
  });

  auto openRecord = [&](const base::Context& c, const fetchedArtifact& rec) {
    const artifacts::Artifact& a = rec.artifact;
    auto opened = openStoredArtifact(c, rec.storagePath, a.PURL, a.Digest, a.Size, a.Filename, a.MediaType);
    if (opened) opened->StoredAt = rec.storedAt;
    return opened;
  };

  // A concurrent fetch may have recorded the artifact after the caller's cache check missed, so
  // the database is asked once more before anything is fetched.
  if (auto rec = recheck()) {
    if (auto opened = openRecord(ctx, *rec)) {
      entry->val = *rec;
      entry->err = {};
      return std::optional<CacheResult>(std::move(*opened));
    }
  }

  // When the fetch is detached, the wait for the lease ignores the client leaving, so an abandoned
  // fetch still completes for later requests.
  const bool detach = detachesUpstreamFetch(ctx);
  base::Context leaseCtx = detach ? ctx.Detached() : ctx;
  std::optional<CacheResult> kept;
  // While waiting, the callback rechecks the database; when it finds a stored copy it fills
  // entry->val and kept with an opened result.
  auto lease = awaitFetchLease(leaseCtx, "artifact", key, [&] {
    auto rec = recheck();
    if (!rec) return false;
    auto opened = openRecord(leaseCtx, *rec);
    if (!opened) return false;
    entry->val = *rec;
    entry->err = {};
    kept = std::move(*opened);
    return true;
  });
  if (!lease) {
    entry->err = lease.error();
    return base::Fail(lease.error());
  }
  // Here the answer is whatever the callback placed in kept; an empty kept makes coalesceFetch
  // report errSharedFetchIncomplete.
  if (lease->outcome == leaseStoredElsewhere) return kept;
  if (lease->outcome == leaseHolderFailed) {
    // Only a rate limiter that implements UpstreamHoldsReloader is reloaded; any other kind is
    // left as it is.
    if (auto* r = dynamic_cast<UpstreamHoldsReloader*>(RateLimits.get())) r->Reload();
  }

  // failed stays true until the fetch outcome is known, so every earlier exit releases the lease
  // as failed.
  bool failed = true;
  deferred releaseLease([&] { lease->release(failed); });

  base::Context fetchCtx = ctx;
  // Without a free slot the fetch runs on the client's context even though the lease wait was
  // detached; at most 64 detached fetches run at once.
  bool slot = detach && acquireDetachSlot();
  deferred releaseSlot([&] {
    if (slot) releaseDetachSlot();
  });
  if (slot) fetchCtx = ctx.Detached();

  fetchAnswer answer = fetch(fetchCtx);
  // An unrecorded artifact is still served, so the entry carries no error for it, yet the lease is
  // released as failed because no record was written.
  const bool unrecorded = base::Is(answer.err, errUnrecordedArtifact);
  failed = unrecorded || static_cast<bool>(answer.err);
  entry->val = answer.val;
  entry->err = unrecorded ? base::Error{} : answer.err;
  if (answer.err && !unrecorded) return base::Fail(answer.err);

  // A streamed client already holds its stream; it is answered nothing more.
  std::shared_ptr<missHandoff> handoff = handoffFrom(ctx);
  const bool handedOver = handoff && handoff->handedOver();
  const artifacts::Artifact& a = entry->val.artifact;
  if (unrecorded) {
    // refs counts the holders of an unrecorded blob; its deleter removes the blob from storage
    // through deleteUnrecorded.
    auto obj = std::make_shared<unrecordedObject>();
    obj->del = [this, path = entry->val.storagePath] { deleteUnrecorded(path); };
    obj->refs.store(1, std::memory_order_release);  // the entry's own reference
    entry->unrecorded = obj;
    if (handedOver) {
      // A client reading the blob after falling behind keeps it alive.
      if (handoff->feed) handoff->feed->holdUntilClose(obj);
      return std::optional<CacheResult>();
    }
    obj->refs.fetch_add(1, std::memory_order_acq_rel);  // this request's reader
    auto res = serveUnrecorded(ctx, obj, entry->val.storagePath, a);
    if (!res) return base::Fail(res.error());
    return std::optional<CacheResult>(std::move(*res));
  }
  // A recorded artifact whose bytes were already streamed to the client needs no second reader.
  if (handedOver) return std::optional<CacheResult>();
  auto res = openRecord(ctx, entry->val);
  if (!res) return base::Fail(res.error());
  return std::optional<CacheResult>(std::move(*res));
}

// The channel, with capacity 64, works as a counting semaphore: TrySend takes a slot and fails
// when all 64 are held. It is created lazily under fetchMu, so concurrent first callers share one
// channel.
bool Proxy::acquireDetachSlot() {
  base::Channel<std::monostate>* slots;
  {
    std::lock_guard lk(fetchMu);
    if (!detachSlots) detachSlots = std::make_unique<base::Channel<std::monostate>>(64);
    slots = detachSlots.get();
  }
  return slots->TrySend(std::monostate{});
}

void Proxy::releaseDetachSlot() {
  base::Channel<std::monostate>* slots;
  {
    std::lock_guard lk(fetchMu);
    slots = detachSlots.get();
  }
  // The channel can only be missing if no slot was ever taken, and releaseDetachSlot runs only
  // after a successful acquire.
  if (slots) (void)slots->TryRecv();
}

base::Result<fetch::ArtifactInfo> Proxy::resolveArtifact(const base::Context& ctx, std::string_view ecosystem,
                                                         std::string_view name, std::string_view version) {
  const fetch::Resolver* resolver = Resolver.get();
  std::optional<ArtifactRoute> route;
  if (RouteFor) route = RouteFor(ecosystem, name);
  // A package route's own resolver takes precedence over the proxy's default one.
  if (route && route->Resolver) resolver = route->Resolver.get();
  if (resolver == nullptr) return base::Fail(base::Wrap(base::Error::New("no resolver"), "resolving download URL"));
  auto info = resolver->Resolve(ctx, ecosystem, name, version);
  if (!info) {
    // A missing artifact becomes errUpstreamNotFound so callers can tell absence from failure.
    if (base::Is(info.error(), fetch::ErrArtifactNotFound)) return base::Fail(errUpstreamNotFound);
    return base::Fail(info.error(), "resolving download URL");
  }
  return info;
}

fetchAnswer Proxy::fetchAndCache(const base::Context& ctx, std::string_view ecosystem, std::string_view name,
                                 std::string_view version, std::string_view filename, std::string_view packagePURL,
                                 std::string_view versionPURL, const std::optional<fetch::ArtifactInfo>& resolved) {
  fetch::ArtifactInfo info;
  // A resolution made earlier by the caller is reused, so upstream is asked for the URL only once.
  if (resolved) {
    info = *resolved;
  } else {
    auto r = resolveArtifact(ctx, ecosystem, name, version);
    if (!r) return {{}, r.error()};
    info = std::move(*r);
  }
  if (RateLimits) {
    // A rate-limit hold on the URL ends the attempt before upstream is contacted.
    if (auto held = RateLimits->Held(info.URL); !held) return {{}, held.error()};
  }
  log().Info("fetching from upstream", {{"ecosystem", ecosystem}, {"name", name}, {"version", version}, {"url", info.URL}});
  base::MonoTime start = base::MonoNow();
  auto fetched = Fetcher->Fetch(ctx, info.URL);
  metrics::RecordUpstreamFetch(ecosystem, base::MonoNow() - start);
  if (!fetched) {
    metrics::RecordUpstreamError(ecosystem, "fetch_failed", versionPURL, filename, info.URL, "", fetched.error());
    if (base::Is(fetched.error(), fetch::ErrArtifactNotFound)) return {{}, errUpstreamNotFound};
    return {{}, base::Wrap(fetched.error(), "fetching from upstream")};
  }
  // The declared sha256 and integrity are left empty here, so storeArtifact only compares the
  // digest when a caller sets them.
  storeRequest req;
  req.filename = std::string(filename);
  req.packagePURL = std::string(packagePURL);
  req.versionPURL = std::string(versionPURL);
  req.upstreamURL = info.URL;
  req.Body = std::move(fetched->Body);
  req.Size = fetched->Size;
  req.ContentType = std::move(fetched->ContentType);
  req.ETag = std::move(fetched->ETag);
  return storeFetched(ctx, ecosystem, name, version, std::move(req));
}

fetchAnswer Proxy::storeFetched(const base::Context& ctx, std::string_view ecosystem, std::string_view name,
                                std::string_view version, storeRequest req) {
  // Storing while serving is chosen only when a client waits on the stream and the ecosystem's
  // scan does not have to finish before bytes go out.
  if (auto handoff = handoffFrom(ctx); handoff && !scanBlocksStreaming(ecosystem)) {
    return storeWhileServing(ctx, handoff, ecosystem, name, version, std::move(req));
  }
  return storeArtifact(ctx, ecosystem, name, version, std::move(req));
}

fetchAnswer Proxy::storeArtifact(const base::Context& ctx, std::string_view ecosystem, std::string_view name,
                                 std::string_view version, storeRequest req) {
  std::string key = artifactObjectKey(ecosystem, name, version, req.filename);

  // The verifying stream watches the bytes as storage consumes them; its verdict is read after
  // Store returns.
  auto verified = verifyIntegrity(*req.Body, req.integrity);
  if (!verified) {
    (void)req.Body->Close();
    return {{}, verified.error()};
  }
  base::MonoTime start = base::MonoNow();
  auto stored = Storage->Store(ctx, key, *verified->stream);
  (void)req.Body->Close();
  metrics::RecordStorageOperation("write", base::MonoNow() - start);
  if (!stored) {
    metrics::RecordStorageError("write", req.versionPURL, req.filename, req.upstreamURL, key, stored.error());
    return {{}, base::Wrap(stored.error(), "storing artifact")};
  }

  // Bytes that disagree with the declared checksum or integrity are
  // reported and counted the same way, whichever of the two caught them.
  base::Status check = base::Ok();
  std::string_view discardFailure = "failed to discard artifact with mismatched integrity";
  // A declared sha256 is compared case-insensitively with the hex digest storage computed; only
  // when it matches, or is absent, is the integrity verdict consulted.
  if (!req.sha256.empty() && !base::EqualFoldASCII(req.sha256, stored->SHA256)) {
    check = base::Failf("{}: upstream declared {}, got {}", errDigestMismatch, req.sha256, stored->SHA256);
    discardFailure = "failed to discard artifact with mismatched checksum";
  } else {
    check = verified->check();
  }
  if (!check) {
    log().Error("fetched artifact failed integrity check", {{"purl", req.versionPURL},
                                                            {"filename", req.filename},
                                                            {"url", req.upstreamURL},
                                                            {"error", check.error()}});
    metrics::RecordIntegrityFailure(purl::NormalizeEcosystem(ecosystem), req.versionPURL, req.filename,
                                    req.upstreamURL, "", check.error());
    // This deletion uses the request's own context, unlike the one for a scan-blocked blob below.
    if (auto del = Storage->Delete(ctx, key); !del && !outage::Noted(del.error(), outage::Cost::Degraded)) {
      log().Warn(discardFailure, {{"path", key}, {"error", del.error()}});
    }
    return {{}, check.error()};
  }

  if (Scanners) {
    if (auto scan = runScan(ctx, ecosystem, name, version, req.filename, req.versionPURL, key, stored->Size,
                            req.ContentType);
        !scan) {
      // A blocked blob goes even when the client has left: nothing may
      // serve it later by accident.
      if (auto del = Storage->Delete(ctx.Detached(), key); !del && !outage::Noted(del.error(), outage::Cost::Degraded)) {
        log().Warn("failed to delete blocked artifact from storage", {{"path", key}, {"error", del.error()}});
      }
      return {{}, scan.error()};
    }
  }

  // The digest is recorded as "sha256:" plus the hex from storage, and the same clock() value
  // stamps both the database rows and the result.
  artifacts::Artifact rec{req.versionPURL, "sha256:" + stored->SHA256, stored->Size, req.filename, req.ContentType};
  fetchedArtifact out{rec, key, clock()};
  auto recorded =
      updateCacheDB(ecosystem, name, req.packagePURL, req.upstreamURL, key, rec, req.integrity, out.storedAt);
  if (recorded) return {std::move(out), {}};

  // A copy pushed during the fetch wins the record, which leaves the fetched blob at key with no
  // row.
  if (base::Is(recorded.error(), database::ErrLocalArtifactExists)) {
    log().Info("artifact was pushed while it was fetched; keeping the pushed copy",
               {{"purl", req.versionPURL}, {"filename", req.filename}});
  } else if (!outage::Noted(recorded.error(), outage::Cost::Degraded)) {
    log().Warn("failed to update cache database", {{"error", recorded.error()}});
  }
  // Queued for pending deletion, the blob is still served this once. If queueing fails but the row
  // turns out to name this key after all, the artifact counts as recorded; otherwise it is served
  // as unrecorded and deleted after its last reader.
  if (auto queued = DB->QueuePendingDelete(key); !queued && !recordedAt(req.versionPURL, req.filename, key)) {
    if (!outage::Noted(queued.error(), outage::Cost::Degraded)) {
      log().Warn("failed to queue unrecorded artifact for deletion, deleting it once served",
                 {{"path", key}, {"error", queued.error()}});
    }
    return {std::move(out), errUnrecordedArtifact};
  }
  return {std::move(out), {}};
}

// Package, version and artifact rows go to the database in one RecordCachedArtifact call; an empty
// integrity leaves the version's integrity unset rather than storing an empty string.
base::Status Proxy::updateCacheDB(std::string_view ecosystem, std::string_view name, std::string_view packagePURL,
                                  std::string_view upstreamURL, std::string_view path, const artifacts::Artifact& rec,
                                  std::string_view integrity, base::Time t) {
  database::Package pkg;
  pkg.PURL = std::string(packagePURL);
  pkg.Ecosystem = std::string(ecosystem);
  pkg.Name = std::string(name);
  pkg.RegistryURL = std::string(upstreamURL);
  pkg.EnrichedAt = t;
  database::Version ver;
  ver.PURL = rec.PURL;
  ver.PackagePURL = std::string(packagePURL);
  if (!integrity.empty()) ver.Integrity = std::string(integrity);
  ver.EnrichedAt = t;
  database::Artifact art;
  art.VersionPURL = rec.PURL;
  art.Filename = rec.Filename;
  art.UpstreamURL = std::string(upstreamURL);
  art.StoragePath = std::string(path);
  art.ContentHash = std::string(hexOfDigest(rec.Digest));
  art.Size = rec.Size;
  art.ContentType = rec.MediaType;
  art.FetchedAt = t;
  if (auto st = DB->RecordCachedArtifact(pkg, ver, art); !st) return base::Fail(st.error(), "recording artifact");
  return base::Ok();
}

// A database error, a missing row, or a row without a storage path all count as not recorded.
bool Proxy::recordedAt(std::string_view versionPURL, std::string_view filename, std::string_view path) {
  auto row = DB->GetArtifact(versionPURL, filename);
  return row && *row && (*row)->StoragePath && *(*row)->StoragePath == path;
}

base::Result<CacheResult> Proxy::serveUnrecorded(const base::Context& ctx,
                                                 const std::shared_ptr<unrecordedObject>& obj, std::string_view path,
                                                 const artifacts::Artifact& rec) {
  auto res = openStoredArtifact(ctx, path, rec.PURL, rec.Digest, rec.Size, rec.Filename, rec.MediaType);
  // With no reader opened, nobody else would release the caller's reference, so it is released
  // here.
  if (!res) {
    obj->release();
    return res;
  }
  std::function<void()> release = [obj] { obj->release(); };
  // A seekable reader keeps its Seek through the wrapper, so byte ranges still work on an
  // unrecorded blob.
  if (auto* seeker = dynamic_cast<base::Seeker*>(res->Reader.get())) {
    res->Reader = std::make_unique<seekableReleaseOnClose>(std::move(res->Reader), seeker, std::move(release));
  } else {
    res->Reader = std::make_unique<releaseOnClose>(std::move(res->Reader), std::move(release));
  }
  return res;
}

void Proxy::deleteUnrecorded(const std::string& path) {
  // A background context is used because the last reader may close long after its request has
  // ended.
  if (auto del = Storage->Delete(base::Context::Background(), path);
      !del && !outage::Noted(del.error(), outage::Cost::Degraded)) {
    log().Warn("failed to delete unrecorded artifact", {{"path", path}, {"error", del.error()}});
  }
}

base::Status Proxy::runScan(const base::Context& ctx, std::string_view ecosystem, std::string_view name,
                            std::string_view version, std::string_view filename, std::string_view versionPURL,
                            std::string_view path, int64_t size, std::string_view contentType) {
  // With no scanners, or with scanning disabled, every artifact is allowed.
  if (!Scanners || !Scanners->Enabled()) return base::Ok();
  scanner::Request req{
      .Ecosystem = std::string(ecosystem),
      .Name = std::string(name),
      .Version = std::string(version),
      .Filename = std::string(filename),
      .PURL = std::string(versionPURL),
      .ContentType = std::string(contentType),
      .Size = size,
      // The URL lives exactly as long as the scan it belongs to.
      .FetchURL = scanFetchURL(path, Scanners->Timeout()),
  };
  // A client that leaves does not end the scan: the artifact is judged
  // either way, and only the group's own deadline cuts it short.
  scanner::Result verdict = Scanners->Scan(ctx.Detached(), req);
  // Only an explicit allow passes; an infrastructure error blocks the artifact just like a
  // finding.
  if (verdict.Allowed) return base::Ok();
  log().Warn("artifact blocked by security scan", {{"ecosystem", ecosystem},
                                                    {"name", name},
                                                    {"version", version},
                                                    {"filename", filename},
                                                    {"scanner", verdict.ScannerName},
                                                    {"reason", verdict.Reason},
                                                    {"infra_error", verdict.InfraError}});
  // A scanner's own failure text stays in the log: clients learn only that
  // the scan did not finish.
  return base::Fail(base::Errorf("{}: {}", ErrScanBlocked,
                                 verdict.InfraError ? "scan could not be completed" : verdict.Reason));
}

}  // namespace tarnwick::handler
