/*
 * Serves pacman repositories. Package archives and their .sig files become cached artifacts. A
 * sync database blob is stored under the digest of its own content. A database signature is stored
 * under the digest of the database it was fetched with. A database request answers a fresh row
 * directly or joins sharedRefresh. refresh fetches the database, then up to three times fetches
 * the signature and fetches the database again, and stores the signature only when the database
 * digest has not changed. A signature request looks for the signature paired with the digest it
 * currently holds; otherwise it joins the same coalesced refresh. Database and signature stores
 * take the same per-database-key mutex. When metadata caching or the DB is off, both fall back to
 * the generic repository-document path.
 */
#include "handlers/arch/handler.h"

#include <re2/re2.h>

#include "base/crypto.h"
#include "core/metrics/metrics.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/upstream_held.h"
#include "store/database/db.h"
#include "store/outage.h"
#include "store/storage/storage.h"

namespace tarnwick::handler {
namespace {

constexpr std::string_view kEcosystem = "arch";
// Limits the fetch-signature, then fetch-database-again loop in refresh. Each extra round follows
// a database that changed between the two fetches.
constexpr int kPairingAttempts = 3;

const RE2& databasePattern() {
  // Matches a bare file name only, with no slash. For example, "core.db", "core.db.tar.gz" and
  // "extra.files.tar.zst" match, while "core.db.sig" does not.
  static const RE2 re(R"(^[^/]+\.(?:db|files)(?:\.tar(?:\.(?:gz|xz|zst|bz2|lz4|lzo|lrz|lz|Z))?)?$)");
  return re;
}
const RE2& packagePattern() {
  // For example, "linux-6.7.1.arch1-1-x86_64.pkg.tar.zst" gives name "linux", version
  // "6.7.1.arch1-1" and arch "x86_64". The version and arch groups admit no hyphen, so the name
  // takes every earlier hyphen. An epoch such as "2:1.0-3" is allowed.
  static const RE2 re(
      R"(^(.+)-((?:\d+:)?[^-/:]+-[^-/:]+)-([^-/:]+)\.pkg\.tar(?:\.(?:zst|xz|gz|bz2|lz4|lzo|lrz|lz|Z))?$)");
  return re;
}

std::string_view withoutSig(std::string_view name) {
  // Strips a single ".sig" suffix only.
  if (name.ends_with(".sig")) name.remove_suffix(4);
  return name;
}

std::string_view hexOf(std::string_view digest) {
  if (digest.starts_with("sha256:")) digest.remove_prefix(7);
  return digest;
}

bool validDigest(const std::optional<std::string>& digest) {
  // 71 is the 7 characters of "sha256:" plus 64 hex digits. Only lower-case hex is accepted.
  if (!digest || !digest->starts_with("sha256:") || digest->size() != 71) return false;
  for (char c : hexOf(*digest)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string archDatabase::coalesceKey(std::string_view kind) const {
  // A NUL and the kind follow the base key. So the "database" key and each "signature\0<digest>"
  // key of one database all differ.
  std::string key = metadataCoalesceKey(kEcosystem, databaseKey, databaseURL, "*/*", false, "identity");
  key.push_back('\0');
  key.append(kind);
  return key;
}

std::string archDigest(std::string_view body) { return "sha256:" + base::SHA256Hex(body); }

std::string archBlobPath(std::string_view databaseKey, std::string_view digest) {
  // Each distinct database content gets its own path, so writing a new content never overwrites
  // the blob that the current row still names.
  return "_metadata/arch/" + std::string(databaseKey) + "/" + std::string(hexOf(digest));
}
std::string archSignaturePath(std::string_view signatureKey, std::string_view databaseDigest) {
  return "_metadata/arch/" + std::string(signatureKey) + "/" + std::string(hexOf(databaseDigest));
}
std::string archMissingSignaturePath(std::string_view signatureKey, std::string_view databaseDigest) {
  // The suffix keeps a not-found marker apart from a real signature that is paired with the same
  // database digest.
  return archSignaturePath(signatureKey, databaseDigest) + "-missing";
}

bool isArchDatabase(std::string_view filename) { return RE2::FullMatch(filename, databasePattern()); }
bool isArchDatabaseSignature(std::string_view filename) {
  // For example, "core.db.sig" is stripped to "core.db", which then has to match the database
  // pattern.
  return filename.ends_with(".sig") && isArchDatabase(withoutSig(filename));
}
bool isArchPackage(std::string_view filename) { return RE2::FullMatch(filename, packagePattern()); }
bool isArchPackageSignature(std::string_view filename) {
  return filename.ends_with(".sig") && isArchPackage(withoutSig(filename));
}

archPackage parseArchPackage(std::string_view filename) {
  archPackage out;
  // Returns a fresh empty value on mismatch, so no partly filled capture is ever returned.
  if (!RE2::FullMatch(withoutSig(filename), packagePattern(), &out.name, &out.version, &out.arch)) return {};
  return out;
}

ArchHandler::ArchHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                         const std::map<std::string, std::string>& repos)
    : proxy_(std::move(proxy)),
      proxyURL_(trimOneSlash(baseURL)),
      repositories_(makeRepositoryTable(repos, kDefaultArchRepositoryName, kDefaultArchRepository)) {}

std::shared_ptr<ArchHandler> NewArchHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                            const std::map<std::string, std::string>& repositories) {
  return std::make_shared<ArchHandler>(std::move(proxy), baseURL, repositories);
}

net::Handler ArchHandler::Routes() {
  std::shared_ptr<ArchHandler> self = shared_from_this();
  return [self](net::ResponseWriter& w, net::Request& r) { self->dispatch(w, r); };
}

archDatabase ArchHandler::database(std::string_view repository, std::string_view upstreamURL,
                                   std::string_view path) const {
  // The signature's row key and URL come from the database path plus ".sig", so every signature is
  // tied to exactly one database.
  const std::string sigPath = std::string(path) + ".sig";
  return archDatabase{namedRepositoryKey(repository, upstreamURL, path), repositoryFileURL(upstreamURL, path),
                      namedRepositoryKey(repository, upstreamURL, sigPath), repositoryFileURL(upstreamURL, sigPath)};
}

void ArchHandler::dispatch(net::ResponseWriter& w, net::Request& r) {
  auto path = openRepositoryRequest(w, r);
  if (!path) return;
  auto at = selectRepository(repositories_, *path);
  if (!at) return repositoryNotFoundPage(w);
  std::string_view file = lastPathElement(at->rest);
  // Tests run from most specific to least. A database signature cannot match the database pattern,
  // because that pattern allows no ".sig" suffix.
  if (isArchDatabase(file)) return handleDatabase(w, r, *at);
  if (isArchDatabaseSignature(file)) return handleDatabaseSignature(w, r, *at);
  if (isArchPackage(file) || isArchPackageSignature(file)) return handlePackageDownload(w, r, *at);
  proxyFile(w, r, *at);
}

void ArchHandler::handleMetadata(net::ResponseWriter& w, net::Request& r, const repositoryPath& at) {
  serveRepositoryDocument(*proxy_, w, r, kEcosystem, at);
}

void ArchHandler::proxyFile(net::ResponseWriter& w, net::Request& r, const repositoryPath& at) {
  proxy_->ProxyFile(w, r, repositoryFileURL(at.upstreamURL, at.rest));
}

void ArchHandler::handlePackageDownload(net::ResponseWriter& w, net::Request& r, const repositoryPath& at) {
  archPackage pkg = parseArchPackage(lastPathElement(at.rest));
  if (pkg.name.empty()) return proxyFile(w, r, at);
  // The repository name prefixes the cache path, so the same file name in two repositories is
  // stored in two places.
  const std::string cacheFile = std::string(at.repository) + "/" + std::string(at.rest);
  proxy_->log().Info("arch package download", {{"repository", at.repository},
                                               {"name", pkg.name},
                                               {"version", pkg.version},
                                               {"arch", pkg.arch},
                                               {"signature", at.rest.ends_with(".sig")}});
  serveRepositoryPackage(*proxy_, w, r,
                         {kEcosystem, pkg.name, pkg.version, cacheFile, repositoryFileURL(at.upstreamURL, at.rest),
                          "application/octet-stream"});
}

// ---- databases ----

void ArchHandler::handleDatabase(net::ResponseWriter& w, net::Request& r, const repositoryPath& at) {
  // With no metadata cache or no DB, there are no rows to pair with, so the generic document path
  // is used.
  if (!proxy_->CacheMetadata || proxy_->DB == nullptr) return handleMetadata(w, r, at);
  archDatabase db = database(at.repository, at.upstreamURL, at.rest);
  cachedMetadata state = proxy_->cachedMetadataState(r.Context(), kEcosystem, db.databaseKey, nullptr);
  if (state.fresh) {
    // A fresh database is answered without looking at its signature.
    metrics::RecordMetadataCacheHit(kEcosystem, static_cast<int64_t>(state.fresh->bytes().size()));
    // The validators come from the row just read rather than a second
    // lookup: a fresh hit costs one row read.
    auto [v, stale] = proxy_->cachedMetaFor(*state.row);
    const metadataResult& doc = *state.fresh;
    return writeMetadataBody(w, r, v.etag, v.lastModified, stale, doc.bytes(), doc.contentType, doc.contentEncoding);
  }
  metrics::RecordMetadataCacheMiss(kEcosystem);
  // Misses pass useFresh=true, so a row that a concurrent refresh has just made fresh is reused
  // instead of being fetched again. The answer may be stale, so the proxy decides staleness from
  // the row.
  writeMetadata(w, r, db.databaseKey, sharedRefresh(r.Context(), true, db), true);
}

void ArchHandler::handleDatabaseSignature(net::ResponseWriter& w, net::Request& r, const repositoryPath& at) {
  if (!proxy_->CacheMetadata || proxy_->DB == nullptr) return handleMetadata(w, r, at);
  // The keys are built from the database path, and the signature key is derived from it.
  archDatabase db = database(at.repository, at.upstreamURL, withoutSig(at.rest));
  found cached = cachedSignature(r.Context(), db);
  if (cached.hit) {
    metrics::RecordMetadataCacheHit(kEcosystem, static_cast<int64_t>(cached.res.bytes().size()));
    return writeMetadata(w, r, db.signatureKey, cached.res, false);
  }
  metrics::RecordMetadataCacheMiss(kEcosystem);
  // This is empty when no row with a valid digest exists yet. All requests that saw the same
  // digest share one pairing run.
  const std::string digest = databaseDigest(db);
  std::string kind = "signature";
  kind.push_back('\0');
  kind.append(digest);
  auto [res, joined] = proxy_->coalesceMetadata(r.Context(), db.coalesceKey(kind), [&](const base::Context& ctx) {
    if (!digest.empty()) {
      // Checked again inside the coalesced work, because an earlier leader for this key may
      // already have stored the pair.
      if (found again = storedSignature(ctx, digest, db); again.hit) return again.res;
    }
    // The database is asked for again even when young: the signature
    // belongs to whatever upstream holds now.
    metadataResult refreshed = sharedRefresh(ctx, false, db);
    if (refreshed.err) return refreshed;
    // With no digest known beforehand, any signature paired with the now-current database is
    // taken. Otherwise only the one for the digest this request started with is accepted.
    found paired = digest.empty() ? cachedSignature(ctx, db) : storedSignature(ctx, digest, db);
    if (paired.hit) return paired.res;
    // The database changed while this request was in flight: its old
    // signature is gone and the new one belongs to another database than
    // the one this client may hold.
    return metadataResult::failed(errArchSignatureUnpaired);
  });
  (void)joined;
  // A paired signature is never reported stale; see writeMetadata.
  writeMetadata(w, r, db.signatureKey, res, false);
}

metadataResult ArchHandler::sharedRefresh(const base::Context& ctx, bool useFresh, const archDatabase& db) {
  // Database and signature requests share this key, so a signature request
  // arriving during a database refresh waits for that refresh.
  return proxy_
      ->coalesceMetadata(ctx, db.coalesceKey("database"),
                         [&](const base::Context& wctx) {
                           // The state is read again after the wait, because another refresh may
                           // have changed the row in the meantime.
                           cachedMetadata state = proxy_->cachedMetadataState(wctx, kEcosystem, db.databaseKey, nullptr);
                           if (useFresh && state.fresh) return *state.fresh;
                           return refresh(wctx, std::move(state.row), db);
                         })
      .first;
}

metadataResult ArchHandler::refresh(const base::Context& ctx, std::optional<row> current, const archDatabase& db) {
  stored latest = fetchDatabase(ctx, current, db);
  if (latest.res.err) return latest.res;
  for (int attempt = 0; attempt < kPairingAttempts; ++attempt) {
    // Without a row or a well-formed digest there is nothing to pair a signature with.
    if (!latest.current || !validDigest(latest.current->ContentDigest)) break;
    const std::string digest = *latest.current->ContentDigest;
    if (storedSignature(ctx, digest, db).hit) break;
    auto signature = proxy_->fetchUpstreamMetadata(ctx, db.signatureURL, nullptr, "*/*", "identity");
    if (!signature) {
      // Only a not-found answer records a missing-signature marker. Other failures store nothing,
      // so a later request tries again.
      if (base::Is(signature.error(), errUpstreamNotFound)) storeSignature(ctx, digest, std::nullopt, db);
      break;
    }
    // The database is asked for once more: when it is still the same, the
    // signature fetched in between belongs to it.
    auto again = proxy_->fetchUpstreamMetadata(ctx, db.databaseURL, &*latest.current, "*/*", "identity");
    if (!again) break;
    // For example, if the first fetch has digest D1, the signature is fetched, and the second
    // fetch also has D1, then the signature is stored under D1. If the second fetch has D2, D2 is
    // stored, and the next round tries to pair with D2.
    if (archDigest(again->body ? std::string_view(*again->body) : std::string_view()) == digest) {
      storeSignature(ctx, digest, *signature, db);
      break;
    }
    latest = storeDatabase(ctx, *again, db);
    if (latest.res.err) return latest.res;
  }
  // Whatever stopped the pairing, the database itself is answered; a
  // signature request reports the pairing failure on its own.
  return latest.res;
}

ArchHandler::stored ArchHandler::fetchDatabase(const base::Context& ctx, const std::optional<row>& current,
                                               const archDatabase& db) {
  const row* validators = current ? &*current : nullptr;
  auto doc = proxy_->fetchUpstreamMetadata(ctx, db.databaseURL, validators, "*/*", "identity");
  // If the conditional fetch reports missing cached metadata, it is retried without validators, so
  // a full body is requested.
  if (!doc && base::Is(doc.error(), errCachedMetadataMissing)) {
    doc = proxy_->fetchUpstreamMetadata(ctx, db.databaseURL, nullptr, "*/*", "identity");
  }
  if (!doc) {
    // With no row and no upstream answer, there is nothing to serve.
    if (!current) {
      return {std::nullopt,
              metadataResult::failed(base::Errorf("upstream failed and no cached metadata: {}", doc.error()))};
    }
    proxy_->log().Warn("upstream metadata fetch failed, checking cache",
                       {{"ecosystem", kEcosystem}, {"key", db.databaseKey}, {"error", doc.error()}});
    // Prefers the newest row, which another process may have written, and falls back to the row
    // passed in.
    std::optional<row> latest = proxy_->currentMetadataEntry(kEcosystem, db.databaseKey, *current);
    return readDatabase(ctx, latest ? *latest : *current, doc.error());
  }
  return storeDatabase(ctx, *doc, db);
}

ArchHandler::stored ArchHandler::storeDatabase(const base::Context& ctx, const upstreamMetadata& doc,
                                               const archDatabase& db) {
  std::string_view body = doc.body ? std::string_view(*doc.body) : std::string_view();
  const std::string digest = archDigest(body);
  const std::string path = archBlobPath(db.databaseKey, digest);
  // The lock is held until return. It covers the blob write, the row re-read and the delete of the
  // superseded blob.
  auto held = lock(db.databaseKey);
  std::optional<row> old = metadataRow(db.databaseKey);
  // blobExists counts "cannot tell" as present, so an unreachable store does not cause a rewrite.
  if (old && old->StoragePath == path && blobExists(ctx, path)) {
    // Same content: no blob is rewritten, only the row's validators and
    // fetch time move.
    touchDatabase(*old, doc);
  } else {
    proxy_->cacheMetadataBlob(ctx, kEcosystem, db.databaseKey, path, doc);
  }
  // The row is read again, because cacheMetadataBlob may not have recorded the new path.
  std::optional<row> current = metadataRow(db.databaseKey);
  metadataResult res;
  // The body is never null in the result. A missing upstream body becomes an empty string.
  res.body = doc.body ? doc.body : std::make_shared<const std::string>();
  res.contentType = doc.contentType;
  res.contentEncoding = doc.contentEncoding;
  // With no row the fetched body is still answered, but with no digest. refresh then stops
  // pairing, because there is no current row.
  if (!current) return {std::nullopt, std::move(res)};
  if (current->StoragePath == path) {
    if (old && old->StoragePath != path && proxy_->Storage != nullptr) {
      // Superseded: only this process writes this key under its lock, and
      // every other instance checks its row before it deletes anything.
      (void)proxy_->Storage->Delete(ctx, old->StoragePath);
    }
    // A digest is set only when the row names this very blob.
    res.digest = digest;
    return {std::move(current), std::move(res)};
  }
  // The row still names some other blob, so that blob is served, with errArchDatabaseNotCached as
  // the cause.
  return readDatabase(ctx, *current, errArchDatabaseNotCached);
}

void ArchHandler::touchDatabase(const row& current, const upstreamMetadata& doc) {
  row next = current;
  // An empty ETag or a zero Last-Modified keeps the row's old value instead of clearing it.
  if (!doc.etag.empty()) next.ETag = doc.etag;
  if (!doc.lastModified.IsZero()) next.LastModified = doc.lastModified;
  next.FetchedAt = proxy_->clock();
  // Failures that outage::Noted has already accounted for are not logged a second time.
  if (auto up = proxy_->DB->UpsertMetadataCache(next); !up && !outage::Noted(up.error(), outage::Cost::Degraded)) {
    proxy_->log().Warn("failed to record cached metadata",
                       {{"ecosystem", kEcosystem}, {"key", current.Name}, {"error", up.error()}});
  }
}

ArchHandler::stored ArchHandler::readDatabase(const base::Context& ctx, const row& current, const base::Error& cause) {
  auto read = proxy_->readCachedMetadata(ctx, current, nullptr);
  if (!read) {
    // The read's own error stays in the chain: a storage that cannot be used
    // now is answered "come back later", not as a broken upstream.
    std::string why = "cached database unusable (" + read.error().Message() + "): " + cause.Message();
    return {std::nullopt, metadataResult::failed(base::WrapMany(std::move(why), {cause, read.error()}))};
  }
  return {current, std::move(*read)};
}

// ---- signatures ----

std::string ArchHandler::databaseDigest(const archDatabase& db) {
  std::optional<row> current = metadataRow(db.databaseKey);
  // An empty string is the "no pairable digest" signal that callers test for.
  if (!current || !validDigest(current->ContentDigest)) return {};
  return *current->ContentDigest;
}

ArchHandler::found ArchHandler::cachedSignature(const base::Context& ctx, const archDatabase& db) {
  const std::string digest = databaseDigest(db);
  if (digest.empty()) return {};
  return storedSignature(ctx, digest, db);
}

ArchHandler::found ArchHandler::storedSignature(const base::Context& ctx, std::string_view databaseDigest,
                                                const archDatabase& db) {
  std::optional<row> sig = metadataRow(db.signatureKey);
  if (!sig) return {};
  // A missing marker counts only while it is younger than MetadataTTL. A zero TTL or no fetch time
  // makes it a miss, so refresh asks upstream again.
  if (sig->StoragePath == archMissingSignaturePath(db.signatureKey, databaseDigest)) {
    const base::Duration ttl = proxy_->MetadataTTL;
    const bool fresh = ttl > base::Duration::zero() && sig->FetchedAt && !sig->FetchedAt->IsZero() &&
                       proxy_->clock() - *sig->FetchedAt < ttl;
    if (!fresh) return {};
    // A hit that carries errUpstreamNotFound, so the client is answered through
    // writeMetadataFetchError without contacting upstream.
    return {true, metadataResult::failed(errUpstreamNotFound)};
  }
  // A signature stored for another database digest is a miss, and is never served against this
  // database.
  if (sig->StoragePath != archSignaturePath(db.signatureKey, databaseDigest)) return {};
  auto read = proxy_->readCachedMetadata(ctx, *sig, nullptr);
  // An unreadable blob is treated as a miss, so the coalesced refresh can store it again.
  if (!read) return {};
  return {true, std::move(*read)};
}

void ArchHandler::storeSignature(const base::Context& ctx, std::string_view databaseDigest,
                                 const std::optional<upstreamMetadata>& signature, const archDatabase& db) {
  upstreamMetadata marker;
  std::string path;
  if (signature) {
    path = archSignaturePath(db.signatureKey, databaseDigest);
  } else {
    path = archMissingSignaturePath(db.signatureKey, databaseDigest);
    // The marker has an empty body. Its meaning lies only in its "-missing" path.
    marker.body = std::make_shared<const std::string>();
    marker.contentType = "application/octet-stream";
  }
  // The database's lock: a database store and a signature store of one
  // database never interleave.
  auto held = lock(db.databaseKey);
  std::optional<row> old = metadataRow(db.signatureKey);
  proxy_->cacheMetadataBlob(ctx, kEcosystem, db.signatureKey, path, signature ? *signature : marker);
  // The old blob is deleted only after the row is confirmed to name the new path. A failed write
  // therefore never removes the blob the row still points to.
  if (old && old->StoragePath != path && proxy_->Storage != nullptr) {
    std::optional<row> current = metadataRow(db.signatureKey);
    if (current && current->StoragePath == path) (void)proxy_->Storage->Delete(ctx, old->StoragePath);
  }
}

bool ArchHandler::blobExists(const base::Context& ctx, std::string_view path) {
  if (proxy_->Storage == nullptr) return false;
  auto exists = proxy_->Storage->Exists(ctx, path);
  // When the store cannot say, the blob is taken to be there: rewriting it
  // is the costlier mistake.
  return !exists || *exists;
}

std::optional<ArchHandler::row> ArchHandler::metadataRow(std::string_view key) {
  if (proxy_->DB == nullptr) return std::nullopt;
  auto got = proxy_->DB->GetMetadataCache(kEcosystem, key);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// The map is touched only under locksMu_. The per-key mutex is locked after locksMu_ is released,
// so waiting on one key never blocks lookups for other keys. The pointer stays valid because
// entries are never erased and unique_ptr targets do not move on rehash.
std::unique_lock<std::mutex> ArchHandler::lock(const std::string& key) {
  std::mutex* mu = nullptr;
  {
    std::lock_guard lk(locksMu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  return std::unique_lock<std::mutex>(*mu);
}

void ArchHandler::writeMetadata(net::ResponseWriter& w, net::Request& r, std::string_view rowName,
                                const metadataResult& res, bool mayBeStale) {
  // Any error, including a cached not-found marker, is written as a fetch error.
  if (res.err) return proxy_->writeMetadataFetchError(w, res.err);
  if (mayBeStale) {
    // Database answers let the proxy judge staleness from the named row.
    return proxy_->writeMetadataCachedResponseWithEncoding(w, r, kEcosystem, rowName, res.bytes(), res.contentType,
                                                           res.contentEncoding);
  }
  // A signature paired with the database held never ages: it is current
  // for as long as that database is, whatever its row's fetch time.
  auto [v, stale] = proxy_->lookupCachedMeta(kEcosystem, rowName);
  (void)stale;
  writeMetadataBody(w, r, v.etag, v.lastModified, false, res.bytes(), res.contentType, res.contentEncoding);
}

}  // namespace tarnwick::handler
