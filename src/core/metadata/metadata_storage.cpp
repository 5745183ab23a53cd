// Where cached metadata documents live and how they are read back: object
// keys (and the move away from the older layout), never-changing documents
// kept whatever their age and checked against their digest, stored copies
// streamed to clients while verified, and the publication dates that
// rewritten documents carry as Last-Modified.
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "core/artifacts/serve.h"
#include "core/integrity/integrity_checks.h"
#include "core/metadata/rewrite_cache.h"
#include "core/metrics/metrics.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "store/database/db.h"
#include "store/storage/storage.h"
#include "store/outage.h"

namespace tarnwick::handler {
namespace {

// True only for exactly 64 characters, each 0-9 or a-f; uppercase hex is rejected, so "ABC…" with
// 64 characters still counts as a plain key.
bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The key goes in verbatim as one path segment, so this is the layout for keys that were never
// hashed.
std::string legacyMetadataStoragePath(std::string_view ecosystem, std::string_view key) {
  return fmt::format("_metadata/{}/{}/metadata", ecosystem, key);
}

// The zero time passes through untouched. Other times are rounded toward negative infinity: for ns
// = -1,500,000,000, rem is -500,000,000, becomes 500,000,000, and the result is -2 s rather than
// -1 s.
base::Time truncateToSecond(base::Time t) {
  if (t.IsZero()) return t;
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t ns = t.UnixNano();
  int64_t rem = ns % kSecond;
  if (rem < 0) rem += kSecond;
  return base::Time(base::Duration(ns - rem));
}

}  // namespace

// A key that already looks like a SHA-256 hex digest is used as it stands; any other key is hashed
// first. Every stored key is therefore a 64-character hex segment, and for a hex key the legacy
// and current paths are the same string.
std::string metadataStoragePath(std::string_view ecosystem, std::string_view key) {
  if (isLowerHex64(key)) return legacyMetadataStoragePath(ecosystem, key);
  return legacyMetadataStoragePath(ecosystem, base::SHA256Hex(key));
}

// Every TTL check and date claim in this file reads time through here, so setting now fixes it for
// all of them.
base::Time Proxy::clock() const { return now ? now() : base::Now(); }

// ---- the older key layout ----

std::optional<Proxy::metadataRow> Proxy::migrateLegacyMetadataEntry(const base::Context& ctx,
                                                                    std::string_view ecosystem, std::string_view key,
                                                                    std::optional<metadataRow> row) {
  // The row comes back unchanged when there is none, when there is no storage, when it does not
  // point at the legacy path, or when both paths coincide (a key that is already 64 lowercase
  // hex).
  if (!row || Storage == nullptr) return row;
  const std::string legacy = legacyMetadataStoragePath(ecosystem, key);
  const std::string current = metadataStoragePath(ecosystem, key);
  if (row->StoragePath != legacy || legacy == current) return row;

  // A blob is moved only when it can be matched to the row's recorded digest. If the legacy blob
  // cannot be read, nullopt makes the caller treat this as a miss, and the row stays for a later
  // attempt.
  if (row->ContentDigest && !row->ContentDigest->empty()) {
    auto digest = storedDigest(ctx, legacy);
    if (!digest) {
      if (!outage::Noted(digest.error(), outage::Cost::Degraded)) {
        log().Warn("failed to read legacy metadata blob",
                   {{"ecosystem", ecosystem}, {"key", key}, {"error", digest.error()}});
      }
      return std::nullopt;
    }
    if (*digest == *row->ContentDigest) {
      // If the move fails, the row is still served from its legacy path. On success the old object
      // is queued for deletion and the row returned already points at the new path.
      if (!moveLegacyMetadataBlob(ctx, *row, legacy, current)) return row;
      queueLegacyMetadataBlob(ecosystem, key, legacy);
      row->StoragePath = current;
      return row;
    }
  }
  // Unknown or different content: keep the row but not its document, so
  // the next fetch is unconditional and nothing stale is served from it.
  if (DB != nullptr) {
    // The legacy object is queued for deletion only when the database step succeeded. Otherwise
    // the error is logged unless an outage already accounts for it. Either way nullopt is
    // returned, so this lookup is a miss.
    if (auto forgot = DB->ForgetMetadataDocument(ecosystem, key, legacy, current); forgot) {
      queueLegacyMetadataBlob(ecosystem, key, legacy);
    } else if (!outage::Noted(forgot.error(), outage::Cost::Degraded)) {
      log().Warn("failed to drop legacy metadata row", {{"ecosystem", ecosystem}, {"key", key}, {"error", forgot.error()}});
    }
  }
  return std::nullopt;
}

// Streams the object through SHA-256 without holding it whole and returns "sha256:<hex>", the same
// form ContentDigest is stored in. A Close error is ignored; a read error fails the call.
base::Result<std::string> Proxy::storedDigest(const base::Context& ctx, std::string_view objectKey) {
  auto blob = Storage->Open(ctx, objectKey);
  if (!blob) return base::Fail(blob.error());
  base::Hasher h = base::Hasher::New(base::HashAlgorithm::SHA256);
  auto n = base::Copy(h, **blob);
  (void)(*blob)->Close();
  if (!n) return base::Fail(n.error());
  return "sha256:" + base::HexEncode(h.Sum());
}

// Copies the object to the new key, checks the copy's SHA-256 against the row's digest, then
// repoints the database entry. Each failure path returns false, and errors are logged unless an
// outage covers them. Without a database it returns false without logging.
bool Proxy::moveLegacyMetadataBlob(const base::Context& ctx, const metadataRow& row, std::string_view from,
                                   std::string_view to) {
  auto fail = [&](const base::Error& err) {
    if (outage::Noted(err, outage::Cost::Degraded)) return false;
    log().Warn("failed to move legacy metadata blob", {{"ecosystem", row.Ecosystem}, {"key", row.Name}, {"error", err}});
    return false;
  };
  auto blob = Storage->Open(ctx, from);
  if (!blob) return fail(blob.error());
  auto stored = Storage->Store(ctx, to, **blob);
  (void)(*blob)->Close();
  if (!stored) return fail(stored.error());
  const std::string digest = row.ContentDigest.value_or("");
  if ("sha256:" + stored->SHA256 != digest) return fail(base::Error::New("blob changed while being copied"));
  if (DB == nullptr) return false;
  auto moved = DB->MoveMetadataCache(row.Ecosystem, row.Name, from, to, digest);
  if (!moved) return fail(moved.error());
  return *moved;
}

// Has no effect without a database; a queueing failure is only logged.
void Proxy::queueLegacyMetadataBlob(std::string_view ecosystem, std::string_view key, std::string_view objectKey) {
  if (DB == nullptr) return;
  if (auto q = DB->QueuePendingDelete(objectKey); !q && !outage::Noted(q.error(), outage::Cost::Degraded)) {
    log().Warn("failed to queue legacy metadata blob for deletion",
               {{"ecosystem", ecosystem}, {"key", key}, {"error", q.error()}});
  }
}

// ---- never-changing documents ----

void Proxy::proxyImmutable(net::ResponseWriter& w, net::Request& r, std::string_view url, std::string_view ecosystem,
                           std::string_view key, std::string_view accept) {
  // anyAge is true here, so a stored copy is served however old it is. The stale flag is later
  // passed as false: a never-changing document is never marked stale.
  if (serveStoredMetadata(w, r, ecosystem, key, true)) return;
  metadataResult res = fetchImmutableMetadata(r.Context(), ecosystem, key, url, accept);
  if (base::Is(res.err, errMetadataTooLarge)) {
    // Too large to keep: passed through on every request instead.
    proxyMetadataStream(w, r, url, "identity", accept);
    return;
  }
  if (res.err) {
    writeMetadataFetchError(w, res.err);
    return;
  }
  auto [v, stale] = lookupCachedMeta(ecosystem, key);
  writeMetadataBody(w, r, v.etag, v.lastModified, false, res.bytes(), res.contentType, res.contentEncoding);
}

// Falls back to the ordinary lookup when storage or the database is absent. Otherwise a verified
// stored copy counts as a hit, and a miss goes through one coalesced upstream fetch per document.
metadataResult Proxy::fetchImmutableMetadata(const base::Context& ctx, std::string_view ecosystem,
                                             std::string_view key, std::string_view url, std::string_view accept) {
  if (DB == nullptr || Storage == nullptr) return lookupMetadata(ctx, ecosystem, key, url, accept, "identity", nullptr);
  if (containsPathTraversal(key)) {
    return metadataResult::failed(base::Error::New("invalid cache key: " + base::Quote(key)));
  }
  if (auto stored = storedImmutable(ctx, ecosystem, key)) {
    metrics::RecordMetadataCacheHit(ecosystem, static_cast<int64_t>(stored->bytes().size()));
    return std::move(*stored);
  }
  metrics::RecordMetadataCacheMiss(ecosystem);
  std::string ckey = metadataCoalesceKey(ecosystem, key, url, accept, false, "identity");
  // The NUL and the "immutable" suffix keep these fetches from merging with an ordinary TTL-bound
  // fetch of the same key, whose result is not stored as never-changing.
  ckey.push_back('\0');
  ckey.append("immutable");
  return coalesceMetadata(ctx, ckey, [&](const base::Context& fctx) {
           // Checked again inside the coalesced call: another request may have stored the document
           // between the first check and this one.
           if (auto stored = storedImmutable(fctx, ecosystem, key)) return std::move(*stored);
           auto doc = fetchUpstreamMetadata(fctx, url, nullptr, accept, "identity");
           if (!doc) return metadataResult::failed(doc.error());
           metadataResult res;
           res.digest = cacheMetadataBlob(fctx, ecosystem, key, metadataStoragePath(ecosystem, key), *doc);
           res.body = doc->body;
           res.contentType = doc->contentType;
           res.contentEncoding = doc->contentEncoding;
           return res;
         })
      .first;
}

// Any failure here returns nullopt and leads to an upstream fetch. The whole body is read and
// hashed against the row's digest. On a mismatch the entry is discarded, matched by path and
// digest, so the next request refetches.
std::optional<metadataResult> Proxy::storedImmutable(const base::Context& ctx, std::string_view ecosystem,
                                                     std::string_view key) {
  auto got = DB->GetMetadataCache(ecosystem, key);
  if (!got || !*got) return std::nullopt;
  std::optional<metadataRow> row = migrateLegacyMetadataEntry(ctx, ecosystem, key, std::move(*got));
  if (!row || !row->ContentDigest || row->ContentDigest->empty()) return std::nullopt;
  const std::string want = *row->ContentDigest;
  auto read = readCachedMetadata(ctx, *row, [&want](std::string_view body) -> base::Status {
    if ("sha256:" + base::SHA256Hex(body) != want) return base::Fail(errStoredMetadataMismatch);
    return base::Ok();
  });
  if (!read) {
    if (base::Is(read.error(), errStoredMetadataMismatch)) {
      log().Error("cached metadata failed integrity check",
                  {{"ecosystem", ecosystem}, {"key", key}, {"path", row->StoragePath}});
      metrics::RecordIntegrityFailure(ecosystem, "", "", "", row->StoragePath, read.error());
      if (auto d = DB->DiscardMetadataCache(ecosystem, key, row->StoragePath, want);
          !d && !outage::Noted(d.error(), outage::Cost::Degraded)) {
        log().Warn("failed to clear corrupt metadata from cache", {{"error", d.error()}});
      }
    }
    return std::nullopt;
  }
  return std::move(*read);
}

// ---- streaming a stored copy ----

bool Proxy::serveStoredMetadata(net::ResponseWriter& w, net::Request& r, std::string_view ecosystem,
                                std::string_view key, bool anyAge) {
  // Returning false means nothing was written and the caller fetches instead. Every path that
  // writes the reply returns true.
  std::optional<metadataRow> row = storedMetadataEntry(ecosystem, key, anyAge);
  if (!row) return false;
  auto reader = openMetadataEntry(r.Context(), ecosystem, key, *row);
  if (!reader) return false;
  // The hit is counted before validators are checked, so 304 replies count as hits too.
  recordStreamedMetadataHit(ecosystem, *row);

  auto [v, stale] = cachedMetaFor(*row);
  if (anyAge) stale = false;
  if (isGzipCoding(row->ContentEncoding.value_or(""))) ensureVary(w.Header(), "Accept-Encoding");
  if (writeMetadataValidators(w, r, v.etag, v.lastModified)) {
    (void)(*reader)->Close();
    return true;
  }
  // storedMetadataEntry has already ensured Size is present and within the limit, so the fallback
  // of 0 is never used here.
  const int64_t size = row->Size.value_or(0);
  w.Header().Set("Content-Type", row->ContentType && !row->ContentType->empty() ? *row->ContentType : "application/json");
  if (mustGunzipFor(r, row->ContentEncoding.value_or(""))) {
    // Held whole to decode it: stored documents are bounded by the metadata
    // size limit.
    auto stored = base::ReadAll(**reader, metadataSizeLimit());
    (void)(*reader)->Close();
    if (!stored) return false;
    markStale(w, stale);
    writeGunzipped(w, r, *stored);
    return true;
  }
  w.Header().Set("Content-Length", std::to_string(size));
  if (row->ContentEncoding && !row->ContentEncoding->empty()) w.Header().Set("Content-Encoding", *row->ContentEncoding);
  markStale(w, stale);
  w.WriteHeader(200);
  // The reader is the integrity wrapper from openMetadataEntry. A digest mismatch found while
  // copying runs its hook, which logs the failure and discards the entry.
  if (r.Method != "HEAD") copyArtifactBody(w, **reader, size, false);
  (void)(*reader)->Close();
  return true;
}

// A row qualifies only if it has a nonzero FetchedAt, a sha256-prefixed digest and a Size within
// the limit. Unless anyAge is set, the TTL must also be positive and the copy strictly younger
// than it: with a 5 minute TTL, a copy fetched 4m59s ago is served and one fetched exactly 5m ago
// is not.
std::optional<Proxy::metadataRow> Proxy::storedMetadataEntry(std::string_view ecosystem, std::string_view key,
                                                             bool anyAge) {
  if (DB == nullptr || Storage == nullptr) return std::nullopt;
  if (!anyAge && MetadataTTL <= base::Duration::zero()) return std::nullopt;
  if (containsPathTraversal(key)) return std::nullopt;
  auto got = DB->GetMetadataCache(ecosystem, key);
  if (!got || !*got) return std::nullopt;
  metadataRow& row = **got;
  if (!row.FetchedAt || row.FetchedAt->IsZero()) return std::nullopt;
  if (!anyAge && !(clock() - *row.FetchedAt < MetadataTTL)) return std::nullopt;
  if (!row.ContentDigest || !row.ContentDigest->starts_with("sha256:")) return std::nullopt;
  if (!row.Size || *row.Size > metadataSizeLimit()) return std::nullopt;
  return std::move(row);
}

base::Result<base::ReadCloserPtr> Proxy::openMetadataEntry(const base::Context& ctx, std::string_view ecosystem,
                                                           std::string_view key, const metadataRow& row) {
  // The prefix is cut so the integrity checks get bare hex; a row without a digest passes an empty
  // string.
  std::string_view digest = row.ContentDigest ? std::string_view(*row.ContentDigest) : std::string_view();
  base::CutPrefix(digest, "sha256:");
  auto checks = newIntegrityChecks(digest, "");
  if (!checks) return base::Fail(checks.error());
  auto blob = Storage->Open(ctx, row.StoragePath);
  if (!blob) return base::Fail(blob.error());
  // The hook runs on the client's read, after this call has returned: it
  // keeps its own copies of what it names.
  auto onMismatch = [this, ecosystem = std::string(ecosystem), key = std::string(key), path = row.StoragePath,
                     want = row.ContentDigest.value_or("")](std::string_view reason) {
    log().Error("cached metadata failed integrity check",
                {{"ecosystem", ecosystem}, {"key", key}, {"path", path}, {"reason", reason}});
    metrics::RecordIntegrityFailure(ecosystem, "", "", "", path, base::Error::New(std::string(reason)));
    if (DB == nullptr) return;
    if (auto d = DB->DiscardMetadataCache(ecosystem, key, path, want);
        !d && !outage::Noted(d.error(), outage::Cost::Degraded)) {
      log().Warn("failed to clear corrupt metadata from cache", {{"error", d.error()}});
    }
  };
  auto wrapped = checks->wrapSeekable(std::move(*blob), std::move(onMismatch), true);
  if (!wrapped) return base::Fail(wrapped.error());
  return std::move(*wrapped);
}

void Proxy::recordStreamedMetadataHit(std::string_view ecosystem, const metadataRow& row) {
  recordMetadataRead(row);
  metrics::RecordMetadataCacheHit(ecosystem, row.Size.value_or(0));
}

// ---- publication dates of rewritten documents ----

base::Time Proxy::metadataDate(std::string_view ecosystem, std::string_view proxyURL, std::string_view name,
                               std::string_view etag) {
  // The zero time means the document is served undated. That happens with no database, with an
  // empty etag, on a store error, and after three attempts that never claim a date.
  if (DB == nullptr || etag.empty()) return {};
  const base::Time nowSec = truncateToSecond(clock());
  // An unclaimed result means a concurrent insert or swap got there first; the next attempt reads
  // the date that writer stored.
  for (int attempt = 0; attempt < 3; attempt++) {
    auto claim = claimMetadataDate(ecosystem, proxyURL, name, etag, nowSec);
    if (!claim) {
      // Served undated: a client sees no publication date for this one.
      if (outage::Noted(claim.error(), outage::Cost::Degraded)) return {};
      log().Warn("failed to date rewritten metadata", {{"ecosystem", ecosystem}, {"name", name}, {"error", claim.error()}});
      return {};
    }
    // A stored date later than the current second is not served.
    if (claim->claimed) return claim->date > nowSec ? base::Time{} : claim->date;
  }
  return {};
}

// The same etag gets its stored date back. A new etag replaces the stored date by compare-and-swap
// only when the current second is strictly later. Example: old date 12:00:05 and new content at
// 12:00:05.7, which truncates to 12:00:05, so it is served undated this time.
base::Result<Proxy::claimedDate> Proxy::claimMetadataDate(std::string_view ecosystem, std::string_view proxyURL,
                                                          std::string_view name, std::string_view etag,
                                                          base::Time nowSec) {
  auto got = DB->GetMetadataDate(ecosystem, proxyURL, name);
  if (!got) return base::Fail(got.error());
  if (*got) {
    const database::MetadataDate& old = **got;
    if (old.ETag == etag) return claimedDate{old.LastModified, true};
    // A new content takes a strictly later second than the one before, so
    // two contents of one document never share a Last-Modified.
    if (nowSec > old.LastModified) {
      auto swapped = DB->SwapMetadataDate(ecosystem, proxyURL, name, old, {std::string(etag), nowSec});
      if (!swapped) return base::Fail(swapped.error());
      return claimedDate{nowSec, *swapped};
    }
    return claimedDate{{}, true};
  }
  // A document seen for the first time within the second the proxy started is served undated, and
  // no row is inserted for it yet.
  if (nowSec > truncateToSecond(started)) {
    auto inserted = DB->InsertMetadataDate(ecosystem, proxyURL, name, {std::string(etag), nowSec});
    if (!inserted) return base::Fail(inserted.error());
    return claimedDate{nowSec, *inserted};
  }
  return claimedDate{{}, true};
}

}  // namespace tarnwick::handler
