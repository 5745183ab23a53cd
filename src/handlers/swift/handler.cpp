/*
 * Serves the Swift package registry protocol. Routes send identifier lookups, release lists,
 * release documents, manifests and source archives to handlers that validate the scope and name,
 * lowercase them and fetch upstream through the proxy core. Identifier lookups and release
 * documents use the core's metadata cache. Release lists and manifests use this file's document
 * cache: storage blobs plus database rows, keyed by a SHA-256 of the request parts, answered while
 * fresh within the TTL and served stale when upstream fails with anything but 404. Release lists
 * get each release URL rewritten to this proxy, and metadata answers carry an ETag of the body
 * served.
 */
#include "handlers/swift/handler.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/io.h"
#include "base/text.h"
#include "base/url.h"
#include "config/retention.h"
#include "core/jsonscan/sorted.h"
#include "core/metadata/rewrite_cache.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "identity/packageurl/keys.h"
#include "identity/purl/purl.h"
#include "net/client.h"
#include "net/router.h"
#include "store/database/db.h"
#include "store/outage.h"
#include "store/storage/storage.h"

namespace tarnwick::handler {
namespace {

// Retention needs to know every ecosystem before the configuration is
// read. Rules written with a source repository wait until the registry has
// named the identities they stand for.
[[maybe_unused]] const bool registered = [] {
  // CanonicalPackage maps a PURL through swiftRetentionKey. SourcePackage holds when
  // SwiftSourcePURL can turn the PURL's namespace and name into a repository URL.
  retention::DefaultRegistry().MustRegister(retention::Spec{
      .Key = "swift",
      .ExtraDBEcosystems = {},
      .CanonicalPackage = [](const purl::PURL& p) { return swiftRetentionKey(&p); },
      .SourcePackage = [](const purl::PURL& p) { return !SwiftSourcePURL(p).empty(); },
  });
  // The value only exists to force the registration to run at static initialization.
  return true;
}();

constexpr std::string_view kJSON = "application/json";

// Removes at most one trailing slash, so a URL ending in "//" keeps one of them.
std::string_view trimOne(std::string_view s) { return s.ends_with('/') ? s.substr(0, s.size() - 1) : s; }

std::string_view orDefault(std::string_view value, std::string_view fallback) {
  return value.empty() ? fallback : value;
}

std::string jsonString(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s, false);
  return out;
}

// ASCII only, so any byte of multibyte UTF-8 text fails and identifiers end up pure ASCII.
bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// ---- identifiers ----

bool validSwiftIdentifier(std::string_view text, size_t maxLen, std::string_view separators) {
  // Length is counted in bytes against the caller's limit: 39 for scopes, 100 for names.
  if (text.empty() || text.size() > maxLen) return false;
  bool previousSeparator = true;  // a separator may not come first
  for (char c : text) {
    if (isLetterOrDigit(c)) {
      previousSeparator = false;
      continue;
    }
    // Rejects a byte outside the allowed separators, and a separator right after another or at the
    // start: "a--b" and "-a" fail.
    if (separators.find(c) == std::string_view::npos || previousSeparator) return false;
    previousSeparator = true;
  }
  // A trailing separator rejects as well: "a-" fails, while "a-b" passes.
  return !previousSeparator;
}

// Scopes allow only '-' between letters and digits; names also allow '_'.
bool validSwiftScope(std::string_view scope) { return validSwiftIdentifier(scope, 39, "-"); }
bool validSwiftName(std::string_view name) { return validSwiftIdentifier(name, 100, "-_"); }

bool validSwiftPackageReference(std::string_view scope, std::string_view name, std::string_view version) {
  if (!validSwiftScope(scope) || !validSwiftName(name)) return false;
  // "." and ".." are refused because, joined as a path segment into the upstream URL, they would
  // name the current or parent path.
  if (version.empty() || version == "." || version == "..") return false;
  // Control bytes would split the Content-Disposition header the version
  // is written into, and log lines.
  return version.find_first_of("/\\") == std::string_view::npos && !hasControlBytes(version);
}

// Lowercasing is ASCII only. "Apple/Swift-Log" and "apple/swift-log" therefore share cache keys
// and upstream URLs.
std::pair<std::string, std::string> canonicalSwiftPackage(std::string_view scope, std::string_view name) {
  return {base::ToLowerASCII(scope), base::ToLowerASCII(name)};
}

// ---- cache keys ----

std::string swiftMetadataCacheKey(std::initializer_list<std::string_view> parts) {
  // Parts are joined with NUL bytes before hashing, so ("ab","c") and ("a","bc") give different
  // keys. The key is the SHA-256 hex of the joined text.
  std::string joined;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) joined.push_back('\0');
    first = false;
    joined.append(p);
  }
  return base::SHA256Hex(joined);
}

std::string swiftManifestCacheKey(std::string_view scope, std::string_view name, std::string_view version,
                                  std::string_view rawQuery) {
  // When the query does not parse, the raw text goes into the key as it is.
  std::string query(rawQuery);
  base::ParsedQuery parsed = base::ParseQuery(rawQuery);
  if (!parsed.err) {
    std::string swiftVersion = parsed.values.Get("swift-version");
    if (!swiftVersion.empty()) {
      // Drops trailing ".0" groups while a dot remains. "6.0.0" becomes "6", "5.10.0" becomes
      // "5.10", and "5.10" stays, so equivalent swift-version values share one manifest key.
      while (swiftVersion.find('.') != std::string::npos && swiftVersion.ends_with(".0")) {
        swiftVersion.resize(swiftVersion.size() - 2);
      }
      parsed.values.Set("swift-version", swiftVersion);
    }
    // Re-encoding the parsed values puts the shortened swift-version into the key text.
    query = parsed.values.Encode();
  }
  return swiftMetadataCacheKey({"manifest", scope, name, version, query});
}

// ---- source repositories and retention ----

std::string SwiftSourceURL(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return "";
  if (text.substr(0, slash).find('.') == std::string_view::npos) return "";
  return "https://" + std::string(text);
}

std::string SwiftSourcePURL(const purl::PURL& p) {
  // Only swift PURLs with a non-empty namespace can name a source repository.
  if (p.Type != "swift" || p.Namespace.empty()) return "";
  return SwiftSourceURL(p.Namespace + "/" + p.Name);
}

// Accepts swift PURLs as they are, and generic PURLs in namespace "swift-registry" (any case)
// whose name reads "scope.name", split at the first dot: "apple.swift-log" gives apple and
// swift-log. Both parts must pass the identifier checks, so a namespace such as "github.com/apple"
// yields nullopt. The key is the package cache string, built with an empty version.
std::optional<std::string> swiftRetentionKey(const purl::PURL* p) {
  if (p == nullptr) return std::nullopt;
  std::string scope, name;
  if (p->Type == "swift") {
    scope = p->Namespace;
    name = p->Name;
  } else if (p->Type == "generic" && base::EqualFoldASCII(p->Namespace, "swift-registry")) {
    const size_t dot = p->Name.find('.');
    if (dot == std::string::npos) return std::nullopt;
    scope = p->Name.substr(0, dot);
    name = p->Name.substr(dot + 1);
  } else {
    return std::nullopt;
  }
  if (!validSwiftScope(scope) || !validSwiftName(name)) return std::nullopt;
  std::string key = packageurl::MakeCacheStrings("swift", scope + "/" + name, "").Package;
  if (key.empty()) return std::nullopt;
  return key;
}

// ---- the handler ----

SwiftHandler::SwiftHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL)
    : proxy_(std::move(proxy)),
      upstreamURL_(trimOne(base::TrimSpace(upstreamURL).empty() ? kDefaultSwiftRegistry : upstreamURL)),
      proxyURL_(trimOne(baseURL)) {}

std::shared_ptr<SwiftHandler> NewSwiftHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                              std::string_view upstreamURL) {
  return std::make_shared<SwiftHandler>(std::move(proxy), baseURL, upstreamURL);
}

// A version ending in ".zip" or ".json" has no route of its own; handleRelease sorts those out,
// since all three share the {version} segment.
net::Handler SwiftHandler::Routes() {
  net::Router r;
  auto bind = [this](void (SwiftHandler::*fn)(net::ResponseWriter&, net::Request&)) {
    return [this, fn](net::ResponseWriter& w, net::Request& req) { (this->*fn)(w, req); };
  };
  r.Get("/identifiers", bind(&SwiftHandler::handleIdentifiers));
  r.Get("/{scope}/{name}/{version}/Package.swift", bind(&SwiftHandler::handleManifest));
  r.Get("/{scope}/{name}/{version}", bind(&SwiftHandler::handleRelease));
  // PUT gets a 405 problem answer.
  r.Put("/{scope}/{name}/{version}", bind(&SwiftHandler::handlePublishingUnsupported));
  r.Get("/{scope}/{name}", bind(&SwiftHandler::handlePackageReleases));
  net::Handler routes = r.AsHandler();
  // Every answer names the protocol version, errors of the router and of
  // the core included.
  return [routes](net::ResponseWriter& w, net::Request& req) {
    w.Header().Set("Content-Version", "1");
    routes(w, req);
  };
}

// Scope, name and version are escaped as path segments, while file and query are appended raw.
// ("apple","swift-log","1.5.3","Package.swift","swift-version=5.9") gives
// <upstream>/apple/swift-log/1.5.3/Package.swift?swift-version=5.9.
std::string SwiftHandler::buildUpstreamURL(std::string_view scope, std::string_view name, std::string_view version,
                                           std::string_view file, std::string_view rawQuery) const {
  std::string url = upstreamURL_ + "/" + escapeUpstreamSegment(scope) + "/" + escapeUpstreamSegment(name);
  if (!version.empty()) url += "/" + escapeUpstreamSegment(version);
  if (!file.empty()) url += "/" + std::string(file);
  if (!rawQuery.empty()) url += "?" + std::string(rawQuery);
  return url;
}

// ---- answers ----

void writeSwiftProblem(net::ResponseWriter& w, int status, std::string_view detail) {
  w.Header().Set("Content-Type", "application/problem+json");
  w.Header().Set("Content-Version", "1");
  // A Content-Length already set on the writer would not match this problem body.
  w.Header().Del("Content-Length");
  std::string body = "{\"detail\":";
  base::AppendJSONString(body, detail);
  body += "}\n";
  w.WriteHeader(status);
  (void)w.Write(body);
}

void SwiftHandler::writeSwiftMetadata(net::ResponseWriter& w, const net::Request& r, std::string_view body,
                                      std::string_view contentType) {
  // The ETag is the quoted SHA-256 hex of the exact bytes served, so a rewritten release list gets
  // a different ETag than the upstream copy.
  const std::string etag = "\"" + base::SHA256Hex(body) + "\"";
  w.Header().Set("Content-Type", orDefault(contentType, kJSON));
  w.Header().Set("Content-Version", "1");
  w.Header().Set("ETag", etag);
  // A matching If-None-Match gives 304 with neither body nor length.
  if (ifNoneMatchHits(r.Header.Get("If-None-Match"), etag)) {
    w.Header().Del("Content-Length");
    w.WriteHeader(304);
    return;
  }
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  // HEAD gets every header, the length included, but no body.
  if (r.Method != "HEAD") (void)w.Write(body);
}

void SwiftHandler::writeMetadataError(net::ResponseWriter& w, const base::Error& err) {
  // Checks run in order: not-found gives 404, then errors writeUpstreamHeld answers, and anything
  // else is logged and answered 502 with a generic detail.
  if (base::Is(err, errUpstreamNotFound)) return writeSwiftProblem(w, 404, "not found");
  if (writeUpstreamHeld(w, err)) return;
  proxy_->log().Error("Swift metadata request failed", {{"error", err}});
  writeSwiftProblem(w, 502, "upstream request failed");
}

void SwiftHandler::writeArtifactError(net::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, errUpstreamNotFound)) return writeSwiftProblem(w, 404, "release not found");
  // Scan blocks and denied versions become 403, with the error's own message as the detail.
  if (base::Is(err, ErrScanBlocked) || base::Is(err, ErrVersionDenied)) {
    return writeSwiftProblem(w, 403, err.Message());
  }
  if (writeUpstreamHeld(w, err)) return;
  proxy_->log().Error("Swift archive request failed", {{"error", err}});
  writeSwiftProblem(w, 502, "failed to fetch package");
}

// ---- routes ----

void SwiftHandler::handleIdentifiers(net::ResponseWriter& w, net::Request& r) {
  // The url parameter must be present and non-empty. The whole raw query is forwarded and is part
  // of the key, so the same lookup with parameters in another order is cached separately.
  if (base::ParseQuery(r.RawQuery).values.Get("url").empty()) {
    return writeSwiftProblem(w, 400, "url query parameter is required");
  }
  const std::string url = upstreamURL_ + "/identifiers?" + r.RawQuery;
  auto doc = proxy_->FetchOrCacheMetadata(r.Context(), "swift", swiftMetadataCacheKey({"identifiers", r.RawQuery}),
                                          url, orDefault(r.Header.Get("Accept"), kSwiftJSON));
  if (!doc) return writeMetadataError(w, doc.error());
  writeSwiftMetadata(w, r, doc->bytes(), doc->contentType);
}

void SwiftHandler::handlePackageReleases(net::ResponseWriter& w, net::Request& r) {
  std::string_view scope = r.PathValue("scope");
  std::string_view name = r.PathValue("name");
  // A ".json" suffix is dropped before validation, so "/apple/swift-log.json" and
  // "/apple/swift-log" fetch the same list.
  if (name.ends_with(".json")) name.remove_suffix(5);
  if (!validSwiftScope(scope) || !validSwiftName(name)) return writeSwiftProblem(w, 400, "invalid package identifier");
  auto [cscope, cname] = canonicalSwiftPackage(scope, name);
  const std::string url = buildUpstreamURL(cscope, cname, "", "", r.RawQuery);
  // The raw query is part of the key, so each query variant of a list is cached on its own.
  const std::string key = swiftMetadataCacheKey({"releases", cscope, cname, r.RawQuery});
  auto doc = fetchDocument(r.Context(), key, url, orDefault(r.Header.Get("Accept"), kSwiftJSON));
  if (!doc) return writeMetadataError(w, doc.error());
  // Every hit of a list is rewritten; the rewrite of one stored document
  // is kept by the core's rewrite cache under its digest.
  auto rewritten = proxy_->cachedRewrite(r.Context(), "swift", proxyURL_, key, doc->body, doc->digest,
                                         [&](std::string_view source) -> base::Result<Proxy::rewriteOutput> {
                                           auto out = rewriteReleaseURLs(cscope, cname, source);
                                           if (!out) return base::Fail(out.error());
                                           return Proxy::rewriteOutput{std::move(*out), {}, {}};
                                         });
  // When the rewrite fails or its bytes cannot be read, a warning is logged and the upstream body
  // is served unrewritten.
  metadataBytes plain = rewritten ? rewritten->content() : nullptr;
  if (!plain) {
    proxy_->log().Warn("failed to rewrite Swift release URLs",
                       {{"error", rewritten ? base::Error::New("rewritten document unreadable") : rewritten.error()}});
  }
  // The Link value is rewritten against the upstream URL of this request.
  if (!doc->link.empty()) w.Header().Set("Link", rewriteLinkHeader(doc->link, url));
  writeSwiftMetadata(w, r, plain ? std::string_view(*plain) : std::string_view(doc->body), doc->contentType);
}

void SwiftHandler::handleRelease(net::ResponseWriter& w, net::Request& r) {
  std::string_view scope = r.PathValue("scope");
  std::string_view name = r.PathValue("name");
  std::string_view version = r.PathValue("version");
  // A ".zip" suffix goes to the archive path, which runs its own validation on the stripped
  // version.
  if (version.ends_with(".zip")) {
    version.remove_suffix(4);
    return handleSourceArchive(w, r, scope, name, version);
  }
  if (version.ends_with(".json")) version.remove_suffix(5);
  if (!validSwiftPackageReference(scope, name, version)) return writeSwiftProblem(w, 400, "invalid package release");
  auto [cscope, cname] = canonicalSwiftPackage(scope, name);
  const std::string url = buildUpstreamURL(cscope, cname, version, "", r.RawQuery);
  // Same key as fetchArchiveInfo, so a release lookup and an archive request share one cached
  // document. The query reaches upstream but is not part of the key.
  auto doc = proxy_->FetchOrCacheMetadata(r.Context(), "swift",
                                          swiftMetadataCacheKey({"release", cscope, cname, version}), url,
                                          orDefault(r.Header.Get("Accept"), kSwiftJSON));
  if (!doc) return writeMetadataError(w, doc.error());
  writeSwiftMetadata(w, r, doc->bytes(), doc->contentType);
}

void SwiftHandler::handleManifest(net::ResponseWriter& w, net::Request& r) {
  std::string_view scope = r.PathValue("scope");
  std::string_view name = r.PathValue("name");
  std::string_view version = r.PathValue("version");
  if (!validSwiftPackageReference(scope, name, version)) return writeSwiftProblem(w, 400, "invalid package release");
  auto [cscope, cname] = canonicalSwiftPackage(scope, name);
  const std::string url = buildUpstreamURL(cscope, cname, version, "Package.swift", r.RawQuery);
  // The key holds the shortened swift-version, so "5.9.0" and "5.9" share a cached manifest.
  auto doc = fetchDocument(r.Context(), swiftManifestCacheKey(cscope, cname, version, r.RawQuery), url,
                           orDefault(r.Header.Get("Accept"), kSwiftManifest));
  if (!doc) return writeMetadataError(w, doc.error());
  if (!doc->link.empty()) w.Header().Set("Link", rewriteLinkHeader(doc->link, url));
  writeSwiftMetadata(w, r, doc->body, doc->contentType);
}

void SwiftHandler::handlePublishingUnsupported(net::ResponseWriter& w, net::Request&) {
  w.Header().Set("Allow", "GET, HEAD");
  writeSwiftProblem(w, 405, "publishing isn't supported");
}

// ---- the document cache of release lists and manifests ----

bool SwiftHandler::documentCacheOn() const {
  // All three must be present: metadata caching switched on, a database and storage. Otherwise
  // nothing is stored and every call fetches upstream.
  return proxy_->CacheMetadata && proxy_->DB != nullptr && proxy_->Storage != nullptr;
}

// A stored copy younger than a positive TTL is returned without contacting upstream. Otherwise
// upstream is asked. On failure, a stored copy is served stale unless upstream said 404, which
// passes through even when a copy exists. With a zero TTL every call goes upstream, but the copy
// still covers failures.
base::Result<swiftDocument> SwiftHandler::fetchDocument(const base::Context& ctx, std::string_view key,
                                                        std::string_view url, std::string_view accept) {
  std::optional<swiftDocument> stored = loadDocument(ctx, key);
  if (stored && proxy_->MetadataTTL > base::Duration::zero() &&
      proxy_->clock() - stored->fetchedAt < proxy_->MetadataTTL) {
    return std::move(*stored);
  }
  auto fetched = fetchMetadataWithHeaders(ctx, url, accept);
  if (!fetched) {
    if (stored && !base::Is(fetched.error(), errUpstreamNotFound)) {
      proxy_->log().Warn("upstream Swift metadata fetch failed, serving cached copy",
                         {{"url", url}, {"error", fetched.error()}});
      return std::move(*stored);
    }
    return base::Fail(fetched.error());
  }
  swiftDocument doc;
  doc.body = std::move(fetched->body);
  doc.contentType = std::move(fetched->contentType);
  std::vector<std::string_view> links = fetched->header.Values("Link");
  // Repeated Link headers are joined with ", " into one value, the form the row stores and the
  // answer sends.
  for (size_t i = 0; i < links.size(); ++i) {
    if (i) doc.link += ", ";
    doc.link += links[i];
  }
  doc.fetchedAt = proxy_->clock();
  storeDocument(ctx, key, doc);
  return doc;
}

// Any failure (cache off, no row, open or read failure) reads as a miss, so fetchDocument falls
// back to upstream. A row without a size is read unsized (-1).
std::optional<swiftDocument> SwiftHandler::loadDocument(const base::Context& ctx, std::string_view key) {
  if (!documentCacheOn()) return std::nullopt;
  std::optional<Proxy::metadataRow> row = proxy_->storedMetadataEntry("swift", key, true);
  if (!row) return std::nullopt;
  auto reader = proxy_->openMetadataEntry(ctx, "swift", key, *row);
  if (!reader) return std::nullopt;
  // The verifying reader fails the read when the blob is not the one the
  // row records.
  auto body = proxy_->ReadMetadataSized(**reader, row->Size.value_or(-1));
  (void)(*reader)->Close();
  if (!body) return std::nullopt;
  // Only a successful read is recorded.
  proxy_->recordMetadataRead(*row);
  swiftDocument doc;
  doc.body = std::move(*body);
  doc.contentType = row->ContentType.value_or("");
  doc.link = row->Link.value_or("");
  doc.fetchedAt = row->FetchedAt.value_or(base::Time{});
  doc.digest = row->ContentDigest.value_or("");
  return doc;
}

// Writes the blob first, then the database row that points at it. The row's digest and size come
// from what storage reports. Errors outage tracking notes as degraded are not logged again here.
void SwiftHandler::storeDocument(const base::Context& ctx, std::string_view key, swiftDocument& doc) {
  if (!documentCacheOn()) return;
  const std::string path = metadataStoragePath("swift", key);
  auto body = base::NewStringReader(doc.body);
  auto stored = proxy_->Storage->Store(ctx, path, *body);
  if (!stored) {
    if (!outage::Noted(stored.error(), outage::Cost::Degraded)) {
      proxy_->log().Warn("failed to cache Swift metadata", {{"key", key}, {"error", stored.error()}});
    }
    return;
  }
  // Empty link and content type are stored as null.
  auto text = [](std::string_view v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
  database::MetadataCacheEntry row;
  row.Ecosystem = "swift";
  row.Name = std::string(key);
  row.StoragePath = path;
  row.Link = text(doc.link);
  row.ContentType = text(doc.contentType);
  row.ContentDigest = "sha256:" + stored->SHA256;
  row.Size = stored->Size;
  row.FetchedAt = doc.fetchedAt;
  if (auto up = proxy_->DB->UpsertMetadataCache(row); !up) {
    if (!outage::Noted(up.error(), outage::Cost::Degraded)) {
      proxy_->log().Warn("failed to cache Swift metadata", {{"key", key}, {"error", up.error()}});
    }
    return;
  }
  // The digest reaches the document only after the row is written, so a document whose store
  // failed carries no digest.
  doc.digest = *row.ContentDigest;
}

// Uses the proxy's client, or a default client when none is set. The callback reads the response
// while the body is still open, and the body is closed afterwards whatever the callback returned.
// Transport failures are prefixed with the kind of request named by what.
base::Status SwiftHandler::getUpstream(const base::Context& ctx, std::string_view url, const net::Header& headers,
                                       std::string_view what, const std::function<base::Status(net::Response&)>& use) {
  net::ClientRequest req = net::NewClientRequest(ctx, "GET", url);
  req.Header = headers;
  net::Client fallback;
  const net::Client& client = proxy_->HTTPClient ? *proxy_->HTTPClient : fallback;
  auto resp = client.Do(req);
  if (!resp) return base::Fail(base::Errorf("requesting upstream {}: {}", what, resp.error()));
  base::Status st = use(*resp);
  (void)resp->Body->Close();
  return st;
}

base::Result<SwiftHandler::upstreamDocument> SwiftHandler::fetchMetadataWithHeaders(const base::Context& ctx,
                                                                                    std::string_view url,
                                                                                    std::string_view accept) {
  net::Header headers;
  headers.Set("Accept", accept);
  upstreamDocument doc;
  base::Status st = getUpstream(ctx, url, headers, "metadata", [&](net::Response& resp) -> base::Status {
    if (resp.StatusCode == 404) return base::Fail(errUpstreamNotFound);
    if (resp.StatusCode != 200) return base::Failf("upstream metadata returned {}", resp.StatusCode);
    // The response length bounds the read; a missing Content-Type is recorded as JSON.
    auto body = proxy_->ReadMetadataSized(*resp.Body, resp.ContentLength);
    if (!body) return base::Fail(base::Errorf("reading upstream metadata: {}", body.error()));
    doc.body = std::move(*body);
    doc.contentType = std::string(orDefault(resp.Header.Get("Content-Type"), kJSON));
    doc.header = resp.Header;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return doc;
}

// ---- rewriting ----

base::Result<std::string> SwiftHandler::rewriteReleaseURLs(std::string_view scope, std::string_view name,
                                                           std::string_view body) const {
  // Re-serializes the top-level object compactly, member by member. Only release entries that are
  // objects with a "url" member get that url replaced, for example with
  // <proxy>/swift/apple/swift-log/1.5.3. Every other member and entry is copied compacted. A
  // missing or non-object "releases" returns the body unchanged, while a body that is not an
  // object fails.
  auto members = jsonscan::SortedMembers(body);
  if (!members) return base::Fail(members.error());
  const jsonscan::RawMember* releases = jsonscan::FindMember(*members, "releases");
  if (releases == nullptr) return std::string(body);
  auto entries = jsonscan::SortedMembers(releases->value);
  if (!entries) return std::string(body);  // not an object: served as it came
  const std::string prefix =
      proxyURL_ + "/swift/" + escapeUpstreamSegment(scope) + "/" + escapeUpstreamSegment(name) + "/";
  // Written in one go, each value compacted once: the list is rewritten on
  // every hit that the rewrite cache does not hold.
  std::string out;
  // The reservation allows for the body plus one prefix per release entry.
  out.reserve(body.size() + entries->size() * prefix.size());
  // The separator before member i, its key and the colon.
  auto appendKey = [&out](size_t i, std::string_view key) {
    if (i) out.push_back(',');
    base::AppendJSONString(out, key, false);
    out.push_back(':');
  };
  out.push_back('{');
  for (size_t i = 0; i < members->size(); ++i) {
    const jsonscan::RawMember& m = (*members)[i];
    appendKey(i, m.key);
    if (&m != releases) {
      if (auto st = jsonscan::AppendCompact(out, m.value, true); !st) return base::Fail(st.error());
      continue;
    }
    out.push_back('{');
    for (size_t j = 0; j < entries->size(); ++j) {
      const jsonscan::RawMember& entry = (*entries)[j];
      appendKey(j, entry.key);
      std::optional<std::vector<jsonscan::RawMember>> fields;
      // Entries that are not objects, do not parse, or lack "url" are copied compacted as they
      // came.
      if (entry.value.starts_with('{')) {
        if (auto f = jsonscan::SortedMembers(entry.value); f && jsonscan::FindMember(*f, "url") != nullptr) {
          fields = std::move(*f);
        }
      }
      if (!fields) {
        if (auto st = jsonscan::AppendCompact(out, entry.value, true); !st) return base::Fail(st.error());
        continue;
      }
      // The entry key is escaped as a path segment, and the whole URL is encoded as JSON text
      // before it replaces the member's value.
      const std::string url = jsonString(prefix + escapeUpstreamSegment(entry.key));
      jsonscan::SetMember(*fields, "url", url);
      if (auto st = jsonscan::AppendObject(out, *fields, true); !st) return base::Fail(st.error());
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

// Delegates with both the upstream base and the proxy base, so links pointing at upstream can be
// mapped onto this proxy.
std::string SwiftHandler::rewriteLinkHeader(std::string_view value, std::string_view baseURL) const {
  return rewriteSwiftLinkHeader(value, baseURL, upstreamURL_, proxyURL_);
}

std::string SwiftHandler::rewriteRegistryURL(std::string_view target, std::string_view baseURL) const {
  return rewriteSwiftRegistryURL(target, baseURL, upstreamURL_, proxyURL_);
}

}  // namespace tarnwick::handler
