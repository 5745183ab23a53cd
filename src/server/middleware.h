#pragma once
// The middleware every request passes before it reaches a route, and the
// guards around route groups. The root chain, outermost first: request id,
// id into the access log's context key and the X-Request-ID header, request
// logging, recovery, active-request counting, the proxy core's context marks.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "net/response_writer.h"

namespace tarnwick::accesslog {
class Logger;
}
namespace tarnwick::config {
struct Config;
}

namespace tarnwick::server {

class sourceTracker;

// Takes the client's non-empty X-Request-Id, otherwise generates
// "<host>/<random>-000001" with a process-wide counter; stores the id in the
// context under the router's own key.
net::Middleware requestIDLayer();
// Copies the router's id into the access log's key and echoes it in the
// response header X-Request-ID.
net::Middleware RequestIDMiddleware();
// The id RequestIDMiddleware stored, or "".
std::string GetRequestID(const base::Context& ctx);

// What request logging writes to.
struct requestLogging {
  base::Logger logger;                       // empty: the process default
  sourceTracker* sources = nullptr;          // none: not recorded
  accesslog::Logger* accessLog = nullptr;    // none: not written
  bool trustForwardedFor = false;
};

// Logs every finished request ("request" at info), counts it in the request
// metrics and the sources table, and writes its access-log line. It runs
// also when the rest of the chain is left by an exception, so it must sit
// outside the recovery layer to see the 500 that layer answers.
net::Middleware loggerMiddleware(requestLogging deps);

// Keeps the active-requests gauge; scrapes of /metrics are not counted.
net::Middleware activeRequests();
// Marks the context for the proxy core: every request may detach its
// upstream fetch, HEAD is served from the record, a GET without Range may
// stream a miss.
net::Middleware markRequestContext();

// The guards of the package-protocol prefixes, applied in this order, and
// the UI's framing guard.
net::Middleware sandboxUpstreamContent();
net::Middleware rejectQueryInPath();
net::Middleware rejectDotSegments();
net::Middleware denyFraming();

// The guard of the endpoints that change state without credentials (cache
// deletion, mirror jobs): a page of another site whose name is made to
// resolve to this server is same-origin with it in an operator's browser,
// and could call them. Only a Host naming the server passes: the host of
// base_url or ui_base_url, the listen address, an IP literal or
// "localhost" (any port). Anything else answers 403 with a JSON error and
// is logged. A proxy known by another name lists it in base_url or
// ui_base_url.
net::Middleware requireOwnHost(const config::Config& cfg, base::Logger logger);
// Whether a Host header passes requireOwnHost with these names (lower
// case, without port).
bool isOwnHost(std::string_view host, const std::vector<std::string>& names);

// The ecosystem label of a request path for metrics and the access log;
// "other" outside the protocol prefixes.
std::string requestEcosystem(std::string_view path);

}  // namespace tarnwick::server
