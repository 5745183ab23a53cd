/*
 * Builds the upstream HTTP client: a curl transport with fixed connect, handshake, header and
 * idle-pool limits, a 300 s limit on the whole exchange, and a safehttp guard applying the given
 * address policy.
 */
#include "core/fetch/transport_std.h"

#include "core/safehttp/safehttp.h"
#include "net/curl_transport.h"

namespace tarnwick::fetch {

net::CurlTransportOptions UpstreamTransportOptions() {
  net::CurlTransportOptions opts;
  opts.ConnectTimeout = std::chrono::seconds(30);
  opts.TLSHandshakeTimeout = std::chrono::seconds(10);
  opts.ResponseHeaderTimeout = std::chrono::seconds(60);
  opts.MaxIdleConns = 100;
  opts.MaxIdleConnsPerHost = 10;
  opts.IdleConnTimeout = std::chrono::seconds(90);
  return opts;
}

net::Client NewDefaultClient(const safehttp::Options& policy) {
  net::CurlTransportOptions opts = UpstreamTransportOptions();
  net::Client c;
  // Each call creates its own transport, and so its own connection pool.
  c.Transport = std::make_shared<net::CurlTransport>(std::move(opts));
  c.Timeout = std::chrono::seconds(300);
  // The guard judges every address the cache hands out, and every redirect.
  return safehttp::New(&c, policy);
}

}  // namespace tarnwick::fetch
