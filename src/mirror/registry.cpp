// Items whose files cannot be found from ecosystem, name and version alone:
// the registry (or the ecosystem's handler) says where they lie, and each
// is fetched under the identity its handler serves it by, so that the
// handler later finds the mirrored copy in the cache.
#include <array>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "core/proxy.h"
#include "handlers/composer/handler.h"
#include "handlers/conda/handler.h"
#include "handlers/julia/handler.h"
#include "handlers/pypi/filename.h"
#include "handlers/swift/handler.h"
#include "mirror/registry.h"
#include "mirror/versions.h"

namespace tarnwick::mirror {
namespace {

// A missing key and a non-string value, such as a number, both read as "".
std::string metadataText(const core::Metadata& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_string()) return {};
  return std::string(it->second.as_string());
}

std::string afterPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return std::string(s);
}

// When the file name doesn't parse to a name, the item's own name and version become the cache
// identity, with the file name unchanged.
fileIdentity pypiKey(const PackageVersion& item, const core::Artifact& a) {
  auto id = pypi::PyPIFilenameIdentity(a.Filename);
  if (id.Name.empty()) return {item.Name, item.Version, a.Filename, true};
  return {std::move(id.Name), std::move(id.Version), a.Filename, true};
}

// Any other suffix yields "". That makes condaKey reject the file, and a "type" qualifier can
// never match it.
std::string condaType(std::string_view filename) {
  if (filename.ends_with(".conda")) return "conda";
  if (filename.ends_with(".tar.bz2")) return "tar.bz2";
  return {};
}

fileIdentity condaKey(const PackageVersion& item, const core::Artifact& a) {
  auto [name, version] = handler::CondaFilenameIdentity(a.Filename);
  std::string subdir = metadataText(a.Metadata, "subdir");
  // A file is rejected when its name doesn't parse, its subdir is missing or its suffix is
  // unknown, and mirrorFiles skips it.
  if (name.empty() || subdir.empty() || condaType(a.Filename).empty()) return {};
  std::string channel = item.Name.substr(0, item.Name.find('/'));
  return {channel + "/" + name, std::move(version), subdir + "/" + a.Filename, true};
}

base::Status condaCheck(const PackageVersion& item) {
  if (item.Name.find('/') == std::string::npos) {
    return base::Failf("conda packages need a channel, such as pkg:conda/conda-forge/{}", item.Name);
  }
  return base::Ok();
}

// One row per ecosystem. Each row holds the qualifiers that may select files, how to read those
// attributes from an artifact, how to build its cache identity, and an optional check on the item.
// pypi selects by file_name; conda selects by subdir, build and type.
const std::array<fileEcosystem, 2> kFileEcosystems{
    fileEcosystem{"pypi",
                  {"file_name"},
                  [](const core::Artifact& a) { return std::map<std::string, std::string>{{"file_name", a.Filename}}; },
                  pypiKey,
                  nullptr},
    fileEcosystem{"conda",
                  {"subdir", "build", "type"},
                  [](const core::Artifact& a) {
                    return std::map<std::string, std::string>{{"subdir", metadataText(a.Metadata, "subdir")},
                                                              {"build", metadataText(a.Metadata, "build")},
                                                              {"type", condaType(a.Filename)}};
                  },
                  condaKey,
                  condaCheck},
};

}  // namespace

// Returns a pointer into the static table, or null for any ecosystem without a row, so mirrorOne
// moves on to its other routes.
const fileEcosystem* fileEcosystemFor(std::string_view ecosystem) {
  for (const fileEcosystem& row : kFileEcosystems) {
    if (row.ecosystem == ecosystem) return &row;
  }
  return nullptr;
}

// Only non-empty qualifiers constrain, and the artifact's attributes are built at most once, the
// first time one is needed. With no qualifier set, every artifact is selected. own[key] yields ""
// for an attribute attrs lacks, so a wanted value never matches a missing attribute.
bool fileEcosystem::selects(const PackageVersion& item, const core::Artifact& a) const {
  std::map<std::string, std::string> own;
  bool read = false;
  for (const std::string& key : qualifiers) {
    std::string want = item.Qualifier(key);
    if (want.empty()) continue;
    if (!read) {
      own = attrs(a);
      read = true;
    }
    if (own[key] != want) return false;
  }
  return true;
}

// Builds the text for the "no file matches" error from the qualifiers that are set, in table
// order, such as "subdir=linux-64 build=py311_0".
std::string fileEcosystem::selection(const PackageVersion& item) const {
  std::string out;
  for (const std::string& key : qualifiers) {
    std::string want = item.Qualifier(key);
    if (want.empty()) continue;
    if (!out.empty()) out += ' ';
    out += key + "=" + want;
  }
  return out;
}

// "sha256-abc" becomes "sha256:abc", with the text after the prefix carried unchanged. Any other
// algorithm gives "".
std::string fileDigest(std::string_view integrity) {
  if (!integrity.starts_with("sha256-")) return {};
  return "sha256:" + std::string(integrity.substr(7));
}

// Requires exactly one slash with both sides non-empty and no "." or ":" in the scope.
// "apple/swift-nio" passes; "a/b/c" and "github.com/x" fail.
base::Result<std::pair<std::string, std::string>> swiftScopeAndName(std::string_view name) {
  size_t slash = name.find('/');
  if (slash != std::string_view::npos) {
    std::string_view scope = name.substr(0, slash), rest = name.substr(slash + 1);
    if (!scope.empty() && !rest.empty() && scope.find_first_of(".:") == std::string_view::npos &&
        rest.find('/') == std::string_view::npos) {
      return std::pair{std::string(scope), std::string(rest)};
    }
  }
  return base::Failf(
      "pkg:swift/{} needs a registry scope or a source repository as the namespace, such as "
      "pkg:swift/apple/swift-nio or pkg:swift/github.com/apple/swift-nio",
      name);
}

// Uses Versions when it also implements VersionFinder. Otherwise a new default RegistryVersions is
// built on each call.
std::shared_ptr<const VersionFinder> Mirror::versionFinder() const {
  if (auto f = std::dynamic_pointer_cast<const VersionFinder>(Versions)) return f;
  return std::make_shared<const RegistryVersions>();
}

std::shared_ptr<const PackageFinder> Mirror::packageFinder() const {
  if (auto f = std::dynamic_pointer_cast<const PackageFinder>(Versions)) return f;
  return std::make_shared<const RegistryVersions>();
}

// Returns "" without an error when Versions is not a RegistryVersions or has no URL function.
base::Result<std::string> Mirror::registryURL(std::string_view ecosystem, std::string_view name) const {
  const auto* rv = dynamic_cast<const RegistryVersions*>(Versions.get());
  if (rv == nullptr || !rv->URL) return std::string();
  return rv->URL(ecosystem, name);
}

void Mirror::mirrorFiles(const base::Context& ctx, progressTracker& t, const PackageVersion& item,
                         const fileEcosystem& row) {
  // The row's check runs before the registry is asked, so a conda item without a channel costs no
  // lookup.
  if (row.check) {
    if (auto st = row.check(item); !st) return recordFailure(t, st.error(), item);
  }
  // One lookup lists every file of the version. The loop then fetches the selected ones under the
  // identity the row's key gives.
  auto version = versionFinder()->FindVersion(ctx, item.Ecosystem, item.Name, item.Version);
  if (!version) return recordFailure(t, base::Errorf("listing files: {}", version.error()), item);
  int64_t fetched = 0, matched = 0, size = 0;
  for (const core::Artifact& a : version->Artifacts) {
    if (!row.selects(item, a)) continue;
    fileIdentity key = row.cacheKey(item, a);
    if (!key.ok) continue;
    auto result = proxy_->GetOrFetchArtifactFromURLWithDigest(ctx, item.Ecosystem, key.name, key.version,
                                                              key.filename, a.URL, fileDigest(a.Integrity));
    // One file missing leaves the version incomplete: stop at it, so the
    // failure names the file a client would miss.
    if (!result) return recordFailure(t, base::Errorf("{}: {}", a.Filename, result.error()), item);
    // Only the cache fill is wanted, so the reader is closed and the result dropped.
    if (result->Reader) (void)result->Reader->Close();
    // A cached file counts as matched but adds neither to fetched nor to size. Size is the
    // registry's listed size, not the bytes transferred.
    if (!result->Cached) {
      ++fetched;
      size += a.Size;
    }
    ++matched;
  }
  // Files rejected by the key also leave matched at zero, so even such a version reports "version
  // has no files" or "no file matches ...".
  if (matched == 0) {
    std::string sel = row.selection(item);
    return recordFailure(
        t, base::Error::New(sel.empty() ? std::string("version has no files") : "no file matches " + sel), item);
  }
  // One fresh file makes the whole item completed, even if the rest were cached. Files fetched
  // before an earlier failure add nothing to bytes, since size is discarded on return.
  if (fetched > 0) {
    t.completed.fetch_add(1);
    t.bytes.fetch_add(size);
    logger_.Info("mirrored", {{"ecosystem", item.Ecosystem},
                              {"name", item.Name},
                              {"version", item.Version},
                              {"files", fetched},
                              {"size", size}});
    return;
  }
  t.skipped.fetch_add(1);
  logger_.Debug("already cached", {{"ecosystem", item.Ecosystem}, {"name", item.Name}, {"version", item.Version}});
}

void Mirror::mirrorComposer(const base::Context& ctx, progressTracker& t, const PackageVersion& item) {
  // The lowercased name serves both the lookup and the cache identity, so "Vendor/Pkg" and
  // "vendor/pkg" share one entry.
  const std::string name = base::ToLowerASCII(item.Name);
  auto version = versionFinder()->FindVersion(ctx, item.Ecosystem, name, item.Version);
  if (!version) return recordFailure(t, version.error(), item);
  const std::string distURL = metadataText(version->Metadata, "dist_url");
  const std::string distType = metadataText(version->Metadata, "dist_type");
  // Only a "sha1-" prefix is removed. Integrity text with any other prefix is passed on unchanged.
  auto archive = handler::ComposerReleaseArchive(version->Number, distURL, distType,
                                                 afterPrefix(version->Integrity, "sha1-"));
  if (!archive) return recordFailure(t, archive.error(), item);
  // The cache version is the registry's version number, not item.Version as written in the
  // request.
  auto result = proxy_->GetOrFetchArtifactFromURLWithIntegrity(ctx, item.Ecosystem, name, version->Number,
                                                               archive->filename, distURL, archive->integrity);
  if (!result) return recordFailure(t, result.error(), item);
  // Without the time, a later download is judged by the cooldown as
  // unknown; the archive itself is mirrored all the same.
  std::optional<base::Time> published;
  if (!version->PublishedAt.IsZero()) published = version->PublishedAt;
  // A failed publish-time write is only logged. The archive is already cached, and the item is
  // still recorded as mirrored or skipped.
  if (auto st = handler::RecordComposerPublishTime(*proxy_, name, version->Number, published); !st) {
    logger_.Warn("failed to store composer publish time",
                 {{"name", name}, {"version", version->Number}, {"error", st.error()}});
  }
  recordResult(t, *result, item);
}

void Mirror::mirrorHelm(const base::Context& ctx, progressTracker& t, const PackageVersion& item) {
  size_t slash = item.Name.find('/');
  // The name splits at the first slash: "stable/nginx" gives repository "stable" and chart
  // "nginx", while "a/b/c" gives chart "b/c". A leading or trailing slash is refused.
  if (slash == std::string::npos || slash == 0 || slash + 1 == item.Name.size()) {
    return recordFailure(t,
                         base::Error::New("helm charts need the upstream.helm repository as the namespace, such as "
                                          "pkg:helm/{repository}/{chart}@{version}"),
                         item);
  }
  // The name is checked before availability, so a malformed name reports as such even where charts
  // can't be mirrored.
  if (!Charts) return recordFailure(t, base::Error::New("mirroring Helm charts isn't available here"), item);
  auto result = Charts->MirrorChart(ctx, std::string_view(item.Name).substr(0, slash),
                                    std::string_view(item.Name).substr(slash + 1), item.Version);
  if (!result) return recordFailure(t, result.error(), item);
  recordResult(t, *result, item);
}

void Mirror::mirrorJulia(const base::Context& ctx, progressTracker& t, const PackageVersion& item) {
  // The uuid is lowercased here, and the registry's uuid is still compared case-insensitively
  // below.
  const std::string uuid = base::ToLowerASCII(item.Qualifier("uuid"));
  if (uuid.empty()) {
    return recordFailure(
        t, base::Errorf("julia packages need a uuid qualifier, such as pkg:julia/{}@{}?uuid=<uuid>", item.Name,
                        item.Version),
        item);
  }
  auto pkg = packageFinder()->FindPackage(ctx, item.Ecosystem, item.Name);
  if (!pkg) return recordFailure(t, pkg.error(), item);
  // A registry answer with no package is reported as not found.
  if (!*pkg) return recordFailure(t, base::Errorf("{}: julia {}", core::ErrNotFound, item.Name), item);
  const std::string registered = metadataText((*pkg)->Metadata, "uuid");
  if (!base::EqualFoldASCII(registered, uuid)) {
    return recordFailure(t,
                         base::Errorf("{} in the General registry has uuid {}, not {}; only General packages can be "
                                      "mirrored",
                                      item.Name, registered, uuid),
                         item);
  }
  // The registry's spelling of the name is preferred for the version lookup and the cache
  // identity.
  const std::string name = (*pkg)->Name.empty() ? item.Name : (*pkg)->Name;
  auto version = versionFinder()->FindVersion(ctx, item.Ecosystem, name, item.Version);
  if (!version) return recordFailure(t, version.error(), item);
  const std::string tree = metadataText(version->Metadata, "git-tree-sha1");
  if (tree.empty()) return recordFailure(t, base::Error::New("the registry lists no tree hash for this version"), item);
  auto download = handler::JuliaPackageDownload(JuliaUpstream, uuid, tree);
  if (!download) return recordFailure(t, download.error(), item);
  // The cache version is the tree hash, not item.Version, so two versions with the same tree share
  // one entry.
  auto result = proxy_->GetOrFetchArtifactFromURL(ctx, item.Ecosystem, name, tree, download->Filename, download->URL);
  if (!result) return recordFailure(t, result.error(), item);
  recordResult(t, *result, item);
}

void Mirror::mirrorSwift(const base::Context& ctx, progressTracker& t, const PackageVersion& item) {
  // A new Swift handler is built for each item, with the upstream given by registryURL, which may
  // be "".
  auto upstream = registryURL("swift", item.Name);
  if (!upstream) return recordFailure(t, upstream.error(), item);
  auto swift = handler::NewSwiftHandler(proxy_, "", *upstream);
  std::string scope, name;
  // A name that reads as a source repository is resolved to scope and name through the registry.
  // Any other name must already be "scope/name".
  if (std::string source = handler::SwiftSourceURL(item.Name); !source.empty()) {
    auto id = swift->ResolveIdentity(ctx, source);
    if (!id) return recordFailure(t, id.error(), item);
    scope = id->Scope;
    name = id->Name;
  } else {
    auto sn = swiftScopeAndName(item.Name);
    if (!sn) return recordFailure(t, sn.error(), item);
    std::tie(scope, name) = std::move(*sn);
  }
  auto result = swift->MirrorRelease(ctx, scope, name, item.Version);
  if (!result) return recordFailure(t, result.error(), item);
  recordResult(t, *result, item);
}

}  // namespace tarnwick::mirror
