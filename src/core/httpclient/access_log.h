#pragma once
// Writes one access-log line (event "upstream") for every request sent
// upstream, redirect hops included, with credentials, queries and
// fragments kept out of the line.
#include <memory>

#include "base/log.h"
#include "config/accesslog.h"
#include "net/client.h"

namespace tarnwick::httpclient {

// base none: the process default transport; an empty logger logs to the
// process default. log must outlive the transport.
std::shared_ptr<net::RoundTripper> NewAccessLogTransport(std::shared_ptr<net::RoundTripper> base,
                                                         accesslog::Logger* log, base::Logger logger);

}  // namespace tarnwick::httpclient
