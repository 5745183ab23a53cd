#pragma once
// The upstream artifact fetcher: one GET per artifact with fixed headers, a
// few paced retries while upstream rate-limits or fails with a server error,
// upstream statuses mapped to a handful of sentinels, an optional size limit
// on the declared length and again on the bytes read, and, on request, an
// observation of the response (final URL, timing, selected headers, SHA-256
// and SHA-512 of the body). Bodies are streamed to the caller, never held.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "core/fetch/observation.h"
#include "core/safehttp/safehttp.h"
#include "net/client.h"
#include "net/header.h"

namespace tarnwick::fetch {

// Upstream answered 404. A different error from the storage's error of the
// same text.
inline const base::Error ErrArtifactNotFound = base::Error::New("artifact not found");
inline const base::Error ErrRateLimited = base::Error::New("rate limited by upstream");
inline const base::Error ErrUpstreamUnavailable = base::Error::New("upstream registry unavailable");
inline const base::Error ErrArtifactTooLarge = base::Error::New("artifact exceeds size limit");

// The payload of an answer the fetcher gives no meaning of its own ("unexpected
// status 403: …"): the status, so a caller can tell a host that refused one
// request (4xx) from one that is unwell. Find it with base::As.
struct UnexpectedStatus {
  int StatusCode = 0;
};

// One fetched artifact. The caller owns Body and closes it.
struct Artifact {
  base::ReadCloserPtr Body;
  int64_t Size = -1;  // Content-Length; -1 when absent or not a number
  std::string ContentType;
  std::string ETag;
};

// An artifact together with what was seen of it. The observation is filled
// in by whoever reads Body; read ByteCount, Digests and Complete only once
// that reading has finished.
struct ObservedArtifact : Artifact {
  std::shared_ptr<FetchObservation> Observation;
};

// What a HEAD probe reports.
struct HeadInfo {
  int64_t Size = -1;
  std::string ContentType;
};

// How the core holds a fetcher: the plain one or the circuit-breaking one.
class FetcherInterface {
 public:
  virtual ~FetcherInterface() = default;
  virtual base::Result<Artifact> Fetch(const base::Context& ctx, std::string_view url) = 0;
  virtual base::Result<Artifact> FetchWithHeaders(const base::Context& ctx, std::string_view url,
                                                  const net::Header& extra) = 0;
  virtual base::Result<HeadInfo> Head(const base::Context& ctx, std::string_view url) = 0;
};

// The observing half, offered by both fetchers; the core asks for it with
// dynamic_cast before it relies on it.
class ObservedFetcher {
 public:
  virtual ~ObservedFetcher() = default;
  virtual base::Result<ObservedArtifact> FetchObserved(const base::Context& ctx, std::string_view url) = 0;
  virtual base::Result<ObservedArtifact> FetchObservedWithHeaders(const base::Context& ctx, std::string_view url,
                                                                  const net::Header& extra) = 0;
};

// Waits d between attempts; fails with the context's own error when ctx ends
// first.
using RetryWait = std::function<base::Status(const base::Context& ctx, base::Duration d)>;
// The real wait: d, or less when ctx ends first (then its error).
base::Status WaitBetweenAttempts(const base::Context& ctx, base::Duration d);

class Fetcher;
using FetcherOption = std::function<void(Fetcher&)>;

// Sends through this client instead of the default one.
FetcherOption WithHTTPClient(net::Client client);
// The artifact size limit in bytes; 0 or less means none.
FetcherOption WithMaxArtifactSize(int64_t bytes);
// Replaces the real wait between attempts (tests record the pacing instead
// of spending it).
FetcherOption WithRetryWait(RetryWait wait);

class Fetcher : public FetcherInterface, public ObservedFetcher {
 public:
  ~Fetcher() override;
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  base::Result<Artifact> Fetch(const base::Context& ctx, std::string_view url) override;
  base::Result<Artifact> FetchWithHeaders(const base::Context& ctx, std::string_view url,
                                          const net::Header& extra) override;
  base::Result<ObservedArtifact> FetchObserved(const base::Context& ctx, std::string_view url) override;
  base::Result<ObservedArtifact> FetchObservedWithHeaders(const base::Context& ctx, std::string_view url,
                                                          const net::Header& extra) override;
  // One HEAD request, no retries and no size limit.
  base::Result<HeadInfo> Head(const base::Context& ctx, std::string_view url) override;

  // Nothing to end: the shared name cache ages its answers out by itself.
  // Kept so callers that close what they open need not know.
  base::Status Close();

  int64_t MaxArtifactSize() const { return maxArtifactSize; }

 private:
  friend std::shared_ptr<Fetcher> NewFetcher(std::vector<FetcherOption> opts);
  friend FetcherOption WithHTTPClient(net::Client client);
  friend FetcherOption WithMaxArtifactSize(int64_t bytes);
  friend FetcherOption WithRetryWait(RetryWait wait);
  Fetcher() = default;

  base::Result<ObservedArtifact> retry(const base::Context& ctx, std::string_view url, const net::Header& extra,
                                       bool observe);
  base::Result<ObservedArtifact> attempt(const base::Context& ctx, std::string_view url, const net::Header& extra,
                                         bool observe);

  net::Client client;
  std::string userAgent = "tarnwick-proxy/1.0";
  int maxRetries = 3;
  int64_t maxArtifactSize = 0;
  base::Duration baseDelay = std::chrono::milliseconds(500);
  RetryWait wait;
  // The default client's address policy; nothing loosens it, so loopback
  // and private addresses are refused.
  safehttp::Options safeHTTPOpts;
};

// A fetcher with the defaults (the guarded default client, 3 retries, 500 ms
// base delay, no size limit), then each option in order. Cannot fail.
std::shared_ptr<Fetcher> NewFetcher(std::vector<FetcherOption> opts = {});

}  // namespace tarnwick::fetch
