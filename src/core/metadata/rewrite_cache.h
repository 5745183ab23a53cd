#pragma once
// The rewrite cache: rewritten metadata (links pointed at the proxy,
// withheld versions removed) kept in memory by the identity of its source
// document and variant, bounded by bytes, one rewrite shared by concurrent
// requests, an entry expiring when the cooldown next releases a version it
// withheld, and a gzip copy kept instead of the plain bytes when smaller.
// An entry that clients without gzip ask for keeps its plain bytes too,
// made on the first such request and counted against the same bound, so
// those clients are not served by decompressing on every request.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/result.h"
#include "base/sync.h"
#include "core/metadata/metadata.h"
#include "net/header.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

inline const base::Error errSharedRewriteIncomplete = base::Error::New("shared metadata rewrite did not complete");

class rewriteCache : public std::enable_shared_from_this<rewriteCache> {
 public:
  using expiryFunc = std::function<base::Time(base::Time start)>;
  using bytesFunc = std::function<base::Result<std::string>(std::string_view source)>;
  // Makes the rewritten record (its ETag set; its gzip copy too when it was
  // made in pieces).
  using makeFunc = std::function<base::Result<rewrittenMetadata>(std::string_view source)>;

  rewriteCache(int64_t maxBytes, std::function<base::Time()> now);

  std::optional<rewrittenMetadata> get(const std::string& key);
  // The cached record, or the one rewrite of key in flight, or a new one.
  // The record returned by the rewrite itself holds both the plain and the
  // gzip bytes (only the gzip bytes when it was made in pieces); the cached
  // entry keeps only the smaller.
  base::Result<rewrittenMetadata> rewrite(const base::Context& ctx, const std::string& key, std::string_view source,
                                          const expiryFunc& expiry, const makeFunc& fn);

  // The plain bytes of the entry of key whose gzip copy is gz, made from
  // that copy and kept beside it while the entry stays. None when the entry
  // has gone or changed, is too large to keep both copies, is being decoded
  // for another request, or does not decode to its recorded size: the
  // caller then decodes as it sends.
  metadataBytes plainCopy(const std::string& key, const metadataBytes& gz);

  int64_t sizeForTest() {
    std::lock_guard lk(mu_);
    return size_;
  }

 private:
  struct rewriteEntry {
    std::string key;
    rewrittenMetadata m;
    base::Time expires{};  // zero: never by time
    bool decoding = false;   // a request is making the plain copy
  };
  struct inflightRewrite {
    base::Event done;
    rewrittenMetadata m;
    base::Error err = errSharedRewriteIncomplete;
  };
  static int64_t cost(const rewriteEntry& e);
  // With mu_ held.
  std::optional<rewrittenMetadata> lookup(const std::string& key, base::Time now);
  void add(rewriteEntry e);
  // Evicts least recently used entries other than keep until the bound
  // holds.
  void shrink(const rewriteEntry* keep);
  base::Time clock() const { return now_ ? now_() : base::Now(); }

  const int64_t maxBytes_;
  const std::function<base::Time()> now_;
  std::mutex mu_;
  int64_t size_ = 0;
  std::list<rewriteEntry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<rewriteEntry>::iterator> entries_;
  std::unordered_map<std::string, std::shared_ptr<inflightRewrite>> inFlight_;
};

// A quoted ETag of the bytes: "\"<sha256 hex>\"".
std::string metadataETag(std::string_view bytes);
// The ETag of the gzip copy: the hex digits followed by -gzip inside the quotes.
std::string gzipETag(std::string_view etag);
// An ETag over the kept versions, salted per process: used when a filtered
// rewrite cannot be cached, so it is stable within one run only and never
// depends on the order the versions were listed in.
std::string keptVersionsETag(std::string_view sourceDigest, std::string_view baseURL, std::string_view name,
                             std::vector<std::string> kept);
// The source digest (or the body's) + "+" + the hex SHA-256 of the parts.
std::string variantDigest(std::string_view sourceDigest, std::string_view sourceBody,
                          const std::vector<std::string>& parts);
std::string rewriteCacheKey(std::string_view ecosystem, std::string_view baseURL, std::string_view name,
                            std::string_view sourceBody);

base::Result<rewrittenMetadata> rewriteWithETag(std::string_view source, const rewriteCache::bytesFunc& fn);

// A rewritten document made from pieces as they are written: its ETag is
// hashed and its gzip copy compressed on the way, and the plain bytes are
// never kept (a client that takes no gzip is sent them decoded as they go).
// A large document thus costs its compressed size beside its source, not
// its whole size again.
class rewriteStream {
 public:
  base::Status Write(std::string_view piece);
  // As Write, but the bytes may be taken rather than copied: piece is left
  // empty, holding a buffer to write on.
  base::Status Take(std::string& piece);
  base::Result<rewrittenMetadata> Finish();

 private:
  base::Hasher hash_ = base::Hasher::New(base::HashAlgorithm::SHA256);
  gzipWriter gz_;
  int64_t size_ = 0;
};
// The gzip copy when strictly shorter than the input; none otherwise or on
// any compression failure.
metadataBytes gzipIfSmaller(std::string_view bytes);

void serveRewrittenMetadataAs(net::ResponseWriter& w, const net::Request& r, std::string_view contentType,
                              const rewrittenMetadata& m);
void ensureVary(net::Header& h, std::string_view token);
bool acceptsGzip(const net::Request& r);
bool codingQualityPositive(std::string_view params);
bool notModified(const net::Request& r, std::string_view etag, base::Time lastModified);

}  // namespace tarnwick::handler
