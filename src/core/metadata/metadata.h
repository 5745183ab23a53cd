#pragma once
// Upstream metadata documents (package documents, indexes, version lists)
// as the core keeps them: one blob plus one metadata_cache row per
// (ecosystem, cache key), answered from storage while younger than the
// metadata TTL, revalidated with the stored validators once older, and
// served stale when upstream fails.
//
// The Proxy's methods for them are declared in proxy.h; this header holds
// the values they pass around and the plain functions beside them.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/io.h"
#include "base/result.h"
#include "base/sync.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "store/database/metadata.h"

namespace tarnwick::handler {

inline const base::Error errMetadataTooLarge = base::Error::New("metadata response exceeds size limit");
inline const base::Error errFetchFailedElsewhere = base::Error::New("upstream fetch failed on another instance");
inline const base::Error errStoredMetadataMismatch = base::Error::New("stored metadata does not match its digest");

// Without a configured limit a document may be this large (100 MiB).
inline constexpr int64_t kDefaultMetadataMaxSize = 104'857'600;

// Document bytes are shared by every waiter of a coalesced fetch and never
// modified once made, so they travel by reference count, not by copy.
using metadataBytes = std::shared_ptr<const std::string>;

// A caller's test of a document (usually a parse). A body that fails it is
// treated exactly like a body that could not be read. Empty: no test.
using metadataCheck = std::function<base::Status(std::string_view body)>;

// The answer of every metadata lookup. On failure err is set and every
// other field is empty.
struct metadataResult {
  metadataBytes body;           // as stored or received, still in its content encoding
  std::string contentType;      // "application/json" when none is known
  std::string contentEncoding;  // empty for identity
  std::string digest;           // "sha256:<hex>" of the stored blob; empty when not stored
  base::Error err;
  bool stale = false;      // upstream failed and a stored copy was returned
  bool fromCache = false;  // a fresh stored copy; upstream was not asked

  std::string_view bytes() const { return body ? std::string_view(*body) : std::string_view(); }
  static metadataResult failed(base::Error e) {
    metadataResult r;
    r.err = std::move(e);
    return r;
  }
};

// One coalesced metadata fetch: res is written by the leader before done
// is set, and read by joiners only after.
struct inflightMetadata {
  base::Event done;
  metadataResult res;
  // Guarded by staleServing's lock: whether a caller stopped waiting on this
  // fetch and counted it as hanging, and whether the fetch has ended.
  bool outlasted = false;
  bool ended = false;
};

// What the metadata cache knows of upstream hosts it is answering from
// stored copies for. An outage of a host begins with the first stored copy
// served in place of its answer and ends with its next good answer: it is
// logged once each way, with the number of copies served in between, not
// once per request (an install served offline asks hundreds of documents).
// A host with a fetch that outlasted a caller's wait is hanging: further
// callers holding a copy are answered at once instead of waiting again.
class staleServing {
 public:
  // Counts a copy served for host; true when this begins an outage.
  bool served(const std::string& host);
  // Ends host's outage, if one is running: the copies served during it.
  std::optional<int64_t> recovered(const std::string& host);
  // No outage is running (a cheap test before naming the host).
  bool idle() const;
  // A caller stopped waiting on fetch (of host) before it ended.
  void outlasted(const std::string& host, inflightMetadata& fetch);
  // fetch (of host) ended.
  void ended(const std::string& host, inflightMetadata& fetch);
  // Whether a fetch of host is running past a caller's wait.
  bool hanging(const std::string& host) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> outages_;  // host -> copies served
  std::unordered_map<std::string, int> hanging_;      // host -> fetches outlasted and running
};

// The validators of a cached row.
struct metadataValidators {
  std::string etag;
  base::Time lastModified{};
};

// What one upstream request yielded. notModified is the row a 304 confirmed.
struct upstreamMetadata {
  metadataBytes body;
  std::string contentType, contentEncoding, etag;
  base::Time lastModified{};
  std::optional<database::MetadataCacheEntry> notModified;
};

class rewriteCache;

// A rewritten document with its validators. Returned and cached by copy;
// the byte buffers are shared and never modified once made.
struct rewrittenMetadata {
  metadataBytes plain;  // absent in a cache entry that keeps the gzip copy instead
  metadataValidators validators;  // the quoted ETag; Last-Modified, zero when none
  metadataBytes gzipped;          // present only when strictly smaller than plain
  int64_t size = 0;               // length of the plain bytes
  // Set on a record read from the rewrite cache with only its gzip copy:
  // the entry it came from, which can be asked to keep the plain bytes
  // beside that copy for clients that take no gzip.
  std::weak_ptr<rewriteCache> cache;
  std::string cacheKey;

  // The plain bytes, decompressing the gzip copy when only it is kept;
  // empty when that fails.
  metadataBytes content() const;
};

// Upstream answered 404. Its text is errUpstreamNotFound's and it wraps
// that error; the first 4,096 bytes of upstream's reply ride along so a
// protocol handler may pass them on.
struct upstreamNotFoundError {
  std::string body;
};
base::Error newUpstreamNotFoundError(std::string body);

// The row a lookup found before fetching, and the fresh stored copy when
// the row was young enough to answer from.
struct cachedMetadata {
  std::optional<database::MetadataCacheEntry> row;
  std::optional<metadataResult> fresh;
  // Why no row could be looked up: the database did not answer, and a
  // stored copy may exist all the same.
  base::Error lookupErr;
};

// Six texts joined by NUL: two callers share a fetch only when all agree.
std::string metadataCoalesceKey(std::string_view ecosystem, std::string_view key, std::string_view url,
                                std::string_view accept, bool hasCheck, std::string_view acceptEncoding);

// "_metadata/<ecosystem>/<segment>/metadata": the segment is the key itself
// when it is 64 lower-case hex characters, else the key's SHA-256 hex, so a
// free-form key never shapes an object path.
std::string metadataStoragePath(std::string_view ecosystem, std::string_view key);

// The rest of a body after prefix, refused with errMetadataTooLarge once the
// whole passes limit (exactly limit bytes are accepted).
base::Result<std::string> readLimited(base::Reader& r, std::string prefix, int64_t limit);

// Sets ETag and Last-Modified when known and answers 304 when the request's
// If-None-Match names the ETag, or (failing that) its If-Modified-Since is
// not before Last-Modified. True when it answered.
bool writeMetadataValidators(net::ResponseWriter& w, const net::Request& r, std::string_view etag,
                             base::Time lastModified);
// A whole document with the given validators: 304 when they hold, else 200
// with an exact Content-Length (no body for HEAD).
void writeMetadataBody(net::ResponseWriter& w, const net::Request& r, std::string_view etag,
                       base::Time lastModified, bool stale, std::string_view body, std::string_view contentType,
                       std::string_view contentEncoding);

bool isGzipCoding(std::string_view contentEncoding);
// Whether a document stored with contentEncoding must be decoded for this
// client: it is gzip-encoded and the client's Accept-Encoding takes no gzip.
bool mustGunzipFor(const net::Request& r, std::string_view contentEncoding);
// Status 200 and a gzip-encoded body, decoded as it is sent (no body for
// HEAD); the caller has set the other headers.
void writeGunzipped(net::ResponseWriter& w, const net::Request& r, std::string_view body);

// Sets Warning: 110 - "Response is Stale" when stale, replacing any other.
void markStale(net::ResponseWriter& w, bool stale);

// gzip at the default level; a stream that cannot be compressed is an error.
base::Result<std::string> gzipBytes(std::string_view plain);
// gzip of a document handed over in pieces, at the default level, so the
// plain document never has to exist whole.
class gzipWriter {
 public:
  gzipWriter();
  ~gzipWriter();
  gzipWriter(const gzipWriter&) = delete;
  gzipWriter& operator=(const gzipWriter&) = delete;
  base::Status Write(std::string_view piece);
  // As Write, but a large piece is compressed as it is, not copied: piece
  // is left empty, holding another buffer to write on.
  base::Status Take(std::string& piece);
  // Ends the stream; the compressed bytes.
  base::Result<std::string> Finish();

 private:
  struct state;
  std::unique_ptr<state> s_;
};
// The gunzipped bytes, refused with errMetadataTooLarge past limit. sizeHint
// presizes the output when the plain length is known (0: unknown).
base::Result<std::string> gunzipBytes(std::string_view compressed, int64_t limit, size_t sizeHint = 0);
// Decompresses piece by piece into one pooled buffer, handing each piece to
// sink, so a large document is never held decoded whole; stops at the first
// failure of sink and returns it.
base::Status gunzipEach(std::string_view compressed, const std::function<base::Status(std::string_view)>& sink);

}  // namespace tarnwick::handler
