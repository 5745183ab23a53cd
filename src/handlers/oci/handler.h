#pragma once
// The container registry (OCI distribution, registry v2) under /v2: a
// pull-through cache in front of several upstream registries at once.
// Every request first chooses its upstream (the ns query, an "upstream/<n>/"
// name, a registered repository prefix or the default registry); blobs are
// cached artifacts verified by their digest, manifests, tag lists and
// referrers lists are small metadata documents kept beside them.
//
// One handler serves every request at once; its routing tables are written
// during construction only and read without locks afterwards.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/url.h"
#include "handlers/oci/mirror.h"
#include "net/header.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "store/database/metadata.h"

namespace tarnwick::net {
struct Response;
}
namespace tarnwick::purl {
struct PURL;
}
namespace re2 {
class RE2;
}

namespace tarnwick::handler {

class Proxy;

// The public registry the default route and the Docker Hub aliases name.
inline constexpr std::string_view kDockerHubRegistry = "https://registry-1.docker.io";

// At most this many refused (upstream, ns) pairs are logged one by one.
inline constexpr size_t kMaxLoggedNamespaceRefusals = 1024;

// The labels container documents are stored under in the metadata cache.
inline constexpr std::string_view kOCIManifestLabel = "oci-manifest";
inline constexpr std::string_view kOCITagsLabel = "oci-tags";
inline constexpr std::string_view kOCIReferrersLabel = "oci-referrers";

// ---- documents kept in the metadata cache ----

// What is stored of one document besides its ETag.
struct containerMetadataDocument {
  std::string body;
  std::string link;
  std::string contentType;
  std::string contentDigest;
  base::Time lastModified{};
  base::Time fetchedAt{};
};

// One cached tag-list page or referrers list.
struct cachedContainerTags {
  std::string body;
  std::string contentType;
  std::string etag;
  std::string link;  // upstream's, before any rewriting
  int64_t size = 0;
  base::Time fetchedAt{};
};

// One cached manifest.
struct cachedContainerManifest {
  std::string body;  // empty for a HEAD-only answer
  std::string contentType;
  std::string contentDigest;
  std::string etag;
  int64_t size = 0;  // -1: a HEAD answer without a usable Content-Length
  base::Time lastModified{};
  base::Time fetchedAt{};
};

// An upstream answer held in memory to be relayed to the client.
struct capturedResponse {
  int status = 0;
  net::Header header;
  std::string body;
  base::Error readErr;
  net::Header trailer;
};

// The result of one manifest exchange: exactly one member is set.
struct manifestOutcome {
  std::shared_ptr<const cachedContainerManifest> manifest;
  std::shared_ptr<const capturedResponse> relay;
  bool digestInvalid = false;
  base::Error err;
};

struct manifestRequest {
  std::string registryURL;
  std::string name;
  std::string reference;
  std::string accept;
  std::string cacheAccept;
  std::string method;
};

struct containerListKind;

struct containerRoute {
  std::string registryURL;
  std::string upstreamName;
  std::string cacheName;
};

class ContainerHandler {
 public:
  ContainerHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view registryURL,
                   const std::map<std::string, std::string>* named);

  // Upstream names to the registry hosts each one mirrors; called once after
  // construction.
  void SetMirroredRegistries(const std::map<std::string, std::vector<std::string>>& mirrors);
  // Routes names under prefix to registryURL; an empty URL blocks the prefix.
  void RegisterRegistry(std::string_view prefix, std::string_view registryURL);
  void BlockRegistry(std::string_view prefix) { RegisterRegistry(prefix, ""); }

  // The dispatcher of every request under /v2 (the prefix removed).
  net::Handler Routes();
  void serve(net::ResponseWriter& w, net::Request& r);

  // Pulls every manifest and blob of the image (the platforms asked for,
  // or all) into the cache. The result holds what was done also when an
  // error comes back. Safe to run concurrently with itself and with pulls.
  std::pair<ImageResult, base::Error> MirrorImage(const base::Context& ctx, const ImageRef& ref,
                                                  const std::vector<Platform>& platforms);

  // The upstream of a request for the repository name; none when nothing
  // routes it.
  std::optional<containerRoute> registryForRequest(const net::Request& r, std::string_view name);

  const std::string& registryURL() const { return registryURL_; }
  const std::string& proxyURL() const { return proxyURL_; }
  const std::map<std::string, std::string>& namespaces() const { return namespaces_; }

  // ---- routes ----
  void handleBlobDownload(net::ResponseWriter& w, net::Request& r, std::string_view path);
  void proxyBlobHead(net::ResponseWriter& w, net::Request& r, const std::string& registryURL,
                     const std::string& upstreamName, const std::string& digest);
  void handleTagsList(net::ResponseWriter& w, net::Request& r, std::string_view path);
  void handleManifest(net::ResponseWriter& w, net::Request& r, std::string_view path);
  void handleReferrers(net::ResponseWriter& w, net::Request& r, std::string_view path);

  // ---- tag lists and referrers ----
  void serveTagsList(net::ResponseWriter& w, net::Request& r, const std::string& registryURL,
                     const std::string& upstreamName);
  void serveReferrers(net::ResponseWriter& w, net::Request& r, const std::string& registryURL,
                      const std::string& upstreamName, const std::string& digest);
  bool containerTagsFresh(const cachedContainerTags& doc) const;
  std::string rewriteContainerTagsLink(std::string_view link, std::string_view registryURL,
                                       std::string_view requestPath, std::string_view ns) const;

  // ---- stored documents ----
  base::Result<int64_t> storeContainerMetadata(const base::Context& ctx, std::string_view label, std::string_view key,
                                               std::string_view etag, const containerMetadataDocument& doc);
  struct loadedMetadata {
    database::MetadataCacheEntry row;
    std::string body;
  };
  base::Result<std::optional<loadedMetadata>> loadContainerMetadata(const base::Context& ctx, std::string_view label,
                                                                    std::string_view key);
  base::Result<std::optional<cachedContainerTags>> loadContainerTags(const base::Context& ctx, std::string_view label,
                                                                     std::string_view key,
                                                                     std::string_view defaultType);
  base::Status storeContainerTags(const base::Context& ctx, std::string_view label, std::string_view key,
                                  cachedContainerTags& doc);

  // ---- manifests ----
  void serveManifest(net::ResponseWriter& w, net::Request& r, const containerRoute& route,
                     const std::string& reference);
  bool manifestDenied(net::ResponseWriter& w, std::string_view cacheName, std::string_view reference);
  bool containerManifestFresh(const cachedContainerManifest& m) const;
  struct loadedManifest {
    std::shared_ptr<cachedContainerManifest> manifest;
    bool sharedPresent = false;
  };
  loadedManifest loadContainerManifestForAccept(const base::Context& ctx, const manifestRequest& mr);
  void storeContainerManifestForAccept(const base::Context& ctx, const manifestRequest& mr,
                                       std::string_view reference, cachedContainerManifest& m);
  void storeContainerManifestLegacyEntries(const base::Context& ctx, const manifestRequest& mr,
                                           std::string_view reference, cachedContainerManifest& m);
  base::Result<std::shared_ptr<cachedContainerManifest>> loadContainerManifest(const base::Context& ctx,
                                                                               std::string_view key);
  base::Status storeContainerManifest(const base::Context& ctx, std::string_view key, cachedContainerManifest& m);
  manifestOutcome coalescedManifest(const base::Context& ctx, const manifestRequest& mr);
  manifestOutcome fetchManifest(const base::Context& ctx, const manifestRequest& mr);
  // Callers waiting on another's manifest exchange right now.
  int manifestWaiters();

 private:
  friend class imageMirror;
  void warn(std::string_view msg, std::initializer_list<base::Attr> attrs) const;
  const base::Logger& log() const;
  void containerError(net::ResponseWriter& w, int status, std::string_view code, std::string_view message) const;
  bool indexNamespace(const std::string& upstream, std::string_view url);
  void buildNamespaceIndex();
  std::optional<containerRoute> registryForNamespace(std::string_view ns, std::string_view name);
  bool namespaceNamesPrefixUpstream(std::string_view ns, std::string_view name);
  void reportNamespaceRefusal(const std::string& upstream, const std::string& key, std::string_view ns);
  std::optional<containerRoute> registryForName(std::string_view name) const;

  void writeContainerTags(net::ResponseWriter& w, net::Request& r, std::string_view registryURL,
                          const cachedContainerTags& doc, bool stale);
  void serveStaleTagsOrError(net::ResponseWriter& w, net::Request& r, std::string_view registryURL,
                             const std::optional<cachedContainerTags>& doc, const base::Error& err,
                             const containerListKind& k);
  void serveListDocument(net::ResponseWriter& w, net::Request& r, const std::string& registryURL,
                         const std::string& key, const std::string& url, const containerListKind& k);

  void serveStaleManifestOrError(net::ResponseWriter& w, net::Request& r, std::string_view cacheName,
                                 std::string_view reference, const std::shared_ptr<cachedContainerManifest>& cached,
                                 const base::Error& err);
  void writeManifest(net::ResponseWriter& w, net::Request& r, std::string_view cacheName,
                     const cachedContainerManifest& m, bool stale);
  void writeCaptured(net::ResponseWriter& w, net::Request& r, const capturedResponse& c);
  manifestOutcome headManifest(const base::Context& ctx, const loadedManifest& cached, const manifestRequest& mr);
  manifestOutcome revalidateTag(const base::Context& ctx, const loadedManifest& cached, const manifestRequest& mr);
  manifestOutcome getManifest(const base::Context& ctx, const std::string& ref, const loadedManifest& cached,
                              const manifestRequest& mr);
  std::optional<manifestOutcome> tagFromCachedDigest(const base::Context& ctx, const loadedManifest& cached,
                                                     const net::Response& head, const std::string& digest,
                                                     const manifestRequest& mr);
  void refreshManifest(const base::Context& ctx, const loadedManifest& cached, const manifestRequest& mr);
  base::Result<net::Response> requestManifest(const base::Context& ctx, std::string_view method,
                                              std::string_view reference, std::string_view etag,
                                              const manifestRequest& mr);
  capturedResponse captureResponse(net::Response& resp, bool head) const;
  base::Time now() const;

  std::shared_ptr<Proxy> proxy_;
  std::string registryURL_;
  std::string proxyURL_;
  std::map<std::string, std::string> namedRegistries_;
  struct containerRegistry {
    std::string repositoryPrefix;
    std::string registryURL;
  };
  std::vector<containerRegistry> registries_;
  std::map<std::string, std::string> namespaces_;
  std::map<std::string, std::vector<std::string>> mirrorKeys_;
  std::mutex refusalsMu_;
  std::set<std::string> refusals_;
  bool refusalsFull_ = false;

  struct manifestFlightCall {
    base::Event done;
    manifestOutcome out;
    bool finished = false;
    int waiters = 0;  // guarded by flightMu_
  };
  std::mutex flightMu_;
  std::unordered_map<std::string, std::shared_ptr<manifestFlightCall>> manifestFlight_;
};

// The default registry URL (empty: the public one) with every trailing "/"
// removed, then the handler.
std::shared_ptr<ContainerHandler> NewContainerHandlerWithRegistry(
    std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view registryURL,
    const std::map<std::string, std::string>* named = nullptr);

// ---- pure pieces, exposed for tests ----

// The ns index keys of a registry URL; none when it cannot be reached by ns
// (no host, or a path other than "/").
std::optional<std::vector<std::string>> namespaceKeysForURL(std::string_view url);
// The keys of a parsed registry URL's host: host:port for a port other than
// the scheme's default, else the host alone and host with the default port.
std::vector<std::string> namespaceKeysForHost(const base::URL& u);
// The key of a client's ns value.
std::string namespaceKeyForRequest(std::string_view ns);
// The Link header to answer with for an upstream one: each bracketed URL
// that names the upstream registry (or is relative and under /v2/) is
// pointed at this proxy's own path for the request, with the client's ns.
std::string rewriteTagsLink(std::string_view link, std::string_view registryURL, std::string_view proxyURL,
                            std::string_view requestPath, std::string_view ns);
// "<invalid url>" when url does not parse; otherwise its password masked.
std::string redactedURL(std::string_view url);

// The path patterns of the routes, compiled once: repository name, then
// the manifest reference or the subject digest.
const re2::RE2& manifestPathPattern();
const re2::RE2& referrersPathPattern();

// The retention key of an "oci" package URL.
std::optional<std::string> ociRetentionKey(const purl::PURL& p);

// The lower-case hex SHA-256 of the parts joined by NUL.
std::string containerKey(std::initializer_list<std::string_view> parts);
std::string containerTagsCacheKey(std::string_view registryURL, std::string_view name, const base::Values& query);

// Accept handling.
std::string containerManifestAccept(const net::Request& r);
std::string normalizeContainerManifestAccept(std::string_view accept);
bool containerManifestAccepts(std::string_view accept, std::string_view mediaType);
bool containerManifestAcceptsIndex(std::string_view accept);
std::string containerManifestCacheKey(std::string_view registryURL, std::string_view name,
                                      std::string_view reference, std::string_view accept);
std::string containerManifestSharedCacheKey(std::string_view registryURL, std::string_view name,
                                            std::string_view reference, std::string_view cacheAccept);
std::vector<std::string> containerManifestLegacyCacheKeys(std::string_view registryURL, std::string_view name,
                                                          std::string_view reference, std::string_view accept,
                                                          std::string_view cacheAccept, std::string_view sharedKey);
bool isDigestReference(std::string_view ref);
// A tag of the referrers fallback schema: "sha256-" and 64 hex digits.
bool isReferrersTag(std::string_view ref);
base::Time parseHTTPTime(std::string_view text);

// A media type with parameters: the type and parameter names lower-cased,
// parameters sorted by name. None when the text is not a media type.
struct mediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
std::optional<mediaType> parseMediaType(std::string_view text);

}  // namespace tarnwick::handler
