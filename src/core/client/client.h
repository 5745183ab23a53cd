#pragma once
// A small retrying HTTP client for JSON registry APIs. It sends a user agent
// and asks for JSON, retries transient failures (transport errors, 5xx, 429
// without a usable Retry-After) with exponential back-off and jitter, caps
// the bytes it reads so a misbehaving upstream cannot exhaust memory, and
// turns error statuses into typed errors (errors.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "core/client/errors.h"
#include "core/jsonstream/decoder.h"
#include "net/client.h"
#include "net/header.h"

namespace boost::json {
class value;
}

namespace tarnwick::client {

// Awaited before every attempt when set.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual base::Status Wait(const base::Context& ctx) = 0;
};

inline constexpr int64_t maxResponseSize = 10 << 20;
inline constexpr int64_t maxStreamSize = int64_t{512} << 20;

// The headers of the last response received, beside the outcome.
struct HeadersResult {
  net::Header Header;
  base::Error Err;
};

class Client {
 public:
  net::Client HTTPClient;
  std::string UserAgent = "registries";
  int MaxRetries = 5;  // after the first attempt
  base::Duration BaseDelay = std::chrono::milliseconds(50);
  std::shared_ptr<RateLimiter> Limiter;
  int64_t MaxResponseSize = 0;  // zero or less: 10 MiB
  int64_t MaxStreamSize = 0;    // zero or less: 512 MiB
  // How a back-off wait is spent: the context's wait unless a test counts
  // the waits instead. Fails with the context's error when it ends first.
  std::function<base::Status(const base::Context&, base::Duration)> Sleep;

  Client WithUserAgent(std::string ua) const;
  Client WithRateLimiter(std::shared_ptr<RateLimiter> limiter) const;

  base::Status GetJSON(const base::Context& ctx, std::string_view url, boost::json::value& dst) const;
  HeadersResult GetJSONWithHeaders(const base::Context& ctx, std::string_view url, const net::Header& extra,
                                   boost::json::value& dst) const;
  base::Result<std::string> GetBody(const base::Context& ctx, std::string_view url) const;
  base::Result<std::string> GetText(const base::Context& ctx, std::string_view url) const;
  // The status of a HEAD: an error status (404 included) is a status, not an
  // error; a held host, a rate limit or a transport failure is an error.
  base::Result<int> Head(const base::Context& ctx, std::string_view url) const;
  // Hands fn a token decoder over the body, which reads at most
  // MaxStreamSize bytes; after fn, only white space may be left.
  base::Status StreamJSON(const base::Context& ctx, std::string_view url,
                          const std::function<base::Status(jsonstream::Decoder&)>& fn) const;

  struct opened;

 private:
  opened open(const base::Context& ctx, std::string_view method, std::string_view url, const net::Header* extra,
              const std::function<base::Status(net::Response&)>& consume) const;
  base::Result<net::Response> doRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                        const net::Header* extra, net::Header& headers) const;
  base::Status backoff(const base::Context& ctx, int attempt) const;
  base::Result<std::string> readBody(const base::Context& ctx, std::string_view url, const net::Header* extra,
                                     net::Header* headers) const;
};

using Option = std::function<void(Client&)>;
Option WithHTTPClient(net::Client c);
// Replaces HTTPClient by the address-guarded client built from it with the
// strict options (no loopback, no private addresses).
Option WithSafeHTTP();

Client DefaultClient();
Client NewClient(std::initializer_list<Option> opts = {});

}  // namespace tarnwick::client
