#pragma once
// The Proxy: the caching core every protocol handler and the mirror share.
// It answers an artifact from blob storage when a usable record exists and
// otherwise fetches it once for every concurrent caller, verifies it against
// the declared digests, lets the scanners judge it, stores and records it.
//
// One Proxy is built per process by NewProxy and completed by the server
// from the configuration before any request is served; its exported fields
// are read-only from then on. Everything that outlives one request (the
// in-flight tables, the detach slots, the rewrite cache, cooldown watches)
// lives here, so handlers keep no per-request state.
//
// Lower-camel members are the core's own working parts: protocol handlers in
// this package call them, nothing outside it should.
//
// The members are grouped by concept. Each group names the folder that
// defines its methods; that folder's header holds the concept's own types,
// errors and free functions, and is included here.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"
#include "core/artifacts/artifacts.h"
#include "core/artifacts/cache_key.h"
#include "core/artifacts/uncached_log.h"
#include "core/hosted/hosted.h"
#include "core/membudget/membudget.h"
#include "core/metadata/cooldown_hooks.h"
#include "core/metadata/metadata.h"
#include "core/metadata/version_times.h"
#include "core/requests/relay.h"
#include "core/requests/request_marks.h"
#include "identity/artifacts/artifact.h"
#include "net/client.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::database {
class DB;
struct CachedArtifact;
}  // namespace tarnwick::database
namespace tarnwick::storage {
class Storage;
}
namespace tarnwick::denylist {
class Policy;
}
namespace tarnwick::fetch {
class FetcherInterface;
class Resolver;
struct ArtifactInfo;
struct Artifact;
}  // namespace tarnwick::fetch
namespace tarnwick::scanner {
class Group;
}
namespace tarnwick::net {
class ResponseWriter;
struct Request;
}  // namespace tarnwick::net

namespace tarnwick::handler {

class rewriteCache;  // rewritten metadata by content and variant

class Proxy {
 public:
  Proxy() = default;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  database::DB* DB = nullptr;
  storage::Storage* Storage = nullptr;
  std::shared_ptr<fetch::FetcherInterface> Fetcher;
  std::shared_ptr<fetch::Resolver> Resolver;
  std::function<std::optional<ArtifactRoute>(std::string_view ecosystem, std::string_view name)> RouteFor;
  base::Logger Logger;
  std::shared_ptr<CooldownPolicy> Cooldown;
  base::Duration ShortestCooldown{};
  std::shared_ptr<const denylist::Policy> Denylist;
  bool CacheMetadata = false;
  base::Duration MetadataTTL{};
  // How long a metadata request that holds a stored copy waits for upstream
  // before it is answered with the copy, the fetch going on in the
  // background to refresh it. Zero: it waits as long as upstream takes.
  base::Duration MetadataStaleWait{};
  int64_t MetadataMaxSize = 0;
  bool GradleReadOnly = false;
  bool HostedEnabled = false;
  int64_t GradleMaxUploadSize = 0;
  bool NPMFullMetadata = false;
  bool DirectServe = false;
  base::Duration DirectServeTTL{};
  std::string DirectServeBaseURL;
  std::shared_ptr<net::Client> HTTPClient;
  std::shared_ptr<UpstreamHolds> RateLimits;
  std::vector<std::string> HostedNPMScopes;
  std::vector<std::string> HostedComposerVendors;
  bool StreamArtifacts = false;
  std::shared_ptr<scanner::Group> Scanners;
  // The bytes of documents and request bodies held whole in memory, shared
  // by every handler (membudget.h says how a handler uses it).
  std::shared_ptr<membudget::Budget> Memory = membudget::Process();
  std::string ScanSigningKey;  // raw key bytes
  std::string ScanFetchBaseURL;
  // Who this instance is to the others sharing its database, the same
  // across its restarts (the configured instance name, else host name and
  // listen address); empty when unknown. Its fetch leases carry it, so a
  // restarted process takes over at once the leases its predecessor died
  // holding instead of waiting for them to expire.
  std::string Instance;

  std::mutex fetchMu;
  std::unordered_map<std::string, std::shared_ptr<inflightFetch>> inFlight;
  std::unique_ptr<base::Channel<std::monostate>> detachSlots;
  std::mutex metaMu;
  std::unordered_map<std::string, std::shared_ptr<inflightMetadata>> inFlightMeta;
  staleServing staleHosts;
  // Metadata fetches left running in the background for callers that were
  // answered with stored copies: cancelled and waited for when the server
  // stops (before its database and storage close) or the Proxy goes.
  std::pair<base::Context, base::CancelFunc> backgroundFetches = base::WithCancel(base::Context::Background());
  base::WaitGroup backgroundFetchTasks;
  void StopBackgroundFetches();
  std::shared_ptr<rewriteCache> rewrites;
  std::function<base::Time()> now;
  base::Time started{};
  handler::cooldownWatch cooldownWatch;
  versionTimeCache versionTimes;
  // Stored blobs verified whole by a range request (artifacts/serve.cpp).
  verifiedBlobs verifiedRanges;

  // ---- the artifact cache: lookups and the mirror's entry (artifacts/) ----

  base::Result<CacheResult> GetOrFetchArtifact(const base::Context& ctx, std::string_view ecosystem,
                                               std::string_view name, std::string_view version,
                                               std::string_view filename);
  base::Result<std::optional<CacheResult>> GetCachedArtifact(const base::Context& ctx, std::string_view ecosystem,
                                                             std::string_view name, std::string_view version,
                                                             std::string_view filename);
  // The same lookup by the package URLs the caller derived already (from
  // packagePURLStrings, whose failure it passes on).
  base::Result<std::optional<CacheResult>> GetCachedArtifact(const base::Context& ctx,
                                                             const base::Result<packagePURLs>& ids,
                                                             std::string_view filename);
  base::Result<bool> HasCachedArtifact(const base::Context& ctx, std::string_view ecosystem, std::string_view name,
                                       std::string_view version, std::string_view filename);
  base::Status ClearCachedArtifact(std::string_view ecosystem, std::string_view name, std::string_view version,
                                   std::string_view filename);

  base::Result<std::optional<CacheResult>> checkCache(const base::Context& ctx, std::string_view packagePURL,
                                                      std::string_view versionPURL, std::string_view filename);
  base::Result<std::optional<CacheResult>> lookupCache(const base::Context& ctx, std::string_view packagePURL,
                                                       std::string_view versionPURL, std::string_view filename);
  base::Result<std::optional<CacheResult>> readStored(const base::Context& ctx, std::string_view packagePURL,
                                                      std::string_view versionPURL, std::string_view filename);
  base::Status localArtifactMiss(std::string_view versionPURL, std::string_view filename);
  base::Result<CacheResult> openStoredArtifact(const base::Context& ctx, std::string_view path,
                                               std::string_view versionPURL, std::string_view digest, int64_t size,
                                               std::string_view filename, std::string_view mediaType);
  std::optional<fetchedArtifact> cachedArtifactRecord(std::string_view packagePURL, std::string_view versionPURL,
                                                      std::string_view filename, std::string_view expected);
  base::Result<fetch::ArtifactInfo> resolveArtifact(const base::Context& ctx, std::string_view ecosystem,
                                                    std::string_view name, std::string_view version);
  base::Result<bool> rekeyLegacyGoArtifact(std::string_view packagePURL, std::string_view versionPURL,
                                           std::string_view filename);
  void recordCacheHit(std::string_view ecosystem, std::string_view versionPURL, std::string_view filename);
  void rejectUnusableCacheRecord(const database::CachedArtifact& rec, std::string_view versionPURL,
                                 std::string_view filename, const base::Error& err);
  bool denied(std::string_view versionPURL) const;
  // A reference, not a copy: copying the logger's shared handler on every
  // request made all worker threads write to one reference count.
  const base::Logger& log() const;

  // ---- the miss road: coalesced fetch and verified store (artifacts/) ----

  using recheckFunc = std::function<std::optional<fetchedArtifact>()>;
  using fetchFunc = std::function<fetchAnswer(const base::Context&)>;

  base::Result<CacheResult> coalesceFetch(const base::Context& ctx, const std::string& key,
                                          const recheckFunc& recheck, const fetchFunc& fetch);
  void leaveFetch(inflightFetch& entry);
  base::Result<std::optional<CacheResult>> runSharedFetch(const base::Context& ctx, const std::string& key,
                                                          const std::shared_ptr<inflightFetch>& entry,
                                                          const recheckFunc& recheck, const fetchFunc& fetch);
  bool acquireDetachSlot();
  void releaseDetachSlot();
  fetchAnswer fetchAndCache(const base::Context& ctx, std::string_view ecosystem,
                                              std::string_view name, std::string_view version,
                                              std::string_view filename, std::string_view packagePURL,
                                              std::string_view versionPURL,
                                              const std::optional<fetch::ArtifactInfo>& resolved);
  // The store step of every fetch function.
  fetchAnswer storeFetched(const base::Context& ctx, std::string_view ecosystem,
                                             std::string_view name, std::string_view version, storeRequest req);
  fetchAnswer storeArtifact(const base::Context& ctx, std::string_view ecosystem,
                                                        std::string_view name, std::string_view version,
                                                        storeRequest req);
  base::Status runScan(const base::Context& ctx, std::string_view ecosystem, std::string_view name,
                       std::string_view version, std::string_view filename, std::string_view versionPURL,
                       std::string_view path, int64_t size, std::string_view contentType);
  base::Status updateCacheDB(std::string_view ecosystem, std::string_view name, std::string_view packagePURL,
                             std::string_view upstreamURL, std::string_view path, const artifacts::Artifact& rec,
                             std::string_view integrity, base::Time storedAt);
  bool recordedAt(std::string_view versionPURL, std::string_view filename, std::string_view path);
  base::Result<CacheResult> serveUnrecorded(const base::Context& ctx, const std::shared_ptr<unrecordedObject>& obj,
                                            std::string_view path, const artifacts::Artifact& rec);
  void deleteUnrecorded(const std::string& path);

  // ---- hosted packages (hosted/) ----

  // The checks of a push that need no bytes: run before the upload is read.
  base::Status CheckPush(std::string_view ecosystem, std::string_view name, std::string_view version,
                         std::string_view filename);
  // Stores, verifies, checks and records one pushed file. The caller bounds
  // the body's size; expectedSHA256 is empty or 64 hex digits.
  base::Result<HostedArtifact> PushLocalArtifact(const base::Context& ctx, std::string_view ecosystem,
                                                 base::Reader& body, std::string_view contentType,
                                                 std::string_view name, std::string_view version,
                                                 std::string_view filename, std::string_view expectedSHA256);
  base::Result<std::vector<HostedArtifact>> LocalArtifacts(std::string_view ecosystem, std::string_view name);
  base::Status DeleteLocalVersion(std::string_view ecosystem, std::string_view name, std::string_view version);
  base::Status DeleteLocalFile(std::string_view ecosystem, std::string_view name, std::string_view version,
                               std::string_view filename);
  // A pushed file to serve instead of the upstream road; none when the slot
  // holds no pushed file (or hosting is off).
  base::Result<std::optional<CacheResult>> GetLocalArtifact(const base::Context& ctx, std::string_view ecosystem,
                                                            std::string_view name, std::string_view version,
                                                            std::string_view filename);
  base::Result<std::vector<localVersion>> localVersions(std::string_view ecosystem, std::string_view name);
  bool hostedOnly(std::string_view ecosystem, std::string_view name) const;
  // filename empty: every pushed file of the version.
  base::Status deleteLocal(std::string_view ecosystem, std::string_view name, std::string_view version,
                           std::string_view filename, const base::Error& notFound);
  void discardStored(const base::Context& ctx, std::string_view key);

  // ---- fetch leases across instances (artifacts/fetch_lease.cpp) ----

  base::Result<leaseAnswer> awaitFetchLease(const base::Context& ctx, std::string_view kind, std::string_view key,
                                            const std::function<bool()>& stored);
  struct leaseWait {
    int outcome = leaseFetchNow;
    bool done = false;
    // Not done, and the live lease is an earlier process's of this
    // instance, held under this owner: take it over.
    std::string orphaned;
  };
  // This process's owner texts of fetch leases: instance, start stamp and
  // fresh randomness.
  std::string leaseOwner() const;
  base::Result<leaseWait> waitForLeaseHolder(const base::Context& ctx, std::string_view kind,
                                             const std::string& leaseKey, const std::function<bool()>& stored,
                                             base::Duration& poll);
  leaseRelease holdFetchLease(const std::string& leaseKey, const std::string& owner);
  void releaseFetchLease(const std::string& leaseKey, const std::string& owner);
  // Leases this process gave up but could not release (the database did
  // not answer), by owner, until they would have expired: nobody fetches
  // under them, so this process takes them over at once rather than wait
  // for its own dead lease.
  void leaseLeftBehind(const std::string& owner);
  bool leftBehind(const std::string& owner);
  std::mutex leftBehindMu;
  std::unordered_map<std::string, base::MonoTime> leasesLeftBehind;

  // ---- serving, streaming a miss and requests by upstream URL (artifacts/); relays (requests/) ----

  ~Proxy();

  // Requests by upstream URL: the protocol handlers' entries.
  base::Result<CacheResult> GetOrFetchArtifactFromURL(const base::Context& ctx, std::string_view ecosystem,
                                                      std::string_view name, std::string_view version,
                                                      std::string_view filename, std::string_view upstreamURL);
  base::Result<CacheResult> GetOrFetchArtifactFromURLWithHeaders(const base::Context& ctx,
                                                                 std::string_view ecosystem, std::string_view name,
                                                                 std::string_view version, std::string_view filename,
                                                                 std::string_view upstreamURL,
                                                                 const net::Header& headers);
  base::Result<CacheResult> GetOrFetchArtifactFromURLWithIntegrity(const base::Context& ctx,
                                                                   std::string_view ecosystem, std::string_view name,
                                                                   std::string_view version,
                                                                   std::string_view filename,
                                                                   std::string_view upstreamURL,
                                                                   std::string_view integrity);
  base::Result<CacheResult> GetOrFetchArtifactFromURLWithDigest(const base::Context& ctx, std::string_view ecosystem,
                                                                std::string_view name, std::string_view version,
                                                                std::string_view filename,
                                                                std::string_view upstreamURL,
                                                                std::string_view digest);

  // What a request by URL carries from its entry to its fetch step.
  struct urlRequest {
    std::string filename;
    std::string packagePURL;
    std::string versionPURL;
    std::string upstreamURL;
    net::Header headers;
    std::string sha256;     // expected, hex; may be empty
    std::string integrity;  // may be empty
  };
  base::Result<CacheResult> getOrFetchArtifactFromURL(const base::Context& ctx, std::string_view ecosystem,
                                                      std::string_view name, std::string_view version,
                                                      std::string_view filename, std::string_view upstreamURL,
                                                      const net::Header& headers, std::string_view sha256,
                                                      std::string_view integrity);
  base::Result<CacheResult> getOrFetchArtifactFromURLWithCachePURLs(const base::Context& ctx,
                                                                    std::string_view ecosystem,
                                                                    std::string_view name, std::string_view version,
                                                                    const urlRequest& req);
  base::Result<std::optional<CacheResult>> getCachedArtifactWithUpstreamHash(const base::Context& ctx,
                                                                             std::string_view packagePURL,
                                                                             std::string_view versionPURL,
                                                                             std::string_view filename,
                                                                             std::string_view sha256);
  // The stored content a copy is made of.
  struct storedContent {
    std::string StoragePath;
    int64_t Size = -1;
    std::string ContentType;
  };
  base::Result<CacheResult> cacheStoredCopy(const base::Context& ctx, std::string_view ecosystem,
                                            std::string_view name, std::string_view version,
                                            std::string_view filename, std::string_view upstreamURL,
                                            std::string_view sha256, const storedContent& content);
  base::Result<CacheResult> coalescedFetchFromURL(const base::Context& ctx, std::string_view ecosystem,
                                                  std::string_view name, std::string_view version,
                                                  const urlRequest& req);
  fetchAnswer fetchAndCacheFromURL(const base::Context& ctx, std::string_view ecosystem, std::string_view name,
                                   std::string_view version, const urlRequest& req);
  void discardStaleArtifact(std::string_view packagePURL, std::string_view versionPURL, std::string_view filename,
                            std::string_view sha256);

  // The upstream fetch of the core: signed downloads, Last-Modified, and the
  // stream-only road that sends upstream bytes to the client uncached.
  base::Result<fetch::Artifact> fetchUpstream(const base::Context& ctx, std::string_view url,
                                              const net::Header* headers);
  base::Result<fetch::Artifact> fetchUpstreamURL(const base::Context& ctx, std::string_view url,
                                                 const net::Header* headers);
  base::Result<CacheResult> streamFromUpstream(const base::Context& ctx, std::string_view ecosystem,
                                               std::string_view name, std::string_view version,
                                               std::string_view filename, std::string_view versionPURL,
                                               std::string_view upstreamURL, std::string_view sha256,
                                               std::string_view integrity, const upstreamFetchFunc& fetch);
  base::Status upstreamHeld(std::string_view url);

  // Streaming the leader's miss while it is stored.
  base::Result<std::optional<CacheResult>> runSharedFetchStreaming(const base::Context& ctx, const std::string& key,
                                                                   const std::shared_ptr<inflightFetch>& entry,
                                                                   const recheckFunc& recheck,
                                                                   const fetchFunc& fetch);
  fetchAnswer storeWhileServing(const base::Context& ctx, const std::shared_ptr<missHandoff>& handoff,
                                std::string_view ecosystem, std::string_view name, std::string_view version,
                                storeRequest req);
  base::Result<base::ReadCloserPtr> openStoredForFeed(const base::Context& ctx, std::string_view path,
                                                      const base::Error& storeErr,
                                                      const artifacts::Artifact& rec);
  // Whether a scanner must judge this ecosystem's artifacts before any
  // byte reaches a client.
  bool scanBlocksStreaming(std::string_view ecosystem) const;
  // Streamed misses whose fetching or storing tasks are still running; the
  // Proxy is not destroyed before they end.
  base::WaitGroup missTasks;
  // Streamed misses sent but not cached, logged once per outage.
  uncachedLog uncached;

  // Serving and pass-through relays.
  void ProxyUpstream(net::ResponseWriter& w, net::Request& r, std::string_view upstreamURL,
                     const std::vector<std::string>& headerNames);
  void ProxyFile(net::ResponseWriter& w, net::Request& r, std::string_view upstreamURL);
  void serveArtifactError(net::ResponseWriter& w, const base::Error& err, std::string_view message);
  // Passes an upstream response to the client: status, cleaned headers, body
  // and trailers. url names the upstream request in logs; the caller closes
  // the response body afterwards.
  void relayResponse(net::ResponseWriter& w, const net::Request& r, net::Response& resp, std::string_view url,
                     const relayHeaderCopier& copy = nullptr);
  // Sends a body-less request with the client's method to url, under the
  // client's context, with the headers setHeaders puts on it, and relays the
  // answer through copy. A request that cannot be built gets 500 "failed to
  // create request"; a held upstream its 503; any other transport failure
  // 502 with the text failure, logged only when logFailure.
  void relayUpstream(net::ResponseWriter& w, net::Request& r, std::string_view url,
                     const std::function<void(net::Header&)>& setHeaders, std::string_view failure,
                     bool logFailure, const relayHeaderCopier& copy = nullptr);

  // The download route of handlers whose path carries only a file name.
  using filenameParser = std::function<std::pair<std::string, std::string>(std::string_view filename)>;
  void handleFilenameDownload(net::ResponseWriter& w, net::Request& r, std::string_view ecosystem,
                              std::string_view upstreamBaseURL, std::string_view suffix,
                              std::string_view parseFailure, std::string_view fetchFailure,
                              const filenameParser& parse);

  // ---- metadata documents: the cache, its replies and its storage (metadata/) ----

  using metadataCheckFunc = std::function<base::Status(std::string_view)>;
  using metadataRow = database::MetadataCacheEntry;

  // Whole bodies under the metadata size limit; declared < 0 means unknown.
  base::Result<std::string> ReadMetadataSized(base::Reader& r, int64_t declared) const;
  base::Result<std::string> ReadMetadata(base::Reader& r) const;
  // The same, paid for from the memory budget for as long as the bytes
  // live; waits for room and fails with membudget::ErrBusy when none comes.
  base::Result<metadataBytes> readHeldMetadata(const base::Context& ctx, base::Reader& r, int64_t declared) const;
  int64_t metadataSizeLimit() const;

  // The common entry of handlers that parse documents. Accept defaults to
  // "application/json".
  base::Result<metadataResult> FetchOrCacheMetadata(const base::Context& ctx, std::string_view ecosystem,
                                                    std::string_view key, std::string_view url,
                                                    std::string_view accept = {});
  base::Result<metadataResult> fetchOrCacheMetadata(const base::Context& ctx, std::string_view ecosystem,
                                                    std::string_view key, std::string_view url,
                                                    std::string_view acceptEncoding, const metadataCheckFunc& check,
                                                    std::string_view accept = {});
  metadataResult lookupMetadata(const base::Context& ctx, std::string_view ecosystem, std::string_view key,
                                std::string_view url, std::string_view accept, std::string_view acceptEncoding,
                                const metadataCheckFunc& check);
  metadataResult refreshMetadata(const base::Context& ctx, std::string_view ecosystem, std::string_view key,
                                 std::string_view url, std::string_view accept, std::string_view acceptEncoding,
                                 const metadataCheckFunc& check);
  cachedMetadata cachedMetadataState(const base::Context& ctx, std::string_view ecosystem, std::string_view key,
                                     const metadataCheckFunc& check);
  // The result, and whether this caller joined another's fetch.
  // Work a fetch leaves for after its result is handed to everyone waiting
  // on it: storing a large document. The fetch stays registered until that
  // work ends, so a caller arriving meanwhile shares the result instead of
  // fetching again before the stored copy is there.
  using metadataAfter = std::function<void()>;
  std::pair<metadataResult, bool> coalesceMetadata(
      const base::Context& ctx, const std::string& key,
      const std::function<metadataResult(const base::Context&, metadataAfter&)>& fetch);
  std::pair<metadataResult, bool> coalesceMetadata(const base::Context& ctx, const std::string& key,
                                                   const std::function<metadataResult(const base::Context&)>& fetch) {
    return coalesceMetadata(ctx, key, [&](const base::Context& c, metadataAfter&) { return fetch(c); });
  }
  // The same with the fetch run on a task of its own, waited for at most
  // wait (not at all while another fetch of host hangs); none when the wait
  // ran out, the fetch going on to refresh the cache. fetch must own what it
  // uses.
  std::optional<std::pair<metadataResult, bool>> coalesceMetadataWithin(
      const base::Context& ctx, const std::string& key,
      std::function<metadataResult(const base::Context&, metadataAfter&)> fetch, const std::string& host,
      base::Duration wait);
  std::pair<std::shared_ptr<inflightMetadata>, bool> joinMetadataFetch(const std::string& key);
  void leadMetadataFetch(const base::Context& ctx, const std::string& key,
                         const std::shared_ptr<inflightMetadata>& entry,
                         const std::function<metadataResult(const base::Context&, metadataAfter&)>& fetch);
  base::Result<upstreamMetadata> fetchUpstreamMetadata(const base::Context& ctx, std::string_view url,
                                                       const metadataRow* row, std::string_view accept,
                                                       std::string_view acceptEncoding);
  metadataResult fetchMetadataFromUpstream(const base::Context& ctx, std::string_view ecosystem,
                                           std::string_view key, std::string_view url, std::string_view accept,
                                           std::string_view acceptEncoding, const metadataCheckFunc& check,
                                           const metadataRow* row, metadataAfter* after = nullptr);
  // url names the upstream whose outage the copy is counted in.
  metadataResult staleMetadata(const base::Context& ctx, std::string_view ecosystem, std::string_view key,
                               const metadataCheckFunc& check, const metadataRow* row, const base::Error& upstreamErr,
                               std::string_view url = {});
  // The stored document with the content type, encoding and digest of its
  // row; neither stale nor marked as from the cache.
  base::Result<metadataResult> readCachedMetadata(const base::Context& ctx, const metadataRow& row,
                                                  const metadataCheckFunc& check);
  void recordMetadataRead(const metadataRow& row);
  std::string cacheMetadataBlob(const base::Context& ctx, std::string_view ecosystem, std::string_view key,
                                std::string_view path, const upstreamMetadata& doc);
  std::string refreshMetadataBlob(std::string_view ecosystem, std::string_view key, const upstreamMetadata& doc);
  std::optional<metadataRow> currentMetadataEntry(std::string_view ecosystem, std::string_view key,
                                                  const metadataRow& row);
  // The validators of the row as stored now, and whether it is stale.
  std::pair<metadataValidators, bool> lookupCachedMeta(std::string_view ecosystem, std::string_view key);
  std::pair<metadataValidators, bool> cachedMetaFor(const metadataRow& row) const;

  // Replies.
  void proxyCachedWithEncoding(net::ResponseWriter& w, net::Request& r, std::string_view url,
                               std::string_view ecosystem, std::string_view key, std::string_view acceptEncoding,
                               std::string_view accept = {});
  void ProxyCached(net::ResponseWriter& w, net::Request& r, std::string_view url, std::string_view ecosystem,
                   std::string_view key, std::string_view accept = {});
  void writeMetadataFetchError(net::ResponseWriter& w, const base::Error& err);
  void writeMetadataCachedResponseWithEncoding(net::ResponseWriter& w, const net::Request& r,
                                               std::string_view ecosystem, std::string_view key,
                                               std::string_view body, std::string_view contentType,
                                               std::string_view contentEncoding);
  void proxyMetadataStream(net::ResponseWriter& w, net::Request& r, std::string_view url,
                           std::string_view acceptEncoding, std::string_view accept = {});

  // Storage: object keys of older layouts, never-changing documents,
  // streaming stored copies, publication dates of rewritten documents.
  std::optional<metadataRow> migrateLegacyMetadataEntry(const base::Context& ctx, std::string_view ecosystem,
                                                        std::string_view key, std::optional<metadataRow> row);
  base::Result<std::string> storedDigest(const base::Context& ctx, std::string_view objectKey);
  bool moveLegacyMetadataBlob(const base::Context& ctx, const metadataRow& row, std::string_view from,
                              std::string_view to);
  void queueLegacyMetadataBlob(std::string_view ecosystem, std::string_view key, std::string_view objectKey);
  void proxyImmutable(net::ResponseWriter& w, net::Request& r, std::string_view url, std::string_view ecosystem,
                      std::string_view key, std::string_view accept);
  metadataResult fetchImmutableMetadata(const base::Context& ctx, std::string_view ecosystem, std::string_view key,
                                        std::string_view url, std::string_view accept);
  std::optional<metadataResult> storedImmutable(const base::Context& ctx, std::string_view ecosystem,
                                                std::string_view key);
  bool serveStoredMetadata(net::ResponseWriter& w, net::Request& r, std::string_view ecosystem,
                           std::string_view key, bool anyAge);
  std::optional<metadataRow> storedMetadataEntry(std::string_view ecosystem, std::string_view key, bool anyAge);
  base::Result<base::ReadCloserPtr> openMetadataEntry(const base::Context& ctx, std::string_view ecosystem,
                                                      std::string_view key, const metadataRow& row);
  void recordStreamedMetadataHit(std::string_view ecosystem, const metadataRow& row);
  base::Time metadataDate(std::string_view ecosystem, std::string_view proxyURL, std::string_view name,
                          std::string_view etag);
  struct claimedDate {
    base::Time date{};
    bool claimed = false;
  };
  base::Result<claimedDate> claimMetadataDate(std::string_view ecosystem, std::string_view proxyURL,
                                              std::string_view name, std::string_view etag, base::Time now);
  base::Time clock() const;

  // ---- rewritten metadata: the rewrite cache (metadata/rewrite_cache.cpp) ----

  // Kept versions come back with the bytes; they feed the ETag when the
  // rewrite cannot be cached.
  struct rewriteOutput {
    std::string body;
    std::vector<std::string> kept;
    // Set instead of body when the rewrite made its document in pieces
    // (rewriteStream): the record is then used as it is.
    std::optional<rewrittenMetadata> streamed;
  };
  using rewriteFunc = std::function<base::Result<rewriteOutput>(std::string_view source)>;
  using variantPartsFunc = std::function<std::vector<std::string>(std::string_view contentType)>;

  void SetMetadataRewriteCacheSize(int64_t size);
  base::Result<rewrittenMetadata> cachedRewrite(const base::Context& ctx, std::string_view ecosystem,
                                                std::string_view baseURL, std::string_view name,
                                                std::string_view source, std::string_view digest,
                                                const rewriteFunc& rewrite);
  rewrittenMetadata uncachedRewrite(std::string_view ecosystem, std::string_view baseURL, std::string_view name,
                                    std::string body);
  struct storedVariant {
    std::string contentType;
    bool hit = false;
    rewrittenMetadata m;
  };
  storedVariant storedRewriteVariant(std::string_view ecosystem, std::string_view cacheKey, std::string_view baseURL,
                                     std::string_view name, const variantPartsFunc& parts);

  // ---- the release cooldown's hooks (metadata/cooldown_hooks.cpp) ----

  // The recording cooldown; none when no policy is set.
  std::shared_ptr<CooldownPolicy> cooldown();
  // The one recording view behind cooldown(), made on first use.
  std::once_flag cooldownViewOnce;
  std::unique_ptr<CooldownPolicy> cooldownView;
  bool cooldownEnabled() const;
  // The publish time the database holds for a version, or none (no row,
  // no time, or a failed read: the caller then asks the registry's
  // document); remembered in memory once read or stored.
  std::optional<base::Time> storedPublishTime(std::string_view versionPURL);
  base::Status storePublishTime(std::string_view versionPURL, std::string_view packagePURL, base::Time t);
  bool cooldownApplies(std::string_view ecosystem, std::string_view name);
  bool cooldownAppliesToPackage(std::string_view ecosystem, std::string_view packagePURL);
  bool mustFilterMetadata(std::string_view ecosystem, std::string_view name);
  cooldownRecorder* watchCooldown();
  void unwatchCooldown(cooldownRecorder* rec);
  void withheld(base::Time releaseAt);
  base::Time cooldownExpiry(cooldownRecorder* rec, base::Time start);
  base::Duration cooldownRewriteTTL() const;
  void writeCooldownLookupError(net::ResponseWriter& w, std::string_view ecosystem, std::string_view package,
                                const base::Error& err);
  // For a download whose publish time could not be read: serves the file
  // when it is already cached and not denylisted, and reports whether it
  // did. Never fetches; the caller answers fail-closed when this is false.
  bool serveCachedDespiteCooldownError(net::ResponseWriter& w, net::Request& r, std::string_view ecosystem,
                                       std::string_view name, std::string_view version, std::string_view filename,
                                       const base::Error& err);
  using listVersionsFunc = std::function<base::Result<std::vector<std::string>>(const metadataResult& doc)>;
  // The two documents, each with its own err; the error returned is the
  // list-versions function's.
  base::Status fetchTimedMetadata(const base::Context& ctx, const listVersionsFunc& listVersions,
                                        const timedMetadata& t, timedDocuments& out);
  base::Result<std::string> decodedMetadataBody(const metadataResult& res) const;
  // The same without a copy of an identity body: a view of res's bytes, or
  // of decoded when they had to be decompressed; valid while both live.
  // Concurrent readers of one large document then share its bytes.
  // A gzip body is decoded into decoded, charged to hold when one is given.
  base::Result<std::string_view> decodedMetadataView(const metadataResult& res, std::string& decoded,
                                                     membudget::Hold* hold = nullptr) const;

  // ---- security scanning: the scanners' signed read-back of staged blobs (scanner/scanfetch.cpp) ----

  // GET /_internal/scan-fetch: streams a staged blob to a scanner holding a
  // signed, unexpired URL for it. Answers 404 to everything while scanning
  // is not configured.
  void ServeScanFetch(net::ResponseWriter& w, net::Request& r);
  // The signed URL from which a scanner reads the blob at path, honoured
  // until lifetime from now has passed.
  std::string scanFetchURL(std::string_view path, base::Duration lifetime) const;
};

// A Proxy with its database, storage, fetcher and resolver; the logger
// defaults to the process's. The caller sets every other field before use.
std::shared_ptr<Proxy> NewProxy(database::DB* db, storage::Storage* storage,
                                std::shared_ptr<fetch::FetcherInterface> fetcher,
                                std::shared_ptr<fetch::Resolver> resolver, base::Logger logger = {});

}  // namespace tarnwick::handler
