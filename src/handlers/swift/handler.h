#pragma once
// The Swift package registry under /swift: identifier lookups, release
// lists, release metadata, manifests and source archives from one upstream
// registry. Release lists and manifests live in a document cache of this
// handler (they carry Link headers the core's cache does not keep);
// identifier lookups and release metadata go through the core's metadata
// cache. Archives are served only when their bytes match the checksum the
// release metadata publishes.
//
// Packages are known by registry identity (scope and name, compared without
// regard to case) or by the URL of their source repository; the second form
// is turned into the first through the registry's identifier lookup, for
// denylist and retention rules and for the mirror.
//
// One handler serves every request at once and keeps no state of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "core/artifacts/artifacts.h"
#include "net/client.h"
#include "net/header.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::purl {
struct PURL;
}

namespace tarnwick::handler {

class Proxy;

// The public registry, asked when none is configured.
inline constexpr std::string_view kDefaultSwiftRegistry = "https://swiftpackageindex.com/api/registry/swift";

inline constexpr std::string_view kSwiftJSON = "application/vnd.swift.registry.v1+json";
inline constexpr std::string_view kSwiftManifest = "application/vnd.swift.registry.v1+swift";
inline constexpr std::string_view kSwiftZip = "application/vnd.swift.registry.v1+zip";

// One release list or manifest as the upstream sent it.
struct swiftDocument {
  std::string body;
  std::string contentType;  // "application/json" when upstream sent none
  std::string link;         // every Link value joined with ", "
  base::Time fetchedAt{};
  std::string digest;  // "sha256:<hex>" of the stored copy; empty when not stored
};

// Where an archive is recorded: package name "scope/name", file name and
// the registry-identity package URLs of the package and the version.
struct swiftArchiveKey {
  std::string packageName;
  std::string filename;
  std::string packagePURL;
  std::string versionPURL;
};

// The published checksum (lower-case hex) and the signature of an archive.
struct swiftArchiveInfo {
  std::string checksum;
  std::string signature;
  std::string signatureFormat;
};

// A registry identity exactly as the registry wrote it.
struct SwiftIdentity {
  std::string Scope;
  std::string Name;
  bool operator==(const SwiftIdentity&) const = default;
};

class SwiftHandler {
 public:
  // A blank upstream selects the public registry; one trailing "/" is
  // removed from both URLs.
  SwiftHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL);

  net::Handler Routes();

  const std::string& upstreamURL() const { return upstreamURL_; }
  const std::string& proxyURL() const { return proxyURL_; }

  // ---- identities and mirroring ----

  // A source-repository package URL to the registry package URLs that
  // publish it (same version); any other package URL unchanged.
  base::Result<std::vector<std::string>> ResolveSourcePURL(const base::Context& ctx, const purl::PURL& p);
  base::Result<std::vector<SwiftIdentity>> ResolveIdentities(const base::Context& ctx, std::string_view sourceURL);
  base::Result<SwiftIdentity> ResolveIdentity(const base::Context& ctx, std::string_view sourceURL);
  // Fills every cache a client installing the release would read.
  base::Result<CacheResult> MirrorRelease(const base::Context& ctx, std::string_view scope, std::string_view name,
                                          std::string_view version);

  // ---- routes ----

  void handleIdentifiers(net::ResponseWriter& w, net::Request& r);
  void handlePackageReleases(net::ResponseWriter& w, net::Request& r);
  void handleRelease(net::ResponseWriter& w, net::Request& r);
  void handleManifest(net::ResponseWriter& w, net::Request& r);
  void handlePublishingUnsupported(net::ResponseWriter& w, net::Request& r);
  void handleSourceArchive(net::ResponseWriter& w, net::Request& r, std::string_view scope, std::string_view name,
                           std::string_view version);

  // ---- the pieces ----

  std::string buildUpstreamURL(std::string_view scope, std::string_view name, std::string_view version,
                               std::string_view file, std::string_view rawQuery) const;
  base::Result<std::string> rewriteReleaseURLs(std::string_view scope, std::string_view name,
                                               std::string_view body) const;
  std::string rewriteLinkHeader(std::string_view value, std::string_view baseURL) const;
  std::string rewriteRegistryURL(std::string_view target, std::string_view baseURL) const;

  base::Result<swiftDocument> fetchDocument(const base::Context& ctx, std::string_view key, std::string_view url,
                                            std::string_view accept);
  base::Result<swiftArchiveInfo> fetchArchiveInfo(const base::Context& ctx, std::string_view scope,
                                                  std::string_view name, std::string_view version);
  base::Result<CacheResult> fetchSourceArchive(const base::Context& ctx, std::string_view version,
                                               std::string_view url, const net::Header& headers,
                                               const swiftArchiveKey& key, const swiftArchiveInfo& info);
  // The archive's size from a one-byte ranged request; -1 when unknown.
  base::Result<int64_t> probeSourceArchive(const base::Context& ctx, std::string_view url, std::string_view accept);

 private:
  struct upstreamDocument {
    std::string body;
    std::string contentType;
    net::Header header;
  };
  // A GET upstream through the Proxy's client; use sees the response and
  // its body is closed afterwards. A request that cannot be sent fails as
  // "requesting upstream <what>: ...".
  base::Status getUpstream(const base::Context& ctx, std::string_view url, const net::Header& headers,
                           std::string_view what, const std::function<base::Status(net::Response&)>& use);
  base::Result<upstreamDocument> fetchMetadataWithHeaders(const base::Context& ctx, std::string_view url,
                                                          std::string_view accept);
  std::optional<swiftDocument> loadDocument(const base::Context& ctx, std::string_view key);
  // Sets doc.digest once the document is stored.
  void storeDocument(const base::Context& ctx, std::string_view key, swiftDocument& doc);
  bool documentCacheOn() const;

  void writeSwiftMetadata(net::ResponseWriter& w, const net::Request& r, std::string_view body,
                          std::string_view contentType);
  void writeMetadataError(net::ResponseWriter& w, const base::Error& err);
  void writeArtifactError(net::ResponseWriter& w, const base::Error& err);
  void handleSourceArchiveHead(net::ResponseWriter& w, net::Request& r, std::string_view name,
                               std::string_view version, const swiftArchiveKey& key, std::string_view url,
                               const swiftArchiveInfo& info);

  base::Status mirrorReleaseList(const base::Context& ctx, std::string_view scope, std::string_view name);
  base::Status mirrorManifests(const base::Context& ctx, std::string_view scope, std::string_view name,
                               std::string_view version);

  std::shared_ptr<Proxy> proxy_;
  std::string upstreamURL_;
  std::string proxyURL_;
};

std::shared_ptr<SwiftHandler> NewSwiftHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                              std::string_view upstreamURL);

// ---- identifiers ----

// Non-empty, at most maxLen bytes of ASCII letters, digits and separators,
// no separator first, last or doubled.
bool validSwiftIdentifier(std::string_view text, size_t maxLen, std::string_view separators);
bool validSwiftScope(std::string_view scope);
bool validSwiftName(std::string_view name);
// A valid scope and name, and a version that is one usable path segment.
bool validSwiftPackageReference(std::string_view scope, std::string_view name, std::string_view version);
// Both lower-cased.
std::pair<std::string, std::string> canonicalSwiftPackage(std::string_view scope, std::string_view name);

// ---- cache keys ----

// Lower-case hex SHA-256 of the parts joined by NUL.
std::string swiftMetadataCacheKey(std::initializer_list<std::string_view> parts);
// The manifest key; its query is normalised so that equal Swift versions
// written differently (5, 5.0, 5.0.0) and reordered parameters share it.
std::string swiftManifestCacheKey(std::string_view scope, std::string_view name, std::string_view version,
                                  std::string_view rawQuery);
base::Result<swiftArchiveKey> swiftSourceArchiveKey(std::string_view scope, std::string_view name,
                                                    std::string_view version);

// ---- source repositories and retention ----

// "host.tld/owner/repo" gives "https://host.tld/owner/repo"; a text whose
// first segment has no "." (a registry scope) gives "".
std::string SwiftSourceURL(std::string_view text);
std::string SwiftSourcePURL(const purl::PURL& p);
// The key a registry package is stored under; none for a source-repository
// package URL or an invalid identity.
std::optional<std::string> swiftRetentionKey(const purl::PURL* p);

// ---- archives ----

base::Result<std::string> normalizeSwiftChecksum(std::string_view checksum);
// "sha-256=" and the base64 of a 64-digit hex digest; "" for anything else.
std::string swiftDigestHeader(std::string_view hex);
void setSwiftArchiveHeaders(net::Header& h, std::string_view name, std::string_view version,
                            std::string_view digestHex, std::string_view checksum, std::string_view signature,
                            std::string_view format);

// ---- identities and links ----

base::Result<std::vector<SwiftIdentity>> SwiftIdentitiesOf(std::string_view doc, std::string_view sourceURL);
base::Result<SwiftIdentity> SwiftIdentityOf(std::string_view doc, std::string_view sourceURL);
// The raw queries of the Link targets with relation rel that point at the
// base URL's own path on its own host.
std::vector<std::string> swiftLinkQueries(std::string_view link, std::string_view rel, std::string_view baseURL);
// Every bracketed target of a Link value that resolves (against baseURL)
// into the upstream registry's path becomes the same path under the
// proxy's /swift; everything else is copied unchanged.
std::string rewriteSwiftLinkHeader(std::string_view value, std::string_view baseURL, std::string_view upstreamURL,
                                   std::string_view proxyURL);
std::string rewriteSwiftRegistryURL(std::string_view target, std::string_view baseURL, std::string_view upstreamURL,
                                    std::string_view proxyURL);

// A problem document: {"detail": ...} as application/problem+json.
void writeSwiftProblem(net::ResponseWriter& w, int status, std::string_view detail);

}  // namespace tarnwick::handler
