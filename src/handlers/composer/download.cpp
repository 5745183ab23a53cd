// Composer archives: pushed copies, cached releases judged by their stored
// publish time, and the walk from a requested file name through the
// package's metadata files to the upstream archive, at another commit of a
// branch when a lock file pins one.
#include "base/url.h"
#include "core/artifacts/serve.h"
#include "core/integrity/integrity_checks.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "handlers/composer/handler.h"
#include "identity/purl/ecosystem.h"
#include "net/status.h"
#include "store/database/db.h"
#include "store/outage.h"

namespace tarnwick::handler {

using namespace composer;

namespace {

// Returns the text from the last dot, including the dot, so "a.tar.gz" gives ".gz". A name with no
// dot gives an empty result.
std::string_view extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// A declared digest only for the very archive the metadata lists: another
// commit's archive has other bytes, and a branch moves under its shasum.
std::string composerIntegrity(std::string_view shasum, std::string_view version, bool exact) {
  // An empty result means no digest is declared, and the archive is fetched without a checksum.
  if (!exact || isDevVersion(version)) return {};
  return sha1Checksum(shasum);
}

}  // namespace

// Rejects a branch, an empty dist URL, and a URL containing '?' or '#'. Otherwise it returns the
// dist file name and the checksum, with exact set to true.
base::Result<composerArchive> ComposerReleaseArchive(std::string_view version, std::string_view distURL,
                                                     std::string_view distType, std::string_view shasum) {
  if (isDevVersion(version)) {
    return base::Fail(
        base::Errorf("{} is a branch; Composer branches are fetched when requested, not mirrored", version));
  }
  if (distURL.empty()) return base::Fail(base::Errorf("{} has no dist archive", version));
  if (distURL.find_first_of("?#") != std::string_view::npos) {
    return base::Fail(base::Errorf("the archive URL of {} has a query, which isn't mirrored", version));
  }
  return composerArchive{distFilename(distURL, distType), composerIntegrity(shasum, version, true)};
}

base::Status RecordComposerPublishTime(Proxy& proxy, std::string_view name, std::string_view version,
                                       std::optional<base::Time> published) {
  // Returns success without storing anything when there is no database, when the version is a
  // branch, or when no time is given.
  if (!proxy.DB || isDevVersion(version) || !published) return base::Ok();
  auto ids = packagePURLStrings("composer", name, version);
  if (!ids) return base::Fail(ids.error());
  return proxy.storePublishTime(ids->Version, ids->Package, *published);
}

// Returns two candidates: the tagged file "<name>.json" and the "<name>~dev.json" file under /p2/.
// Each one's base URL and cache key come from sourceFor. A branch version lists the ~dev file
// first, because that is where it is most likely found.
std::vector<ComposerHandler::metadataFile> ComposerHandler::metadataFilesForVersion(std::string_view vendor,
                                                                                    std::string_view package,
                                                                                    std::string_view version) const {
  const std::string name = std::string(vendor) + "/" + std::string(package);
  auto file = [&](const std::string& n) {
    auto [base, key] = sourceFor(n);
    return metadataFile{base + "/p2/" + escapeUpstreamPath(n) + ".json", key};
  };
  metadataFile tagged = file(name), dev = file(name + "~dev");
  if (isDevVersion(version)) return {dev, tagged};
  return {tagged, dev};
}

bool ComposerHandler::releaseTimeStored(std::string_view name, std::string_view version) const {
  // Publish times are kept only when a database exists, the version is not a branch, and routes_
  // has no entry for the name.
  return proxy_->DB != nullptr && !isDevVersion(version) && routes_.find(name) == nullptr;
}

// Returns true once a response has been written: a cooldown 404, a read error, or the cached
// archive. Returns false when the caller should go on to the metadata path.
bool ComposerHandler::serveCachedRelease(net::ResponseWriter& w, net::Request& r, std::string_view name,
                                         std::string_view version, std::string_view filename) {
  if (!releaseTimeStored(name, version)) return false;
  if (proxy_->cooldownEnabled()) {
    auto ids = packagePURLStrings("composer", name, version);
    if (!ids) return false;
    auto published = proxy_->storedPublishTime(ids->Version);
    // With no stored time, the request falls through. The metadata path then records the time, so
    // later requests can make the cooldown decision here.
    if (!published) return false;
    if (!proxy_->cooldown()->IsAllowed("composer", ids->Package, *published)) {
      proxy_->log().Info("cooldown: withholding composer archive",
                         {{"package", std::string(name)}, {"version", std::string(version)}});
      net::Error(w, "version not found", net::StatusNotFound);
      return true;
    }
  }
  auto cached = proxy_->GetCachedArtifact(r.Context(), "composer", name, version, filename);
  if (!cached) {
    proxy_->serveArtifactError(w, cached.error(), "failed to read cached package");
    return true;
  }
  // No cached copy: fall through to fetch the archive.
  if (!*cached) return false;
  ServeArtifactRequest(w, &r, std::move(**cached));
  return true;
}

void ComposerHandler::recordPublishTime(std::string_view name, std::string_view version, std::string_view rawTime) {
  if (!releaseTimeStored(name, version)) return;
  // An unreadable publish time is skipped silently. Storage failures are logged unless
  // outage::Noted accounts for them.
  auto t = composerPublishTime(rawTime);
  if (!t) return;
  auto ids = packagePURLStrings("composer", name, version);
  if (!ids) return;
  if (auto st = proxy_->storePublishTime(ids->Version, ids->Package, *t);
      !st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
    proxy_->log().Warn("failed to store composer publish time",
                       {{"package", std::string(name)}, {"version", std::string(version)}, {"error", st.error()}});
  }
}

// Clears the cached record when its upstream URL does not contain the requested commit, so the
// fetch that follows stores this commit's archive. A missing record, or one without a storage
// path, is left alone.
void ComposerHandler::discardOtherCommit(std::string_view name, std::string_view version,
                                         std::string_view cacheFilename, std::string_view commit) {
  auto ids = packagePURLStrings("composer", name, version);
  if (!ids || !proxy_->DB) return;
  auto row = proxy_->DB->GetArtifact(ids->Version, cacheFilename);
  if (!row) {
    if (!outage::Noted(row.error(), outage::Cost::Degraded)) {
      proxy_->log().Warn("failed to read composer cache record",
                         {{"purl", ids->Version}, {"filename", std::string(cacheFilename)}, {"error", row.error()}});
    }
    return;
  }
  if (!*row || !(*row)->StoragePath || (*row)->UpstreamURL.find(commit) != std::string::npos) return;
  proxy_->log().Warn("cached composer archive is from another commit, discarding",
                     {{"purl", ids->Version}, {"filename", std::string(cacheFilename)},
                      {"upstream_url", (*row)->UpstreamURL}});
  if (auto cleared = proxy_->DB->ClearArtifactCache(ids->Version, cacheFilename, *(*row)->StoragePath);
      !cleared && !outage::Noted(cleared.error(), outage::Cost::Degraded)) {
    proxy_->log().Warn("failed to discard composer cache record",
                       {{"purl", ids->Version}, {"filename", std::string(cacheFilename)}, {"error", cleared.error()}});
  }
}

std::optional<std::pair<listedRelease, std::string>> ComposerHandler::cachedDist(const base::Context& ctx,
                                                                                 const std::vector<metadataFile>& files,
                                                                                 std::string_view name,
                                                                                 std::string_view version,
                                                                                 std::string_view requested) {
  // The cached path is used only when metadata caching and a database are both on. nullopt sends
  // the caller to upstreamDist.
  if (!proxy_->CacheMetadata || !proxy_->DB) return std::nullopt;
  for (const metadataFile& f : files) {
    metadataResult res = proxy_->lookupMetadata(ctx, "composer", f.cacheKey, f.url, "application/json", "", nullptr);
    // Any failure to look up, decode, or find the release in a file moves on to the next file, so
    // this path never writes an error response.
    if (res.err) continue;
    std::string decoded;
    auto body = proxy_->decodedMetadataView(res, decoded);
    if (!body) continue;
    auto rel = composerDistURL(*body, name, version);
    if (!rel || rel->url.empty()) continue;
    // The first file whose listed release yields a URL for the requested file name wins.
    if (auto url = upstreamDistURL(rel->url, rel->type, requested, isDevVersion(version))) {
      return std::make_pair(std::move(*rel), std::move(*url));
    }
  }
  return std::nullopt;
}

base::Result<listedRelease> ComposerHandler::findDownloadURLFromMetadata(const base::Context& ctx,
                                                                         std::string_view url, std::string_view name,
                                                                         std::string_view version) {
  proxy_->log().Debug("fetching upstream metadata for download lookup",
                      {{"url", std::string(url)}, {"package", std::string(name)}, {"version", std::string(version)}});
  // Sends a direct request, bypassing the metadata cache. If no client is configured, a
  // default-constructed one is used.
  net::ClientRequest req = net::NewClientRequest(ctx, "GET", url);
  net::Client fallback;
  const net::Client& client = proxy_->HTTPClient ? *proxy_->HTTPClient : fallback;
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error());
  // Closes the response body on every return path once a response exists.
  struct closer {
    net::Response& r;
    ~closer() { (void)r.Body->Close(); }
  } close{*resp};
  proxy_->log().Debug("upstream metadata response", {{"url", std::string(url)}, {"status", int64_t{resp->StatusCode}}});
  // A non-200 status gives an empty release rather than an error, so upstreamDist moves on to the
  // next metadata file.
  if (resp->StatusCode != net::StatusOK) return listedRelease{};
  auto body = proxy_->ReadMetadataSized(*resp->Body, -1);
  if (!body) return base::Fail(body.error());
  auto rel = composerDistURL(*body, name, version);
  if (!rel) return base::Fail(rel.error());
  proxy_->log().Debug("download URL lookup result", {{"url", std::string(url)},
                                                     {"package", std::string(name)},
                                                     {"version", std::string(version)},
                                                     {"download_url", rel->url}});
  return rel;
}

// Every nullopt return has already written a response. A transport or parse error on any one file
// stops the search; the remaining files are not tried.
std::optional<std::pair<listedRelease, std::string>> ComposerHandler::upstreamDist(
    net::ResponseWriter& w, net::Request& r, const std::vector<metadataFile>& files, std::string_view name,
    std::string_view version, std::string_view requested) {
  proxy_->log().Debug("resolving download URL", {{"package", std::string(name)}, {"version", std::string(version)}});
  listedRelease found;
  for (const metadataFile& f : files) {
    auto rel = findDownloadURLFromMetadata(r.Context(), f.url, name, version);
    if (!rel) {
      if (writeUpstreamHeld(w, rel.error())) return std::nullopt;
      proxy_->log().Error("failed to fetch metadata", {{"error", rel.error()}, {"url", f.url}});
      net::Error(w, "failed to fetch metadata", net::StatusBadGateway);
      return std::nullopt;
    }
    if (!rel->url.empty()) {
      found = std::move(*rel);
      break;
    }
  }
  // No metadata file listed the version: 404.
  if (found.url.empty()) {
    proxy_->log().Debug("version not found in any metadata source",
                        {{"package", std::string(name)}, {"version", std::string(version)}});
    net::Error(w, "version not found", net::StatusNotFound);
    return std::nullopt;
  }
  if (auto url = upstreamDistURL(found.url, found.type, requested, isDevVersion(version))) {
    return std::make_pair(std::move(found), std::move(*url));
  }
  // The version was found, but the requested file name does not match its archive: 404.
  proxy_->log().Info("composer file not in upstream metadata", {{"package", std::string(name)},
                                                                {"version", std::string(version)},
                                                                {"filename", std::string(requested)},
                                                                {"listed_url", found.url}});
  net::Error(w, "file not found", net::StatusNotFound);
  return std::nullopt;
}

void ComposerHandler::handleDownload(net::ResponseWriter& w, net::Request& r) {
  const std::string vendor(r.PathValue("vendor")), package(r.PathValue("package")),
      version(r.PathValue("version"));
  std::string filename(r.PathValue("filename"));
  for (std::string_view part : {std::string_view(vendor), std::string_view(package), std::string_view(version),
                                std::string_view(filename)}) {
    // Each of vendor, package, version and filename must be non-empty and pass clientInputProblem;
    // otherwise the request gets 400.
    if (part.empty() || !clientInputProblem(part).empty()) return net::Error(w, "invalid path", net::StatusBadRequest);
  }
  const std::string name = vendor + "/" + package;
  proxy_->log().Debug("composer download request",
                      {{"package", name}, {"version", version}, {"filename", filename}});

  // A pushed copy is served before any cache or upstream lookup. A hosted-only package never
  // reaches the upstream.
  auto pushed = proxy_->GetLocalArtifact(r.Context(), "composer", name, version, filename);
  if (!pushed) return proxy_->serveArtifactError(w, pushed.error(), "failed to read pushed package");
  if (*pushed) return ServeArtifactRequest(w, &r, std::move(**pushed));
  if (proxy_->hostedOnly("composer", name)) return net::Error(w, "version not found", net::StatusNotFound);

  // The file name as the client sent it, escapes and query included: it is
  // what the advertised name is compared with.
  std::string_view escaped = r.RawPath.empty() ? std::string_view() : std::string_view(r.RawPath);
  std::string escapedBuf;
  if (escaped.empty()) {
    escapedBuf = base::EscapePath(r.Path);
    escaped = escapedBuf;
  }
  // Takes the last segment of the escaped path and appends any query. For example "util.zip" with
  // query "q" becomes "util.zip?q".
  std::string requested(escaped.substr(escaped.rfind('/') + 1));
  if (!r.RawQuery.empty()) {
    requested += "?" + r.RawQuery;
  } else if (serveCachedRelease(w, r, name, version, filename)) {
    return;
  }

  const auto files = metadataFilesForVersion(vendor, package, version);
  auto dist = cachedDist(r.Context(), files, name, version, requested);
  if (!dist) dist = upstreamDist(w, r, files, name, version, requested);
  if (!dist) return;
  const listedRelease& release = dist->first;
  const std::string& downloadURL = dist->second;

  // The publish time is stored before filtering, so a version withheld now is still judged by its
  // stored time later in serveCachedRelease.
  recordPublishTime(name, version, release.time);
  const std::string packagePURL = purl::MakePURLString("composer", name, "");
  if (shouldFilterVersion(packagePURL, name, version, release.time)) {
    return net::Error(w, "version not found", net::StatusNotFound);
  }
  proxy_->log().Debug("resolved download URL", {{"package", name}, {"version", version}, {"download_url", downloadURL}});

  std::string routedBuf;
  std::string sharedName;
  // When the query names a commit, the cache name gets "-<commit>" before the extension, for
  // example "util.zip" becomes "util-<commit>.zip". sharedName keeps the routed name without the
  // commit.
  if (auto commit = shaQueryCommit(requested)) {
    sharedName = std::string(routes_.cacheFilename(name, filename, routedBuf));
    const std::string_view ext = extensionOf(filename);
    filename = filename.substr(0, filename.size() - ext.size()) + "-" + *commit + std::string(ext);
  }
  const std::string cacheFilename(routes_.cacheFilename(name, filename, routedBuf));
  // For a branch whose file stem is itself a commit id, a cached archive from another commit is
  // cleared first.
  if (isDevVersion(version)) {
    const std::string_view stem =
        std::string_view(filename).substr(0, filename.size() - extensionOf(filename).size());
    if (isCommitID(stem)) discardOtherCommit(name, version, cacheFilename, stem);
  }
  // A checksum is declared only when the fetched URL is exactly the URL listed in the metadata.
  const std::string integrity = composerIntegrity(release.shasum, version, downloadURL == release.url);
  auto result = proxy_->getOrFetchArtifactFromURL(r.Context(), "composer", name, version, cacheFilename,
                                                  downloadURL, {}, "", integrity);
  if (!result) return proxy_->serveArtifactError(w, result.error(), "failed to fetch package");
  // After a fresh fetch under a commit-specific name, the copy cached under the shared name is
  // removed. Failures not covered by outage::Noted are logged.
  if (!sharedName.empty() && !result->Cached) {
    if (auto st = proxy_->ClearCachedArtifact("composer", name, version, sharedName);
        !st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
      proxy_->log().Warn("failed to discard composer archive cached under a shared name",
                         {{"package", name}, {"version", version}, {"filename", sharedName}, {"error", st.error()}});
    }
  }
  ServeArtifactRequest(w, &r, std::move(*result));
}

}  // namespace tarnwick::handler
