#pragma once
// The fetcher's own HTTP client, used only when no client is handed to it:
// pooled connections, proxies from the environment, a 300 s limit on the
// whole exchange, and names resolved through the process's shared cache,
// whose answers age out by themselves.
#include <memory>

#include "core/safehttp/safehttp.h"
#include "net/client.h"
#include "net/curl_transport.h"

namespace tarnwick::fetch {

// The connection limits of every upstream transport: 30 s to open the TCP
// connection, 10 s for the TLS handshake, 60 s for the response head once the
// request is out, 100 idle connections in all and 10 per host, closed after
// 90 s idle.
net::CurlTransportOptions UpstreamTransportOptions();

// The default client, guarded by the address policy.
net::Client NewDefaultClient(const safehttp::Options& policy);

}  // namespace tarnwick::fetch
