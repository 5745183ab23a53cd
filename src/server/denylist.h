#pragma once
// Installs the configured denylist on the Proxy once, before any request.
#include "base/result.h"

namespace tarnwick::config {
struct Config;
}
namespace tarnwick::handler {
class Proxy;
}

namespace tarnwick::server {

// Checks every denylist entry (exact versioned package URLs only) and
// installs the policy; no entries install none. An invalid entry stops the
// start with "configuring denylist: <cause>".
base::Status ConfigureDenylist(const config::Config& cfg, handler::Proxy& proxy);

}  // namespace tarnwick::server
