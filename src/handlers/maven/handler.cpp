/*
 * Serves Maven-layout requests for one primary repository and any named repositories, picking the
 * source from the first path segment and the road from the file name. handleRequest validates the
 * path, and selectSource strips a repository name when it matches one. The file name then sends
 * the request to handleMetadata, to handleDownload, or to proxyUpstream uncached. Downloads go
 * through fetchArtifact: a cache lookup, then declaredChecksum for the strongest published
 * checksum, then a checked fetch, or an unstored relay when no checksum exists. Not-found answers
 * retry against the source's fallbackURL when it has one, and only the primary source has one.
 * WithRepositories and WithoutChecksums fill the handler's only mutable state, in that order,
 * before Routes serves anything.
 */
#include "handlers/maven/handler.h"

#include <vector>

#include "base/crypto.h"
#include "base/io.h"
#include "base/text.h"
#include "config/retention.h"
#include "core/artifacts/serve.h"
#include "core/artifacts/unverified_relay.h"
#include "core/integrity/digest.h"
#include "core/integrity/integrity_checks.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "identity/purl/purl.h"
#include "net/status.h"
#include "store/outage.h"
#include "store/storage/storage.h"

namespace tarnwick::handler {
namespace {

// Retention needs to know every ecosystem before the configuration is
// validated, which happens before any handler is built.
[[maybe_unused]] const bool registered = [] {
  // Runs once during static initialization; the bool exists only so the lambda is called at load
  // time.
  retention::DefaultRegistry().MustRegister(
      retention::Spec{.Key = "maven", .ExtraDBEcosystems = {}, .CanonicalPackage = mavenRetentionKey});
  return true;
}();

// Longer path segments are refused before anything is fetched; no
// repository names a file or directory this long.
constexpr size_t kMaxSegment = 255;

std::string cutOneSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// A blank or all-whitespace URL selects the fallback; a non-blank URL is returned as given,
// surrounding spaces included.
std::string_view orDefault(std::string_view url, std::string_view fallback) {
  return base::TrimSpace(url).empty() ? fallback : url;
}

// Strips every trailing slash before taking the last segment, so "a/b/" gives "b"; a path with no
// slash is returned whole.
std::string_view baseName(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Always returns at least one element and keeps empty segments: "" gives [""], "a//b" gives
// ["a","","b"], and "a/" ends with "".
std::vector<std::string_view> splitSlash(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

void notFound(net::ResponseWriter& w) { net::Error(w, "404 page not found", net::StatusNotFound); }

}  // namespace

// ---- paths and keys ----

std::string_view invalidMavenPath(std::string_view path) {
  // Checked first, so its reason takes precedence over the backslash and length checks.
  if (auto problem = clientInputProblem(path); !problem.empty()) return problem;
  // Some servers read a backslash as a separator; no repository path has one.
  if (path.find('\\') != std::string_view::npos) return "contains a backslash";
  // The limit applies to every segment, including the empty ones that doubled slashes produce.
  for (std::string_view seg : splitSlash(path)) {
    if (seg.size() > kMaxSegment) return "has a path segment longer than 255 bytes";
  }
  return {};
}

// The last three segments are artifact, version and file name, and everything before them is
// joined with dots as the group. "org/acme/lib/1.0/lib-1.0.jar" gives group "org.acme", artifact
// "lib", version "1.0" and file "lib-1.0.jar". With exactly four segments the group is one
// segment.
mavenPath parseMavenPath(std::string_view path) {
  std::vector<std::string_view> segs = splitSlash(path);
  if (segs.size() < 4) return {};
  mavenPath p;
  size_t n = segs.size();
  p.filename = segs[n - 1];
  p.version = segs[n - 2];
  p.artifact = segs[n - 3];
  for (size_t i = 0; i + 3 < n; ++i) {
    if (i > 0) p.group += '.';
    p.group += segs[i];
  }
  return p;
}

// A prefix match, so "maven-metadata.xml.sha1" and other files named after the document count too.
bool isVersionListingFile(std::string_view base) { return base.starts_with("maven-metadata.xml"); }

bool isArtifactFile(std::string_view base) {
  static constexpr std::string_view suffixes[] = {".jar",   ".war", ".ear", ".pom",    ".aar",     ".klib",
                                                  ".module", ".zip", ".tar.gz", ".tgz", ".tar.bz2", ".tar.xz"};
  for (std::string_view s : suffixes) {
    if (base.ends_with(s)) return true;
  }
  return false;
}

// ".asc" signatures are handled like checksums: fetched without an integrity check and never
// verified against another file.
bool isChecksumFile(std::string_view base) {
  static constexpr std::string_view suffixes[] = {".sha1", ".sha256", ".sha512", ".md5", ".asc"};
  for (std::string_view s : suffixes) {
    if (base.ends_with(s)) return true;
  }
  return false;
}

// Catches artifact files whose suffix is not listed, by requiring the file name to start with
// "artifact-version".
bool isCoordinateFile(std::string_view path) {
  mavenPath p = parseMavenPath(path);
  if (p.artifact.empty() || p.version.empty()) return false;
  std::string_view version = p.version;
  // For a snapshot such as "1.0-SNAPSHOT", the prefix becomes "lib-1.0-", so timestamped files
  // like "lib-1.0-<stamp>-1.jar" also match.
  if (version.ends_with("SNAPSHOT")) version.remove_suffix(8);
  return p.filename.starts_with(p.artifact + "-" + std::string(version));
}

// Joins with exactly one slash, so base must already lack a trailing slash.
std::string mavenUpstreamURL(std::string_view base, std::string_view path) {
  return std::string(base) + "/" + escapeUpstreamPath(path);
}

// The first 16 hex digits of the URL's SHA-256 are taken after one trailing slash is cut. "repo"
// at ".../m2" and ".../m2/" share a cache, and changing a repository's URL moves it to a fresh
// prefix.
std::string mavenCachePrefix(std::string_view name, std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  return std::string(name) + "/" + base::SHA256Hex(url).substr(0, 16) + "/";
}

// The primary source has an empty name and keys on its upstream, fallback and path. A named source
// keys on its name, URL and path instead.
std::string mavenMetadataCacheKey(const mavenSource& src, std::string_view path) {
  if (src.name.empty()) return hashedCacheKey({src.upstreamURL, src.fallbackURL, path});
  std::string joined = src.name;
  // The NUL separators stop ("ab","c") and ("a","bc") from hashing the same joined text.
  joined += '\0';
  joined += src.upstreamURL;
  joined += '\0';
  joined += path;
  return "repo_" + base::SHA256Hex(joined);
}

// Accepts the "hex  filename" form by keeping only the first whitespace-free token. A token of the
// wrong length, or one with a non-hex character, yields "", and so does an empty body, since the
// length check fails.
std::string parseChecksumFile(std::string_view body, size_t hexDigits) {
  body = base::TrimSpace(body);
  size_t end = 0;
  while (end < body.size() && !base::IsSpace(static_cast<unsigned char>(body[end]))) ++end;
  std::string hex = base::ToLowerASCII(body.substr(0, end));
  if (hex.size() != hexDigits) return {};
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return hex;
}

std::optional<std::string> mavenRetentionKey(const purl::PURL& p) {
  // A namespace containing "/" gets no retention key at all.
  if (p.Namespace.empty() || p.Namespace.find('/') != std::string::npos) return std::nullopt;
  static const retention::CanonicalFunc canonical = retention::DefaultCanonical("maven");
  return canonical(p);
}

// ---- the handler ----

MavenHandler::MavenHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL,
                           std::string_view pluginPortalURL)
    : proxy_(std::move(proxy)),
      upstreamURL_(cutOneSlash(orDefault(upstreamURL, kDefaultMavenRepository))),
      pluginPortalURL_(cutOneSlash(orDefault(pluginPortalURL, kDefaultGradlePluginPortal))),
      proxyURL_(cutOneSlash(baseURL)) {}

// Routes calls shared_from_this, so the handler must be owned by a shared_ptr, as this factory
// guarantees.
std::shared_ptr<MavenHandler> NewMavenHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                              std::string_view upstreamURL, std::string_view pluginPortalURL) {
  return std::make_shared<MavenHandler>(std::move(proxy), baseURL, upstreamURL, pluginPortalURL);
}

// Rebuilds the whole table, resetting every publishesChecksums to true, so a later
// WithoutChecksums is needed to mark any repository. Named sources get no fallbackURL, so their
// misses are never retried elsewhere.
MavenHandler& MavenHandler::WithRepositories(const std::map<std::string, std::string>& repositories) {
  std::map<std::string, mavenSource, std::less<>> table;
  for (const auto& [name, url] : repositories) {
    table[name] = mavenSource{name, cutOneSlash(url), "", mavenCachePrefix(name, url)};
  }
  repositories_ = std::move(table);
  return *this;
}

// URLs are compared after one trailing slash is cut. A URL can mark the primary and several named
// repositories at once, and an unmatched URL changes nothing.
MavenHandler& MavenHandler::WithoutChecksums(const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    const std::string u = cutOneSlash(url);
    if (u == upstreamURL_) primaryWithoutChecksums_ = true;
    for (auto& [name, src] : repositories_) {
      if (src.upstreamURL == u) src.publishesChecksums = false;
    }
  }
  return *this;
}

net::Handler MavenHandler::Routes() {
  // The lambda holds the shared pointer, so the handler lives as long as the returned route.
  std::shared_ptr<MavenHandler> self = shared_from_this();
  return rejectQueryChars([self](net::ResponseWriter& w, net::Request& r) {
    if (r.Method != "GET" && r.Method != "HEAD") {
      return net::Error(w, "method not allowed", net::StatusMethodNotAllowed);
    }
    self->handleRequest(w, r);
  });
}

// The first segment is looked up among repository names, so a named repository shadows any primary
// group path starting with the same segment. "internal/com/x/..." with a repository "internal"
// gives that source and "com/x/...". A bare "internal" gives an empty rest.
std::pair<mavenSource, std::string> MavenHandler::selectSource(std::string_view path) const {
  size_t slash = path.find('/');
  auto it = repositories_.find(path.substr(0, slash));
  if (it == repositories_.end()) return {primarySource(), std::string(path)};
  if (slash == std::string_view::npos) return {it->second, ""};
  return {it->second, std::string(path.substr(slash + 1))};
}

void MavenHandler::handleRequest(net::ResponseWriter& w, net::Request& r) {
  std::string_view path = r.Path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return notFound(w);
  // Refused before any upstream sees it, so a garbled path neither reaches
  // a fetch nor counts against an upstream's health.
  if (auto why = invalidMavenPath(path); !why.empty()) {
    proxy_->log().Debug("maven request refused", {{"path", path}, {"reason", why}});
    return net::Error(w, "invalid path", net::StatusBadRequest);
  }
  auto [src, rest] = selectSource(path);
  // An empty rest means the request named only a repository, as in "internal" or "internal/";
  // "internal//" leaves "/".
  if (rest.empty() || rest == "/") return notFound(w);

  std::string_view base = baseName(rest);
  // Tested before the checksum suffixes, so "maven-metadata.xml.sha1" takes the metadata road
  // rather than the artifact road.
  if (isVersionListingFile(base)) return handleMetadata(w, r, rest, src);
  if (isArtifactFile(base) || isChecksumFile(base) || isCoordinateFile(rest)) return handleDownload(w, r, rest, src);
  // Anything not recognised, such as directory listings, is passed through without caching.
  proxyUpstream(w, r, rest, src);
}

void MavenHandler::proxyUpstream(net::ResponseWriter& w, net::Request& r, const std::string& path,
                                 const mavenSource& src) {
  proxy_->ProxyUpstream(w, r, mavenUpstreamURL(src.upstreamURL, path), {});
}

// ---- maven-metadata.xml and the files named after it ----

base::Result<MavenHandler::fetchedMetadata> MavenHandler::fetchMetadata(const base::Context& ctx,
                                                                        const std::string& path,
                                                                        const mavenSource& src) {
  fetchedMetadata out;
  out.key = mavenMetadataCacheKey(src, path);
  auto doc = proxy_->FetchOrCacheMetadata(ctx, "maven", out.key, mavenUpstreamURL(src.upstreamURL, path), "*/*");
  // Only a not-found answer triggers the fallback; other errors from the primary are returned as
  // they are. Both attempts use the same key, so a document found on the fallback is cached under
  // the primary's key.
  if (!doc && base::Is(doc.error(), errUpstreamNotFound) && !src.fallbackURL.empty()) {
    proxy_->log().Info("maven metadata unavailable in primary upstream, trying Gradle Plugin Portal",
                       {{"path", path}});
    doc = proxy_->FetchOrCacheMetadata(ctx, "maven", out.key, mavenUpstreamURL(src.fallbackURL, path), "*/*");
  }
  if (!doc) return base::Fail(doc.error());
  out.doc = std::move(*doc);
  return out;
}

void MavenHandler::writeMetadataError(net::ResponseWriter& w, const base::Error& err) {
  // Not-found becomes 404, a held upstream is answered by writeUpstreamHeld, and everything else
  // is logged and answered with 502.
  if (base::Is(err, errUpstreamNotFound)) return net::Error(w, "not found", net::StatusNotFound);
  if (writeUpstreamHeld(w, err)) return;
  proxy_->log().Error("metadata fetch failed", {{"error", err}});
  net::Error(w, "failed to fetch from upstream", net::StatusBadGateway);
}

void MavenHandler::handleMetadata(net::ResponseWriter& w, net::Request& r, const std::string& path,
                                  const mavenSource& src) {
  // When the cooldown applies but serveCooldownMetadata returns false, the unfiltered document is
  // served below.
  if (proxy_->cooldownEnabled() && serveCooldownMetadata(w, r, path, src)) return;
  auto fetched = fetchMetadata(r.Context(), path, src);
  if (!fetched) return writeMetadataError(w, fetched.error());
  const metadataResult& doc = fetched->doc;
  proxy_->writeMetadataCachedResponseWithEncoding(w, r, "maven", fetched->key, doc.bytes(), doc.contentType,
                                                  doc.contentEncoding);
}

// ---- files of one artifact version ----

base::Result<CacheResult> MavenHandler::fetchFrom(const base::Context& ctx, const std::string& path,
                                                  const mavenSource& src, const mavenPath& coords,
                                                  const std::string& cacheFile, const std::string& integrity) {
  // The package name is "group:artifact", as in "org.acme:lib". The fallback attempt reuses the
  // same cache file and expected integrity, so either upstream's bytes land in one place.
  const std::string name = coords.group + ":" + coords.artifact;
  auto res = proxy_->getOrFetchArtifactFromURL(ctx, "maven", name, coords.version, cacheFile,
                                                mavenUpstreamURL(src.upstreamURL, path), {}, "", integrity);
  if (!res && base::Is(res.error(), errUpstreamNotFound) && !src.fallbackURL.empty()) {
    proxy_->log().Info("maven artifact not found in primary upstream, trying Gradle Plugin Portal",
                       {{"group", coords.group},
                        {"artifact", coords.artifact},
                        {"version", coords.version},
                        {"filename", coords.filename}});
    res = proxy_->getOrFetchArtifactFromURL(ctx, "maven", name, coords.version, cacheFile,
                                            mavenUpstreamURL(src.fallbackURL, path), {}, "", integrity);
  }
  return res;
}

base::Result<std::string> MavenHandler::declaredChecksum(const base::Context& ctx, const std::string& path,
                                                         const mavenSource& src, const mavenPath& coords) {
  // Strongest first: a repository that publishes a SHA-512 is held to it,
  // whatever its SHA-1 file says or lacks.
  struct kind {
    std::string_view suffix;
    integrity::Algorithm algorithm;
    size_t hexDigits;
  };
  static constexpr kind kinds[] = {
      {".sha512", integrity::SHA512, 128}, {".sha256", integrity::SHA256, 64}, {".sha1", integrity::SHA1, 40}};
  // Order matters: the first file that exists wins, so a present but broken SHA-512 fails the
  // request instead of falling back to SHA-1.
  for (const kind& k : kinds) {
    mavenPath sumCoords = coords;
    sumCoords.filename += k.suffix;
    const std::string sumPath = path + std::string(k.suffix);
    const std::string sumFile = src.cachePrefix + sumCoords.filename;
    // The checksum file itself goes through the artifact cache under cachePrefix plus its own
    // name, without an integrity check.
    auto sum = fetchFrom(ctx, sumPath, src, sumCoords, sumFile, "");
    if (!sum) {
      // A missing file of this strength moves on to the next weaker kind; any other error stops
      // the search.
      if (base::Is(sum.error(), errUpstreamNotFound)) continue;
      return base::Fail(sum.error(), "fetching checksum file");
    }
    if (!sum->Reader && !sum->storagePath.empty() && proxy_->Storage != nullptr) {
      // Served as a redirect to storage: read from there.
      auto opened = proxy_->Storage->Open(ctx, sum->storagePath);
      if (!opened) return base::Fail(opened.error(), "reading checksum file");
      sum->Reader = std::move(*opened);
    }
    if (!sum->Reader) return base::Failf("maven checksum file {} could not be read", sumPath);
    // Checksum files are one line; a larger one is no checksum file.
    auto read = base::ReadAll(*sum->Reader, 4096);
    (void)sum->Reader->Close();
    // A body over 4096 bytes is not an error here: it leaves hex empty and is treated as an
    // unparseable checksum file below.
    if (!read && !base::Is(read.error(), base::ErrTooLarge)) return base::Fail(read.error(), "reading checksum file");
    std::string hex = read ? parseChecksumFile(*read, k.hexDigits) : std::string();
    auto digest = integrity::ParseHex(k.algorithm, hex);
    // An unparseable file fails the request rather than letting a weaker kind be tried.
    if (hex.empty() || !digest) {
      // Kept, it would fail every later fetch of the file too; gone, the
      // next request reads what the repository publishes then.
      const std::string name = coords.group + ":" + coords.artifact;
      if (auto st = proxy_->ClearCachedArtifact("maven", name, coords.version, sumFile);
          !st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
        proxy_->log().Warn("failed to drop unreadable maven checksum file", {{"path", sumPath}, {"error", st.error()}});
      }
      return base::Failf("maven checksum file {} does not hold a checksum", sumPath);
    }
    return digest->Checksum();
  }
  // Empty means the repository publishes none of the three kinds.
  return std::string();
}

base::Result<CacheResult> MavenHandler::fetchArtifact(const base::Context& ctx, const std::string& path,
                                                      const mavenSource& src, const mavenPath& coords,
                                                      const std::string& cacheFile) {
  // Checksum and signature files are what others are verified against.
  if (isChecksumFile(coords.filename)) return fetchFrom(ctx, path, src, coords, cacheFile, "");
  const std::string name = coords.group + ":" + coords.artifact;
  // With StreamArtifacts set, this cache shortcut is skipped and the checksum is always looked up
  // first.
  if (!proxy_->StreamArtifacts) {
    // A cached file is answered without asking upstream for its checksum,
    // so a repository that went away still serves what it served before.
    auto hit = proxy_->GetCachedArtifact(ctx, "maven", name, coords.version, cacheFile);
    if (!hit) return base::Fail(hit.error());
    // The result holds an optional: an error means the lookup failed, and an empty optional means
    // a cache miss.
    if (*hit) return std::move(**hit);
  }
  // A repository configured as publishing no checksum files is not asked
  // for them.
  if (!src.publishesChecksums) return fetchFrom(ctx, path, src, coords, cacheFile, "");
  auto checksum = declaredChecksum(ctx, path, src, coords);
  if (!checksum) return base::Fail(checksum.error());
  if (!checksum->empty()) return fetchFrom(ctx, path, src, coords, cacheFile, *checksum);
  // Nothing to check the bytes against: they reach the client, never the
  // cache.
  auto relayed = relayUnverifiedArtifact(*proxy_, ctx, "maven", name, coords.version, cacheFile,
                                         mavenUpstreamURL(src.upstreamURL, path));
  // The relay uses the same not-found fallback rule as fetchFrom.
  if (!relayed && base::Is(relayed.error(), errUpstreamNotFound) && !src.fallbackURL.empty()) {
    relayed = relayUnverifiedArtifact(*proxy_, ctx, "maven", name, coords.version, cacheFile,
                                      mavenUpstreamURL(src.fallbackURL, path));
  }
  return relayed;
}

void MavenHandler::handleDownload(net::ResponseWriter& w, net::Request& r, const std::string& path,
                                  const mavenSource& src) {
  mavenPath coords = parseMavenPath(path);
  // An empty artifact means fewer than four segments or an empty artifact segment, so the request
  // is passed through uncached.
  if (coords.artifact.empty()) return proxyUpstream(w, r, path, src);

  // When deferred is true, the cooldown decision needs the publish time that this fetch teaches
  // ctx, so the check moves to after the fetch.
  auto [ctx, deferred] = cooldownFromDownload(r.Context(), path, coords.version, src);
  if (!deferred && checkCooldown(w, r, path, coords.version, src)) return;

  proxy_->log().Debug("maven download request", {{"repository", src.name},
                                                 {"group", coords.group},
                                                 {"artifact", coords.artifact},
                                                 {"version", coords.version},
                                                 {"filename", coords.filename}});
  const std::string cacheFile = src.cachePrefix + coords.filename;
  auto res = fetchArtifact(ctx, path, src, coords, cacheFile);
  if (!res) return proxy_->serveArtifactError(w, res.error(), "failed to fetch artifact");
  // On a late refusal the reader is closed rather than served, so the request answered by
  // checkCooldown gets no artifact bytes.
  if (deferred && checkCooldown(w, r, path, coords.version, src)) {
    if (res->Reader) (void)res->Reader->Close();
    return;
  }
  ServeArtifactRequest(w, &r, std::move(*res));
}

}  // namespace tarnwick::handler
