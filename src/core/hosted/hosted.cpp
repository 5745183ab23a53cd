// Hosted packages in the core: the table of ecosystems that accept pushes,
// validation of push targets, the push itself, listing, deletion and the
// lookup the protocol handlers serve pushed files through.
#include "core/hosted/hosted.h"

#include <fmt/format.h>

#include <array>
#include <functional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "core/artifacts/cache_key.h"
#include "core/metrics/metrics.h"
#include "core/policy/denylist.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "identity/purl/ecosystem.h"
#include "store/database/db.h"
#include "store/outage.h"
#include "store/storage/storage.h"

namespace tarnwick::handler {
namespace {

using segments = std::vector<std::string_view>;

// One row per pushable ecosystem. validName checks the name's slash-separated segments; filename
// derives the stored file name; readManifest pulls a manifest out of the pushed archive;
// hostedOnly tests the first name segment against the proxy's configuration. A null readManifest
// means no manifest, and a null hostedOnly means the answer is always false.
struct hostedEcosystem {
  std::string_view key;
  bool (*validName)(const segments&);
  // Absent when the client names the file (and a version may hold several).
  std::string (*filename)(std::string_view name, std::string_view version);
  base::Result<std::string> (*readManifest)(base::Reader&, const HostedTarget&);
  bool (*hostedOnly)(const Proxy&, std::string_view first);

  // Only generic has no filename function, so its clients name each file and a version may hold
  // several.
  bool multiFile() const { return filename == nullptr; }
};

std::string_view lastSegment(std::string_view s) {
  size_t slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// npm accepts "pkg" or "@scope/pkg", composer "vendor/pkg", and generic one segment. npm
// "@acme/tool" at "1.2.0" stores "tool-1.2.0.tgz", and composer "acme/lib" at "3.0.0" stores
// "lib-3.0.0.zip".
const std::array<hostedEcosystem, 3> kHostedEcosystems{{
    {"npm",
     [](const segments& s) { return s.size() == 1 || (s.size() == 2 && s[0].starts_with('@')); },
     [](std::string_view name, std::string_view version) {
       return fmt::format("{}-{}.tgz", lastSegment(name), version);
     },
     readNPMManifest,
     // Scopes are matched exactly: npm itself treats them case-sensitively.
     [](const Proxy& p, std::string_view scope) {
       for (const std::string& s : p.HostedNPMScopes) {
         if (s == scope) return true;
       }
       return false;
     }},
    {"composer", [](const segments& s) { return s.size() == 2; },
     [](std::string_view name, std::string_view version) {
       return fmt::format("{}-{}.zip", lastSegment(name), version);
     },
     readComposerManifest,
     // Composer lower-cases package names, so vendors compare without case.
     [](const Proxy& p, std::string_view vendor) {
       for (const std::string& v : p.HostedComposerVendors) {
         if (base::EqualFoldASCII(v, vendor)) return true;
       }
       return false;
     }},
    {"generic", [](const segments& s) { return s.size() == 1; }, nullptr, nullptr, nullptr},
}};

// A linear scan with an exact key match; nullptr marks an ecosystem that cannot be pushed to.
const hostedEcosystem* lookupHosted(std::string_view ecosystem) {
  for (const hostedEcosystem& e : kHostedEcosystems) {
    if (e.key == ecosystem) return &e;
  }
  return nullptr;
}

// Empty segments are kept: "a//b" gives "a", "", "b", and "" gives one empty segment.
// validHostedSegment then rejects them instead of letting them silently collapse.
segments splitName(std::string_view name) {
  segments out;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    out.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Every part of a push path becomes a part of a storage key: nothing that
// could climb out of it or hide in a log line gets through. Control bytes
// never occur inside a multi-byte UTF-8 sequence, so a byte test suffices.
bool validHostedSegment(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || hasControlBytes(s)) return false;
  return s.find_first_of("/\\") == std::string_view::npos;
}

// The limit is in bytes and applies to each name segment, the version, the client's file name and
// the derived file name.
constexpr size_t kMaxHostedSegment = 255;

}  // namespace

bool HostedSupported(std::string_view ecosystem) { return lookupHosted(ecosystem) != nullptr; }

// True only for ecosystems whose row has no filename function.
bool HostedFileInPath(std::string_view ecosystem) {
  const hostedEcosystem* e = lookupHosted(ecosystem);
  return e != nullptr && e->multiFile();
}

// The checks run in this order: ecosystem known, name shape, file name allowed, each segment valid
// and within length, then version, then file name. A file name sent to a single-file ecosystem
// such as npm is invalid. A multi-file push without a file name passes here and is rejected by
// HostedTargetFor.
base::Status ValidateHostedPath(std::string_view ecosystem, std::string_view name, std::string_view version,
                                std::string_view filename) {
  const hostedEcosystem* e = lookupHosted(ecosystem);
  if (e == nullptr) return base::Failf("{}: {}", ErrPushUnsupported, ecosystem);
  segments segs = splitName(name);
  if (!e->validName(segs)) return base::Fail(errInvalidHostedPath);
  if (!filename.empty() && !e->multiFile()) return base::Fail(errInvalidHostedPath);
  for (std::string_view s : segs) {
    if (!validHostedSegment(s)) return base::Fail(errInvalidHostedPath);
    if (s.size() > kMaxHostedSegment) return base::Fail(errHostedSegmentTooLong);
  }
  if (!validHostedSegment(version)) return base::Fail(errInvalidHostedPath);
  if (!filename.empty() && !validHostedSegment(filename)) return base::Fail(errInvalidHostedPath);
  if (version.size() > kMaxHostedSegment || filename.size() > kMaxHostedSegment) {
    return base::Fail(errHostedSegmentTooLong);
  }
  return base::Ok();
}

base::Result<HostedTarget> HostedTargetFor(std::string_view ecosystem, std::string_view name,
                                           std::string_view version, std::string_view filename) {
  if (auto st = ValidateHostedPath(ecosystem, name, version, filename); !st) return base::Fail(st.error());
  const hostedEcosystem* e = lookupHosted(ecosystem);
  // A derived name can exceed the limit even when its parts do not: a 255-byte npm name plus a
  // version and ".tgz" is longer than 255.
  std::string file = e->multiFile() ? std::string(filename) : e->filename(name, version);
  // Reached by a multi-file ecosystem with no file name given.
  if (file.empty()) return base::Fail(errInvalidHostedPath);
  if (file.size() > kMaxHostedSegment) return base::Fail(errHostedSegmentTooLong);
  return HostedTarget{std::string(name), std::string(version), std::move(file)};
}

// Ecosystems without a manifest reader give an empty optional, not an error; a reader failure is
// passed on.
base::Result<std::optional<std::string>> readHostedManifest(std::string_view ecosystem, base::Reader& r,
                                                            const HostedTarget& target) {
  const hostedEcosystem* e = lookupHosted(ecosystem);
  if (e == nullptr) return base::Failf("{}: {}", ErrPushUnsupported, ecosystem);
  if (e->readManifest == nullptr) return std::optional<std::string>();
  auto m = e->readManifest(r, target);
  if (!m) return base::Fail(m.error());
  return std::optional<std::string>(std::move(*m));
}

// ---- the Proxy's hosted operations ----

base::Status Proxy::CheckPush(std::string_view ecosystem, std::string_view name, std::string_view version,
                              std::string_view filename) {
  // The denylist is consulted before the database. For single-file ecosystems, any local artifact
  // of the version blocks the push; otherwise only one with the same file name does. An unknown
  // ecosystem takes the per-file branch.
  auto ids = packagePURLStrings(ecosystem, name, version);
  if (!ids) return base::Fail(ids.error());
  if (versionDenied(Denylist.get(), ecosystem, name, version)) {
    return base::Failf("{}: {}", ErrVersionDenied, ids->Version);
  }
  const hostedEcosystem* e = lookupHosted(ecosystem);
  std::vector<database::Artifact> rows;
  if (e != nullptr && !e->multiFile()) {
    auto all = DB->GetArtifactsByVersionPURL(ids->Version);
    if (!all) return base::Fail(all.error(), "checking existing artifacts");
    rows = std::move(*all);
  } else {
    auto one = DB->GetArtifact(ids->Version, filename);
    if (!one) return base::Fail(one.error(), "checking existing artifact");
    if (*one) rows.push_back(std::move(**one));
  }
  // Cached upstream copies do not count: a push replaces them.
  for (const database::Artifact& a : rows) {
    if (a.Source == "local") return base::Fail(ErrAlreadyPushed);
  }
  return base::Ok();
}

// The detached context keeps the delete running after the request is cancelled. Failures that
// outage::Noted accepts are not logged again here.
void Proxy::discardStored(const base::Context& ctx, std::string_view key) {
  // A client that hung up mid-push still gets its half-pushed blob removed.
  if (auto del = Storage->Delete(ctx.Detached(), key); !del && !outage::Noted(del.error(), outage::Cost::Degraded)) {
    log().Warn("failed to delete pushed artifact from storage", {{"path", key}, {"error", del.error()}});
  }
}

// Steps in order: CheckPush, store while hashing, compare digests, read the manifest, scan, record
// in the database. Each failure after the store removes the blob through discardStored, so no
// failed push leaves an orphan in storage.
base::Result<HostedArtifact> Proxy::PushLocalArtifact(const base::Context& ctx, std::string_view ecosystem,
                                                      base::Reader& body, std::string_view contentType,
                                                      std::string_view name, std::string_view version,
                                                      std::string_view filename, std::string_view expectedSHA256) {
  if (auto st = CheckPush(ecosystem, name, version, filename); !st) return base::Fail(st.error());
  auto ids = packagePURLStrings(ecosystem, name, version);
  if (!ids) return base::Fail(ids.error());
  std::string key = artifactObjectKey(ecosystem, name, version, filename);

  // Both digests come from the one pass that writes the body to storage.
  base::Hasher sha512 = base::Hasher::New(base::HashAlgorithm::SHA512);
  // SHA-512 is taken through the tee while storage reports SHA-256, so the body is read only once.
  auto tee = base::TeeReader(base::NopCloser(body), sha512);
  base::MonoTime start = base::MonoNow();
  auto stored = Storage->Store(ctx, key, *tee);
  metrics::RecordStorageOperation("write", base::MonoNow() - start);
  if (!stored) {
    metrics::RecordStorageError("write", ids->Version, filename, "", key, stored.error());
    return base::Fail(stored.error(), "storing artifact");
  }
  // Standard base64 of the raw digest after a "sha512-" prefix, the form integrity fields carry.
  std::string integrity = "sha512-" + base::Base64Std.Encode(sha512.Sum());

  // The expected hex digest is compared without regard to case.
  if (!expectedSHA256.empty() && !base::EqualFoldASCII(expectedSHA256, stored->SHA256)) {
    discardStored(ctx, key);
    return base::Failf("{}: got {}", ErrPushedDigestMismatch, stored->SHA256);
  }

  HostedTarget target{std::string(name), std::string(version), std::string(filename)};
  std::optional<std::string> manifest;
  const hostedEcosystem* e = lookupHosted(ecosystem);
  if (e != nullptr && e->readManifest != nullptr) {
    // The body has already been consumed, so the manifest is read from the stored copy; the close
    // result is ignored.
    auto obj = Storage->Open(ctx, key);
    if (!obj) {
      discardStored(ctx, key);
      return base::Fail(obj.error(), "reading pushed archive");
    }
    auto m = readHostedManifest(ecosystem, **obj, target);
    (void)(*obj)->Close();
    if (!m) {
      discardStored(ctx, key);
      return base::Fail(m.error());
    }
    manifest = std::move(*m);
  }
  // Scanning runs only when scanners are configured, and a refused or failed scan removes the
  // blob.
  if (Scanners) {
    if (auto scan = runScan(ctx, ecosystem, name, version, filename, ids->Version, key, stored->Size, contentType);
        !scan) {
      discardStored(ctx, key);
      return base::Fail(scan.error());
    }
  }

  base::Time pushedAt = clock();
  // Single-file ecosystems keep the archive's integrity on the version row as well.
  const bool versionLevel = e != nullptr && !e->multiFile();
  database::Package pkg;
  pkg.PURL = ids->Package;
  pkg.Ecosystem = std::string(ecosystem);
  pkg.Name = std::string(name);
  database::Version ver;
  ver.PURL = ids->Version;
  ver.PackagePURL = ids->Package;
  if (versionLevel) ver.Integrity = integrity;
  database::Artifact art;
  art.VersionPURL = ids->Version;
  art.Filename = std::string(filename);
  art.StoragePath = key;
  art.ContentHash = stored->SHA256;
  art.Size = stored->Size;
  if (!contentType.empty()) art.ContentType = std::string(contentType);
  art.FetchedAt = pushedAt;
  art.Manifest = manifest;
  // The per-version flag tells the database which slot must be unique.
  if (auto rec = DB->RecordLocalArtifact(pkg, ver, versionLevel, art); !rec) {
    discardStored(ctx, key);
    // Two pushes of one slot both pass CheckPush; the database admits one.
    if (base::Is(rec.error(), database::ErrLocalArtifactExists)) return base::Fail(ErrAlreadyPushed);
    return base::Fail(rec.error(), "recording pushed artifact");
  }
  return HostedArtifact{std::string(version), std::string(filename), stored->SHA256, stored->Size, pushedAt};
}

// A name that yields no package URL is an error here. Missing optional columns become "", 0 and
// the zero time.
base::Result<std::vector<HostedArtifact>> Proxy::LocalArtifacts(std::string_view ecosystem, std::string_view name) {
  std::string pkg = purl::MakePURLString(ecosystem, name, "");
  if (pkg.empty()) return base::Failf("{}: {} {}", errPackageIdentity, ecosystem, base::Quote(name));
  auto rows = DB->GetLocalArtifacts(pkg);
  if (!rows) return base::Fail(rows.error(), "listing local artifacts");
  std::vector<HostedArtifact> out;
  out.reserve(rows->size());
  for (const database::LocalArtifact& a : *rows) {
    out.push_back({database::VersionFromPURL(a.VersionPURL), a.Filename, a.ContentHash.value_or(""),
                   a.Size.value_or(0), a.FetchedAt.value_or(base::Time{})});
  }
  return out;
}

// With hosting off, or a name that yields no package URL, this returns an empty list, not an
// error. Rows without a manifest, which includes every generic file, are skipped, as are denied
// versions.
base::Result<std::vector<localVersion>> Proxy::localVersions(std::string_view ecosystem, std::string_view name) {
  std::vector<localVersion> out;
  if (!HostedEnabled) return out;
  std::string pkg = purl::MakePURLString(ecosystem, name, "");
  if (pkg.empty()) return out;
  auto rows = DB->GetLocalArtifacts(pkg);
  if (!rows) return base::Fail(rows.error(), "listing local versions");
  for (const database::LocalArtifact& a : *rows) {
    if (!a.Manifest) continue;
    std::string version = database::VersionFromPURL(a.VersionPURL);
    if (versionDenied(Denylist.get(), ecosystem, name, version)) continue;
    out.push_back({std::move(version), a.Filename, a.ContentHash.value_or(""), a.Integrity.value_or(""), *a.Manifest,
                   a.FetchedAt.value_or(base::Time{})});
  }
  return out;
}

// Only names with a slash qualify. The part before the first slash goes to the ecosystem's
// predicate, so "@acme/tool" tests "@acme" and "Acme/lib" matches a vendor "acme". Generic has no
// predicate and gives false.
bool Proxy::hostedOnly(std::string_view ecosystem, std::string_view name) const {
  if (!HostedEnabled) return false;
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  const hostedEcosystem* e = lookupHosted(ecosystem);
  return e != nullptr && e->hostedOnly != nullptr && e->hostedOnly(*this, name.substr(0, slash));
}

// DeleteLocalVersion passes an empty file name and DeleteLocalFile a specific one. When no rows
// are deleted, the caller's own not-found error is returned, so the two cases report different
// errors.
base::Status Proxy::deleteLocal(std::string_view ecosystem, std::string_view name, std::string_view version,
                                std::string_view filename, const base::Error& notFound) {
  auto ids = packagePURLStrings(ecosystem, name, version);
  if (!ids) return base::Fail(ids.error());
  // The blobs are queued with the rows, for the reclaim loop to delete once
  // nothing refers to them.
  auto n = DB->DeleteLocalArtifacts(ids->Version, filename);
  if (!n) return base::Fail(n.error(), "deleting local artifacts");
  if (*n == 0) return base::Fail(notFound);
  return base::Ok();
}

base::Status Proxy::DeleteLocalVersion(std::string_view ecosystem, std::string_view name, std::string_view version) {
  return deleteLocal(ecosystem, name, version, "", ErrNoPushedVersion);
}

base::Status Proxy::DeleteLocalFile(std::string_view ecosystem, std::string_view name, std::string_view version,
                                    std::string_view filename) {
  return deleteLocal(ecosystem, name, version, filename, ErrNoPushedFile);
}

// An empty optional means the file is not a pushed one, either because hosting is off, there is no
// row, or the row is an upstream copy, and the caller may look elsewhere.
base::Result<std::optional<CacheResult>> Proxy::GetLocalArtifact(const base::Context& ctx, std::string_view ecosystem,
                                                                 std::string_view name, std::string_view version,
                                                                 std::string_view filename) {
  if (!HostedEnabled) return std::optional<CacheResult>();
  auto ids = packagePURLStrings(ecosystem, name, version);
  if (!ids) return base::Fail(ids.error());
  auto row = DB->GetArtifact(ids->Version, filename);
  if (!row) return base::Fail(row.error(), "checking artifact source");
  if (!*row || (*row)->Source != "local") return std::optional<CacheResult>();
  // Denial is checked only once the row is known to be local.
  if (denied(ids->Version)) return base::Failf("{}: {}", ErrVersionDenied, ids->Version);
  auto hit = readStored(ctx, ids->Package, ids->Version, filename);
  // An error or a hit is returned as is. A local row whose blob is missing goes to
  // localArtifactMiss, and only if that succeeds is it reported as not found.
  if (!hit || *hit) return hit;
  if (auto st = localArtifactMiss(ids->Version, filename); !st) return base::Fail(st.error());
  return std::optional<CacheResult>();
}

}  // namespace tarnwick::handler
