// The cache-hit road: looking an artifact up in the database, opening its
// blob behind a verifying reader (or signing a redirect), and dropping
// records that can no longer be served.
#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "core/artifacts/cache_key.h"
#include "core/fetch/fetcher.h"
#include "core/requests/go_path.h"
#include "core/fetch/resolver.h"
#include "core/integrity/integrity_checks.h"
#include "core/metrics/metrics.h"
#include "core/proxy.h"
#include "identity/purl/ecosystem.h"
#include "identity/purl/purl.h"
#include "store/database/db.h"
#include "store/outage.h"
#include "store/storage/storage.h"

namespace tarnwick::handler {
namespace {

// A Go module path under the module proxy's case encoding; none for a path
// holding "!", which the encoding reserves for itself.
std::optional<std::string> escapeModulePath(std::string_view path) {
  if (path.find('!') != std::string_view::npos) return std::nullopt;
  return handler::goCaseEncode(path);
}

// The names a cached artifact's mismatch hook reports. The hook runs after
// the lookup has returned, so it keeps copies; kept in one buffer, they
// cost one allocation per hit rather than one each.
class hitNames {
 public:
  hitNames(std::string_view purl, std::string_view filename, std::string_view path)
      : purlLen_(purl.size()), filenameLen_(filename.size()) {
    text_.reserve(purl.size() + filename.size() + path.size());
    text_.append(purl).append(filename).append(path);
  }
  std::string_view purl() const { return std::string_view(text_).substr(0, purlLen_); }
  std::string_view filename() const { return std::string_view(text_).substr(purlLen_, filenameLen_); }
  std::string_view path() const { return std::string_view(text_).substr(purlLen_ + filenameLen_); }

 private:
  std::string text_;
  size_t purlLen_;
  size_t filenameLen_;
};

}  // namespace

base::Result<std::optional<CacheResult>> Proxy::checkCache(const base::Context& ctx, std::string_view packagePURL,
                                                           std::string_view versionPURL, std::string_view filename) {
  auto hit = lookupCache(ctx, packagePURL, versionPURL, filename);
  if (!hit || *hit || StreamArtifacts) return hit;
  if (auto st = localArtifactMiss(versionPURL, filename); !st) return base::Fail(st.error());
  return std::optional<CacheResult>();
}

base::Status Proxy::localArtifactMiss(std::string_view versionPURL, std::string_view filename) {
  auto row = DB->GetArtifact(versionPURL, filename);
  if (!row) return base::Fail(row.error(), "checking artifact source");
  if (!*row || (*row)->Source != "local") return base::Ok();
  // A pushed file has no upstream to fetch it from again: a miss on one is
  // an error the client must see, never a silent fetch of something else.
  const base::Error& cause = (*row)->StoragePath ? errPushedArtifactUnreadable : errPushedArtifactGone;
  return base::Failf("{}: {} {}", cause, versionPURL, filename);
}

base::Result<std::optional<CacheResult>> Proxy::lookupCache(const base::Context& ctx, std::string_view packagePURL,
                                                            std::string_view versionPURL, std::string_view filename) {
  if (denied(versionPURL)) return base::Failf("{}: {}", ErrVersionDenied, versionPURL);
  if (StreamArtifacts) return std::optional<CacheResult>();
  auto hit = readStored(ctx, packagePURL, versionPURL, filename);
  if (!hit || *hit) return hit;
  auto moved = rekeyLegacyGoArtifact(packagePURL, versionPURL, filename);
  if (!moved) return base::Fail(moved.error());
  if (!*moved) return std::optional<CacheResult>();
  return readStored(ctx, packagePURL, versionPURL, filename);
}

base::Result<std::optional<CacheResult>> Proxy::readStored(const base::Context& ctx, std::string_view packagePURL,
                                                           std::string_view versionPURL, std::string_view filename) {
  auto found = DB->GetCachedArtifact(packagePURL, versionPURL, filename);
  if (!found) return base::Fail(found.error(), "checking artifact cache");
  if (!*found) return std::optional<CacheResult>();
  database::CachedArtifact& rec = **found;

  // A stored blob is checked against the SHA-256 recorded when it was
  // stored, and against the registry's declared integrity only when none
  // was: only then is that text parsed. Parsing it on every hit, for a
  // check that was then dropped, was a twentieth of a small hit's work.
  const std::string_view contentHash = hexOfDigest(rec.Artifact.Digest);
  auto checks = newIntegrityChecks(
      contentHash, contentHash.empty() && rec.Integrity ? std::string_view(*rec.Integrity) : std::string_view());
  if (!checks) {
    rejectUnusableCacheRecord(rec, versionPURL, filename, checks.error());
    return std::optional<CacheResult>();
  }

  // The record is this lookup's own: what the result needs moves out of
  // it. Its ecosystem and storage path stay for the reports below; the
  // path moves into the result once nothing reports it any more.
  CacheResult res;
  res.Artifact = std::move(rec.Artifact);
  res.Cached = true;
  res.StoredAt = rec.StoredAt;

  if (DirectServe) {
    auto url = Storage->SignedURL(ctx, rec.StoragePath, DirectServeTTL);
    if (url) {
      res.RedirectURL = rewriteSignedURLHost(*url, DirectServeBaseURL);
      recordCacheHit(rec.Ecosystem, versionPURL, filename);
      res.storagePath = std::move(rec.StoragePath);
      return std::optional<CacheResult>(std::move(res));
    }
    if (!base::Is(url.error(), storage::ErrSignedURLUnsupported)) {
      log().Warn("failed to sign storage URL, falling back to streaming",
                 {{"path", rec.StoragePath}, {"error", url.error()}});
    }
  }

  if (servingHead(ctx)) {
    auto* seekable = dynamic_cast<storage::SeekableReads*>(Storage);
    res.rangeable = seekable != nullptr && seekable->ReadsSeekable();
    recordCacheHit(rec.Ecosystem, versionPURL, filename);
    res.storagePath = std::move(rec.StoragePath);
    return std::optional<CacheResult>(std::move(res));
  }

  base::MonoTime start = base::MonoNow();
  auto stream = Storage->Open(ctx, rec.StoragePath);
  metrics::RecordStorageOperation("read", base::MonoNow() - start);
  if (!stream) {
    metrics::RecordStorageError("read", versionPURL, filename, "", rec.StoragePath, stream.error());
    // Only a blob that is gone is fetched again. One that cannot be opened
    // now (descriptors exhausted, permissions) is still there: refetching
    // it would fail the same way at its store, and the client is better
    // told to come back.
    if (!base::Is(stream.error(), storage::ErrBlobNotFound)) {
      // An outage of the storage is said once, by the answer that turns the
      // client away; only another kind of failure is worth a line of its own.
      if (outage::Unavailable(stream.error()) == nullptr) {
        log().Warn("cached artifact unreadable, storage error", {{"path", rec.StoragePath}, {"error", stream.error()}});
      }
      return base::Failf("{}: {}", storage::ErrUnavailable, stream.error());
    }
    log().Warn("cached artifact missing from storage, will refetch",
               {{"path", rec.StoragePath}, {"error", stream.error()}});
    // The row may have been kept from before another instance changed it:
    // the refetch below reads the database.
    DB->ForgetCachedArtifact(versionPURL, filename);
    return std::optional<CacheResult>();
  }

  integrityChecks stored = std::move(*checks).forStoredObject();
  // The hook runs on the client's read, possibly after this lookup returned:
  // it keeps its own copies of everything it names.
  auto onMismatch = [this, ecosystem = purl::NormalizeEcosystem(rec.Ecosystem),
                     names = hitNames(versionPURL, filename, rec.StoragePath)](std::string_view reason) {
    log().Error("cached artifact failed integrity check",
                {{"purl", names.purl()}, {"filename", names.filename()}, {"path", names.path()}, {"reason", reason}});
    metrics::RecordIntegrityFailure(ecosystem, names.purl(), names.filename(), "", names.path(),
                                         base::Error::New(std::string(reason)));
    verifiedRanges.forget(names.path());
    if (auto cleared = DB->ClearArtifactCache(names.purl(), names.filename(), names.path());
        !cleared && !outage::Noted(cleared.error(), outage::Cost::Degraded)) {
      log().Warn("failed to clear corrupt artifact from cache", {{"error", cleared.error()}});
    }
  };
  auto wrapped = std::move(stored).wrapSeekable(std::move(*stream), std::move(onMismatch), true);
  if (!wrapped) {
    rejectUnusableCacheRecord(rec, versionPURL, filename, wrapped.error());
    return std::optional<CacheResult>();
  }
  res.Reader = std::move(*wrapped);
  res.verified = &verifiedRanges;
  recordCacheHit(rec.Ecosystem, versionPURL, filename);
  res.storagePath = std::move(rec.StoragePath);
  return std::optional<CacheResult>(std::move(res));
}

void Proxy::recordCacheHit(std::string_view ecosystem, std::string_view versionPURL, std::string_view filename) {
  (void)DB->RecordArtifactHit(versionPURL, filename);
  metrics::RecordArtifactCacheHit(ecosystem);
}

void Proxy::rejectUnusableCacheRecord(const database::CachedArtifact& rec, std::string_view versionPURL,
                                      std::string_view filename, const base::Error& err) {
  log().Warn("cached artifact has unusable integrity metadata",
             {{"purl", versionPURL}, {"filename", filename}, {"path", rec.StoragePath}, {"error", err}});
  metrics::RecordIntegrityFailure(purl::NormalizeEcosystem(rec.Ecosystem), versionPURL, filename, "",
                                       rec.StoragePath, err);
  if (auto cleared = DB->ClearArtifactCache(versionPURL, filename, rec.StoragePath);
      !cleared && !outage::Noted(cleared.error(), outage::Cost::Degraded)) {
    log().Warn("failed to clear unusable artifact from cache", {{"error", cleared.error()}});
  }
}

base::Result<CacheResult> Proxy::openStoredArtifact(const base::Context& ctx, std::string_view path,
                                                    std::string_view versionPURL, std::string_view digest,
                                                    int64_t size, std::string_view filename,
                                                    std::string_view mediaType) {
  base::MonoTime start = base::MonoNow();
  auto stream = Storage->Open(ctx, path);
  metrics::RecordStorageOperation("read", base::MonoNow() - start);
  if (!stream) {
    metrics::RecordStorageError("read", versionPURL, filename, "", path, stream.error());
    if (!base::Is(stream.error(), storage::ErrBlobNotFound)) {
      return base::Failf("{}: opening cached artifact: {}", storage::ErrUnavailable, stream.error());
    }
    return base::Fail(stream.error(), "opening cached artifact");
  }
  CacheResult res;
  res.Reader = std::move(*stream);
  res.Artifact = artifacts::Artifact{std::string(versionPURL), std::string(digest), size, std::string(filename),
                                     std::string(mediaType)};
  return res;
}

std::optional<fetchedArtifact> Proxy::cachedArtifactRecord(std::string_view packagePURL, std::string_view versionPURL,
                                                           std::string_view filename, std::string_view expected) {
  auto found = DB->GetCachedArtifact(packagePURL, versionPURL, filename);
  if (!found || !*found) return std::nullopt;
  if (!expected.empty() && !base::EqualFoldASCII(expected, hexOfDigest((*found)->Artifact.Digest))) {
    return std::nullopt;
  }
  return fetchedArtifact{(*found)->Artifact, (*found)->StoragePath, (*found)->StoredAt};
}

base::Result<bool> Proxy::rekeyLegacyGoArtifact(std::string_view packagePURL, std::string_view versionPURL,
                                                std::string_view filename) {
  if (!versionPURL.starts_with("pkg:golang/")) return false;
  auto parsed = purl::Parse(versionPURL);
  if (!parsed) return false;
  std::string fullName = parsed->FullName();
  std::string lower = base::ToLowerASCII(fullName);
  if (fullName == lower) return false;

  auto legacy = packagePURLStrings("golang", lower, parsed->Version);
  if (!legacy) return base::Fail(legacy.error());
  auto row = DB->GetArtifact(legacy->Version, filename);
  if (!row) return base::Fail(row.error(), "reading legacy Go artifact");
  if (!*row || !(*row)->StoragePath || (*row)->Source != "upstream") return false;

  // Only a record whose upstream URL names this module, capitals and all,
  // is moved: a lower-cased record may belong to a different module.
  auto escaped = escapeModulePath(fullName);
  auto upstream = base::ParseURL((*row)->UpstreamURL);
  if (!escaped || !upstream) return false;
  std::string suffix = fmt::format("/{}/@v/{}.zip", *escaped, parsed->Version);
  if (!upstream->Path.ends_with(suffix)) return false;

  database::Package pkg;
  pkg.PURL = std::string(packagePURL);
  pkg.Ecosystem = "golang";
  pkg.Name = fullName;
  database::Version ver;
  ver.PURL = std::string(versionPURL);
  ver.PackagePURL = std::string(packagePURL);
  return DB->RekeyCachedArtifact(**row, pkg, ver);
}

base::Result<std::optional<CacheResult>> Proxy::GetCachedArtifact(const base::Context& ctx,
                                                                  std::string_view ecosystem, std::string_view name,
                                                                  std::string_view version,
                                                                  std::string_view filename) {
  return GetCachedArtifact(ctx, packagePURLStrings(ecosystem, name, version), filename);
}

base::Result<std::optional<CacheResult>> Proxy::GetCachedArtifact(const base::Context& ctx,
                                                                  const base::Result<packagePURLs>& ids,
                                                                  std::string_view filename) {
  if (!ids) return base::Fail(ids.error());
  return checkCache(ctx, ids->Package, ids->Version, filename);
}

base::Result<bool> Proxy::HasCachedArtifact(const base::Context& ctx, std::string_view ecosystem,
                                            std::string_view name, std::string_view version,
                                            std::string_view filename) {
  auto ids = packagePURLStrings(ecosystem, name, version);
  if (!ids) return base::Fail(ids.error());
  if (denied(ids->Version)) return base::Failf("{}: {}", ErrVersionDenied, ids->Version);
  if (StreamArtifacts) return false;
  auto found = DB->GetCachedArtifact(ids->Package, ids->Version, filename);
  if (!found) return base::Fail(found.error(), "checking artifact cache");
  if (!*found) return false;
  // An unusable record is only reported here; the lookup that serves it
  // clears it.
  if (!newIntegrityChecks(hexOfDigest((*found)->Artifact.Digest), (*found)->Integrity.value_or(""))) return false;
  return Storage->Exists(ctx, (*found)->StoragePath);
}

base::Status Proxy::ClearCachedArtifact(std::string_view ecosystem, std::string_view name, std::string_view version,
                                        std::string_view filename) {
  if (DB == nullptr || Storage == nullptr) return base::Ok();
  auto ids = packagePURLStrings(ecosystem, name, version);
  if (!ids) return base::Fail(ids.error());
  auto found = DB->GetCachedArtifact(ids->Package, ids->Version, filename);
  if (!found) return base::Fail(found.error(), "looking up cached artifact");
  if (!*found) return base::Ok();
  auto cleared = DB->ClearArtifactCache(ids->Version, filename, (*found)->StoragePath);
  if (!cleared) return base::Fail(cleared.error());
  return base::Ok();
}

base::Result<CacheResult> Proxy::GetOrFetchArtifact(const base::Context& ctx, std::string_view ecosystem,
                                                    std::string_view name, std::string_view version,
                                                    std::string_view filename) {
  std::string pkgName(name);
  if (ecosystem == "nuget") pkgName = base::ToLowerASCII(pkgName);
  auto ids = packagePURLStrings(ecosystem, pkgName, version);
  if (!ids) return base::Fail(ids.error());
  if (denied(ids->Version)) return base::Failf("{}: {}", ErrVersionDenied, ids->Version);

  std::optional<fetch::ArtifactInfo> resolved;
  std::string file(filename);
  if (file.empty()) {
    auto info = resolveArtifact(ctx, ecosystem, pkgName, version);
    if (!info) return base::Fail(info.error());
    if (info->Filename.empty()) return base::Fail(errResolvedNoFilename);
    file = info->Filename;
    if (RouteFor) {
      if (auto route = RouteFor(ecosystem, pkgName)) file = route->FilenamePrefix + file;
    }
    resolved = std::move(*info);
  }

  if (StreamArtifacts) {
    if (!resolved) {
      auto info = resolveArtifact(ctx, ecosystem, pkgName, version);
      if (!info) return base::Fail(info.error());
      resolved = std::move(*info);
    }
    std::string url = resolved->URL;
    return streamFromUpstream(ctx, ecosystem, pkgName, version, file, ids->Version, url, "", "",
                              [this, url](const base::Context& c) { return Fetcher->Fetch(c, url); });
  }

  auto hit = checkCache(ctx, ids->Package, ids->Version, file);
  if (!hit) return base::Fail(hit.error());
  if (*hit) return std::move(**hit);
  metrics::RecordArtifactCacheMiss(ecosystem);

  std::string pkgPURL = ids->Package, verPURL = ids->Version;
  return coalesceFetch(
      ctx, artifactCoalesceKey(verPURL, file, "", "", ""),
      [this, pkgPURL, verPURL, file] { return cachedArtifactRecord(pkgPURL, verPURL, file, ""); },
      [this, ecosystem = std::string(ecosystem), pkgName, version = std::string(version), file, pkgPURL, verPURL,
       resolved](const base::Context& c) {
        return fetchAndCache(c, ecosystem, pkgName, version, file, pkgPURL, verPURL, resolved);
      });
}

}  // namespace tarnwick::handler
